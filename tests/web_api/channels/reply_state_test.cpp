// A DingTalk IM turn with the running channel's reply manager, over the real pending queue and run road
// with a recording connector and the loopback DingTalk open platform: the turn's AI card is created and
// delivered before the model answers and the answer goes as the card's final chunk; a card the platform
// refuses leaves the answer to go as Markdown. Notices go as feedback cards while the manager runs.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/uuid.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/token.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/recording_connector.h"
#include "support/wait.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/dingtalk/dingtalk_reply_state.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

using runs_test::RunsHarness;
namespace im = connector::im;

class ImTurnIndicators : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    connector::im::dingtalk::set_dingtalk_api_base_url(api.url());
  }
  void TearDown() override {
    connector::im::dingtalk::set_dingtalk_api_base_url("");
    FreshHomeTest::TearDown();
  }
  tarvo::test::DingtalkOpenApiFixture api;
};

runtime::pending::PendingChatRequest dingtalk_request(const std::string& session) {
  runtime::pending::PendingChatRequest request = runtime::pending::new_pending_chat_request(session, "hi", {});
  request.message_id = "im-run-" + new_uuid_v4_text();
  runtime::events::output_binding::Im binding;
  binding.platform = connector::im::dingtalk::kDingtalkPlatform;
  binding.target = runtime::events::ImReplyTarget{session, "cid-group"};
  request.output_binding = binding;
  return request;
}

TEST_F(ImTurnIndicators, DingtalkTurnStreamsIntoItsCardOrFallsBackToMarkdown) {
  struct Case {
    const char* what;
    bool card_refused;
    im::shared::OutboundMessage sent;
  };
  const Case cases[] = {
      {"card created", false, im::shared::outbound::AiCardChunk{"T", true}},
      {"card refused", true, im::shared::outbound::Markdown{"T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tarvo::test::DingtalkOpenApiFixture api;
    connector::im::dingtalk::set_dingtalk_api_base_url(api.url());
    RunsHarness h;
    h.make_conversation("c1");
    {
      std::lock_guard lock(h.turns().mutex);
      h.turns().results["c1"] = "T";
    }
    auto manager = im::dingtalk::new_reply_manager();
    const std::string app = "app-" + new_uuid_v4_text();
    (void)h.server().run(swap_dingtalk_reply_manager(h.api(), manager));
    (void)h.server().run([](std::shared_ptr<im::dingtalk::ReplyManager> m,
                            std::string key) -> async::Task<bool> {
      im::dingtalk::DingtalkReplyContext context{{im::dingtalk::DingtalkCardTarget::Kind::Group, "cid-group"},
                                                 key,
                                                 "secret",
                                                 "robot-1",
                                                 im::dingtalk::DingtalkThinkingMessage{"msg-1", "cid-group"}};
      co_await im::dingtalk::register_reply_context(m, "c1", context);
      co_return true;
    }(manager, app));
    const int refused = c.card_refused ? 500 : 0;
    api.set_answer("POST", "/v1.0/card/instances", refused);
    api.set_answer("POST", "/v1.0/card/instances/deliver", refused);

    auto connector = std::make_shared<tarvo::test::RecordingConnector>(connector::im::dingtalk::kDingtalkPlatform);
    auto gate = h.turns().hold("c1");
    const auto request = dingtalk_request("c1");
    std::thread turn([&] { (void)h.server().run(run_im_turn(request, h.api(), connector, nullptr)); });
    ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
    // Before the model answers: the card was delivered and the thinking reaction put up.
    EXPECT_EQ(api.requests("POST", "/v1.0/card/instances/deliver").size(), 1u);
    EXPECT_EQ(api.requests("POST", "/v1.0/robot/emotion/reply").size(), 1u);
    EXPECT_TRUE(connector->sent().empty());
    h.turns().release("c1");
    turn.join();
    ASSERT_EQ(connector->sent().size(), 1u);
    EXPECT_EQ(connector->sent().at(0).second, c.sent);
    EXPECT_EQ(api.requests("POST", "/v1.0/robot/emotion/recall").size(), 1u) << "taken down after the turn";
    const auto delivered =
        nlohmann::json::parse(api.requests("POST", "/v1.0/card/instances/deliver").at(0).body);
    EXPECT_EQ(delivered.at("outTrackId"), im::dingtalk::build_card_id("c1", request.message_id, 0));
    EXPECT_EQ(delivered.at("openSpaceId"), "dtv1.card//IM_GROUP.cid-group");
    (void)h.server().run(swap_dingtalk_reply_manager(h.api(), nullptr));
  }
}

TEST_F(ImTurnIndicators, NoticesGoAsFeedbackCardsOnlyWhileAManagerRuns) {
  RunsHarness h;
  auto cards = im_feedback_cards(*h.api(), connector::im::dingtalk::kDingtalkPlatform);
  ASSERT_TRUE(cards);
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(connector::im::dingtalk::kDingtalkPlatform);
  const runtime::events::ImReplyTarget target{"c1", "cid"};
  (void)h.server().run([](auto c, auto t, auto f) -> async::Task<bool> {
    co_await send_im_notice(c, t, "稍等", f);
    co_return true;
  }(connector, target, cards));
  ASSERT_EQ(connector->sent().size(), 1u) << "no manager: the notice goes as a text";
  EXPECT_EQ(connector->sent().at(0).second, im::shared::OutboundMessage(im::shared::outbound::Text{"稍等"}));

  auto manager = im::dingtalk::new_reply_manager();
  (void)h.server().run(swap_dingtalk_reply_manager(h.api(), manager));
  (void)h.server().run(
      [](std::shared_ptr<im::dingtalk::ReplyManager> m, std::string key) -> async::Task<bool> {
        im::dingtalk::DingtalkReplyContext context{
            {im::dingtalk::DingtalkCardTarget::Kind::Private, "u1"}, key, "s", "robot", {}};
        co_await im::dingtalk::register_reply_context(m, "c1", context);
        co_return true;
      }(manager, "app-" + new_uuid_v4_text()));
  (void)h.server().run([](auto c, auto t, auto f) -> async::Task<bool> {
    co_await send_im_notice(c, t, "稍等", f);
    co_return true;
  }(connector, target, cards));
  EXPECT_EQ(connector->sent().size(), 1u) << "nothing more through the connector";
  const auto streamed = api.requests("PUT", "/v1.0/card/streaming");
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(streamed.at(0).body).at("content"), "稍等");
  EXPECT_EQ(api.requests("PUT", "/v1.0/card/instances").size(), 2u) << "inputting, then finished";
  const auto created = api.requests("POST", "/v1.0/card/instances");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(
      nlohmann::json::parse(created.at(0).body).at("outTrackId").get<std::string>().starts_with("card_"));
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
