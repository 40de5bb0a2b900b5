#pragma once
// AccountApiFixture: the maker's account service on loopback, on an HttpTestServer (its own, or a shared one
// that also serves other parts of the cloud). It speaks the account API that the session logic uses:
//   POST  /auth/login          {"username","password"} of an accepted login -> new tokens, user and tenant
//   POST  /auth/logout         bearer access token -> 204 (the access token dies)
//   POST  /auth/session-keys   bearer access token, optional {"device_id"} ->
//   {"key","expires_at","ttl_seconds"} POST  /auth/refresh        {"refresh_token"} -> rotated tokens, user
//   and tenant (the old refresh token dies) GET   /v1/profile          bearer session key (or access token)
//   -> {"user","tenant"} PATCH /v1/profile          bearer session key, {"name"} -> the user renamed,
//   {"user","tenant"} GET   /tarvo/v2/ai/models  bearer session key -> {"data": the model entries} POST
//   /v1/billing/recharge-orders/<n>/acknowledge  bearer session key -> 204 POST  /api/auth/register,
//   /api/auth/reset-password, /api/auth/send-code, /api/auth/send-email-code
//         no credential -> 200 {}
//   GET   /v1/billing/summary, /v1/billing/recharge-options, /v1/billing/usage-records (page and size of the
//         query echoed)  bearer session key -> the record
//   GET   /v1/billing/recharge-orders (page and size echoed), POST /v1/billing/recharge-orders (the points
//         of the body), GET /v1/billing/recharge-orders/<n>, POST .../<n>/close  bearer session key -> an
//         order or a page of orders
// Unknown or revoked credentials get 401 with the service's error body. Each endpoint can instead answer 401,
// 500 or 503, reset the connection, answer a scripted body, or wait before answering. Every request is
// recorded, so tests can check the names, credentials, device ids and paths that reached the service.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

enum class AccountEndpoint {
  SessionKeys,
  Refresh,
  Profile,
  Login,
  Logout,
  Models,
  ProfileUpdate,
  RechargeAck,
  Register,
  ResetPassword,
  BillingSummary,
  RechargeOptions,
  RechargeOrderList,
  RechargeOrderCreate,
  RechargeOrder,
  RechargeOrderClose,
  UsageRecords,
  SendCode,       // POST /api/auth/send-code, no credential -> 200 {}
  SendEmailCode,  // POST /api/auth/send-email-code, no credential -> 200 {}
  Diagnostics,    // POST /v1/diagnostics, bearer session key -> 200 {"accepted":true}
  // GET /v1/legal/requirements/pending -> {"data":{"requirements":[...]}} (the consent while not accepted),
  // GET .../<key>/status -> {"data":{"requirementKey","status"}} ("pending", or the consent's status for
  // "cloud_storage_consent", "accepted" at first), POST .../<key>/decisions -> {"data":{"requirementKey",
  // "status": the body's "action", else "accepted"}}, which becomes the consent's status; bearer session key
  Legal,
};

enum class AccountMode {
  Normal,
  Reject401,       // 401 {"error":{"type":"authentication_error","message":"Invalid token"}}
  ServerError500,  // 500 with an empty JSON object
  Unavailable503,  // 503 with an empty body
  Reset,           // the connection is reset without an answer
};

struct AccountCall {
  TestRequest request;
  std::chrono::steady_clock::time_point arrived;
  std::chrono::steady_clock::time_point answered;
};

class AccountApiFixture {
 public:
  // Serves on a server of its own.
  AccountApiFixture();
  // Adds the account routes to `server` (which must outlive the fixture).
  explicit AccountApiFixture(HttpTestServer& server);
  ~AccountApiFixture();
  AccountApiFixture(const AccountApiFixture&) = delete;
  AccountApiFixture& operator=(const AccountApiFixture&) = delete;

  // "http://127.0.0.1:<port>": the tenant base URL.
  std::string base_url() const;
  HttpTestServer& server() { return *server_; }
  // A base URL on which nothing listens (a port just released).
  static std::string unreachable_base_url();

  // Credentials the service accepts.
  void accept_access_token(const std::string& token);
  void accept_refresh_token(const std::string& token);
  void accept_session_key(const std::string& key);
  void revoke_access_token(const std::string& token);
  // Revokes a session key; accepts_session_key answers whether the service still takes one.
  void revoke_session_key(const std::string& key);
  bool accepts_session_key(const std::string& key) const;
  void revoke_refresh_token(const std::string& token);
  // A user name and password that /auth/login accepts (any other pair gets 401 "invalid_credentials").
  void accept_login(const std::string& username, const std::string& password);

  void set_mode(AccountEndpoint endpoint, AccountMode mode);
  // Answers every request of the endpoint with this status and body (JSON content type), whatever it is.
  void set_answer(AccountEndpoint endpoint, int status, std::string body);
  void clear_answer(AccountEndpoint endpoint);
  // The next `times` requests whose path is `path` (and method `method`, unless empty) get this answer
  // after `delay`, ahead of everything else; queued in order.
  // The status of "cloud_storage_consent" ("accepted" at first) and the decision bodies received, in order.
  void set_legal_consent_status(std::string status);
  std::vector<nlohmann::json> legal_decisions() const;
  void queue_path_answer(std::string method, std::string path, int status, std::string body, int times = 1,
                         std::chrono::milliseconds delay = {}, net::HttpHeaders headers = {});
  // The default billing records (the order of `id` for the order routes).
  static nlohmann::json default_billing_summary();
  static nlohmann::json default_recharge_options();
  static nlohmann::json default_order(std::uint64_t id, std::int64_t points);
  // Waits this long before answering (the request is already logged as arrived).
  void set_delay(AccountEndpoint endpoint, std::chrono::milliseconds delay);

  // Shape of minted session keys: ttl_seconds (none: left out) and expires_at relative to now.
  void set_session_key_shape(std::optional<std::int64_t> ttl_seconds, std::chrono::seconds expires_in);
  // Expiries of the tokens that a login or a refresh hands out, relative to now.
  void set_refresh_shape(std::chrono::seconds access_expires_in, std::chrono::seconds refresh_expires_in);
  // The service's user and tenant objects (snake_case), used in refresh and profile answers.
  void set_profile(nlohmann::json user, nlohmann::json tenant);
  static nlohmann::json default_user();
  static nlohmann::json default_tenant();
  // The `data` entries of the model list (default: default-chat and a "reasoning" model).
  void set_models(nlohmann::json entries);

  std::vector<AccountCall> calls(AccountEndpoint endpoint) const;
  std::size_t count(AccountEndpoint endpoint) const;
  // Waits until the endpoint has received at least `n` requests.
  bool wait_for_calls(AccountEndpoint endpoint, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The credentials handed out so far, newest last.
  std::vector<std::string> issued_session_keys() const;
  std::vector<std::string> issued_refresh_tokens() const;
  // The credentials, logins and profile a restart must keep, and the same put back.
  nlohmann::json saved_state() const;
  void restore_state(const nlohmann::json& saved);

 private:
  void install();
  void handle(AccountEndpoint endpoint, const TestRequest& request, TestExchange& exchange);
  // New access and refresh tokens with the user and tenant: the answer of a login or a refresh.
  nlohmann::json issue_tokens();
  // The answer in Normal mode: status and JSON body.
  std::pair<int, std::string> normal_answer(AccountEndpoint endpoint, const TestRequest& request);
  std::pair<int, std::string> legal_answer(const TestRequest& request);
  std::string consent_status_ = "accepted";    // of "cloud_storage_consent"; guarded by mutex_
  std::vector<nlohmann::json> legal_decisions_;  // the bodies POST .../decisions received, in order
  std::pair<int, std::string> billing_answer(AccountEndpoint endpoint, const TestRequest& request);

  std::unique_ptr<HttpTestServer> own_server_;
  HttpTestServer* server_;
  std::shared_ptr<bool> alive_;

  mutable std::mutex mutex_;
  mutable std::condition_variable calls_changed_;
  std::set<std::string> access_tokens_, refresh_tokens_, session_keys_;
  std::map<std::string, std::string> logins_;
  nlohmann::json models_ = nlohmann::json::array(
      {{{"id", "default-chat"}}, {{"id", "deep-think"}, {"intent", "reasoning"}}});
  std::vector<std::string> issued_keys_, issued_refresh_;
  std::map<AccountEndpoint, AccountMode> modes_;
  std::map<AccountEndpoint, std::pair<int, std::string>> answers_;
  std::map<AccountEndpoint, std::chrono::milliseconds> delays_;
  struct PathAnswer {
    std::string method, path;
    int status = 200;
    std::string body;
    int times = 1;
    std::chrono::milliseconds delay{0};
    net::HttpHeaders headers;  // besides the JSON content type
  };
  std::vector<PathAnswer> path_answers_;
  std::map<AccountEndpoint, std::vector<AccountCall>> calls_;
  std::optional<std::int64_t> key_ttl_ = 3600;
  std::chrono::seconds key_expires_in_{3600};
  std::chrono::seconds access_expires_in_{3600};
  std::chrono::seconds refresh_expires_in_{30 * 24 * 3600};
  nlohmann::json user_ = default_user();
  nlohmann::json tenant_ = default_tenant();
  std::uint64_t serial_ = 0;
  std::uint64_t orders_created_ = 0;
};

}  // namespace tarvo::test
