// The Feishu reply forwarding against the loopback open platform: a conversation's host events become its
// streaming card, its prompts and its streamed mark; other conversations' events are not the channel's.
#include "web_api/channels/feishu/feishu_forwarding.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/open_api.h"
#include "support/checked_runtime.h"
#include "support/im/feishu_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::web_api {
namespace {

namespace feishu = connector::im::feishu;

class FeishuForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    feishu::FeishuConnectorOptions options;
    options.app_id = "cli_a";
    options.app_secret = "sec";
    options.api_base = platform_.api_base();
    options.token = []() -> async::Task<Result<std::string>> { co_return std::string("t-forward"); };
    connector_ = std::make_shared<feishu::FeishuConnector>(std::move(options));
    run(connector_->set_session_target("conv_1",
                                       feishu::FeishuSessionTarget{"open_id", "ou_1", "ou_1", "om_1"}));
  }
  void TearDown() override { runtime_.stop(); }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  void forward(std::string name, nlohmann::json payload) {
    run([](HostEvent e, std::shared_ptr<feishu::FeishuConnector> c,
           std::shared_ptr<ReplySuppressionSet> s) -> async::Task<bool> {
      std::shared_ptr<feishu::FeishuSharedState> no_typing;
      co_await forward_feishu_event(std::move(e), std::move(c), std::move(s), std::move(no_typing));
      co_return true;
    }(HostEvent{std::move(name), std::move(payload)}, connector_, streamed_));
  }
  std::set<std::string> streamed() {
    std::lock_guard lock(streamed_->mutex);
    return streamed_->sessions;
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::FeishuFixture platform_;
  std::shared_ptr<feishu::FeishuConnector> connector_;
  std::shared_ptr<ReplySuppressionSet> streamed_ = std::make_shared<ReplySuppressionSet>();
  testing::ProcessLog log_{"app_lib::web_api"};
};

TEST_F(FeishuForwarding, DeltasStreamIntoOneCardAndMarkTheConversation) {
  forward("streaming:delta", {{"conversationId", "conv_other"}, {"delta", "not ours"}});
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"delta", ""}});
  forward("tool:executing", {{"conversationId", "conv_1"}});
  EXPECT_TRUE(streamed().empty());
  EXPECT_TRUE(platform_.card_requests().empty());
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "你"}});
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "好"}});
  forward("streaming:done", {{"conversationId", "conv_1"}, {"runId", "r1"}});
  EXPECT_EQ(streamed(), (std::set<std::string>{"conv_1"}));
  ASSERT_TRUE(platform_.wait_for_card_requests(4));  // create, deliver, content, settings
  auto requests = platform_.card_requests();
  std::string last_content;
  for (const auto& r : requests)
    if (r.method == "PUT") last_content = nlohmann::json::parse(r.body)["content"];
  EXPECT_EQ(last_content, "你好");
  EXPECT_EQ(requests.back().method, "PATCH");
  for (const auto& m : platform_.sent_messages()) EXPECT_EQ(m["msg_type"], "interactive");
}

// Two turns of one conversation whose streams overlap (the second begins as the first ends, as when the
// channel is switched off and on between them): each streams into a card of its own, the first's end
// finishes only its own card, and neither card shows the other's text.
TEST_F(FeishuForwarding, TwoTurnsOfOneConversationStreamIntoCardsOfTheirOwn) {
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "first"}});
  ASSERT_TRUE(platform_.wait_for_card_requests(3));  // create, deliver, content
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r2"}, {"delta", "second"}});
  forward("streaming:done", {{"conversationId", "conv_1"}, {"runId", "r1"}});
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r2"}, {"delta", " more"}});
  forward("streaming:done", {{"conversationId", "conv_1"}, {"runId", "r2"}});
  constexpr const char* kCards = "/open-apis/cardkit/v1/cards/";
  auto card_of = [&](const std::string& path) {
    const std::size_t from = std::string(kCards).size();
    return path.substr(from, path.find('/', from) - from);
  };
  std::map<std::string, std::string> contents;
  std::set<std::string> finished;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    contents.clear();
    finished.clear();
    for (const auto& r : platform_.card_requests()) {
      if (r.path.rfind(kCards, 0) != 0) continue;
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      if (r.method == "PUT" && body.contains("content")) contents[card_of(r.path)] = body.value("content", "");
      if (r.method == "PATCH" && body.value("settings", "").find("false") != std::string::npos)
        finished.insert(card_of(r.path));
    }
    return finished.size() >= 2;
  })) << "both cards were not finished";
  std::set<std::string> shown;
  for (const auto& [card, text] : contents) shown.insert(text);
  EXPECT_EQ(shown, (std::set<std::string>{"first", "second more"}));
  EXPECT_EQ(contents.size(), 2u);
}

TEST_F(FeishuForwarding, AStreamErrorClosesTheCardAsFailed) {
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"delta", "half"}});
  forward("streaming:error", {{"conversationId", "conv_1"}});
  ASSERT_TRUE(platform_.wait_for_card_requests(4));
  bool failure_shown = false;
  for (const auto& r : platform_.card_requests())
    if (r.method == "PUT" && nlohmann::json::parse(r.body)["content"] == "❌ 处理失败") failure_shown = true;
  EXPECT_TRUE(failure_shown);
}

// Each card's last streamed text and the cards whose streaming was ended, from what the platform took.
struct CardsShown {
  std::map<std::string, std::string> contents;
  std::set<std::string> finished;
};
CardsShown cards_shown(const test::FeishuFixture& platform) {
  constexpr const char* kCards = "/open-apis/cardkit/v1/cards/";
  CardsShown shown;
  for (const auto& r : platform.card_requests()) {
    if (r.path.rfind(kCards, 0) != 0) continue;
    const std::size_t from = std::string(kCards).size();
    const std::string card = r.path.substr(from, r.path.find('/', from) - from);
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    if (r.method == "PUT" && body.contains("content")) shown.contents[card] = body.value("content", "");
    if (r.method == "PATCH" && body.value("settings", "").find("false") != std::string::npos)
      shown.finished.insert(card);
  }
  return shown;
}

// What the platform took once a card's streaming was ended; false when none was within the wait.
bool wait_for_a_finished_card(const test::FeishuFixture& platform, CardsShown& shown) {
  return tarvo::test::wait_until([&] {
    shown = cards_shown(platform);
    return !shown.finished.empty();
  });
}

// The open API down (503) as a turn's first deltas come, up again for the later ones: the card made for the
// first delta it takes shows the whole answer, the refused deltas first, never only the answer's tail.
TEST_F(FeishuForwarding, DeltasRefusedBeforeTheCardWasMadeLeadTheCardMadeOnceTheOpenApiIsBack) {
  platform_.set_down(true);
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "echo s"}});
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "oak-1 "}});
  EXPECT_TRUE(platform_.card_requests().empty()) << "no card was made while the open API was down";
  platform_.set_down(false);
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "echo"}});
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "-end"}});
  forward("streaming:done", {{"conversationId", "conv_1"}, {"runId", "r1"}});
  CardsShown shown;
  ASSERT_TRUE(wait_for_a_finished_card(platform_, shown)) << "the card was not finished";
  ASSERT_EQ(shown.contents.size(), 1u);
  EXPECT_EQ(shown.contents.begin()->second, "echo soak-1 echo-end");
  EXPECT_EQ(shown.finished, (std::set<std::string>{shown.contents.begin()->first}));
}

// A turn whose every delta the open API refused makes no card (its answer goes on its own): what it held
// back goes with it, and the next turn's card shows that turn's text alone.
TEST_F(FeishuForwarding, DeltasOfATurnThatMadeNoCardStayOutOfTheNextTurnsCard) {
  platform_.set_down(true);
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r1"}, {"delta", "first"}});
  forward("streaming:done", {{"conversationId", "conv_1"}, {"runId", "r1"}});
  platform_.set_down(false);
  forward("streaming:delta", {{"conversationId", "conv_1"}, {"runId", "r2"}, {"delta", "second"}});
  forward("streaming:done", {{"conversationId", "conv_1"}, {"runId", "r2"}});
  CardsShown shown;
  ASSERT_TRUE(wait_for_a_finished_card(platform_, shown)) << "the second turn's card was not finished";
  ASSERT_EQ(shown.contents.size(), 1u);
  EXPECT_EQ(shown.contents.begin()->second, "second");
}

TEST_F(FeishuForwarding, APermissionRequestIsACardReplacedOnceItIsResolved) {
  nlohmann::json ask = {{"conversationId", "conv_1"},
                        {"payload", {{"toolName", "Bash"}, {"input", {{"command", "ls"}}}}}};
  forward("permission:ask", ask);
  EXPECT_TRUE(platform_.card_requests().empty());
  EXPECT_EQ(log_.messages_with("[web-api] Feishu permission event missing toolCallId session=conv_1").size(),
            1u);
  ask["toolCallId"] = "call_1";
  forward("permission:ask", ask);
  auto requests = platform_.card_requests();
  ASSERT_EQ(requests.size(), 2u);  // create and deliver
  auto card = nlohmann::json::parse(nlohmann::json::parse(requests[0].body)["data"].get<std::string>());
  auto value = card["body"]["elements"][1]["behaviors"][0]["value"];
  EXPECT_EQ(value["tool_call_id"], "call_1");
  EXPECT_EQ(value["expected_sender_open_id"], "ou_1");  // the session's user, never empty
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["msg_type"], "interactive");

  forward("permission:resolved", {{"conversationId", "conv_1"}, {"toolCallId", "call_1"}});
  forward("permission:resolved", {{"conversationId", "conv_1"}, {"toolCallId", "call_1"}});
  forward("permission:resolved", {{"conversationId", "conv_1"}, {"toolCallId", "call_other"}});
  requests = platform_.card_requests();
  ASSERT_EQ(requests.size(), 3u);  // exactly one full update
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].path, "/open-apis/cardkit/v1/cards/card_1");
  auto update = nlohmann::json::parse(requests[2].body);
  EXPECT_EQ(update["sequence"], 1);
  EXPECT_EQ(update["card"]["type"], "card_json");
  auto resolved = nlohmann::json::parse(update["card"]["data"].get<std::string>());
  EXPECT_EQ(resolved["header"]["title"]["content"], "权限请求已处理");
  EXPECT_EQ(resolved["header"]["template"], "green");
  EXPECT_EQ(resolved["body"]["elements"][0]["content"], "已在 Tarvel中处理。");
}

TEST_F(FeishuForwarding, AQuestionIsAFormCardAndAFailedCardFallsBackToText) {
  nlohmann::json question = {
      {"conversationId", "conv_1"},
      {"interactionId", "int_1"},
      {"payload", {{"questions", {{{"question", "哪个环境？"}, {"options", {"dev", "prod"}}}}}}}};
  forward("interaction:required", question);
  ASSERT_EQ(platform_.card_requests().size(), 2u);
  auto card = nlohmann::json::parse(
      nlohmann::json::parse(platform_.card_requests()[0].body)["data"].get<std::string>());
  EXPECT_EQ(card["body"]["elements"][0]["elements"].back()["name"], "tarvo_question_submit_int_1");
  forward("interaction:resolved", {{"conversationId", "conv_1"}, {"interactionId", "int_1"}});
  ASSERT_EQ(platform_.card_requests().size(), 3u);
  auto resolved = nlohmann::json::parse(
      nlohmann::json::parse(platform_.card_requests()[2].body)["card"]["data"].get<std::string>());
  EXPECT_EQ(resolved["header"]["title"]["content"], "回答已提交");

  // A delivery the platform refuses: the prompt goes out as text (refused too here, and logged).
  platform_.set_message_reply(400, R"({"code":230099,"msg":"refused"})");
  forward("interaction:required", question);
  EXPECT_EQ(log_.messages_with("[web-api] Feishu question card failed, falling back to text: ").size(), 1u);
  auto texts = 0;
  for (const auto& m : platform_.sent_messages())
    if (m["msg_type"] == "text") ++texts;
  EXPECT_EQ(texts, 1);
  forward("interaction:required", {{"conversationId", "conv_1"}, {"payload", nullptr}});
  EXPECT_EQ(
      log_.messages_with("[web-api] Feishu interaction event missing required fields session=conv_1").size(),
      1u);
}

}  // namespace
}  // namespace tarvo::web_api
