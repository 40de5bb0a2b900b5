#pragma once
// The permission mode under which a turn's tool calls run. Its names are matched exactly, letter case
// included, wherever the mode is read (queued items, run requests); the byte values are the declared order.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::run {

enum class PermissionMode : std::uint8_t {
  Default = 0,
  Plan = 1,
  DontAsk = 2,
  AcceptEdits = 3,
  FullAccess = 4,
};

inline auto json_enum(PermissionMode) {
  using M = PermissionMode;
  return tarvo::enum_names<M>({{M::Default, "default"},
                               {M::Plan, "plan"},
                               {M::DontAsk, "dontAsk"},
                               {M::AcceptEdits, "acceptEdits"},
                               {M::FullAccess, "fullAccess"}});
}

// "default", "plan", "dontAsk", "acceptEdits", "fullAccess": the mode as the user picks it (its wire name).
std::string_view permission_mode_name(PermissionMode mode);

// "Default", "Plan", "DontAsk", "AcceptEdits", "FullAccess": the form a mode takes in log lines.
std::string_view permission_mode_log_name(PermissionMode mode);

// Reads a mode: the wire string, or an object whose only key is the wire string with a null value. Any
// other string fails with "unknown variant `x`, expected one of `default`, `plan`, ...".
Result<PermissionMode> parse_permission_mode(const nlohmann::json& value);

}  // namespace tarvo::runtime::run
