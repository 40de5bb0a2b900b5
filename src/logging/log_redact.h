#pragma once
// Masking credentials in free texts and JSON values before they are stored or sent anywhere: "key=value",
// "key: value" and JSON members under a credential's name (passwords, tokens, keys, secrets, cookies,
// session keys, tickets, messaging callback keys), authorization headers of every scheme, bearer and basic
// credentials, URL user-info, chat bot tokens, bare JSON Web Tokens, PEM private keys and "sk-" keys.
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::logging::redact {

inline constexpr std::string_view kMask = "[REDACTED]";

// Every secret value in `text` replaced by `mask`; the names and the words around them stay.
std::string redact_secrets(std::string_view text, std::string_view mask = kMask);
// Strings masked as texts; members whose names hold a credential's name masked whole, whatever they hold;
// a credential used as a member name masked in the name.
nlohmann::json redact_json_value(nlohmann::json value);
std::pair<std::string, nlohmann::json> redact_json_member(std::string key, nlohmann::json value);

}  // namespace tarvo::logging::redact
