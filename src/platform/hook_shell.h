#pragma once
// The shell under which a configured hook command runs. Here it is `/bin/sh -c <command>`; a Windows
// build runs Windows PowerShell ("powershell.exe" "-NoProfile" "-Command" prefix + command, no console
// window), whose prefix switches the console to UTF-8 first. Standard streams and exit codes mean the same
// either way.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tarvo::platform {

// Switches a Windows console and PowerShell's own output encoding to UTF-8 without a mark (220 bytes).
inline constexpr std::string_view kWindowsHookCommandPrefix =
    "chcp 65001 > $null 2>$null; & { try { [Console]::OutputEncoding = "
    "[System.Text.UTF8Encoding]::new($false) "
    "} catch { } } 2>$null; & { try { $OutputEncoding = [System.Text.UTF8Encoding]::new($false) } catch { } "
    "} "
    "2>$null; ";

// The arguments after "powershell.exe" in the Windows form.
std::vector<std::string> windows_hook_arguments(std::string_view command);

// The command that runs `command` on this platform, its standard streams not yet set.
Command hook_shell_command(std::string_view command);

}  // namespace tarvo::platform
