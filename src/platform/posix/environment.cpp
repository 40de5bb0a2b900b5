/*
 * Reads environment variables as raw bytes or as checked UTF-8, copied out of getenv's storage.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "common/unicode.h"

namespace tarvo::platform {

std::optional<std::string> env_var_bytes(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_var(const std::string& name) {
  auto text = env_var_bytes(name);
  // A value that is not UTF-8 is reported like an unset one.
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace tarvo::platform
