// The one guard every cloud-storage route goes through, against the loopback cloud: which account a request
// works for, the checks around the session step, and how the cloud's failures become answers.
#include "web_api/cloud/cloud_storage_ops.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace cs = server::cloud_storage;
using json = nlohmann::json;

class CloudRouteGuard : public CloudRoutes {};

// Each error goes through both mappings. They agree on what the cloud answered and differ for a
// transport failure, which is 502 from one and 422 from the other.
TEST_F(CloudRouteGuard, CloudFailuresMapToTheirStatusOrTheirStep) {
  struct Row {
    const char* name;
    cs::CloudError error;
    std::uint16_t http_status;   // api_error_from_cloud_http
    std::uint16_t error_status;  // api_error_from_cloud_error
    std::optional<std::string> code;
  };
  // Two levels: "could not connect" wraps "connection refused". The answer may carry the outer
  // text alone, which shows that the cause is left out.
  Error transport("connection refused");
  transport = Error("could not connect", transport);
  // 1200 and 99 lie outside 100 to 999 and become 502, while 404 passes through. The code is kept
  // even when the status is replaced, as "x" is for 99.
  const Row rows[] = {
      {"a cloud 404", cs::CloudError::from(cs::CloudStorageHttpError{404, "not_found", "没有", "rid"}), 404,
       404, "not_found"},
      {"a status above 999", cs::CloudError::from(cs::CloudStorageHttpError{1200, std::nullopt, "怪", {}}),
       502, 502, std::nullopt},
      {"a status below 100", cs::CloudError::from(cs::CloudStorageHttpError{99, "x", "怪", {}}), 502, 502,
       "x"},
      {"a transport failure", cs::CloudError::from(transport), 502, 422, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ApiError http = api_error_from_cloud_http(row.error);
    const ApiError before = api_error_from_cloud_error(row.error);
    EXPECT_EQ(http.http_status(), row.http_status);
    EXPECT_EQ(before.http_status(), row.error_status);
    EXPECT_EQ(api_error_code(http), row.code);
    // The message alone: never the request id, never the chain of causes.
    const std::string expected = row.error.gateway ? row.error.gateway->message : "could not connect";
    EXPECT_EQ(http.message, expected);
    EXPECT_EQ(before.message, expected);
    EXPECT_EQ(http.retry_after_seconds, 0u);
  }
}

TEST_F(CloudRouteGuard, LocalFolderOfAnotherAccountThanTheCloudLogin) {
  // Changes the storage object the running server shares, so the server sees it at once. The
  // folder now belongs to user 8 while the cloud login is still user 7 of the same tenant.
  user_storage_->deactivate();
  ASSERT_TRUE(user_storage_->activate(42, 8));
  for (const char* route : {"/cloud-storage/items", "/cloud-storage/items/i1", "/cloud-storage/changes"}) {
    SCOPED_TRACE(route);
    auto r = send(net::HttpMethod::get, route);
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(r.text(), R"({"error":"账号与本地用户目录不一致，已取消云端操作"})");
  }
  auto lease = send(net::HttpMethod::post, "/cloud-storage/execution-leases", "{}");
  EXPECT_EQ(lease.text(), R"({"error":"账号与本地用户目录不一致，已取消云端操作"})");
  // Covers the three reads and the lease call together: the mismatch is found before anything goes
  // to the cloud-storage API.
  EXPECT_TRUE(storage_requests().empty());
}

TEST_F(CloudRouteGuard, SignOutWhileTheSessionKeyIsFetched) {
  // A login whose key is due for renewal, restored by a new server: its first cloud call mints a key.
  ASSERT_EQ(send(net::HttpMethod::del, "/account/session").status(), 200);
  cloud_->account().set_session_key_shape(30, std::chrono::seconds(30));
  ASSERT_EQ(
      send(net::HttpMethod::post, "/account/session", R"({"username":"alice","password":"pw"})").status(),
      200);
  // Activates the account's scope at the start, since nobody signs in through this server. It also
  // replaces user_storage_, so the thread below must start after this call to deactivate the right
  // one.
  start_server(true);
  // Earlier calls for keys are in the count too, so the thread waits for one more than this.
  const auto minted = cloud_->account().count(tarvo::test::AccountEndpoint::SessionKeys);
  // Holds the key's answer back for three seconds, so that the scope can be deactivated while the
  // request is still waiting for it.
  cloud_->account().set_delay(tarvo::test::AccountEndpoint::SessionKeys, std::chrono::seconds(3));
  bool reached = false;
  // Deactivates the scope even if the wait times out, and the ASSERT after the join then tells
  // why. The main thread reads reached only after that join, so the two never touch it at once.
  std::thread sign_out([&] {
    reached = cloud_->account().wait_for_calls(tarvo::test::AccountEndpoint::SessionKeys, minted + 1,
                                               std::chrono::seconds(30));
    user_storage_->deactivate();
  });
  auto r = send(net::HttpMethod::get, "/cloud-storage/items");
  sign_out.join();
  ASSERT_TRUE(reached) << "the session key was never asked for";
  // Either of two messages is accepted, because the switch may be noticed at different points of
  // the request. In both cases nothing may reach the storage API.
  EXPECT_EQ(r.status(), 422);
  const std::string error = json::parse(r.text())["error"];
  EXPECT_TRUE(error == "账号已切换，已取消旧账号的云端操作" ||
              error == "账号已切换，已取消旧账号的云同步请求")
      << error;
  EXPECT_TRUE(storage_requests().empty());
}

TEST_F(CloudRouteGuard, UnreachableCloudAnswers502WithoutCode) {
  // The key is cached from the sign-in; only the storage request meets the closed port.
  cloud_env_.reset();
  // The old environment has already ended here. With the assignment alone, the new one would be
  // built first and the old one destroyed after it.
  cloud_env_ =
      std::make_unique<tarvo::test::ScopedCloudEnv>(tarvo::test::AccountApiFixture::unreachable_base_url());
  auto r = send(net::HttpMethod::get, "/cloud-storage/changes");
  EXPECT_EQ(r.status(), 502);
  auto body = json::parse(r.text());
  EXPECT_FALSE(body.contains("code"));
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_FALSE(body.contains("retryAfterSeconds"));
}

// The fixture is signed in, so the refusal comes from the Origin header and not from a missing
// login.
TEST_F(CloudRouteGuard, ForeignOriginIsRefusedBeforeAnything) {
  auto r =
      send(net::HttpMethod::get, "/cloud-storage/items", std::nullopt, {{"Origin", "http://elsewhere.test"}});
  EXPECT_EQ(r.status(), 403);
  EXPECT_NE(r.text().find("origin forbidden"), std::string::npos);
  EXPECT_TRUE(storage_requests().empty());
}

TEST_F(CloudRouteGuard, SendsNothingWhileNobodyIsSignedIn) {
  ASSERT_EQ(send(net::HttpMethod::del, "/account/session").status(), 200);
  const std::pair<net::HttpMethod, const char*> routes[] = {
      {net::HttpMethod::get, "/cloud-storage/items"},
      {net::HttpMethod::get, "/cloud-storage/items/page"},
      {net::HttpMethod::get, "/cloud-storage/items/i1"},
      {net::HttpMethod::get, "/cloud-storage/changes"},
      {net::HttpMethod::get, "/cloud-storage/conflicts"},
      {net::HttpMethod::del, "/cloud-storage/items/i1"},
      {net::HttpMethod::post, "/cloud-storage/conflicts/c/resolve"},
      {net::HttpMethod::post, "/cloud-storage/execution-leases"},
  };
  for (const auto& [method, route] : routes) {
    SCOPED_TRACE(route);
    // Gives each POST a JSON body, so that it is refused for the missing login and not for an
    // empty body.
    auto r = send(method, route,
                  method == net::HttpMethod::post ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(r.text(), R"({"error":"未登录"})");
  }
  // One check after the loop is enough, because the list holds the requests of all rounds.
  EXPECT_TRUE(storage_requests().empty());
}

}  // namespace
}  // namespace tarvo::web_api::test
