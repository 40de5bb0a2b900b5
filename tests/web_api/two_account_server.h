#pragma once
// Two accounts of the loopback cloud on one server with the real start-up: alice (t_42__u_7) signed in
// first, bob (t_43__u_8) known to the cloud; each request names the account of its page as the browser's
// does. And a lease service that holds its answer to the n-th request until the test lets it go, so that a
// pass is exactly in the middle of that firing when the test makes the account leave. And what the suites
// of work kept to its account look for: the files that hold a text, the conversations of a folder, the
// ways an account leaves, the gateway requests made under another account's key.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/notify.h"
#include "common/async/task.h"
#include "live_web_server.h"
#include "runtime/session/auto_title.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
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
  // A new conversation in the store of the account signed in now, made as her page would; its id.
  std::string new_conversation_of_signed_in() {
    auto her = core(*api_).user_storage->account_handle();
    EXPECT_TRUE(her);
    if (!her) return {};
    auto make = [store = her->file_store()]() -> async::Task<std::string> {
      auto created = co_await runtime::session::create_conversation(store);
      co_return created ? *created : std::string();
    };
    std::string id = server_->run(make());
    EXPECT_FALSE(id.empty()) << "the conversation was not made";
    return id;
  }
  // The model's next streamed answer: one piece, then the stream held open until the run lets it go (a stop)
  // or the server stops, so a run is in flight while the test makes its account leave.
  void hold_next_answer() {
    tarvo::test::GatewayScript held;
    held.streamed_only = true;
    held.events = {tarvo::test::GatewayEvent{"content.delta", R"({"delta":"写到一半"})"}};
    held.stall_after_events = true;
    cloud_->queue_gateway_script(std::move(held));
  }
};

// The ways an account leaves while work begun for it is on its way: bob signs in over her, or she signs out
// and then he signs in.
struct Leaving {
  const char* what;
  void (*leave)(TwoAccountServer&);
};
inline const Leaving kLeavings[] = {
    {"bob signs in over her", [](TwoAccountServer& s) { s.sign_in_bob(); }},
    {"she signs out, then bob signs in",
     [](TwoAccountServer& s) {
       s.sign_out(kAlice);
       s.sign_in_bob();
     }},
};

// Every file under `dir` that holds `text`, by its path.
inline std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& text) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (tarvo::testing::read_text_file(it->path()).find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// The folders directly under `dir` (a conversations folder's conversations).
inline std::size_t folders_in(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory()) ++n;
  return n;
}

// Whether the request went out under one of her session keys.
inline bool bearer_is_hers(const tarvo::test::TestRequest& request, const std::vector<std::string>& her_keys) {
  const std::string bearer = request.headers.get("authorization").value_or("");
  for (const auto& key : her_keys)
    if (!key.empty() && bearer.ends_with(key)) return true;
  return false;
}

// Every gateway request that carries `mark` went out under one of her keys.
inline void expect_marked_requests_hers(const TwoAccountServer& s, const std::vector<std::string>& her_keys,
                                        const std::string& mark) {
  for (const auto& request : s.cloud_->gateway_requests()) {
    if (bearer_is_hers(request, her_keys)) continue;
    EXPECT_EQ(request.body.find(mark), std::string::npos)
        << "sent under " << request.headers.get("authorization").value_or("no key");
  }
}

}  // namespace tarvo::web_api::test
