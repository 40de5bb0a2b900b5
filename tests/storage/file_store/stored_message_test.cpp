/*
 * Pins the stored form of a conversation message, one JSON object per line closed by a commit
 * marker, and what the reader makes of lines that break that form. Tests build a record or raw
 * bytes, put them in a file below the fixture's root_, read it with read_jsonl_messages and
 * compare records, bytes and log lines. The outcome depends on the damage: a marked line with bad
 * JSON or a bad field is skipped with a warning, a last line without its marker is dropped
 * silently, and invalid UTF-8 in a marked line fails the whole read.
 */
#include "storage/file_store/stored_message.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/jsonl.h"

namespace tarvo::storage::file_store::stored_message_test {
namespace {

namespace fs = std::filesystem;

using Record = file_store::StoredMessage;
// A tab and the UTF-8 bytes of a check mark. Spelled out here instead of using kCommitMarker, so a
// changed marker makes these tests fail rather than follow along.
const std::string kMark = "\t\xE2\x9C\x93";

// Sets five fields and leaves the optional ones empty, so a test adds just what it checks. The
// first test compares written bytes with these exact values, so a change here means changing that
// text too.
Record minimal() {
  Record m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.role = "user";
  m.content = "hi";
  m.created_at = "2025-03-01T08:15:42+00:00";
  return m;
}

// Closes the text the way a finished append does: {} becomes {}, a tab, the check mark and a line
// feed. Text written without this helper counts as cut short.
std::string line(const std::string& json) { return json + kMark + "\n"; }

// Inside this namespace the fixture hides the record type of the same name, which is why the tests
// reach that type through Record.
class StoredMessage : public test::StoreTest {};

TEST_F(StoredMessage, RequiredKeysOnlyIsWrittenWithNullSeqAndRev) {
  const fs::path file = root_ / "conversations" / "c1" / "messages.jsonl";
  ASSERT_TRUE(append_json_line(file, minimal()));
  // Empty seq and rev are written as null, while other empty fields, such as the tool calls or the
  // error, leave no key at all.
  EXPECT_EQ(read_bytes(file),
            "{\"seq\":null,\"_rev\":null,\"id\":\"m1\",\"conversationId\":\"c1\",\"role\":\"user\","
            "\"content\":\"hi\","
            "\"createdAt\":\"2025-03-01T08:15:42+00:00\"}\x09\xE2\x9C\x93\x0A");
}

TEST_F(StoredMessage, EveryKeyIsWrittenInDeclaredOrder) {
  Record m = minimal();
  m.seq = 4;
  m.rev = 2;
  // nlohmann::json sorts object keys, so text, a comes out as a, text. The record's own keys keep
  // the declared order instead.
  m.content = nlohmann::json{{"text", "答"}, {"a", 1}};
  m.tool_calls = std::vector<nlohmann::json>{nlohmann::json{{"id", "t1"}}};
  m.tool_call_id = "t0";
  m.name = "Read";
  m.subtype = "compact_boundary";
  m.compact_metadata = nlohmann::json{{"z", true}, {"b", nullptr}};
  // A false that was set must be written, because it differs from an empty optional. The empty
  // metadata array below is likewise kept, as [].
  m.is_compact_summary = false;
  m.run_id = "r1";
  m.schema_version = 2;
  m.sequence = 9;
  m.metadata = nlohmann::json::array();
  // raw is left empty, so the encoded error ends after message, without a raw key.
  m.error = MessageError{MessageErrorKind::RateLimited, "slow down", std::nullopt};
  EXPECT_EQ(stored_message_json(m),
            "{\"seq\":4,\"_rev\":2,\"id\":\"m1\",\"conversationId\":\"c1\",\"role\":\"user\","
            "\"content\":{\"a\":1,\"text\":\"答\"},\"createdAt\":\"2025-03-01T08:15:42+00:00\","
            "\"toolCalls\":[{\"id\":\"t1\"}],\"toolCallId\":\"t0\",\"name\":\"Read\",\"subtype\":\"compact_"
            "boundary\","
            "\"compactMetadata\":{\"b\":null,\"z\":true},\"isCompactSummary\":false,\"runId\":\"r1\","
            "\"schemaVersion\":2,\"sequence\":9,\"metadata\":[],\"error\":{\"kind\":\"rate_limited\","
            "\"message\":\"slow down\"}}");

  const fs::path file = root_ / "m.jsonl";
  ASSERT_TRUE(append_json_line(file, m));
  auto back = read_jsonl_messages(file);
  ASSERT_TRUE(back) << back.error().full_text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], m);
}

TEST_F(StoredMessage, ErrorKindsAreTheNineNames) {
  const std::pair<MessageErrorKind, const char*> kinds[] = {
      {MessageErrorKind::ChunkTimeout, "chunk_timeout"},
      {MessageErrorKind::Network, "network"},
      {MessageErrorKind::PromptTooLong, "prompt_too_long"},
      {MessageErrorKind::AuthFailed, "auth_failed"},
      {MessageErrorKind::RateLimited, "rate_limited"},
      {MessageErrorKind::MaxIterations, "max_iterations"},
      {MessageErrorKind::BudgetExceeded, "budget_exceeded"},
      {MessageErrorKind::ExecutionError, "execution_error"},
      {MessageErrorKind::Unknown, "unknown"},
  };
  for (const auto& [kind, name] : kinds) {
    // Unlike in the full record above, raw is set, so its key must appear. The text is checked as
    // well as the decoded kind: a name misspelt in both directions would survive the round trip
    // but no longer match files already stored.
    MessageError e{kind, "m", "raw"};
    const std::string text = to_json_text(encode(e));
    EXPECT_EQ(text, std::string("{\"kind\":\"") + name + "\",\"message\":\"m\",\"raw\":\"raw\"}");
    auto back = from_json_text<MessageError>(text);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->kind, kind);
  }
}

TEST_F(StoredMessage, MalformedMarkedLinesAreSkippedWithAWarning) {
  const std::string good = R"({"id":"ok","conversationId":"c","role":"user","content":"x","createdAt":"t"})";
  // Each entry holds one defect and later gets a full marker, so it is judged as damage and not as
  // a torn tail. The number cases show that value alone is not enough: 2e0 equals 2 and is still
  // refused. 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{\"id\":"},
      {"content missing", R"({"id":"m","conversationId":"c","role":"user","createdAt":"t"})"},
      {"seq negative",
       R"({"seq":-1,"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t"})"},
      {"sequence with a fraction",
       R"({"sequence":1.5,"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t"})"},
      {"schemaVersion with an exponent",
       R"({"schemaVersion":2e0,"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t"})"},
      {"_rev out of range",
       R"({"_rev":4294967296,"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t"})"},
      {"duplicated key",
       R"({"id":"m","id":"n","conversationId":"c","role":"user","content":"x","createdAt":"t"})"},
      {"unknown error kind",
       R"({"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t","error":{"kind":"fatal","message":"m"}})"},
      {"error without message",
       R"({"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t","error":{"kind":"network"}})"},
      {"role a number", R"({"id":"m","conversationId":"c","role":1,"content":"x","createdAt":"t"})"},
      {"trailing text", good + " x"},
  };
  int i = 0;
  for (const auto& [what, json] : bad) {
    SCOPED_TRACE(what);
    // A file of its own per case lets the log check below count exactly one warning by file name,
    // whatever earlier cases logged.
    const fs::path file = root_ / (std::to_string(i++) + ".jsonl");
    write_bytes(file, line(json) + line(good));
    auto read = read_jsonl_messages(file);
    ASSERT_TRUE(read) << read.error().full_text();
    ASSERT_EQ(read->size(), 1u) << "the following line is still read";
    EXPECT_EQ((*read)[0].id, "ok");
    EXPECT_EQ(io_logged("WARN", "Skipping malformed JSONL line in " + q(file) + ": ").size(), 1u);
  }
}

TEST_F(StoredMessage, NullContentIsAValue) {
  const fs::path file = root_ / "m.jsonl";
  // A null content is present and kept as null, whereas a line without the key is refused as
  // malformed. For seq, null means the same as no value.
  write_bytes(
      file,
      line(R"({"id":"m","conversationId":"c","role":"tool","content":null,"createdAt":"t","seq":null})"));
  auto read = read_jsonl_messages(file);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_TRUE((*read)[0].content.is_null());
  EXPECT_FALSE((*read)[0].seq);
}

TEST_F(StoredMessage, UnknownKeysAreDroppedOnRewrite) {
  const fs::path file = root_ / "m.jsonl";
  // Unknown keys sit at both levels, future in the record and code in the error. Neither makes the
  // line malformed, but the record has no place for them, so writing it again loses them.
  write_bytes(file, line(R"({"future":{"x":1},"id":"m","conversationId":"c","role":"user","content":"x",)"
                         R"("createdAt":"t","error":{"kind":"unknown","message":"m","code":7}})"));
  auto read = read_jsonl_messages(file);
  ASSERT_TRUE(read) << read.error().full_text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(
      stored_message_json((*read)[0]),
      R"({"seq":null,"_rev":null,"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t",)"
      R"("error":{"kind":"unknown","message":"m"}})");
}

TEST_F(StoredMessage, TornLastLineInsideACharacterIsDroppedSilently) {
  const fs::path file = root_ / "m.jsonl";
  // The last append was cut after the first two bytes of "你".
  write_bytes(file, line(stored_message_json(minimal())) +
                        "{\"seq\":null,\"_rev\":null,\"id\":\"m2\",\"conversationId\":\"c1\",\"role\":"
                        "\"user\",\"content\":\"\xE4\xBD");
  auto read = read_jsonl_messages(file);
  // The tail is not valid UTF-8, since the third byte of the character is missing, yet the read
  // succeeds: a last line without its marker is given up whatever it holds.
  ASSERT_TRUE(read) << read.error().full_text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], minimal());
  EXPECT_TRUE(io_logged("WARN", "Skipping").empty());
}

TEST_F(StoredMessage, InvalidUtf8InAMarkedLineFailsTheRead) {
  const fs::path file = root_ / "m.jsonl";
  // The byte FF can never occur in UTF-8. Because this line carries the marker, the read fails as
  // a whole and does not even return the good first record.
  write_bytes(file, line(stored_message_json(minimal())) +
                        line(R"({"id":"m","conversationId":"c","role":"user","content":")" +
                             std::string("\xFF") + R"(","createdAt":"t"})"));
  EXPECT_FALSE(read_jsonl_messages(file));
}

}  // namespace
}  // namespace tarvo::storage::file_store::stored_message_test
