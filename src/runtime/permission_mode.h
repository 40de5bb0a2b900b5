#pragma once
// The permission mode under which a turn's tool calls run. Its names are matched exactly, letter case
// included, wherever the mode is read (queued items, run requests); the byte values are the declared order.
#include <cstdint>

#include "common/json_record.h"

namespace tarvo::runtime {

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

}  // namespace tarvo::runtime
