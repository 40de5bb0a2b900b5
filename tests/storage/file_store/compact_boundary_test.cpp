/*
 * Exercises the log of compact boundary records: where it lives, its exact written form, and what
 * reading does with odd or broken input. Some tests go through the store, others plant lines
 * directly and call the free reading function on the root. A line counts when it ends in the mark.
 * Malformed records are skipped one by one, whereas bytes that are not valid text or an unusable
 * conversation id fail the whole read.
 */
#include "storage/file_store/compact_boundary.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// Follows the JSON on a finished line. The reader drops a line without it, so hand-written lines
// must go through line().
const std::string kMark = "\t\xE2\x9C\x93";
std::string line(const std::string& json) { return json + kMark + "\n"; }

// Has neither the outer braces nor a trigger, which is why each use adds both. A line built from
// this alone would be malformed.
const std::string kRequired =
    R"("id":"b1","conversation_id":"c1","pre_tokens":100,"post_tokens":20,"messages_summarized":8,"created_at":"t")";

CompactBoundaryRecord full(std::string id) {
  CompactBoundaryRecord r;
  r.id = std::move(id);
  r.conversation_id = "c1";
  r.trigger = CompactTrigger::Manual;
  // The largest unsigned 64-bit value, which a detour through a double or a signed integer would
  // change.
  r.pre_tokens = 18446744073709551615ull;
  r.post_tokens = 2;
  r.messages_summarized = 3;
  r.created_at = "2025-03-01T08:15:42.5+00:00";
  r.summary_text = "摘要";
  r.tail_message_id = "m9";
  r.preserved_segment = PreservedSegment{"m7", "m6", "m9", 42};
  r.replay_after_tail = true;
  return r;
}

class CompactBoundary : public test::StoreTest {
 protected:
  // The id matches the conversation_id set by full(), so planted and appended records land in the
  // same log.
  fs::path log_path() const { return compact_boundaries_path(root_, "c1"); }
};

// The log belongs to its conversation: the store appends it in the conversation's folder, and it goes when
// the conversation is deleted.
TEST_F(CompactBoundary, PathIsInTheConversationFolder) {
  auto store = FileStore::open(root_);
  ASSERT_TRUE(store) << store.error().full_text();
  ASSERT_TRUE((*store)->ensure_conversation("c1", "T"));
  ASSERT_TRUE((*store)->append_compact_boundary(full("b1")));
  EXPECT_EQ(log_path(), root_ / "conversations" / "c1" / "compact_boundaries.jsonl");
  EXPECT_TRUE(exists(log_path()));
  auto read = (*store)->read_compact_boundaries("c1");
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(*read, std::vector<CompactBoundaryRecord>{full("b1")});

  ASSERT_TRUE((*store)->delete_conversation("c1"));
  EXPECT_FALSE(exists(log_path()));
  // The log was deleted with its conversation, and a missing file reads as an empty list, not as
  // an error.
  read = (*store)->read_compact_boundaries("c1");
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_TRUE(read->empty());
}

TEST_F(CompactBoundary, NoLogIsAnEmptyList) {
  auto read = read_compact_boundaries(root_, "c1");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(CompactBoundary, RecordsComeBackInAppendOrder) {
  // Goes straight to the line writer, without a store or a conversation entry, since reading
  // depends on the file alone.
  for (const char* id : {"b1", "b2", "b3"}) ASSERT_TRUE(append_json_line(log_path(), full(id)));
  auto read = read_compact_boundaries(root_, "c1");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], full("b1"));
  EXPECT_EQ(read->back().id, "b3") << "the latest compaction is last";
}

TEST_F(CompactBoundary, WrittenFormKeepsTheKeyOrderAndLeavesOutUnsetParts) {
  EXPECT_EQ(
      to_json_text(encode(full("b1"))),
      R"({"id":"b1","conversation_id":"c1","trigger":"Manual","pre_tokens":18446744073709551615,)"
      R"("post_tokens":2,"messages_summarized":3,"created_at":"2025-03-01T08:15:42.5+00:00",)"
      R"("summary_text":"摘要","tail_message_id":"m9","preserved_segment":{"first_preserved_message_id":"m7",)"
      R"("anchor_message_id":"m6","tail_message_id":"m9","preserved_token_count":42},"replay_after_tail":true})");
  // Fields without a value fall into two groups: strings such as conversation_id and created_at
  // are written as "", while summary_text, tail_message_id and preserved_segment lose their keys.
  CompactBoundaryRecord bare;
  bare.id = "b";
  EXPECT_EQ(to_json_text(encode(bare)),
            R"({"id":"b","conversation_id":"","trigger":"Auto","pre_tokens":0,"post_tokens":0,)"
            R"("messages_summarized":0,"created_at":"","replay_after_tail":false})");
}

TEST_F(CompactBoundary, OptionalMembersTakeTheirDefaults) {
  // The first line leaves the optional keys out. The second gives a null tail id, a segment with
  // one known member, and unknown keys at both levels, which must be ignored.
  write_bytes(log_path(), line("{" + kRequired + R"(,"trigger":"Manual"})") +
                              line("{" + kRequired +
                                   R"(,"trigger":"Auto","tail_message_id":null,)"
                                   R"("preserved_segment":{"anchor_message_id":"a","extra":1},"x":[]})"));
  auto read = read_compact_boundaries(root_, "c1");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 2u);
  const auto& first = (*read)[0];
  EXPECT_EQ(first.trigger, CompactTrigger::Manual);
  // The summary is a plain string, so a missing key reads as empty text. An explicit null is
  // refused, as the malformed cases show, although null is fine for tail_message_id.
  EXPECT_EQ(first.summary_text, "");
  EXPECT_FALSE(first.tail_message_id);
  EXPECT_FALSE(first.preserved_segment);
  EXPECT_FALSE(first.replay_after_tail);
  const auto& second = (*read)[1];
  EXPECT_FALSE(second.tail_message_id);
  ASSERT_TRUE(second.preserved_segment);
  // The segment exists because its key was there. Its three missing members take the empty string
  // or 0.
  EXPECT_EQ(*second.preserved_segment, (PreservedSegment{"", "a", "", 0}));
}

TEST_F(CompactBoundary, MalformedLinesAreSkippedWithTheWarning) {
  const std::pair<const char*, std::string> bad[] = {
      {"no created_at",
       R"({"id":"b1","conversation_id":"c1","trigger":"Auto","pre_tokens":1,"post_tokens":1,"messages_summarized":1})"},
      {"negative pre_tokens", "{" + kRequired + R"(,"trigger":"Auto","pre_tokens":-1})"},
      {"fractional tokens",
       R"({"id":"b1","conversation_id":"c1","trigger":"Auto","pre_tokens":1.0,"post_tokens":1,"messages_summarized":1,"created_at":"t"})"},
      {"lower-case trigger", "{" + kRequired + R"(,"trigger":"auto"})"},
      {"null summary_text", "{" + kRequired + R"(,"trigger":"Auto","summary_text":null})"},
      {"null replay_after_tail", "{" + kRequired + R"(,"trigger":"Auto","replay_after_tail":null})"},
      {"segment count negative",
       "{" + kRequired + R"(,"trigger":"Auto","preserved_segment":{"preserved_token_count":-2}})"},
  };
  // Written after each bad line to prove that the reader goes on past it: one record comes back,
  // not zero.
  const std::string good = "{" + kRequired + R"(,"trigger":"Auto"})";
  int i = 0;
  for (const auto& [what, json] : bad) {
    SCOPED_TRACE(what);
    // Each case gets its own conversation, c0, c1 and so on, because the captured log grows over
    // the loop and the warning is counted by file path.
    const std::string id = "c" + std::to_string(i++);
    const fs::path file = compact_boundaries_path(root_, ConversationId::parse(id).value());
    write_bytes(file, line(json) + line(good));
    auto read = read_compact_boundaries(root_, id);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->size(), 1u);
    EXPECT_EQ(io_logged("WARN", "Skipping malformed JSONL line in " + q(file) + ": ").size(), 1u);
  }
}

TEST_F(CompactBoundary, UnmarkedLineIsDroppedAndBadBytesFailTheCall) {
  // The JSON is complete and valid, so the missing mark alone causes the drop, and it happens
  // without a warning.
  write_bytes(log_path(), "{" + kRequired + R"(,"trigger":"Auto"})" + "\n");
  auto read = read_compact_boundaries(root_, "c1");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  EXPECT_TRUE(log_lines().empty());

  // This line carries its mark, but \xC0\xAF is not valid UTF-8. That fails the read as a whole
  // instead of skipping the line.
  write_bytes(log_path(), line("{" + kRequired + ",\"trigger\":\"Auto\",\"summary_text\":\"\xC0\xAF\"}"));
  auto failed = read_compact_boundaries(root_, "c1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), FileStoreError::Kind::Io);
  EXPECT_EQ(failed.error().display().rfind("I/O error: ", 0), 0u) << failed.error().display();
}

TEST_F(CompactBoundary, IdsThatAreNotOneFolderAreRefusedBeforeAnyFileIsRead) {
  // A log one level up that a ".." id would reach.
  write_bytes(root_ / "compact_boundaries.jsonl", line("{" + kRequired + R"(,"trigger":"Auto"})"));
  for (const char* id : {"", ".", "..", "..\\x", "a/b", "../conversations", "c:d"}) {
    SCOPED_TRACE(id);
    auto read = read_compact_boundaries(root_, id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), FileStoreError::Kind::Io);
    // The kind is Io here as it is for bad bytes, so the cause is what identifies a refused id.
    EXPECT_TRUE(is_invalid_input(read.error().cause()));
  }
}

}  // namespace
}  // namespace tarvo::storage::file_store
