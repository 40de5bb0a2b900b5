#include "runtime/tools/permission_result.h"

#include <string_view>

#include <fmt/format.h>

#include "common/json.h"
#include "common/path_text.h"

namespace tarvo::runtime::tools {

namespace {

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += one(items[i]);
  }
  return out + "]";
}

std::string debug_source(permissions::RuleSource s) {
  return std::string(permissions::rule_source_log_name(s));
}

}  // namespace

std::string permission_result_text(const PermissionResult& result) {
  if (std::holds_alternative<PermissionAllow>(result)) return "allowed";
  if (const auto* deny = std::get_if<PermissionDeny>(&result)) return "denied: " + deny->message;
  return "ask required: " + std::get<PermissionAsk>(result).message;
}

std::string permission_reason_debug(const PermissionReason& reason) {
  switch (reason.kind) {
    case PermissionReason::Kind::StoredPolicy:
      return "StoredPolicy";
    case PermissionReason::Kind::Capability:
      return "Capability";
    case PermissionReason::Kind::UnknownScope:
      return "UnknownScope";
    case PermissionReason::Kind::Mode:
      return "Mode(" + debug_quoted(reason.text) + ")";
    case PermissionReason::Kind::Other:
      return "Other(" + debug_quoted(reason.text) + ")";
  }
  return "Other";
}

std::string permission_result_debug(const PermissionResult& result) {
  if (const auto* allow = std::get_if<PermissionAllow>(&result)) {
    const std::string input =
        allow->updated_input ? "Some(" + to_json_text(*allow->updated_input) + ")" : std::string("None");
    return fmt::format("Allow {{ updated_input: {}, reason: {} }}", input,
                       permission_reason_debug(allow->reason));
  }
  if (const auto* deny = std::get_if<PermissionDeny>(&result)) {
    return fmt::format("Deny {{ message: {}, reason: {} }}", debug_quoted(deny->message),
                       permission_reason_debug(deny->reason));
  }
  const auto& ask = std::get<PermissionAsk>(result);
  const std::string destination =
      ask.default_destination ? "Some(" + debug_source(*ask.default_destination) + ")" : std::string("None");
  return fmt::format(
      "Ask {{ message: {}, suggestions: {}, remember_options: {}, default_destination: {}, reason: {}, "
      "path_auth_scope: {} }}",
      debug_quoted(ask.message),
      debug_list(ask.suggestions, [](const std::string& s) { return debug_quoted(s); }),
      debug_list(ask.remember_options, debug_source), destination, permission_reason_debug(ask.reason),
      debug_optional(ask.path_auth_scope));
}

std::vector<std::string> default_permission_suggestions() { return {"仅本次允许", "永久允许", "拒绝"}; }

std::optional<std::string> path_scope_directory(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  for (std::string_view kind : {"path:", "pathwrite:", "pathdelete:"})
    if (scope->starts_with(kind) && scope->size() > kind.size()) return scope->substr(kind.size());
  return std::nullopt;
}

}  // namespace tarvo::runtime::tools
