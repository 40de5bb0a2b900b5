// PUT /cloud-storage/activity over HTTP: the body's required members, the answer, the foreign origin.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/cloud_sync/cloud_sync_activity.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

class ActivityRegistry : public CloudRoutes {
 protected:
  // A complete body with every flag false, so a test can alter a single member and know that
  // member alone decides the answer.
  static json quiet(const char* client) {
    return {{"clientId", client},
            {"sequence", 1},
            {"isComposing", false},
            {"draftPresent", false},
            {"modelResponding", false},
            {"toolOrTaskRunning", false},
            {"awaitingApprovalOrClarification", false},
            {"sharingRestoringOrChoosingFile", false},
            {"currentContentEditing", false},
            {"modalOpen", false}};
  }
  net::HttpResponse put(const json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(net::HttpMethod::put, "/cloud-storage/activity", body.dump(), std::move(headers));
  }
};

TEST_F(ActivityRegistry, RouteStoresReportsAndRefusesIncompleteBodies) {
  auto stored = quiet("route-c1");
  // The outer braces build one object from two name and value pairs, making an array of one
  // resource.
  stored["busyResources"] = json::array({{{"category", "conversation"}, {"logicalKey", "conv-9"}}});
  auto r = put(stored);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.text(), R"({"updated":true})");
  // The registry is read directly, because the answer only says that something was updated. A busy
  // resource's key is its category, a newline and its logical key: "conversation" and "conv-9"
  // give "conversation\nconv-9".
  EXPECT_TRUE(server::cloud_sync::cloud_sync_activity_registry().busy_resource_keys().count("conversation\nconv-9"));

  // A missing flag is refused and not taken as false.
  auto incomplete = quiet("route-c2");
  incomplete.erase("isComposing");
  auto refused = put(incomplete);
  EXPECT_EQ(refused.status(), 422);
  EXPECT_EQ(refused.text().rfind("Failed to deserialize the JSON body into the target type", 0), 0u)
      << refused.text();

  // The client id, unlike the flag above, may be left out.
  auto anonymous = quiet("");
  anonymous.erase("clientId");
  EXPECT_EQ(put(anonymous).text(), R"({"updated":true})");

  // The body may also be an array of bare values, where position replaces the member names; the
  // null in sixth place is accepted.
  auto array =
      json::array({"route-c3", 2, true, false, false, nullptr, false, false, false, false, false, false});
  EXPECT_EQ(put(array).text(), R"({"updated":true})");

  // The body is complete, so the 403 comes from the Origin header alone.
  EXPECT_EQ(put(quiet("route-c4"), {{"Origin", "http://elsewhere.test"}}).status(), 403);
  EXPECT_EQ(put(json{{"clientId", "x"}, {"sequence", -1}}).status(), 422);
}

}  // namespace
}  // namespace tarvo::web_api::test
