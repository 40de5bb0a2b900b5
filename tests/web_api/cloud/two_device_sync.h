#pragma once
// Two devices of one account, each a console program with its own data home, against the loopback cloud,
// signed in and driven through the page's routes with forced runs of POST /api/v1/cloud-storage/sync.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;
using json = nlohmann::json;

class TwoDeviceSync : public ::testing::Test {
 protected:
  TwoDeviceSync() { cloud_.account().accept_login("alice", "pw"); }
  void SetUp() override {
    a_ = start(home_a_, data_a_);
    b_ = start(home_b_, data_b_);
    for (auto* program : {a_.get(), b_.get()})
      ASSERT_EQ(send(*program, "POST", "/api/v1/account/session", R"({"username":"alice","password":"pw"})")
                    .status(),
                200);
    // Every kind of item travels.
    ASSERT_EQ(
        send(*a_, "PUT", "/api/v1/cloud-storage/preferences",
             R"({"mode":"manual","selectedTypes":["skill","memory","employee","schedule","conversation"]})")
            .status(),
        200);
  }
  void TearDown() override {
    for (auto* program : {a_.get(), b_.get()}) {
      if (program != nullptr) {
        EXPECT_TRUE(program->interrupt());
      }
    }
  }
  // What a device's program gets beside the cloud's addresses (a managed-runtime tree for runs).
  virtual std::vector<std::pair<std::string, std::string>> device_env(const tarvo::testing::TempDir&) {
    return {};
  }
  std::unique_ptr<WebApiProgram> start(const tarvo::testing::TempDir& home,
                                       const tarvo::testing::TempDir& data) {
    std::vector<std::pair<std::string, std::string>> env{{"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()}};
    for (auto& more : device_env(home)) env.push_back(std::move(more));
    return std::make_unique<WebApiProgram>(home.path(), data.path(), std::nullopt, std::move(env));
  }
  static net::HttpResponse send(WebApiProgram& p, const std::string& method, const std::string& path,
                                const std::string& body = "") {
    const net::HttpMethod verb = method == "POST"     ? net::HttpMethod::post
                                 : method == "PUT"    ? net::HttpMethod::put
                                 : method == "PATCH"  ? net::HttpMethod::patch
                                 : method == "DELETE" ? net::HttpMethod::del
                                                      : net::HttpMethod::get;
    auto r = net::HttpRequest::make(verb, p.url(path));
    if (!body.empty()) r.json(body);
    return p.send(std::move(r));
  }
  static json json_of(const net::HttpResponse& r) { return json::parse(r.text(), nullptr, false); }
  // One forced run; its answer (the summary, or the error body) with the status beside it.
  static std::pair<int, json> try_sync(WebApiProgram& p) {
    auto r = send(p, "POST", "/api/v1/cloud-storage/sync", R"({"forceApply":true})");
    return {r.status(), json_of(r)};
  }
  static json sync(WebApiProgram& p) {
    auto [status, body] = try_sync(p);
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  }
  static std::uint64_t moved(const json& summary) {
    return summary.value("uploadedItemCount", 0u) + summary.value("downloadedItemCount", 0u) +
           summary.value("deletedItemCount", 0u);
  }
  fs::path user_root(const tarvo::testing::TempDir& data) const {
    return data.path() / "users" / "t_42__u_7";
  }
  fs::path notes(const tarvo::testing::TempDir& data, const std::string& name = "notes.md") const {
    return user_root(data) / "shared" / "cognitive" / name;
  }
  std::vector<json> live_items() const {
    std::vector<json> out;
    for (auto& record : cloud_.stored_item_records())
      if (!record["deleted"].get<bool>()) out.push_back(record);
    return out;
  }
  static std::vector<std::string> names_of(const json& listing, const char* member) {
    std::vector<std::string> out;
    for (const auto& entry : listing) out.push_back(entry.value(member, ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_a_, data_a_, home_b_, data_b_;
  std::unique_ptr<WebApiProgram> a_, b_;
};

}  // namespace tarvo::web_api::test
