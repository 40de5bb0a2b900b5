/*
 * Copies the user and tenant records of a cloud reply, field by field, into the types that a
 * stored login holds.
 */
#include "auth/tenant_user.h"

#include "common/unicode.h"

namespace tarvo::auth {

// A missing username becomes empty text. A role that is missing, empty or made of white space
// becomes "member", so the result has a role to show in each case.
UserInfo user_info_from_auth(const client::AuthUserInfo& user) {
  UserInfo out;
  out.id = user.id;
  out.name = user.name;
  out.username = user.username.value_or("");
  // Only the test trims: a role with spaces around a word is kept as sent.
  out.role = user.role && !unicode::trim(*user.role).empty() ? *user.role : "member";
  return out;
}

TenantInfo tenant_info_from_auth(const client::AuthTenantInfo& tenant) {
  TenantInfo out;
  out.id = tenant.id;
  out.name = tenant.name;
  out.balance = tenant.balance;
  out.tenant_type = tenant.type;
  out.product_name = tenant.product_name;
  out.logo_url = tenant.logo_url;
  out.accent_color = tenant.accent_color;
  out.primary_color = tenant.primary_color;
  out.bg_color = tenant.bg_color;
  out.sidebar_bg_color = tenant.sidebar_bg_color;
  out.font_family = tenant.font_family;
  return out;
}

}  // namespace tarvo::auth
