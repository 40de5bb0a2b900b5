#pragma once
// Shared pieces of the file store tests: a temporary store root, byte-exact fixture files and the lines the
// process logger wrote while the test ran.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "platform/file_identity.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::storage::file_store::test {

namespace fs = std::filesystem;

// The process logger writes into one folder for the whole test program (shared with the other storage
// tests); each test reads what was added after it started.
inline const fs::path& log_folder() { return testing::process_log_folder(); }

inline std::string all_log_text() {
  logging::flush_logs(std::chrono::seconds(10));
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_folder(), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_offset_ = all_log_text().size();
    root_ = dir_.path() / "store";
    fs::create_directories(root_);
  }

  // Log lines written since the test began, each without its line feed.
  std::vector<std::string> log_lines() const {
    std::string text = all_log_text().substr(log_offset_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Lines of `level` ("WARN", "INFO", "ERROR") under `target` whose message contains `part`.
  std::vector<std::string> logged(std::string_view level, std::string_view target,
                                  std::string_view part) const {
    std::vector<std::string> out;
    const std::string head = "[" + std::string(level) + "][" + std::string(target) + ":";
    for (const auto& line : log_lines())
      if (line.find(head) != std::string::npos && line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
  std::vector<std::string> io_logged(std::string_view level, std::string_view part) const {
    return logged(level, "app_lib::storage::file_store::io", part);
  }

  static void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read_bytes(const fs::path& path) { return testing::read_text_file(path); }
  static bool exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  // Moves the file's modification time an hour back, so that any later write shows in its identity even
  // within the file system's timestamp granularity (no sleeping to let the clock tick).
  static void backdate(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
    fs::last_write_time(path, time - std::chrono::hours(1), ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
  }
  static platform::FileIdentity identity(const fs::path& path) {
    auto id = platform::file_identity(path);
    EXPECT_TRUE(id.has_value()) << path;
    return id.value_or(platform::FileIdentity{});
  }
  // The path in the quoted form log lines and errors show.
  static std::string q(const fs::path& path) { return "\"" + path.string() + "\""; }

  testing::TempDir dir_;
  fs::path root_;

 private:
  std::size_t log_offset_ = 0;
};

}  // namespace tarvo::storage::file_store::test
