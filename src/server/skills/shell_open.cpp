#include "server/skills/shell_open.h"

#include <cctype>
#include <optional>
#include <system_error>
#include <thread>

#include "common/unicode.h"
#include "platform/shell_open.h"
#include "platform/thread_name.h"

namespace tarvo::server::skills {

namespace fs = std::filesystem;

namespace {

// Runs the opener on a new "tarvo-windows-shell" thread and waits for it. On Windows that thread
// initialises COM in a single-threaded apartment around the Shell call; here it only runs the opener, so
// callers see the same thread, the same wait and the same texts.
Status on_shell_thread(const std::string& path, bool reveal) {
  std::optional<Status> result;
  try {
    std::thread worker([&result, path, reveal] {
      platform::set_thread_name(kShellThreadName);
      try {
        Status ran = reveal ? platform::reveal_path(path) : platform::open_path(path);
        if (ran)
          result.emplace();
        else
          result.emplace(fail(opener_failure_text(path, ran.error().os_code().value_or(-1))));
      } catch (...) {
        // No result: reported below as the thread's abnormal end.
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return fail("无法启动 Windows Shell 操作：" + std::string(e.what()));
  }
  if (!result) return fail("Windows Shell 操作线程异常退出");
  return *result;
}

std::string system_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

Status refuse_nul_in_path(const std::string& path) {
  // The system would read the path only up to the NUL: a different file than the one named.
  if (path.find('\0') != std::string::npos) return fail(std::string(kNulPathText));
  return {};
}

Result<fs::file_status> require_absolute_existing_path(const std::string& path) {
  if (auto clean = refuse_nul_in_path(path); !clean) return fail(clean.error());
  // Here an absolute path starts at the root; the Windows rule (a drive or a share) is
  // is_windows_absolute_path.
  if (!fs::path(path).is_absolute()) return fail("文件路径必须是绝对路径：" + path);
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail("路径不可用：" + path + "。系统返回：" + system_text(ec));
  return status;
}

Result<fs::file_status> require_existing_file(const std::string& path) {
  auto status = require_absolute_existing_path(path);
  if (!status) return status;
  if (!fs::is_regular_file(*status)) return fail("目标不是普通文件：" + path);
  return status;
}

bool is_run_by_the_shell(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  using fs::perms;
  if ((status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none)
    return true;
  // What a desktop's opener starts rather than shows: launchers, programs it hands to a runner (a Windows
  // program layer, a Java runtime) when one is installed, and the kinds the Windows shell runs or mounts
  // although they carry no execute bit (scripts, HTML applications, registry files, shortcuts, consoles,
  // setup information, deployment manifests, help files, disk images, update and app packages, web start
  // and sandbox files, add-ins, search and theme files, script components, remote-desktop and internet
  // settings, browser applications).
  static constexpr std::string_view kRun[] = {
      ".desktop",    ".appimage",    ".exe",          ".com",
      ".bat",        ".cmd",         ".msi",          ".msp",
      ".scr",        ".pif",         ".cpl",          ".lnk",
      ".jar",        ".vbs",         ".vbe",          ".js",
      ".jse",        ".wsf",         ".wsh",          ".hta",
      ".reg",        ".url",         ".scf",          ".msc",
      ".inf",        ".application", ".appref-ms",    ".settingcontent-ms",
      ".library-ms", ".chm",         ".iso",          ".vhd",
      ".vhdx",       ".img",         ".msu",          ".diagcab",
      ".appx",       ".msix",        ".appinstaller", ".jnlp",
      ".wsb",        ".xll",         ".search-ms",    ".searchconnector-ms",
      ".theme",      ".themepack",   ".website",      ".sct",
      ".wsc",        ".ws",          ".rdp",          ".ins",
      ".isp",        ".xbap"};
  // The extension as the Windows shell reads the name: from its last dot (a name that is only ".hta" too),
  // after the trailing dots and spaces it drops, in any letter case.
  const auto runs = [&](std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = unicode::ascii_lower(name.substr(dot));
    for (auto run : kRun)
      if (extension == run) return true;
    return false;
  };
  // There a colon starts a stream of the file named before it ("x.hta::$DATA" is x.hta itself, "x.hta:s" a
  // stream of it); here it may be part of the name. Both readings are judged.
  const std::string name = fs::path(path).filename().string();
  return runs(name) || runs(name.substr(0, name.find(':')));
}

Status open_with_default_app(const std::string& path) {
  auto checked = require_absolute_existing_path(path);
  if (!checked) return fail(checked.error());
  // The opener shows documents and folders; handed a device, a FIFO or a socket it would block or read
  // without end, and handed a program it would run it.
  if (!fs::is_regular_file(*checked) && !fs::is_directory(*checked))
    return fail("目标不是普通文件或文件夹，无法打开：" + path);
  if (is_run_by_the_shell(path))
    return fail("为了安全，不会直接打开可执行文件或脚本：" + path +
                "。如确需运行，请点“在文件夹中显示”后自行处理。");
  return shell_open_path(path);
}

Status shell_open_path(const std::string& path) { return on_shell_thread(path, false); }

Status reveal_in_file_manager(const std::string& path) {
  if (auto checked = require_existing_file(path); !checked) return fail(checked.error());
  return on_shell_thread(path, true);
}

bool is_windows_absolute_path(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && sep(path[2]))
    return true;
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // \\server\share\... (the extended forms \\?\ and \\.\ too): a server, then a share.
    std::string_view rest = path.substr(2);
    const std::size_t server_end = rest.find_first_of("\\/");
    if (server_end == 0 || server_end == std::string_view::npos) return false;
    return server_end + 1 < rest.size();
  }
  return false;
}

std::u16string shell_path_utf16(std::string_view path) {
  std::string text;
  if (path.starts_with("\\\\?\\UNC\\"))
    text = "\\\\" + std::string(path.substr(8));
  else if (path.starts_with("\\\\?\\"))
    text = std::string(path.substr(4));
  else
    text = std::string(path);
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = unicode::next_scalar(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  out.push_back(u'\0');
  return out;
}

std::string hresult_hex(std::int32_t code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto bits = static_cast<std::uint32_t>(code);
  std::string out(8, '0');
  for (int i = 7, shift = 0; i >= 0; --i, shift += 4)
    out[static_cast<std::size_t>(i)] = kHex[(bits >> shift) & 15];
  return out;
}

std::string no_association_text(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
  const bool file_ok = !file.empty() && unicode::is_valid_utf8(file) && !unicode::trim(file).empty();
  const std::string name = file_ok ? file : path;
  std::string extension = "这种格式";
  if (file_ok) {
    const std::size_t dot = file.rfind('.');
    // A leading full stop starts a hidden name, not an extension.
    if (dot != std::string::npos && dot > 0 && !unicode::trim(file.substr(dot + 1)).empty())
      extension = file.substr(dot);
  }
  return "无法打开这个文件：" + name + "。当前系统还没有能打开 " + extension +
         " 文件的默认应用。你可以点“在文件夹中显示”后手动选择应用，或先在系统里设置默认应用。";
}

std::string shell_execute_error_text(std::intptr_t code, const std::string& path) {
  switch (code) {
    case 0:
    case 8:
      return "Windows 系统资源不足，无法打开：" + path;
    case 2:
      return "文件不存在，无法打开：" + path;
    case 3:
      return "文件所在路径不存在，无法打开：" + path;
    case 5:
      return "没有权限打开文件：" + path;
    case 26:
      return "文件正在被其他程序独占，无法打开：" + path;
    case 27:
      return "文件关联不完整或无效，无法打开：" + path;
    case 28:
      return "默认应用响应超时，无法打开：" + path;
    case 29:
      return "与默认应用通信失败，无法打开：" + path;
    case 30:
      return "默认应用正忙，暂时无法打开：" + path;
    case 31:
      return no_association_text(path);
    case 32:
      return "默认应用依赖的系统组件缺失，无法打开：" + path;
    default:
      return "Windows 无法用默认应用打开：" + path + "。系统错误代码：" + std::to_string(code);
  }
}

std::string opener_failure_text(const std::string& path, int status) {
  // The desktop opener's own exit statuses (xdg-open: 1 bad call, 2 no such file, 3 a tool it needs is
  // missing, 4 the application failed), and the shell's 127 for an opener that could not be started.
  switch (status) {
    case 2:
      return "文件不存在，无法打开：" + path;
    case 3:
      return "系统缺少打开这类文件所需的程序，无法打开：" + path + "。请先安装桌面环境的默认应用。";
    case 4:
      return "默认应用没能打开：" + path;
    case 127:
      return "系统里没有可用的打开程序（xdg-open），无法打开：" + path + "。请先安装 xdg-utils。";
    default:
      return "无法用默认应用打开：" + path + "。打开程序退出，状态码：" + std::to_string(status);
  }
}

}  // namespace tarvo::server::skills
