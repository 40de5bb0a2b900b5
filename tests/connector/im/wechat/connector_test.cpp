// The connector's send against the loopback iLink service: where a reply goes, which token it carries,
// what is never sent, and every failure as its caller sees it.
#include "connector/im/wechat/connector.h"

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "common/json.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/wechat/ilink_request.h"
#include "support/im/ilink_fixture.h"

namespace tarvo::connector::im::wechat_test {
namespace {

using namespace wechat;

class WechatSend : public connector::im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    WechatConnectorSettings settings{"tok", "bot1", "self1", ilink_.base_url() + "//", "app", "1.0.6", {}};
    connector_ =
        std::make_shared<WechatConnector>(settings, net::HttpClient(wechat_registration_user_agent({})),
                                          [](shared::ChannelState, std::optional<std::string>) {});
    connector_->session_targets()->targets = {{"s1", {"u1", "c1"}}, {"s2", {"u2", std::nullopt}}};
    connector_->context_tokens()->tokens = {{"u2", "c2"}, {"u9", "c9"}};
  }
  shared::ConnectorResult<void> send(std::string session, std::string key, shared::OutboundMessage message) {
    return run_boxed(connector_->send(runtime::events::ImReplyTarget{std::move(session), std::move(key)},
                                      std::move(message)));
  }
  std::vector<nlohmann::json> sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : ilink_.requests_to("/ilink/bot/sendmessage")) out.push_back(*parse_json(r.body));
    return out;
  }

  test::IlinkFixture ilink_;
  std::shared_ptr<WechatConnector> connector_;
};

TEST_F(WechatSend, WhereRepliesGoAndTheirToken) {
  struct Case {
    std::string session;
    std::string key;
    std::string to;
    std::optional<std::string> token;
  };
  const Case cases[] = {{"s1", "", "u1", "c1"},
                        {"s1", "other", "other", "c1"},
                        // The session's own latest message came without a token.
                        {"s2", "", "u2", std::nullopt},
                        // A session this life has no message of answers with the user's latest token.
                        {"nobody", "u9", "u9", "c9"},
                        {"nobody", "u8", "u8", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.key);
    ASSERT_TRUE(send(c.session, c.key, shared::outbound::Markdown{"**hi**"}));
    const auto body = sent().back();
    const auto& msg = body["msg"];
    EXPECT_EQ(msg["to_user_id"], c.to);
    EXPECT_EQ(msg["from_user_id"], "");
    EXPECT_EQ(msg["message_type"], 2);
    EXPECT_EQ(msg["message_state"], 2);
    EXPECT_EQ(msg["item_list"], nlohmann::json::parse(R"([{"text_item":{"text":"**hi**"},"type":1}])"));
    EXPECT_EQ(msg.contains("context_token"), c.token.has_value());
    if (c.token) {
      EXPECT_EQ(msg["context_token"], *c.token);
    }
    EXPECT_EQ(msg["client_id"].get<std::string>().rfind("tarvo-", 0), 0u);
    EXPECT_EQ(msg["client_id"].get<std::string>().size(), 6u + 36u);
    EXPECT_EQ(body["base_info"], nlohmann::json::parse(R"({"channel_version":"1.0.6"})"));
  }
  const auto requests = ilink_.requests_to("/ilink/bot/sendmessage");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].body.find("\"msg\":{\"from_user_id\""), 1u);  // members in their order
  EXPECT_NE(sent()[0]["msg"]["client_id"], sent()[1]["msg"]["client_id"]);
}

// A reply in the next life (a notice for a message a kill cut, after a restart or a switch) carries the token
// the platform issued with that user's message before: the poll state keeps it; another bot's file does not
// count, and a token this life already has is not replaced by an older one.
TEST_F(WechatSend, ARepliesTokenFromThePreviousLife) {
  const auto file = home() / "channels" / "wechat" / kWechatPollStateFile;
  struct Row {
    const char* what;
    std::string bot;
    std::optional<std::string> token;
  };
  const Row rows[] = {{"this bot's", "bot1", "c-before"}, {"another bot's", "bot2", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WechatPollState state;
    state.bot_id = row.bot;
    state.cursor = "c1";
    state.context_tokens = {{"u7", "c-before"}, {"u9", "c-older"}};
    ASSERT_TRUE(save_wechat_poll_state(file, state));
    WechatConnectorSettings settings{"tok", "bot1", "self1", ilink_.base_url(), "app", "1.0.6", file};
    auto next_life = std::make_shared<WechatConnector>(settings, net::HttpClient(wechat_registration_user_agent({})),
                                                       [](shared::ChannelState, std::optional<std::string>) {});
    next_life->context_tokens()->tokens = {{"u9", "c-now"}};
    CancelToken cancel;
    ASSERT_TRUE(run_boxed(next_life->launch(cancel)));
    ASSERT_TRUE(run_boxed(next_life->send(runtime::events::ImReplyTarget{"s-then", "u7"},
                                          shared::outbound::Text{"interrupted"})));
    const auto msg = sent().back()["msg"];
    EXPECT_EQ(msg.contains("context_token"), row.token.has_value()) << msg.dump();
    if (row.token) {
      EXPECT_EQ(msg["context_token"], *row.token);
    }
    ASSERT_TRUE(run_boxed(next_life->send(runtime::events::ImReplyTarget{"s-then", "u9"},
                                          shared::outbound::Text{"interrupted"})));
    EXPECT_EQ(sent().back()["msg"]["context_token"], "c-now");
    cancel.cancel();
  }
}

TEST_F(WechatSend, WhatIsNeverSent) {
  const shared::OutboundMessage quiet[] = {shared::outbound::AiCardChunk{"part", false},
                                           shared::outbound::AiCardChunk{"", true},
                                           shared::outbound::Text{" \n\t "}, shared::outbound::Markdown{""}};
  for (const auto& message : quiet) EXPECT_TRUE(send("s1", "", message));
  EXPECT_TRUE(sent().empty());
  for (const auto& message : quiet) {  // the chat is resolved first
    auto got = send("nobody", "", message);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              shared::ConnectorError::fatal("WechatConnector::send no session target for nobody"));
  }
  ASSERT_TRUE(send("s1", "", shared::outbound::AiCardFail{}));
  EXPECT_EQ(sent().back()["msg"]["item_list"][0]["text_item"]["text"], "❌ 处理失败，请重试");
}

TEST_F(WechatSend, Failures) {
  ilink_.push_send_reply(500, "busy");
  ilink_.push_send_reply(403, R"({"ret":-2,"errmsg":"no permission"})");
  ilink_.push_send_reply(200, R"({"ret":-14,"errmsg":"session timeout"})");
  ilink_.push_send_reply(200, R"({"ret":0,"errcode":40001})");
  ilink_.push_send_reply(200, R"({"ret":0,"errcode":0})");
  ilink_.push_send_reply(200, "ok");
  using Kind = shared::ConnectorError::Kind;
  struct Want {
    std::optional<std::string> error;
    Kind kind = Kind::Transient;
    // A 403, or a code the platform gives as its final word on the message: nothing will reach that user.
    bool chat_refuses = false;
  };
  const Want expected[] = {
      {"wechat send: wechat sendMessage HTTP 500 Internal Server Error: busy"},
      {R"(wechat send: wechat sendMessage HTTP 403 Forbidden: {"ret":-2,"errmsg":"no permission"})",
       Kind::Transient, true},
      {"wechat send: wechat sendMessage ret=-14 errcode=none: session timeout", Kind::AuthExpired},
      {"wechat send: wechat sendMessage ret=0 errcode=40001", Kind::Fatal, true},
      {std::nullopt},
      {std::nullopt}};
  for (const auto& want : expected) {
    auto got = send("s1", "", shared::outbound::Text{"x"});
    if (!want.error) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    shared::ConnectorError error{want.kind, *want.error};
    error.chat_refuses = want.chat_refuses;
    EXPECT_EQ(got.error(), error);
  }
  auto begin = run_boxed(connector_->begin_registration());
  EXPECT_EQ(begin.error(),
            shared::ConnectorError::not_supported(
                "wechat trait-level begin_registration (use manager.begin_wechat_registration)"));
  auto poll = run_boxed(connector_->poll_registration("d"));
  EXPECT_EQ(poll.error(), shared::ConnectorError::not_supported(
                              "wechat trait-level poll_registration (use manager.poll_wechat_registration)"));
  EXPECT_TRUE(run_boxed(connector_->stop()));
}

}  // namespace
}  // namespace tarvo::connector::im::wechat_test
