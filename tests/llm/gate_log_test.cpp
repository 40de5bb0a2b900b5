#include "llm/gate_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "llm/gate_log_events.h"
#include "llm/llm_test_support.h"
#include "llm/providers/tarvo_gateway_v2_request.h"
#include "support/redaction_cases.h"
#include "support/wait.h"

namespace tarvo::llm {
namespace {

using testing::GateLog;

nlohmann::json j(const char* text) { return *parse_json(text); }

TEST_F(GateLog, RequestIdsAreUniqueAndIncreasing) {
  const std::string a = new_gate_request_id();
  const std::string b = new_gate_request_id();
  const auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(seq(b), seq(a) + 1) << "ids made in the same millisecond still differ";
  EXPECT_GE(seq(a), 1u);
  EXPECT_EQ(a.rfind("gate-", 0), 0u);
}

TEST_F(GateLog, RecordsMergeContextAndPayload) {
  auto bare = build_gate_record("gateway.x", "never-registered", j(R"({"a":1})"));
  std::vector<std::string> keys;
  for (auto it = bare.begin(); it != bare.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "event", "request_id", "ts"}));
  const std::string ts = bare["ts"];
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts[19], '.');

  EXPECT_EQ(build_gate_record("e", "r", nlohmann::json("text"))["payload"], "text");

  register_gate_request("req-1", "http://ctx/url", j(R"({"conversation_id":"c","run_id":5})"));
  auto rec = build_gate_record("e", "req-1", j(R"({"url":"http://payload/url"})"));
  EXPECT_EQ(rec["url"], "http://payload/url");
  EXPECT_EQ(rec["desktop_provider"], "tarvo-v2");
  EXPECT_EQ(rec["run_id"], 5);
  EXPECT_FALSE(rec.contains("trace_id"));
  const std::string line = to_json_text(rec);
  EXPECT_LT(line.find("\"conversation_id\""), line.find("\"desktop_provider\""));
  EXPECT_LT(line.find("\"desktop_provider\""), line.find("\"event\""));

  register_gate_request("req-1", "http://second", j("{}"));
  EXPECT_EQ(gate_registry().find("req-1")->url, "http://second");
  EXPECT_FALSE(gate_registry().find("req-1")->conversation_id);
}

TEST_F(GateLog, ContextsArePurgedByAge) {
  GateRequestRegistry registry;
  registry.register_request("old", "u", j("{}"), 0);
  registry.register_request("edge", "u", j("{}"), 1);
  registry.register_request("new", "u", j("{}"), 1800000);
  EXPECT_FALSE(registry.find("old")) << "1,800,000 ms old";
  EXPECT_TRUE(registry.find("edge")) << "1,799,999 ms old";
  EXPECT_EQ(registry.size(), 2u);
}

TEST_F(GateLog, FinalRecordsKeepTheContextLaterOnesDoNot) {
  register_gate_request("req-2", "http://u", j("{}"));
  log_gateway_request_error("req-2", "error sending request; caused_by[1]: x");
  write_gate_event("gateway.late", "req-2", nlohmann::json::object());
  auto records = testing::gate_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["desktop_provider"], "tarvo-v2");
  EXPECT_FALSE(records[1].contains("desktop_provider"));
}

using RedactSecrets = testing::GateLog;

// Error bodies and error texts keep their words but lose every credential in them; a body the gateway
// answered with success is kept as it came.
TEST_F(RedactSecrets, GateLogMasksErrorBodiesAndErrors) {
  const auto& cases = tarvo::testing::kRedactionCases;
  for (const auto& [in, out] : cases) log_gateway_response_body("req-redact", 401, in);
  log_gateway_response_body("req-ok", 200, "token=abc");
  log_gateway_request_error("req-send", "error sending https://u:pw@host/v2; caused_by[1]: token=abc");
  log_gateway_stream_closed("req-stream", "error", std::string("Authorization: Basic dXNlcg=="));
  const auto records = testing::gate_records();
  ASSERT_EQ(records.size(), std::size(cases) + 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(records[i]["event"], "gateway.response_body");
    EXPECT_EQ(records[i]["body"], cases[i].second) << cases[i].first;
  }
  EXPECT_EQ(records[std::size(cases)]["body"], "token=abc");
  EXPECT_EQ(records[std::size(cases) + 1]["error"],
            "error sending https://u:[REDACTED]@host/v2; caused_by[1]: token=[REDACTED]");
  EXPECT_EQ(records[std::size(cases) + 2]["error"], "Authorization: Basic [REDACTED]");
}

TEST_F(GateLog, AppendFailuresOnlyWarnAndTheFileComesBack) {
  testing::AppLog log;
  const auto logs = testing::gate_log_file().parent_path();
  tarvo::testing::write_text_file(logs, "a plain file where the folder belongs");
  write_gate_event("gateway.x", "r", nlohmann::json::object());
  flush_gate_log();
  EXPECT_EQ(log.lines_with("[gate-log] failed to append " + testing::gate_log_file().string() + ": ").size(),
            1u);
  std::filesystem::remove(logs);
  write_gate_event("gateway.x", "r", nlohmann::json::object());
  EXPECT_EQ(testing::gate_records().size(), 1u);
  std::filesystem::remove_all(logs);
  write_gate_event("gateway.y", "r", nlohmann::json::object());
  ASSERT_EQ(testing::gate_records().size(), 1u);
  EXPECT_EQ(testing::gate_records()[0]["event"], "gateway.y");
}

// The writer gathers a stream's records for a moment instead of waking for each: a first record after a
// quiet spell and a burst behind it still reach the file by themselves, with no flush asking for them.
TEST_F(GateLog, RecordsReachTheFileWithoutAFlush) {
  const auto file = storage::data_home_dir() / "logs" / "gate.log";
  auto lines_in_file = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::size_t{0};
    const std::string text = tarvo::testing::read_text_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  struct Case {
    const char* what;
    int records;
  };
  const Case cases[] = {{"one record after a quiet spell", 1}, {"a burst of a stream's chunks", 200}};
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.records; ++i)
      write_gate_event("gateway.response_chunk", "burst", nlohmann::json{{"i", i}});
    expected += static_cast<std::size_t>(c.records);
    EXPECT_TRUE(test::wait_until([&] { return lines_in_file() == expected; }))
        << lines_in_file() << " of " << expected << " lines written";
  }
}

TEST_F(GateLog, ConcurrentWritersOnlyQueueAndEveryLineArrivesWhole) {
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  const std::string big(64 * 1024, 'b');  // a whole request body is one record
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &big] {
      for (int i = 0; i < kEach; ++i)
        write_gate_event("gateway.body", "w" + std::to_string(t), nlohmann::json{{"i", i}, {"body", big}});
    });
  }
  for (auto& w : writers) w.join();
  auto records = testing::gate_records();  // settles the queue first
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    const int t = std::stoi(r["request_id"].get<std::string>().substr(1));
    EXPECT_EQ(r["i"], next[t]++) << "one writer's records stay in its order";
    EXPECT_EQ(r["body"].get<std::string>().size(), big.size());
  }
}

TEST_F(GateLog, StreamObserverAndRoutes) {
  register_gate_request("req-3", "http://u", j("{}"));
  GateStreamLogState state;
  state.request_id = "req-3";
  log_gateway_route("event: response.started\ndata: {\"response_id\":\"r1\",\"route\":{\"model\":\"m1\"}}",
                    state.request_id);
  log_gateway_route("event: response.started\ndata: {\"route\":\"flat\"}", state.request_id);
  log_gateway_route("event: response.started\ndata: {}", state.request_id);
  observe_stream_block(state, "data: {}");
  observe_stream_block(state, "event:response.completed\ndata: {\"stop_reason\":7,\"stopReason\":\"x\"}");
  observe_stream_block(state, "event: response.completed\ndata: {}");
  EXPECT_TRUE(state.completed_seen);
  auto records = testing::gate_records();
  std::vector<std::string> events;
  for (auto& r : records) events.push_back(r["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"gateway.route", "gateway.route", "gateway.first_event",
                                              "gateway.response_completed"}));
  EXPECT_EQ(records[0]["model"], "m1");
  EXPECT_EQ(records[0]["response_id"], "r1");
  EXPECT_EQ(records[1]["route"], "flat");
  EXPECT_EQ(records[1]["model"], nullptr);
  EXPECT_FALSE(records[1].contains("response_id") && !records[1]["response_id"].is_null());
  EXPECT_FALSE(gate_registry().find("req-3")->route_model)
      << "the second route cleared the first one's values";
  EXPECT_EQ(records[2]["event_name"], nullptr);
  EXPECT_EQ(records[3]["stop_reason"], nullptr);

  GateStreamLogState silent;
  observe_stream_block(silent, "event: response.completed");
  EXPECT_TRUE(silent.completed_seen);
  EXPECT_EQ(testing::gate_records().size(), 4u) << "no request id, no record";
}

TEST_F(GateLog, ChunkSummaries) {
  const std::string chunk =
      "event: tool_call\ndata: {}\n\nevent: tool_call.completed\r\ndata: {}\n\nevent: \n"
      "event:keepalive\nevent: keepalive\nevent: tool_call\n";
  auto s = gate_chunk_summary(chunk);
  EXPECT_EQ(s["bytes"], chunk.size());
  EXPECT_EQ(s["events"], j(R"(["tool_call","tool_call.completed","","keepalive"])"));
  EXPECT_EQ(s["tool_call_count"], 3);
  EXPECT_EQ(s["keepalive_count"], 1);
  EXPECT_EQ(s["content_delta_count"], 0);
}

// A chunk's record is assembled by the writer, later: it still carries the chunk's summary and the
// request's context as they were when the chunk came, the same record the caller would have built itself.
TEST_F(GateLog, ChunkRecordsKeepTheContextOfTheirMoment) {
  register_gate_request("req-c", "http://u", j(R"({"conversation_id":"c1","run_id":"r1"})"));
  const auto route = [](const char* model) {
    GateRoute r;
    r.route_model = nlohmann::json(model);
    return r;
  };
  const std::string first = "event: content.delta\ndata: {\"delta\":\"a\"}\n\n";
  const std::string second = "event: keepalive\n\nevent: content.delta\ndata: {}\n\n";
  set_gate_route("req-c", route("m1"));
  auto expected = build_gate_record("gateway.response_chunk", "req-c", gate_chunk_summary(first));
  write_gate_chunk_event("req-c", first);
  set_gate_route("req-c", route("m2"));
  write_gate_chunk_event("req-c", second);
  forget_gate_request("req-c");
  write_gate_chunk_event("req-c", first);
  auto records = testing::gate_records();
  ASSERT_EQ(records.size(), 3u);
  for (auto& r : records) EXPECT_EQ(r["event"], "gateway.response_chunk");
  EXPECT_EQ(records[0]["ts"].get<std::string>().size(), 24u);
  records[0].erase("ts");
  expected.erase("ts");
  EXPECT_EQ(records[0], expected);
  EXPECT_EQ(records[1]["route_model"], "m2");
  EXPECT_EQ(records[1]["conversation_id"], "c1");
  EXPECT_EQ(records[1]["keepalive_count"], 1);
  EXPECT_EQ(records[1]["bytes"], second.size());
  EXPECT_FALSE(records[2].contains("desktop_provider")) << "queued after the request was forgotten";
  EXPECT_EQ(records[2]["content_delta_count"], 1);
}

}  // namespace
}  // namespace tarvo::llm
