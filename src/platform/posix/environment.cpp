#include "platform/environment.h"

#include <cstdlib>

#include "common/unicode.h"

namespace tarvo::platform {

std::optional<std::string> env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace tarvo::platform
