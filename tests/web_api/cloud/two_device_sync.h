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
#include "web_api/cloud/device_routes.h"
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
    device_routes::sign_in_sharing_everything(*a_, *b_);
  }
  void TearDown() override { device_routes::interrupt_all({a_.get(), b_.get()}); }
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
