// DingTalk AI cards against the loopback DingTalk open platform: creation reconciled through the delivery,
// the two delivery shapes, the inputting switch that any answer settles, the finishing order, the feedback
// card and the thinking reaction; the card's Markdown conversion.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "connector/im/dingtalk/card.h"
#include "reply_test_support.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

using nlohmann::json;
using Kind = im::dingtalk::DingtalkCardTarget::Kind;
namespace dingtalk = tarvo::connector::im::dingtalk;

using DingtalkCards = DingtalkReplyTest;
using DingtalkEmotion = DingtalkReplyTest;

constexpr const char* kDeliver = "/v1.0/card/instances/deliver";

TEST(DingtalkCardMarkdown, Rows) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb", "a  \nb"},
      {"a\n\nb", "a  \n\nb"},
      {"a\n", "a  \n"},
      {"", ""},
      {"a", "a"},
      {"x\n```\n| `a` | b |\ncode\n```\ny", "x  \n```\n| `a` | b |\ncode\n```\ny"},
      {"  ```js\nk\n  ```\n", "  ```js\nk\n  ```\n"},
      {"| `x` | y |\nz", "| x | y |\nz"},
      {"|\nz", "|  \nz"},
      {" \t\nq", " \t\nq"},
      {"a\u3000\nb", "a\u3000  \nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(dingtalk::normalize_card_markdown(c.in), c.out) << c.in;
}

TEST_F(DingtalkCards, CreationIsReconciledThroughTheDelivery) {
  struct Case {
    const char* what;
    int create;
    int deliver;
    bool handle;
    std::string log;
    std::string deliver_body = "{}";
    bool chat_refuses = false;  // the failure says the robot is not in the chat
  };
  const Case cases[] = {
      {"both succeed", 0, 0, true, "[dingtalk-card] card created and delivered: t-1"},
      {"create refused, delivered", 500, 0, true,
       "[dingtalk-card] create result uncertain for t-1; reconciling via deliver: AI card create failed: 500 "
       "Internal Server Error {}"},
      {"both refused", 500, 404, false,
       "[dingtalk-card] create/deliver failed: AI card create failed: 500 Internal Server Error {}; AI card "
       "deliver failed during reconciliation: 404 Not Found {}"},
      {"deliver refused", 0, 403, false,
       "[dingtalk-card] create/deliver failed: AI card deliver failed: 403 Forbidden {}"},
      {"robot not in the group", 500, 400, false,
       "[dingtalk-card] create/deliver failed: DingTalk refuses the chat: the robot is not in it: 400 Bad "
       "Request {\"code\":\"chatbotNotInstall\"}",
       R"({"code":"chatbotNotInstall"})", true},
      {"another refusal of the group", 0, 400, false,
       "[dingtalk-card] create/deliver failed: AI card deliver failed: 400 Bad Request "
       "{\"code\":\"invalidParameter\"}",
       R"({"code":"invalidParameter"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.set_answer("POST", kInstances, c.create, "{}");
    api.set_answer("POST", kDeliver, c.deliver, c.deliver_body);
    testing::ProcessLog log("app_lib::connector::im");
    auto handle = run(dingtalk::dingtalk_create_and_deliver_card(
        nullptr, app_key, app_secret, "robot", im::dingtalk::DingtalkCardTarget{Kind::Group, "g"}, "t-1"));
    EXPECT_EQ(handle.has_value(), c.handle);
    if (handle) {
      EXPECT_FALSE(handle->inputing_set);
    } else {
      EXPECT_EQ(dingtalk::dingtalk_chat_refuses(handle.error()), c.chat_refuses)
          << handle.error().full_text();
    }
    EXPECT_EQ(log.messages_with(c.log).size(), 1u);
  }
  const json create = body_of(api.requests("POST", kInstances).at(0));
  EXPECT_EQ(create.dump(),
            R"({"callbackType":"STREAM","cardData":{"cardParamMap":{"config":"{\"autoLayout\":true}"}},)"
            R"("cardTemplateId":"19npc7x7-8x80-9w54-e129-85g6t079660c.jpcrkg","imGroupOpenSpaceModel":)"
            R"({"supportForward":true},"imRobotOpenSpaceModel":{"supportForward":true},"outTrackId":"t-1"})");
}

TEST_F(DingtalkCards, DeliveryShapesByTarget) {
  ASSERT_TRUE(run(dingtalk::dingtalk_create_and_deliver_card(
      nullptr, app_key, app_secret, "robot", im::dingtalk::DingtalkCardTarget{Kind::Private, "u1"}, "t-1")));
  ASSERT_TRUE(run(dingtalk::dingtalk_create_and_deliver_card(
      nullptr, app_key, app_secret, "robot", im::dingtalk::DingtalkCardTarget{Kind::Group, "g1"}, "t-2")));
  const auto delivered = api.requests("POST", kDeliver);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(
      delivered.at(0).body,
      R"({"imRobotOpenDeliverModel":{"extension":{"dynamicSummary":"true"},"robotCode":"robot",)"
      R"("spaceType":"IM_ROBOT"},"openSpaceId":"dtv1.card//IM_ROBOT.u1","outTrackId":"t-1","userIdType":1})");
  EXPECT_EQ(delivered.at(1).body,
            R"({"imGroupOpenDeliverModel":{"robotCode":"robot"},"openSpaceId":"dtv1.card//IM_GROUP.g1",)"
            R"("outTrackId":"t-2","userIdType":1})");
  for (const auto& r : api.requests("POST"))
    if (r.path != "/v1.0/oauth2/accessToken") {
      EXPECT_FALSE(r.header("x-acs-dingtalk-access-token").empty());
    }
}

TEST_F(DingtalkCards, InputtingIsSetByAnyAnswerAndFinishingKeepsItsOrder) {
  api.set_answer("PUT", kInstances, 500);
  dingtalk::DingtalkCardHandle handle{"t-1", false};
  ASSERT_TRUE(run(dingtalk::dingtalk_stream_card_content(nullptr, app_key, app_secret, "a", handle, false)));
  EXPECT_TRUE(handle.inputing_set) << "a 500 answer still counts";
  ASSERT_TRUE(run(dingtalk::dingtalk_stream_card_content(nullptr, app_key, app_secret, "ab", handle, false)));
  EXPECT_EQ(api.requests("PUT", kInstances).size(), 1u);
  const auto streams = api.requests("PUT", kStream);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NE(body_of(streams.at(0)).at("guid"), body_of(streams.at(1)).at("guid"));
  const std::string guid = body_of(streams.at(0)).at("guid");
  EXPECT_EQ(guid.find('_'), guid.size() - 9);
  json expected = {{"content", "ab"},    {"guid", body_of(streams.at(1)).at("guid")},
                   {"isError", false},   {"isFinalize", false},
                   {"isFull", true},     {"key", "msgContent"},
                   {"outTrackId", "t-1"}};
  EXPECT_EQ(streams.at(1).body, expected.dump());

  // A card whose inputting update never had an answer: inputting, the last text, finished, nothing else.
  // The platform refused the finish: the card still streams in the chat, so the finish failed.
  api.set_answer("PUT", kInstances, 404, "{}");
  const std::size_t before = api.requests("PUT").size();
  testing::ProcessLog log("app_lib::connector::im");
  dingtalk::DingtalkCardHandle fresh{"t-2", false};
  EXPECT_FALSE(run(dingtalk::dingtalk_finish_ai_card(nullptr, app_key, app_secret, "x\ny", fresh)));
  const auto puts = api.requests("PUT");
  ASSERT_EQ(puts.size() - before, 3u);
  const json inputting = body_of(puts.at(before));
  EXPECT_EQ(inputting.at("cardData").at("cardParamMap").at("flowStatus"), "2");
  const json last = body_of(puts.at(before + 1));
  EXPECT_EQ(puts.at(before + 1).path, kStream);
  EXPECT_EQ(last.at("isFinalize"), true);
  EXPECT_EQ(last.at("content"), "x  \ny");
  const json finished = body_of(puts.at(before + 2));
  EXPECT_EQ(
      finished.dump(),
      R"({"cardData":{"cardParamMap":{"config":"{\"autoLayout\":true}","flowStatus":"3","msgContent":"x  \ny",)"
      R"("staticMsgContent":"","sys_full_json_obj":"{\"order\":[\"msgContent\"]}"}},"cardUpdateOptions":)"
      R"({"updateCardDataByKey":true},"outTrackId":"t-2"})");
  EXPECT_EQ(log.messages_with("[dingtalk-card] FINISHED PUT 404 Not Found {}").size(), 1u);
  EXPECT_EQ(log.messages_with("[dingtalk-card] card finished: t-2").size(), 0u);
  EXPECT_EQ(log.messages_with("[dingtalk-card] INPUTING PUT returned 404 Not Found").size(), 1u);
}

TEST_F(DingtalkCards, FeedbackCardGoesToTheRegisteredChatAndCloses) {
  run_void(im::dingtalk::register_reply_context(manager, "s1", context(Kind::Private, "u9")));
  EXPECT_TRUE(run(im::dingtalk::send_feedback_card_task(manager, "s1", "我在，有什么需要帮忙的吗？")));
  const auto all = api.requests();
  std::vector<std::string> calls;
  for (const auto& r : all)
    if (r.path != "/v1.0/oauth2/accessToken") calls.push_back(r.method + " " + r.path);
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /v1.0/card/instances", "POST /v1.0/card/instances/deliver",
                                             "PUT /v1.0/card/instances", "PUT /v1.0/card/streaming",
                                             "PUT /v1.0/card/instances"}));
  const std::string id = body_of(api.requests("POST", kInstances).at(0)).at("outTrackId");
  ASSERT_TRUE(id.starts_with("card_")) << id;
  const auto hex = id.substr(id.rfind('_') + 1);
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body_of(api.requests("PUT", kStream).at(0)).at("content"), "我在，有什么需要帮忙的吗？");
}

TEST_F(DingtalkEmotion, ReplyAndRecallRows) {
  struct Case {
    const char* action;
    int status;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"reply", 0, ""},
      {"recall", 0, ""},
      {"reply", 500, "dingtalk thinking emotion reply failed status=500 Internal Server Error body=down"},
  };
  for (const auto& c : cases) {
    api.set_answer("POST", std::string("/v1.0/robot/emotion/") + c.action, c.status, "down");
    auto done = run(dingtalk::dingtalk_thinking_emotion("robot", c.action, app_key, app_secret, nullptr,
                                                        im::dingtalk::DingtalkThinkingMessage{"m1", "c1"}));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.action;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().full_text(), c.error);
    }
  }
  const auto recalls = api.requests("POST", "/v1.0/robot/emotion/recall");
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(
      recalls.at(0).body,
      R"({"emotionName":"🤔思考中","emotionType":2,"openConversationId":"c1","openMsgId":"m1","robotCode":"robot",)"
      R"("textEmotion":{"backgroundId":"im_bg_1","emotionId":"2659900","emotionName":"🤔思考中","text":"🤔思考中"}})");
}

}  // namespace
}  // namespace tarvo::connector::im_test
