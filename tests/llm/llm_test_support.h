#pragma once
// Shared pieces of the model gateway tests: a runtime to drive coroutines, the application log lines
// written during a test, gate.log records, and a clock whose sleeps end at once but are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on_fwd.h"
#include "common/async/clock.h"
#include "common/async/runtime.h"
#include "common/json.h"
#include "llm/gate_log.h"
#include "logging/logging.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/instant_clock.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::llm::testing {

namespace fs = std::filesystem;

using tarvo::testing::InstantClock;

// The process logger writes to one folder for the whole test program; a test reads what was added after
// it started.
class AppLog {
 public:
  AppLog() { start_ = read_all().size(); }
  // Lines written since this object was made that contain `part`.
  std::vector<std::string> lines_with(const std::string& part) const {
    logging::flush_logs();
    std::string text = read_all().substr(start_);
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  static const fs::path& folder() { return tarvo::testing::process_log_folder(); }
  static std::string read_all() {
    logging::flush_logs();
    std::string all;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder(), ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) all += tarvo::testing::read_text_file(f);
    return all;
  }
  std::size_t start_ = 0;
};

// Settles the records still queued for the gate.log writer first, so the file is what was logged so far.
inline fs::path gate_log_file() {
  llm::flush_gate_log();
  return storage::data_home_dir() / "logs" / "gate.log";
}

// Every line of gate.log, parsed (a line that is not JSON fails the test).
inline std::vector<nlohmann::json> gate_records() {
  std::vector<nlohmann::json> out;
  std::istringstream in(tarvo::testing::read_text_file(gate_log_file()));
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = parse_json(line);
    EXPECT_TRUE(parsed) << "not JSON: " << line;
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

inline std::vector<std::string> gate_events_of(const std::vector<nlohmann::json>& records,
                                               const std::string& id) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.value("request_id", "") == id) out.push_back(r.value("event", ""));
  return out;
}

// A runtime per test to drive the coroutines.
class RuntimeTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    runtime_.start();
  }
  void TearDown() override {
    runtime_.stop();
    // gate.log is written by its own thread: what a test's last call queued lands before its home is removed,
    // not after (it would make the home again).
    flush_gate_log();
    FreshHomeTest::TearDown();
  }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  async::Runtime runtime_{test::checked_runtime_options()};
};

// The suites of the model gateway tests.
class GatewayV2 : public RuntimeTest {};
class GateLog : public RuntimeTest {};

}  // namespace tarvo::llm::testing
