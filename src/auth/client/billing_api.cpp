/*
 * Turns each account or billing call into one HTTP request and its answer into an AuthResult. The
 * public coroutines build a path and, where one is needed, a JSON body, then hand over to one of
 * two private senders: send_form for the calls without a credential, which does not look at the
 * body of a successful answer, and send_for_record for the billing calls, which decodes it. Both
 * go through send_account_request and pass its error on unchanged. Parameters are taken by value
 * so that they live in the coroutine frame across suspension.
 */
#include "auth/client/billing_api.h"

#include <nlohmann/json.hpp>

#include "auth/client/account_api.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "net/http_client.h"
#include "net/http_client_async.h"

namespace tarvo::auth::client {

namespace {

// Sends the request and reads a 2xx answer's whole body as T; an unreadable record keeps its reason only
// as the cause.
template <class T>
async::Task<AuthResult<T>> send_for_record(net::HttpClient client, net::HttpRequest request) {
  // The request is moved away here, so nothing after this line may use it or send it again.
  auto response = co_await send_account_request(client, std::move(request));
  // Moving the whole AuthError keeps its kind, status and retry wait, so a caller can still tell a
  // lost login from a refusal.
  if (!response) co_return auth_fail(std::move(response.error()));
  auto decoded = from_json_text<T>(response->text());
  // This failure has the kind `other`, since the service did accept the request. For a POST the
  // order may therefore already exist or be closed when the caller sees this error.
  if (!decoded) co_return auth_fail(AuthError(Error(kBillingDecodeError, decoded.error())));
  co_return std::move(*decoded);
}

// Sends a JSON text, not a URL-encoded form. No bearer is set, and success carries no value.
async::Task<AuthResult<void>> send_form(net::HttpClient client, std::string path, std::string body) {
  auto request = net::HttpRequest::post(account_service_url(path));
  request.json(std::move(body));
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  co_return AuthResult<void>();
}

// An ordinary function, not a coroutine: it has finished before the sender's coroutine is created,
// so references to the caller's path and key are enough.
net::HttpRequest billing_request(net::HttpMethod method, const std::string& path, const std::string& key) {
  auto request = net::HttpRequest::make(method, account_service_url(path));
  request.bearer(key);
  return request;
}

// Order 42 gives "/v1/billing/recharge-orders/42". An unsigned number prints as digits only, so
// nothing needs escaping.
std::string order_path(std::uint64_t order_id) { return "/v1/billing/recharge-orders/" + std::to_string(order_id); }

}  // namespace

// All six members are sent whatever the method is; a phone or email that does not apply goes out
// as the text the caller passed, even an empty one. dump() throws on text that is not valid UTF-8,
// so callers must pass UTF-8.
std::string registration_body(const std::string& method, const std::string& phone, const std::string& email,
                              const std::string& code, const std::string& password, const std::string& name) {
  // nlohmann::json keeps its members in ascending order.
  return nlohmann::json{{"code", code},         {"email", email}, {"method", method},
                        {"name", name},         {"password", password}, {"phone", phone}}
      .dump();
}

std::string password_reset_body(const std::string& method, const std::string& phone, const std::string& email,
                                const std::string& code, const std::string& password) {
  // Each inner pair starts with a text, which is what makes nlohmann::json build an object here
  // and not an array of arrays.
  return nlohmann::json{
      {"code", code}, {"email", email}, {"method", method}, {"password", password}, {"phone", phone}}
      .dump();
}

async::Task<AuthResult<void>> register_account(net::HttpClient client, std::string method, std::string phone,
                                               std::string email, std::string code, std::string password,
                                               std::string name) {
  co_return co_await send_form(client, "/api/auth/register",
                               registration_body(method, phone, email, code, password, name));
}

async::Task<AuthResult<void>> reset_account_password(net::HttpClient client, std::string method,
                                                     std::string phone, std::string email, std::string code,
                                                     std::string password) {
  co_return co_await send_form(client, "/api/auth/reset-password",
                               password_reset_body(method, phone, email, code, password));
}

async::Task<AuthResult<void>> send_verification_code(net::HttpClient client, std::string method,
                                                     std::string identifier) {
  // The comparison is exact and case-sensitive, so "Phone" takes the email route. The one flag
  // picks both the member name and the path, which keeps the two in step.
  const bool phone = method == "phone";
  // The doubled braces matter: they give an object such as {"email":"..."}, while single braces
  // would give an array of two texts.
  const std::string body = nlohmann::json{{phone ? "phone" : "email", identifier}}.dump();
  co_return co_await send_form(client, phone ? "/api/auth/send-code" : "/api/auth/send-email-code", body);
}

async::Task<AuthResult<BillingSummary>> get_billing_summary(net::HttpClient client, std::string session_key) {
  co_return co_await send_for_record<BillingSummary>(
      client, billing_request(net::HttpMethod::get, "/v1/billing/summary", session_key));
}

async::Task<AuthResult<RechargeOptions>> get_recharge_options(net::HttpClient client, std::string session_key) {
  co_return co_await send_for_record<RechargeOptions>(
      client, billing_request(net::HttpMethod::get, "/v1/billing/recharge-options", session_key));
}

// One call sends one POST, with nothing here to recognise a repeat, so calling again after a
// failure asks for another order.
async::Task<AuthResult<RechargeOrder>> create_recharge_order(net::HttpClient client, std::string session_key,
                                                             CreateRechargeOrderRequest order) {
  auto request = billing_request(net::HttpMethod::post, "/v1/billing/recharge-orders", session_key);
  request.json(to_json_text(order));
  co_return co_await send_for_record<RechargeOrder>(client, std::move(request));
}

async::Task<AuthResult<RechargeOrder>> get_recharge_order(net::HttpClient client, std::string session_key,
                                                          std::uint64_t order_id) {
  co_return co_await send_for_record<RechargeOrder>(
      client, billing_request(net::HttpMethod::get, order_path(order_id), session_key));
}

// The answer is read as a full RechargeOrder, so the caller gets the order as the service reports
// it and need not fetch it again.
async::Task<AuthResult<RechargeOrder>> close_recharge_order(net::HttpClient client, std::string session_key,
                                                            std::uint64_t order_id) {
  co_return co_await send_for_record<RechargeOrder>(
      client, billing_request(net::HttpMethod::post, order_path(order_id) + "/close", session_key));
}

async::Task<AuthResult<RechargeOrdersPage>> list_recharge_orders(net::HttpClient client, std::string session_key,
                                                                 std::uint32_t page, std::uint32_t size) {
  // Page and size go out unchecked, a zero included; being digits they need no encoding.
  const std::string path =
      "/v1/billing/recharge-orders?page=" + std::to_string(page) + "&size=" + std::to_string(size);
  co_return co_await send_for_record<RechargeOrdersPage>(
      client, billing_request(net::HttpMethod::get, path, session_key));
}

// Gives the text without a leading '?', which the caller adds. Page 1, size 20 and the model name
// "a&b" give "page=1&size=20&model_name=a%26b".
std::string usage_records_query_text(const UsageRecordsQuery& query) {
  std::string out = "page=" + std::to_string(query.page) + "&size=" + std::to_string(query.size);
  // Keys are fixed literals and go in as they are; values are encoded so that an '&' or '=' inside
  // one cannot start another parameter. Only an absent value is skipped: a present but empty one
  // is still written, as "end_at=".
  auto add = [&out](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    out += '&';
    out += key;
    out += '=';
    out += net::url_encode_component(*value);
  };
  add("start_at", query.start_at);
  add("end_at", query.end_at);
  add("request_type", query.request_type);
  add("model_name", query.model_name);
  return out;
}

async::Task<AuthResult<UsageRecordsPage>> list_usage_records(net::HttpClient client, std::string session_key,
                                                             UsageRecordsQuery query) {
  const std::string path = "/v1/billing/usage-records?" + usage_records_query_text(query);
  co_return co_await send_for_record<UsageRecordsPage>(
      client, billing_request(net::HttpMethod::get, path, session_key));
}

}  // namespace tarvo::auth::client
