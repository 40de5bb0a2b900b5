// The DingTalk reply manager: card ids from the turn's digest, cards bound to their run, contexts replaced
// per session, thinking reactions recalled once (and nothing without a record), and the channel stop's
// clear.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "reply_test_support.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

using namespace std::string_literals;
using ReplyManager = DingtalkReplyTest;

// Works out the expected id apart from the code under test: the first 32 hex digits of the text's
// SHA-256 after a fixed prefix.
std::string digest_id(const std::string& text) {
  Sha256 hasher;
  hasher.update(text);
  return "card_run_" + hasher.finish_hex().substr(0, 32);
}

// Pins the exact bytes that are hashed, since another separator or order would give the same turn
// a different card id.
TEST_F(ReplyManager, CardIdsDigestSessionRunAndSequence) {
  const std::string first = im::dingtalk::build_card_id("s1", "im-run-1", 0);
  const std::string second = im::dingtalk::build_card_id("s1", "im-run-1", 1);
  // The s suffix keeps the zero byte. As a plain C string the text would end after "s1". Sequence
  // 0 adds nothing to the digest.
  EXPECT_EQ(first, digest_id("s1\0im-run-1"s));
  // The "1" is joined separately because "\01" in one literal would be read as a single octal
  // escape.
  EXPECT_EQ(second, digest_id("s1\0im-run-1\0"s + "1"));
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    // The prefix has 9 characters and the digest part 32, which makes 41; the hex check therefore
    // starts at position 9.
    ASSERT_EQ(id.size(), 41u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos) << id;
  }
  EXPECT_EQ(im::dingtalk::build_card_id("s1", "im-run-1", 0), first) << "the same turn gives the same id";
}

// The card's own run id decides whether it is bound, not just the key it is stored under. Storing
// under the same key again replaces the card, and registering a second context replaces the first.
TEST_F(ReplyManager, BoundCardsBelongToTheirRunAndContextsAreReplaced) {
  store_card("s1", "r1", card("r-other"));
  EXPECT_FALSE(bound("s1", "r1")) << "a card of another run";
  store_card("s1", "r1", card("r1"));
  EXPECT_TRUE(bound("s1", "r1"));
  EXPECT_FALSE(bound("s1", "r2"));

  run_void(im::dingtalk::register_reply_context(manager, "s1", context()));
  run_void(im::dingtalk::register_reply_context(
      manager, "s1", context(im::dingtalk::DingtalkCardTarget::Kind::Group, "grp")));
  auto stored = run(im::dingtalk::reply_context(manager, "s1"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->target,
            (im::dingtalk::DingtalkCardTarget{im::dingtalk::DingtalkCardTarget::Kind::Group, "grp"}));
}

// Walks a thinking record through its life: no record, one recall, a second recall that finds
// nothing, and a recall the platform refuses.
TEST_F(ReplyManager, ThinkingRecallWithAndWithoutARecord) {
  testing::ProcessLog log("app_lib::connector::im");
  run_void(im::dingtalk::dingtalk_recall_thinking(manager, "s1", "r1"));
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(log.records().empty()) << "nothing to recall, nothing logged";

  // The record is filed under the turn key made from session and run, and the recall finds it by
  // the same pair.
  run_void(im::dingtalk::record_dingtalk_thinking(manager, im::dingtalk::dingtalk_turn_key("s1", "r1"),
                                                  context()));
  run_void(im::dingtalk::dingtalk_recall_thinking(manager, "s1", "r1"));
  const auto recalls = api.requests("POST", "/v1.0/robot/emotion/recall");
  ASSERT_EQ(recalls.size(), 1u);
  const auto body = nlohmann::json::parse(recalls.at(0).body);
  // The message and conversation ids come from the thinking message in the recorded context, and
  // the robot code from the context itself.
  EXPECT_EQ(body.at("openMsgId"), "msg-1");
  EXPECT_EQ(body.at("openConversationId"), "conv-1");
  EXPECT_EQ(body.at("robotCode"), "robot-1");
  EXPECT_EQ(log.messages_with("[dingtalk-thinking] recalled session=s1 run=r1").size(), 1u);
  run_void(im::dingtalk::dingtalk_recall_thinking(manager, "s1", "r1"));
  EXPECT_EQ(api.requests("POST", "/v1.0/robot/emotion/recall").size(), 1u)
      << "the record went with the recall";

  // A new run is used because the record of r1 is gone. The failure shows as a log line with the
  // status and body, not as a result handed to the caller.
  api.set_answer("POST", "/v1.0/robot/emotion/recall", 500, "nope");
  run_void(im::dingtalk::record_dingtalk_thinking(manager, im::dingtalk::dingtalk_turn_key("s1", "r2"),
                                                  context()));
  run_void(im::dingtalk::dingtalk_recall_thinking(manager, "s1", "r2"));
  EXPECT_EQ(
      log.messages_with("[dingtalk-thinking] recall failed session=s1 run=r2: dingtalk thinking emotion "
                        "recall failed status=500 Internal Server Error body=nope")
          .size(),
      1u);
}

TEST_F(ReplyManager, ClearEmptiesEveryTurnAndTheFeedbackCardFindsNoContext) {
  store_card("s1", "r1", card("r1"));
  run_void(im::dingtalk::register_reply_context(manager, "s1", context()));
  run_void(im::dingtalk::set_reply_credentials(manager, {app_key, app_secret, "robot-1"}));
  // Set by hand to show that clearing drops the credentials but leaves the token override alone.
  manager->token_override->token = "kept";
  run_void(im::dingtalk::clear_reply_manager(manager));
  EXPECT_FALSE(bound("s1", "r1"));
  EXPECT_FALSE(manager->credentials->value);
  EXPECT_EQ(manager->token_override->token, std::optional<std::string>("kept"));
  testing::ProcessLog log("app_lib::connector::im");
  // The context registered above went with the clear, so the card is refused and logged before a
  // request is made.
  EXPECT_FALSE(run(im::dingtalk::send_feedback_card_task(manager, "s1", "我在，有什么需要帮忙的吗？")));
  EXPECT_EQ(log.messages_with("[reply-manager] no cached credentials for feedback card session=s1").size(),
            1u);
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace tarvo::connector::im_test
