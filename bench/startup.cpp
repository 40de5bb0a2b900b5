// The real console program started on a data home holding no conversation and on one holding 10,000
// (made beforehand through the store call the create route makes): the time from spawning tarvo_web_api
// to its first 200 on /api/health, and its resident memory 30 s after the start.
// Targets: the 10,000-conversation start within 3x the empty start; idle resident memory at most 30 MB.
// Prints both and the ratio. Run it from a Release build folder (tarvo_web_api beside this program).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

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

#include "bench_support.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"
#include "common/uuid.h"
#include "storage/path_ids.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMaxRatio = 3.0;
constexpr double kMaxIdleMb = 30.0;

fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "tarvo_web_api"; }

fs::path make_temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("tarvo-bench-") + name + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Home {
  fs::path profile;
  fs::path data;
};

// The data home with `conversations` conversations made through the store call that POST /conversations
// makes (ensure_conversation: random id, the default title, its folders, conv.json and the index entry),
// each with one message in its log.
Home make_home(int conversations) {
  using namespace storage::file_store;
  Home home{make_temp_dir("profile"), make_temp_dir("data")};
  auto store = FileStore::open(home.data);
  if (!store) std::abort();
  for (int i = 0; i < conversations; ++i) {
    const std::string id_text = new_uuid_v4_text();
    if (!(*store)->ensure_conversation(id_text, "新对话")) std::abort();
    auto id = storage::ConversationId::parse(id_text);
    if (!id) std::abort();
    StoredMessage message;
    message.id = "m-" + std::to_string(i);
    message.conversation_id = id_text;
    message.role = "user";
    message.content = nlohmann::json{{"text", "hello, this is an ordinary first message"}};
    message.created_at = "2026-01-02T03:04:05.000000000+00:00";
    message.schema_version = 2;
    message.sequence = 1;
    if (!append_json_line(messages_jsonl_path(home.data, *id), message)) std::abort();
  }
  auto ids = (*store)->list_conversation_ids();
  if (!ids || ids->size() != static_cast<std::size_t>(conversations)) std::abort();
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
  using namespace std::chrono_literals;
  bench::HeldPort held;
  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  options.timeout = 5s;
  options.reuse_connections = false;
  net::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(held.port) + "/api/health";

  platform::Command command(program_path().string());
  command.env("HOME", home.profile.string())
      .env("TARVO_HOME", home.data.string())
      .env("TARVO_WEB_API_PORT", std::to_string(held.port))
      .env_remove("TARVO_WEB_ROOT")
      .set_stdin(platform::Stdio::discard)
      .set_stdout(platform::Stdio::discard)
      .set_stderr(platform::Stdio::discard);
  const auto started = Clock::now();
  auto child = command.spawn();
  if (!child) std::abort();
  StartResult result;
  while (true) {
    auto answer = client.send(net::HttpRequest::get(url));
    if (answer && answer->status() == 200) break;
    if (Clock::now() - started > 120s) std::abort();
    if (auto ended = child->try_wait(); !ended || *ended) std::abort();
    std::this_thread::sleep_for(1ms);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (measure_memory) {
    // Idle: half a minute after the start, when every start-up task (the first probes, the clean-ups,
    // the skill scan) has run and settled.
    std::this_thread::sleep_for(30s);
    result.idle_rss_mb = resident_mb(child->pid());
  }
  ::kill(child->pid(), SIGINT);
  if (auto ended = child->wait_for(60s); !ended || !*ended) (void)child->kill_tree();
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

// The empty and the full home started in turn on every iteration, so that the row and the ratio after it
// are one measurement and the machine's load falls on both.
void BM_ConsoleStartEmptyAndFull(benchmark::State& state) {
  const Home& empty = home_with(0);
  const Home& full = home_with(10000);
  for (auto _ : state) {
    const double a = start_once(empty, false).seconds;
    const double b = start_once(full, false).seconds;
    g_seconds[0].push_back(a);
    g_seconds[10000].push_back(b);
    state.SetIterationTime(a + b);
  }
  state.counters["empty_ms"] = median(g_seconds[0]) * 1e3;
  state.counters["full_ms"] = median(g_seconds[10000]) * 1e3;
}
BENCHMARK(BM_ConsoleStartEmptyAndFull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The parts of a start that grow with the store, each alone in this process: reading the index, and the
// whole opening (index, reconciliation with the folders, the legacy-log check).

void BM_IndexRead(benchmark::State& state) {
  const Home& home = home_with(10000);
  for (auto _ : state) {
    auto entries = storage::file_store::read_global_index(home.data);
    if (!entries || entries->size() != 10000) state.SkipWithError("index does not hold 10,000 entries");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_IndexRead)->Unit(benchmark::kMillisecond);

void BM_StoreOpen(benchmark::State& state) {
  const Home& home = home_with(10000);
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
  const double full = median(g_seconds[10000]);
  std::printf("start to first /api/health 200: empty %.1f ms, 10,000 conversations %.1f ms\n", empty * 1000,
              full * 1000);
  verdicts.at_most("start with 10,000 conversations/empty start", empty > 0 ? full / empty : 0, kMaxRatio);
  if (g_seconds.count(0) && g_seconds.count(10000)) {
    const double idle_empty = start_once(home_with(0), true).idle_rss_mb;
    const double idle_full = start_once(home_with(10000), true).idle_rss_mb;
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
