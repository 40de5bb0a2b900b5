// The real console program started on a data home holding no conversation and on one holding 10,000 made
// the way a user makes them (POST /api/v1/conversations to the running program, each then holding twenty
// messages in its log): the time from spawning tarvo_web_api to its first 200 on /api/health, and its
// resident memory 30 s after the start.
// Targets: the 10,000-conversation start within 1.2x the empty start, both after a session that changed
// nothing and after one that made a conversation a few seconds before its clean stop; idle resident
// memory at most 20 MB.
// Prints both and the ratio. Run it from a Release build folder (tarvo_web_api beside this program).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "net/http_client.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"
#include "storage/path_ids.h"
#include "web_api_program.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMaxRatio = 1.2;
constexpr int kAfterUse = -1;  // the full home, started after a session that made a conversation
constexpr double kMaxIdleMb = 20.0;
constexpr int kConversations = 10000;
constexpr int kMessagesEach = 20;

using Home = bench::ProgramHome;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// A client for the program on loopback: no proxy, a generous time-out.
net::HttpClient loopback_client() {
  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  options.timeout = 30s;
  return net::HttpClient(options);
}

// A home with `conversations` conversations, each made by POST /api/v1/conversations to the running
// program, then given twenty messages in its log (the lines a run's message writes append), user and
// assistant in turn.
Home make_home(int conversations) {
  using namespace storage::file_store;
  Home home{bench::make_temp_dir("profile"), bench::make_temp_dir("data")};
  std::vector<std::string> ids;
  {
    bench::WebApiProgram program(home);
    (void)program.seconds_to_health();
    net::HttpClient client = loopback_client();
    for (int i = 0; i < conversations; ++i) {
      auto request = net::HttpRequest::post(program.base_url() + "/api/v1/conversations");
      request.json("{}");
      auto answer = client.send(std::move(request));
      if (!answer) die("POST /api/v1/conversations: " + answer.error().full_text());
      if (answer->status() != 200) die("conversation not created: " + answer->body);
      ids.push_back(nlohmann::json::parse(answer->body).at("id").get<std::string>());
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto id = storage::ConversationId::parse(ids[i]);
    if (!id) die("the API answered an unusable id: " + ids[i]);
    for (int k = 0; k < kMessagesEach; ++k) {
      StoredMessage message;
      message.id = "m-" + std::to_string(i) + "-" + std::to_string(k);
      message.conversation_id = ids[i];
      message.role = k % 2 == 0 ? "user" : "assistant";
      message.content = nlohmann::json{{"text", "hello, this is an ordinary message of an ordinary conversation"}};
      message.created_at = "2026-01-02T03:04:05.000000000+00:00";
      message.schema_version = 2;
      message.sequence = static_cast<std::uint64_t>(k + 1);
      if (!append_json_line(messages_jsonl_path(home.data, *id), message)) die("cannot append a message");
    }
  }
  auto index = read_global_index(home.data);
  if (!index || index->size() != static_cast<std::size_t>(conversations))
    die("the index does not hold every conversation the API made");
  return home;
}

struct StartResult {
  double seconds = 0;
  double idle_rss_mb = 0;
};

double resident_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

StartResult start_once(const Home& home, bool measure_memory) {
  bench::WebApiProgram program(home);
  StartResult result;
  result.seconds = program.seconds_to_health();
  if (measure_memory) {
    // Idle: half a minute after the start, when every start-up task (the first probes, the clean-ups,
    // the skill scan) has run and settled.
    std::this_thread::sleep_for(30s);
    result.idle_rss_mb = resident_mb(program.pid());
  }
  return result;
}

std::map<int, Home> g_homes;

const Home& home_with(int conversations) {
  auto found = g_homes.find(conversations);
  if (found != g_homes.end()) return found->second;
  Home home = make_home(conversations);
  (void)start_once(home, false);  // the first start makes the master key and the data version
  return g_homes.emplace(conversations, std::move(home)).first->second;
}

std::map<int, std::vector<double>> g_seconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::map<int, double> g_rss;

// An ordinary session on the home: one conversation made through the API, a clean stop 3 s later.
void use_once(const Home& home) {
  bench::WebApiProgram program(home);
  (void)program.seconds_to_health();
  net::HttpClient client = loopback_client();
  auto request = net::HttpRequest::post(program.base_url() + "/api/v1/conversations");
  request.json("{}");
  auto answer = client.send(std::move(request));
  if (!answer || answer->status() != 200) die("POST /api/v1/conversations failed in the session before a start");
  std::this_thread::sleep_for(3s);
}

// The empty and the full home started in turn on every iteration, so that the rows and the ratios after
// them are one measurement and the machine's load falls on all: the full home once after a session that
// changed nothing and once after one that made a conversation.
void BM_ConsoleStartEmptyAndFull(benchmark::State& state) {
  const Home& empty = home_with(0);
  const Home& full = home_with(kConversations);
  for (auto _ : state) {
    const double a = start_once(empty, false).seconds;
    const double b = start_once(full, false).seconds;
    use_once(full);
    const double c = start_once(full, false).seconds;
    g_seconds[0].push_back(a);
    g_seconds[kConversations].push_back(b);
    g_seconds[kAfterUse].push_back(c);
    state.SetIterationTime(a + b + c);
  }
  state.counters["empty_ms"] = median(g_seconds[0]) * 1e3;
  state.counters["full_ms"] = median(g_seconds[kConversations]) * 1e3;
  state.counters["after_use_ms"] = median(g_seconds[kAfterUse]) * 1e3;
}
BENCHMARK(BM_ConsoleStartEmptyAndFull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The parts of a start that grow with the store, each alone in this process: reading the index, and the
// whole opening (index, reconciliation with the folders, the legacy-log check).

void BM_IndexRead(benchmark::State& state) {
  const Home& home = home_with(kConversations);
  for (auto _ : state) {
    auto entries = storage::file_store::read_global_index(home.data);
    // The sessions of the start rows each made one more conversation.
    if (!entries || entries->size() < kConversations) state.SkipWithError("index does not hold every entry");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_IndexRead)->Unit(benchmark::kMillisecond);

void BM_StoreOpen(benchmark::State& state) {
  const Home& home = home_with(kConversations);
  for (auto _ : state) {
    auto store = storage::file_store::FileStore::open(home.data);
    if (!store) state.SkipWithError("store does not open");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::Verdicts verdicts;
  const double empty = median(g_seconds[0]);
  const double full = median(g_seconds[kConversations]);
  const double after_use = median(g_seconds[kAfterUse]);
  std::printf("start to first /api/health 200: empty %.1f ms, 10,000 conversations of 20 messages %.1f ms, "
              "the same after a session that made one %.1f ms\n",
              empty * 1000, full * 1000, after_use * 1000);
  verdicts.at_most("start with 10,000 conversations of 20 messages/empty start", empty > 0 ? full / empty : 0,
                   kMaxRatio);
  verdicts.at_most("start with 10,000 conversations after a session that made one/empty start",
                   empty > 0 ? after_use / empty : 0, kMaxRatio);
  if (g_seconds.count(0) && g_seconds.count(kConversations)) {
    const double idle_empty = start_once(home_with(0), true).idle_rss_mb;
    const double idle_full = start_once(home_with(kConversations), true).idle_rss_mb;
    std::printf("idle resident memory 30 s after the start: empty %.1f MB, 10,000 conversations %.1f MB\n",
                idle_empty, idle_full);
    verdicts.at_most("idle resident MB 30 s after start", std::max(idle_empty, idle_full), kMaxIdleMb);
  }
  for (const auto& [count, home] : g_homes) {
    std::error_code ec;
    fs::remove_all(home.profile, ec);
    fs::remove_all(home.data, ec);
  }
  return verdicts.exit_code();
}
