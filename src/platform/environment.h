#pragma once
// Environment variables as text.
#include <optional>
#include <string>

namespace tarvo::platform {

// The value of `name`, or none when it is unset or not valid UTF-8 (such a value cannot be used as text).
std::optional<std::string> env_var(const std::string& name);

}  // namespace tarvo::platform
