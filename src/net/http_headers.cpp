/*
 * Keeps header fields in one vector, in the order they were added, and finds them by linear scans.
 * Lookup, removal and the check for sensitive names share one ASCII case-insensitive comparison,
 * so they agree on which names are equal. Log text masks a value by its field's name; the value
 * itself is not examined.
 */
#include "net/http_headers.h"

#include <algorithm>

namespace tarvo::net {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (header_name_equals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Removal comes first, while name still holds its text; the new field then goes to the end, not
  // to the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

// The name must not view a string inside this list, since erasing moves the fields while the
// comparison still reads it.
void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (header_name_equals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (header_name_equals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool HttpHeaders::contains(std::string_view name) const { return get(name).has_value(); }

std::string HttpHeaders::to_log_text() const {
  std::string out;
  for (const auto& [name, value] : fields_) {
    // Even a field with empty name and value leaves ": " in out, so the separator is missing
    // before the first line alone.
    if (!out.empty()) out += '\n';
    out += name;
    out += ": ";
    out += is_sensitive_header(name) ? std::string("<redacted>") : value;
  }
  return out;
}

bool is_sensitive_header(std::string_view name) {
  static constexpr std::string_view exact[] = {"authorization", "proxy-authorization", "cookie",
                                               "set-cookie"};
  for (auto e : exact) {
    if (header_name_equals(name, e)) return true;
  }
  // Matched anywhere in the name, so X-Auth-Token is masked through "token"; the list above needs
  // the whole name.
  static constexpr std::string_view parts[] = {"token",  "secret",   "api-key",
                                               "apikey", "password", "session-key"};
  for (auto p : parts) {
    if (contains_ci(name, p)) return true;
  }
  return false;
}

}  // namespace tarvo::net
