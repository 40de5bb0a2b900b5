/*
 * Checks how stored messages turn into the JSON given to clients, and how compact boundary records
 * are appended to a conversation's log. Most tests build a StoredMessage with the same fixed
 * fields, change what the case is about, and compare the converted object as exact text or by key.
 * The last two tests open a real store, append boundaries and look at the bytes or the refusal.
 */
#include "storage/file_store/client_json.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "storage/file_store/compact_boundary_writer.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

using nlohmann::json;

// The fields seq, rev, sequence, run_id and schema_version are filled in so that the exact texts
// below prove they do not reach the client.
StoredMessage message(std::string role, json content) {
  StoredMessage m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = "2025-03-01T10:00:00+00:00";
  m.seq = 7;
  m.rev = 2;
  m.sequence = 9;
  m.run_id = "run-1";
  m.schema_version = 2;
  return m;
}

class ClientJson : public test::StoreTest {};

// The client form as compact text: keys sorted, so whole objects compare exactly.
std::string client_text(StoredMessage m) {
  std::vector<StoredMessage> one;
  one.push_back(std::move(m));
  auto out = message_to_client_json(std::move(one));
  EXPECT_EQ(out.size(), 1u);
  // EXPECT does not stop the function, so an empty result needs this guard before the first
  // element is read.
  return out.empty() ? std::string() : to_json_text(out[0]);
}

// The own_ fields go on the message itself, content is JSON text that gets parsed, and tool_result
// is the exact text expected under toolResult, with its keys sorted.
struct ToolCase {
  const char* name;
  std::optional<std::string> own_call_id;
  std::optional<std::string> own_name;
  const char* content;
  const char* tool_result;
};

// Each part of the result has its own fallback. Ids come from the message, then from the content,
// then are null. The content member wins over text, isError defaults to false, and durationMs
// appears just when given. With {"text":"out"} and call id "call-1" the result holds "out", false,
// a null name and "call-1".
TEST_F(ClientJson, ToolMessagesBecomeOneToolResult) {
  const ToolCase cases[] = {
      {"text stands in for content", "call-1", std::nullopt, R"({"text":"out"})",
       R"({"content":"out","isError":false,"name":null,"toolCallId":"call-1"})"},
      {"plain string content", "call-1", "shell", R"("just text")",
       R"({"content":null,"isError":false,"name":"shell","toolCallId":"call-1"})"},
      {"ids from the content", std::nullopt, std::nullopt,
       R"({"toolCallId":"c9","name":"read","content":{"a":1},"text":"ignored","isError":true,"durationMs":12})",
       R"({"content":{"a":1},"durationMs":12,"isError":true,"name":"read","toolCallId":"c9"})"},
      {"own fields win over the content", "own", "mine",
       R"({"toolCallId":"theirs","name":"x","content":null})",
       R"({"content":null,"isError":false,"name":"mine","toolCallId":"own"})"},
      {"isError copied unchanged", std::nullopt, std::nullopt, R"({"isError":"yes"})",
       R"({"content":null,"isError":"yes","name":null,"toolCallId":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredMessage m = message("tool", *parse_json(c.content));
    m.tool_call_id = c.own_call_id;
    m.name = c.own_name;
    // Subtype, metadata and error are set on purpose: the expected text has none of them, so a
    // tool message must drop them, and its outer content becomes an empty object.
    m.subtype = "s";
    m.metadata = json{{"k", 1}};
    m.error = MessageError{MessageErrorKind::Network, "down", std::nullopt};
    EXPECT_EQ(client_text(std::move(m)),
              std::string(R"({"content":{},"conversationId":"c1","createdAt":"2025-03-01T10:00:00+00:00",)") +
                  R"("id":"m1","role":"tool","toolResult":)" + c.tool_result + "}");
  }
}

TEST_F(ClientJson, AssistantTextIsCleanedOnlyWhenMarkupWasRemoved) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Sure.<function_calls><invoke name=\"x\"></invoke></function_calls> Done", "Sure. Done"},
      {"Plain answer", "Plain answer"},
      // Cleaning only trims here, which changes the length, so the trimmed text is taken.
      {"  padded  ", "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The extra member shows that cleaning replaces the text alone and keeps the rest of the
    // content.
    auto out = message_to_client_json({message("assistant", json{{"text", c.text}, {"extra", 1}})});
    EXPECT_EQ(out[0]["content"], (json{{"text", c.expected}, {"extra", 1}}));
  }
  // Only assistant text is cleaned.
  auto user = message_to_client_json({message("user", json{{"text", "a <tool_call>x</tool_call>"}})});
  EXPECT_EQ(user[0]["content"]["text"], "a <tool_call>x</tool_call>");
}

TEST_F(ClientJson, ToolCallsComeFromTheMessageFirstAndOnlyWhenNonEmpty) {
  // json::array is spelled out because a braced list of key and value pairs would become an
  // object.
  const json content_calls = json::array({json{{"id", "from-content"}}});
  struct Case {
    const char* name;
    std::string role;
    // An unset list and an empty one differ: unset falls back to the content's calls, while empty
    // counts as an answer and suppresses them.
    std::optional<std::vector<json>> own;
    bool content_has_calls;
    json expected;  // null: no key
  } cases[] = {
      {"own list wins", "assistant", std::vector<json>{json{{"id", "own"}}}, true,
       json::array({json{{"id", "own"}}})},
      {"own empty list hides the content's", "assistant", std::vector<json>{}, true, nullptr},
      {"content's list without own", "assistant", std::nullopt, true, content_calls},
      {"neither", "assistant", std::nullopt, false, nullptr},
      {"not for users", "user", std::vector<json>{json{{"id", "own"}}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json content = {{"text", "t"}};
    if (c.content_has_calls) content["toolCalls"] = content_calls;
    StoredMessage m = message(c.role, content);
    m.tool_calls = c.own;
    auto out = message_to_client_json({std::move(m)});
    // Absence is asked with contains because operator[] on a non-const json would insert a null
    // for the missing key and hide the difference.
    if (c.expected.is_null())
      EXPECT_FALSE(out[0].contains("toolCalls")) << out[0].dump();
    else
      EXPECT_EQ(out[0]["toolCalls"], c.expected);
  }
}

TEST_F(ClientJson, OtherMessagesCarrySenderAndOnlyTheirClientFields) {
  // The sender is copied up to the top level and also stays inside the content.
  StoredMessage with_sender = message("user", json{{"sender", {{"name", "Ann"}}}, {"text", "hi"}});
  with_sender.tool_call_id = "dropped";
  with_sender.name = "dropped";
  EXPECT_EQ(client_text(with_sender),
            R"({"content":{"sender":{"name":"Ann"},"text":"hi"},"conversationId":"c1",)"
            R"("createdAt":"2025-03-01T10:00:00+00:00","id":"m1","role":"user","sender":{"name":"Ann"}})");

  // A string content has no members to look up, so the sender is written as null rather than left
  // out.
  StoredMessage full = message("system", json("a string"));
  full.subtype = "compact_boundary";
  full.compact_metadata = json{{"trigger", "Auto"}};
  // False and the empty metadata object below are set values, so both must appear in the output.
  // Testing them for truth instead of presence would lose them.
  full.is_compact_summary = false;
  full.metadata = json::object();
  full.error = MessageError{MessageErrorKind::RateLimited, "slow down", "429 body"};
  EXPECT_EQ(client_text(full),
            R"({"compactMetadata":{"trigger":"Auto"},"content":"a string","conversationId":"c1",)"
            R"("createdAt":"2025-03-01T10:00:00+00:00","error":{"kind":"rate_limited","message":"slow down",)"
            R"("raw":"429 body"},"id":"m1","isCompactSummary":false,"metadata":{},"role":"system",)"
            R"("sender":null,"subtype":"compact_boundary"})");

  // An error whose text cannot be written as JSON is left out instead of breaking the whole answer.
  StoredMessage broken = message("assistant", json{{"text", "ok"}});
  // The byte \xFF cannot occur in UTF-8, so the JSON library refuses to serialize this text.
  broken.error = MessageError{MessageErrorKind::Unknown, std::string("bad \xFF byte"), std::nullopt};
  auto out = message_to_client_json({std::move(broken)});
  EXPECT_FALSE(out[0].contains("error"));
}

TEST_F(ClientJson, KeepsOrderOfTheMessages) {
  std::vector<StoredMessage> in;
  // The ids are in neither rising nor falling order, so sorting either way would be noticed.
  for (const char* id : {"b", "a", "c"}) {
    in.push_back(message("user", json("x")));
    in.back().id = id;
  }
  auto out = message_to_client_json(std::move(in));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["id"], "b");
  EXPECT_EQ(out[1]["id"], "a");
  EXPECT_EQ(out[2]["id"], "c");
}

// Leaves the optional parts unset, so a line written from it shows which keys are omitted and that
// replay_after_tail is written even when false.
CompactBoundaryRecord boundary(std::string id, std::string conversation) {
  CompactBoundaryRecord r;
  r.id = std::move(id);
  r.conversation_id = std::move(conversation);
  r.trigger = CompactTrigger::Manual;
  r.pre_tokens = 100;
  r.post_tokens = 10;
  r.messages_summarized = 4;
  r.created_at = "2025-03-01T10:00:00+00:00";
  return r;
}

TEST_F(ClientJson, AppendsMarkedLinesInOrderAndReadsThemBack) {
  auto store = FileStore::open(root_);
  ASSERT_TRUE(store) << store.error().full_text();
  CompactBoundaryRecord second = boundary("b2", "c1");
  second.summary_text = "sum";
  second.tail_message_id = "m9";
  // The first star unwraps the result of open, the second the pointer to the store. Nothing has
  // created conversation c1 here, so the append has to make its folder.
  ASSERT_TRUE(append_compact_boundary(**store, boundary("b1", "c1")));
  ASSERT_TRUE(append_compact_boundary(**store, second));

  // Log lines use snake_case keys in record order, unlike the sorted client form, and each ends in
  // a tab, a check mark and a newline.
  EXPECT_EQ(read_bytes(compact_boundaries_path(root_, "c1")),
            R"({"id":"b1","conversation_id":"c1","trigger":"Manual","pre_tokens":100,"post_tokens":10,)"
            R"("messages_summarized":4,"created_at":"2025-03-01T10:00:00+00:00","replay_after_tail":false})"
            "\t\xE2\x9C\x93\n"
            R"({"id":"b2","conversation_id":"c1","trigger":"Manual","pre_tokens":100,"post_tokens":10,)"
            R"("messages_summarized":4,"created_at":"2025-03-01T10:00:00+00:00","summary_text":"sum",)"
            R"("tail_message_id":"m9","replay_after_tail":false})"
            "\t\xE2\x9C\x93\n");
  auto back = read_compact_boundaries(root_, "c1");
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1], second);
}

TEST_F(ClientJson, RefusesAConversationIdThatIsNotOneFolder) {
  auto store = FileStore::open(root_);
  ASSERT_TRUE(store);
  for (const char* bad : {"", ".", "..", "a/b", "..\\x"}) {
    SCOPED_TRACE(bad);
    auto appended = append_compact_boundary(**store, boundary("b", bad));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message().rfind("Invalid structure: ", 0), 0u) << appended.error().message();
  }
  // These are the places the bad ids would reach: ".." resolves to the root, while "." and the
  // empty id resolve to the conversations folder itself.
  EXPECT_FALSE(exists(root_ / "compact_boundaries.jsonl"));
  EXPECT_FALSE(exists(root_ / "conversations" / "compact_boundaries.jsonl"));
}

}  // namespace
}  // namespace tarvo::storage::file_store
