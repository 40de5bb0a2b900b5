/*
 * Tests the rewriting of a user's draft prompt by a model, from the choice of earlier messages to
 * the logged failure. The first tests call the message filter alone. The fixture then sets up a
 * real store, a master key and a gateway harness, and its rewrite helper runs the complete
 * operation against them. A test first stores a conversation and queues an answer, then rewrites,
 * then reads the recorded request, because the request exists only after the call.
 */
#include "runtime/chat/prompt_optimization.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/unicode.h"
#include "llm/gateway_test_support.h"
#include "storage/crypto.h"
#include "storage/file_store/compact_boundary_writer.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

namespace fss = storage::file_store;
using nlohmann::json;

std::vector<std::pair<std::string, std::string>> role_and_text(
    const std::vector<llm::ChatMessage>& messages) {
  std::vector<std::pair<std::string, std::string>> out;
  // Reduces each message to the two fields compared here, so a mismatch prints as readable pairs.
  for (const auto& m : messages) out.emplace_back(m.role, m.content);
  return out;
}

TEST(PromptOptimizationContext, KeepsOnlyPlainUserAndAssistantTextTurns) {
  struct Case {
    const char* name;
    json message;
    std::optional<std::pair<std::string, std::string>> kept;
  };
  using Kept = std::pair<std::string, std::string>;
  // The role must match exactly, and a message is left out as meta only for the boolean true or
  // the subtype "meta". The text "true" or a numeric subtype does not hide it. Content has to be a
  // string with something left after trimming Unicode white space; a part array is skipped even
  // when it holds text.
  const Case cases[] = {
      {"UserWordInSpacesIsTrimmed", {{"role", "user"}, {"content", "  你好 \n"}}, Kept{"user", "你好"}},
      {"UnicodeSpacesAreTrimmed",
       {{"role", "assistant"}, {"content", "\u3000好的\u00a0"}},
       Kept{"assistant", "好的"}},
      {"BlankAssistantSkipped", {{"role", "assistant"}, {"content", " \n\t\u3000"}}, std::nullopt},
      {"ToolRoleSkipped", {{"role", "tool"}, {"content", "result"}}, std::nullopt},
      {"SystemRoleSkipped", {{"role", "system"}, {"content", "rules"}}, std::nullopt},
      {"CapitalisedRoleSkipped", {{"role", "User"}, {"content", "hi"}}, std::nullopt},
      {"RoleNotTextSkipped", {{"role", 1}, {"content", "hi"}}, std::nullopt},
      {"IsMetaTrueSkipped", {{"role", "user"}, {"content", "hi"}, {"isMeta", true}}, std::nullopt},
      {"IsMetaFalseKept", {{"role", "user"}, {"content", "hi"}, {"isMeta", false}}, Kept{"user", "hi"}},
      {"IsMetaTextTrueKept", {{"role", "user"}, {"content", "hi"}, {"isMeta", "true"}}, Kept{"user", "hi"}},
      {"SubtypeMetaSkipped", {{"role", "user"}, {"content", "hi"}, {"subtype", "meta"}}, std::nullopt},
      {"OtherSubtypeKept", {{"role", "user"}, {"content", "hi"}, {"subtype", "text"}}, Kept{"user", "hi"}},
      {"SubtypeNotTextKept", {{"role", "user"}, {"content", "hi"}, {"subtype", 3}}, Kept{"user", "hi"}},
      {"PartArraySkipped",
       {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}},
       std::nullopt},
      {"ContentMissingSkipped", {{"role", "user"}}, std::nullopt},
      {"NotAnObjectSkipped", json::array({"user", "hi"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each message goes through alone, so a row cannot pass because of its neighbours.
    auto got = select_prompt_optimization_messages({c.message});
    if (!c.kept) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], llm::ChatMessage::make(c.kept->first, c.kept->second)) << c.name;
  }
}

TEST(PromptOptimizationContext, KeepsInputOrderAndEmptyInputGivesNothing) {
  EXPECT_TRUE(select_prompt_optimization_messages({}).empty());
  // The tool message sits between kept ones, to show that leaving one out does not disturb the
  // order of the rest.
  auto got = select_prompt_optimization_messages(
      {json{{"role", "user"}, {"content", "一"}}, json{{"role", "tool"}, {"content", "x"}},
       json{{"role", "assistant"}, {"content", "二"}}, json{{"role", "user"}, {"content", "三"}}});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(role_and_text(got), (std::vector<P>{{"user", "一"}, {"assistant", "二"}, {"user", "三"}}));
}

// The rewrite over a real store in a fresh data home, its model calls against the cloud on loopback.
class PromptOptimization : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    // The base class comes first, since the store and the key below are opened under the home it
    // provides. A fatal failure in here keeps the test body from running, but TearDown still runs
    // and must cope with h_ being null.
    FreshHomeTest::SetUp();
    auto opened = fss::FileStore::open(tarvo_home() / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    key_ = *key;
    h_ = std::make_unique<llm::testing::GatewayHarness>();
    // The stored key, encrypted, is the credential: a request carrying anything else is refused.
    auto sealed = storage::encrypt_string(*key_, "sk-stored");
    ASSERT_TRUE(sealed) << sealed.error().full_text();
    tarvo::testing::write_text_file(
        store_->root() / "config.json",
        json{{"primaryApiKey", *sealed}, {"thinkingType", "enabled"}, {"thinkingBudgetTokens", "6000"}}
            .dump());
    // Must equal the plain text sealed above. That way a successful answer also shows that the key
    // was read from the configuration and decrypted.
    h_->cloud().set_session_key("sk-stored");
  }
  void TearDown() override {
    // The harness goes before the gate log is flushed, so that lines from its last work are
    // included, and the base class is torn down last, in reverse order of SetUp.
    h_.reset();
    llm::flush_gate_log();
    FreshHomeTest::TearDown();
  }

  static std::string answer(const std::string& text) {
    // The extra pair of braces around the text part makes content an array holding one object, not
    // an object.
    return json{{"content", {{{"type", "text"}, {"text", text}}}}, {"stop_reason", "end_turn"}}.dump();
  }

  tl::expected<std::string, PromptOptimizationFailure> rewrite(std::string draft,
                                                               std::optional<std::string> conversation = {}) {
    PromptOptimizationServices services{store_, key_, h_->gateway()};
    // Waits for the operation to finish and hands back its result, so tests read the log and the
    // recorded requests without further waiting. Leaving out the conversation means the draft is
    // rewritten on its own.
    return h_->run(optimize_prompt(std::move(services), std::move(draft), std::move(conversation)));
  }

  void append(const std::string& conv, fss::StoredMessage m) {
    m.conversation_id = conv;
    // The counter gives each message a later second, starting at 11, so the stored order is also
    // the order in time. The seconds stay valid for up to 49 messages in one test.
    m.created_at = "2026-03-01T10:00:" + std::to_string(10 + ++written_) + "+00:00";
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(store_->append_message(m));
  }
  static fss::StoredMessage message(std::string id, std::string role, json content) {
    fss::StoredMessage m;
    m.id = std::move(id);
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }

  // A user turn, a tool call with its result, a meta message and the assistant's answer.
  void conversation_with_tool_traffic(const std::string& conv) {
    ASSERT_TRUE(store_->ensure_conversation(conv, "代码检查"));
    // The text is stored inside an object and with spaces around it, yet it has to reach the model
    // as a plain trimmed string.
    append(conv, message("u1", "user", json{{"text", "  看看 main.cpp  "}}));
    // Empty text with a tool call attached: the filter drops it as a blank assistant message,
    // while its result is dropped for the tool role.
    auto call = message("a1", "assistant", "");
    call.tool_calls = std::vector<json>{
        json{{"id", "call-1"}, {"name", "Read"}, {"arguments", json{{"file_path", "/w/main.cpp"}}}}};
    append(conv, call);
    auto result = message("t1", "tool", "int main() {}");
    result.tool_call_id = "call-1";
    append(conv, result);
    auto meta = message("m1", "user", "Skill 已加载");
    meta.subtype = "meta";
    append(conv, meta);
    append(conv, message("a2", "assistant", "main.cpp 只有一个空的 main。\n"));
  }

  // The messages of the one recorded model request, as role and text.
  std::vector<std::pair<std::string, std::string>> sent_messages() {
    auto bodies = h_->cloud().gateway_bodies();
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The empty
    // case is therefore handled by hand below, before back() is used.
    EXPECT_EQ(bodies.size(), 1u);
    std::vector<std::pair<std::string, std::string>> out;
    if (bodies.empty()) return out;
    for (const auto& m : bodies.back().at("/context/messages"_json_pointer)) {
      std::string text;
      // A message may arrive split into several parts; their texts are joined, and a part without
      // text adds nothing.
      for (const auto& part : m.at("content")) text += part.value("text", "");
      out.emplace_back(m.at("role").get<std::string>(), std::move(text));
    }
    return out;
  }

  std::shared_ptr<fss::FileStore> store_;
  std::shared_ptr<const storage::SecureStorage> key_;
  std::unique_ptr<llm::testing::GatewayHarness> h_;
  // Captures the lines of this one log target, which lets tests demand that nothing was logged.
  tarvo::testing::ProcessLog log_{kPromptOptimizationLogTarget};
  int written_ = 0;
};

TEST_F(PromptOptimization, SystemPromptIsTheFixedText) {
  const std::string text(PROMPT_OPTIMIZATION_SYSTEM_PROMPT);
  // The digest catches any changed byte, while the counts below help to see what kind of change it
  // was.
  EXPECT_EQ(sha256_hex(text), "17cd0fefd5891d83bbe76a80349bc27c7ca227003d8a28c82010f68284c05fdc");
  EXPECT_EQ(text.size(), 3389u);
  std::size_t chars = 0;
  // next_scalar moves pos forward by one whole character, so the loop header only has to count.
  // The text has 3389 bytes but 1327 characters, as many of them take several bytes.
  for (std::size_t pos = 0; pos < text.size(); ++chars) unicode::next_scalar(text, pos);
  EXPECT_EQ(chars, 1327u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 56);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(PromptOptimization, SendsTheDraftUntrimmedWithThinkingOffAndTrimsTheReply) {
  h_->cloud().set_gateway_json_answer(answer("\n请检查这段代码。\n"));
  // The spaces around the draft must arrive at the model unchanged, while the line breaks around
  // the reply are removed.
  auto got = rewrite("  帮我看看这段代码 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "请检查这段代码。");

  auto bodies = h_->cloud().gateway_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& body = bodies[0];
  // The default of true makes an absent field fail too: the request has to say explicitly that it
  // does not stream.
  EXPECT_FALSE(body.value("stream", true));
  EXPECT_EQ(body.at("/context/system/0/text"_json_pointer), std::string(PROMPT_OPTIMIZATION_SYSTEM_PROMPT));
  EXPECT_EQ(sent_messages(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "  帮我看看这段代码 "}}));
  // The stored thinking setting ("enabled", 6000) does not apply.
  EXPECT_EQ(body.at("/model_policy/reasoning"_json_pointer), "off") << body.dump();
  EXPECT_FALSE(body.at("context").contains("tools")) << "no tools are offered";
  EXPECT_EQ(body.at("/options/max_output_tokens"_json_pointer), 4096);
  EXPECT_TRUE(log_.messages_with("[prompt-optimization]").empty());
}

TEST_F(PromptOptimization, ConversationSendsOnlyItsPlainTurnsBeforeTheDraft) {
  conversation_with_tool_traffic("conv-1");
  h_->cloud().set_gateway_json_answer(answer("请说明 main.cpp 的问题。"));
  auto got = rewrite("它有什么问题", "conv-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "请说明 main.cpp 的问题。");
  // Five stored messages shrink to two. The draft follows as the last user message, so the model
  // reads it after the turns it refers to.
  EXPECT_EQ(sent_messages(),
            (std::vector<std::pair<std::string, std::string>>{{"user", "看看 main.cpp"},
                                                              {"assistant", "main.cpp 只有一个空的 main。"},
                                                              {"user", "它有什么问题"}}));
}

TEST_F(PromptOptimization, TurnsBeforeTheLatestCompactionStayOut) {
  ASSERT_TRUE(store_->ensure_conversation("conv-2", "周报"));
  append("conv-2", message("old-u", "user", "旧的问题"));
  append("conv-2", message("old-a", "assistant", "旧的回答"));
  append("conv-2", message("new-u", "user", "新的问题"));
  append("conv-2", message("new-a", "assistant", "新的回答"));
  fss::CompactBoundaryRecord boundary;
  boundary.id = "b1";
  boundary.conversation_id = "conv-2";
  boundary.created_at = "2026-03-01T10:00:30+00:00";
  boundary.summary_text = "摘要：此前讨论过报表。";
  boundary.tail_message_id = "new-u";  // the first turn kept
  // The boundary is appended after the four messages, whose tail id splits them into two old and
  // two kept ones.
  ASSERT_TRUE(fss::append_compact_boundary(*store_, boundary));
  h_->cloud().set_gateway_json_answer(answer("请继续。"));
  ASSERT_TRUE(rewrite("继续", "conv-2"));

  auto sent = sent_messages();
  // A minimum and not an exact count, since something may come before the kept turns. It also
  // guards the step back by three from the end further down.
  ASSERT_GE(sent.size(), 3u);
  for (const auto& [role, text] : sent) {
    EXPECT_EQ(text.find("旧的问题"), std::string::npos) << role << ": " << text;
    EXPECT_EQ(text.find("旧的回答"), std::string::npos) << role << ": " << text;
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ((std::vector<P>(sent.end() - 3, sent.end())),
            (std::vector<P>{{"user", "新的问题"}, {"assistant", "新的回答"}, {"user", "继续"}}));
}

TEST_F(PromptOptimization, BlankDraftAsksNothingAndLogsNothing) {
  // The conversation named here was never created. Getting BlankDraft and no log line shows that
  // the draft is checked before the conversation is looked up.
  for (const char* draft : {"", "  \n", "\t\r\n", "\u3000"}) {
    auto got = rewrite(draft, "conv-missing");
    ASSERT_FALSE(got) << draft;
    EXPECT_EQ(got.error(), PromptOptimizationFailure::BlankDraft);
  }
  EXPECT_TRUE(h_->cloud().gateway_bodies().empty());
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(PromptOptimization, FailuresAreLoggedWithTheirScopeAndCause) {
  conversation_with_tool_traffic("conv-1");
  struct Case {
    const char* name;
    std::optional<std::string> conversation;
    std::optional<std::pair<int, std::string>> gateway;  // none: no model call is expected
    int attempts;                                        // answers queued (the call retries a 503)
    std::string logged;                                  // the line starts with this
  };
  // The scope in the log line is the conversation id, or "draft" when none was given. Ids with
  // path characters are refused with their own message and before a model call. A reply of line
  // breaks alone is empty after trimming and counts as a failure, not as an empty rewrite. The 503
  // row queues eight answers to cover the retries; being last, it cannot pass unused ones on to
  // another row.
  const Case cases[] = {
      {"UnknownConversation", "nope", std::nullopt, 0, "[prompt-optimization] failed scope=nope: "},
      {"DotDotId", "..", std::nullopt, 0, "[prompt-optimization] failed scope=..: invalid conversation id"},
      {"SlashId", "a/b", std::nullopt, 0, "[prompt-optimization] failed scope=a/b: invalid conversation id"},
      {"BackslashId", "a\\b", std::nullopt, 0,
       "[prompt-optimization] failed scope=a\\b: invalid conversation id"},
      {"OnlyLineBreaksReply", std::nullopt, std::pair{200, answer("\n\n\r\n")}, 1,
       "[prompt-optimization] failed scope=draft: prompt optimization returned empty content"},
      {"OnlyLineBreaksReplyInConversation", "conv-1", std::pair{200, answer("\n")}, 1,
       "[prompt-optimization] failed scope=conv-1: prompt optimization returned empty content"},
      {"GatewayUnavailable", std::nullopt,
       std::pair{503, json{{"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}.dump()}, 8,
       "[prompt-optimization] failed scope=draft: "},
  };
  for (const auto& c : cases) {
    log_.clear();
    // Requests add up over the rows, so each row is judged by the change in the count.
    const std::size_t before = h_->cloud().gateway_bodies().size();
    // The gateway value is read only when attempts is above zero, so a row with attempts must also
    // give an answer.
    for (int i = 0; i < c.attempts; ++i)
      h_->cloud().queue_gateway_answer(c.gateway->first, c.gateway->second);
    auto got = rewrite("帮我看看", c.conversation);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), PromptOptimizationFailure::Failed) << c.name;
    auto lines = log_.messages_with("[prompt-optimization]");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // rfind with position 0 tests for a prefix, which leaves the rest of the line free for details
    // of the cause.
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << c.name << ": " << lines[0];
    const std::size_t after = h_->cloud().gateway_bodies().size();
    if (c.gateway)
      EXPECT_GT(after, before) << c.name;
    else
      EXPECT_EQ(after, before) << c.name << " asks no model";
  }
}

}  // namespace
}  // namespace tarvo::runtime::chat
