/*
 * Converts the cloud login between CloudAuth and JSON, registering its three secrets for masking
 * in both directions, and formats UTC times for that JSON and for log lines. The ZuluTime codec at
 * the end handles the three expiry members and writes them through format_zulu.
 */
#include "auth/cloud_auth.h"

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "logging/secret_values.h"

namespace tarvo::auth {

namespace {
constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
}

std::string format_zulu(client::UtcTime t) {
  std::string text = format_rfc3339(t);
  constexpr std::string_view kUtcOffset = "+00:00";
  // The length test has to come first: on a shorter text the unsigned subtraction would wrap
  // around. "2025-03-01T08:00:00+00:00" becomes "2025-03-01T08:00:00Z".
  if (text.size() >= kUtcOffset.size() &&
      text.compare(text.size() - kUtcOffset.size(), kUtcOffset.size(), kUtcOffset) == 0) {
    text.resize(text.size() - kUtcOffset.size());
    text += 'Z';
  }
  return text;
}

void remember_cloud_auth_secrets(const CloudAuth& auth) {
  for (const std::string* secret : {&auth.access_token, &auth.refresh_token, &auth.session_key})
    logging::redact::remember_secret(*secret);
}

// Every login the program saves or reads passes here: its tokens are masked by value from then on.
std::string cloud_auth_to_json(const CloudAuth& auth) {
  remember_cloud_auth_secrets(auth);
  return to_json_text(auth);
}

Result<CloudAuth> cloud_auth_from_json(std::string_view text) {
  auto parsed = from_json_text<CloudAuth>(text);
  // A text that fails to parse registers nothing, and its error is returned as it is.
  if (parsed) remember_cloud_auth_secrets(*parsed);
  return parsed;
}

std::string token_fingerprint(std::string_view token) { return sha256_hex(token).substr(0, 12); }

std::string log_time(client::UtcTime t) {
  // Rounding down to the second removes any fraction, so 08:00:00.9 shows as 08:00:00 and the
  // fixed positions used below hold.
  std::string text = format_zulu(std::chrono::floor<std::chrono::seconds>(t));
  // "YYYY-MM-DDTHH:MM:SSZ" -> "YYYY-MM-DD HH:MM:SS UTC"
  if (text.size() >= 20 && text[10] == 'T') {
    text[10] = ' ';
    text.pop_back();
    text += " UTC";
  }
  return text;
}

}  // namespace tarvo::auth

namespace tarvo {

// A value that is not a string and a string that is not a date are reported differently; in both
// cases out stays untouched.
bool JsonCodec<auth::ZuluTime>::decode(const nlohmann::json& j, auth::ZuluTime& out, DecodeContext& cx) {
  if (!j.is_string()) return cx.invalid_type(j, auth::kExpected);
  auto parsed = parse_rfc3339(j.get_ref<const std::string&>());
  if (!parsed) return cx.invalid_value(j, auth::kExpected);
  out.at = *parsed;
  return true;
}

nlohmann::ordered_json JsonCodec<auth::ZuluTime>::encode(const auth::ZuluTime& v) {
  return auth::format_zulu(v.at);
}

}  // namespace tarvo
