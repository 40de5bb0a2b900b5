#pragma once
// The rule for one file name that comes from outside (an upload, a skill folder, a user's choice). It is
// the Windows rule, applied everywhere so that a name accepted here is portable.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo {

// At most 200 bytes, not "." or "..", no trailing dot or space, no control or forbidden characters, no
// Windows device name before the first ".". The error names the problem.
Status validate_file_name(std::string_view name);

// Control characters and < > : " / \ | ? * become "_", trailing dots and blanks go; "_" when nothing is left.
std::string sanitize_file_name(std::string_view name);

}  // namespace tarvo
