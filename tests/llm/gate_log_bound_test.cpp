// gate.log under load: a queue that drops what does not fit (counted, with a warning) instead of holding
// or waiting, and a file rotated by size with a few generations kept, also under a long stream from the
// loopback cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "llm/gate_log.h"
#include "llm/gateway_test_support.h"

namespace tarvo::llm_test {
namespace {

namespace fs = std::filesystem;
using tarvo::llm::testing::AppLog;

class GateLogBound : public LlmGateway {
 protected:
  void TearDown() override {
    llm::flush_gate_log();
    llm::set_gate_log_limits(saved_);
    LlmGateway::TearDown();
  }
  static fs::path generation(int n) {
    const auto base = storage::data_home_dir() / "logs" / "gate.log";
    return n == 0 ? base : fs::path(base.string() + "." + std::to_string(n));
  }
  // The records of gate.log and its kept generations, oldest first; every line must be JSON.
  static std::vector<nlohmann::json> all_records(int generations) {
    llm::flush_gate_log();
    std::vector<nlohmann::json> out;
    for (int n = generations; n >= 0; --n) {
      if (!fs::exists(generation(n))) continue;
      std::istringstream in(tarvo::testing::read_text_file(generation(n)));
      std::string line;
      while (std::getline(in, line)) {
        auto parsed = parse_json(line);
        EXPECT_TRUE(parsed) << "not JSON in " << generation(n) << ": " << line.substr(0, 80);
        if (parsed) out.push_back(std::move(*parsed));
      }
    }
    return out;
  }
  llm::GateLogLimits saved_ = llm::gate_log_limits();
};

TEST_F(GateLogBound, TheFileRotatesBySizeKeepingThreeGenerations) {
  auto limits = saved_;
  limits.rotate_bytes = 4096;
  limits.kept_generations = 3;
  llm::set_gate_log_limits(limits);
  const std::string filler(300, 'f');
  for (int i = 0; i < 200; ++i) llm::write_gate_event("gateway.x", "r", nlohmann::json{{"i", i}, {"filler", filler}});
  const auto records = all_records(5);
  for (int n = 0; n <= 3; ++n) {
    ASSERT_TRUE(fs::exists(generation(n))) << n;
    EXPECT_LE(fs::file_size(generation(n)), 4096u) << n;
  }
  EXPECT_FALSE(fs::exists(generation(4)));
  // What is kept is the newest run of records, whole and in order.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["i"], 199);
  for (std::size_t k = 1; k < records.size(); ++k) EXPECT_EQ(records[k]["i"], records[k - 1]["i"].get<int>() + 1);
}

TEST_F(GateLogBound, RecordsThatDoNotFitAreDroppedAndCountedWithAWarning) {
  AppLog log;
  auto limits = saved_;
  limits.max_queued_bytes = 16 * 1024;
  llm::set_gate_log_limits(limits);
  const auto dropped_before = llm::gate_log_dropped_records();
  llm::write_gate_event("gateway.request", "big", nlohmann::json{{"body", std::string(64 * 1024, 'b')}});
  llm::write_gate_event("gateway.small", "small", nlohmann::json::object());
  const auto records = all_records(0);
  EXPECT_EQ(llm::gate_log_dropped_records(), dropped_before + 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "gateway.small");
  EXPECT_EQ(log.lines_with("[gate-log] queue full, dropping records (record_bytes=").size(), 1u);
  EXPECT_EQ(log.lines_with("[gate-log] dropped 1 records while the queue was full").size(), 1u);
}

TEST_F(GateLogBound, ALongStreamFromTheCloudStaysWithinTheKeptGenerations) {
  auto limits = saved_;
  limits.rotate_bytes = 64 * 1024;
  limits.kept_generations = 3;
  llm::set_gate_log_limits(limits);
  h_->cloud().set_session_key("sk-setting");
  std::vector<test::GatewayEvent> events = {{"response.started", R"({"response_id":"resp-long"})"}};
  const std::string delta(200, 'd');
  for (int i = 0; i < 2000; ++i) events.push_back({"content.delta", R"({"delta":")" + delta + R"("})"});
  events.push_back({"response.completed", R"({"stop_reason":"end_turn"})"});
  h_->cloud().set_gateway_events(events);
  const auto dropped_before = llm::gate_log_dropped_records();

  auto s = stream({llm::ChatMessage::make("user", "a long answer please")}, std::string("conv-long"));
  ASSERT_TRUE(s) << s.error().message();
  const auto texts = h_->drain(*s->events);
  EXPECT_EQ(texts.size(), 2000u);

  const auto records = all_records(5);
  for (int n = 0; n <= 3; ++n) {
    ASSERT_TRUE(fs::exists(generation(n))) << n;
    EXPECT_LE(fs::file_size(generation(n)), 64u * 1024) << n;
  }
  EXPECT_FALSE(fs::exists(generation(4)));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["event"], "gateway.stream_closed");
  EXPECT_EQ(records.back()["reason"], "response_completed");
  EXPECT_EQ(llm::gate_log_dropped_records(), dropped_before);
}

}  // namespace
}  // namespace tarvo::llm_test
