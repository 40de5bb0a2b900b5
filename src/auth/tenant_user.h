#pragma once
// Who is signed in: the tenant and the user as the stored login and the front end carry them (camelCase),
// and the account answer built from them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/account_records.h"
#include "common/json_record_decl.h"

namespace tarvo::auth {

struct TenantInfo {
  std::int64_t id = 0;
  std::string name;
  std::string balance;      // as the service wrote it
  std::string tenant_type;  // "personal" for a personal account
  std::optional<std::string> product_name;
  std::optional<std::string> logo_url;
  std::optional<std::string> accent_color;
  std::optional<std::string> primary_color;
  std::optional<std::string> bg_color;
  std::optional<std::string> sidebar_bg_color;
  std::optional<std::string> font_family;

  static auto json_record() {
    using tarvo::field;
    using T = TenantInfo;
    // Branding fields are written as null when none, never left out.
    return tarvo::record("TenantInfo", field("id", &T::id), field("name", &T::name),
                         field("balance", &T::balance), field("tenantType", &T::tenant_type).or_default(),
                         field("productName", &T::product_name), field("logoUrl", &T::logo_url),
                         field("accentColor", &T::accent_color), field("primaryColor", &T::primary_color),
                         field("bgColor", &T::bg_color), field("sidebarBgColor", &T::sidebar_bg_color),
                         field("fontFamily", &T::font_family))
        .accept_array();
  }
  bool operator==(const TenantInfo&) const = default;
};

struct UserInfo {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  std::string role = "member";

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("UserInfo", field("id", &UserInfo::id), field("name", &UserInfo::name),
                         field("username", &UserInfo::username), field("role", &UserInfo::role).or_default())
        .accept_array();
  }
  bool operator==(const UserInfo&) const = default;
};

// The account answer of the manager and of the account refresh.
struct AccountState {
  std::vector<client::AvailableModel> models;
  std::optional<UserInfo> user;
  std::optional<TenantInfo> tenant;
  bool logged_in = false;
};

// {"loggedIn", "user", "tenant", "models"}: user and tenant as stored (null when signed out), the models as
// available_models_to_json makes them.
nlohmann::ordered_json account_state_to_json(const AccountState& state);

// Username absent: empty; role absent or blank (Unicode white space only): "member", else kept unchanged.
UserInfo user_info_from_auth(const client::AuthUserInfo& user);
// Field by field; `type` becomes the tenant type.
TenantInfo tenant_info_from_auth(const client::AuthTenantInfo& tenant);

}  // namespace tarvo::auth
