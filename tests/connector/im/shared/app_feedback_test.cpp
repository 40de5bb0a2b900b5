// The indicators an IM turn puts up, against the loopback DingTalk open platform and a small Feishu
// open-platform peer: the DingTalk card setup (from a registered chat or the stored credentials, refused
// without either, false when the platform refuses the card), the thinking reaction once per turn, and the
// Feishu "Typing" reaction with its answers, taken down again after the turn.
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/feishu/open_api.h"
#include "connector/im/shared/app_feedback.h"
#include "reply_test_support.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

using nlohmann::json;
using ImTurnIndicators = DingtalkReplyTest;
using Kind = im::shared::DingtalkCardTarget::Kind;

TEST_F(ImTurnIndicators, DingtalkCardSetupFindsItsChatOrSaysWhy) {
  testing::ProcessLog log("app_lib::connector::im");
  EXPECT_FALSE(run(im::shared::prepare_dingtalk_card(manager, "s1", "r1", im::shared::DingtalkCardTarget{Kind::Group, "g"})));
  EXPECT_EQ(log.messages_with("[reply-manager] no credentials or reply target for queued DingTalk turn "
                              "session=s1 run=r1")
                .size(),
            1u);
  EXPECT_TRUE(api.requests().empty());

  // The stored credentials and the request's target stand in for a registered chat.
  run_void(im::shared::set_reply_credentials(manager, {app_key, app_secret, "robot-9"}));
  EXPECT_FALSE(run(im::shared::prepare_dingtalk_card(manager, "s1", "r1", std::nullopt))) << "credentials, no target";
  EXPECT_TRUE(run(im::shared::prepare_dingtalk_card(manager, "s1", "r1", im::shared::DingtalkCardTarget{Kind::Group, "g"})));
  auto delivered = api.requests("POST", "/v1.0/card/instances/deliver");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(json::parse(delivered.at(0).body).at("openSpaceId"), "dtv1.card//IM_GROUP.g");
  EXPECT_EQ(json::parse(delivered.at(0).body).at("imGroupOpenDeliverModel").at("robotCode"), "robot-9");
  EXPECT_EQ(json::parse(delivered.at(0).body).at("outTrackId"), im::shared::build_card_id("s1", "r1", 0));
  EXPECT_EQ(log.messages_with("[reply-manager] registered context for session s1").size(), 1u);
  EXPECT_EQ(manager->card_sequences->value.at(im::shared::dingtalk_turn_key("s1", "r1")), 0u);

  // A registered chat wins over the stored credentials; a card the platform refuses is no card.
  run_void(im::shared::register_reply_context(manager, "s2", context()));
  api.set_answer("POST", "/v1.0/card/instances", 500, "create down");
  api.set_answer("POST", "/v1.0/card/instances/deliver", 500, "deliver down");
  EXPECT_FALSE(run(im::shared::prepare_dingtalk_card(manager, "s2", "r2", std::nullopt)));
  EXPECT_FALSE(bound("s2", "r2"));
  EXPECT_EQ(
      log.messages_with("[reply-manager] card creation failed for session s2, reply will not be sent to "
                        "DingTalk")
          .size(),
      1u);
  EXPECT_EQ(log.messages_with("AI card create failed: 500 Internal Server Error create down; AI card deliver "
                              "failed during reconciliation: 500 Internal Server Error deliver down")
                .size(),
            1u);
  delivered = api.requests("POST", "/v1.0/card/instances/deliver");
  EXPECT_EQ(json::parse(delivered.back().body).at("openSpaceId"), "dtv1.card//IM_ROBOT.user-1");
}

TEST_F(ImTurnIndicators, DingtalkThinkingReactionOncePerTurn) {
  run_void(im::shared::add_dingtalk_thinking(manager, "s1", "r1"));
  EXPECT_TRUE(api.requests().empty()) << "no registered chat";
  auto greeting = context();
  greeting.thinking.reset();
  run_void(im::shared::register_reply_context(manager, "s0", greeting));
  run_void(im::shared::add_dingtalk_thinking(manager, "s0", "r0"));
  EXPECT_TRUE(api.requests().empty()) << "no message to react to";

  testing::ProcessLog log("app_lib::connector::im");
  run_void(im::shared::register_reply_context(manager, "s1", context()));
  run_void(im::shared::add_dingtalk_thinking(manager, "s1", "r1"));
  run_void(im::shared::add_dingtalk_thinking(manager, "s1", "r1"));
  const auto replies = api.requests("POST", "/v1.0/robot/emotion/reply");
  ASSERT_EQ(replies.size(), 1u);
  const json expected = {{"emotionName", "🤔思考中"},
                         {"emotionType", 2},
                         {"openConversationId", "conv-1"},
                         {"openMsgId", "msg-1"},
                         {"robotCode", "robot-1"},
                         {"textEmotion",
                          {{"backgroundId", "im_bg_1"},
                           {"emotionId", "2659900"},
                           {"emotionName", "🤔思考中"},
                           {"text", "🤔思考中"}}}};
  EXPECT_EQ(replies.at(0).body, expected.dump());
  EXPECT_EQ(log.messages_with("[dingtalk-thinking] added session=s1 run=r1").size(), 1u);
  run_void(im::shared::dingtalk_recall_thinking(manager, "s1", "r1"));
  EXPECT_EQ(api.requests("POST", "/v1.0/robot/emotion/recall").size(), 1u);

  api.set_answer("POST", "/v1.0/robot/emotion/reply", 403, "no");
  run_void(im::shared::add_dingtalk_thinking(manager, "s1", "r2"));
  EXPECT_EQ(
      log.messages_with("[dingtalk-thinking] add failed session=s1 run=r2: dingtalk thinking emotion reply "
                        "failed status=403 Forbidden body=no")
          .size(),
      1u);
}

// The Feishu open platform's tenant token and message reactions, with a scripted reaction answer.
class FeishuReactions {
 public:
  FeishuReactions() {
    server.route(
        "POST", "/open-apis/auth/v3/tenant_access_token/internal",
        test::HttpTestServer::text(200, R"({"code":0,"msg":"ok","tenant_access_token":"t-1","expire":7200})",
                                   "application/json"));
    server.route("POST", "/open-apis/im/v1/messages/*",
                 [this](const test::TestRequest&, test::TestExchange& ex) {
                   std::lock_guard lock(mutex);
                   ex.respond(status, answer);
                 });
    server.route("DELETE", "/open-apis/im/v1/messages/*", test::HttpTestServer::text(200, R"({"code":0})"));
  }
  void script(int s, std::string body) {
    std::lock_guard lock(mutex);
    status = s;
    answer = std::move(body);
  }
  std::string base() const {
    std::string url = server.url("/");
    url.pop_back();
    return url;
  }

  std::mutex mutex;
  int status = 200;
  std::string answer;
  test::HttpTestServer server;
};

TEST_F(ImTurnIndicators, FeishuTypingReactionRows) {
  FeishuReactions peer;
  im::feishu::set_feishu_api_base_url(peer.base());
  struct Case {
    const char* what;
    std::string message_id;
    int status;
    std::string answer;
    std::optional<std::string> reaction;  // stored
    std::string log;                      // empty: none
  };
  const Case cases[] = {
      {"blank message id", "  ", 200, "", std::nullopt, ""},
      {"reaction id", "om_1", 200, R"({"code":0,"data":{"reaction_id":"re_1"}})", "re_1",
       "[feishu-thinking] added session=s1 run=r1"},
      {"number as reaction id", "om_2", 200, R"({"code":0,"data":{"reaction_id":7}})", std::nullopt,
       R"([feishu-thinking] add failed session=s1 run=r1: Transient("feishu typing reaction returned no )"
       R"(reaction_id: {\"code\":0,\"data\":{\"reaction_id\":7}}"))"},
      {"refused", "om_3", 400, R"({"code":231001,"msg":"bad"})", std::nullopt,
       "[feishu-thinking] add failed session=s1 run=r1: Transient(\"feishu send failed: status=400 Bad "
       "Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.script(c.status, c.answer);
    auto shared = std::make_shared<im::feishu::FeishuSharedState>();
    shared->session_records["s1"] = {"cli_a", "sec_a", "oc_1", c.message_id};
    testing::ProcessLog log("app_lib::connector::im");
    const std::size_t before = peer.server.requests().size();
    run_void(im::shared::add_feishu_typing_reaction(shared, "s1", "r1"));
    if (c.log.empty()) {
      EXPECT_TRUE(log.records().empty());
      EXPECT_EQ(peer.server.requests().size(), before);
    } else {
      EXPECT_EQ(log.messages_with(c.log).size(), 1u);
      const auto requests = peer.server.requests();
      const auto& post = requests.back();
      EXPECT_EQ(post.path, "/open-apis/im/v1/messages/" + c.message_id + "/reactions");
      EXPECT_EQ(post.header("Authorization"), "Bearer t-1");
      EXPECT_EQ(post.body, R"({"reaction_type":{"emoji_type":"Typing"}})");
    }
    auto stored = shared->typing.find("s1/r1");
    EXPECT_EQ(stored == shared->typing.end() ? std::nullopt : std::optional(stored->second.reaction_id),
              c.reaction);
    if (!c.reaction) continue;
    run_void(im::feishu::feishu_clear_thinking(shared, "s1", "r1"));
    EXPECT_EQ(peer.server.requests().back().method, "DELETE");
    EXPECT_EQ(peer.server.requests().back().path, "/open-apis/im/v1/messages/om_1/reactions/re_1");
    EXPECT_EQ(log.messages_with("[feishu-thinking] deleted session=s1 run=r1").size(), 1u);
    EXPECT_TRUE(shared->typing.empty());
  }
  im::feishu::set_feishu_api_base_url("");
}

}  // namespace
}  // namespace tarvo::connector::im_test
