// The login ending in the middle of a chat run, through the console program against the loopback cloud:
// the gateway refuses the run's session key (a 401 whatever its words), the program renews the key once and
// runs the turn again once when it took; when the key cannot be renewed, or the renewed key is refused as
// well, the run ends as the expired login ("登录已过期"), never as a failure of the model.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
using tarvo::test::AccountEndpoint;
using tarvo::test::GatewayEvent;
using tarvo::test::GatewayScript;

constexpr auto kRunLimit = std::chrono::seconds(60);
// The gateway's refusal in words the key check does not look for: only its status says what it is.
constexpr const char* kRefusal = R"({"error":{"code":"token_rejected","message":"credential no longer accepted"}})";
constexpr const char* kExpired = R"({"error":{"type":"authentication_error","message":"Token expired"}})";

GatewayScript refusal() {
  GatewayScript s;
  s.status = 401;
  s.body = kRefusal;
  s.streamed_only = true;
  return s;
}

GatewayScript answer(const std::string& text) {
  GatewayScript s;
  s.streamed_only = true;
  s.events = {GatewayEvent{"content.delta", json{{"delta", text}}.dump()},
              GatewayEvent{"response.completed", R"({"stop_reason":"end_turn","usage":{"input":5,"output":2}})"}};
  return s;
}

class GatewayExpiryShown : public ::testing::Test {
 protected:
  GatewayExpiryShown() {
    cloud_.account().accept_login("alice", "pw");
    laid_ = platform::Command("sh")
                .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                       (xdg_.path() / "vostrand-runtimes").string(), "1.0.0"})
                .output()
                .map([](const platform::CompletedOutput& o) { return o.status.success(); })
                .value_or(false);
  }
  std::unique_ptr<WebApiProgram> start() {
    return std::make_unique<WebApiProgram>(home_.path(), data_.path(), std::nullopt,
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                               {"TARVO_CLOUD_OPS_URL", cloud_.base_url()},
                                               {"XDG_DATA_HOME", xdg_.path().string()}});
  }
  static json call(WebApiProgram& p, net::HttpMethod method, const std::string& path,
                   std::optional<json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, p.url("/api/v1" + path));
    if (body) r.json(body->dump());
    auto answer = p.send(std::move(r));
    EXPECT_EQ(answer.status(), 200) << path << ": " << answer.text();
    return json::parse(answer.text(), nullptr, false);
  }
  std::size_t streamed_requests() {
    std::size_t n = 0;
    for (const auto& b : cloud_.gateway_bodies())
      if (b.value("stream", false)) ++n;
    return n;
  }
  std::vector<std::string> streamed_keys() {
    std::vector<std::string> keys;
    for (const auto& r : cloud_.gateway_requests())
      if (json::parse(r.body, nullptr, false).value("stream", false)) keys.push_back(r.header("Authorization"));
    return keys;
  }

  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_, data_, xdg_;
  bool laid_ = false;
};

TEST_F(GatewayExpiryShown, ARefusedKeyIsRenewedOnceAndTheTurnRunsAgainOnceElseTheRunEndsAsTheExpiredLogin) {
  ASSERT_TRUE(laid_) << "the managed runtimes could not be laid out";
  struct Case {
    const char* what;
    std::vector<GatewayScript> gateway;  // the streamed turn requests' answers, in order
    bool renewal_refused;                // the account service gives no new key (nor a new access token)
    const char* status;                  // the run's end
    std::size_t streamed;                // the model requests the turn made
    const char* answer;                  // in the stored answer ("" for none)
  };
  const Case cases[] = {
      {"the renewed key takes: the turn runs once more and answers", {refusal(), answer("续上的回答")}, false,
       "succeeded", 2, "续上的回答"},
      {"the renewed key is refused too: the expired login", {refusal(), refusal()}, false, "failed", 2, ""},
      // Last: the login is over after it.
      {"no key can be had any more: the expired login", {refusal()}, true, "failed", 1, ""},
  };
  auto program = start();
  call(*program, net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t streamed_before = streamed_requests();
    for (auto script : c.gateway) cloud_.queue_gateway_script(std::move(script));
    if (c.renewal_refused) {
      cloud_.account().set_mode(AccountEndpoint::SessionKeys, tarvo::test::AccountMode::Reject401);
      cloud_.account().set_mode(AccountEndpoint::Refresh, tarvo::test::AccountMode::Reject401);
    }
    const std::size_t keys_before = cloud_.account().count(AccountEndpoint::SessionKeys);

    const std::string id = call(*program, net::HttpMethod::post, "/conversations").value("id", "");
    ASSERT_FALSE(id.empty());
    const json posted = call(*program, net::HttpMethod::post, "/conversations/" + id + "/runs", json{{"content", "你好"}});
    const std::string run_id = posted.value("runId", "");
    ASSERT_FALSE(run_id.empty()) << posted.dump();
    json record;
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          record = call(*program, net::HttpMethod::get, "/runs/" + run_id);
          const std::string status = record.value("status", "running");
          return status != "running" && status != "queued";
        },
        kRunLimit))
        << record.dump();

    EXPECT_EQ(record.value("status", ""), c.status) << record.dump();
    EXPECT_EQ(streamed_requests() - streamed_before, c.streamed) << "the turn is run again once, and only then";
    // One renewal of the key after the refusal, never a loop of them.
    EXPECT_EQ(cloud_.account().count(AccountEndpoint::SessionKeys) - keys_before, 1u);
    const json messages = call(*program, net::HttpMethod::get, "/conversations/" + id + "/messages");
    const std::string shown = messages.dump() + record.dump();
    EXPECT_EQ(shown.find("AI 服务暂时无法响应"), std::string::npos) << shown;
    if (std::string(c.status) == "failed") {
      EXPECT_NE(record.value("error", json()).dump().find("登录已过期"), std::string::npos) << record.dump();
      EXPECT_NE(messages.dump().find("登录已过期"), std::string::npos) << messages.dump();
    } else {
      EXPECT_NE(messages.dump().find(c.answer), std::string::npos) << messages.dump();
      const auto keys = streamed_keys();
      ASSERT_GE(keys.size(), 2u);
      EXPECT_NE(keys[keys.size() - 1], keys[keys.size() - 2]) << "the turn ran again under the renewed key";
    }
  }
  ASSERT_TRUE(program->interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
