#pragma once
// Environment variables as text.
#include <optional>
#include <string>

namespace tarvo::platform {

// The value of `name`, or none when it is unset or not valid UTF-8 (such a value cannot be used as text).
std::optional<std::string> env_var(const std::string& name);

// The value of `name` as the operating system holds it (any bytes), or none when it is unset. For values
// that are paths, or where a value that is not UTF-8 must be told apart from an unset one.
std::optional<std::string> env_var_bytes(const std::string& name);

}  // namespace tarvo::platform
