#pragma once
// What the model is told about the shell behind the PowerShell tool: the catalog description followed by
// guidance for the edition found (PowerShell 7, Windows PowerShell 5.1, the bash stand-in, or nothing).
#include <optional>
#include <string_view>

#include "platform/powershell_host.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::string_view kPowerShellToolName = "PowerShell";
inline constexpr std::string_view kPowerShellNotFound =
    "PowerShell not found on this system. Install PowerShell 7 or ensure powershell.exe is on PATH.";

// clang-format off
inline constexpr std::string_view kCoreGuidance =
    "PowerShell edition: PowerShell 7+ (pwsh)\n"
    "- `&&` 和 `||` 可用；当 B 只应在 A 成功后运行时，优先使用 `A && B`。\n"
    "- 三元运算符 `$cond ? $a : $b`、null-coalescing `??`、null-conditional `?.` 可用。\n"
    "- 默认文件编码是 UTF-8 without BOM。\n"
    "- 本工具使用 `-NonInteractive`，不要使用 `Read-Host`、`pause`、`Get-Credential`、`Out-GridView` 或 `$Host.UI.PromptForChoice`。";

inline constexpr std::string_view kDesktopGuidance =
    "PowerShell edition: Windows PowerShell 5.1 (powershell.exe)\n"
    "- `&&` 和 `||` 不可用，会触发 parser error；B 只在 A 成功后运行请写 `A; if ($?) { B }`，无条件顺序执行请写 `A; B`。\n"
    "- 三元运算符 `?:`、null-coalescing `??`、null-conditional `?.` 不可用；请使用 `if/else` 和显式 `$null -eq` 判断。\n"
    "- 避免在原生 exe/cmd 后追加 `2>&1`。PowerShell 5.1 会把 native stderr 包成 ErrorRecord (NativeCommandError)，即使进程 exit code 为 0 也可能让 `$?` 变成 false；本工具已经捕获 stderr。\n"
    "- `Out-File` / `Set-Content` 默认写 UTF-16 LE (with BOM)；写给其他工具读取的文件时请显式传 `-Encoding utf8`。\n"
    "- `ConvertFrom-Json` 返回 PSCustomObject，不是 hashtable；`-AsHashtable` 不可用。\n"
    "- 本工具使用 `-NonInteractive`，不要使用 `Read-Host`、`pause`、`Get-Credential`、`Out-GridView` 或 `$Host.UI.PromptForChoice`。";

inline constexpr std::string_view kUnknownGuidance =
    "PowerShell edition: unknown — assume Windows PowerShell 5.1 for compatibility\n"
    "- 不要使用 `&&`、`||`、三元运算符 `?:`、null-coalescing `??` 或 null-conditional `?.`。\n"
    "- 条件串联请写 `A; if ($?) { B }`，无条件顺序执行请写 `A; B`。\n"
    "- 避免在原生 exe/cmd 后追加 `2>&1`；本工具已经捕获 stderr。\n"
    "- 写给其他工具读取的文件时请显式传 `-Encoding utf8`。\n"
    "- 本工具使用 `-NonInteractive`，不要使用 `Read-Host`、`pause`、`Get-Credential`、`Out-GridView` 或 `$Host.UI.PromptForChoice`。";

// This machine has no PowerShell: the commands run in bash, and the model must write for bash.
inline constexpr std::string_view kBashGuidance =
    "Shell: GNU bash on Linux (PowerShell is not installed; this tool runs commands with /bin/bash)\n"
    "- PowerShell cmdlet（`Get-Content`、`Set-Content`、`Get-ChildItem`、`Select-String` 等）和 PowerShell 语法（`$env:NAME`、`$null`、`@{}`、`-Encoding`）不可用。\n"
    "- 请使用 POSIX shell 语法和 Linux 命令：`A && B`、`A || B`、`$NAME`、`if ...; then ...; fi`、`cat`、`ls`、`grep`、`sed`。\n"
    "- 默认文件编码是 UTF-8 without BOM。\n"
    "- 本工具不提供标准输入，不要使用 `read`、`sudo` 密码提示或其他交互式程序。";
// clang-format on

// The guidance for an edition; the unknown text when nothing was found.
std::string_view powershell_edition_guidance(std::optional<platform::PowerShellEdition> edition);

// The catalog entry (or the fallback entry) with "\n\n" and the guidance appended to its description.
ToolCatalogEntryMeta powershell_catalog_entry(const std::optional<platform::ResolvedPowerShell>& shell);

}  // namespace tarvo::runtime::tools::builtin
