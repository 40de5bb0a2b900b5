#pragma once
// Answers of the account service (snake_case members), as the account client reads them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::auth::client {

using UtcTime = std::chrono::system_clock::time_point;

// The signed-in user as the service sends it.
struct AuthUserInfo {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> role;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AuthUserInfo", field("id", &AuthUserInfo::id), field("name", &AuthUserInfo::name),
                         field("username", &AuthUserInfo::username), field("role", &AuthUserInfo::role))
        .accept_array();
  }
};

// The user's tenant as the service sends it; `type` becomes TenantInfo::tenant_type.
struct AuthTenantInfo {
  std::int64_t id = 0;
  std::string name;
  std::string balance;  // never parsed as a number
  std::string type;
  std::optional<std::string> product_name;
  std::optional<std::string> logo_url;
  std::optional<std::string> accent_color;
  std::optional<std::string> primary_color;
  std::optional<std::string> bg_color;
  std::optional<std::string> sidebar_bg_color;
  std::optional<std::string> font_family;

  static auto json_record() {
    using tarvo::field;
    using T = AuthTenantInfo;
    return tarvo::record("AuthTenantInfo", field("id", &T::id), field("name", &T::name),
                         field("balance", &T::balance).or_default(), field("type", &T::type).or_default(),
                         field("product_name", &T::product_name), field("logo_url", &T::logo_url),
                         field("accent_color", &T::accent_color), field("primary_color", &T::primary_color),
                         field("bg_color", &T::bg_color), field("sidebar_bg_color", &T::sidebar_bg_color),
                         field("font_family", &T::font_family));
  }
};

// The answer of POST /auth/session-keys.
struct SessionKeyResponse {
  std::string key;
  UtcTime expires_at;
  std::optional<std::int64_t> ttl_seconds;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SessionKeyResponse", field("key", &SessionKeyResponse::key),
                         field("expires_at", &SessionKeyResponse::expires_at),
                         field("ttl_seconds", &SessionKeyResponse::ttl_seconds));
  }
};

// The answer of a login and of POST /auth/refresh.
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  UtcTime access_expires_at;
  UtcTime refresh_expires_at;
  AuthUserInfo user;
  AuthTenantInfo tenant;

  static auto json_record() {
    using tarvo::field;
    using T = AuthResponse;
    return tarvo::record("AuthResponse", field("access_token", &T::access_token),
                         field("refresh_token", &T::refresh_token),
                         field("access_expires_at", &T::access_expires_at),
                         field("refresh_expires_at", &T::refresh_expires_at), field("user", &T::user),
                         field("tenant", &T::tenant));
  }
};

// One model the account may use.
struct AvailableModel {
  std::string id;
  std::string name;
  std::string model_type;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AvailableModel", field("id", &AvailableModel::id),
                         field("name", &AvailableModel::name),
                         field("modelType", &AvailableModel::model_type));
  }
  bool operator==(const AvailableModel&) const = default;
};

Result<AuthUserInfo> deserialize_AuthUserInfo(const nlohmann::json& value);
Result<AuthTenantInfo> deserialize_AuthTenantInfo(const nlohmann::json& value);
// The whole body of a 2xx answer; white space around the object is allowed, anything else is not.
Result<AuthResponse> deserialize_AuthResponse(std::string_view body);

}  // namespace tarvo::auth::client
