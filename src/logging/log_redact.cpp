// The one masking of credentials in texts and JSON values: telemetry entries, the chat's stored error texts,
// gate.log and every log line go through it, so a form it learns is masked everywhere at once.
#include "logging/log_redact.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/unicode.h"

namespace tarvo::logging::redact {

namespace {

using nlohmann::json;

// White space or punctuation that cannot be part of a credential ends the masked value.
bool ends_secret_value(char32_t c) {
  switch (c) {
    case '"':
    case '&':
    case '\'':
    case ')':
    case ',':
    case ';':
    case '`':
    case '}':
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

// A backslash before a quote or a line break letter is an escape of the JSON string the value stands in.
bool is_escape_at(std::string_view text, std::size_t i) {
  if (text[i] != '\\' || i + 1 >= text.size()) return false;
  const char c = text[i + 1];
  return c == '"' || c == '\'' || c == 'n' || c == 'r' || c == 't';
}

std::size_t secret_value_end(std::string_view text, std::size_t start) {
  // A byte that is not UTF-8 reads as U+FFFD and stays inside the value.
  std::size_t i = start;
  while (i < text.size()) {
    if (is_escape_at(text, i)) return i;
    std::size_t next = i;
    if (ends_secret_value(unicode::next_scalar(text, next))) return i;
    i = next;
  }
  return text.size();
}

// keep_marker: the marker stays and only the value after it is masked; otherwise marker and value go.
std::string redact_after_marker(std::string_view text, std::string_view marker, bool keep_marker,
                                std::string_view mask) {
  const std::string folded = unicode::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t found = folded.find(marker, from);
    if (found == std::string::npos) break;
    from = found + 1;
    // A key starts a word: the "sk-" inside "task-list" or "[task-notification]" is no key.
    if (found > 0 && (std::isalnum(static_cast<unsigned char>(text[found - 1])) != 0)) continue;
    const std::size_t value_start = found + marker.size();
    out.append(text.substr(pos, (keep_marker ? value_start : found) - pos));
    out += mask;
    pos = secret_value_end(text, value_start);
    from = std::max(from, pos);
  }
  out.append(text.substr(pos));
  return out;
}

// Words whose value follows them in a text: "password=x", "password = 'x'", "\"password\":\"x\"", the
// same with JSON's quotes escaped inside a JSON string, and header lines ("X-Api-Key: x"). A word is found
// anywhere, so "x-api-key", "proxy-authorization" and "set-cookie" are covered by their last word.
// The plural "secrets" is named on its own: plurals in general are counts ("tokens=5", "cookies: 3"). The
// messaging platforms' callback keys ("aeskey", "encodingAESKey") and login tickets are credentials too.
constexpr std::string_view kKeyWords[] = {
    "access_token", "token",       "api_key",     "apikey",        "api-key",     "password",   "passwd",
    "pwd",          "secret",      "secrets",     "sessionkey",    "session_key", "session-key", "private_key",
    "privatekey",   "private-key", "credential",  "credentials",   "authorization", "cookie",   "aeskey",
    "aes_key",      "ticket"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a key word's value starts: after an optional closing quote of the key (escaped or not), blanks, one
// "=" or ":" and blanks. None when no separator follows the word ("tokens", "token_count").
std::optional<std::size_t> value_start_after_key(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\\' && i + 1 < text.size() && is_quote(text[i + 1])) {
    i += 2;
  } else if (i < text.size() && is_quote(text[i])) {
    ++i;
  }
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::nullopt;
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  // "password:" at a line's end: the value is what the next line starts with (a line break written as it is
  // or escaped inside a JSON string).
  std::size_t j = i;
  bool broke = false;
  while (j < text.size()) {
    if (text[j] == '\r' || text[j] == '\n') {
      ++j;
    } else if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == 'n' || text[j + 1] == 'r')) {
      j += 2;
    } else {
      break;
    }
    broke = true;
    while (j < text.size() && is_blank(text[j])) ++j;
  }
  return broke ? j : i;
}

// The end of a quoted value that starts after its opening quote `close` (one quote, or an escaped one "\q"):
// the first closing quote not escaped by a backslash, which stays.
std::size_t quoted_value_end(std::string_view text, std::size_t value, std::string_view close) {
  std::size_t end = value;
  while (end < text.size()) {
    if (close.size() == 1 && text[end] == '\\') {
      end += 2;
      continue;
    }
    if (text.compare(end, close.size(), close) == 0) break;
    ++end;
  }
  return std::min(end, text.size());
}

// The end of a JSON array or object written as a value ("password":["x"]): its matching bracket, counting
// nested ones and skipping strings; a bracket that never closes is masked as a bare value.
std::size_t bracketed_value_end(std::string_view text, std::size_t start) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (in_string) {
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return secret_value_end(text, start);
}

// A Digest header's parameters ("name=value" or name="value", split by commas): to the end of its line, or
// to a quote that opens no value and closes none (the end of the JSON string the header stands in). A quote
// may be escaped, as it is inside a JSON string.
std::size_t digest_value_end(std::string_view text, std::size_t start) {
  bool in_value = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') return i;
    std::size_t quote_size = 0;
    if (c == '"') {
      quote_size = 1;
    } else if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'n' || text[i + 1] == 'r') return i;
      if (text[i + 1] == '"') quote_size = 2;
    }
    if (quote_size == 0) continue;
    if (in_value) {
      in_value = false;
    } else if (i > start && text[i - 1] == '=') {
      in_value = true;
    } else {
      return i;
    }
    i += quote_size - 1;
  }
  return text.size();
}

// A cookie header holds several "name=value" pairs split by "; ": its value runs to the end of its line or
// of the string it stands in (a quote, escaped or not, or an escaped line break).
std::size_t cookie_value_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || is_quote(c)) return i;
    if (c == '\\' && i + 1 < text.size() &&
        (is_quote(text[i + 1]) || text[i + 1] == 'n' || text[i + 1] == 'r'))
      return i;
  }
  return text.size();
}

// An authorization value: its scheme word ("Basic", "Token", "Bearer" ...) stays when blanks and a
// credential follow it; a value without a scheme is masked whole.
std::size_t after_auth_scheme(std::string_view text, std::size_t value) {
  std::size_t i = value;
  while (i < text.size() && is_ascii_letter(text[i])) ++i;
  if (i == value || i >= text.size() || !is_blank(text[i])) return value;
  std::size_t credential = i;
  while (credential < text.size() && is_blank(text[credential])) ++credential;
  if (credential >= text.size() || secret_value_end(text, credential) == credential) return value;
  return credential;
}

// The range of the value after one key word, or none when no separator follows the word.
std::optional<std::pair<std::size_t, std::size_t>> key_value_range(std::string_view text,
                                                                   std::string_view word, std::size_t found) {
  auto start = value_start_after_key(text, found + word.size());
  if (!start) return std::nullopt;
  std::size_t value = *start;
  std::string_view close;
  if (value + 1 < text.size() && text[value] == '\\' && is_quote(text[value + 1])) {
    close = text.substr(value, 2);
    value += 2;
  } else if (value < text.size() && is_quote(text[value])) {
    close = text.substr(value, 1);
    value += 1;
  }
  if (!close.empty()) return std::pair{value, quoted_value_end(text, value, close)};
  if (value < text.size() && (text[value] == '[' || text[value] == '{'))
    return std::pair{value, bracketed_value_end(text, value)};
  if (word == "cookie") return std::pair{value, cookie_value_end(text, value)};
  if (word == "authorization") {
    const std::size_t credential = after_auth_scheme(text, value);
    // Digest parameters (username="…", nonce="…", response="…") are quoted and split by commas: the
    // whole rest of the header goes.
    if (credential != value && unicode::ascii_lower(text.substr(value, 6)) == "digest")
      return std::pair{credential, digest_value_end(text, credential)};
    value = credential;
  }
  return std::pair{value, secret_value_end(text, value)};
}

// An authority's user-info ends at its "@", or where no URL can go on (a path, a query, a blank, a quote).
bool ends_user_info(char c) {
  if (c == '@' || c == '/' || c == '?' || c == '#') return true;
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && ends_secret_value(byte);
}

// The user-info of every URL ("https://user:password@host"): the password, or the whole user-info when it
// has no colon (a token written as the user name).
void add_url_user_info_ranges(std::string_view text,
                              std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  for (std::size_t found = text.find("://"); found != std::string_view::npos;
       found = text.find("://", found + 1)) {
    const std::size_t start = found + 3;
    std::size_t at = start;
    while (at < text.size() && !ends_user_info(text[at])) ++at;
    if (at >= text.size() || text[at] != '@' || at == start) continue;
    const std::size_t colon = text.substr(start, at - start).find(':');
    ranges.emplace_back(colon == std::string_view::npos ? start : start + colon + 1, at);
  }
}

// A Digest answer standing alone (response="…", quoted, as only the Digest scheme writes it); a bare
// "response=ok" is an ordinary word.
void add_digest_response_ranges(std::string_view text, const std::string& folded,
                                std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  for (std::size_t found = folded.find("response="); found != std::string::npos;
       found = folded.find("response=", found + 1)) {
    std::size_t value = found + 9;
    std::string_view close;
    if (value + 1 < text.size() && text[value] == '\\' && text[value + 1] == '"') {
      close = text.substr(value, 2);
    } else if (value < text.size() && text[value] == '"') {
      close = text.substr(value, 1);
    } else {
      continue;
    }
    value += close.size();
    ranges.emplace_back(value, quoted_value_end(text, value, close));
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; }

// A chat bot's token: its bot id (five digits or more), a colon and at least thirty letters, digits, "_"
// or "-", standing alone or after "bot" in an API address. The whole token goes.
void add_bot_token_ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    std::size_t start = colon;
    while (start > 0 && is_ascii_digit(text[start - 1])) --start;
    if (colon - start < 5) continue;
    const bool after_bot = start >= 3 && unicode::ascii_lower(text.substr(start - 3, 3)) == "bot";
    if (start > 0 && is_token_char(text[start - 1]) && !after_bot) continue;
    std::size_t end = colon + 1;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end - colon - 1 < 30) continue;
    ranges.emplace_back(start, end);
  }
}

bool is_base64_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '/' || c == '=';
}

// "Basic <base64 of user:password>" anywhere in a text, not only after an Authorization name; an ordinary
// "basic idea" does not decode to a user and a password.
void add_basic_credential_ranges(std::string_view text,
                                 std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  const std::string folded = unicode::ascii_lower(text);
  for (std::size_t found = folded.find("basic"); found != std::string::npos;
       found = folded.find("basic", found + 1)) {
    std::size_t value = found + 5;
    if (value >= text.size() || !is_blank(text[value])) continue;
    while (value < text.size() && is_blank(text[value])) ++value;
    std::size_t end = value;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    if (end - value < 4) continue;
    auto decoded = base64_decode_text(text.substr(value, end - value));
    if (!decoded || decoded->find(':') == std::string::npos) continue;
    ranges.emplace_back(value, end);
  }
}

// A JSON Web Token written bare: "eyJ" (a base64url JSON object's start), then two more parts split by dots.
void add_jwt_ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  for (std::size_t found = text.find("eyJ"); found != std::string_view::npos; found = text.find("eyJ", found + 1)) {
    if (found > 0 && is_token_char(text[found - 1])) continue;
    std::size_t end = found;
    int dots = 0;
    while (end < text.size() && (is_token_char(text[end]) || text[end] == '.')) {
      dots += text[end] == '.';
      ++end;
    }
    if (dots >= 2 && end - found >= 20) ranges.emplace_back(found, end);
  }
}

// A PEM private key: everything between its BEGIN and END lines.
void add_pem_key_ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  for (std::size_t found = text.find("PRIVATE KEY-----"); found != std::string_view::npos;
       found = text.find("PRIVATE KEY-----", found + 1)) {
    const std::size_t begin_line = text.rfind("-----BEGIN", found);
    if (begin_line == std::string_view::npos || text.find("-----", begin_line + 10) < found) continue;
    const std::size_t value = found + 16;
    const std::size_t end = text.find("-----END", value);
    ranges.emplace_back(value, end == std::string_view::npos ? text.size() : end);
    found = end == std::string_view::npos ? text.size() : end;
    if (found >= text.size()) break;
  }
}

// The byte ranges of `text` that hold secret values: after "bearer" and its blanks, after every key word with
// its separator, and URL user-info. A quoted value (its quote escaped or not) runs to its closing quote,
// which stays; an array or object to its closing bracket; a bare one to `secret_value_end`. All are found on
// the same text, so masking one can never hide another's key.
std::vector<std::pair<std::size_t, std::size_t>> secret_ranges(std::string_view text) {
  const std::string folded = unicode::ascii_lower(text);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t found = folded.find("bearer"); found != std::string::npos;
       found = folded.find("bearer", found + 1)) {
    std::size_t value = found + 6;
    if (value >= text.size() || !is_blank(text[value])) continue;
    while (value < text.size() && is_blank(text[value])) ++value;
    ranges.emplace_back(value, secret_value_end(text, value));
  }
  for (const std::string_view word : kKeyWords) {
    for (std::size_t found = folded.find(word); found != std::string::npos;
         found = folded.find(word, found + 1)) {
      if (auto range = key_value_range(text, word, found)) ranges.push_back(*range);
    }
  }
  add_url_user_info_ranges(text, ranges);
  add_digest_response_ranges(text, folded, ranges);
  add_bot_token_ranges(text, ranges);
  add_basic_credential_ranges(text, ranges);
  add_jwt_ranges(text, ranges);
  add_pem_key_ranges(text, ranges);
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Every secret range of `text` replaced by "[REDACTED]"; ranges that overlap or touch become one.
std::string redact_key_values(std::string_view text, std::string_view mask) {
  const auto ranges = secret_ranges(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    std::size_t begin = ranges[i].first;
    std::size_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    begin = std::max(begin, pos);
    out.append(text.substr(pos, begin - pos));
    out += mask;
    pos = std::max(pos, end);
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Member names whose values are credentials whatever they hold. "sessionkey" covers the cloud session
// credential, which would otherwise be uploaded in the clear.
constexpr std::string_view kSecretKeyParts[] = {
    "token",       "apikey",      "api_key",    "api-key",     "authorization", "cookie",
    "password",    "passwd",      "pwd",        "secret",      "sessionkey",    "session_key",
    "session-key", "private_key", "privatekey", "private-key", "credential",    "aeskey",
    "aes_key",     "ticket"};

}  // namespace

std::string redact_secrets(std::string_view text, std::string_view mask) {
  const std::string out = redact_key_values(text, mask);
  return redact_after_marker(out, "sk-", false, mask);
}

nlohmann::json redact_json_value(nlohmann::json value) {
  if (value.is_string()) return redact_secrets(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (auto& item : value) item = redact_json_value(std::move(item));
    return value;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto& [key, member] : value.items()) {
      auto [k, v] = redact_json_member(key, std::move(member));
      out[k] = std::move(v);
    }
    return out;
  }
  return value;
}

std::pair<std::string, nlohmann::json> redact_json_member(std::string key, nlohmann::json value) {
  // A credential can be a member's name too (tokens kept as the keys of a map).
  std::string name = redact_secrets(key);
  const std::string folded = unicode::ascii_lower(key);
  for (const std::string_view part : kSecretKeyParts) {
    if (folded.find(part) != std::string::npos) return {std::move(name), json("[REDACTED]")};
  }
  return {std::move(name), redact_json_value(std::move(value))};
}

}  // namespace tarvo::logging::redact
