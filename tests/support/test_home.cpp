#include "support/test_home.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarvo::testing {

namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

// Gives the whole test process a fresh profile before the first test runs.
class FreshHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_.emplace(); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<ScopedTestHome> home_;
};

[[maybe_unused]] ::testing::Environment* const g_fresh_home =
    ::testing::AddGlobalTestEnvironment(new FreshHomeEnvironment);

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(get_env(name)) {
  restore_env(name, value);
}

ScopedEnv::~ScopedEnv() { restore_env(name_, old_); }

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
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("TARVO_HOME", tarvo_home_.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

ScopedTestHome::~ScopedTestHome() {
  restore_env("HOME", old_home_);
  restore_env("TARVO_HOME", old_tarvo_home_);
  restore_env("XDG_DATA_HOME", old_xdg_data_home_);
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

}  // namespace tarvo::testing
