// The indicators a DingTalk turn puts up, against the loopback DingTalk open platform: the card setup (from
// a registered chat or the stored credentials, refused without either, false when the platform refuses the
// card) and the thinking reaction once per turn.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/dingtalk/app_feedback.h"
#include "reply_test_support.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

using nlohmann::json;
using ImTurnIndicators = DingtalkReplyTest;
using Kind = im::dingtalk::DingtalkCardTarget::Kind;

// The steps share one manager and build on each other: first nothing is stored, then credentials
// are, then a chat is registered for a second session. Moving a step changes what the later ones
// find.
TEST_F(ImTurnIndicators, DingtalkCardSetupFindsItsChatOrSaysWhy) {
  // The capture has to exist before the first call, whose message is looked up right after it.
  testing::ProcessLog log("app_lib::connector::im");
  EXPECT_FALSE(run(im::dingtalk::prepare_dingtalk_card(manager, "s1", "r1",
                                                       im::dingtalk::DingtalkCardTarget{Kind::Group, "g"})));
  EXPECT_EQ(log.messages_with("[reply-manager] no credentials or reply target for queued DingTalk turn "
                              "session=s1 run=r1")
                .size(),
            1u);
  // The setup gives up before it sends a request.
  EXPECT_TRUE(api.requests().empty());

  // The stored credentials and the request's target stand in for a registered chat.
  run_void(im::dingtalk::set_reply_credentials(manager, {app_key, app_secret, "robot-9"}));
  EXPECT_FALSE(run(im::dingtalk::prepare_dingtalk_card(manager, "s1", "r1", std::nullopt)))
      << "credentials, no target";
  EXPECT_TRUE(run(im::dingtalk::prepare_dingtalk_card(manager, "s1", "r1",
                                                      im::dingtalk::DingtalkCardTarget{Kind::Group, "g"})));
  auto delivered = api.requests("POST", "/v1.0/card/instances/deliver");
  // Guards the at(0) calls below, which would throw on an empty list.
  ASSERT_EQ(delivered.size(), 1u);
  // The space id is built from the kind and id of the target passed in: Kind::Group with "g" ends
  // in IM_GROUP.g.
  EXPECT_EQ(json::parse(delivered.at(0).body).at("openSpaceId"), "dtv1.card//IM_GROUP.g");
  // The robot code comes from the stored credentials, as the passed target holds only a kind and
  // an id.
  EXPECT_EQ(json::parse(delivered.at(0).body).at("imGroupOpenDeliverModel").at("robotCode"), "robot-9");
  EXPECT_EQ(json::parse(delivered.at(0).body).at("outTrackId"), im::dingtalk::build_card_id("s1", "r1", 0));
  // A setup that falls back on the stored credentials also registers a context for the session.
  EXPECT_EQ(log.messages_with("[reply-manager] registered context for session s1").size(), 1u);
  // at() throws if the turn has no entry, so this checks both that the entry exists and that it
  // starts at 0, the number used in the card id above.
  EXPECT_EQ(manager->card_sequences->value.at(im::dingtalk::dingtalk_turn_key("s1", "r1")), 0u);

  // A registered chat wins over the stored credentials; a card the platform refuses is no card.
  run_void(im::dingtalk::register_reply_context(manager, "s2", context()));
  // Both calls have to fail for the card to be given up: after a failed create the deliver call is
  // still tried, as the logged reconciliation shows.
  api.set_answer("POST", "/v1.0/card/instances", 500, "create down");
  api.set_answer("POST", "/v1.0/card/instances/deliver", 500, "deliver down");
  EXPECT_FALSE(run(im::dingtalk::prepare_dingtalk_card(manager, "s2", "r2", std::nullopt)));
  // The refused card leaves nothing bound to the turn.
  EXPECT_FALSE(bound("s2", "r2"));
  EXPECT_EQ(
      log.messages_with("[reply-manager] card creation failed for session s2, reply will not be sent to "
                        "DingTalk")
          .size(),
      1u);
  // One message carries both failures, the create error first.
  EXPECT_EQ(log.messages_with("AI card create failed: 500 Internal Server Error create down; AI card deliver "
                              "failed during reconciliation: 500 Internal Server Error deliver down")
                .size(),
            1u);
  delivered = api.requests("POST", "/v1.0/card/instances/deliver");
  // The delivery went to user-1 from the registered context, although credentials were still
  // stored and no target was passed.
  EXPECT_EQ(json::parse(delivered.back().body).at("openSpaceId"), "dtv1.card//IM_ROBOT.user-1");
}

// The reaction needs a registered chat whose context names a message to react to. If either is
// absent, the call ends without a request.
TEST_F(ImTurnIndicators, DingtalkThinkingReactionOncePerTurn) {
  run_void(im::dingtalk::add_dingtalk_thinking(manager, "s1", "r1"));
  EXPECT_TRUE(api.requests().empty()) << "no registered chat";
  auto greeting = context();
  greeting.thinking.reset();
  // Uses a session of its own, so that s1 stays unregistered until the next step.
  run_void(im::dingtalk::register_reply_context(manager, "s0", greeting));
  run_void(im::dingtalk::add_dingtalk_thinking(manager, "s0", "r0"));
  EXPECT_TRUE(api.requests().empty()) << "no message to react to";

  testing::ProcessLog log("app_lib::connector::im");
  run_void(im::dingtalk::register_reply_context(manager, "s1", context()));
  // The call made for this same turn before registration did not use up its one reaction, so this
  // one sends the request.
  run_void(im::dingtalk::add_dingtalk_thinking(manager, "s1", "r1"));
  // A repeat for the same session and run sends nothing, which the count of one below proves.
  run_void(im::dingtalk::add_dingtalk_thinking(manager, "s1", "r1"));
  const auto replies = api.requests("POST", "/v1.0/robot/emotion/reply");
  ASSERT_EQ(replies.size(), 1u);
  // json keeps object keys sorted and dump() adds no spaces, so the comparison below is byte for
  // byte and needs the body to be written in that same form.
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
  run_void(im::dingtalk::dingtalk_recall_thinking(manager, "s1", "r1"));
  EXPECT_EQ(api.requests("POST", "/v1.0/robot/emotion/recall").size(), 1u);

  api.set_answer("POST", "/v1.0/robot/emotion/reply", 403, "no");
  // Takes a new run, because r1 has already had its reaction and would send nothing. The refusal
  // ends in a log line with the status and body; the call itself returns normally.
  run_void(im::dingtalk::add_dingtalk_thinking(manager, "s1", "r2"));
  EXPECT_EQ(
      log.messages_with("[dingtalk-thinking] add failed session=s1 run=r2: dingtalk thinking emotion reply "
                        "failed status=403 Forbidden body=no")
          .size(),
      1u);
}

}  // namespace
}  // namespace tarvo::connector::im_test
