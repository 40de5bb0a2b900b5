// The console program's cloud-storage routes, signed in against the loopback cloud: the request headers
// the cloud sees, the preferences stored for the account, and the save-as routes of a program without a
// save-location registry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

class CloudStorageProgram : public ::testing::Test {
 protected:
  CloudStorageProgram() { cloud_.account().accept_login("alice", "pw"); }
  std::unique_ptr<WebApiProgram> start() {
    return std::make_unique<WebApiProgram>(
        home_.path(), data_.path(), std::nullopt,
        std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()}});
  }
  net::HttpResponse post(WebApiProgram& p, const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(p.url(path));
    r.json(body);
    return p.send(std::move(r));
  }

  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_, data_;
};

TEST_F(CloudStorageProgram, PreferencesAndSaveAsWithoutARegistry) {
  auto program = start();
  // Signed out, and signed in: the console program has no save locations to offer.
  const std::string expected = R"({"error":"当前环境不支持原生另存为","code":"native_save_unsupported"})";
  auto out = post(*program, "/api/v1/cloud-storage/items/i1/save-as", R"({"saveAuthorization":"x"})");
  EXPECT_EQ(out.status(), 501);
  EXPECT_EQ(out.text(), expected);

  ASSERT_EQ(post(*program, "/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(),
            200);
  auto in = post(*program, "/api/v1/cloud-storage/items/i1/save-as", R"({"saveAuthorization":"x"})");
  EXPECT_EQ(in.status(), 501);
  EXPECT_EQ(in.text(), expected);
  auto cancel =
      post(*program, "/api/v1/cloud-storage/items/i1/save-as/cancel", R"({"saveAuthorization":"x"})");
  EXPECT_EQ(cancel.status(), 501);

  auto prefs = program->get("/api/v1/cloud-storage/preferences");
  ASSERT_EQ(prefs.status(), 200) << prefs.text();
  auto seen = cloud_.storage_requests();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers.fields())
    if (name.rfind("X-Tarvo-", 0) == 0) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Tarvo-Device-Id", "X-Tarvo-Platform", "X-Tarvo-Device-Model",
                                             "X-Tarvo-App-Version"}));
  EXPECT_EQ(seen[0].header("X-Tarvo-Platform"), "linux");
  const auto stored = json::parse(tarvo::testing::read_text_file(data_.path() / "users" / "t_42__u_7" /
                                                                 "cloud-storage" / "preferences.json"));
  EXPECT_EQ(stored["selectedTypes"], json::array({"skill", "memory"}));
  ASSERT_TRUE(program->interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
