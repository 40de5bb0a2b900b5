#pragma once
// How the agenda tools read their input and shape their answers: fields of the wrong JSON type count as
// absent, date-times are read in a relaxed RFC 3339 form, rules by the record's own reader, and every
// answer is the value printed with two-space indentation and sorted keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::builtin::agenda {

struct AgendaToolBinding;

// The member when the input is an object holding it as a string; anything else is absent.
std::optional<std::string> string_field(const nlohmann::json& input, std::string_view key);
// The member when it is a JSON integer of zero or more (any size up to 2^64 - 1); anything else is absent.
std::optional<std::uint64_t> limit_field(const nlohmann::json& input, std::string_view key);
// The member whatever its JSON type; absent when the input is no object or lacks the key.
const nlohmann::json* any_field(const nlohmann::json& input, std::string_view key);

// Date, "T"/"t"/blank, time with seconds and an optional fraction, optional blanks, then "UTC" in any case,
// "Z"/"z" or a sign with hours and minutes that a colon or blanks may separate; nothing after it. The
// offset must be under a whole day. Errors are the RFC 3339 reader's texts.
Result<runtime::agenda::UtcTime> parse_agenda_date_time(std::string_view text);

// The rule's reader over a value whose "until" end condition was read like the other date-times.
// Errors are the reader's own text.
Result<runtime::agenda::RecurrenceRule> decode_agenda_rule(const nlohmann::json& value);

// The status filter: an array of the five names, else none (the filter is dropped as a whole).
std::optional<std::vector<runtime::agenda::AgendaStatus>> decode_status_filter(const nlohmann::json& value);

// The workspace path the item may carry: its landing when it is the call's authorised workspace or lies
// inside it (a relative text is taken from the workspace), else InputValidation.
tl::expected<std::string, ToolError> confine_agenda_workspace(std::string_view tool, std::string_view path,
                                                              const ToolExecutionContext& context);

inline constexpr std::string_view kWorkspaceOutside =
    "workspace_path must lie inside the authorized workspace";

// The answer: the value printed with two spaces per level as content, the value itself as data.
ToolResult agenda_result(std::string_view tool, nlohmann::json value);

inline ToolError input_error(std::string_view tool, std::string message) {
  return ToolError{tool_error::InputValidation{std::string(tool), std::move(message)}};
}
inline ToolError permission_denied(std::string message) {
  return ToolError{tool_error::PermissionDenied{std::move(message)}};
}
// A store failure: its outermost text only.
inline ToolError store_failed(const Error& error) { return execution_failed(error.message()); }

// The stored item `id` when the bound employee organises it; else the store's failure, or PermissionDenied
// with `denial` for another employee's item.
tl::expected<runtime::agenda::AgendaItem, ToolError> load_own_agenda_item(const AgendaToolBinding& binding,
                                                                          const std::string& id,
                                                                          std::string denial);

}  // namespace tarvo::runtime::tools::builtin::agenda
