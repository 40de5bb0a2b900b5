#include "logging/telemetry.h"

#include "logging/log_account.h"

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
#include "logging/log_redact.h"
#include "logging/logging.h"

namespace tarvo::logging::telemetry {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<std::uint64_t> entry_counter{1};

std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return date::format("%FT%TZ", now);
}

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
  // The account the record is written for, as the log lines name it: what one account hands out leaves
  // another's records out.
  if (const std::string account = current_log_account(); !account.empty() && !line.empty() && line.back() == '}') {
    line.pop_back();
    line += ",\"account\":" + json_text(account) + "}";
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

namespace {

// The end of a value behind a telemetry marker: the first white space or one of eight punctuation marks;
// every other character (brackets, slashes, colons, backslashes) belongs to the value.
std::size_t telemetry_value_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = unicode::next_scalar(text, next);
    switch (c) {
      case '"':
      case '&':
      case '\'':
      case ')':
      case ',':
      case ';':
      case '`':
      case '}':
        return i;
      default:
        if (unicode::is_white_space(c)) return i;
    }
    i = next;
  }
  return text.size();
}

}  // namespace

// The telemetry file's own markers give their exact results; every other form the program's redactor knows
// is masked around them, so a credential the markers miss is not uploaded in the clear either.
std::string redact_secrets(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"bearer ",  "access_token=", "token=", "api_key=",
                                                  "apikey=", "password=",     "secret="};
  const std::string folded = unicode::ascii_lower(text);
  std::vector<logging::redact::FixedValue> fixed;
  for (const std::string_view marker : kMarkers)
    logging::redact::find_marker_values(text, folded, marker, false, telemetry_value_end, fixed);
  // "sk-" keys: the whole key goes, "sk-" with it. Not the "sk-" inside a word ("desk-click", "task-1"),
  // nor one that starts a word ("sk-learn"): an event name or an id the page sends holds those.
  logging::redact::find_marker_values(
      text, folded, "sk-", true, telemetry_value_end, fixed,
      [text](std::size_t found) { return logging::redact::starts_sk_key(text, found); });
  // A credential the markers leave behind them (`password="x"`, whose value by the markers is empty) is
  // still masked: the file is uploaded with diagnostics reports.
  return logging::redact::redact_around(text, std::move(fixed), logging::redact::kMask,
                                        logging::redact::Yield::kValue);
}

nlohmann::json redact_json_value(nlohmann::json value) {
  return logging::redact::redact_json_value_with(std::move(value), redact_secrets);
}

// A member named like a credential is masked whole, whatever it holds (the session key among them); the
// others' values are masked as texts.
std::pair<std::string, nlohmann::json> redact_json_member(std::string key, nlohmann::json value) {
  return logging::redact::redact_json_member_with(std::move(key), std::move(value), redact_secrets);
}

}  // namespace tarvo::logging::telemetry
