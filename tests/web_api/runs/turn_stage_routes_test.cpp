// Reading and clearing a conversation's persisted turn stage through the routes.
#include <fstream>

#include <gtest/gtest.h>

#include "runs_fixture.h"
#include "runtime/chat/turn_stage_tracker.h"

namespace tarvo::web_api::runs_test {
namespace {

TEST(TurnStageRoutes, TheStoredStageIsAnsweredAsWrittenAndDeleteNeverRefuses) {
  RunsHarness h({.runtime_ready = false, .signed_in = true});
  // The folder is made by hand and the records are written straight into it, so the reads below
  // are tested without any turn having run.
  const fs::path stages = h.user_storage()->paths()->user_root / "turn_stages";
  fs::create_directories(stages);
  runtime::chat::PersistedTurnStage record;
  // These values come back literally in the `stored` row: 5, 1 and 7 are its `stageStartedAtMs`,
  // `turnStartedAtMs` and `lastHeartbeatAtMs`. Change them together.
  record.conversation_id = "c1";
  record.run_id = "r1";
  record.stage = runtime::events::turn_stage::Compacting{};
  record.stage_started_at_ms = 5;
  record.turn_started_at_ms = 1;
  record.last_heartbeat_at_ms = 7;  // old heartbeats are answered as stored
  auto text = runtime::chat::serialize_persisted_turn_stage(record);
  ASSERT_TRUE(text);
  std::ofstream(stages / "c1.json") << *text;
  // It parses as JSON but lacks `conversationId`, so the read answers 422 with the field's name,
  // unlike a missing file, which answers 200 and `null`.
  std::ofstream(stages / "bad.json") << R"({"schemaVersion":1})";
  std::ofstream(stages / "...json") << *text;  // what an id of ".." would name if it were joined

  struct Row {
    const char* name;
    std::string id;
    int status;
    std::string body;  // exact, or a prefix ending in "*"
  };
  const Row rows[] = {
      {"stored", "c1", 200,
       R"({"conversationId":"c1","lastHeartbeatAtMs":7,"runId":"r1","schemaVersion":1,"stage":{"kind":"compacting"},)"
       R"("stageStartedAtMs":5,"turnStartedAtMs":1})"},
      {"no file", "c2", 200, "null"},
      {"unreadable record", "bad", 422, "{\"error\":\"missing field `conversationId`*"},
      {"dot-dot", "%2E%2E", 200, "null"},
      {"slash", "a%2Fb", 200, "null"},
      {"backslash", "a%5Cb", 200, "null"},
  };
  // `%2E%2E` is an encoded `..`. The file `...json` holds the same valid record as `c1.json`, so a
  // route that joined the id to the folder would answer that record and fail the row instead of
  // giving `null`.
  for (const auto& row : rows) {
    auto r = h.get("/api/v1/conversations/" + row.id + "/turn-stage");
    EXPECT_EQ(r.head.status, row.status) << row.name << ": " << r.body;
    // `rfind` with position 0 can match only at the start, which makes this a prefix check on the
    // text before the `*`.
    if (row.body.back() == '*')
      EXPECT_EQ(r.body.rfind(row.body.substr(0, row.body.size() - 1), 0), 0u) << row.name << ": " << r.body;
    else
      EXPECT_EQ(r.body, row.body) << row.name;
  }
  // The answer is `null` here as for a real delete, so only the file still being there shows that
  // nothing was removed.
  EXPECT_EQ(h.del("/api/v1/conversations/%2E%2E/turn-stage").body, "null");
  EXPECT_TRUE(fs::exists(stages / "...json"));
  auto removed = h.del("/api/v1/conversations/c1/turn-stage");
  EXPECT_EQ(removed.head.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "null");
  EXPECT_FALSE(fs::exists(stages / "c1.json"));
  EXPECT_EQ(h.del("/api/v1/conversations/c1/turn-stage").body, "null") << "a missing file is no failure";
  EXPECT_EQ(h.get("/api/v1/conversations/c1/turn-stage").body, "null");
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
