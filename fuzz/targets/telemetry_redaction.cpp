// Telemetry's secret redaction. The input is split into a text around one secret written in some key form
// (bare, quoted, JSON, escaped JSON, spaced); the property is that the secret's value never survives, in the
// free text nor inside a JSON payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/telemetry.h"

namespace {

constexpr std::string_view kKeys[] = {"password", "secret", "token", "api_key", "apikey", "access_token",
                                      "PassWord", "Secret", "x_token", "db_password"};

// The secret in one of the forms a log or a payload writes it.
std::string written(std::uint8_t form, std::string_view key, const std::string& value) {
  const std::string k(key);
  switch (form % 9) {
    case 0: return k + "=" + value;
    case 1: return k + "=\"" + value + "\"";
    case 2: return k + "='" + value + "'";
    case 3: return "\"" + k + "\":\"" + value + "\"";
    case 4: return "\"" + k + "\" : \"" + value + "\"";
    case 5: return "\\\"" + k + "\\\":\\\"" + value + "\\\"";
    case 6: return k + " = " + value;
    case 7: return k + ": " + value;
    default: return "'" + k + "': '" + value + "'";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view key = kKeys[data[0] % std::size(kKeys)];
  const std::uint8_t form = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // prefix \x01 value \x01 suffix; the value is a credential: letters and digits, long enough to be unique.
  const auto first = rest.find('\x01');
  const auto second = first == std::string_view::npos ? first : rest.find('\x01', first + 1);
  const std::string prefix(rest.substr(0, first));
  const std::string value(first == std::string_view::npos ? std::string_view() : rest.substr(first + 1, second - first - 1));
  const std::string suffix(second == std::string_view::npos ? std::string_view() : rest.substr(second + 1));
  bool credential = value.size() >= 6;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) credential = false;
  // A value that the rest of the text holds anyway proves nothing.
  const std::string around = prefix + "|" + suffix + "|" + std::string(key) + "|[REDACTED]";
  if (!credential || around.find(value) != std::string::npos) {
    (void)tarvo::logging::telemetry::redact_secrets(rest);
    return 0;
  }
  // Separated from the prefix, so that the prefix cannot make the key part of a longer word.
  const std::string text = prefix + " " + written(form, key, value) + " " + suffix;
  const std::string redacted = tarvo::logging::telemetry::redact_secrets(text);
  if (redacted.find(value) != std::string::npos) std::abort();
  // The payload's texts themselves, not their JSON form: an escape such as "\t" would add letters.
  nlohmann::json list = nlohmann::json::array();
  list.push_back(text);
  const auto payload = tarvo::logging::telemetry::redact_json_value(nlohmann::json{{"note", text}, {"list", list}});
  if (payload["note"].get<std::string>().find(value) != std::string::npos) std::abort();
  if (payload["list"][0].get<std::string>().find(value) != std::string::npos) std::abort();
  return 0;
}
