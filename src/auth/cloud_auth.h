#pragma once
// CloudAuth: the signed-in cloud login (tokens, session key, their expiries, user and tenant), its compact
// JSON form and the token fingerprint that log lines show instead of tokens.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/tenant_user.h"
#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::auth {

// A UTC instant written with "Z" (seconds always; 3, 6 or 9 fraction digits only when needed); read from
// any RFC 3339 date-time with any offset.
struct ZuluTime {
  client::UtcTime at{};
  ZuluTime() = default;
  ZuluTime(client::UtcTime t) : at(t) {}  // NOLINT: a plain wrapper
  auto operator<=>(const ZuluTime&) const = default;
};

std::string format_zulu(client::UtcTime t);

struct CloudAuth {
  std::string access_token;
  ZuluTime access_expires_at;
  std::string refresh_token;
  ZuluTime refresh_expires_at;
  std::string session_key;
  ZuluTime session_key_expires_at;
  UserInfo user;
  TenantInfo tenant;

  static auto json_record() {
    using tarvo::field;
    using T = CloudAuth;
    return tarvo::record(
               "CloudAuth", field("accessToken", &T::access_token),
               field("accessExpiresAt", &T::access_expires_at), field("refreshToken", &T::refresh_token),
               field("refreshExpiresAt", &T::refresh_expires_at), field("sessionKey", &T::session_key),
               field("sessionKeyExpiresAt", &T::session_key_expires_at), field("user", &T::user),
               field("tenant", &T::tenant))
        .accept_array();
  }
  bool operator==(const CloudAuth&) const = default;
};

// Compact JSON, keys in declaration order.
std::string cloud_auth_to_json(const CloudAuth& auth);
// Strict: all eight keys, no duplicates, nothing but white space after the value.
Result<CloudAuth> cloud_auth_from_json(std::string_view text);

// Its access and refresh tokens and session key masked by value in every text the program stores or sends.
void remember_cloud_auth_secrets(const CloudAuth& auth);

// The first 12 lower-case hex digits of the SHA-256 of the token's bytes.
std::string token_fingerprint(std::string_view token);

// "2025-03-01 08:00:00 UTC", for log lines.
std::string log_time(client::UtcTime t);

}  // namespace tarvo::auth

namespace tarvo {
template <>
struct JsonCodec<auth::ZuluTime> {
  static bool decode(const nlohmann::json& j, auth::ZuluTime& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const auth::ZuluTime& v);
};
}  // namespace tarvo
