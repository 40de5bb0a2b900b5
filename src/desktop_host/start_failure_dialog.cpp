/*
 * Builds the texts for a start that cannot go on and shows them in a dialog. The text functions
 * only format what they are given; show_start_failure decides whether a dialog is possible, logs
 * the message and then opens it.
 */
#include "desktop_host/start_failure_dialog.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/gtk_desktop_shell.h"

namespace tarvo::desktop_host {

namespace {
constexpr const char* kTarget = "app_lib::desktop";
}  // namespace

std::string data_home_in_use_message(const std::filesystem::path& folder, const platform::FolderOwner& holder) {
  // A holder whose pid is zero or below, or whose program name is empty, is shown as unknown
  // instead of with a meaningless value.
  const std::string pid = holder.pid > 0 ? std::to_string(holder.pid) : std::string("未知");
  const std::string program = holder.program.empty() ? std::string("未知程序") : holder.program;
  return fmt::format(
      "数据目录 {} 正被另一个进程使用（pid {}，{}），Tarvo 没有启动。\n"
      "请先关闭那个程序后再打开 Tarvo，或用环境变量 TARVO_HOME 换一个数据目录。",
      folder.string(), pid, program);
}

std::string setup_failed_message() {
  return "Tarvo 启动时准备失败，没有启动。\n请查看下面的原因和用户目录下 .vostrand/logs 中的日志，处理后再打开 Tarvo。";
}

std::string single_instance_failed_text(const std::filesystem::path& instance_folder, const std::string& why) {
  const std::string lock = (instance_folder / "tarvo.lock").string();
  // The numbered placeholders let both language halves use the same two arguments, {0} for the
  // lock file and {1} for the system's words, in whatever order the sentence needs.
  return fmt::format(
      "无法确认本机只运行一个 Tarvo（{1}）：请确认 {0} 是一个普通文件（不是文件夹或失效的链接），必要时删除它后再启动 / "
      "cannot make sure only one Tarvo runs for this user ({1}): make sure {0} is a plain file (not a folder or a "
      "broken link), removing it if need be, then start again",
      lock, why);
}

void show_start_failure(const std::string& message, const std::string& details) {
  // A variable that is set counts even when it is empty; a display that then cannot be used
  // surfaces as the failure logged below.
  const bool display =
      platform::env_var("DISPLAY").has_value() || platform::env_var("WAYLAND_DISPLAY").has_value();
  if (!display) return;
  // Line breaks become spaces in this copy so that the message fills one log line; the dialog gets
  // the original text.
  std::string line = message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  TLOG_INFO(kTarget, "[desktop] showing the start failure in a dialog: {}", line);
  // The dialog holds this call until it is closed, so the log is flushed first and can be read
  // while it is still open.
  logging::flush_logs();
  if (auto shown = platform::desktop::show_error_dialog(kStartFailureTitle, message, details, "关闭"); !shown)
    TLOG_WARN(kTarget, "[desktop] cannot show the start failure: {}", shown.error().full_text());
}

}  // namespace tarvo::desktop_host
