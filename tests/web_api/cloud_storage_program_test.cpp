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

// The account rule is set in the constructor, before a test can call start(). The program is a
// local of each test body, so it is destroyed before the cloud and the two temporary folders it
// uses.
class CloudStorageProgram : public ::testing::Test {
 protected:
  CloudStorageProgram() { cloud_.account().accept_login("alice", "pw"); }
  // Both cloud addresses name the one loopback server, so a storage request sent to either of them
  // lands in the list cloud_.storage_requests() returns.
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

  // Fatal on failure, because the preferences read below needs a session.
  ASSERT_EQ(post(*program, "/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(),
            200);
  // The same body and status as before signing in show that the refusal does not depend on the
  // session.
  auto in = post(*program, "/api/v1/cloud-storage/items/i1/save-as", R"({"saveAuthorization":"x"})");
  EXPECT_EQ(in.status(), 501);
  EXPECT_EQ(in.text(), expected);
  auto cancel =
      post(*program, "/api/v1/cloud-storage/items/i1/save-as/cancel", R"({"saveAuthorization":"x"})");
  EXPECT_EQ(cancel.status(), 501);

  auto prefs = program->get("/api/v1/cloud-storage/preferences");
  ASSERT_EQ(prefs.status(), 200) << prefs.text();
  auto seen = cloud_.storage_requests();
  // Exactly one request: the three save-as calls and the sign-in add none to this list, so seen[0]
  // is the preferences read. The fatal check also guards that index.
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  // rfind with position 0 matches only at the start of the name, so this is a case-sensitive
  // prefix test.
  for (const auto& [name, value] : seen[0].headers.fields())
    if (name.rfind("X-Tarvo-", 0) == 0) names.push_back(name);
  // Comparing whole vectors fixes the order too, and a further X-Tarvo- header would fail the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"X-Tarvo-Device-Id", "X-Tarvo-Platform", "X-Tarvo-Device-Model",
                                             "X-Tarvo-App-Version"}));
  EXPECT_EQ(seen[0].header("X-Tarvo-Platform"), "linux");
  // Reading the preferences over HTTP also leaves them on disk in the signed-in user's folder.
  const auto stored = json::parse(tarvo::testing::read_text_file(data_.path() / "users" / "t_42__u_7" /
                                                                 "cloud-storage" / "preferences.json"));
  EXPECT_EQ(stored["selectedTypes"], json::array({"skill", "memory"}));
  ASSERT_TRUE(program->interrupt());
}

TEST_F(CloudStorageProgram, ReadsDownloadsCodesAndActivityThroughTheProgram) {
  auto program = start();
  // Signed out: nothing reaches the cloud-storage API; the code route judges the blank address itself.
  auto out = program->get("/api/v1/cloud-storage/items");
  EXPECT_EQ(out.status(), 422);
  EXPECT_EQ(out.text(), R"({"error":"未登录"})");
  EXPECT_TRUE(cloud_.storage_requests().empty());
  auto blank = post(*program, "/api/v1/account/verification-codes/email", R"({"identifier":"  "})");
  EXPECT_EQ(blank.status(), 422);
  EXPECT_EQ(blank.text(), R"({"error":"请输入邮箱"})");

  ASSERT_EQ(post(*program, "/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(),
            200);
  // The category decodes to " a b/c ", loses its outer spaces and is encoded again as a%20b%2Fc.
  // Neither group nor limit appears in the target the cloud receives.
  auto page = program->get(
      "/api/v1/cloud-storage/items/page?category=%20a%20b%2Fc%20&group=Content&sort=updated&limit=5");
  EXPECT_EQ(page.status(), 200) << page.text();
  ASSERT_EQ(cloud_.storage_requests().size(), 1u);
  EXPECT_EQ(cloud_.storage_requests()[0].target,
            "/v1/cloud-storage/items/page?category=a%20b%2Fc&sort=updated");
  // An id that is not one plain segment makes a path the cloud-storage client refuses: 502, nothing asked.
  for (const char* id : {"x%2Fy", "..%2F", "a%3F"}) {
    // Decoded, the ids are "x/y", "../" and "a?": a separator, a step upwards and the start of a
    // query.
    auto unsafe = program->get(std::string("/api/v1/cloud-storage/items/") + id);
    EXPECT_EQ(unsafe.status(), 502) << id;
    EXPECT_EQ(unsafe.text(), R"({"error":"云端存储请求路径无效"})") << id;
  }
  EXPECT_EQ(program->get("/api/v1/cloud-storage/items?deleted=yes").status(), 400);
  // Still the one page request from above, so the bad deleted value was also turned down before
  // reaching the cloud.
  EXPECT_EQ(cloud_.storage_requests().size(), 1u);

  tarvo::test::StoredItem item;
  item.id = "it1";
  // 100,000 bytes in pieces of 8,192 make twelve full chunks and a last one of 1,696, so the body
  // comparison covers joining chunks and a short tail.
  item.content.content = std::string(100'000, 'b');
  item.content.chunk_bytes = 8192;
  cloud_.put_stored_item(item);
  // %5C is a backslash, which comes back as an underscore in the attachment name.
  auto bytes = program->get("/api/v1/cloud-storage/items/it1?fileName=a%5Cb.txt");
  ASSERT_EQ(bytes.status(), 200);
  EXPECT_EQ(bytes.body, item.content.content);
  EXPECT_EQ(bytes.headers().get("Content-Disposition").value_or(""), "attachment; filename=\"a_b.txt\"");

  auto cancel =
      post(*program, "/api/v1/cloud-storage/items/a/save-as/cancel", R"({"saveAuthorization":"k"})");
  EXPECT_EQ(cancel.status(), 501);
  EXPECT_EQ(json::parse(cancel.text())["code"], "native_save_unsupported");

  json activity{{"clientId", "c1"},
                {"isComposing", false},
                {"draftPresent", false},
                {"modelResponding", false},
                {"toolOrTaskRunning", false},
                {"awaitingApprovalOrClarification", false},
                {"sharingRestoringOrChoosingFile", false},
                {"currentContentEditing", false},
                {"modalOpen", false}};
  auto put = [&](const json& body) {
    auto r = net::HttpRequest::make(net::HttpMethod::put, program->url("/api/v1/cloud-storage/activity"));
    r.json(body.dump());
    return program->send(std::move(r));
  };
  auto reported = put(activity);
  EXPECT_EQ(reported.status(), 200);
  EXPECT_EQ(reported.text(), R"({"updated":true})");
  // A missing flag is rejected, not read as false. The complete report has to be sent first
  // because this changes the shared object.
  activity.erase("isComposing");
  EXPECT_EQ(put(activity).status(), 422);
  ASSERT_TRUE(program->interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
