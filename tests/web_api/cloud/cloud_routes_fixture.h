#pragma once
// The web API server in-process against the loopback cloud (account API and cloud-storage API), signed in
// as the fixture's account (tenant 42, user 7) unless a test says otherwise. Requests go over real HTTP.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "common/async/task_fwd.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {

class CloudRoutes : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    tarvo::testing::process_log_folder();
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    cloud_->account().accept_login("alice", "pw");
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(data_home() / "global"));
    key_ = storage::load_master_key(data_home() / "crypto").value();
    start_server(false);
    if (!signed_in_at_start()) return;
    auto in = send(net::HttpMethod::post, "/account/session", R"({"username":"alice","password":"pw"})");
    ASSERT_EQ(in.status(), 200) << in.text();
  }
  void TearDown() override {
    server_.reset();
    api_.reset();
    cloud_env_.reset();
    cloud_.reset();
    FreshHomeTest::TearDown();
  }

  virtual bool signed_in_at_start() const { return true; }

  // A new server over the same data home: a fresh auth manager restores the stored login; with
  // `activate`, the fixture account's scope is active from the start.
  void start_server(bool activate);

  std::filesystem::path data_home() const { return tarvo_home(); }
  std::filesystem::path user_root() const { return data_home() / "users" / "t_42__u_7"; }
  net::HttpResponse send(net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = net::HttpRequest::make(method, server_->url("/api/v1" + path));
    if (body) r.json(*body);
    for (auto& [name, value] : headers) r.header(name, value);
    return server_->send(std::move(r));
  }
  std::vector<tarvo::test::TestRequest> storage_requests() const { return cloud_->storage_requests(); }
  // The targets that reached the cloud-storage API, in order.
  std::vector<std::string> storage_targets() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_->storage_requests()) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<const storage::SecureStorage> key_;
  std::shared_ptr<SavePathGrants> grants_ = std::make_shared<SavePathGrants>();
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::shared_ptr<WebApiState> api_;  // the served state, for operations a test calls directly
  std::unique_ptr<TestWebServer> server_;
};

}  // namespace tarvo::web_api::test
