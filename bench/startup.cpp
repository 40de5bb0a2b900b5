// The real console program, signed in on the loopback cloud, started on homes of its account: one holding
// no conversation (the anchor), one holding 10,000 made the way a user makes them (POST
// /api/v1/conversations to the running program, each then holding twenty messages in its log), the same
// after an ordinary session that made one more, one whose 2,000 conversations have each run once, and
// one holding 50,000: the time from spawning tarvo_web_api to its first 200 on /api/health, and its
// resident memory 30 s after the start.
// Targets: every start within 1.2x the empty signed-in start; idle resident memory at most 20 MB.
// A start after a clean stop opens no conversation folder either: an inotify watch on the conversations
// folder and on every conversation folder in it counts each open or read of them from the spawn to the
// first 200, on the homes of 10,000 and the one whose conversations ran.
// Prints each and its ratio. Run it from a Release build folder (tarvo_web_api beside this program).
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
#include <atomic>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "net/http_client.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "tarvo_build_paths.h"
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
constexpr double kMaxIdleMb = 20.0;
constexpr int kConversations = 10000;
constexpr int kManyConversations = 50000;
constexpr int kMessagesEach = 20;
// The home whose every conversation ran once: 2,000 of them, each run through the program (a cold agent
// runtime each, about a quarter of a second of a loaded machine); a start that read the folders of
// conversations that ran would show it here as it did on 10,000, and the folder watch sees any read.
constexpr int kRunOnceConversations = 2000;
constexpr int kRunners = 16;  // runs of the run-once home made side by side
constexpr auto kRunDeadline = 120s;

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

// The loopback cloud every start signs in against (its account API and gateway), for the whole run.
test::CloudFixture& cloud() {
  static test::CloudFixture* fixture = [] {
    auto* made = new test::CloudFixture();
    made->account().accept_login("alice", "pw");
    return made;
  }();
  return *fixture;
}

std::vector<std::pair<std::string, std::string>> cloud_env() {
  return {{"TARVO_CLOUD_TENANT_URL", cloud().base_url()}, {"TARVO_CLOUD_OPS_URL", cloud().base_url()}};
}

nlohmann::json post_json(net::HttpClient& client, const std::string& url, const std::string& body) {
  auto request = net::HttpRequest::post(url);
  request.json(body);
  auto answer = client.send(std::move(request));
  if (!answer) die("POST " + url + ": " + answer.error().full_text());
  if (answer->status() != 200) die("POST " + url + " answered " + std::to_string(answer->status()) + ": " + answer->body);
  return nlohmann::json::parse(answer->body, nullptr, false);
}

// The signed-in account's folder in the data home (the one folder under users/).
fs::path account_root(const fs::path& data) {
  std::error_code ec;
  for (fs::directory_iterator it(data / "users", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::is_directory(it->path() / "conversations")) return it->path();
  die("no signed-in account folder in " + data.string());
}

// One message in each of `ids`, `kRunners` side by side, each awaited until it succeeded.
void run_each_once(const std::string& base, const std::vector<std::string>& ids) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> runners;
  for (int r = 0; r < kRunners; ++r) {
    runners.emplace_back([&] {
      net::HttpClient client = loopback_client();
      for (std::size_t i = next++; i < ids.size(); i = next++) {
        const nlohmann::json run = post_json(client, base + "/api/v1/conversations/" + ids[i] + "/runs",
                                             nlohmann::json{{"content", "hello"}}.dump());
        const std::string run_id = run.value("runId", "");
        const auto until = Clock::now() + kRunDeadline;
        for (;;) {
          auto record = client.send(net::HttpRequest::get(base + "/api/v1/runs/" + run_id));
          if (!record) die("run record: " + record.error().full_text());
          const std::string status = nlohmann::json::parse(record->body, nullptr, false).value("status", "");
          if (status == "succeeded") break;
          if (status != "running" && status != "cancelling") die("a run ended " + record->body);
          if (Clock::now() > until) die("run " + run_id + " still " + status);
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  for (auto& t : runners) t.join();
}

// A home signed in as alice with `conversations` conversations, each made by POST /api/v1/conversations to
// the running program; with `run_each`, each then runs one message through the program (the loopback
// gateway answers), otherwise each is given `messages` lines in its log (the lines a run's message writes
// append), user and assistant in turn.
Home make_home(int conversations, int messages, bool run_each) {
  using namespace storage::file_store;
  Home home{bench::make_temp_dir("profile"), bench::make_temp_dir("data")};
  if (run_each) {
    // A ready managed-runtime tree where the program looks for it, so that its runs may start.
    const std::string tree = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                             (home.profile / ".local" / "share" / "vostrand-runtimes").string() + "' t1 >/dev/null";
    if (std::system(tree.c_str()) != 0) die("the managed-runtime tree could not be laid");
  }
  std::vector<std::string> ids;
  {
    auto env = cloud_env();
    env.emplace_back("TARVO_AGENT_RUNTIME_IDLE_SECONDS", "5");
    bench::WebApiProgram program(home, env);
    (void)program.seconds_to_health();
    net::HttpClient client = loopback_client();
    (void)post_json(client, program.base_url() + "/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    for (int i = 0; i < conversations; ++i)
      ids.push_back(post_json(client, program.base_url() + "/api/v1/conversations", "{}").at("id").get<std::string>());
    if (run_each) run_each_once(program.base_url(), ids);
  }
  const fs::path root = account_root(home.data);
  if (!run_each) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto id = storage::ConversationId::parse(ids[i]);
      if (!id) die("the API answered an unusable id: " + ids[i]);
      for (int k = 0; k < messages; ++k) {
        StoredMessage message;
        message.id = "m-" + std::to_string(i) + "-" + std::to_string(k);
        message.conversation_id = ids[i];
        message.role = k % 2 == 0 ? "user" : "assistant";
        message.content = nlohmann::json{{"text", "hello, this is an ordinary message of an ordinary conversation"}};
        message.created_at = "2026-01-02T03:04:05.000000000+00:00";
        message.schema_version = 2;
        message.sequence = static_cast<std::uint64_t>(k + 1);
        if (!append_json_line(messages_jsonl_path(root, *id), message)) die("cannot append a message");
      }
    }
  }
  auto index = read_global_index(root);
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
    const fs::path conversations = account_root(data) / "conversations";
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
  bench::WebApiProgram program(home, cloud_env());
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

// The homes, by row.
enum Row { kEmpty, kSettled, kAfterUse, kRunOnce, kMany };
const char* const kRowNames[] = {"empty", "10,000 conversations of 20 messages",
                                 "the same after a session that made one", "2,000 conversations each run once",
                                 "50,000 conversations of 2 messages"};

std::map<Row, Home> g_homes;

const Home& home_of(Row row) {
  auto found = g_homes.find(row == kAfterUse ? kSettled : row);
  if (found != g_homes.end()) return found->second;
  Home home;
  switch (row) {
    case kEmpty: home = make_home(0, 0, false); break;
    case kSettled:
    case kAfterUse: home = make_home(kConversations, kMessagesEach, false); break;
    case kRunOnce: home = make_home(kRunOnceConversations, 0, true); break;
    case kMany: home = make_home(kManyConversations, 2, false); break;
  }
  (void)start_once(home, false);  // a first signed-in start settles what the making left
  return g_homes.emplace(row == kAfterUse ? kSettled : row, std::move(home)).first->second;
}

std::map<Row, std::vector<double>> g_seconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The most opens and reads of conversation folders one watched start made (nothing when one was
// unmeasured), per watched row.
struct MostOpens {
  std::optional<double> most = 0.0;
  void add(const std::optional<double>& opens) {
    if (!most || !opens)
      most = std::nullopt;
    else
      most = std::max(*most, *opens);
  }
};
std::map<Row, MostOpens> g_opens;

// An ordinary session on the home: one conversation made through the API, a clean stop 3 s later.
void use_once(const Home& home) {
  bench::WebApiProgram program(home, cloud_env());
  (void)program.seconds_to_health();
  net::HttpClient client = loopback_client();
  (void)post_json(client, program.base_url() + "/api/v1/conversations", "{}");
  std::this_thread::sleep_for(3s);
}

// Every home started in turn on every iteration, so that the rows and the ratios after them are one
// measurement and the machine's load falls on all. Eleven iterations: a start takes about 20 ms, which
// moves by a fifth from one spawn to the next, and the median of five moved as much.
void BM_SignedInStarts(benchmark::State& state) {
  for (Row row : {kEmpty, kSettled, kRunOnce, kMany}) (void)home_of(row);
  for (auto _ : state) {
    double total = 0;
    for (Row row : {kEmpty, kSettled, kAfterUse, kRunOnce, kMany}) {
      if (row == kAfterUse) use_once(home_of(kAfterUse));
      const bool watched = row == kSettled || row == kAfterUse || row == kRunOnce;
      const StartResult started = start_once(home_of(row), false, watched);
      if (watched) g_opens[row].add(started.folder_opens);
      g_seconds[row].push_back(started.seconds);
      total += started.seconds;
    }
    state.SetIterationTime(total);
  }
  for (Row row : {kEmpty, kSettled, kAfterUse, kRunOnce, kMany})
    state.counters[std::string("row") + std::to_string(static_cast<int>(row)) + "_ms"] = median(g_seconds[row]) * 1e3;
}
BENCHMARK(BM_SignedInStarts)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

// The parts of a start that grow with the store, each alone in this process: reading the index, and the
// whole opening (index, reconciliation with the folders, the legacy-log check).

void BM_IndexRead(benchmark::State& state) {
  const Home& home = home_of(kSettled);
  const fs::path root = account_root(home.data);
  for (auto _ : state) {
    auto entries = storage::file_store::read_global_index(root);
    // The sessions of the start rows each made one more conversation.
    if (!entries || entries->size() < kConversations) state.SkipWithError("index does not hold every entry");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_IndexRead)->Unit(benchmark::kMillisecond);

void BM_StoreOpen(benchmark::State& state) {
  const Home& home = home_of(kSettled);
  const fs::path root = account_root(home.data);
  for (auto _ : state) {
    auto store = storage::file_store::FileStore::open(root);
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
  const double empty = median(g_seconds[kEmpty]);
  std::printf("start to first /api/health 200, signed in:");
  for (Row row : {kEmpty, kSettled, kAfterUse, kRunOnce, kMany})
    std::printf("%s %s %.1f ms", row == kEmpty ? "" : ",", kRowNames[row], median(g_seconds[row]) * 1000);
  std::printf("\n");
  for (Row row : {kSettled, kAfterUse, kRunOnce, kMany})
    verdicts.at_most(std::string("signed-in start with ") + kRowNames[row] + "/empty signed-in start",
                     empty > 0 ? median(g_seconds[row]) / empty : 0, kMaxRatio);
  for (Row row : {kSettled, kAfterUse, kRunOnce})
    if (g_opens.count(row))
      verdicts.growth_at_most(std::string("conversation folder opens in the signed-in start with ") + kRowNames[row],
                              g_opens[row].most, 0);
  if (g_seconds.count(kEmpty) && g_seconds.count(kSettled)) {
    const double idle_empty = start_once(home_of(kEmpty), true).idle_rss_mb;
    const double idle_full = start_once(home_of(kSettled), true).idle_rss_mb;
    std::printf("idle resident memory 30 s after the signed-in start: empty %.1f MB, 10,000 conversations %.1f MB\n",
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
