#include "telemetry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "common/digits.h"
#include "common/unicode.h"
#include "logging.h"

namespace tarvo::telemetry {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<std::uint64_t> entry_counter{1};

std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return date::format("%FT%TZ", now);
}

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

std::size_t secret_value_end(std::string_view text, std::size_t start) {
  // A byte that is not UTF-8 reads as U+FFFD and stays inside the value.
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t next = i;
    if (ends_secret_value(unicode::next_scalar(text, next))) return i;
    i = next;
  }
  return text.size();
}

// keep_marker: the marker stays and only the value after it is masked; otherwise marker and value go.
std::string redact_after_marker(std::string_view text, std::string_view marker, bool keep_marker) {
  const std::string folded = unicode::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = folded.find(marker, pos);
    if (found == std::string::npos) break;
    const std::size_t value_start = found + marker.size();
    out.append(text.substr(pos, (keep_marker ? value_start : found) - pos));
    out += "[REDACTED]";
    pos = secret_value_end(text, value_start);
  }
  out.append(text.substr(pos));
  return out;
}

// Words whose value follows them in a text: "password=x", "password = 'x'", "\"password\":\"x\"", the
// same with JSON's quotes escaped inside a JSON string, and header lines ("X-Api-Key: x"). A word is found
// anywhere, so "x-api-key", "proxy-authorization" and "set-cookie" are covered by their last word.
constexpr std::string_view kKeyWords[] = {
    "access_token", "token",      "api_key",     "apikey",        "api-key",     "password",    "passwd",
    "pwd",          "secret",     "sessionkey",  "session_key",   "session-key", "private_key", "privatekey",
    "private-key",  "credential", "credentials", "authorization", "cookie"};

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
  return i;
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
  if (word == "authorization") value = after_auth_scheme(text, value);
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
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Every secret range of `text` replaced by "[REDACTED]"; ranges that overlap or touch become one.
std::string redact_key_values(std::string_view text) {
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
    out += "[REDACTED]";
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
    "session-key", "private_key", "privatekey", "private-key", "credential"};

std::string json_text(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* level_text(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::debug:
      return "debug";
    case DiagnosticLevel::warn:
      return "warn";
    case DiagnosticLevel::error:
      return "error";
    default:
      return "info";
  }
}

void warn_write_failure(const fs::path& path, const std::string& error) {
  TLOG_WARN("app_lib::telemetry", "[telemetry] Failed to write diagnostic entry to {}: {}", path.string(),
            error);
}

// The entry with one of its texts set.
DiagnosticEntry with_text(DiagnosticEntry entry, std::optional<std::string> DiagnosticEntry::*field,
                          std::string value) {
  entry.*field = std::move(value);
  return entry;
}

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

DiagnosticEntry diagnostic_entry_new(std::string_view event) {
  return diagnostic_entry_new_with_source(std::string(event), DiagnosticSource::backend);
}

DiagnosticEntry diagnostic_entry_new_with_source(std::string event, DiagnosticSource source) {
  DiagnosticEntry entry;
  entry.ts = now_text();
  entry.seq = entry_counter.fetch_add(1, std::memory_order_seq_cst);
  entry.category = "diagnostics";
  entry.level = DiagnosticLevel::info;
  entry.source = source;
  entry.event = std::move(event);
  return entry;
}

DiagnosticEntry diagnostic_entry_with_conversation_id(DiagnosticEntry entry, std::string conversation_id) {
  return with_text(std::move(entry), &DiagnosticEntry::conversation_id, std::move(conversation_id));
}
DiagnosticEntry diagnostic_entry_with_run_id(DiagnosticEntry entry, std::string run_id) {
  return with_text(std::move(entry), &DiagnosticEntry::run_id, std::move(run_id));
}
DiagnosticEntry diagnostic_entry_with_tool_call_id(DiagnosticEntry entry, std::string tool_call_id) {
  return with_text(std::move(entry), &DiagnosticEntry::tool_call_id, std::move(tool_call_id));
}
DiagnosticEntry diagnostic_entry_with_interaction_id(DiagnosticEntry entry, std::string interaction_id) {
  return with_text(std::move(entry), &DiagnosticEntry::interaction_id, std::move(interaction_id));
}
DiagnosticEntry diagnostic_entry_with_agent_id(DiagnosticEntry entry, std::string agent_id) {
  return with_text(std::move(entry), &DiagnosticEntry::agent_id, std::move(agent_id));
}

DiagnosticEntry diagnostic_entry_with_team_name(DiagnosticEntry entry, std::string team_name) {
  if (!team_name.empty()) entry.team_name = std::move(team_name);
  return entry;
}

DiagnosticEntry diagnostic_entry_with_error(DiagnosticEntry entry, std::string message) {
  entry.error = redact_secrets(message);
  entry.ok = false;
  entry.level = DiagnosticLevel::error;
  return entry;
}

DiagnosticEntry diagnostic_entry_with_payload(DiagnosticEntry entry, nlohmann::json payload) {
  entry.payload = redact_json_value(std::move(payload));
  return entry;
}

std::string diagnostic_entry_json(const DiagnosticEntry& e) {
  std::string out = "{\"ts\":" + json_text(e.ts) + ",\"seq\":" + std::to_string(e.seq) +
                    ",\"category\":" + json_text(e.category) + ",\"level\":\"" + level_text(e.level) +
                    "\",\"source\":\"" + (e.source == DiagnosticSource::frontend ? "frontend" : "backend") +
                    "\",\"event\":" + json_text(e.event);
  if (e.ok) out += std::string(",\"ok\":") + (*e.ok ? "true" : "false");
  const auto text = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out += fmt::format(",\"{}\":{}", key, json_text(*value));
  };
  const auto number = [&out](const char* key, const std::optional<std::uint64_t>& value) {
    if (value) out += fmt::format(",\"{}\":{}", key, *value);
  };
  text("conversationId", e.conversation_id);
  text("runId", e.run_id);
  text("messageId", e.message_id);
  text("clientMessageId", e.client_message_id);
  text("toolCallId", e.tool_call_id);
  text("agentId", e.agent_id);
  text("teamName", e.team_name);
  text("interactionId", e.interaction_id);
  text("taskId", e.task_id);
  text("command", e.command);
  number("durationMs", e.duration_ms);
  number("elapsedMs", e.elapsed_ms);
  text("error", e.error);
  if (e.payload) out += ",\"payload\":" + e.payload->dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

std::optional<std::uint32_t> parse_rotated_metrics_index(std::string_view name) {
  constexpr std::string_view prefix = "metrics.";
  constexpr std::string_view suffix = ".jsonl";
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return parse_unsigned<std::uint32_t>(
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

void record_diagnostic(const std::filesystem::path& base, DiagnosticEntry entry) {
  const fs::path path = base / "logs" / "metrics.jsonl";
  std::string line;
  try {
    line = diagnostic_entry_json(entry);
  } catch (const std::exception& e) {
    warn_write_failure(path, e.what());
    return;
  }
  line += '\n';

  // One lock over the size check, the rename and the append: lines of this process never interleave and
  // a full file is rotated once, not once per writer that saw it full.
  std::lock_guard<std::mutex> lock(record_mutex());
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size >= kMetricsRotateBytes) {
    std::uint64_t highest = 0;
    std::error_code list_ec;
    for (fs::directory_iterator it(path.parent_path(), list_ec), end; !list_ec && it != end;
         it.increment(list_ec)) {
      const std::string name = it->path().filename().string();
      if (name == "metrics.jsonl") continue;
      if (const auto n = parse_rotated_metrics_index(name)) highest = std::max<std::uint64_t>(highest, *n);
    }
    if (list_ec) highest = 0;
    fs::rename(path, path.parent_path() / fmt::format("metrics.{}.jsonl", highest + 1), ec);
    if (ec) {
      warn_write_failure(path, ec.message());
      return;
    }
  }

  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    warn_write_failure(path, ec.message());
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    warn_write_failure(path, std::generic_category().message(errno));
    return;
  }
  // Unbuffered, so the line and its line feed go to the file in one append write.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed)
    warn_write_failure(path, std::generic_category().message(written ? errno : write_errno));
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  out = redact_key_values(out);
  return redact_after_marker(out, "sk-", false);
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
  const std::string folded = unicode::ascii_lower(key);
  for (const std::string_view part : kSecretKeyParts) {
    if (folded.find(part) != std::string::npos) return {std::move(key), json("[REDACTED]")};
  }
  return {std::move(key), redact_json_value(std::move(value))};
}

}  // namespace tarvo::telemetry
