/*
 * Turns permission modes into their wire and log names, and reads a mode from JSON through the
 * generic decoder.
 */
#include "runtime/run/permission_mode.h"

#include "common/json_record.h"

namespace tarvo::runtime::run {

// These strings repeat the table in json_enum, so both have to change together.
std::string_view permission_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "default";
    case PermissionMode::Plan:
      return "plan";
    case PermissionMode::DontAsk:
      return "dontAsk";
    case PermissionMode::AcceptEdits:
      return "acceptEdits";
    case PermissionMode::FullAccess:
      return "fullAccess";
  }
  // Reached only by a value outside the enumerators, such as 7 cast to the type.
  return "default";
}

std::string_view permission_mode_log_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "Default";
    case PermissionMode::Plan:
      return "Plan";
    case PermissionMode::DontAsk:
      return "DontAsk";
    case PermissionMode::AcceptEdits:
      return "AcceptEdits";
    case PermissionMode::FullAccess:
      return "FullAccess";
  }
  return "Default";
}

Result<PermissionMode> parse_permission_mode(const nlohmann::json& value) {
  return decode<PermissionMode>(value);
}

}  // namespace tarvo::runtime::run
