/*
 * Plays the account service over HTTP for tests. Each route leads to handle(), which logs the call
 * and then picks the answer by precedence: a queued path answer, a fixed answer for the endpoint,
 * the endpoint's mode, and last normal_answer(), which behaves like a small service with tokens,
 * keys, logins and a profile. The setters and the request handlers share that state under mutex_,
 * so a test can change behaviour while the server is running. normal_answer() and the helpers it
 * calls take no lock themselves and rely on handle() holding it. Credentials are sets of strings:
 * one is accepted while it is in its set, whatever expiry time was reported for it.
 */
#include "support/account_fixture.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/time_text.h"

namespace tarvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the credential after "Bearer ", matched with exact case: "Bearer sk-f1" gives "sk-f1". A
// missing, shorter or different header gives an empty string, which the callers then look up like
// any other credential and refuse unless a test registered it.
std::string bearer_of(const TestRequest& request) {
  const std::string value = request.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (value.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return value.substr(kPrefix.size());
}

// Floored to whole seconds before the offset is added, so the text carries no fraction. A negative
// offset gives a time already past, which is how a test gets an answer that looks expired.
std::string time_from_now(std::chrono::seconds offset) {
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset);
}

// Shared by the normal refusals and by AccountMode::Reject401, so a client sees the same body
// whether the credential is unknown or the refusal was forced.
const std::string kRejectBody = R"({"error":{"type":"authentication_error","message":"Invalid token"}})";

}  // namespace

// server_ is filled from own_server_, and members are initialised in the order the class declares
// them, so own_server_ has to be declared before server_.
AccountApiFixture::AccountApiFixture()
    : own_server_(std::make_unique<HttpTestServer>()), server_(own_server_.get()) {
  install();
}

// Borrows a server that the caller owns: own_server_ stays null, so the destructor does not stop
// it, and it must outlive this fixture's use of it.
AccountApiFixture::AccountApiFixture(HttpTestServer& server) : server_(&server) { install(); }

AccountApiFixture::~AccountApiFixture() {
  // Stopped before the lock is taken, because a handler that is still finishing needs mutex_
  // itself.
  if (own_server_) own_server_->stop();
  std::lock_guard lock(mutex_);
  // A borrowed server keeps its routes after this fixture is gone. Dropping the only strong
  // reference makes their weak pointers expire, and requests that arrive later get 503.
  alive_.reset();
}

void AccountApiFixture::install() {
  // The value of the bool is not read; only its lifetime matters, as the sign that this fixture
  // still exists.
  alive_ = std::make_shared<bool>(true);
  std::weak_ptr<bool> alive = alive_;
  // Builds one handler per endpoint. Each holds a weak pointer, since a strong copy stored in the
  // server's routes would keep the flag alive and the expiry check would never fire.
  auto route = [this, alive](AccountEndpoint endpoint) {
    return [this, alive, endpoint](const TestRequest& request, TestExchange& exchange) {
      if (alive.expired()) return exchange.respond(503);
      handle(endpoint, request, exchange);
    };
  };
  server_->route("POST", "/auth/session-keys", route(AccountEndpoint::SessionKeys));
  server_->route("POST", "/auth/refresh", route(AccountEndpoint::Refresh));
  server_->route("GET", "/v1/profile", route(AccountEndpoint::Profile));
  server_->route("POST", "/auth/login", route(AccountEndpoint::Login));
  server_->route("POST", "/auth/logout", route(AccountEndpoint::Logout));
  server_->route("GET", "/tarvo/v2/ai/models", route(AccountEndpoint::Models));
  server_->route("PATCH", "/v1/profile", route(AccountEndpoint::ProfileUpdate));
  auto ack = route(AccountEndpoint::RechargeAck);
  auto close = route(AccountEndpoint::RechargeOrderClose);
  // Acknowledge and close share one wildcard pattern, so the path's ending chooses between them:
  // ".../12/close" is logged as RechargeOrderClose. Everything else goes to RechargeAck, which
  // answers 404 itself when the path does not end in "/acknowledge".
  server_->route("POST", "/v1/billing/recharge-orders/*", [ack, close](const TestRequest& r, TestExchange& e) {
    if (r.path.ends_with("/close")) return close(r, e);
    ack(r, e);
  });
  server_->route("POST", "/api/auth/register", route(AccountEndpoint::Register));
  server_->route("POST", "/api/auth/send-code", route(AccountEndpoint::SendCode));
  server_->route("POST", "/api/auth/send-email-code", route(AccountEndpoint::SendEmailCode));
  server_->route("POST", "/api/auth/reset-password", route(AccountEndpoint::ResetPassword));
  server_->route("GET", "/v1/billing/summary", route(AccountEndpoint::BillingSummary));
  server_->route("GET", "/v1/billing/recharge-options", route(AccountEndpoint::RechargeOptions));
  server_->route("GET", "/v1/billing/recharge-orders", route(AccountEndpoint::RechargeOrderList));
  server_->route("POST", "/v1/billing/recharge-orders", route(AccountEndpoint::RechargeOrderCreate));
  server_->route("GET", "/v1/billing/recharge-orders/*", route(AccountEndpoint::RechargeOrder));
  server_->route("GET", "/v1/billing/usage-records", route(AccountEndpoint::UsageRecords));
  server_->route("POST", "/v1/diagnostics", route(AccountEndpoint::Diagnostics));
  // Any method is taken here because legal_answer() tells reads from decisions by method and path
  // together.
  server_->route("*", "/v1/legal/requirements/*", route(AccountEndpoint::Legal));
}

// Trailing slashes are removed so that a client appending "/v1/profile" does not ask for
// "//v1/profile", which is not a path registered in install().
std::string AccountApiFixture::base_url() const {
  std::string url = server_->url("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Binding to port 0 lets the system choose a free loopback port. Once the acceptor is closed
// nothing here listens on it, so the address is well formed but has no server behind it.
std::string AccountApiFixture::unreachable_base_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return fmt::format("http://127.0.0.1:{}", port);
}

void AccountApiFixture::accept_access_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  access_tokens_.insert(token);
}
void AccountApiFixture::accept_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.insert(token);
}
void AccountApiFixture::accept_session_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  session_keys_.insert(key);
}
// Works on keys the fixture issued as well as on those a test registered, since both live in the
// same set. The next request with the key gets 401; the record in issued_keys_ stays.
void AccountApiFixture::revoke_session_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  session_keys_.erase(key);
}
bool AccountApiFixture::accepts_session_key(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return session_keys_.count(key) != 0;
}
void AccountApiFixture::revoke_access_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  access_tokens_.erase(token);
}
void AccountApiFixture::revoke_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.erase(token);
}

// A second call for the same username replaces its password.
void AccountApiFixture::accept_login(const std::string& username, const std::string& password) {
  std::lock_guard lock(mutex_);
  logins_[username] = password;
}
void AccountApiFixture::set_models(nlohmann::json entries) {
  std::lock_guard lock(mutex_);
  models_ = std::move(entries);
}

// The mode holds for every later request to the endpoint until it is set again. It has no effect
// while a fixed answer from set_answer() is present, not even AccountMode::Reset.
void AccountApiFixture::set_mode(AccountEndpoint endpoint, AccountMode mode) {
  std::lock_guard lock(mutex_);
  modes_[endpoint] = mode;
}
// Repeats for each request until clear_answer(), and bypasses normal_answer(), so no token is
// issued, spent or checked meanwhile.
void AccountApiFixture::set_answer(AccountEndpoint endpoint, int status, std::string body) {
  std::lock_guard lock(mutex_);
  answers_[endpoint] = {status, std::move(body)};
}
void AccountApiFixture::clear_answer(AccountEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  answers_.erase(endpoint);
}
// Matches the exact path without its query; an empty method matches any. The path must still lie
// under one of the routes from install(), because only those reach handle(). When several entries
// match, the one queued first is used until its times run out.
void AccountApiFixture::queue_path_answer(std::string method, std::string path, int status, std::string body,
                                          int times, std::chrono::milliseconds delay,
                                          net::HttpHeaders headers) {
  std::lock_guard lock(mutex_);
  path_answers_.push_back(
      {std::move(method), std::move(path), status, std::move(body), times, delay, std::move(headers)});
}

// Amounts are strings while counts are numbers, so a client's parsing of both forms is exercised.
nlohmann::json AccountApiFixture::default_billing_summary() {
  return {{"balance", "88.50"},
          {"currency", "CNY"},
          {"this_month",
           {{"year_month", "2026-12"},
            {"request_count", 12},
            {"input_tokens", 3400},
            {"output_tokens", 1200},
            {"cached_tokens", 300},
            {"cost", "1.25"}}},
          {"signup_bonus", {{"granted", true}, {"amount", "10.00"}, {"granted_at", "2026-12-01T08:00:00Z"}}}};
}

nlohmann::json AccountApiFixture::default_recharge_options() {
  return {{"enabled", true},
          {"config_readiness",
           {{"app_id_ready", true},
            {"private_key_ready", true},
            {"public_key_ready", true},
            {"seller_id_ready", true},
            {"notify_url_ready", true},
            {"client_ready", true}}},
          {"packages", {{{"points", 100}, {"pay_amount", "10.00"}}, {{"points", 500}, {"pay_amount", "45.00"}}}},
          {"test_enabled", true},
          {"test_pay_amount", "0.01"},
          {"test_points", 1}};
}

// The price is a tenth of the points in whole units: 100 points give "10.00". The number is padded
// to six digits, so id 12 becomes "R2026000012".
nlohmann::json AccountApiFixture::default_order(std::uint64_t id, std::int64_t points) {
  return {{"id", id},
          {"order_no", fmt::format("R2026{:06}", id)},
          {"points", points},
          {"pay_amount", fmt::format("{}.00", points / 10)},
          {"status", "pending"},
          {"qr_code", fmt::format("https://pay.example.test/qr/{}", id)},
          {"is_test", false},
          {"expires_at", "2026-12-31T23:59:59Z"},
          {"remaining_seconds", 900}};
}

void AccountApiFixture::set_delay(AccountEndpoint endpoint, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[endpoint] = delay;
}
// The two values are independent: expires_in sets the expires_at text, while an empty ttl_seconds
// leaves that field out of the answer altogether. Only keys issued afterwards are affected.
void AccountApiFixture::set_session_key_shape(std::optional<std::int64_t> ttl_seconds,
                                              std::chrono::seconds expires_in) {
  std::lock_guard lock(mutex_);
  key_ttl_ = ttl_seconds;
  key_expires_in_ = expires_in;
}
// Changes only the times reported with tokens issued from now on. To have a token refused, revoke
// it.
void AccountApiFixture::set_refresh_shape(std::chrono::seconds access_expires_in,
                                          std::chrono::seconds refresh_expires_in) {
  std::lock_guard lock(mutex_);
  access_expires_in_ = access_expires_in;
  refresh_expires_in_ = refresh_expires_in;
}
// Used by the profile answers and also embedded in each login and refresh answer, so all of them
// change together.
void AccountApiFixture::set_profile(nlohmann::json user, nlohmann::json tenant) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
  tenant_ = std::move(tenant);
}

nlohmann::json AccountApiFixture::default_user() {
  return {{"id", 7}, {"name", "Lin"}, {"username", "lin@acme"}, {"role", "admin"}};
}
nlohmann::json AccountApiFixture::default_tenant() {
  return {{"id", 42},
          {"name", "Acme"},
          {"balance", "12.50"},
          {"type", "enterprise"},
          {"product_name", "Acme AI"}};
}

// Returns a copy, so the caller can inspect it while further requests are being logged. An
// endpoint that was never called gives an empty list.
std::vector<AccountCall> AccountApiFixture::calls(AccountEndpoint endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(endpoint);
  return it == calls_.end() ? std::vector<AccountCall>{} : it->second;
}

std::size_t AccountApiFixture::count(AccountEndpoint endpoint) const { return calls(endpoint).size(); }

// Calls logged before the wait count too, because the condition is checked first. True means that
// n requests have arrived, not that they were answered: handle() notifies before any delay, so a
// test can act while an answer is still held back.
bool AccountApiFixture::wait_for_calls(AccountEndpoint endpoint, std::size_t n,
                                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return calls_changed_.wait_for(lock, limit, [&] {
    auto it = calls_.find(endpoint);
    return it != calls_.end() && it->second.size() >= n;
  });
}

// Every key handed out, in order of issue, including those revoked since.
std::vector<std::string> AccountApiFixture::issued_session_keys() const {
  std::lock_guard lock(mutex_);
  return issued_keys_;
}
std::vector<std::string> AccountApiFixture::issued_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_refresh_;
}

// Needs mutex_ held by the caller. The serial is shared with the session keys, so numbers do not
// repeat between kinds: a login may give "at-f1" and "rt-f1", and the session key after it is
// "sk-f2".
nlohmann::json AccountApiFixture::issue_tokens() {
  const std::uint64_t n = ++serial_;
  std::string access = fmt::format("at-f{}", n);
  std::string refresh = fmt::format("rt-f{}", n);
  access_tokens_.insert(access);
  refresh_tokens_.insert(refresh);
  issued_refresh_.push_back(refresh);
  return {{"access_token", access},
          {"refresh_token", refresh},
          {"access_expires_at", time_from_now(access_expires_in_)},
          {"refresh_expires_at", time_from_now(refresh_expires_in_)},
          {"user", user_},
          {"tenant", tenant_}};
}

// Runs under the lock taken in handle(), so checking a credential and changing the sets is one
// step for concurrent requests.
std::pair<int, std::string> AccountApiFixture::normal_answer(AccountEndpoint endpoint,
                                                             const TestRequest& request) {
  switch (endpoint) {
    case AccountEndpoint::SessionKeys: {
      // Session keys are granted against an access token only; a session key cannot be used to
      // obtain another.
      if (access_tokens_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      std::string key = fmt::format("sk-f{}", ++serial_);
      session_keys_.insert(key);
      issued_keys_.push_back(key);
      nlohmann::json body = {{"key", key}, {"expires_at", time_from_now(key_expires_in_)}};
      if (key_ttl_) body["ttl_seconds"] = *key_ttl_;
      return {200, body.dump()};
    }
    case AccountEndpoint::Refresh: {
      // With exceptions off, a malformed body parses to a discarded value, which is not an object,
      // so it falls into the 400 below. The other endpoints that read a body do the same.
      nlohmann::json in = nlohmann::json::parse(request.body, nullptr, false);
      if (!in.is_object() || !in.contains("refresh_token") || !in["refresh_token"].is_string())
        return {400, R"({"error":{"code":"bad_request","message":"refresh_token is required"}})"};
      const std::string old = in["refresh_token"].get<std::string>();
      // A refresh token is good for one use: erasing it is also the check. If two requests carry
      // the same token, the first gets a new pair and the second gets 401. Access tokens issued
      // earlier remain accepted.
      if (refresh_tokens_.erase(old) == 0) return {401, kRejectBody};
      return {200, issue_tokens().dump()};
    }
    case AccountEndpoint::Login: {
      nlohmann::json in = nlohmann::json::parse(request.body, nullptr, false);
      if (!in.is_object() || !in.contains("username") || !in["username"].is_string() ||
          !in.contains("password") || !in["password"].is_string())
        return {400, R"({"error":{"code":"bad_request","message":"username and password are required"}})"};
      auto it = logins_.find(in["username"].get<std::string>());
      // An unknown user and a wrong password give the same answer.
      if (it == logins_.end() || it->second != in["password"].get<std::string>())
        return {401, R"({"error":{"code":"invalid_credentials"}})"};
      return {200, issue_tokens().dump()};
    }
    case AccountEndpoint::Logout:
      // Only the access token presented is dropped, and an unknown one still gets 204. Refresh
      // tokens and session keys are left as they were.
      access_tokens_.erase(bearer_of(request));
      return {204, ""};
    case AccountEndpoint::Models:
      if (session_keys_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      return {200, nlohmann::json{{"data", models_}}.dump()};
    case AccountEndpoint::ProfileUpdate: {
      if (session_keys_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      nlohmann::json in = nlohmann::json::parse(request.body, nullptr, false);
      if (!in.is_object() || !in.contains("name") || !in["name"].is_string())
        return {400, R"({"error":{"code":"bad_request","message":"name is required"}})"};
      // Kept in user_, so later profile, login and refresh answers show the new name too.
      user_["name"] = in["name"];
      return {200, nlohmann::json{{"user", user_}, {"tenant", tenant_}}.dump()};
    }
    case AccountEndpoint::RechargeAck: {
      // The path is checked before the credential, so a wrong path gives 404 even without a valid
      // key.
      if (!request.path.ends_with("/acknowledge")) return {404, "{}"};
      if (session_keys_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      return {204, ""};
    }
    case AccountEndpoint::Register:
    case AccountEndpoint::ResetPassword:
    case AccountEndpoint::SendCode:
    case AccountEndpoint::SendEmailCode:
      return {200, "{}"};
    case AccountEndpoint::BillingSummary:
    case AccountEndpoint::RechargeOptions:
    case AccountEndpoint::RechargeOrderList:
    case AccountEndpoint::RechargeOrderCreate:
    case AccountEndpoint::RechargeOrder:
    case AccountEndpoint::RechargeOrderClose:
    case AccountEndpoint::UsageRecords:
      if (session_keys_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      return billing_answer(endpoint, request);
    case AccountEndpoint::Diagnostics:
      if (session_keys_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      return {200, R"({"accepted":true})"};
    case AccountEndpoint::Legal:
      if (session_keys_.count(bearer_of(request)) == 0) return {401, kRejectBody};
      return legal_answer(request);
    case AccountEndpoint::Profile: {
      const std::string credential = bearer_of(request);
      // The one endpoint that takes either kind of credential, a session key or an access token.
      if (session_keys_.count(credential) == 0 && access_tokens_.count(credential) == 0)
        return {401, kRejectBody};
      return {200, nlohmann::json{{"user", user_}, {"tenant", tenant_}}.dump()};
    }
  }
  return {500, "{}"};
}

// Only the consent requirement has stored state. Any other key always reads as "pending", and a
// decision on it is echoed back without being kept.
std::pair<int, std::string> AccountApiFixture::legal_answer(const TestRequest& request) {
  const std::string prefix = "/v1/legal/requirements/";
  // The route's pattern ensures that the path starts with the prefix, so the cut is in range.
  const std::string rest = request.path.substr(prefix.size());
  const std::string consent_key = "cloud_storage_consent";
  if (request.method == "GET" && rest == "pending") {
    nlohmann::json pending = nlohmann::json::array();
    // An accepted consent disappears from the pending list; any other status, a refusal included,
    // keeps it there with that status.
    if (consent_status_ != "accepted")
      pending.push_back({{"requirementKey", consent_key}, {"status", consent_status_}});
    return {200, nlohmann::json{{"data", {{"requirements", pending}}}}.dump()};
  }
  // For "cloud_storage_consent/status" the slash is at 21, giving that key and the tail "/status".
  // Without a slash the whole rest is the key and the tail is empty, which ends in the 404 below.
  const auto slash = rest.find('/');
  const std::string key = rest.substr(0, slash);
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  if (request.method == "GET" && tail == "/status") {
    const std::string status = key == consent_key ? consent_status_ : "pending";
    return {200, nlohmann::json{{"data", {{"requirementKey", key}, {"status", status}}}}.dump()};
  }
  if (request.method == "POST" && tail == "/decisions") {
    const nlohmann::json in = nlohmann::json::parse(request.body, nullptr, false);
    // Recorded before it is examined, so a test can see exactly what was sent; a body that does
    // not parse is recorded as a discarded value.
    legal_decisions_.push_back(in);
    // A missing or non-text action counts as "accepted".
    const std::string action = in.is_object() && in.value("action", nlohmann::json()).is_string()
                                   ? in["action"].get<std::string>()
                                   : "accepted";
    if (key == consent_key) consent_status_ = action;
    return {200, nlohmann::json{{"data", {{"requirementKey", key}, {"status", action}}}}.dump()};
  }
  return {404, R"({"error":{"code":"not_found","message":"no such requirement"}})"};
}

void AccountApiFixture::set_legal_consent_status(std::string status) {
  std::lock_guard lock(mutex_);
  consent_status_ = std::move(status);
}

std::vector<nlohmann::json> AccountApiFixture::legal_decisions() const {
  std::lock_guard lock(mutex_);
  return legal_decisions_;
}

// The caller has already checked the session key. Orders are not stored: each answer is built from
// the request, so looking up an id does not depend on its having been created.
std::pair<int, std::string> AccountApiFixture::billing_answer(AccountEndpoint endpoint, const TestRequest& request) {
  // page and size of the query, as the service would use them.
  auto query_number = [&](const std::string& key, std::int64_t fallback) {
    // Walks the query pair by pair. For "page=2&size=5" and "size", the first pair ends at 6 and
    // does not match, the next starts at 7 and gives 5. Comparing with "size=" from the pair's
    // start keeps a key such as "pagesize" from matching.
    for (std::size_t at = 0; at < request.query.size();) {
      std::size_t end = request.query.find('&', at);
      if (end == std::string::npos) end = request.query.size();
      const std::string pair = request.query.substr(at, end - at);
      if (pair.rfind(key + "=", 0) == 0)
        return static_cast<std::int64_t>(std::strtoll(pair.c_str() + key.size() + 1, nullptr, 10));
      at = end + 1;
    }
    return fallback;
  };
  auto order_id = [&] {
    std::string rest = request.path.substr(std::string("/v1/billing/recharge-orders/").size());
    // Reading stops at the first character that is not a digit, so "12/close" gives 12; text
    // without leading digits gives 0.
    return std::strtoull(rest.c_str(), nullptr, 10);
  };
  switch (endpoint) {
    case AccountEndpoint::BillingSummary:
      return {200, default_billing_summary().dump()};
    case AccountEndpoint::RechargeOptions:
      return {200, default_recharge_options().dump()};
    case AccountEndpoint::RechargeOrderCreate: {
      nlohmann::json in = nlohmann::json::parse(request.body, nullptr, false);
      if (!in.is_object() || !in.contains("points") || !in["points"].is_number_integer())
        return {400, R"({"error":{"code":"bad_request","message":"points is required"}})"};
      // The counter moves on with each order created, so successive orders get different ids,
      // counted up from 12.
      nlohmann::json order = default_order(12 + orders_created_++, in["points"].get<std::int64_t>());
      order["is_test"] = in.value("test", false);
      return {200, order.dump()};
    }
    case AccountEndpoint::RechargeOrder:
      return {200, default_order(order_id(), 100).dump()};
    case AccountEndpoint::RechargeOrderClose: {
      nlohmann::json order = default_order(order_id(), 100);
      // A closed order can no longer be paid, so the code is removed and no time remains.
      order["status"] = "closed";
      order.erase("qr_code");
      order["remaining_seconds"] = 0;
      return {200, order.dump()};
    }
    case AccountEndpoint::RechargeOrderList: {
      nlohmann::json row = default_order(12, 100);
      // A list row is the order without its payment fields, plus the creation time.
      for (const char* key : {"qr_code", "expires_at", "remaining_seconds"}) row.erase(key);
      row["created_at"] = "2026-12-20T10:00:00Z";
      // Page and size are echoed back only; the same single row is returned for every page.
      return {200, nlohmann::json{{"page", query_number("page", 1)},
                                  {"size", query_number("size", 10)},
                                  {"total", 1},
                                  {"records", nlohmann::json::array({row})}}
                       .dump()};
    }
    case AccountEndpoint::UsageRecords: {
      auto record = [](std::uint64_t id, const char* model, std::int64_t in, const char* cost) {
        return nlohmann::json{{"id", id},
                              {"created_at", "2026-12-20T10:00:00Z"},
                              {"request_type", "chat"},
                              {"model_name", model},
                              {"input_tokens", in},
                              {"output_tokens", in / 2},
                              {"cached_tokens", 0},
                              {"cost", cost},
                              {"key_type", "session"}};
      };
      // The summary is written out by hand and must be kept equal to the rows: 1000 + 2000 input
      // tokens, 500 + 1000 output tokens, 0.10 + 0.30 cost.
      return {200, nlohmann::json{{"page", query_number("page", 1)},
                                  {"size", query_number("size", 20)},
                                  {"total", 2},
                                  {"records", {record(501, "tarvo-chat", 1000, "0.10"),
                                               record(502, "tarvo-reasoner", 2000, "0.30")}},
                                  {"summary",
                                   {{"request_count", 2},
                                    {"input_tokens", 3000},
                                    {"output_tokens", 1500},
                                    {"cached_tokens", 0},
                                    {"cost", "0.40"}}}}
                       .dump()};
    }
    default:
      return {500, "{}"};
  }
}

void AccountApiFixture::handle(AccountEndpoint endpoint, const TestRequest& request, TestExchange& exchange) {
  // The entry is found again by index after the pause, because the endpoint's list may have grown
  // and moved meanwhile. Entries are only appended, so the index stays right.
  std::size_t index = 0;
  std::chrono::milliseconds delay{0};
  std::optional<PathAnswer> by_path;
  {
    std::lock_guard lock(mutex_);
    auto& log = calls_[endpoint];
    log.push_back({request, Clock::now(), {}});
    index = log.size() - 1;
    if (auto it = delays_.find(endpoint); it != delays_.end()) delay = it->second;
    for (auto it = path_answers_.begin(); it != path_answers_.end(); ++it) {
      if (it->path != request.path || (!it->method.empty() && it->method != request.method)) continue;
      // Copied before the entry may be erased, and used after the lock is released. With times at
      // 2 the entry serves two requests; with 1 or less it serves one.
      by_path = *it;
      if (--it->times <= 0) path_answers_.erase(it);
      break;
    }
  }
  // Sent before any pause, with the lock released, so that a waiting test wakes while the answer
  // is still outstanding.
  calls_changed_.notify_all();
  if (by_path) {
    if (by_path->delay.count() > 0) exchange.pause(by_path->delay);
    {
      std::lock_guard lock(mutex_);
      calls_[endpoint][index].answered = Clock::now();
    }
    net::HttpHeaders headers = by_path->headers;
    // Set after the queued headers are copied, so the answer is JSON whatever content type the
    // test queued.
    headers.set("Content-Type", "application/json");
    return exchange.respond(by_path->status, by_path->body, headers);
  }
  // Paused without the lock, so other requests and the setters carry on. The mode and fixed answer
  // are read afterwards, so a change made during the pause applies to this request.
  if (delay.count() > 0) exchange.pause(delay);

  int status = 200;
  std::string body;
  AccountMode mode = AccountMode::Normal;
  bool scripted = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = modes_.find(endpoint); it != modes_.end()) mode = it->second;
    if (auto it = answers_.find(endpoint); it != answers_.end()) {
      scripted = true;
      std::tie(status, body) = it->second;
    } else {
      switch (mode) {
        case AccountMode::Normal:
          std::tie(status, body) = normal_answer(endpoint, request);
          break;
        case AccountMode::Reject401:
          status = 401;
          body = kRejectBody;
          break;
        case AccountMode::ServerError500:
          status = 500;
          body = "{}";
          break;
        case AccountMode::Unavailable503:
          status = 503;
          break;
        // Nothing is prepared here: the connection is cut after the lock is released.
        case AccountMode::Reset:
          break;
      }
    }
    calls_[endpoint][index].answered = Clock::now();
  }
  if (mode == AccountMode::Reset && !scripted) return exchange.reset();
  // A 204 carries no body, so it goes out without a content type. Other statuses with an empty
  // body, such as the 503 mode, still take the line below.
  if (body.empty() && status == 204) return exchange.respond(status);
  exchange.respond(status, body, {{"Content-Type", "application/json"}});
}

}  // namespace tarvo::test
