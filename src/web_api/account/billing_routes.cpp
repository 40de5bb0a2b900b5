#include "web_api/account/billing_routes.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/client/billing_api.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "web_api/account/account_error.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

ServerResponse error_response(const WebServerState& state, const ServerRequest& request, ApiError error) {
  return api_json_response(state, request.headers, tl::unexpected(std::move(error)));
}

ServerResponse account_failure(const WebServerState& state, const ServerRequest& request,
                               const auth::client::AuthError& error) {
  return error_response(state, request, api_error_from_account_error(error));
}

// The record as a generic value: members in ascending order at every level, optional ones that are none
// left out.
template <class T>
ServerResponse record_response(const WebServerState& state, const ServerRequest& request, const T& record) {
  return api_json_response(state, request.headers, nlohmann::json(encode(record)));
}

// ---- registration and password reset ----

struct AccountForm {
  std::string method, phone, email, code, password, name;
};

// Every member is read before any is judged, in the order the messages are chosen.
ApiResult<AccountForm> read_account_form(const nlohmann::json& body, bool with_name) {
  AccountForm form;
  auto method = require_string_param(body, "method");
  if (!method) return tl::unexpected(method.error());
  form.method = std::move(*method);
  form.phone = optional_string_param(body, "phone").value_or("");
  form.email = optional_string_param(body, "email").value_or("");
  auto code = require_string_param(body, "code");
  if (!code) return tl::unexpected(code.error());
  form.code = std::string(unicode::trim(*code));
  auto password = require_string_param(body, "password");
  if (!password) return tl::unexpected(password.error());
  form.password = std::move(*password);
  if (with_name) form.name = optional_string_param(body, "name").value_or("");
  return form;
}

struct FormMessages {
  const char* phone_incomplete;
  const char* email_incomplete;
  const char* bad_method;
};

std::optional<std::string> check_account_form(const AccountForm& form, const FormMessages& messages) {
  const bool rest = !form.code.empty() && !form.password.empty();
  if (form.method == "phone") {
    if (form.phone.empty() || !rest) return messages.phone_incomplete;
  } else if (form.method == "email") {
    if (form.email.empty() || !rest) return messages.email_incomplete;
  } else {
    return messages.bad_method;
  }
  if (unicode::scalar_count(form.password) < 8) return "密码至少 8 个字符";
  return std::nullopt;
}

async::Task<ServerResponse> account_form_route(AccountServices services, StatePtr state,
                                               ServerRequest request, nlohmann::json body,
                                               bool registration) {
  auto form = read_account_form(body, registration);
  if (!form) co_return error_response(*state, request, form.error());
  const FormMessages messages =
      registration
          ? FormMessages{"请填写手机号、验证码和密码", "请填写邮箱、验证码和密码", "注册方式无效"}
          : FormMessages{"请填写手机号、验证码和新密码", "请填写邮箱、验证码和新密码", "重置方式无效"};
  if (auto refused = check_account_form(*form, messages))
    co_return error_response(*state, request, unprocessable_error(std::move(*refused)));
  if (!services.auth) co_return error_response(*state, request, unprocessable_error("账户服务不可用"));

  // Named results, no co_await inside a conditional expression (g++ 12 mishandles its temporaries).
  auth::client::AuthResult<void> done;
  if (registration) {
    done = co_await auth::client::register_account(services.auth->http_client(), form->method, form->phone,
                                           form->email, form->code, form->password, form->name);
  } else {
    done = co_await auth::client::reset_account_password(services.auth->http_client(), form->method, form->phone,
                                                 form->email, form->code, form->password);
  }
  // The service's status and retry wait are not passed on here: the message alone.
  if (!done) co_return error_response(*state, request, unprocessable_error(done.error().message()));
  co_return api_json_response(*state, request.headers, nlohmann::json(nullptr));
}

// ---- the signed-in billing routes ----

async::Task<auth::client::AuthResult<std::string>> session_key(std::shared_ptr<auth::AuthManager> auth) {
  if (!auth) co_return auth::client::auth_fail(auth::client::AuthError::session_required(kNotSignedInText));
  co_return co_await auth->get_session_key();
}

// How every billing route ends: the session key, one cloud call with it, then the record or the account
// failure's answer. `call` takes the HTTP client and the key and returns the cloud call's task.
template <class Call>
async::Task<ServerResponse> with_session_key(AccountServices services, StatePtr state, ServerRequest request,
                                             Call call) {
  auto key = co_await session_key(services.auth);
  if (!key) co_return account_failure(*state, request, key.error());
  auto answer = co_await call(services.auth->http_client(), std::move(*key));
  if (!answer) co_return account_failure(*state, request, answer.error());
  co_return record_response(*state, request, *answer);
}

// An optional unsigned 32-bit member of the query object.
tl::expected<std::optional<std::uint32_t>, Rejection> query_u32(const nlohmann::json& query,
                                                                const char* key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  auto value = parse_query_u32(it->get<std::string>());
  if (!value) return tl::unexpected(extract_detail::query_failure(std::string(key) + ": " + value.error()));
  return *value;
}

// A filter of the usage query: trimmed, none when blank.
std::optional<std::string> query_filter(const nlohmann::json& query, const char* key) {
  return optional_string_param(query, key);
}

}  // namespace

tl::expected<BillingPage, Rejection> read_billing_page(const ServerRequest& request) {
  auto query = query_object(request);
  if (!query) return tl::unexpected(query.error());
  auto page = query_u32(*query, "page");
  if (!page) return tl::unexpected(page.error());
  auto size = query_u32(*query, "size");
  if (!size) return tl::unexpected(size.error());
  return BillingPage{std::move(*query), *page, *size};
}

tl::expected<std::uint32_t, std::string> parse_query_u32(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  for (char c : digits)
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return tl::unexpected(std::string("number too large to fit in target type"));
  return value;
}

async::Task<ServerResponse> post_account_registration(AccountServices services, StatePtr state,
                                                      ServerRequest request, RouteInputs<BodyValue, 0> in) {
  co_return co_await account_form_route(std::move(services), std::move(state), std::move(request),
                                        std::move(in.input), true);
}

async::Task<ServerResponse> post_account_password_reset(AccountServices services, StatePtr state,
                                                        ServerRequest request, RouteInputs<BodyValue, 0> in) {
  co_return co_await account_form_route(std::move(services), std::move(state), std::move(request),
                                        std::move(in.input), false);
}

async::Task<ServerResponse> get_account_billing(AccountServices services, StatePtr state,
                                                ServerRequest request, RouteInputs<NoInput, 0>) {
  auto call = [](net::HttpClient http, std::string key) {
    return auth::client::get_billing_summary(std::move(http), std::move(key));
  };
  co_return co_await with_session_key(std::move(services), std::move(state), std::move(request), std::move(call));
}

async::Task<ServerResponse> get_account_billing_recharge_options(AccountServices services, StatePtr state,
                                                                 ServerRequest request,
                                                                 RouteInputs<NoInput, 0>) {
  auto call = [](net::HttpClient http, std::string key) {
    return auth::client::get_recharge_options(std::move(http), std::move(key));
  };
  co_return co_await with_session_key(std::move(services), std::move(state), std::move(request), std::move(call));
}

async::Task<ServerResponse> get_account_billing_recharge_orders(AccountServices services, StatePtr state,
                                                                ServerRequest request, PageInput in) {
  const std::uint32_t p = in.input.page.value_or(1), s = in.input.size.value_or(10);
  if (p == 0 || s == 0 || s > 100)
    co_return error_response(*state, request, unprocessable_error("充值记录分页参数无效"));
  auto call = [p, s](net::HttpClient http, std::string key) {
    return auth::client::list_recharge_orders(std::move(http), std::move(key), p, s);
  };
  co_return co_await with_session_key(std::move(services), std::move(state), std::move(request), std::move(call));
}

async::Task<ServerResponse> post_account_billing_recharge_orders(
    AccountServices services, StatePtr state, ServerRequest request,
    RouteInputs<BodyOf<auth::client::CreateRechargeOrderRequest>, 0> in) {
  auto call = [order = std::move(in.input)](net::HttpClient http, std::string key) mutable {
    return auth::client::create_recharge_order(std::move(http), std::move(key), std::move(order));
  };
  co_return co_await with_session_key(std::move(services), std::move(state), std::move(request), std::move(call));
}

namespace {

// The routes of one order differ only in the cloud call made with its id.
template <class CloudCall>
async::Task<ServerResponse> order_route(AccountServices services, StatePtr state, ServerRequest request,
                                        std::uint64_t id, CloudCall cloud_call) {
  auto call = [id, cloud_call](net::HttpClient http, std::string key) {
    return cloud_call(std::move(http), std::move(key), id);
  };
  co_return co_await with_session_key(std::move(services), std::move(state), std::move(request), std::move(call));
}

}  // namespace

async::Task<ServerResponse> get_account_billing_recharge_orders_by_order_id(AccountServices services,
                                                                            StatePtr state,
                                                                            ServerRequest request,
                                                                            OrderInput in) {
  co_return co_await order_route(std::move(services), std::move(state), std::move(request), in.input,
                                 &auth::client::get_recharge_order);
}

async::Task<ServerResponse> post_account_billing_recharge_orders_close(AccountServices services,
                                                                       StatePtr state, ServerRequest request,
                                                                       OrderInput in) {
  co_return co_await order_route(std::move(services), std::move(state), std::move(request), in.input,
                                 &auth::client::close_recharge_order);
}

async::Task<ServerResponse> get_account_usage(AccountServices services, StatePtr state, ServerRequest request,
                                              PageInput in) {
  const nlohmann::json& query = in.input.query;
  auth::client::UsageRecordsQuery cloud;
  cloud.page = in.input.page.value_or(1);
  cloud.size = in.input.size.value_or(20);
  if (cloud.page == 0) co_return error_response(*state, request, unprocessable_error("page 必须是正整数"));
  if (cloud.size == 0 || cloud.size > 100)
    co_return error_response(*state, request, unprocessable_error("size 必须在 1 到 100 之间"));
  cloud.start_at = query_filter(query, "startAt");
  cloud.end_at = query_filter(query, "endAt");
  cloud.request_type = query_filter(query, "requestType");
  cloud.model_name = query_filter(query, "modelName");

  auto call = [cloud = std::move(cloud)](net::HttpClient http, std::string key) mutable {
    return auth::client::list_usage_records(std::move(http), std::move(key), std::move(cloud));
  };
  co_return co_await with_session_key(std::move(services), std::move(state), std::move(request), std::move(call));
}

}  // namespace tarvo::web_api
