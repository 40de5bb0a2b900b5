#include "support/test_home.h"

#include "net/http_client.h"

#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <exception>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_tls.h"
#include "support/wait.h"

namespace tarvo::testing {

namespace {

// Names the home of a test program for the runs of it that its tests start.
constexpr const char* kProgramHomeVariable = "TARVO_TEST_PROGRAM_HOME";
// The program's temporary folder inside its home: kept when the home is emptied between tests (the process
// log and the runs a test left for the next iteration of a repeated run live on in it).
constexpr const char* kProgramTempFolder = "tmp";

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  set_env_single_threaded(name, value);
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

// The file in a program's home naming the process that owns it.
constexpr const char* kOwnerFile = "owner.pid";

// Removes the program homes of earlier runs whose process is gone: a run that crashed or was killed never
// reaches its own clean-up. A home without an owner file is left alone (another tool's, or one being made).
void sweep_abandoned_program_homes(const std::filesystem::path& temp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("tarvo-test-") || !it->is_directory(ec)) continue;
    std::ifstream owner(it->path() / kOwnerFile);
    long pid = 0;
    if (!(owner >> pid) || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::optional<ScopedTestHome>& program_home_slot() {
  static std::optional<ScopedTestHome> home;
  return home;
}

// Gives the whole test process a fresh profile before the first test runs (and before any thread).
class FreshHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A run of this program that a test of it started (a death test's child, a writer killed on purpose, a
    // peer process) works in the home of that test: it may end without tearing anything down, so it must
    // own no folder.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() || get_env(kProgramHomeVariable)) {
      program_home_slot().emplace(ScopedTestHome::Inherited{});
      return;
    }
    sweep_abandoned_program_homes(std::filesystem::temp_directory_path());
    program_home_slot().emplace();
    std::ofstream(program_home_slot()->root() / kOwnerFile) << ::getpid() << '\n';
    set_env_single_threaded(kProgramHomeVariable, program_home_slot()->root().string());
    // What tests, fixtures and child programs put in the temporary folder goes with the program's home when
    // it ends, whether its tests passed or not, and so does what a child killed on purpose leaves there.
    const auto temp = program_home_slot()->root() / kProgramTempFolder;
    std::filesystem::create_directories(temp);
    set_env_single_threaded("TMPDIR", temp.string());
    // Loopback peers are never reached through a proxy of the environment.
    for (const char* name : {"no_proxy", "NO_PROXY"})
      set_env_single_threaded(name, "127.0.0.1,localhost,::1");
    // The TLS peers of the tests present certificates of the test CA: trusted beside the system store for
    // the whole program, so no test changes the variable while threads run.
    set_env_single_threaded("SSL_CERT_FILE", test::trusted_test_ca().string());
  }
  void TearDown() override {
    program_home_slot()->keep_environment();
    program_home_slot().reset();
  }
};

[[maybe_unused]] ::testing::Environment* const g_fresh_home =
    ::testing::AddGlobalTestEnvironment(new FreshHomeEnvironment);

}  // namespace

namespace {

void apply_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

struct ThreadEntry {
  pid_t id = 0;
  std::string name;
};

// This process's threads with their names, for the failure message.
std::vector<ThreadEntry> thread_entries() {
  std::vector<ThreadEntry> threads;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A thread may end between the listing and the read (ESRCH): it is simply not counted.
    const int fd = ::open((it->path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    threads.push_back({static_cast<pid_t>(std::atoi(it->path().filename().c_str())), std::move(name)});
  }
  return threads;
}

// The threads other than the first that run before any code of this program: started by the load-time
// constructors of the shared libraries it links (WebKit's allocator starts its scavenger so, where the
// address sanitizer does not make it hand allocation to the system's). No test can set the environment
// before them; they carry the program's name, so they are known by their ids.
std::vector<pid_t>& load_time_threads() {
  static std::vector<pid_t> ids;
  return ids;
}

// Before every other constructor of the program (101 is the earliest priority a program may use).
[[gnu::constructor(101)]] void note_load_time_threads() {
  for (const auto& t : thread_entries())
    if (t.id != ::getpid()) load_time_threads().push_back(t.id);
}

}  // namespace

std::size_t running_thread_count() { return thread_entries().size(); }

void name_fixture_thread(std::thread& thread, const char* name) {
  ::pthread_setname_np(thread.native_handle(), name);
}

void set_env_single_threaded(const char* name, const std::optional<std::string>& value) {
  // The process logger's and gate.log's writers outlive every test, and read no environment: it only writes queued
  // lines to files named by their UTC date. The fixtures' own threads ("fx-") only serve sockets. Every
  // other thread may read it (libcurl reads the proxy and certificate variables on each transfer).
  auto others = [] {
    // The HTTP engine's thread lives on between exchanges and reads the environment only during one.
    const bool engine_idle = net::transfers_in_flight() == 0;
    std::vector<std::string> threads;
    for (auto& [id, n] : thread_entries()) {
      if (n == "log-writer" || n == "gate-log" || n.starts_with("fx-") ||
          (engine_idle && n == "http-engine") ||
          std::ranges::find(load_time_threads(), id) != load_time_threads().end())
        continue;
      threads.push_back(std::move(n));
    }
    return threads;
  };
  // This must hold whether the test has the process to itself (as under ctest) or shares it with the
  // tests before it (a run of the whole program), whose threads must be gone by now.
  auto threads = others();
  // A thread just joined can still be listed while the kernel releases it; it runs no code of ours any
  // more, so it gets a moment to go before it counts as running.
  if (threads.size() != 1)
    (void)test::wait_until([&] { return (threads = others()).size() == 1; });
  if (threads.size() != 1) {
    std::string list;
    for (const auto& t : threads) list += (list.empty() ? "" : ", ") + t;
    ADD_FAILURE() << "changing " << name << " while other threads run (" << list
                  << "); set it before any thread starts";
  }
  apply_env(name, value);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(get_env(name)) {
  restore_env(name, value);
}

ScopedEnv::~ScopedEnv() { restore_env(name_, old_); }

const char* program_home_variable() { return kProgramHomeVariable; }

const ScopedTestHome& program_test_home() {
  auto& slot = program_home_slot();
  if (!slot) throw std::logic_error("the program's test home is made before the first test");
  return *slot;
}

FreshHome::FreshHome() {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() <= 1) return;
  (void)program_test_home();  // made before the first test
  program_home_slot()->empty();
}

FreshHomeTest::FreshHomeTest() { FreshHome fresh; }

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedTestHome::ScopedTestHome()
    : old_home_(get_env("HOME")),
      old_tarvo_home_(get_env("TARVO_HOME")),
      old_xdg_data_home_(get_env("XDG_DATA_HOME")) {
  root_ = make_temp_dir();
  home_ = root_ / "home";
  tarvo_home_ = root_ / "tarvo_home";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tarvo_home_);
  set_env_single_threaded("HOME", home_.string());
  set_env_single_threaded("TARVO_HOME", tarvo_home_.string());
  set_env_single_threaded("XDG_DATA_HOME", std::nullopt);
}

void ScopedTestHome::empty() {
  if (!owned_) return;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == kProgramTempFolder || it->path().filename() == kOwnerFile) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tarvo_home_);
}

ScopedTestHome::ScopedTestHome(Inherited) : restore_(false), owned_(false) {
  home_ = get_env("HOME").value_or("");
  tarvo_home_ = get_env("TARVO_HOME").value_or("");
  root_ = tarvo_home_.parent_path();
}

ScopedTestHome::~ScopedTestHome() {
  if (!owned_) return;
  if (restore_) {
    restore_env("HOME", old_home_);
    restore_env("TARVO_HOME", old_tarvo_home_);
    restore_env("XDG_DATA_HOME", old_xdg_data_home_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text_file(const std::filesystem::path& path, std::string_view contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

bool process_running(int pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace tarvo::testing
