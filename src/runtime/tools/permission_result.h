#pragma once
// The answer of a permission pre-check, of the capability resolver or of a mode rule: ask the user, allow
// (possibly with a replacement input) or deny. Checks that may decline to decide answer std::nullopt
// (`PermissionCheck`) rather than an allow.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/permissions/permission_rules.h"

namespace tarvo::runtime::tools {

struct PermissionReason {
  enum class Kind { StoredPolicy, Capability, UnknownScope, Mode, Other };
  Kind kind = Kind::Other;
  std::string text;  // Mode: "plan", "dontAsk", "fullAccess" or "async"; Other: free text

  static PermissionReason stored_policy() { return {Kind::StoredPolicy, {}}; }
  static PermissionReason capability() { return {Kind::Capability, {}}; }
  static PermissionReason unknown_scope() { return {Kind::UnknownScope, {}}; }
  static PermissionReason mode(std::string text) { return {Kind::Mode, std::move(text)}; }
  static PermissionReason other(std::string text) { return {Kind::Other, std::move(text)}; }

  bool operator==(const PermissionReason&) const = default;
};

// The reason the running turn puts on a replayed call whose ask the user approved.
inline constexpr const char* kResolvedPendingPermission = "resolved_pending_permission";

struct PermissionAsk {
  std::string message;
  std::vector<std::string> suggestions;  // e.g. "仅本次允许", "永久允许", "拒绝"
  std::vector<permissions::RuleSource> remember_options;
  std::optional<permissions::RuleSource> default_destination;
  PermissionReason reason;
  std::optional<std::string> path_auth_scope;  // "path:" / "pathwrite:" / "pathdelete:" + folder

  bool operator==(const PermissionAsk&) const = default;
};

struct PermissionAllow {
  std::optional<nlohmann::json> updated_input;
  PermissionReason reason;

  bool operator==(const PermissionAllow&) const = default;
};

struct PermissionDeny {
  std::string message;
  PermissionReason reason;

  bool operator==(const PermissionDeny&) const = default;
};

using PermissionResult = std::variant<PermissionAsk, PermissionAllow, PermissionDeny>;
// A check's answer: none hands the decision on.
using PermissionCheck = std::optional<PermissionResult>;

// "allowed", "denied: " + message, "ask required: " + message.
std::string permission_result_text(const PermissionResult& result);
// The debug form (variant and member names): Deny { message: "…", reason: Mode("plan") }.
std::string permission_result_debug(const PermissionResult& result);
std::string permission_reason_debug(const PermissionReason& reason);

// The three suggestions every ask of the capability and path checks offers, in order.
std::vector<std::string> default_permission_suggestions();

// The folder a path-authorisation scope grants when remembered ("path:", "pathwrite:" or "pathdelete:" +
// the folder), shown beside the remembering choice; none for another scope.
std::optional<std::string> path_scope_directory(const std::optional<std::string>& scope);

}  // namespace tarvo::runtime::tools
