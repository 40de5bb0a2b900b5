#pragma once
// Shared tables of the chat runtime that its header only names.
#include "server/turn_host/turn_config.h"

namespace tarvo::server::turn_host {

struct EmployeeOverridesHandle {
  EmployeeOverridesTable table;
};

}  // namespace tarvo::server::turn_host
