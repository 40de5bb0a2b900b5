// The real console program started on a data home holding no conversation and on one holding 10,000 made
// the way a user makes them (POST /api/v1/conversations to the running program, each then holding twenty
// messages in its log): the time from spawning tarvo_web_api to its first 200 on /api/health, and its
// resident memory 30 s after the start.
// Targets: the 10,000-conversation start within 1.2x the empty start, both after a session that changed
// nothing and after one that made a conversation a few seconds before its clean stop; idle resident
// memory at most 20 MB.
// A start after a clean stop opens no conversation folder either: an inotify watch on the conversations
// folder and on every conversation folder in it counts each open or read of them from the spawn to the
// first 200, on the start after the session that changed nothing and on the one after the session that made
// a conversation.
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

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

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

// Counts the opens and reads of the conversations folder and of every conversation folder in it (the
// folders and the files in them) from its making on: one watch on the conversations folder (its own events
// and those of its children, folders flagged IN_ISDIR) and one on each conversation folder. Nothing when the
// watches cannot be set or the kernel's queue overflowed: an unmeasured figure misses.
class FolderOpenWatch {
 public:
  explicit FolderOpenWatch(const fs::path& data) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) return;
    const fs::path conversations = data / "conversations";
    ok_ = add(conversations);
    std::error_code ec;
    for (fs::directory_iterator it(conversations, ec); ok_ && !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) ok_ = add(it->path());
    }
    ok_ = ok_ && !ec;
    // The listing above is this program's own: its events are read and dropped.
    (void)drain();
    counted_ = 0;
    seen_.clear();
  }
  FolderOpenWatch(const FolderOpenWatch&) = delete;
  FolderOpenWatch& operator=(const FolderOpenWatch&) = delete;
  ~FolderOpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The opens and reads counted since the making (those queued by now: the kernel queues an event before the
  // call that caused it returns).
  std::optional<double> opens() {
    const long counted = drain();
    if (!ok_ || counted < 0) return std::nullopt;
    return static_cast<double>(counted);
  }

  // What was opened or read, for the report of a miss: "<folder>[/<name>] open|read".
  const std::set<std::string>& seen() const { return seen_; }

 private:
  bool add(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS | IN_ONLYDIR);
    if (wd < 0) return false;
    watched_[wd] = dir.filename().string();
    return true;
  }
  // The events read now, added to those read before; -1 on an overflow or a read error.
  long drain() {
    if (fd_ < 0) return -1;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return -1;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (event->mask & (IN_OPEN | IN_ACCESS)) {
          ++counted_;
          std::string what = watched_[event->wd];
          if (event->len > 0) what.append("/").append(event->name);
          seen_.insert(what + (event->mask & IN_OPEN ? " open" : " read"));
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (overflowed_) return -1;
    return counted_;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool overflowed_ = false;
  long counted_ = 0;
  std::map<int, std::string> watched_;
  std::set<std::string> seen_;
};

struct StartResult {
  double seconds = 0;
  double idle_rss_mb = 0;
  std::optional<double> folder_opens;  // when watched
};

double resident_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

StartResult start_once(const Home& home, bool measure_memory, bool watch_folders = false) {
  std::optional<FolderOpenWatch> watch;
  if (watch_folders) watch.emplace(home.data);
  bench::WebApiProgram program(home);
  StartResult result;
  result.seconds = program.seconds_to_health();
  if (watch) {
    result.folder_opens = watch->opens();
    for (const std::string& what : watch->seen()) std::printf("opened in the start: %s\n", what.c_str());
  }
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

// The most opens and reads of conversation folders one watched start made (nothing when one was
// unmeasured), for the start after a session that changed nothing and for the one after use.
struct MostOpens {
  std::optional<double> most = 0.0;
  void add(const std::optional<double>& opens) {
    if (!most || !opens)
      most = std::nullopt;
    else
      most = std::max(*most, *opens);
  }
};
std::map<int, MostOpens> g_opens;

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
// changed nothing and once after one that made a conversation. Eleven iterations: a start takes about
// 20 ms, which moves by a fifth from one spawn to the next, and the median of five moved as much.
void BM_ConsoleStartEmptyAndFull(benchmark::State& state) {
  const Home& empty = home_with(0);
  const Home& full = home_with(kConversations);
  for (auto _ : state) {
    const double a = start_once(empty, false).seconds;
    const StartResult settled = start_once(full, false, true);
    use_once(full);
    const StartResult after_use = start_once(full, false, true);
    const double b = settled.seconds;
    const double c = after_use.seconds;
    g_opens[kConversations].add(settled.folder_opens);
    g_opens[kAfterUse].add(after_use.folder_opens);
    g_seconds[0].push_back(a);
    g_seconds[kConversations].push_back(b);
    g_seconds[kAfterUse].push_back(c);
    state.SetIterationTime(a + b + c);
  }
  state.counters["empty_ms"] = median(g_seconds[0]) * 1e3;
  state.counters["full_ms"] = median(g_seconds[kConversations]) * 1e3;
  state.counters["after_use_ms"] = median(g_seconds[kAfterUse]) * 1e3;
}
BENCHMARK(BM_ConsoleStartEmptyAndFull)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  if (g_opens.count(kConversations)) {
    verdicts.growth_at_most("conversation folder opens in the start with 10,000 conversations",
                            g_opens[kConversations].most, 0);
    verdicts.growth_at_most("conversation folder opens in the start with 10,000 conversations after a session "
                            "that made one",
                            g_opens[kAfterUse].most, 0);
  }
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
