// The cloud-storage routes that only hand the cloud's answer on: whatever JSON the cloud answers, the page
// gets its answer value unchanged (the "data" member of an object that has one, else the whole answer,
// null for no content); only an answer that is no JSON is refused. Against the loopback cloud, over HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cloud_fixture.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class CloudRoutesPassAnswers : public CloudRoutes {};

// One request of the table below. The path leaves out /api/v1, which send() puts in front, and a
// body of nullopt sends the request without one.
struct Route {
  net::HttpMethod method;
  const char* path;
  std::optional<std::string> body;
};

const Route kRoutes[] = {
    {net::HttpMethod::get, "/cloud-storage/devices", std::nullopt},
    {net::HttpMethod::put, "/cloud-storage/devices/d1", R"({"name":"书房"})"},
    {net::HttpMethod::del, "/cloud-storage/devices/d1", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/capabilities", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/usage", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/items", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/items?deleted=true", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/items/page", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/changes?afterRevision=3", std::nullopt},
    {net::HttpMethod::get, "/cloud-storage/conflicts", std::nullopt},
    {net::HttpMethod::del, "/cloud-storage/items/i1", std::nullopt},
    {net::HttpMethod::post, "/cloud-storage/items/i1/restore", "{}"},
};

// Crosses the 12 routes with the 10 shapes, so 120 requests run against one server and one
// sign-in.
TEST_F(CloudRoutesPassAnswers, EveryShapeOfJsonIsAnsweredAsTheCloudGaveIt) {
  struct Shape {
    int status;
    const char* cloud;
    // The value the page must get: {"data":{"id":"d1"}} loses its wrapper, {"success":true} has no
    // data member and stays whole, and both {"data":null} and an empty 204 become null.
    json want;
  };
  const Shape shapes[] = {
      {200, R"({"data":{"id":"d1"}})", json{{"id", "d1"}}},
      {200, R"({"success":true})", json{{"success", true}}},
      {200, R"({"data":[{"id":"d1"}]})", json::array({json{{"id", "d1"}}})},
      {200, R"({"data":{"items":[{"name":"no id"}],"deleted":false}})",
       json{{"items", json::array({json{{"name", "no id"}}})}, {"deleted", false}}},
      {200, R"({"items":"not a list"})", json{{"items", "not a list"}}},
      {200, R"([1,"two",null])", json::array({1, "two", nullptr})},
      {200, R"("done")", json("done")},
      {200, "7", json(7)},
      {200, R"({"data":null})", json(nullptr)},
      {204, "", json(nullptr)},
  };
  for (const Route& route : kRoutes)
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(route.path) + " answered " + std::to_string(shape.status) + " " + shape.cloud);
      // The fixture's list of requests grows over the whole loop, so the count is taken anew each
      // round. Exactly one more request shows that this round reached the cloud once.
      const auto before = storage_requests().size();
      cloud_->queue_storage_answer(shape.status, shape.cloud);
      const auto answer = send(route.method, route.path, route.body);
      ASSERT_EQ(storage_requests().size(), before + 1) << "the cloud was not asked";
      // The cloud's 204 is not handed on as a status: the page gets 200 with the body null.
      ASSERT_EQ(answer.status(), 200) << answer.text();
      // Compares parsed values, so spacing and member order in the text do not matter.
      EXPECT_EQ(json::parse(answer.text()), shape.want);
    }
}

TEST_F(CloudRoutesPassAnswers, AnAnswerThatIsNoJsonIsRefused) {
  // One text is no JSON from its first character, the other is JSON cut off after "id":.
  for (const Route& route : kRoutes)
    for (const char* garbled : {"<html>portal</html>", R"({"data":{"id":)"}) {
      SCOPED_TRACE(std::string(route.path) + " answered " + garbled);
      // The cloud's status is 200, so the 502 can come from the body alone.
      cloud_->queue_storage_answer(200, garbled);
      const auto answer = send(route.method, route.path, route.body);
      EXPECT_EQ(answer.status(), 502) << answer.text();
      EXPECT_EQ(json::parse(answer.text()).value("error", ""), "云端返回了无法识别的内容，请稍后重试");
    }
}

// The delete keeps its local copy whatever JSON the cloud confirms it with: the success is the status.
TEST_F(CloudRoutesPassAnswers, ItemDeleteRetainsItsKeyOnAnySuccess) {
  for (const char* cloud : {R"({"data":{"id":"i1"}})", R"({"success":true})", ""}) {
    SCOPED_TRACE(cloud);
    // Clears the state of the round before, whose retained key would otherwise satisfy the checks
    // of this one. On the first round there may be no file, which fs::remove reports as false
    // without throwing.
    fs::remove(user_root() / "cloud-storage" / "state.json");
    // *cloud is the first character, zero for the empty string, so the last round answers 204 and
    // the others 200.
    cloud_->queue_storage_answer(*cloud ? 200 : 204, cloud);
    const auto answer = send(net::HttpMethod::del, "/cloud-storage/items/i1?category=skill&logicalKey=weekly");
    ASSERT_EQ(answer.status(), 200) << answer.text();
    const auto state =
        json::parse(tarvo::testing::read_text_file(user_root() / "cloud-storage" / "state.json"));
    // The key is category and logicalKey joined by a line break: skill and weekly give
    // "skill\nweekly".
    EXPECT_EQ(state["locallyRetainedKeys"], json::array({"skill\nweekly"}));
    EXPECT_TRUE(state["pendingCloudDeleteKeys"].empty());
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
