#pragma once
// The compact JSON writer appending to a caller's buffer, for loops that write many values and reuse one
// buffer. Kept apart from json.h so that the widely included header stays as it is.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvo {

// The text to_json_text(value) returns, appended to `out`.
void append_json_text(const nlohmann::json& value, std::string& out);

}  // namespace tarvo
