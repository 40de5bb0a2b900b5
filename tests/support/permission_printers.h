#pragma once
// Readable failure output for permission results in the tool tests (found by argument-dependent lookup).
#include <ostream>

#include "runtime/tools/permission_result.h"

namespace tarvo::runtime::tools {

inline void PrintTo(const PermissionAsk& ask, std::ostream* os) { *os << permission_result_debug(ask); }
inline void PrintTo(const PermissionAllow& allow, std::ostream* os) { *os << permission_result_debug(allow); }
inline void PrintTo(const PermissionDeny& deny, std::ostream* os) { *os << permission_result_debug(deny); }

}  // namespace tarvo::runtime::tools
