#pragma once
// A server with the real start-up over the loopback cloud fixture (account API and the scripted model
// gateway) and a ready managed-runtime tree, for the suites whose turns run for real; and execution leases
// scripted by the test. The cloud fixture and its environment come first, before the server starts any
// thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/cancel_signal.h"
#include "common/async/notify.h"
#include "common/async/task_fwd.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/schedules/schedule_execution.h"
#include "web_api/web_api_bootstrap.h"
#include "web_server_fixture.h"

namespace tarvo::web_api::test {

class LiveWebServer {
 public:
  explicit LiveWebServer(const std::filesystem::path& root) : root_(root) {
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    cloud_->account().accept_login("alice", "pw");
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());  // before any thread
    const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                (root_ / "runtimes").string() + "' t1 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    start();
  }
  LiveWebServer(const LiveWebServer&) = delete;
  LiveWebServer& operator=(const LiveWebServer&) = delete;
  ~LiveWebServer() {
    stop();
    cloud_env_.reset();
    cloud_.reset();
  }

  // A server on the same home, as a restarted program finds it.
  void start();
  void stop() {
    if (server_) (void)server_->stop();
    // The state holds strands of the server's runtime: it goes before the server.
    api_.reset();
    server_.reset();
  }

  net::HttpResponse post(const std::string& path, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server_->post_json(path, body, std::move(headers));
  }
  net::HttpResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server_->get(path, std::move(headers));
  }
  void sign_in() {
    auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    ASSERT_EQ(signed_in.head.status, 200) << signed_in.body;
  }
  // The page's event socket, as the front end opens it.
  net::WsResult<net::WsClient> event_socket() {
    net::WsConnectOptions o;
    o.subprotocols = {"tarvo-web-v1"};
    return server_->ws_connect(o);
  }
  // Waits for the run's record to leave "running" and "queued".
  bool wait_run_end(const std::string& run_id) {
    return tarvo::test::wait_until([&] {
      auto record = get("/api/v1/runs/" + run_id);
      if (record.head.status != 200) return false;
      const std::string status = nlohmann::json::parse(record.body).value("status", "running");
      return status != "running" && status != "queued";
    });
  }
  std::filesystem::path user_root() const {
    auto paths = core(*api_).user_storage->require_paths();
    EXPECT_TRUE(paths) << "not signed in";
    return paths ? paths->user_root : std::filesystem::path();
  }

  std::filesystem::path root_;
  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<WebApiState> api_;
  std::unique_ptr<TestWebServer> server_;
};

// The cloud's lease answers as a test scripts them. Every lease handed out is lost once `lose()` or
// `fail_renewal()` is called, and stays lost: a watcher that looks after the loss (also one that
// looks again after a select dropped its first answer) sees it, as with the cloud's own leases.
class ScriptedLeases final : public ExecutionLeases {
 public:
  explicit ScriptedLeases(LeaseAcquisition kind) : kind_(kind) {}
  async::Task<Result<LeaseAnswer>> acquire(std::string type, std::string id,
                                           std::optional<std::chrono::system_clock::time_point> at,
                                           std::shared_ptr<const storage::AccountHandle> account) override;
  async::Task<void> release(ExecutionLease) override;
  async::Task<Status> complete(ExecutionLease) override;
  async::Task<void> wait_stop(ExecutionLease) override;
  void lose() { lost_.send(true); }
  void fail_renewal() { lose(); }

  std::mutex mutex;
  std::vector<std::optional<std::chrono::system_clock::time_point>> scheduled;  // guarded by mutex
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
  std::atomic<int> completed{0};
  std::atomic<int> watching{0};
  std::atomic<bool> asked_with_instant{false};

 private:
  LeaseAcquisition kind_;
  async::CancelSignalSender lost_;
};

}  // namespace tarvo::web_api::test
