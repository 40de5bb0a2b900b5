#pragma once
// What the DingTalk reply-state suites share: a runtime, the loopback DingTalk open platform as the open
// API's base, app credentials of the test's own (the token registry lives for the whole program, so each
// test's app is new to it), a reply manager on a manual clock, and cards and contexts to start from.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "common/uuid.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/im_test_support.h"
#include "support/im/dingtalk_open_api_fixture.h"

namespace tarvo::connector::im_test {

// The card routes of the open platform the card suites read, and a request's JSON body.
inline constexpr const char* kInstances = "/v1.0/card/instances";
inline constexpr const char* kStream = "/v1.0/card/streaming";
inline nlohmann::json body_of(const test::TestRequest& request) {
  return nlohmann::json::parse(request.body);
}

class DingtalkReplyTest : public RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    im::dingtalk::set_dingtalk_api_base_url(api.url());
    manager = im::dingtalk::new_reply_manager(clock);
  }
  void TearDown() override {
    RuntimeHomeTest::TearDown();
    im::dingtalk::set_dingtalk_api_base_url("");
  }

  im::dingtalk::DingtalkReplyContext context(
      im::dingtalk::DingtalkCardTarget::Kind kind = im::dingtalk::DingtalkCardTarget::Kind::Private,
      std::string id = "user-1") const {
    return im::dingtalk::DingtalkReplyContext{{kind, std::move(id)},
                                              app_key,
                                              app_secret,
                                              "robot-1",
                                              im::dingtalk::DingtalkThinkingMessage{"msg-1", "conv-1"}};
  }
  im::dingtalk::ActiveCard card(std::string run_id, std::optional<std::string> card_id = "card-x") const {
    im::dingtalk::ActiveCard c;
    c.client_id = app_key;
    c.client_secret = app_secret;
    c.run_id = std::move(run_id);
    c.card_id = std::move(card_id);
    return c;
  }
  void store_card(const std::string& session, const std::string& run, im::dingtalk::ActiveCard c) {
    run_void(im::dingtalk::store_active_card(manager, im::dingtalk::dingtalk_turn_key(session, run),
                                             std::move(c)));
  }
  bool bound(const std::string& session, const std::string& run_id) {
    return run(im::dingtalk::has_bound_card(manager, session, run_id));
  }

  test::DingtalkOpenApiFixture api;
  std::string app_key = "app-" + new_uuid_v4_text();
  std::string app_secret = "secret-1";
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<im::dingtalk::ReplyManager> manager;
};

}  // namespace tarvo::connector::im_test
