/*
 * Checks how a conversation gets a title from the model: first the helpers that clean an answer,
 * spot a generic title and build the input, then the task itself against a real store and a
 * scripted gateway. Results are read from the index file on disk, the events on bus_ and the
 * process log. Some tests run the task directly and put the conversation id in running_
 * themselves; the others go through start_auto_title_if_eligible, with the gateway's answer held
 * back so that the test can act while the task waits.
 */
#include "runtime/session/auto_title.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/gateway_test_support.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime {
namespace {

using storage::file_store::FileStore;

// Repeats a whole string, since the std::string fill constructor repeats a single char and one
// Chinese character takes three bytes in UTF-8. repeat("配", 20) is 20 characters in 60 bytes.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A real store in a temporary data home and the model gateway against the loopback cloud.
class AutoTitle : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    store_root_ = tarvo_home() / "store";
    auto opened = FileStore::open(store_root_);
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    h_ = std::make_unique<llm::testing::GatewayHarness>();
    model_ = std::make_shared<session::GatewayTitleModelClient>(
        h_->gateway_handle(), [] { return llm::testing::GatewayHarness::settings(); });
  }
  void TearDown() override {
    h_.reset();
    FreshHomeTest::TearDown();
  }

  // Stores the contents as user messages m1, m2 and so on, in order. The counter is also the last
  // digit of the seconds, so the time stays well formed up to nine messages; a tenth would give
  // "010".
  std::string new_conversation_with(std::vector<nlohmann::json> user_contents) {
    auto id = h_->run(session::create_conversation(store_));
    EXPECT_TRUE(id) << id.error().message();
    int n = 0;
    for (auto& content : user_contents) {
      storage::file_store::StoredMessage m;
      m.id = "m" + std::to_string(++n);
      m.conversation_id = *id;
      m.role = "user";
      m.content = std::move(content);
      m.created_at = "2026-12-19T10:00:0" + std::to_string(n) + "+00:00";
      EXPECT_TRUE(store_->append_message(m));
    }
    return *id;
  }

  // Reads the title from the index file, not from the store object, so it shows what was written
  // to disk. An id without an entry gives "<missing>", which keeps that case apart from a wrong
  // title.
  std::string index_title(const std::string& id) {
    std::ifstream in(storage::file_store::global_index_path(store_root_));
    auto index = nlohmann::json::parse(in);
    for (const auto& entry : index.is_array() ? index : index["conversations"])
      if (entry["id"] == id) return entry["title"];
    return "<missing>";
  }

  session::TitleTaskInput input(const std::string& id) { return {id, "run-1", store_, model_, running_, bus_}; }

  static std::string answer(const std::string& text) {
    return nlohmann::json{{"content", {{{"type", "text"}, {"text", text}}}},
                          {"stop_reason", "end_turn"},
                          {"usage", {{"input", 1}, {"output", 1}}}}
        .dump();
  }

  std::filesystem::path store_root_;
  std::shared_ptr<FileStore> store_;
  std::unique_ptr<llm::testing::GatewayHarness> h_;
  std::shared_ptr<session::TitleModelClient> model_;
  std::shared_ptr<session::RunningTitleTasks> running_ = std::make_shared<session::RunningTitleTasks>();
  events::EventBus bus_ = events::new_event_bus();
};

TEST_F(AutoTitle, CleaningTrimsRejectsLineBreaksAndCutsByWeight) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  // A Chinese character weighs two and a letter one, with a limit of 32: 16 Chinese characters or
  // 32 letters fit. After 31 letters the next Chinese character would make 33, so the cut falls
  // there and the "b" behind it is dropped too, though it would fit. Trimming comes before the
  // check for line breaks, which is why a trailing one is accepted and an inner one empties the
  // title.
  const Case cases[] = {
      {"TwentyChineseKeepSixteen", repeat("配", 20), repeat("配", 16)},
      {"FortyLettersKeepThirtyTwo", std::string(40, 'a'), std::string(32, 'a')},
      {"MixedStopsBeforeTheCharacterThatWouldPassThirtyTwo", std::string(31, 'a') + "中b",
       std::string(31, 'a')},
      {"UnicodeWhiteSpaceTrimmed", "\u3000 配置代理 \u00a0", "配置代理"},
      {"TwoLinesRejected", "配置代理\n修复网络", ""},
      {"CarriageReturnRejected", "配置\r代理", ""},
      {"TrailingLineBreakIsTrimmedFirst", "配置代理\n", "配置代理"},
      {"BlankStaysEmpty", "  \t ", ""},
      {"InnerSpacesKept", "Configure  proxy", "Configure  proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::clean_generated_title(c.answer), c.expected) << c.name;
}

TEST_F(AutoTitle, GenericTitlesAreRecognisedAfterTrimAndLowerCase) {
  // The comparison makes "ÜNTITLED" the one entry expected to be refused: Ü is not U, so no
  // lower-casing turns it into "untitled".
  for (const char* title : {"untitled", " 新对话 ", "无标题", "Conversation", "新的对话", "NEW CONVERSATION",
                            "Untitled Conversation", "ÜNTITLED"})
    EXPECT_EQ(session::is_generic_title(title), std::string(title) != "ÜNTITLED") << title;
  EXPECT_FALSE(session::is_generic_title("新对话1"));
}

TEST_F(AutoTitle, InputComesFromTextElseCommandSkillAndFiles) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json content;
    std::string expected;
  };
  // A text that equals the command after trimming counts as no text, so command and skill label
  // are joined instead. File entries with a blank name or that are not objects, such as 7, are
  // left out. The cut counts characters, not bytes: 600 become 500, which is 1500 bytes.
  const Case cases[] = {
      {"PlainString", "你是什么模型", "你是什么模型"},
      {"TextMember", {{"text", "  hello  "}}, "  hello  "},
      {"TextThatOnlyRepeatsTheCommand",
       {{"text", " /review "}, {"commandText", "/review"}, {"skillCommand", {{"label", " 代码审查 "}}}},
       "/review 代码审查"},
      {"SkillCommandWithFiles",
       {{"text", ""},
        {"commandText", "/summarize"},
        {"skillCommand", {{"label", "总结"}}},
        {"files", json::array({{{"fileName", "a.pdf"}}, {{"fileName", " "}}, {{"fileName", "b.docx"}}, 7})}},
       "/summarize 总结 附件：a.pdf、b.docx"},
      {"OnlyFiles", {{"files", json::array({{{"fileName", "x.png"}}})}}, "附件：x.png"},
      {"Blank", {{"text", "   "}}, ""},
      {"NotText", 42, ""},
      {"FirstFiveHundredCharacters", repeat("字", 600), repeat("字", 500)},
  };
  for (const auto& c : cases) EXPECT_EQ(session::title_input_from_content(c.content), c.expected) << c.name;
}

TEST_F(AutoTitle, NewConversationHasAUuidAndTheDefaultTitle) {
  const std::string id = new_conversation_with({});
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group, the UUID version; 4
  // means random.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(index_title(id), session::kDefaultConversationTitle);
}

TEST_F(AutoTitle, ModelAnswersDecideWhetherTheTitleChanges) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the gateway fails
    std::string expected_title;         // empty: stays "新对话"
    const char* log_part;
  };
  const Case cases[] = {
      {"OneLine", answer("  询问模型信息  "), "询问模型信息", "[auto-title] set title: conv="},
      {"TwoLines", answer("询问模型\n信息"), "", "LLM returned empty/generic title; keeping default title."},
      {"Generic", answer(" 新对话 "), "", "LLM returned empty/generic title; keeping default title."},
      {"GatewayError", std::nullopt, "", "[auto-title] LLM call failed ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = new_conversation_with({"   ", "你是什么模型"});
    if (c.answer)
      h_->cloud().queue_gateway_answer(200, *c.answer);
    else
      h_->cloud().queue_gateway_answer(400, R"({"error":{"message":"bad","type":"invalid_request_error"}})");
    // The harness serves all the cases, so requests are counted from here. One more is expected
    // even after the 400 answer, which means that it is not retried.
    const auto before = h_->cloud().gateway_requests().size();
    tarvo::testing::ProcessLog log("app_lib::runtime::session::auto_title");

    // The task is called directly, so the test enters the id itself; otherwise the set would be
    // empty from the start and the check below would prove nothing.
    running_->ids.insert(id);
    h_->run(session::auto_title_task(input(id)));

    EXPECT_TRUE(running_->ids.empty()) << "the running set is cleared in every outcome";
    const std::string expected = c.expected_title.empty() ? session::kDefaultConversationTitle : c.expected_title;
    // For the Generic case this cannot tell a stored title from a kept one, as both read the same;
    // the log line and the missing event do.
    EXPECT_EQ(index_title(id), expected);
    ASSERT_EQ(h_->cloud().gateway_requests().size(), before + 1);
    const auto body = h_->cloud().gateway_bodies().back();
    const std::string text = body.dump();
    // In the first case the answer holds this text too, but it is sent after the request, so a
    // match here has to come from the prompt.
    EXPECT_NE(text.find("询问模型信息"), std::string::npos) << "the title prompt is the system prompt";
    EXPECT_NE(text.find("你是什么模型"), std::string::npos)
        << "the first non-blank user message is the input";
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << "no tools";
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(log.messages_with(c.log_part).empty()) << c.log_part;

    std::vector<std::string> titles;
    for (const auto& e : bus_.replay_snapshot())
      if (auto* t = std::get_if<events::event::ConversationTitleUpdated>(&e.event)) {
        titles.push_back(t->title);
        EXPECT_EQ(e.conversation_id, id);
        EXPECT_EQ(e.run_id, "run-1");
      }
    if (c.expected_title.empty())
      EXPECT_TRUE(titles.empty());
    else
      EXPECT_EQ(titles, std::vector<std::string>{c.expected_title});
    bus_ = events::new_event_bus();
  }
}

TEST_F(AutoTitle, TwoLineAnswerLogsAnEmptyTitle) {
  const std::string id = new_conversation_with({"整理本周的会议纪要"});
  h_->cloud().queue_gateway_answer(200, answer("第一行\r\n第二行"));
  tarvo::testing::ProcessLog log("app_lib::runtime::session::auto_title");
  running_->ids.insert(id);
  h_->run(session::auto_title_task(input(id)));
  EXPECT_EQ(
      log.messages_with("LLM returned"),
      std::vector<std::string>{
          "[auto-title] LLM returned empty/generic title; keeping default title. conv=" + id + " title="});
}

TEST_F(AutoTitle, TitleTheUserSetMeanwhileIsKeptAndNoModelIsAsked) {
  const std::string id = new_conversation_with({"帮我分析日志"});
  ASSERT_TRUE(store_->update_conversation_title(id, "我的标题"));
  const auto before = h_->cloud().gateway_requests().size();
  running_->ids.insert(id);
  // No answer is queued: the task has to notice the changed title before it asks, and still has to
  // take its id out of the set.
  h_->run(session::auto_title_task(input(id)));
  EXPECT_EQ(index_title(id), "我的标题");
  EXPECT_EQ(h_->cloud().gateway_requests().size(), before);
  EXPECT_TRUE(running_->ids.empty());
}

TEST_F(AutoTitle, ARenameWhileTheModelIsAskedIsKept) {
  const std::string id = new_conversation_with({"导出前的问题"});
  test::GatewayScript held;
  held.body = answer("导出问题");
  held.gate_before = 0;
  h_->cloud().queue_gateway_script(held);
  EXPECT_TRUE(h_->run(session::start_auto_title_if_eligible(input(id), h_->runtime().executor())));
  // Waiting for the request places the rename after the task has asked and before the held answer
  // is released, so a title check made at the start alone would miss it.
  ASSERT_TRUE(h_->cloud().wait_for_gateway_requests(1)) << "the task never asked the model";
  ASSERT_TRUE(store_->update_conversation_title(id, R"(<T&"x'>)"));
  h_->cloud().release_gateway_gate();
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(running_->mutex);
    return running_->ids.empty();
  })) << "the task did not end";
  EXPECT_EQ(index_title(id), R"(<T&"x'>)");
  EXPECT_EQ(bus_.replay_size(), 0u) << "no title event for a title that was not stored";
}

// Goes through three reasons to refuse a start: no user message, a task still running, and a title
// that is no longer the default. The request count at the end shows that the refused starts cost
// no model call.
TEST_F(AutoTitle, OnlyOneTaskPerConversationRunsAtATime) {
  const std::string id = new_conversation_with({"修复构建脚本"});
  const std::string without_user = new_conversation_with({});
  test::GatewayScript held;
  held.body = answer("修复构建脚本");
  held.gate_before = 0;
  h_->cloud().queue_gateway_script(held);
  auto ex = h_->runtime().executor();

  EXPECT_FALSE(h_->run(session::start_auto_title_if_eligible(input(without_user), ex))) << "no user message yet";
  EXPECT_TRUE(h_->run(session::start_auto_title_if_eligible(input(id), ex)));
  ASSERT_TRUE(h_->cloud().wait_for_gateway_requests(1)) << "the first task never asked the model";
  EXPECT_FALSE(h_->run(session::start_auto_title_if_eligible(input(id), ex))) << "a task of this conversation runs";
  h_->cloud().release_gateway_gate();
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(running_->mutex);
    return running_->ids.empty();
  })) << "the task did not end";
  EXPECT_EQ(index_title(id), "修复构建脚本");
  EXPECT_FALSE(h_->run(session::start_auto_title_if_eligible(input(id), ex))) << "the title is no longer the default";
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 1u);
}

}  // namespace
}  // namespace tarvo::runtime
