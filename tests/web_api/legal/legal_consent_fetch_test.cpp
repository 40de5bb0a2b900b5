// The web API's legal-requirement reads over the legal-consent client, against the loopback cloud with a
// signed-in account: the paths they build, and every failure as the answer the routes give.
#include "web_api/legal/legal_consent_fetch.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "web_api/cloud/cloud_routes_fixture.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

// A state of its own beside the server's, over the same signed-in login and user scope.
class LegalConsentClient : public CloudRoutes {
 protected:
  void SetUp() override {
    CloudRoutes::SetUp();
    WebApiBootstrap boot;
    auto create = [this] { return auth::AuthManager::create(store_, key_, data_home(), "web-api"); };
    boot.auth = server_->run(async::run_blocking(std::move(create))).value();
    async::block_on(server_->runtime().executor(), boot.auth->restore_cloud_auth());
    state_ = make_web_api_state(std::move(boot), make_host_event_broadcast().first);
    core(*state_).user_storage = user_storage_;
  }
  ApiResult<json> fetch(std::string path) { return server_->run(fetch_legal_consent(state_, std::move(path))); }

  std::shared_ptr<WebApiState> state_;
};

TEST_F(LegalConsentClient, FetchPathsAndAnswers) {
  EXPECT_EQ(legal_pending_path("main", "zh-CN"), "pending?surface=main&locale=zh-CN");
  EXPECT_EQ(legal_status_path("a b/c", "zh CN"), "a%20b%2Fc/status?locale=zh%20CN");
  auto pending = fetch(legal_pending_path("main", "zh-CN"));
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(*pending, json({{"requirements", json::array()}}));

  struct Case {
    int status;
    const char* body;
    int answer;
    std::string message;
  };
  const Case cases[] = {
      {500, "", 500, "协议状态请求失败"},
      {403, R"({"error":{"code":"consent_required","message":"需要同意"}})", 403, "需要同意"},
  };
  for (const auto& c : cases) {
    cloud_->account().queue_path_answer("GET", "/v1/legal/requirements/k/status", c.status, c.body);
    auto got = fetch("k/status");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().http_status(), c.answer);
    EXPECT_EQ(got.error().message, c.message);
  }
  // A key the routes must percent-encode never passes the client's path rule: 502 with its text.
  auto encoded = fetch(legal_status_path("a/b", "zh-CN"));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().http_status(), 502);
  EXPECT_EQ(encoded.error().message, "协议状态请求路径无效");
}

TEST_F(LegalConsentClient, FetchNeedsASignedInUser) {
  user_storage_->deactivate();
  auto got = fetch("pending");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().http_status(), 422);
  EXPECT_EQ(got.error().message, "未登录");
}

}  // namespace
}  // namespace tarvo::web_api::test
