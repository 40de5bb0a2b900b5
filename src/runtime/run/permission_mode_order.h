#pragma once
// The permission modes ordered by how much a turn may do without the user: plan least (it only reads and
// plans), then dontAsk (whatever would ask is refused), default (the user answers each card), acceptEdits
// (edits in the authorised folders go ahead), fullAccess most (nothing asks).
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::run {

constexpr int permission_mode_latitude(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Plan:
      return 0;
    case PermissionMode::DontAsk:
      return 1;
    case PermissionMode::Default:
      return 2;
    case PermissionMode::AcceptEdits:
      return 3;
    case PermissionMode::FullAccess:
      return 4;
  }
  return 0;
}

// The one of the two that lets a turn do less.
constexpr PermissionMode stricter_permission_mode(PermissionMode a, PermissionMode b) {
  return permission_mode_latitude(b) < permission_mode_latitude(a) ? b : a;
}

}  // namespace tarvo::runtime::run
