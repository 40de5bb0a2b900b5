#pragma once
// Every test runs with a fresh, empty HOME and TARVO_HOME.
//
// A global test environment (registered by this library, nothing to do) gives each test process its own
// temporary HOME and TARVO_HOME; ctest runs every test in its own process. A test that needs fresh folders
// again inside one process (or that runs several cases against an empty profile) uses FreshHomeTest or
// ScopedTestHome.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::testing {

// Sets HOME and TARVO_HOME to new empty folders under a new temporary folder (XDG_DATA_HOME is unset) and
// puts the previous values back, removing the folders, when it ends.
class ScopedTestHome {
 public:
  ScopedTestHome();
  ~ScopedTestHome();
  ScopedTestHome(const ScopedTestHome&) = delete;
  ScopedTestHome& operator=(const ScopedTestHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& tarvo_home() const { return tarvo_home_; }

 private:
  std::filesystem::path root_, home_, tarvo_home_;
  std::optional<std::string> old_home_, old_tarvo_home_, old_xdg_data_home_;
};

// Sets (or, given no value, unsets) one environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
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

// Fixture: a fresh HOME and TARVO_HOME for each test.
class FreshHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_->home(); }
  const std::filesystem::path& tarvo_home() const { return home_->tarvo_home(); }
  // The temporary folder holding both, for a test's other files.
  const std::filesystem::path& root() const { return home_->root(); }
  void SetUp() override { home_.emplace(); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<ScopedTestHome> home_;
};

// Names of the entries directly in `dir` (sorted); empty when it does not exist.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// Whole contents of a file ("" when it cannot be read), and writing one (creating parent folders).
std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace tarvo::testing
