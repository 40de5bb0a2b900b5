/*
 * Points HOME and TARVO_HOME at new folders under a unique temporary one for the length of a test,
 * and collects what the storage layer logs meanwhile. Setup makes the folders before it changes
 * the variables; teardown detaches the log sink, restores the variables and then deletes the tree.
 * The environment and the sink belong to the whole process, so tests built on this cannot run side
 * by side in threads.
 */
#pragma once
// A fresh data home and profile for each test, and a capture of the storage layer's log records.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/interim.h"

namespace tarvo::storage::test {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, not left as an empty string.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

struct LogRecord {
  interim::Level level;
  std::string target;
  std::string message;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-storage-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so base_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    profile_ = base_ / "profile";
    home_ = base_ / "data";
    fs::create_directories(profile_);
    fs::create_directories(home_);
    env_home_.emplace("HOME", profile_.string());
    env_data_.emplace("TARVO_HOME", home_.string());
    interim::set_log_sink([this](interim::Level level, std::string_view target, std::string_view message) {
      logs_.push_back({level, std::string(target), std::string(message)});
    });
  }
  void TearDown() override {
    // The sink captures this fixture and must be gone before the fixture is destroyed.
    interim::set_log_sink(nullptr);
    env_data_.reset();
    env_home_.reset();
    std::error_code ec;
    // Restores the owner's rights on base_ in case a test took them away, since the removal needs
    // them.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // A missing file reads as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in a folder that contain `part`.
  static std::vector<std::string> names_containing(const fs::path& dir, const std::string& part) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.find(part) != std::string::npos) out.push_back(n);
    }
    return out;
  }
  std::vector<std::string> messages_with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& r : logs_)
      if (r.message.find(part) != std::string::npos) out.push_back(r.message);
    return out;
  }

  fs::path base_;
  fs::path profile_;
  fs::path home_;
  std::vector<LogRecord> logs_;

 private:
  std::optional<ScopedEnv> env_home_;
  std::optional<ScopedEnv> env_data_;
};

}  // namespace tarvo::storage::test
