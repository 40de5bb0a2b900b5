/*
 * Builds a `/bin/sh -c` command that passes the hook's text as one argument, leaving quoting and
 * expansion to the shell.
 */
#include "platform/hook_shell.h"

namespace tarvo::platform {

Command hook_shell_command(std::string_view command) {
  return Command("/bin/sh").arg("-c").arg(std::string(command));
}

}  // namespace tarvo::platform
