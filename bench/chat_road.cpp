// The whole road of a chat message in one process: the run route of the real web API (the real start-up,
// a signed-in account on the loopback cloud fixture, a ready managed-runtime tree), the real turn, the
// fixture's gateway streaming scripted text deltas, the runtime events, and the project's WebSocket client
// on /api/events. Every delta's text is its number and a ';', so a frame is matched to the fixture's
// write of each delta it carries, whether the server forwards deltas one by one or joins them.
//   (a) one run streaming 2,000 deltas (one every millisecond): fixture write to "streaming:delta" frame
//       arrival, p50 and p99; target p99 <= 2 ms. The client stamps a frame as its read completes and,
//       while the benchmark waits for the run's end, wakes no other thread of its own per frame (a page
//       does not either): the interval and the server's road are the same, without a third thread of this
//       program competing for a CPU with every delta.
//   (b) 50 conversations running at once (their streams held until all 50 reached the gateway), 200 deltas
//       each (one every 20 ms, a fast model's pace): every delta must arrive, in order within its
//       conversation; target: the process's resident memory peak during it <= 200 MB (server, fixture and
//       client all counted).
//   (c) the real tarvo_web_api program idle 30 s after its start (the method of bench/startup): resident
//       memory; target <= 20 MB. The same program signed in is printed beside it.
//   (d) 20 runs, each the first message of a new conversation (a cold agent runtime): POST to the first
//       "streaming:delta" frame, less the fixture's own time from the gateway request to its first delta
//       (a 20 ms model delay among it); target p50 <= 50 ms. 20 later messages of one conversation (its
//       runtime warm): target p50 <= 20 ms.
//   (e) the real program with its agent-runtime idle time shortened (TARVO_AGENT_RUNTIME_IDLE_SECONDS):
//       1,000 conversations each run once, then idle for that time; target: resident memory back within
//       15 MB of (c).
// Ends with one verdict line per bound, "name: figure (bound) holds|MISSED", and exits 1 when one is
// missed. Run it from a Release build folder (tarvo_web_api beside this program); a run out of bounds
// leaves the server's log in $TMPDIR/chat_road-logs.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "in_process_web_api.h"
#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/log_level.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "web_api/web_api_bootstrap.h"
#include "web_api/web_api_state.h"
#include "web_api/http/web_router.h"
#include "tarvo_build_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kLatencyDeltas = 2000;
constexpr auto kLatencyInterval = 1ms;
constexpr int kConversations = 50;
constexpr int kConcurrentDeltas = 200;
constexpr auto kConcurrentInterval = 20ms;
constexpr int kFirstDeltaRuns = 20;
constexpr auto kModelDelay = 20ms;
constexpr double kMaxP99Ms = 2.0;
constexpr double kMaxPeakMb = 200.0;
constexpr double kMaxIdleMb = 20.0;
constexpr double kMaxFirstDeltaP50Ms = 50.0;
constexpr double kMaxWarmFirstDeltaP50Ms = 20.0;
constexpr auto kIdleSettle = 30s;  // (c) is read this long after the start
constexpr int kManyConversations = 1000;
constexpr int kIdleSeconds = 3;  // (e): the program's agent-runtime idle time
constexpr double kMaxIdleGrowthMb = 15.0;
constexpr auto kDeadline = 120s;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "chat_road: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

using bench::ms;
using bench::percentile;

double status_mb(const std::string& pid, const char* key) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// What the browser sees: every frame of the event socket, sorted by conversation.

struct ConversationFrames {
  std::vector<Clock::time_point> arrivals;  // arrivals[i]: the frame that completed delta i
  std::string partial;                      // delta text after the last ';'
  std::size_t run_base = 0;                 // arrivals before the current run (each run counts from 0)
  bool out_of_order = false;
  bool done = false;   // "streaming:done"
  bool idle = false;   // "agent:idle"
  bool error = false;  // "streaming:error"
  std::string error_text;
};

class BrowserSocket {
 public:
  explicit BrowserSocket(std::uint16_t port) {
    runtime_.start();
    auto opened = std::make_shared<std::atomic<int>>(0);  // 1 open, -1 failed
    reader_ = async::spawn(runtime_.executor(), [this, port, opened]() -> async::Task<void> {
      net::WsConnectOptions o;
      o.proxy = net::ProxyConfig::none();
      o.subprotocols = {"tarvo-web-v1"};
      auto ws = co_await net::WsClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/api/events", o);
      opened->store(ws ? 1 : -1);
      {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
      }
      if (!ws) co_return;
      for (;;) {
        auto m = co_await ws->read();
        const auto at = Clock::now();
        if (!m || m->kind != net::WsMessageKind::text) break;
        take(m->data, at);
      }
    });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return opened->load() != 0; }) || opened->load() < 0)
      die("the browser event socket did not open");
  }
  ~BrowserSocket() {
    reader_.abort();
    (void)async::block_on(runtime_.executor(), reader_.join());
    runtime_.stop();
  }

  // Waits until `done(frames)` holds for the conversation's frames; dies at the deadline. With
  // `on_deltas` false `done` looks at the run's end only, so the reader need not wake this thread for every
  // delta frame (see take()).
  template <class F>
  void wait(const std::string& conversation, F&& done, const char* what, bool on_deltas = true) {
    std::unique_lock lock(mutex_);
    if (on_deltas) ++delta_waiters_;
    const bool held = changed_.wait_for(lock, kDeadline, [&] { return done(conversations_[conversation]); });
    if (on_deltas) --delta_waiters_;
    if (!held) die(std::string("timed out waiting for ") + what + " in " + conversation);
  }
  // The same with a limit of its own, answering whether it held.
  template <class F>
  bool wait_for(const std::string& conversation, F&& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++delta_waiters_;
    const bool held = changed_.wait_for(lock, limit, [&] { return done(conversations_[conversation]); });
    --delta_waiters_;
    return held;
  }
  ConversationFrames frames(const std::string& conversation) {
    std::lock_guard lock(mutex_);
    return conversations_[conversation];
  }

 private:
  void take(const std::string& text, Clock::time_point at) {
    auto frame = json::parse(text, nullptr, false);
    if (!frame.is_object()) return;
    const std::string type = frame.value("type", "");
    const auto& payload = frame["payload"];
    if (!payload.is_object() || !payload.contains("conversationId") || !payload["conversationId"].is_string()) return;
    const std::string conversation = payload["conversationId"].get<std::string>();
    std::lock_guard lock(mutex_);
    auto& c = conversations_[conversation];
    bool wake = true;
    if (type == "streaming:delta") {
      // A delta frame wakes a waiting thread only when it waits on deltas: the latency run's waits for its
      // end, and a wake per frame would be a hand-off of this program's own that a browser's page does not
      // make, taking a CPU from the road it measures (its arrival is stamped before, in the read loop).
      wake = delta_waiters_ > 0;
      c.partial += payload.value("delta", "");
      std::size_t semi;
      while ((semi = c.partial.find(';')) != std::string::npos) {
        const int number = std::atoi(c.partial.substr(0, semi).c_str());
        if (number != static_cast<int>(c.arrivals.size() - c.run_base)) c.out_of_order = true;
        c.arrivals.push_back(at);
        c.partial.erase(0, semi + 1);
      }
    } else if (type == "streaming:done") {
      c.done = true;
      c.run_base = c.arrivals.size();
    } else if (type == "agent:idle") {
      c.idle = true;
    } else if (type == "streaming:error") {
      c.error = true;
      c.error_text = payload.dump();
    } else {
      return;
    }
    if (wake) changed_.notify_all();
  }

  async::Runtime runtime_{async::Runtime::Options{1, 1}};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ConversationFrames> conversations_;
  int delta_waiters_ = 0;  // threads in a wait whose condition looks at delta arrivals (under mutex_)
  async::TaskHandle reader_;
};

// ---------------------------------------------------------------------------------------------------
// The road: the cloud fixture, the in-process server with the real start-up, a signed-in account.

// The gateway's stream of `deltas` numbered deltas between a start and a completion.
std::vector<test::GatewayEvent> numbered_stream(int deltas) {
  std::vector<test::GatewayEvent> events;
  events.push_back({"response.started",
                    R"({"response_id":"resp-b","route":{"logical_model":"default-chat","provider":"fixture","api":"responses","model":"fixture-model","endpoint_id":"ep-1"}})"});
  for (int i = 0; i < deltas; ++i)
    events.push_back({"content.delta", json{{"delta", std::to_string(i) + ";"}}.dump()});
  events.push_back({"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"});
  return events;
}

class Road : public bench::InProcessWebApi {
 public:
  explicit Road(const fs::path& data_home) : InProcessWebApi("chat_road", data_home) {
    socket_ = std::make_unique<BrowserSocket>(port());
  }
  ~Road() { socket_.reset(); }

  BrowserSocket& socket() { return *socket_; }

  // POSTs a message and answers the run id; the run must be running at once.
  std::string start_run(const std::string& conversation, Clock::time_point* posted = nullptr) {
    const std::string body = json{{"content", "write the numbers"}}.dump();
    if (posted) *posted = Clock::now();
    auto answer = post("/api/v1/conversations/" + conversation + "/runs", body);
    if (answer.status() != 200) die("run not started: " + answer.body);
    auto j = json::parse(answer.body);
    if (j.value("status", "") != "running") die("run not running: " + answer.body);
    return j.at("runId").get<std::string>();
  }
  // Waits for the run's record to leave "running" and dies unless it succeeded.
  void expect_succeeded(const std::string& run_id) {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      auto r = json::parse(get("/api/v1/runs/" + run_id).body);
      const std::string status = r.value("status", "");
      if (status == "succeeded") return;
      if (status != "running" && status != "cancelling") die("run " + run_id + " ended " + r.dump());
      if (Clock::now() > until) die("run " + run_id + " still " + status);
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  std::unique_ptr<BrowserSocket> socket_;
};

std::unique_ptr<Road> g_road;
fs::path g_root;
fs::path g_data_home;

Road& road() {
  if (!g_road) g_road = std::make_unique<Road>(g_data_home);
  return *g_road;
}

// ---------------------------------------------------------------------------------------------------
// The figures.

struct Figures {
  std::optional<double> delta_p50_ms, delta_p99_ms;
  std::optional<double> peak_mb;
  int concurrent_received = 0;
  bool concurrent_in_order = true;
  std::optional<double> idle_mb, idle_signed_in_mb;
  std::optional<double> first_delta_p50_ms, first_delta_p99_ms, warm_first_delta_p50_ms;
  std::optional<double> many_peak_mb, many_after_idle_mb;
};
Figures g_figures;

// (c): the real program, as bench/startup starts it.

struct IdleMemory {
  double started_mb = 0;
  double signed_in_mb = 0;
};

// Starts the program on `profile`/`data`, waits for its first /api/health 200 and lets it settle; with
// `measure`, reads its resident memory, signs in and reads it again once it idles.
// `many`: instead of the idle figures, signs in, runs one message in each of 1,000 new conversations, waits
// for the agent-runtime idle time and reads the resident memory then (figure (e)).
IdleMemory start_program(const fs::path& profile, const fs::path& data, const std::string& cloud, bool measure,
                         bool many = false) {
  bench::HeldPort held;
  net::HttpClient client = bench::loopback_client();
  const std::string base = "http://127.0.0.1:" + std::to_string(held.port);
  platform::Command command((fs::read_symlink("/proc/self/exe").parent_path() / "tarvo_web_api").string());
  command.env("HOME", profile.string())
      .env("XDG_DATA_HOME", (profile / ".local" / "share").string())
      .env("TARVO_HOME", data.string())
      .env("TARVO_WEB_API_PORT", std::to_string(held.port))
      .env("TARVO_CLOUD_TENANT_URL", cloud)
      .env("TARVO_CLOUD_OPS_URL", cloud)
      .env("TARVO_AGENT_RUNTIME_IDLE_SECONDS", std::to_string(kIdleSeconds))
      .env_remove("TARVO_WEB_ROOT")
      .set_stdin(platform::Stdio::discard)
      .set_stdout(platform::Stdio::discard)
      .set_stderr(platform::Stdio::discard);
  const auto started = Clock::now();
  auto child = command.spawn();
  if (!child) die("tarvo_web_api did not start: " + child.error().full_text());
  for (;;) {
    auto answer = client.send(net::HttpRequest::get(base + "/api/health"));
    if (answer && answer->status() == 200) break;
    if (Clock::now() - started > kDeadline) die("tarvo_web_api never answered /api/health");
    if (auto ended = child->try_wait(); !ended || *ended) die("tarvo_web_api ended during its start");
    std::this_thread::sleep_for(1ms);
  }
  IdleMemory memory;
  const std::string pid = std::to_string(child->pid());
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(base + path);
    r.json(body);
    auto answer = client.send(std::move(r));
    if (!answer) die("tarvo_web_api: POST " + path + ": " + answer.error().full_text());
    return std::move(*answer);
  };
  if (many) {
    auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    if (signed_in.status() != 200) die("tarvo_web_api: sign-in failed");
    for (int i = 0; i < kManyConversations; ++i) {
      auto made = post("/api/v1/conversations", "{}");
      if (made.status() != 200) die("tarvo_web_api: conversation not created: " + made.body);
      const std::string id = json::parse(made.body).at("id").get<std::string>();
      auto run = post("/api/v1/conversations/" + id + "/runs", json{{"content", "hello"}}.dump());
      if (run.status() != 200) die("tarvo_web_api: run not started: " + run.body);
      const std::string run_id = json::parse(run.body).at("runId").get<std::string>();
      const auto until = Clock::now() + kDeadline;
      for (;;) {
        auto record = client.send(net::HttpRequest::get(base + "/api/v1/runs/" + run_id));
        if (!record) die("tarvo_web_api: run record: " + record.error().full_text());
        const std::string status = json::parse(record->body, nullptr, false).value("status", "");
        if (status == "succeeded") break;
        if (status != "running" && status != "cancelling") die("tarvo_web_api: run ended " + record->body);
        if (Clock::now() > until) die("tarvo_web_api: run " + run_id + " still " + status);
        std::this_thread::sleep_for(1ms);
      }
      memory.signed_in_mb = std::max(memory.signed_in_mb, status_mb(pid, "VmRSS:"));
    }
    // The idle time, a quarter more for the sweep that notices it, and a second for the release.
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds) * 5 / 4 + 1s);
    memory.started_mb = status_mb(pid, "VmRSS:");
  } else if (measure) {
    std::this_thread::sleep_for(kIdleSettle);  // the start-up tasks settle
    memory.started_mb = status_mb(pid, "VmRSS:");
    auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    if (signed_in.status() != 200) die("tarvo_web_api: sign-in failed");
    std::this_thread::sleep_for(2s);
    memory.signed_in_mb = status_mb(pid, "VmRSS:");
  }
  ::kill(child->pid(), SIGINT);
  if (auto ended = child->wait_for(60s); !ended || !*ended) (void)child->kill_tree();
  return memory;
}

void BM_IdleProgram(benchmark::State& state) {
  test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  const fs::path profile = g_root / "program-home";
  const fs::path data = g_root / "program-data";
  fs::create_directories(profile);
  fs::create_directories(data);
  // The first start makes the master key and the data version; the measured one is an ordinary start.
  (void)start_program(profile, data, cloud.base_url(), false);
  for (auto _ : state) {
    const auto start = Clock::now();
    const IdleMemory memory = start_program(profile, data, cloud.base_url(), true);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    g_figures.idle_mb = memory.started_mb;
    g_figures.idle_signed_in_mb = memory.signed_in_mb;
    state.counters["idle_rss_mb"] = memory.started_mb;
    state.counters["signed_in_rss_mb"] = memory.signed_in_mb;
  }
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (e)
void BM_ManyConversationsThenIdle(benchmark::State& state) {
  test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  const fs::path profile = g_root / "many-home";
  const fs::path data = g_root / "many-data";
  fs::create_directories(profile);
  fs::create_directories(data);
  // A ready managed-runtime tree where the program looks for it, so that its runs may start.
  const std::string tree = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                           (profile / ".local" / "share" / "vostrand-runtimes").string() + "' t1 >/dev/null";
  if (std::system(tree.c_str()) != 0) die("the managed-runtime tree could not be laid");
  (void)start_program(profile, data, cloud.base_url(), false);
  for (auto _ : state) {
    const auto start = Clock::now();
    const IdleMemory memory = start_program(profile, data, cloud.base_url(), true, true);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    g_figures.many_peak_mb = memory.signed_in_mb;
    g_figures.many_after_idle_mb = memory.started_mb;
    state.counters["peak_rss_mb"] = memory.signed_in_mb;
    state.counters["after_idle_rss_mb"] = memory.started_mb;
  }
}
BENCHMARK(BM_ManyConversationsThenIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (d) One run: the POST to its first delta frame, less the fixture's own time from the request to that delta.
double first_delta_ms(Road& r, const std::string& conversation) {
  test::GatewayScript script;
  script.events = numbered_stream(3);
  script.streamed_only = true;
  script.first_event_delay = kModelDelay;
  script.timeline = std::make_shared<test::GatewayTimeline>();
  r.cloud().queue_gateway_script(script);
  const std::size_t before = r.socket().frames(conversation).arrivals.size();
  Clock::time_point posted;
  const std::string run_id = r.start_run(conversation, &posted);
  r.socket().wait(conversation, [&](const ConversationFrames& c) { return c.error || c.arrivals.size() >= before + 3; },
                  "the run's deltas");
  r.expect_succeeded(run_id);
  const auto frames = r.socket().frames(conversation);
  if (frames.error || frames.out_of_order) die("a first-delta run failed " + frames.error_text);
  const auto fixture_delay = bench::model_first_event_time(script.timeline->snapshot());
  if (!fixture_delay) die("the fixture did not play its stream");
  return ms(frames.arrivals[before] - posted - *fixture_delay);
}

void BM_FirstDelta(benchmark::State& state) {
  Road& r = road();
  std::vector<double> cold, warm;
  for (auto _ : state) {
    cold.clear();
    warm.clear();
    std::string conversation;
    cold = bench::sample_runs(kFirstDeltaRuns, [&](int) {
      conversation = r.new_conversation();
      return first_delta_ms(r, conversation);
    });
    // The same conversation again: its agent runtime is built and its history holds the earlier runs.
    warm = bench::sample_runs(kFirstDeltaRuns, [&](int) { return first_delta_ms(r, conversation); });
    state.SetIterationTime(percentile(cold, 0.5) / 1000);
  }
  g_figures.first_delta_p50_ms = percentile(cold, 0.5);
  g_figures.first_delta_p99_ms = percentile(cold, 0.99);
  g_figures.warm_first_delta_p50_ms = percentile(warm, 0.5);
  state.counters["cold_p50_ms"] = *g_figures.first_delta_p50_ms;
  state.counters["warm_p50_ms"] = *g_figures.warm_first_delta_p50_ms;
}
BENCHMARK(BM_FirstDelta)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (a)
void BM_DeltaLatency(benchmark::State& state) {
  Road& r = road();
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    const std::string conversation = r.new_conversation();
    test::GatewayScript script;
    script.events = numbered_stream(kLatencyDeltas);
    script.streamed_only = true;
    script.event_interval = kLatencyInterval;
    script.timeline = std::make_shared<test::GatewayTimeline>();
    r.cloud().queue_gateway_script(script);
    const auto started = Clock::now();
    const std::string run_id = r.start_run(conversation);
    r.socket().wait(conversation, [](const ConversationFrames& c) { return c.idle || c.error; }, "the run's end",
                    false);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    r.expect_succeeded(run_id);
    const auto frames = r.socket().frames(conversation);
    const auto played = script.timeline->snapshot();
    if (frames.error || frames.out_of_order || frames.arrivals.size() != kLatencyDeltas)
      die("the latency run saw " + std::to_string(frames.arrivals.size()) + " deltas " + frames.error_text);
    if (played.written.size() < kLatencyDeltas + 1) die("the fixture did not play its stream");
    for (int i = 0; i < kLatencyDeltas; ++i)
      latencies.push_back(ms(frames.arrivals[i] - played.written[i + 1]));
  }
  g_figures.delta_p50_ms = percentile(latencies, 0.5);
  g_figures.delta_p99_ms = percentile(latencies, 0.99);
  state.counters["p50_ms"] = *g_figures.delta_p50_ms;
  state.counters["p99_ms"] = *g_figures.delta_p99_ms;
  state.counters["max_ms"] = percentile(latencies, 1.0);
}
BENCHMARK(BM_DeltaLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (b)
void BM_ConcurrentRuns(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    std::vector<std::string> conversations;
    for (int i = 0; i < kConversations; ++i) conversations.push_back(r.new_conversation());
    // The peak from here on: writing 5 resets the process's high-water mark to its current size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    std::atomic<bool> sampling{true};
    std::atomic<double> sampled_peak{0};
    std::thread sampler([&] {
      while (sampling.load()) {
        const double now = status_mb("self", "VmRSS:");
        if (now > sampled_peak.load()) sampled_peak.store(now);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::vector<std::shared_ptr<test::GatewayTimeline>> timelines;
    for (int i = 0; i < kConversations; ++i) {
      test::GatewayScript script;
      script.events = numbered_stream(kConcurrentDeltas);
      script.streamed_only = true;
      script.gate_before = 0;
      script.event_interval = kConcurrentInterval;
      script.timeline = std::make_shared<test::GatewayTimeline>();
      timelines.push_back(script.timeline);
      r.cloud().queue_gateway_script(std::move(script));
    }
    const auto started = Clock::now();
    std::vector<std::string> runs;
    for (const auto& c : conversations) runs.push_back(r.start_run(c));
    // Every stream waits at the gateway until all 50 turns have reached it: then they all run at once.
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      int reached = 0;
      for (const auto& t : timelines) reached += t->snapshot().received.has_value();
      if (reached == kConversations) break;
      if (Clock::now() > until) die(std::to_string(reached) + " of the concurrent runs reached the gateway");
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < kConversations; ++i) r.cloud().release_gateway_gate();
    int received = 0;
    bool in_order = true;
    // The records first: a run's last frames may be what a lagging socket lost.
    for (const auto& run : runs) r.expect_succeeded(run);
    for (const auto& c : conversations) {
      (void)r.socket().wait_for(c, [](const ConversationFrames& f) { return f.idle || f.error; }, 5s);
      const auto frames = r.socket().frames(c);
      received += static_cast<int>(frames.arrivals.size());
      in_order = in_order && !frames.out_of_order && !frames.error;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    sampling.store(false);
    sampler.join();
    g_figures.peak_mb = std::max(status_mb("self", "VmHWM:"), sampled_peak.load());
    g_figures.concurrent_received = received;
    g_figures.concurrent_in_order = in_order;
    state.counters["peak_rss_mb"] = *g_figures.peak_mb;
    state.counters["deltas_received"] = received;
  }
}
BENCHMARK(BM_ConcurrentRuns)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


const char* verdict(bool holds) { return holds ? "holds" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it up (its main does this first), for the in-process server.
  tarvo::platform::limit_allocator_arenas();
  // The process's own profile and data home, and no proxy for loopback, before any thread starts.
  std::optional<tarvo::testing::ScopedTestHome> home;
  home.emplace();
  g_root = home->root();
  g_data_home = home->tarvo_home();
  for (const char* name : {"no_proxy", "NO_PROXY"}) tarvo::testing::set_env_single_threaded(name, "127.0.0.1,localhost,::1");
  {
    const fs::path logs = home->home() / ".vostrand" / "logs";
    fs::create_directories(logs);
    if (auto logging = tarvo::logging::init_logging(logs); !logging) die("logging: " + logging.error().full_text());
    tarvo::logging::set_global_log_level(tarvo::logging::Level::info);  // the program's level when none is saved
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& f = g_figures;
  bool all = true;
  // One line per bound: "name: figure (bound) holds|MISSED"; a figure that was not measured is missed.
  auto line = [&all](const char* name, std::optional<double> figure, const char* unit, const char* bound_text,
                     bool holds) {
    holds = holds && figure.has_value();
    all = all && holds;
    if (figure) {
      std::printf("%s: %.3f %s at load %.1f (%s) %s\n", name, *figure, unit, bench::machine_load(), bound_text,
                  verdict(holds));
    } else {
      std::printf("%s: not measured (%s) %s\n", name, bound_text, verdict(holds));
    }
  };
  if (f.delta_p50_ms)
    std::printf("(a) %d deltas, one every %lld ms: p50 %.3f ms\n", kLatencyDeltas,
                static_cast<long long>(kLatencyInterval.count()), *f.delta_p50_ms);
  if (f.peak_mb)
    std::printf("(b) %d conversations at once, %d deltas each: %d of %d deltas arrived%s\n", kConversations,
                kConcurrentDeltas, f.concurrent_received, kConversations * kConcurrentDeltas,
                f.concurrent_in_order ? ", in order" : ", OUT OF ORDER or failed");
  if (f.idle_signed_in_mb) std::printf("(c) signed in: %.1f MB resident\n", *f.idle_signed_in_mb);
  if (f.first_delta_p99_ms) std::printf("(d) cold p99 %.1f ms\n", *f.first_delta_p99_ms);
  if (f.many_peak_mb)
    std::printf("(e) %d conversations run once: resident peak %.1f MB, %d s idle time\n", kManyConversations,
                *f.many_peak_mb, kIdleSeconds);
  line("(a) delta to browser frame p99", f.delta_p99_ms, "ms", "<= 2 ms",
       f.delta_p99_ms && *f.delta_p99_ms <= kMaxP99Ms);
  line("(b) 50 concurrent runs resident peak", f.peak_mb, "MB", "<= 200 MB, every delta in order",
       f.peak_mb && *f.peak_mb <= kMaxPeakMb && f.concurrent_in_order &&
           f.concurrent_received == kConversations * kConcurrentDeltas);
  line("(c) idle 30 s after start resident", f.idle_mb, "MB", "<= 20 MB", f.idle_mb && *f.idle_mb <= kMaxIdleMb);
  line("(d) POST to first delta overhead, cold runtime, p50", f.first_delta_p50_ms, "ms", "<= 50 ms",
       f.first_delta_p50_ms && *f.first_delta_p50_ms <= kMaxFirstDeltaP50Ms);
  line("(d) POST to first delta overhead, warm runtime, p50", f.warm_first_delta_p50_ms, "ms", "<= 20 ms",
       f.warm_first_delta_p50_ms && *f.warm_first_delta_p50_ms <= kMaxWarmFirstDeltaP50Ms);
  std::optional<double> growth;
  if (f.many_after_idle_mb && f.idle_mb) growth = *f.many_after_idle_mb - *f.idle_mb;
  line("(e) 1,000 conversations then idle, resident above (c)", growth, "MB", "<= 15 MB",
       growth && *growth <= kMaxIdleGrowthMb);
  std::printf("%s\n", all ? "within bounds" : "OUT OF BOUNDS");
  std::fflush(stdout);
  g_road.reset();
  tarvo::logging::flush_logs();
  if (!all) {  // the server's log, for finding out why
    const fs::path kept = fs::temp_directory_path() / "chat_road-logs";
    std::error_code ec;
    fs::remove_all(kept, ec);
    fs::copy(home->home() / ".vostrand" / "logs", kept, fs::copy_options::recursive, ec);
    if (!ec) std::printf("the server's log: %s\n", kept.c_str());
  }
  home->keep_environment();  // the logger's thread still runs
  home.reset();
  return all ? 0 : 1;
}
