// The account service's answers as the client reads them: any body gives each record (sign-in, profile,
// session key, models, billing) or an error, and any refusal body gives its error value; none crashes, and
// a session key's expiry is always a time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/client/account_api.h"
#include "auth/client/account_records.h"
#include "auth/client/auth_error.h"
#include "auth/client/billing_records.h"
#include "common/json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::auth::client;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)deserialize_AuthResponse(body);
  (void)tarvo::from_json_text<BillingSummary>(body);
  (void)tarvo::from_json_text<RechargeOptions>(body);
  (void)tarvo::from_json_text<RechargeOrder>(body);
  (void)tarvo::from_json_text<RechargeOrdersPage>(body);
  (void)tarvo::from_json_text<UsageRecordsPage>(body);
  if (auto key = tarvo::from_json_text<SessionKeyResponse>(body)) {
    (void)checked_session_key_expiry(*key, UtcTime{});
  }
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_discarded()) {
    (void)deserialize_AuthUserInfo(value);
    (void)deserialize_AuthTenantInfo(value);
    (void)available_models_from_json(value);
  }
  for (std::uint16_t status : {400, 401, 403, 429, 500})
    (void)auth_api_error_from_response(status, body).full_text();
  return 0;
}
