#include "platform/hook_shell.h"

namespace tarvo::platform {

std::vector<std::string> windows_hook_arguments(std::string_view command) {
  std::string script(kWindowsHookCommandPrefix);
  script += command;
  return {"-NoProfile", "-Command", std::move(script)};
}

}  // namespace tarvo::platform
