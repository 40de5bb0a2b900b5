#pragma once
// The account service requests behind registration, password reset and billing. Each resolves the base
// URLs afresh, sends one request on the given client (the auth manager's) and keeps nothing. Registration
// and reset carry no credential; the billing requests carry the session key as bearer.
#include <cstdint>
#include <string>

#include "auth/client/auth_error.h"
#include "auth/client/billing_records.h"
#include "common/async/task_fwd.h"

namespace tarvo::net {
class HttpClient;
}

namespace tarvo::auth::client {

// The outermost text of a 2xx billing answer that does not read as its record (the cause follows).
inline constexpr const char* kBillingDecodeError = "error decoding response body";

// POST /api/auth/register {code, email, method, name, password, phone}; any 2xx answer is success.
async::Task<AuthResult<void>> register_account(net::HttpClient client, std::string method, std::string phone,
                                               std::string email, std::string code, std::string password,
                                               std::string name);
// POST /api/auth/reset-password {code, email, method, password, phone}.
async::Task<AuthResult<void>> reset_account_password(net::HttpClient client, std::string method,
                                                     std::string phone, std::string email, std::string code,
                                                     std::string password);
// The registration and reset bodies as sent (members in ascending order).
// POST /api/auth/send-code {"phone"} (method "phone") or /api/auth/send-email-code {"email"} (any other
// method), no credential; a 2xx answer is success, unread.
async::Task<AuthResult<void>> send_verification_code(net::HttpClient client, std::string method,
                                                     std::string identifier);

std::string registration_body(const std::string& method, const std::string& phone, const std::string& email,
                              const std::string& code, const std::string& password, const std::string& name);
std::string password_reset_body(const std::string& method, const std::string& phone, const std::string& email,
                                const std::string& code, const std::string& password);

// GET /v1/billing/summary.
async::Task<AuthResult<BillingSummary>> get_billing_summary(net::HttpClient client, std::string session_key);
// GET /v1/billing/recharge-options.
async::Task<AuthResult<RechargeOptions>> get_recharge_options(net::HttpClient client, std::string session_key);
// POST /v1/billing/recharge-orders with {"points":n,"test":b}.
async::Task<AuthResult<RechargeOrder>> create_recharge_order(net::HttpClient client, std::string session_key,
                                                             CreateRechargeOrderRequest order);
// GET /v1/billing/recharge-orders/<id>.
async::Task<AuthResult<RechargeOrder>> get_recharge_order(net::HttpClient client, std::string session_key,
                                                          std::uint64_t order_id);
// POST /v1/billing/recharge-orders/<id>/close, no body.
async::Task<AuthResult<RechargeOrder>> close_recharge_order(net::HttpClient client, std::string session_key,
                                                            std::uint64_t order_id);
// GET /v1/billing/recharge-orders?page=p&size=s.
async::Task<AuthResult<RechargeOrdersPage>> list_recharge_orders(net::HttpClient client, std::string session_key,
                                                                 std::uint32_t page, std::uint32_t size);
// GET /v1/billing/usage-records?<usage_records_query_text>.
async::Task<AuthResult<UsageRecordsPage>> list_usage_records(net::HttpClient client, std::string session_key,
                                                             UsageRecordsQuery query);
// page, size, then start_at, end_at, request_type, model_name where present, form-encoded.
std::string usage_records_query_text(const UsageRecordsQuery& query);

}  // namespace tarvo::auth::client
