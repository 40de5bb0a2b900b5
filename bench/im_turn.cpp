// An IM-started turn against the browser road on the same server and the same scripted model: the real web
// API in one process (the real start-up, a signed-in account on the loopback cloud fixture, a ready
// managed-runtime tree), a Telegram channel set up and paired through its routes on the loopback Bot API.
//   anchor: 20 browser messages of one conversation, POST to the first "streaming:delta" frame on the
//           event socket, less the fixture's own time from the gateway request to its first delta.
//   IM:     20 Telegram messages of one paired chat, the update's arrival at the Bot API to the first
//           sendMessage of the answer (its preview), less the same fixture time.
// Bound: the IM p50 within 1.5x the anchor's p50. Ends with one verdict line per bound and exits 1 when one
// is missed. Run it from a Release build folder (scripts/bench.sh im_turn).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "in_process_web_api.h"
#include "logging/log_level.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "platform/memory.h"
#include "support/cloud_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/telegram/telegram_channel_state.h"
#include "web_api/http/web_router.h"
#include "web_api/web_api_bootstrap.h"
#include "web_api/web_api_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRuns = 20;
constexpr auto kModelDelay = 20ms;
constexpr double kMaxRatio = 1.5;
constexpr auto kDeadline = 60s;
constexpr std::int64_t kUser = 42;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "im_turn: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

using bench::ms;
using bench::percentile;

std::vector<test::GatewayEvent> short_stream() {
  std::vector<test::GatewayEvent> events;
  events.push_back({"response.started",
                    R"({"response_id":"resp-b","route":{"logical_model":"default-chat","provider":"fixture","api":"responses","model":"fixture-model","endpoint_id":"ep-1"}})"});
  for (int i = 0; i < 3; ++i) events.push_back({"content.delta", json{{"delta", "answer " + std::to_string(i) + " "}}.dump()});
  events.push_back({"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"});
  return events;
}

// The browser's event socket: the arrival of each conversation's first "streaming:delta" frame of a run.
class BrowserSocket {
 public:
  explicit BrowserSocket(std::uint16_t port) {
    runtime_.start();
    auto opened = std::make_shared<std::atomic<int>>(0);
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
        auto frame = json::parse(m->data, nullptr, false);
        if (!frame.is_object() || frame.value("type", "") != "streaming:delta") continue;
        const auto& payload = frame["payload"];
        if (!payload.is_object() || !payload.contains("conversationId") || !payload["conversationId"].is_string())
          continue;
        std::lock_guard lock(mutex_);
        arrivals_[payload["conversationId"].get<std::string>()].push_back(at);
        changed_.notify_all();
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
  // The first delta frame of the conversation that arrived after `since`.
  Clock::time_point first_delta_after(const std::string& conversation, Clock::time_point since) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    auto arrived = [&] {
      for (auto at : arrivals_[conversation])
        if (at >= since) {
          found = at;
          return true;
        }
      return false;
    };
    if (!changed_.wait_for(lock, kDeadline, arrived)) die("no delta frame in " + conversation);
    return *found;
  }

 private:
  async::Runtime runtime_{async::Runtime::Options{1, 1}};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Clock::time_point>> arrivals_;
  async::TaskHandle reader_;
};

class Road : public bench::InProcessWebApi {
 public:
  Road(const fs::path& data_home, test::TelegramBotFixture& telegram)
      : InProcessWebApi("im_turn", data_home,
                        [base = telegram.base_url()](web_api::WebApiState& state) {
                          web_api::telegram_channel_state(state).api_base_url = base;
                        }),
        telegram_(telegram) {
    socket_ = std::make_unique<BrowserSocket>(port());
    set_up_telegram();
  }
  ~Road() { socket_.reset(); }

  test::TelegramBotFixture& telegram() { return telegram_; }
  BrowserSocket& socket() { return *socket_; }

  // Waits until no run is active (the previous turn has ended).
  void wait_idle() {
    const auto until = Clock::now() + kDeadline;
    while (json::parse(get("/api/v1/runs/active").body, nullptr, false) != json::array()) {
      if (Clock::now() > until) die("a run did not end");
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  void set_up_telegram() {
    auto saved = post("/api/v1/channels/telegram/config", json{{"token", telegram_.token()}}.dump());
    if (saved.status() != 200) die("the Telegram token was refused: " + saved.body);
    auto pairing = post("/api/v1/channels/telegram/pairing", "");
    if (pairing.status() != 200) die("no pairing code: " + pairing.body);
    const std::string code = json::parse(pairing.body).at("code");
    telegram_.push_text(kUser, "/start " + code, "Ann");
    const auto until = Clock::now() + kDeadline;
    while (get("/api/v1/channels/telegram/pairings/pending").body.find(code) == std::string::npos) {
      if (Clock::now() > until) die("the pairing request never arrived");
      std::this_thread::sleep_for(5ms);
    }
    auto approved = post("/api/v1/channels/telegram/pairings/" + code + "/approve", "");
    if (approved.status() != 200) die("pairing not approved: " + approved.body);
  }

  test::TelegramBotFixture& telegram_;
  std::unique_ptr<BrowserSocket> socket_;
};

std::shared_ptr<test::GatewayTimeline> queue_answer(Road& r) {
  test::GatewayScript script;
  script.events = short_stream();
  script.streamed_only = true;
  script.first_event_delay = kModelDelay;
  script.timeline = std::make_shared<test::GatewayTimeline>();
  r.cloud().queue_gateway_script(script);
  return script.timeline;
}

Clock::duration fixture_delay(const std::shared_ptr<test::GatewayTimeline>& timeline) {
  const auto delay = bench::model_first_event_time(timeline->snapshot());
  if (!delay) die("the fixture did not play its stream");
  return *delay;
}

double browser_first_delta_ms(Road& r, const std::string& conversation) {
  auto timeline = queue_answer(r);
  const auto posted = Clock::now();
  auto answer = r.post("/api/v1/conversations/" + conversation + "/runs", json{{"content", "hello"}}.dump());
  if (answer.status() != 200) die("run not started: " + answer.body);
  const auto first = r.socket().first_delta_after(conversation, posted);
  r.wait_idle();
  return ms(first - posted - fixture_delay(timeline));
}

// A message that comes while the chat's last turn still lets go of it (its run has ended, its outcome is
// being settled) is answered busy, as Telegram's chats are, and never runs: that message is sent again, the
// model's answer still queued for it.
double im_first_call_ms(Road& r, int n) {
  auto timeline = queue_answer(r);
  const auto until = Clock::now() + kDeadline;
  for (;;) {
    const std::size_t before = r.telegram().requests("sendMessage").size();
    const auto pushed = Clock::now();
    r.telegram().push_text(kUser, "message " + std::to_string(n), "Ann");
    if (!r.telegram().wait_for_calls("sendMessage", before + 1, kDeadline)) die("the IM answer never came");
    const auto first = Clock::now();
    const auto sent = r.telegram().bodies("sendMessage");
    if (sent.size() > before && sent[before].value("text", "") == web_api::kImBusyNotice) {
      if (Clock::now() > until) die("the chat stayed busy");
      std::this_thread::sleep_for(5ms);
      continue;
    }
    r.wait_idle();
    return ms(first - pushed - fixture_delay(timeline));
  }
}

struct Figures {
  std::optional<double> browser_p50_ms;
  std::optional<double> im_p50_ms;
} g_figures;
std::unique_ptr<test::TelegramBotFixture> g_telegram;
std::unique_ptr<Road> g_road;

void BM_BrowserFirstDelta(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string conversation = g_road->new_conversation();
    (void)browser_first_delta_ms(*g_road, conversation);  // its agent runtime built
    samples = bench::sample_runs(kRuns, [&](int) { return browser_first_delta_ms(*g_road, conversation); });
    state.SetIterationTime(percentile(samples, 0.5) / 1000);
  }
  g_figures.browser_p50_ms = percentile(samples, 0.5);
}
BENCHMARK(BM_BrowserFirstDelta)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ImFirstPlatformCall(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    (void)im_first_call_ms(*g_road, -1);  // the chat's conversation and its agent runtime built
    samples = bench::sample_runs(kRuns, [&](int i) { return im_first_call_ms(*g_road, i); });
    state.SetIterationTime(percentile(samples, 0.5) / 1000);
  }
  g_figures.im_p50_ms = percentile(samples, 0.5);
}
BENCHMARK(BM_ImFirstPlatformCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tarvo::platform::limit_allocator_arenas();
  // The process's own profile and data home, and no proxy for loopback, before any thread starts.
  std::optional<tarvo::testing::ScopedTestHome> home;
  home.emplace();
  const fs::path data_home = home->tarvo_home();
  for (const char* name : {"no_proxy", "NO_PROXY"}) tarvo::testing::set_env_single_threaded(name, "127.0.0.1,localhost,::1");
  {
    const fs::path logs = home->home() / ".vostrand" / "logs";
    fs::create_directories(logs);
    if (auto logging = tarvo::logging::init_logging(logs); !logging) die("logging: " + logging.error().full_text());
    tarvo::logging::set_global_log_level(tarvo::logging::Level::info);
  }
  g_telegram = std::make_unique<test::TelegramBotFixture>();
  g_road = std::make_unique<Road>(data_home, *g_telegram);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_road.reset();
  g_telegram.reset();
  if (!g_figures.browser_p50_ms || !g_figures.im_p50_ms) die("a figure is missing");
  const double bound = *g_figures.browser_p50_ms * kMaxRatio;
  std::printf("anchor: browser POST to first delta, p50 %.2f ms\n", *g_figures.browser_p50_ms);
  std::printf("IM: inbound message to first platform call, p50 %.2f ms (%.2fx)\n", *g_figures.im_p50_ms,
              *g_figures.im_p50_ms / std::max(*g_figures.browser_p50_ms, 1e-9));
  const bool holds = *g_figures.im_p50_ms <= bound;
  std::printf("im_turn first platform call p50: %.2f ms (<= %.2f ms, 1.5x anchor) %s\n", *g_figures.im_p50_ms, bound,
              holds ? "holds" : "MISSED");
  std::fflush(stdout);
  tarvo::logging::flush_logs();
  home->keep_environment();  // the logger's thread still runs
  home.reset();
  return holds ? 0 : 1;
}
