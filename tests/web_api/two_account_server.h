#pragma once
// Two accounts of the loopback cloud on one server with the real start-up: alice (t_42__u_7) signed in
// first, bob (t_43__u_8) known to the cloud; each request names the account of its page as the browser's
// does. And a lease service that holds its answer to the n-th request until the test lets it go, so that a
// pass is exactly in the middle of that firing when the test makes the account leave.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/notify.h"
#include "common/async/task.h"
#include "live_web_server.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::web_api::test {

inline constexpr const char* kAlice = "t_42__u_7";
inline constexpr const char* kBob = "t_43__u_8";

// The lease service of the cloud, holding its answer to the n-th firing's request until the test lets it go:
// the pass is then exactly in the middle of that firing.
class HeldLeases final : public ExecutionLeases {
 public:
  explicit HeldLeases(int hold_at) : hold_at_(hold_at) {}
  async::Task<Result<LeaseAnswer>> acquire(std::string, std::string id, std::optional<runtime::agenda::UtcTime>,
                                           std::shared_ptr<const storage::AccountHandle>) override {
    const int n = ++asked_;
    if (n == hold_at_) {
      held_id = id;
      reached = true;
      co_await gate_.notified();
    }
    co_return LeaseAnswer{};
  }
  void let_go() { gate_.notify_one(); }

  std::atomic<bool> reached{false};
  std::string held_id;  // written before `reached`

 private:
  int hold_at_;
  std::atomic<int> asked_{0};
  async::Notify gate_;
};

// The server signed in as alice, with bob's login known to the cloud.
class TwoAccountServer : public LiveWebServer {
 public:
  explicit TwoAccountServer(const std::filesystem::path& root) : LiveWebServer(root) {
    cloud_->account().accept_login("bob", "pw2");
    sign_in();
  }
  net::HttpResponse send(const std::optional<std::string>& account, net::HttpMethod method, const std::string& path,
                         std::optional<nlohmann::json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, server_->url(path));
    if (account) r.header("x-tarvo-account", *account);
    if (body) r.json(body->dump());
    return server_->send(std::move(r));
  }
  void sign_in_bob() {
    cloud_->account().set_profile(nlohmann::json{{"id", 8}, {"name", "Bob"}, {"username", "bob@acme"}, {"role", "member"}},
                                  nlohmann::json{{"id", 43}, {"name", "Bob 的空间"}, {"balance", "5.00"}, {"type", "personal"},
                                       {"product_name", nullptr}});
    auto r = send(std::nullopt, net::HttpMethod::post, "/api/v1/account/session",
                  nlohmann::json{{"username", "bob"}, {"password", "pw2"}});
    ASSERT_EQ(r.head.status, 200) << r.body;
  }
  void sign_in_alice_again() {
    cloud_->account().set_profile(tarvo::test::AccountApiFixture::default_user(),
                                  tarvo::test::AccountApiFixture::default_tenant());
    auto r = send(std::nullopt, net::HttpMethod::post, "/api/v1/account/session",
                  nlohmann::json{{"username", "alice"}, {"password", "pw"}});
    ASSERT_EQ(r.head.status, 200) << r.body;
  }
  void sign_out(const std::string& account) {
    auto r = send(account, net::HttpMethod::del, "/api/v1/account/session");
    ASSERT_EQ(r.head.status, 200) << r.body;
  }
  std::filesystem::path root_of(const std::string& account) const {
    return core(*api_).user_storage->data_home() / "users" / account;
  }
};

}  // namespace tarvo::web_api::test
