/*
 * Checks how a stored transcript, together with an optional compaction record kept beside it (the
 * sidecar), becomes the message list given to the model. Small builders make messages and records
 * with one conversation id and a fixed time; the tests pass them to the rebuild functions, and
 * shape() flattens the entries to short strings so that a whole history compares at once. The
 * tables cover the choice of boundary and cut, the repair of tool calls and the merging of
 * trailing user messages. The last test writes a conversation to a real store in a temporary
 * folder and rebuilds it from what is read back.
 */
#include "runtime/chat/history.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/file_store/compact_boundary_writer.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using storage::file_store::CompactBoundaryRecord;
using storage::file_store::CompactTrigger;
using storage::file_store::StoredMessage;

// Every message gets the same creation time, so a boundary in the transcript ties with a default
// record() and only an explicit later time breaks the tie.
StoredMessage msg(std::string id, std::string role, json content) {
  StoredMessage m;
  m.id = std::move(id);
  m.conversation_id = "conv-1";
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = "2026-01-01T00:00:00+00:00";
  return m;
}
StoredMessage user(std::string id, std::string text) { return msg(std::move(id), "user", std::move(text)); }
// With no call ids this is a plain assistant message whose tool_calls is set to an empty list, not
// left unset; the cases use it for ordinary answers.
StoredMessage call(std::string id, std::vector<std::string> call_ids, std::string text = "") {
  auto m = msg(std::move(id), "assistant", std::move(text));
  std::vector<json> calls;
  for (auto& c : call_ids) calls.push_back(json{{"id", c}, {"name", "Read"}, {"arguments", json::object()}});
  m.tool_calls = calls;
  return m;
}
StoredMessage result(std::string id, std::string call_id, std::string text) {
  auto m = msg(std::move(id), "tool", std::move(text));
  m.tool_call_id = std::move(call_id);
  return m;
}
// The metadata goes in as raw JSON, so a case can pass an empty object or even a string to see how
// the reader copes.
StoredMessage boundary(std::string id, json metadata) {
  auto m = msg(std::move(id), "system", "Conversation compacted");
  m.subtype = "compact_boundary";
  m.compact_metadata = std::move(metadata);
  return m;
}
// A summary is a user message with a flag. In the transcripts below it directly follows the
// boundary it belongs to, which is how a boundary gets its text.
StoredMessage summary(std::string id, std::string text) {
  auto m = user(std::move(id), std::move(text));
  m.is_compact_summary = true;
  return m;
}
// Starts without a tail or a preserved segment; a case that needs a cut sets them afterwards.
// Passing a later created_at lets the sidecar win over a transcript boundary with another id.
CompactBoundaryRecord record(std::string id, std::string summary_text,
                             std::string created_at = "2026-01-01T00:00:00+00:00") {
  CompactBoundaryRecord r;
  r.id = std::move(id);
  r.conversation_id = "conv-1";
  r.created_at = std::move(created_at);
  r.summary_text = std::move(summary_text);
  return r;
}

// Role, content and tool call id of each entry, as "role:content[:toolCallId]".
std::vector<std::string> shape(const std::vector<HistoryEntry>& entries) {
  // The fields are joined without escaping, so an empty assistant message shows as "assistant:"
  // and a result "r1" for call c1 as "tool:r1:c1".
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string s = e.message.role + ":" + e.message.content;
    if (e.message.tool_call_id) s += ":" + *e.message.tool_call_id;
    out.push_back(s);
  }
  return out;
}

using Shape = std::vector<std::string>;

TEST(HistoryRebuild, BoundaryChoiceAndCut) {
  const auto sidecar_same = [] {
    // A summary of spaces counts as no summary, so this record is incomplete by itself and must be
    // completed from the transcript boundary of the same id.
    auto r = record("b1", "  ");
    r.tail_message_id = "gone";  // names no stored message: the transcript's tail replaces it
    return r;
  }();
  // The warning is matched as a part of the logged message, so a case may give only the telling
  // end of it.
  struct Case {
    const char* name;
    std::vector<StoredMessage> transcript;
    std::optional<CompactBoundaryRecord> sidecar;
    Shape expected;
    const char* warning;  // empty: none
  };
  // A boundary counts only once it has a summary. Between two ids the later time wins: b1 at
  // 00:00:00.5 beats b2 at 00:00:00, and since b1 names no tail, the whole transcript follows its
  // summary and u1 and u2 merge to "a\n\nb". At equal times b2 wins; it replays after u1, so only
  // "b" is left behind the summary. A boundary that is ignored cuts nothing and also does not keep
  // the user messages on its two sides apart.
  const Case cases[] = {
      {"empty, no sidecar", {}, std::nullopt, {}, ""},
      {"empty, a complete sidecar gives only the summary",
       {},
       record("s1", "sum"),
       {"user:<context>\nsum\n</context>"},
       ""},
      {"a boundary without a summary keeps the whole transcript",
       {user("u1", "a"), boundary("b1", {{"tailMessageId", "u1"}}), user("u2", "b")},
       std::nullopt,
       {"user:a\n\nb"},
       "[history] ignoring incomplete transcript-only compact boundary id=b1"},
      {"a blank sidecar completed from the transcript with the same id",
       {user("u1", "a"), boundary("b1", {{"tailMessageId", "u1"}, {"replayAfterTail", true}}),
        summary("s", "<context>\n  the summary \n</context>"), user("u2", "b")},
       sidecar_same,
       {"user:<context>\nthe summary\n</context>", "user:b"},
       ""},
      {"same id and still incomplete",
       {boundary("b1", json::object())},
       record("b1", ""),
       {},
       "[history] ignoring incomplete compact boundary id=b1 with no summary"},
      {"different ids, equal times: the transcript wins",
       {user("u1", "a"), boundary("b2", {{"tailMessageId", "u1"}, {"replayAfterTail", true}}),
        summary("s", "T"), user("u2", "b")},
       record("b1", "S"),
       {"user:<context>\nT\n</context>", "user:b"},
       "[history] compact boundary mismatch sidecar_id=b1 transcript_id=b2; using complete boundary id=b2"},
      {"different ids: the later one wins",
       {user("u1", "a"), boundary("b2", {{"tailMessageId", "u1"}}), summary("s", "T"), user("u2", "b")},
       record("b1", "S", "2026-01-01T00:00:00.5+00:00"),
       {"user:<context>\nS\n</context>", "user:a\n\nb"},
       "using complete boundary id=b1"},
      {"different ids, neither complete",
       {boundary("b2", json::object())},
       record("b1", " "),
       {},
       "[history] ignoring incomplete mismatched compact boundaries sidecar_id=b1 transcript_id=b2"},
      {"an incomplete sidecar alone",
       {user("u1", "a")},
       record("b1", ""),
       {"user:a"},
       "[history] ignoring incomplete sidecar-only compact boundary id=b1"},
      {"a summary without its closing tag stays whole",
       {boundary("b1", json::object()), summary("s", " <context>open")},
       std::nullopt,
       {"user:<context>\n<context>open\n</context>"},
       ""},
      {"the tail is the last message, replayed after: only the summary",
       {user("u1", "a"), user("u2", "b")},
       [] {
         // The cut falls behind u2, the last message, so nothing of the transcript is left. This
         // is a valid result and must not be taken for a missing tail.
         auto r = record("b1", "S");
         r.tail_message_id = "u2";
         r.replay_after_tail = true;
         return r;
       }(),
       {"user:<context>\nS\n</context>"},
       ""},
      {"the tail without replay starts at the tail",
       {user("u1", "a"), call("a1", {}, "answer"), user("u2", "b")},
       [] {
         // replay_after_tail keeps its default here, so the tail message a1 belongs to the kept
         // part and only u1 goes.
         auto r = record("b1", "S");
         r.tail_message_id = "a1";
         return r;
       }(),
       {"user:<context>\nS\n</context>", "assistant:answer", "user:b"},
       ""},
      {"a tail that names no message uses the full history",
       {user("u1", "a"), call("a1", {}, "answer")},
       [] {
         // An unknown tail must not lose messages: the summary still comes first, the complete
         // transcript follows, and a warning tells of the fallback.
         auto r = record("b1", "S");
         r.tail_message_id = "nope";
         return r;
       }(),
       {"user:<context>\nS\n</context>", "user:a", "assistant:answer"},
       "[history] compact boundary tail_id='nope' not found, using full history"},
      {"the preserved segment's first message comes first",
       {user("u1", "a"), user("u2", "b"), call("a1", {}, "c")},
       [] {
         auto r = record("b1", "S");
         r.tail_message_id = "a1";
         // The segment's head u2 lies before the tail a1, so the kept part starts at u2 instead of
         // a1; u1 is covered by the summary alone.
         r.preserved_segment = storage::file_store::PreservedSegment{"u2", "u2", "u2", 0};
         return r;
       }(),
       {"user:<context>\nS\n</context>", "user:b", "assistant:c"},
       ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case; the counts below hold only if no record of an earlier case is in
    // it.
    tarvo::testing::ProcessLog log("app_lib::runtime::chat::history");
    EXPECT_EQ(shape(rebuild_history_entries(c.transcript, c.sidecar, true)), c.expected) << c.name;
    const auto records = log.records();
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(records.empty()) << c.name << ": " << (records.empty() ? "" : records[0].message);
    } else {
      // Must be an ASSERT, because records[0] is read next. Exactly one record also means that no
      // second warning comes with the expected one.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, logging::Level::warn);
      EXPECT_NE(records[0].message.find(c.warning), std::string::npos) << records[0].message;
    }
  }
}

// The rule behind these cases: in the rebuilt history each kept call is answered by exactly one
// result, placed behind its assistant message in the order of the calls, and no result stands
// without its call.
TEST(HistoryRebuild, ToolCallRepairs) {
  auto with_error = user("e1", "failed");
  // The error object is empty: its mere presence keeps the message out of the history.
  with_error.error = storage::file_store::MessageError{};
  auto bad_call = msg("a9", "assistant", "");
  // Three calls that cannot be used: an empty id, no id at all, and an entry that is not an
  // object. With all of them gone and no text, the message would be empty, so it reads as
  // interrupted.
  bad_call.tool_calls = std::vector<json>{json{{"id", ""}, {"name", "Read"}, {"arguments", json::object()}},
                                          json{{"name", "x"}}, json("junk")};
  struct Case {
    const char* name;
    std::vector<StoredMessage> transcript;
    Shape expected;
  };
  const Case cases[] = {
      {"a result stored before its call goes right after it",
       {user("u1", "go"), result("t1", "c1", "r1"), call("a1", {"c1"}), call("a2", {}, "done")},
       {"user:go", "assistant:", "tool:r1:c1", "assistant:done"}},
      {"two results for one call keep the first",
       {call("a1", {"c1"}), result("t1", "c1", "first"), result("t2", "c1", "second")},
       {"assistant:", "tool:first:c1"}},
      {"a call without a result gets a stand-in right after it",
       {call("a1", {"c1", "c2"}), result("t2", "c2", "r2"), call("a2", {}, "ok")},
       {"assistant:", "tool:[Tool result missing due to internal error]:c1", "tool:r2:c2", "assistant:ok"}},
      {"a result without a call is dropped", {user("u1", "go"), result("t1", "zz", "r")}, {"user:go"}},
      {"repeated call ids: the first wins, an emptied message reads as interrupted",
       {call("a1", {"c1", "c1"}), result("t1", "c1", "r"), call("a2", {"c1"}), user("u2", "next")},
       {"assistant:", "tool:r:c1", "assistant:[Tool use interrupted]", "user:next"}},
      {"calls the parser rejects are left out",
       {bad_call, user("u", "x")},
       {"assistant:[Tool use interrupted]", "user:x"}},
      {"errors, summaries and boundaries are left out, other system messages kept",
       {with_error, summary("s", "<context>x</context>"), boundary("b", json::object()),
        msg("sys", "system", "note"), user("u", "x")},
       {"system:note", "user:x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shape(rebuild_history_entries(c.transcript, std::nullopt, true)), c.expected) << c.name;

  // The stand-in result's fields.
  auto entries = rebuild_history_entries({call("a1", {"c1"})}, std::nullopt, true);
  ASSERT_EQ(entries.size(), 2u);
  // The name comes from the call that had no answer. The entry stands for no stored message, so
  // the JSON has no "id" key, and isError tells the model that the call gave nothing.
  EXPECT_EQ(history_entry_json(entries[1]), (json{{"role", "tool"},
                                                  {"content", "[Tool result missing due to internal error]"},
                                                  {"toolCallId", "c1"},
                                                  {"name", "Read"},
                                                  {"isError", true},
                                                  {"conversationId", "conv-1"},
                                                  {"createdAt", "2026-01-01T00:00:00+00:00"}}));
}

// User messages in a row at the end of the history become one, joined by a blank line. Those
// further up stay as they are, and a meta message in the run stops the merge for the whole run.
TEST(HistoryRebuild, TrailingUserMessages) {
  auto meta = user("m", "meta");
  meta.subtype = "meta";
  auto tool_meta = user("tm", "with id");
  tool_meta.subtype = "meta";
  // The other meta message has no tool call id, so the two differ here and must not be joined, or
  // the text would lose the call it belongs to.
  tool_meta.tool_call_id = "c9";
  struct Case {
    const char* name;
    std::vector<StoredMessage> transcript;
    Shape expected;
  };
  // In the last case the assistant's "y" ends the run: "b" is alone in it, and the earlier "a" is
  // not touched.
  const Case cases[] = {
      {"three plain users become one",
       {call("a", {}, "x"), user("1", "a"), user("2", "b"), user("3", "c")},
       {"assistant:x", "user:a\n\nb\n\nc"}},
      {"a meta message in the middle keeps all apart",
       {user("1", "a"), meta, user("3", "c")},
       {"user:a", "user:meta", "user:c"}},
      {"meta messages with different tool call ids stay apart",
       {user("1", "a"), meta, tool_meta},
       {"user:a", "user:meta", "user:with id:c9"}},
      {"only the trailing run merges",
       {user("1", "a"), call("x", {}, "y"), user("2", "b")},
       {"user:a", "assistant:y", "user:b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shape(rebuild_history_entries(c.transcript, std::nullopt, true)), c.expected) << c.name;
}

TEST(HistoryRebuild, ContentObjectsAttachmentsAndSerialisation) {
  // The fixed text behind the attachment list. It tells the model that the attachments' folders
  // are already authorised and that it should prefer Read, Glob and Grep; the cases compare it
  // byte for byte.
  const std::string notice =
      "本轮附件已自动加入授权目录（read 自由；write 默认询问，acceptEdits 模式自动允许）：\n- "
      "文件附件：所在目录被授权\n"
      "- 文件夹附件：该目录及子树被授权\n请优先使用 Read / Glob / Grep 读取附件；需要计算时再结合 Bash "
      "处理内容。";
  struct Case {
    json content;
    // Without expansion the files are left out and the message is its text alone.
    bool expand;
    std::string expected;
  };
  // An attachment's name is taken from fileName or originalName, its path from filePath, path or
  // id. Values of the wrong type are passed over: the bare 5 still gives a line, with "unknown"
  // and an empty path, and {fileName: 3, id: "f1"} gives "unknown" with the path "f1". An empty
  // file list adds neither heading nor notice. Content that is an array or null reads as empty
  // text, but the message keeps its entry.
  const Case cases[] = {
      {json{{"text", "t"}, {"files", json::array()}}, true, "t"},
      {json{{"text", "t"},
            {"files", {{{"fileName", "a.txt"}, {"filePath", "/w/a.txt"}, {"fileType", "text"}}}}},
       true, "t\n\n[当前消息附件]\n- a.txt (path: \"/w/a.txt\", 类型: text)\n\n" + notice},
      {json{{"text", "t"}, {"files", {{{"fileName", "a.txt"}, {"filePath", "/w/a.txt"}}}}}, false, "t"},
      {json{{"text", "t"},
            {"files", {{{"originalName", "b"}, {"path", "/w/b"}}, 5, {{"fileName", 3}, {"id", "f1"}}}}},
       true,
       "t\n\n[当前消息附件]\n- b (path: \"/w/b\", 类型: unknown)\n- unknown (path: \"\", 类型: unknown)\n"
       "- unknown (path: \"f1\", 类型: unknown)\n\n" +
           notice},
      {json::array({json{{"type", "text"}, {"text", "parts"}}}), true, ""},
      {nullptr, true, ""},
  };
  for (const auto& c : cases) {
    auto entries = rebuild_history_entries({msg("u", "user", c.content)}, std::nullopt, c.expand);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message.content, c.expected) << c.content.dump();
  }

  // An assistant content object carries calls, thinking blocks and the error flag; ids are trimmed.
  auto a = msg("a1", "assistant",
               json{{"text", "thinking done"},
                    {"toolCalls", {{{"id", "c1"}, {"name", "Grep"}, {"arguments", {{"q", 1}}}}}},
                    {"thinking_blocks", {json{{"type", "thinking"}}, "skip"}}});
  auto t =
      msg("t1", "tool", json{{"text", "out"}, {"toolCallId", " c1 "}, {"name", " Grep "}, {"isError", true}});
  auto meta = user("m1", "meta note");
  meta.subtype = "meta";
  // A user message with a call id is no tool result, so the id comes out as sourceToolCallId and
  // not as toolCallId.
  meta.tool_call_id = "c1";
  auto out = build_history_messages({a, t, meta}, std::nullopt, true);
  ASSERT_EQ(out.size(), 3u);
  // thinking_blocks comes out under the key thinkingBlocks, without the string "skip", since only
  // objects count as blocks.
  EXPECT_EQ(out[0], (json{{"role", "assistant"},
                          {"content", "thinking done"},
                          {"id", "a1"},
                          {"conversationId", "conv-1"},
                          {"createdAt", "2026-01-01T00:00:00+00:00"},
                          {"toolCalls", {{{"id", "c1"}, {"name", "Grep"}, {"arguments", {{"q", 1}}}}}},
                          {"thinkingBlocks", {json{{"type", "thinking"}}}}}));
  EXPECT_EQ(out[1]["toolCallId"], "c1");
  EXPECT_EQ(out[1]["name"], "Grep");
  EXPECT_EQ(out[1]["isError"], true);
  EXPECT_EQ(out[2], (json{{"role", "user"},
                          {"content", "meta note"},
                          {"id", "m1"},
                          {"conversationId", "conv-1"},
                          {"createdAt", "2026-01-01T00:00:00+00:00"},
                          {"sourceToolCallId", "c1"},
                          {"subtype", "meta"},
                          {"isMeta", true}}));
}

TEST(HistoryRebuild, TranscriptBoundaryFieldsReadLeniently) {
  // Each field is looked up under its camelCase and its snake_case name, and a value of the wrong
  // type or sign falls through to the other: tailMessageId 5 gives way to "t1", and preTokens -3
  // to 40. postTokens "9" has no second spelling here and becomes 0 instead of being parsed. The
  // trigger is read without regard to case.
  auto b = boundary(
      "b1", {{"trigger", "MANUAL"},
             {"tailMessageId", 5},
             {"tail_message_id", "t1"},
             {"preTokens", -3},
             {"pre_tokens", 40},
             {"postTokens", "9"},
             {"messagesSummarized", 7},
             {"replay_after_tail", true},
             {"preservedSegment", {{"headUuid", "h"}, {"anchorUuid", ""}, {"preserved_token_count", 3}}}});
  auto r = transcript_boundary_record(b);
  EXPECT_EQ(r.trigger, CompactTrigger::Manual);
  EXPECT_EQ(r.tail_message_id, "t1");
  EXPECT_EQ(r.pre_tokens, 40u);
  EXPECT_EQ(r.post_tokens, 0u);
  EXPECT_EQ(r.messages_summarized, 7u);
  EXPECT_TRUE(r.replay_after_tail);
  ASSERT_TRUE(r.preserved_segment);
  // Ids that are empty or absent stay as empty strings; the head and the token count are enough to
  // keep the segment.
  EXPECT_EQ(*r.preserved_segment, (storage::file_store::PreservedSegment{"h", "", "", 3}));

  // Metadata that is not an object reads like empty metadata: an automatic trigger, no tail and no
  // segment.
  auto plain = transcript_boundary_record(boundary("b2", "not an object"));
  EXPECT_EQ(plain.trigger, CompactTrigger::Auto);
  EXPECT_FALSE(plain.tail_message_id);
  EXPECT_FALSE(plain.preserved_segment);
  // A head with nothing else beside it makes no segment, unlike the one above.
  EXPECT_EQ(transcript_boundary_record(boundary("b3", {{"preservedSegment", {{"headUuid", "h"}}}}))
                .preserved_segment,
            std::nullopt);
}

// A conversation written and read back through the store: a compaction in the transcript and its record in
// compact_boundaries.jsonl, then an interrupted run after it.
TEST(HistoryRebuild, StoredConversationRebuildsItsModelContext) {
  tarvo::testing::TempDir dir;
  auto store = storage::file_store::FileStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().full_text();
  ASSERT_TRUE((*store)->ensure_conversation("conv-1", "T"));
  auto rec = record("b1", "earlier work summarised");
  // The record and the transcript's boundary share the id b1, the tail and the summary text, so
  // either source leads to the same cut.
  rec.tail_message_id = "u1";
  rec.replay_after_tail = true;
  rec.trigger = CompactTrigger::Manual;
  // The run breaks off after a1 asked for c1 and c2 and only c2 was answered, so the rebuilt
  // history must supply the result for c1.
  const std::vector<StoredMessage> transcript = {
      user("u1", "first request"),
      boundary("b1", {{"trigger", "manual"}, {"tailMessageId", "u1"}, {"replayAfterTail", true}}),
      summary("s1", "<context>\nearlier work summarised\n</context>"),
      user("u2", "second request"),
      call("a1", {"c1", "c2"}),
      result("t2", "c2", "two"),
  };
  // The store orders a conversation by creation time.
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    auto m = transcript[i];
    // The index becomes the last digit of the seconds, 00 to 05 for these six messages; from ten
    // on the time would be malformed.
    m.created_at = "2026-01-01T00:00:0" + std::to_string(i) + "+00:00";
    ASSERT_TRUE((*store)->append_message(m));
  }
  ASSERT_TRUE(storage::file_store::append_compact_boundary(**store, rec));
  {
    // Later lines that are no record (a lower-case trigger, a line without its mark) are passed over.
    std::ofstream log(storage::file_store::compact_boundaries_path(dir.path(), "conv-1"), std::ios::app);
    // Both lines carry a time in 2027, so if either were accepted, back() would return it and its
    // summary would show up in the history. The first has the mark but a lower-case trigger, the
    // second a proper trigger but no mark. The enclosing block closes the file, so the lines are
    // written out before the read below.
    log << R"({"id":"b2","conversation_id":"conv-1","trigger":"auto","pre_tokens":1,"post_tokens":1,)"
           R"("messages_summarized":1,"created_at":"2027-01-01T00:00:00+00:00","summary_text":"newer"})"
        << "\t\xE2\x9C\x93\n"
        << R"({"id":"b3","conversation_id":"conv-1","trigger":"Auto","pre_tokens":1,"post_tokens":1,)"
           R"("messages_summarized":1,"created_at":"2027-01-01T00:00:00+00:00","summary_text":"torn"})"
        << "\n";
  }

  auto stored = storage::file_store::read_conversation_messages(dir.path(), "conv-1");
  ASSERT_TRUE(stored) << stored.error().text();
  auto sidecar = storage::file_store::read_compact_boundaries(dir.path(), "conv-1");
  ASSERT_TRUE(sidecar) << sidecar.error().text();
  // Checked with ASSERT, because back() on an empty list is undefined.
  ASSERT_EQ(sidecar->size(), 1u);
  // u1 is the tail and is replayed after, so the summary stands for it. The stored boundary and
  // summary messages do not appear a second time, and u2 opens the part the model sees as it was.
  EXPECT_EQ(shape(rebuild_history_entries(*stored, sidecar->back(), true)),
            (Shape{"user:<context>\nearlier work summarised\n</context>", "user:second request",
                   "assistant:", "tool:[Tool result missing due to internal error]:c1", "tool:two:c2"}));
}

}  // namespace
}  // namespace tarvo::runtime::chat
