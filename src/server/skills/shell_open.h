#pragma once
// Opening a path with its default application and showing a file in the file manager, with the checks
// that come first and the texts the user sees on failure. The checks run on the caller's thread; the
// opener runs on a thread of its own, "tarvo-windows-shell", which the caller waits for. Callers run these
// on a blocking worker: they block as long as the opener does.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::skills {

inline constexpr std::string_view kShellThreadName = "tarvo-windows-shell";

inline constexpr std::string_view kNulPathText = "路径中含有空字符（NUL），已拒绝。";

// kNulPathText for a path with a NUL byte, which the system would cut there.
Status refuse_nul_in_path(const std::string& path);

// The failure's message is the user-facing text. A regular file or a folder only, and no file the desktop
// would run instead of showing (an execute bit, a launcher, a Windows program or script).
Status open_with_default_app(const std::string& path);
// Whether opening `path` would run it: a regular file with an execute bit or of a kind the opener runs.
bool is_run_by_the_shell(const std::string& path);
Status shell_open_path(const std::string& path);
// The same as reveal_in_explorer: a regular file only, shown selected in its folder.
Status reveal_in_file_manager(const std::string& path);
inline Status reveal_in_explorer(const std::string& path) { return reveal_in_file_manager(path); }

// kNulPathText, "文件路径必须是绝对路径：" + path, or "路径不可用：" + path + "。系统返回：" + the system text.
Result<std::filesystem::file_status> require_absolute_existing_path(const std::string& path);
// The above, then "目标不是普通文件：" + path for anything but a regular file.
Result<std::filesystem::file_status> require_existing_file(const std::string& path);

// ---- the Windows forms, kept as pure functions ----

// True for C:\x and \\server\share\x; false for C:x, \x and x.
bool is_windows_absolute_path(std::string_view path);
// The path as the Shell takes it: UTF-16 with a final zero unit, \\?\UNC\ turned into \\ and \\?\ dropped.
std::u16string shell_path_utf16(std::string_view path);
// Eight upper-case hexadecimal digits of the code's 32-bit two's complement (no "0x").
std::string hresult_hex(std::int32_t code);
// The failure text of a ShellExecuteW result of 32 or less.
std::string shell_execute_error_text(std::intptr_t code, const std::string& path);
// The text for a file without an associated application, naming the file and its extension.
std::string no_association_text(const std::string& path);
// An opener's exit status as the user sees it, in this platform's terms (127: no opener could start).
std::string opener_failure_text(const std::string& path, int status);

}  // namespace tarvo::server::skills
