// The legal-requirement routes against the loopback legal service: the paths they ask (defaults, trimming
// and byte-wise encoding), and the decision that withdraws the cloud-storage consent switching sync off,
// seen in preferences.json and on the event socket.
#include "web_api/legal/legal_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "common/async/timeout.h"
#include "net/ws_client.h"
#include "server/cloud_sync/sync_preferences.h"
#include "support/cloud_fixture.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Adds two views to the cloud fixture: what the legal service was asked, and where the signed-in
// user's sync preferences lie on disk. Comparing both before and after a call shows whether a
// route sent or changed anything.
class LegalRequirementRoutes : public CloudRoutes {
 protected:
  // The targets the legal service received, in order.
  std::vector<std::string> legal_targets() const {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start, so it works as a prefix test. The path
    // decides the match, but the target is kept, because the rows below compare the query as well.
    for (const auto& r : cloud_->server().requests())
      if (r.path.rfind("/v1/legal/requirements/", 0) == 0) out.push_back(r.method + " " + r.target);
    return out;
  }
  fs::path preferences_file() const { return user_root() / "cloud-storage" / "preferences.json"; }
};

TEST_F(LegalRequirementRoutes, PathsAsked) {
  struct Row {
    std::string route;
    std::string target;
  };
  // Blank or empty values fall back to main and zh-CN. In "a+b" the plus is read as a space and
  // sent on as %20. The status route trims the key and passes on locale but not surface.
  const Row rows[] = {
      {"/legal/requirements/pending", "GET /v1/legal/requirements/pending?surface=main&locale=zh-CN"},
      {"/legal/requirements/pending?surface=%20%20&locale=",
       "GET /v1/legal/requirements/pending?surface=main&locale=zh-CN"},
      {"/legal/requirements/pending?surface=settings&locale=a+b",
       "GET /v1/legal/requirements/pending?surface=settings&locale=a%20b"},
      {"/legal/requirements/%20cloud_storage_consent%20/status?surface=x&locale=en",
       "GET /v1/legal/requirements/cloud_storage_consent/status?locale=en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    auto r = send(net::HttpMethod::get, row.route);
    // This must stop the test on failure: with no request recorded, back() on the empty list below
    // would be undefined.
    ASSERT_EQ(r.status(), 200) << r.text();
    EXPECT_EQ(legal_targets().back(), row.target);
  }
  EXPECT_EQ(
      json::parse(send(net::HttpMethod::get, "/legal/requirements/cloud_storage_consent/status").text()),
      (json{{"requirementKey", "cloud_storage_consent"}, {"status", "accepted"}}));
  // A key that needs encoding becomes a path the client refuses: 502, nothing sent.
  const std::size_t before = legal_targets().size();
  // "a%2Fb" is decoded to "a/b" by the route, and encoding it again gives the key the client will
  // not send.
  auto slash =
      send(net::HttpMethod::post, "/legal/requirements/a%2Fb/decisions", R"({"action":"withdrawn"})");
  EXPECT_EQ(slash.status(), 502) << slash.text();
  EXPECT_EQ(legal_targets().size(), before);
  // A parameter given twice is refused with 400 instead of one of the two values being picked.
  EXPECT_EQ(send(net::HttpMethod::get, "/legal/requirements/pending?locale=a&locale=b").status(), 400);
}

TEST_F(LegalRequirementRoutes, WithdrawalSwitchesSyncOff) {
  // Both fields are stored so that the withdrawal can be seen to change the mode and leave the
  // selected types alone.
  ASSERT_TRUE(server::cloud_sync::save_cloud_sync_preferences(
      user_root(), json{{"mode", "automatic"}, {"selectedTypes", {"skill", "memory"}}}));
  const std::string before = tarvo::testing::read_text_file(preferences_file());
  // Decisions that change nothing here.
  for (const char* body : {R"({"action":"Withdrawn"})", R"({"action":"accepted"})",
                           R"([{"action":"withdrawn"}])", R"({"action":1})"}) {
    // None of these counts as a withdrawal: the first differs in case, the second accepts, the
    // third is an array and the fourth has a number as its action. The file is compared as text,
    // so even a rewrite with other formatting would show.
    SCOPED_TRACE(body);
    auto r = send(net::HttpMethod::post, "/legal/requirements/cloud_storage_consent/decisions", body);
    ASSERT_EQ(r.status(), 200) << r.text();
    EXPECT_EQ(tarvo::testing::read_text_file(preferences_file()), before);
  }
  // A body the route finds no decision in still reaches the cloud unchanged, here with its numeric
  // action.
  EXPECT_EQ(cloud_->account().legal_decisions().back(), json::parse(R"({"action":1})"));

  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  // The socket is open before the decision is posted, because the status event is sent as a result
  // of that post and a later connection could miss it.
  auto ws = server_->ws_connect(o);
  ASSERT_TRUE(ws) << ws.error().full_text();
  // The key carries an encoded space on both sides, so this also shows that trimming happens
  // before the key is recognised as the cloud-storage consent.
  auto r = send(net::HttpMethod::post, "/legal/requirements/%20cloud_storage_consent%20/decisions",
                R"({"action":"withdrawn"})");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(json::parse(r.text()).at("status"), "withdrawn");
  const json stored = json::parse(tarvo::testing::read_text_file(preferences_file()));
  EXPECT_EQ(stored.at("mode"), "off");
  EXPECT_EQ(stored.at("selectedTypes"), (json{"skill", "memory"}));
  std::optional<json> status;
  // Frames of other events may arrive first and are skipped. The 30 seconds apply to each read,
  // not to the loop as a whole.
  while (!status) {
    auto read = ws->read();
    auto m = server_->run(async::with_timeout(std::move(read), 30s));
    ASSERT_TRUE(m && *m) << "no frame within the deadline";
    auto frame = json::parse((*m)->data);
    if (frame.at("event") == "cloud-sync:status") status = frame.at("payload");
  }
  EXPECT_EQ(status->at("mode"), "off");
  EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/status").text()).at("mode"), "off");
}

TEST_F(LegalRequirementRoutes, RefusedWithdrawalChangesNothing) {
  ASSERT_TRUE(server::cloud_sync::save_cloud_sync_preferences(user_root(), json{{"mode", "automatic"}}));
  const std::string before = tarvo::testing::read_text_file(preferences_file());
  // The legal service's next answer to this path is a 503, so the decision is not recorded there,
  // and the local preferences must then stay as they were.
  cloud_->account().queue_path_answer("POST", "/v1/legal/requirements/cloud_storage_consent/decisions", 503,
                                      R"({"error":{"code":"busy","message":"稍后再试"}})");
  auto r = send(net::HttpMethod::post, "/legal/requirements/cloud_storage_consent/decisions",
                R"({"action":"declined"})");
  EXPECT_EQ(r.status(), 503);
  // The cloud's nested error object comes back flattened, with its message under "error" and its
  // code beside it.
  EXPECT_EQ(json::parse(r.text()), (json{{"error", "稍后再试"}, {"code", "busy"}}));
  EXPECT_EQ(tarvo::testing::read_text_file(preferences_file()), before);
}

}  // namespace
}  // namespace tarvo::web_api::test
