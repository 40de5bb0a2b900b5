/*
 * Turns the JSON input of the agenda tools into checked values, and their outcome into a tool
 * answer. The typed field readers go through any_field and fold a missing member and a wrong type
 * into one absent result, so the caller picks the error or the default. Date-times, including one
 * inside a rule's end condition, are respelled for the strict reader, which has the last word.
 * Nothing is kept between calls: the workspace and ownership checks work from the context and
 * binding they are handed.
 */
#include "runtime/tools/builtin/agenda/agenda_input.h"

#include <filesystem>
#include <utility>

#include "common/time_text.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "storage/path_confinement.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ra = runtime::agenda;

namespace {

constexpr std::size_t kSecondsEnd = 19;  // "YYYY-MM-DDTHH:MM:SS"

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

// The offset part in the strict reader's own spelling ("Z" or "+HH:MM"), so its checks and messages
// apply; anything it cannot place is handed on unchanged for the reader to refuse.
std::string strict_offset(std::string_view tail) {
  if (tail.size() == 3 && lower(tail[0]) == 'u' && lower(tail[1]) == 't' && lower(tail[2]) == 'c') return "Z";
  // Checks just the sign and two hour digits. "+0800", "+08 00" and "+08 : 00" all become
  // "+08:00"; whatever follows is copied as it stands, so bad minutes or trailing text still reach
  // the strict reader.
  if (tail.size() >= 3 && (tail[0] == '+' || tail[0] == '-') && is_digit(tail[1]) && is_digit(tail[2])) {
    std::size_t at = skip_blanks(tail, 3);
    if (at < tail.size() && tail[at] == ':') at = skip_blanks(tail, at + 1);
    return std::string(tail.substr(0, 3)) + ":" + std::string(tail.substr(at));
  }
  return std::string(tail);
}

// Reads "until" end conditions' "at" in the relaxed form, in place; what does not parse is left for the
// rule's reader to refuse.
void relax_until(json& end_condition) {
  if (!end_condition.is_object()) return;
  auto kind = end_condition.find("kind");
  auto at = end_condition.find("at");
  if (kind == end_condition.end() || !kind->is_string() || *kind != "until") return;
  if (at == end_condition.end() || !at->is_string()) return;
  if (auto parsed = parse_agenda_date_time(at->get_ref<const std::string&>()))
    *at = format_rfc3339_z(*parsed);
}

}  // namespace

std::optional<std::string> string_field(const json& input, std::string_view key) {
  const json* value = any_field(input, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> limit_field(const json& input, std::string_view key) {
  const json* value = any_field(input, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Non-negative numbers held as signed integers are accepted here; -1, 7.0 and "7" count as
  // absent.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// The pointer aims into `input`, so it is valid only while that value lives and is not changed.
const json* any_field(const json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

Result<ra::UtcTime> parse_agenda_date_time(std::string_view text) {
  // Too short to hold seconds, or not even the time's digits: the strict reader says why.
  if (text.size() < kSecondsEnd) return parse_rfc3339(text);
  std::size_t end = kSecondsEnd;
  if (end < text.size() && text[end] == '.') {
    ++end;
    while (end < text.size() && is_digit(text[end])) ++end;
  }
  // Example: "2025-03-01 09:00:00.5 +0800" is cut at index 21, after the fraction; the blank is
  // skipped and the offset respelled, giving "2025-03-01 09:00:00.5+08:00".
  std::string strict(text.substr(0, end));
  const std::size_t offset_at = skip_blanks(text, end);
  if (offset_at < text.size()) strict += strict_offset(text.substr(offset_at));
  return parse_rfc3339(strict);
}

Result<ra::RecurrenceRule> decode_agenda_rule(const json& value) {
  // relax_until writes in place and the caller's input is const, so the rewrite needs its own
  // copy.
  json copy = value;
  if (copy.is_object()) {
    if (auto found = copy.find("endCondition"); found != copy.end()) relax_until(*found);
  } else if (copy.is_array() && copy.size() > 2) {
    // In the array form the end condition is the third element; a shorter array goes to the reader
    // untouched.
    relax_until(copy[2]);
  }
  return ra::read_recurrence_rule(copy);
}

// One element that is no string or no known status drops the whole filter. An empty array is still
// a filter, one that matches no status.
std::optional<std::vector<ra::AgendaStatus>> decode_status_filter(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ra::AgendaStatus> out;
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) return std::nullopt;
    auto status = ra::parse_agenda_status(element.get_ref<const std::string&>());
    if (!status) return std::nullopt;
    out.push_back(*status);
  }
  return out;
}

tl::expected<std::string, ToolError> confine_agenda_workspace(std::string_view tool, std::string_view path,
                                                              const ToolExecutionContext& context) {
  const auto refused = [&] { return tl::unexpected(input_error(tool, std::string(kWorkspaceOutside))); };
  if (!context.capability_context) return refused();
  const std::optional<fs::path>& root = context.capability_context->effective_root();
  if (!root || root->empty()) return refused();
  if (!storage::check_path_text(path)) return refused();
  fs::path candidate{std::string(path)};
  // A relative path is joined to the workspace root first, so it does not depend on the process's
  // current directory.
  if (candidate.is_relative()) candidate = *root / candidate;
  auto landed = storage::confine_to_root(*root, candidate, kWorkspaceOutside);
  if (!landed) return refused();
  // Returns the path the confinement check arrived at, not the text that was asked for.
  return landed->string();
}

ToolResult agenda_result(std::string_view tool, json value) {
  // Printed before `value` is moved into the result. The replace handler substitutes invalid
  // UTF-8, where the default handler would make dump throw.
  std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  return tool_result_ok(std::string(tool), std::move(text), std::move(value));
}

tl::expected<runtime::agenda::AgendaItem, ToolError> load_own_agenda_item(const AgendaToolBinding& binding,
                                                                          const std::string& id,
                                                                          std::string denial) {
  auto item = runtime::agenda::load_agenda_item(*binding.store, id);
  if (!item) return tl::unexpected(store_failed(item.error()));
  // A failed load is reported before ownership is looked at, so `denial` is used just for an item
  // that exists under another employee.
  if (item->organizer_employee_id != binding.employee_id)
    return tl::unexpected(permission_denied(std::move(denial)));
  return std::move(*item);
}

}  // namespace tarvo::runtime::tools::builtin::agenda
