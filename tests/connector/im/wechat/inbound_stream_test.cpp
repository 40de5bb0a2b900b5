// The inbound stream: each message's context token lands in both tables before the message is handed on,
// in order, and the stream ends after the last queued message once the long poll is gone.
#include "connector/im/wechat/inbound_stream.h"

#include <gtest/gtest.h>

#include "connector/im/shared/im_test_support.h"

namespace tarvo::connector::im::wechat_test {
namespace {

using namespace wechat;

using WechatInboundStream = connector::im_test::RuntimeHomeTest;

WechatInboundMessage from(std::string user, std::optional<std::string> token, std::string text) {
  WechatInboundMessage m;
  m.message.sender_id = std::move(user);
  m.message.text = std::move(text);
  m.context_token = std::move(token);
  return m;
}

TEST_F(WechatInboundStream, TokensFollowEachMessageInOrder) {
  auto users = std::make_shared<UserContextTokens>();
  auto sessions = std::make_shared<SessionTargets>();
  sessions->targets = {{"s1", {"alice", "old"}},
                       {"s2", {"alice", std::nullopt}},
                       {"s3", {"bob", "b0"}},
                       {"s4", {"Alice", "keep"}}};
  auto [tx, rx] = async::make_channel<WechatInboundMessage>(8);
  wechat::WechatInboundStream stream(std::move(rx), users, sessions);
  struct Step {
    WechatInboundMessage message;
    std::map<std::string, std::string> users;
    std::map<std::string, SessionTarget> targets;
  };
  const Step steps[] = {
      {from("alice", "t1", "one"),
       {{"alice", "t1"}},
       {{"s1", {"alice", "t1"}}, {"s2", {"alice", "t1"}}, {"s3", {"bob", "b0"}}, {"s4", {"Alice", "keep"}}}},
      {from("alice", std::nullopt, "two"),  // clears both targets, keeps the user's entry
       {{"alice", "t1"}},
       {{"s1", {"alice", std::nullopt}},
        {"s2", {"alice", std::nullopt}},
        {"s3", {"bob", "b0"}},
        {"s4", {"Alice", "keep"}}}},
      {from("carol", "c1", "three"),  // no target of hers: no target changes
       {{"alice", "t1"}, {"carol", "c1"}},
       {{"s1", {"alice", std::nullopt}},
        {"s2", {"alice", std::nullopt}},
        {"s3", {"bob", "b0"}},
        {"s4", {"Alice", "keep"}}}},
  };
  {
    auto sender = std::move(tx);
    for (const auto& step : steps) ASSERT_TRUE(sender.try_send(step.message));
  }  // the long poll is gone; what it queued still comes out
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message.message.text);
    auto got = run(stream.next());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, step.message);
    EXPECT_EQ(users->tokens, step.users);
    EXPECT_EQ(sessions->targets, step.targets);
  }
  EXPECT_EQ(run(stream.next()), std::nullopt);
}

}  // namespace
}  // namespace tarvo::connector::im::wechat_test
