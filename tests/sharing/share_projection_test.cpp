/*
 * Checks what part of a stored conversation becomes public and which turns a selection picks.
 * Content goes through an allowlist per role, and malformed text or tables stop the projection
 * with a message instead of being dropped. Projecting turns adds rules that span messages, such as
 * joined texts, carried errors and unique ids. The selection tests cover the step before that,
 * where requested ids are matched to turn anchors, counted and put in order.
 */
#include "sharing/share_projection.h"

#include <gtest/gtest.h>

#include "sharing/share_test_messages.h"

#include "sharing/share_selection.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {
namespace {

using nlohmann::json;
using storage::file_store::MessageError;
using storage::file_store::MessageErrorKind;

// The turn stores pointers to the message, so the message must outlive it. Pass a named object: a
// temporary would bind to the reference and leave the turn dangling.
ShareTurn single(const storage::file_store::StoredMessage& m) { return ShareTurn{{&m}, 0, &m}; }

// Accepts any JSON for both parts, so that rows can also build malformed tables.
json table(json columns, json rows) {
  return json{{"columns", std::move(columns)}, {"rows", std::move(rows)}};
}

TEST(SharePublicProjection, ContentAllowlistsAndTables) {
  // Holds one surplus item at each level: a title that is not a string, a column width, an extra
  // cell member and a value for the undeclared column zz. All of them must vanish without an
  // error, leaving id, columns and rows.
  const json good_table{{"id", "t1"},
                        {"title", 7},
                        {"columns", json::array({json{{"key", "a"}, {"label", "A"}, {"width", 3}}})},
                        {"rows", json::array({json{{"a", json{{"text", "v"}, {"extra", 1}}}, {"zz", 2}}})}};
  struct Row {
    std::string name;
    storage::file_store::StoredMessage message;
    // Set when the projection must succeed; when it is empty, error holds the full message
    // expected.
    std::optional<json> content;
    std::string error;
  };
  // The label is JSON and not a string so that col("k", 1) can stand for a label of the wrong
  // type.
  const auto col = [](json key, json label) { return json{{"key", key}, {"label", label}}; };
  // The role decides what is kept: a user message loses its tables, an assistant message its
  // commandText. Sub-agent output is appended after a blank line, skipped when equal to the text,
  // and used alone when the text is blank. Null content gives an empty object, but a present field
  // of the wrong type is an error.
  const std::vector<Row> rows{
      {"user keeps text and command",
       msg("u", "user",
           json{{"text", "hi"}, {"commandText", "/x"}, {"tables", json::array()}, {"toolCalls", 1}}),
       json{{"commandText", "/x"}, {"text", "hi"}}, ""},
      {"assistant keeps text and tables",
       msg("a", "assistant",
           json{{"text", "hi"}, {"commandText", "/x"}, {"tables", json::array({good_table})}}),
       json{{"tables", json::array({json{{"columns", json::array({json{{"key", "a"}, {"label", "A"}}})},
                                         {"id", "t1"},
                                         {"rows", json::array({json{{"a", json{{"text", "v"}}}}})}}})},
            {"text", "hi"}},
       ""},
      {"plain string loses its images", msg("s", "assistant", "a ![artifact](/x/y.png)b"),
       json{{"text", "a b"}}, ""},
      {"null content", msg("n", "assistant", nullptr), json::object(), ""},
      {"sub-agent output merged",
       msg("m", "assistant", json{{"text", "mine"}, {"subagentEnvelope", json{{"output", "theirs"}}}}),
       json{{"text", "mine\n\ntheirs"}}, ""},
      {"equal output once",
       msg("m", "assistant", json{{"text", "same"}, {"subagentEnvelope", json{{"output", "same"}}}}),
       json{{"text", "same"}}, ""},
      {"output fills blank text",
       msg("m", "assistant", json{{"text", " "}, {"subagentEnvelope", json{{"output", "o"}}}}),
       json{{"text", "o"}}, ""},
      {"bad text", msg("b", "assistant", json{{"text", 1}}), std::nullopt, "公开消息正文格式无效"},
      {"bad command", msg("b", "user", json{{"commandText", 1}}), std::nullopt, "公开命令格式无效"},
      {"tables not array", msg("b", "assistant", json{{"tables", 1}}), std::nullopt, "公开表格格式无效"},
      {"no columns", msg("b", "assistant", json{{"tables", json::array({json{{"rows", json::array()}}})}}),
       std::nullopt, "公开表格缺少列定义"},
      {"no rows", msg("b", "assistant", json{{"tables", json::array({json{{"columns", json::array()}}})}}),
       std::nullopt, "公开表格缺少行数据"},
      {"duplicate key",
       msg("b", "assistant",
           json{
               {"tables", json::array({table(json::array({col("k", "1"), col("k", "2")}), json::array())})}}),
       std::nullopt, "公开表格包含重复列 key"},
      {"empty key",
       msg("b", "assistant",
           json{{"tables", json::array({table(json::array({col("", "1")}), json::array())})}}),
       std::nullopt, "公开表格列缺少 key"},
      {"no label",
       msg("b", "assistant",
           json{{"tables", json::array({table(json::array({col("k", 1)}), json::array())})}}),
       std::nullopt, "公开表格列缺少 label"},
      {"array cell",
       msg("b", "assistant",
           json{{"tables", json::array({table(json::array({col("k", "K")}),
                                              json::array({json{{"k", json::array()}}}))})}}),
       std::nullopt, "公开表格单元格格式无效"},
      {"row not object",
       msg("b", "assistant",
           json{{"tables", json::array({table(json::array({col("k", "K")}), json::array({1}))})}}),
       std::nullopt, "公开表格行格式无效"},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh token that is not cancelled, so the errors seen come from the content.
    auto out = project_public_content(row.message, CancelToken());
    if (row.content) {
      ASSERT_TRUE(out) << row.name << ": " << out.error().message();
      // JSON objects compare by value, so the order of keys in the expected content does not
      // matter.
      EXPECT_EQ(*out, *row.content) << row.name;
    } else {
      ASSERT_FALSE(out) << row.name;
      EXPECT_EQ(out.error().message(), row.error) << row.name;
    }
  }
}

TEST(SharePublicProjection, TurnsErrorsAndIds) {
  // The text is empty, so the content comes out as an empty object and the failure is carried in
  // the separate error field.
  storage::file_store::StoredMessage failed = msg("e1", "assistant", "");
  failed.error = MessageError{MessageErrorKind::Network, "连接中断", {}};
  auto one = project_public_turns({single(failed)}, CancelToken());
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].content, json::object());
  ASSERT_TRUE((*one)[0].error);
  EXPECT_EQ((*one)[0].error->kind, "network");
  EXPECT_EQ((*one)[0].error->message, "连接中断");

  // 4000 is the longest error text accepted. One character more fails the whole call; the text is
  // not cut to fit.
  for (const auto& [size, ok] : std::vector<std::pair<std::size_t, bool>>{{4000, true}, {4001, false}}) {
    storage::file_store::StoredMessage long_error = msg("e2", "assistant", "");
    long_error.error = MessageError{MessageErrorKind::Unknown, std::string(size, 'x'), {}};
    auto r = project_public_turns({single(long_error)}, CancelToken());
    EXPECT_EQ(r.has_value(), ok) << size;
    if (!r) {
      EXPECT_EQ(r.error().message(), "对话包含过长的错误详情");
    }
  }

  // A tail of several messages: texts trimmed and joined, an error's text among them.
  storage::file_store::StoredMessage a1 = msg("a1", "assistant", json{{"text", " first "}});
  // This message has no text of its own, so its place in the joined text is taken by its error
  // message, trimmed like the others.
  storage::file_store::StoredMessage a2 = msg("a2", "assistant", "");
  a2.error = MessageError{MessageErrorKind::RateLimited, " 稍后再试 ", {}};
  storage::file_store::StoredMessage a3 =
      msg("a3", "assistant",
          json{{"text", "third"}, {"tables", json::array({table(json::array(), json::array())})}});
  const ShareTurn many{{&a1, &a2, &a3}, 0, &a1};
  auto joined = project_public_turns({many}, CancelToken());
  ASSERT_TRUE(joined);
  // The three parts are trimmed and joined by blank lines in message order, and the table of the
  // last message is carried over to the merged content.
  EXPECT_EQ((*joined)[0].content,
            (json{{"tables", json::array({json{{"columns", json::array()}, {"rows", json::array()}}})},
                  {"text", "first\n\n稍后再试\n\nthird"}}));
  // The error already appears in the joined text, so it is not reported a second time in the error
  // field.
  EXPECT_FALSE((*joined)[0].error);
  EXPECT_EQ((*joined)[0].created_at, "t-a1");

  storage::file_store::StoredMessage u = msg("u1", "user", "q");
  // Each turn is valid alone; the repeated id is found only by looking across the turns of one
  // call.
  auto twice = project_public_turns({single(u), single(u)}, CancelToken());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "对话包含重复的消息 ID：u1");
  storage::file_store::StoredMessage long_id = msg(std::string(201, 'i'), "user", "q");
  EXPECT_EQ(project_public_turns({single(long_id)}, CancelToken()).error().message(),
            "对话包含无效的消息 ID");
  CancelToken cancelled;
  // The same turn projects without trouble under an open token, so the error can only come from
  // the cancellation.
  cancelled.cancel();
  EXPECT_EQ(project_public_turns({single(u)}, cancelled).error().message(), "conversation_share_cancelled");
}

TEST(ShareSelection, SelectionTexts) {
  std::vector<storage::file_store::StoredMessage> messages{msg("u1", "user"), msg("a1", "assistant"),
                                                           msg("u2", "user"), msg("a2", "assistant")};
  // The tool call is what keeps a1 from anchoring a turn. It is set before the insertion below,
  // while index 1 is still easy to see as a1.
  messages[1].tool_calls = std::vector<json>{json::object()};
  // The list becomes u1, a1, a1b, u2, a2, which puts a second assistant message behind the one
  // with the tool call.
  messages.insert(messages.begin() + 2, msg("a1b", "assistant"));
  struct Row {
    std::vector<std::string> ids;
    std::string error;
    std::vector<std::string> anchors;
  };
  // An id that exists but anchors no turn gets the same message as an unknown one. An empty error
  // marks the row that must succeed.
  const std::vector<Row> rows{
      {{}, "请选择至少一条对话消息", {}},
      {{"u1", "u1"}, "选择的对话消息包含重复项", {}},
      {{"a1"}, "选择的对话消息已失效：a1", {}},  // a tool-call message anchors no turn
      {{"zz"}, "选择的对话消息已失效：zz", {}},
      {{"a2", "u1"}, "", {"u1", "a2"}},  // conversation order, not the request's
  };
  for (const auto& row : rows) {
    auto r = validate_message_selection(messages, row.ids);
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    // Only the anchors are compared, since they are what the requested ids are matched against.
    for (const auto& t : *r) got.push_back(t.anchor->id);
    EXPECT_EQ(got, row.anchors);
  }
}

TEST(ShareSelection, TurnLimitsOrderAndTitle) {
  // Both ends are inclusive: 1 and 100000 pass, while 0 and 100001 fail with different messages.
  EXPECT_EQ(check_share_turn_count(0).error().message(), "当前对话没有可分享的可见消息");
  EXPECT_TRUE(check_share_turn_count(1));
  EXPECT_TRUE(check_share_turn_count(100000));
  EXPECT_EQ(check_share_turn_count(100001).error().message(), "可分享消息数量超过上限 100000");

  // 100000 one-message turns select as a whole, and one more is over the limit.
  std::vector<storage::file_store::StoredMessage> messages;
  std::vector<std::string> ids;
  // User messages with distinct ids each make a turn of their own, so the number of messages is
  // also the number of turns.
  for (int i = 0; i < 100001; ++i) {
    messages.push_back(msg("u" + std::to_string(i), "user"));
    ids.push_back(messages.back().id);
  }
  auto all = validate_message_selection(messages, ids);
  // Selection succeeds even above the limit. It does not count turns itself, so a caller must run
  // check_share_turn_count on the result.
  ASSERT_TRUE(all);
  EXPECT_EQ(check_share_turn_count(all->size()).error().message(), "可分享消息数量超过上限 100000");
  // Dropping one id is enough: the conversation still has 100001 messages, but only the 100000
  // selected turns count.
  ids.pop_back();
  auto fits = validate_message_selection(messages, ids);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(check_share_turn_count(fits->size()));

  std::vector<ShareFileCandidate> picked(4);
  // Given out of order on purpose. The ids are compared as text: "artifact:" comes before "file:",
  // and "file:a" before the longer "file:a:x" that it begins.
  const std::vector<std::string> given{"file:b", "file:a:x", "file:a", "artifact:\xc3\xa9"};
  for (std::size_t i = 0; i < given.size(); ++i) picked[i].candidate_id = given[i];
  order_selected_candidates(picked);
  std::vector<std::string> order;
  for (const auto& c : picked) order.push_back(c.candidate_id);
  EXPECT_EQ(order, (std::vector<std::string>{"artifact:\xc3\xa9", "file:a", "file:a:x", "file:b"}));
  // White space is removed at both ends, the newline included, but the space inside the title
  // stays.
  EXPECT_EQ(trim_share_title("  季度 报告\n"), "季度 报告");
}

}  // namespace
}  // namespace tarvo::sharing
