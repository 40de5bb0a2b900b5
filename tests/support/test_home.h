#pragma once
// Every test runs with a fresh, empty HOME and TARVO_HOME.
//
// A global test environment (registered by this library, nothing to do) gives each test process its own
// temporary HOME and TARVO_HOME before any thread starts; ctest runs every test in its own process. A test
// that needs them empty when several tests run in one process derives from FreshHomeTest, which empties
// the same folders again (the environment never changes once threads run). ScopedTestHome makes other
// folders and points the variables at them: only for a test that runs no thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::testing {

// Sets HOME and TARVO_HOME to new empty folders under a new temporary folder (XDG_DATA_HOME is unset) and
// puts the previous values back, removing the folders, when it ends.
class ScopedTestHome {
 public:
  ScopedTestHome();
  // The folders HOME and TARVO_HOME already name, as they are, neither changed nor removed at the end: a
  // death test's child, which runs in the home of the test that started it.
  struct Inherited {};
  explicit ScopedTestHome(Inherited);
  ~ScopedTestHome();
  ScopedTestHome(const ScopedTestHome&) = delete;
  ScopedTestHome& operator=(const ScopedTestHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& tarvo_home() const { return tarvo_home_; }
  // The end then only removes the folders: for the program's own home, whose variables stay until exit
  // (threads of the tests may still run then).
  void keep_environment() { restore_ = false; }
  // Empties the folder again: HOME and TARVO_HOME are left empty, everything else under root() is removed.
  // The variables do not change, so this is safe while other threads run.
  void empty();

 private:
  std::filesystem::path root_, home_, tarvo_home_;
  std::optional<std::string> old_home_, old_tarvo_home_, old_xdg_data_home_;
  bool restore_ = true;
  bool owned_ = true;
};

// The fresh home the test program made for itself before its first test (and before any thread).
const ScopedTestHome& program_test_home();

// The variable that hands the program's home to the runs of this program its tests start (they then make
// none of their own); a run that must start from an empty home removes it from its environment.
const char* program_home_variable();

// The threads of this process now (the test's own included).
std::size_t running_thread_count();

// Whether the process runs, as opposed to gone or a zombie waiting for whoever adopted it; a process that
// ends while its /proc entry is read (the read fails with "No such process") has gone.
bool process_running(int pid);

// Names a thread of a fixture in tests/support with the "fx-" prefix (at most 15 bytes in all), right after
// its creation. Fixture threads only serve sockets and read no environment, so set_env_single_threaded
// lets them run.
void name_fixture_thread(std::thread& thread, const char* name);

// Sets (or, given no value, unsets) one environment variable. setenv is no safe call while another thread
// may read the environment (getenv in libcurl, the C library, ...), so this fails the test when any other
// thread runs: change the environment before the test starts fixtures, runtimes or loggers, or pass the
// setting explicitly.
void set_env_single_threaded(const char* name, const std::optional<std::string>& value);

// Sets (or, given no value, unsets) one environment variable for the scope and puts the old value back,
// both through set_env_single_threaded.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  // nullptr unsets.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A new temporary folder that is removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What FreshHomeTest does, for a helper that cannot derive from it (one made inside a test): when several
// tests run in one process, the program's HOME and TARVO_HOME are emptied again.
class FreshHome {
 public:
  FreshHome();
  const ScopedTestHome& home() const { return program_test_home(); }
};

// Fixture: a fresh HOME and TARVO_HOME for each test.
class FreshHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return scoped_home().home(); }
  const std::filesystem::path& tarvo_home() const { return scoped_home().tarvo_home(); }
  // The temporary folder holding both, for a test's other files.
  const std::filesystem::path& root() const { return scoped_home().root(); }
  // Every test uses the program's home, made before any thread, so the environment never changes once
  // threads run (ctest runs every test in a process of its own; a run of several tests in one process
  // keeps the process-lived threads of the earlier ones). In such a run the home is emptied here, before a
  // derived fixture's members start anything.
  FreshHomeTest();
  void SetUp() override {}
  void TearDown() override {}

 private:
  const ScopedTestHome& scoped_home() const { return program_test_home(); }
};

// Names of the entries directly in `dir` (sorted); empty when it does not exist.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// Whole contents of a file ("" when it cannot be read), and writing one (creating parent folders).
std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace tarvo::testing
