/*
 * Exercises the helpers that build, stamp, complete and recognise compaction messages, calling
 * them directly on small literal histories without a gateway or a store. A boundary message is
 * first built without an id; stamping then copies the id, time and figures of a boundary record
 * into it, and later calls use the tail id in that metadata to tell whether a history still ends
 * where the compaction left it. The append helpers work on the summary text and return it
 * unchanged when it already holds what they would add.
 */
#include "runtime/chat/compaction_messages.h"

#include <regex>

#include <gtest/gtest.h>

#include "runtime/chat/preprocess_messages.h"

namespace tarvo::runtime::chat {
namespace {

using namespace testing;
using storage::file_store::CompactTrigger;
using storage::file_store::PreservedSegment;

// Lowercase version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The fraction is absent or has exactly 3, 6 or 9 digits, and UTC is written as +00:00, not as Z.
const std::regex kCreatedAt(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Takes any JSON as metadata, so that a case can also pass a string where an object is expected.
// The fixed id "b" lets the stamping test see that the id is overwritten.
json boundary_message(json metadata) {
  return json{
      {"role", "system"}, {"subtype", "compact_boundary"}, {"id", "b"}, {"compactMetadata", metadata}};
}
json summary_message() {
  return json{{"role", "user"}, {"isCompactSummary", true}, {"content", "<context>\ns\n</context>"}};
}

TEST(CompactionMessages, BuildersMakeTheBoundaryAndSummaryMessages) {
  const Messages compacted = {user("u1", "hello"), assistant("a1", {}), user("u2", "again")};
  auto built = build_compaction_messages(compacted, "the summary");
  ASSERT_EQ(built.messages.size(), 2u);
  // Tokens are an estimate: the characters of the messages' JSON divided by four, rounded down.
  EXPECT_EQ(built.pre_tokens, json_chars(compacted) / 4);
  EXPECT_EQ(built.messages_summarized, 3u);
  const json& b = built.messages[0];
  EXPECT_EQ(b["role"], "system");
  EXPECT_EQ(b["subtype"], "compact_boundary");
  EXPECT_EQ(b["content"], "Conversation compacted");
  // The id belongs to the boundary record and reaches the message when it is stamped.
  EXPECT_FALSE(b.contains("id"));
  // At this point the metadata has neither postTokens nor tokensSaved; they come with the
  // stamping.
  EXPECT_EQ(b["compactMetadata"],
            (json{{"trigger", "auto"}, {"preTokens", built.pre_tokens}, {"messagesSummarized", 3}}));
  EXPECT_TRUE(std::regex_match(b["createdAt"].get<std::string>(), kCreatedAt)) << b["createdAt"];
  const json& s = built.messages[1];
  const std::string id = s["id"].get<std::string>();
  ASSERT_TRUE(id.starts_with("compact-summary-"));
  // The prefix "compact-summary-" is 16 characters long, so the rest has to be the bare UUID.
  EXPECT_TRUE(std::regex_match(id.substr(16), kUuid)) << id;
  EXPECT_EQ(s["content"], "<context>\nthe summary\n</context>");
  EXPECT_EQ(s["isCompactSummary"], true);
  EXPECT_EQ(s["role"], "user");
  EXPECT_FALSE(s.contains("createdAt"));
  // Counted over both built messages, so the boundary and the <context> wrapper are part of the
  // figure, not just the summary text.
  EXPECT_EQ(built.post_tokens, json_chars(built.messages) / 4);

  // The second argument picks the trigger: true gives Manual, false gives Auto.
  auto record = new_compact_boundary_record("conv-1", true, 10, 3, 2);
  EXPECT_TRUE(std::regex_match(record.id, kUuid)) << record.id;
  EXPECT_TRUE(std::regex_match(record.created_at, kCreatedAt)) << record.created_at;
  EXPECT_EQ(record.trigger, CompactTrigger::Manual);
  // A new record has no tail and no replay. Whoever compacts a history has to set both afterwards.
  EXPECT_FALSE(record.replay_after_tail);
  EXPECT_FALSE(record.tail_message_id);
  EXPECT_EQ(new_compact_boundary_record("c", false, 0, 0, 0).trigger, CompactTrigger::Auto);
}

TEST(CompactionMessages, StampingSetsTheFirstBoundaryOnly) {
  storage::file_store::CompactBoundaryRecord r;
  r.id = "b-1";
  r.conversation_id = "conv-1";
  r.trigger = CompactTrigger::Manual;
  r.pre_tokens = 5;
  r.post_tokens = 9;  // larger than what it replaced: nothing saved, never negative
  r.messages_summarized = 4;
  r.created_at = "2026-01-02T03:04:05+00:00";
  r.tail_message_id = "m9";
  r.replay_after_tail = true;
  // The boundary is not at index 0, so it has to be searched for, and the second one shows that
  // the search stops at the first hit.
  Messages list = {user("u", "x"), boundary_message(json::object()), boundary_message(json::object())};
  stamp_compact_boundary_message(list, r);
  EXPECT_EQ(list[1]["id"], "b-1");
  EXPECT_EQ(list[1]["conversationId"], "conv-1");
  EXPECT_EQ(list[1]["createdAt"], "2026-01-02T03:04:05+00:00");
  // Compared as a whole object, so an extra or missing key fails too. The saving is 5 - 9, held at
  // 0.
  EXPECT_EQ(list[1]["compactMetadata"], (json{{"trigger", "manual"},
                                              {"preTokens", 5},
                                              {"postTokens", 9},
                                              {"tokensSaved", 0},
                                              {"messagesSummarized", 4},
                                              {"replayAfterTail", true},
                                              {"tailMessageId", "m9"}}));
  EXPECT_EQ(list[2], boundary_message(json::object()));

  r.trigger = CompactTrigger::Auto;
  r.pre_tokens = 20;
  // An empty tail id is treated like an absent one: the key is left out, not written as an empty
  // string.
  r.tail_message_id = "";
  r.preserved_segment = PreservedSegment{"f", "a", "t", 7};
  const json meta = stamped_compact_metadata(r);
  EXPECT_EQ(meta["trigger"], "auto");
  // 20 tokens before less 9 after.
  EXPECT_EQ(meta["tokensSaved"], 11);
  EXPECT_FALSE(meta.contains("tailMessageId"));
  // The three ids of the segment are written twice, under the message id keys and again under the
  // Uuid keys; the token count is written once.
  EXPECT_EQ(meta["preservedSegment"], (json{{"firstPreservedMessageId", "f"},
                                            {"anchorMessageId", "a"},
                                            {"tailMessageId", "t"},
                                            {"preservedTokenCount", 7},
                                            {"headUuid", "f"},
                                            {"anchorUuid", "a"},
                                            {"tailUuid", "t"}}));

  // Without a boundary the list stays as it was; stamping does not insert one.
  Messages none = {user("u", "x")};
  stamp_compact_boundary_message(none, r);
  EXPECT_EQ(none, (Messages{user("u", "x")}));
}

TEST(CompactionMessages, ReplayAnchorIsTheLastMessageThatIsNoSummary) {
  struct Case {
    const char* name;
    Messages list;
    std::optional<std::string> anchor;
  };
  // The search runs from the back. An id of 5 rules its message out altogether: msgId counts when
  // id is absent, not when id has the wrong type, so the anchor falls back to u1.
  const Case cases[] = {
      {"a user message before a summary", {user("u1", "x"), summary_message()}, "u1"},
      {"an id of the wrong kind is passed over, msgId too",
       {user("u1", "x"), json{{"id", 5}, {"msgId", "m2"}, {"role", "user"}}},
       "u1"},
      {"msgId when there is no id", {user("u1", "x"), json{{"msgId", "m2"}}}, "m2"},
      {"empty ids and non-objects are passed over", {user("u1", "x"), user("", "y"), json("z")}, "u1"},
      {"nothing to anchor on", {summary_message(), json{{"role", "user"}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_non_summary_message_id(c.list), c.anchor) << c.name;

  PreprocessState state;
  const Messages list = {user("u1", "x"), user("u2", "y")};
  EXPECT_EQ(compaction_replay_anchor(state, list), "u2");
  // Captured without a value is a state of its own: the answer is then no anchor, although the
  // list would give u2. Once a value is stored it wins over the list as well.
  state.replay_anchor_captured = true;
  EXPECT_EQ(compaction_replay_anchor(state, list), std::nullopt);
  state.persisted_replay_anchor = "stored-9";
  EXPECT_EQ(compaction_replay_anchor(state, list), "stored-9");
}

TEST(CompactionMessages, DeclaredMarkersAreAppendedOnceAndBounded) {
  // The declared name and its equals sign make 5 characters, the filler 495. The limit is counted
  // in characters, not bytes: 420 are kept, which is those 5 and 415 of the filler, followed by
  // "...".
  const std::string long_line = "关键事实=" + std::string(495, 'k');  // 500 characters
  // The first message mixes lines that are collected with lines that are not: "plain" and the line
  // starting 核验标记 do not show up in the result. The indented line with a carriage return is
  // trimmed, which makes the one in u2 a duplicate.
  const Messages messages = {
      user("u1", "intro\n  关键事实=A  \r\nplain\n核验标记=B CTX-COMPACT-1\n" + long_line),
      user("u2", "关键事实=A"),
      json{{"role", "assistant"}, {"content", "案例=assistant lines are not collected"}},
      json{{"role", "user"}, {"isCompactSummary", true}, {"content", "案例=summaries neither"}},
      json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", "工具证据: part"}}})}},
  };
  // Blanks at the end of the summary are removed before the blank line and the heading. Text parts
  // of array content are read too, and a colon declares a marker as well as an equals sign.
  const std::string out = append_declared_key_markers("summary  \n", messages);
  EXPECT_EQ(out, "summary\n\n用户声明的关键字面标记（必须原样保留）：\n- 关键事实=A\n- " +
                     long_line.substr(0, std::string("关键事实=").size() + 415) + "...\n- 工具证据: part");
  // Nothing is added when the summary holds every marker already.
  const Messages one = {user("u1", "继续标记=go")};
  // A marker counts as held wherever it occurs in the summary, here in the middle of a sentence.
  EXPECT_EQ(append_declared_key_markers("we keep 继续标记=go here", one), "we keep 继续标记=go here");

  // At most 24 distinct markers.
  std::string many;
  // Thirty different lines, numbered 0 to 29. The first 24 are kept, so 23 is the last one listed.
  for (int i = 0; i < 30; ++i) many += "案例=" + std::to_string(i) + "\n";
  const std::string bounded = append_declared_key_markers("s", {user("u", many)});
  EXPECT_NE(bounded.find("- 案例=23"), std::string::npos);
  EXPECT_EQ(bounded.find("- 案例=24"), std::string::npos);
}

TEST(CompactionMessages, LatestRealUserRequestSkipsMetaAndReminders) {
  auto meta = user("u4", "meta text");
  meta["isMeta"] = true;
  auto subtype_meta = user("u5", "sub meta");
  subtype_meta["subtype"] = "meta";
  // From the back, a blank text, two meta messages, a reminder behind leading blanks and an
  // assistant message are passed over before u2 is reached.
  const Messages messages = {user("u1", "old request"),
                             user("u2", "做一份报表"),
                             assistant("a", {}),
                             user("u3", "  <system-reminder>time</system-reminder>"),
                             meta,
                             subtype_meta,
                             user("u6", "  \n")};
  const std::string wrapped = "<latest-real-user-request>\n做一份报表\n</latest-real-user-request>";
  EXPECT_EQ(append_latest_user_request("S \n", messages),
            "S\n\n最近一条真实用户请求（原文，必须保留；请结合摘要中的完成状态继续，不能因压缩遗忘，也不要无"
            "条件重复执行）：\n" +
                wrapped);
  // The whole wrapped block is looked for, which keeps a repeated completion from adding it twice.
  EXPECT_EQ(append_latest_user_request("has " + wrapped, messages), "has " + wrapped);
  EXPECT_EQ(append_latest_user_request("S", {assistant("a", {})}), "S");

  // The path is trimmed before use. A blank path counts as none, and a path already in the text is
  // not added again.
  EXPECT_EQ(append_transcript_path_note("S\n", std::string(" /d/messages.jsonl ")),
            "S\n\n如果需要对摘要中的某个信息查证原文，完整的对话记录在：/d/messages.jsonl");
  EXPECT_EQ(append_transcript_path_note("see /d/messages.jsonl", std::string("/d/messages.jsonl")),
            "see /d/messages.jsonl");
  EXPECT_EQ(append_transcript_path_note("S", std::string("  ")), "S");
  EXPECT_EQ(append_transcript_path_note("S", std::nullopt), "S");
}

TEST(CompactionMessages, RecognisersOfEarlierCompactions) {
  const json boundary_tail_m2 = boundary_message(json{{"tailMessageId", "m2"}});
  struct Case {
    const char* name;
    Messages list;
    bool marker;
    bool at_tail;
  };
  // A history is at the tail when nothing but summaries follow its last boundary, or when the
  // message after them carries the tail id from that boundary's metadata. A message with that id
  // in front of the boundary does not count, and neither does a summary without a boundary.
  const Case cases[] = {
      {"no boundary", {user("m1", "x"), summary_message()}, true, false},
      {"a boundary that is the last message", {user("m1", "x"), boundary_tail_m2}, true, true},
      {"a boundary followed by a summary", {boundary_tail_m2, summary_message()}, true, true},
      {"a boundary followed by a user message that is not its tail",
       {boundary_tail_m2, summary_message(), user("m3", "new")},
       true,
       false},
      {"a boundary followed by its tail",
       {boundary_tail_m2, summary_message(), user("m2", "tail")},
       true,
       true},
      {"the tail under its snake-case key",
       {boundary_message(json{{"tail_message_id", "m2"}}), user("m2", "tail")},
       true,
       true},
      {"the tail elsewhere", {user("m2", "tail"), boundary_tail_m2, user("m3", "x")}, true, false},
      {"metadata that is no object", {boundary_message("x"), user("m2", "x")}, true, false},
      {"plain history", {user("m1", "x"), user("m2", "<context>not a summary marker")}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_compaction_marker(c.list), c.marker) << c.name;
    EXPECT_EQ(history_ends_at_compaction_tail(c.list), c.at_tail) << c.name;
  }
  // Looser than has_compaction_marker: a user text that opens with the full <context> tag is
  // enough, with leading blanks skipped. The plain history row above has such a text and is still
  // no marker.
  EXPECT_TRUE(is_compact_summary_like(user("x", "\n <context>abc")));
  EXPECT_FALSE(is_compact_summary_like(user("x", "<context")));
  EXPECT_FALSE(is_compact_summary_like(json{{"role", "assistant"}, {"content", "<context>abc"}}));

  const Messages list = {user("a", "x"), user("b", "<context>s</context>"),
                         user("c", "x"), user("d", "x"),
                         user("e", "x"), user("f", "x")};
  // Position 5 moves back to index 1, where the summary-like message b stands. The search covers
  // what lies before the position, so position 1 does not find b and stays 1.
  EXPECT_EQ(summary_cut_index(list, list.size(), 5), 1u);
  EXPECT_EQ(summary_cut_index(list, list.size(), 1), 1u);  // nothing before it: the position itself
  EXPECT_EQ(summary_cut_index(list, list.size(), 0), 0u);
  // With 1 instead of the list size as second argument the position comes back unchanged, although
  // b lies before it.
  EXPECT_EQ(summary_cut_index(list, 1, 5), 5u);
  // Boundaries stand at 0 and 2; the later index is returned.
  EXPECT_EQ(find_last_compact_boundary({boundary_tail_m2, user("x", "y"), boundary_tail_m2, user("z", "y")}),
            2u);
}

}  // namespace
}  // namespace tarvo::runtime::chat
