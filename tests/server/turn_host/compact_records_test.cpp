// Compaction messages and boundary records on a real file store in a temporary data home.
#include "server/turn_host/compact_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::compact_records_tests {
namespace {

using namespace tarvo::server;
using nlohmann::json;
using storage::file_store::CompactBoundaryRecord;

// Matches a random (version 4) UUID in lowercase: the third group starts with 4 and the fourth
// with 8, 9, a or b. Generated ids differ on each run, so the tests can check only their shape.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Opens a real store on the fresh data home. The tests hand it straight to the functions under
// test, and the captured log shows the warnings for values that were skipped.
class CompactRecords : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    auto s = storage::file_store::FileStore::open(tarvo_home());
    ASSERT_TRUE(s) << s.error().full_text();
    store_ = *s;
  }
  std::shared_ptr<storage::file_store::FileStore> store_;
  tarvo::testing::ProcessLog log_;
};

TEST_F(CompactRecords, MessageMappingTable) {
  struct Case {
    const char* name;
    json value;
    std::string id_pattern;  // full match
    // Objects are kept as they are, and a string is wrapped as the text member of an object. Other
    // values are wrapped in their serialized form: [1,2] becomes {"text":"[1,2]"} and null becomes
    // {"text":"null"}.
    json content;
    std::optional<std::string> subtype;
    // Set only from a real boolean; the string "yes" in the fourth case leaves it empty.
    std::optional<bool> summary;
    bool has_metadata;
    std::string created_at;
  };
  // A value without a usable id gets a generated one whose prefix tells its role: boundary by
  // subtype, summary by the isCompactSummary flag, artifact for the rest. An id of its own, such
  // as m1, is kept.
  const Case cases[] = {
      {"boundary without id", R"({"role":"system","subtype":"compact_boundary","content":"x"})"_json,
       std::string("compact-boundary-") + kUuid, R"({"text":"x"})"_json, "compact_boundary", std::nullopt, false,
       "NOW"},
      {"summary without subtype", R"({"role":"user","isCompactSummary":true,"content":{"a":1}})"_json,
       std::string("compact-summary-") + kUuid, R"({"a":1})"_json, std::nullopt, true, false, "NOW"},
      {"artifact with empty id", R"({"id":"","role":"user","content":[1,2],"subtype":""})"_json,
       std::string("compact-artifact-") + kUuid, R"({"text":"[1,2]"})"_json, "", std::nullopt, false, "NOW"},
      {"own id, null metadata, foreign conversation id",
       R"({"id":"m1","role":"assistant","content":null,"compactMetadata":null,"conversationId":"other",
           "createdAt":"2026-01-01T00:00:00Z","toolCallId":"t","isCompactSummary":"yes"})"_json,
       "m1", R"({"text":"null"})"_json, std::nullopt, std::nullopt, false, "2026-01-01T00:00:00Z"},
      {"metadata kept", R"({"role":"system","content":"s","compactMetadata":{"k":1}})"_json,
       std::string("compact-artifact-") + kUuid, R"({"text":"s"})"_json, std::nullopt, std::nullopt, true, "NOW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = turn_host::compact_value_to_stored_message("conv-1", c.value, "NOW");
    ASSERT_TRUE(m);
    EXPECT_TRUE(RE2::FullMatch(m->id, c.id_pattern)) << m->id;
    // The conversation passed by the caller wins, even over the value's own conversationId
    // "other".
    EXPECT_EQ(m->conversation_id, "conv-1");
    EXPECT_EQ(m->content, c.content);
    EXPECT_EQ(m->subtype, c.subtype);
    EXPECT_EQ(m->is_compact_summary, c.summary);
    // A compactMetadata member that is null counts as absent.
    EXPECT_EQ(m->compact_metadata.has_value(), c.has_metadata);
    // The time passed in, NOW, is only a fallback; a createdAt in the value takes precedence.
    EXPECT_EQ(m->created_at, c.created_at);
    EXPECT_EQ(m->schema_version, 2u);
    // These fields stay unset even when the value has one, like the toolCallId "t" in the fourth
    // case.
    EXPECT_FALSE(m->tool_call_id || m->tool_calls || m->name || m->run_id || m->metadata || m->seq);
  }
}

TEST_F(CompactRecords, MalformedValuesAreSkippedWithWarnings) {
  ASSERT_TRUE(store_->ensure_conversation("c1", "t"));
  // A string, a number and an object without content are each skipped with a warning, and the call
  // still succeeds, so one bad value does not fail the whole batch.
  ASSERT_TRUE(turn_host::persist_compact_messages(*store_, "c1", {json("text"), json(3), R"({"role":"user"})"_json}));
  EXPECT_EQ(log_.messages_with("[persist_compact_messages] skipping malformed compact artifact conv=c1").size(), 3u);
  ASSERT_TRUE(turn_host::persist_compact_messages(*store_, "c1", {R"({"role":"system","subtype":"compact_boundary","content":"x"})"_json}));
  auto stored = storage::file_store::load_conversation_messages(tarvo_home(), "c1");
  ASSERT_TRUE(stored);
  // Only the message from the second call is on disk; the skipped values left nothing behind.
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().content, R"({"text":"x"})"_json);
}

TEST_F(CompactRecords, LastBoundaryOrNothing) {
  // The result has two layers: the load succeeded, yet there is no record because none was written
  // for c1. Having no boundary is not an error.
  auto none = turn_host::load_compact_boundary(*store_, "c1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // All three records carry the same time, so the timestamp cannot decide which is the latest; b3
  // is the one written last.
  for (const char* id : {"b1", "b2", "b3"}) {
    CompactBoundaryRecord r;
    r.id = id;
    r.conversation_id = "c1";
    r.created_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(turn_host::persist_compact_boundary(*store_, r));
  }
  auto last = turn_host::load_compact_boundary(*store_, "c1");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->id, "b3");

  // A conversation id that leads out of the store is refused on both writing and reading.
  // Searching backwards from position 0 tests for a prefix, so the cause after it may vary.
  CompactBoundaryRecord bad;
  bad.id = "b";
  bad.conversation_id = "../out";
  auto st = turn_host::persist_compact_boundary(*store_, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("Failed to persist compact boundary: ", 0), 0u);
  auto unreadable = turn_host::load_compact_boundary(*store_, "../out");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("Failed to load compact boundary: ", 0), 0u);
}

}  // namespace
}  // namespace tarvo::compact_records_tests
