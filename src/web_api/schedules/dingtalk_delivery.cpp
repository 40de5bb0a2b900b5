#include "web_api/schedules/dingtalk_delivery.h"

#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

// A value that may stand in a shell command as it is.
bool is_plain_id(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string join_lines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

Result<DingtalkDeliveryTarget> resolve_dingtalk_delivery_target(const fs::path& channels_dir) {
  auto loaded = connector::im::dingtalk::load_dingtalk_stored_config(channels_dir);
  if (!loaded) return fail(loaded.error().message());
  if (!*loaded) return fail("钉钉频道尚未绑定，请先前往 IM 频道绑定");
  const connector::im::dingtalk::DingtalkStoredConfig& config = **loaded;
  if (!config.enabled) return fail("钉钉频道已停用，请先前往 IM 频道启用");
  auto value = [](const std::optional<std::string>& v) {
    return v ? std::string(unicode::trim(*v)) : std::string();
  };
  const std::string corp = value(config.registration.corp_id);
  if (!is_plain_id(corp)) return fail("当前钉钉机器人缺少 corpId，请前往 IM 频道重新绑定");
  const std::string user = value(config.registration.user_id);
  if (!is_plain_id(user)) return fail("当前钉钉机器人缺少 userId，请前往 IM 频道重新绑定");
  const std::string robot(unicode::trim(config.bot.robot_code));
  if (!is_plain_id(robot)) return fail("当前钉钉机器人缺少 robotCode，请前往 IM 频道重新绑定");
  return DingtalkDeliveryTarget{corp, user, robot};
}

std::string dingtalk_delivery_instructions(const DingtalkDeliveryTarget& t) {
  const std::vector<std::string> lines = {
      "[钉钉机器人发送要求]",
      "用户已为本定时任务开启“使用绑定机器人发送”。完成任务正文后，必须把最终结果通过钉钉机器人单聊发送给绑定用户一次，然后再结束本轮任务。",
      "以下信息已经完整，无需也禁止再执行 catalog、--help、get-self、搜索机器人、搜索群聊或查找接收人：",
      "- corpId: " + t.corp_id,
      "- userId: " + t.user_id + "（这就是单聊接收人的 userId，直接用于 --users）",
      "- robotCode: " + t.robot_code,
      "当前运行环境是 Windows，只能使用 PowerShell 工具执行发送；禁止使用 Bash 语法（例如 message=$(cat ...)）。",
      "必须原样使用以下 PowerShell 模板，其中正文必须保留真实换行：",
      "$ErrorActionPreference = 'Stop'",
      "$message = @'",
      "<将整理好的最终 Markdown 正文写在这里，保留真实换行>",
      "'@",
      "if ([string]::IsNullOrWhiteSpace($message)) { throw '钉钉消息正文为空，禁止发送' }",
      "dws.cmd chat message send-by-bot --profile \"" + t.corp_id + ":" + t.user_id + "\" --robot-code \"" +
          t.robot_code + "\" --users \"" + t.user_id +
          "\" --title \"<根据最终结果生成简短标题>\" --yes --format json --text \"$message\"",
      "if ($LASTEXITCODE -ne 0) { throw \"钉钉消息发送失败，exitCode=$LASTEXITCODE\" }",
      "消息格式要求：--text 必须接收包含真实换行符的多行 Markdown。禁止在普通双引号中使用 \\n 或 \\r\\n 字面量，否则钉钉会原样显示反斜杠字符；不要把正文压成一行。",
      "安全要求：--text 必须放在发送命令最后；正文为空、变量构造失败、命令输出包含错误或返回 success 不为 true 时，必须停止且不得声称发送成功。禁止切换到另一种 Shell 语法重试。",
      "不要发送过程说明、工具探索记录或重复消息；只发送整理好的最终结果一次。",
      "发送成功后，对话内的最终回复必须先完整复用刚才传给 --text 的 Markdown 正文，不得另写摘要或改写正文；然后在正文末尾空一行，追加且仅追加一条发送确认：✅ <本次结果名称>已通过钉钉机器人单聊发送给绑定用户。例如日报任务写：✅ 日报已通过钉钉机器人单聊发送给绑定用户。",
  };
  return "\n\n" + join_lines(lines);
}

std::string dingtalk_delivery_status_note(const std::string& problem) {
  const std::vector<std::string> lines = {
      "[钉钉机器人发送状态]",
      "本任务已选择使用 IM 频道当前绑定的钉钉机器人发送消息，但本次发送条件不可用：" + problem + "。",
      "请继续完成任务正文中不依赖钉钉发送的工作；本次不要尝试调用 dws CLI 发送钉钉消息，也不要因为推送不可用而中止整个任务。",
      "应用会在本次定时任务的执行历史中记录推送未执行原因；用户重新绑定机器人后，后续定时执行会自动恢复发送。",
  };
  return "\n\n" + join_lines(lines);
}

std::string dingtalk_delivery_problem_summary(const std::string& problem) {
  return "AI 任务已继续执行，但钉钉推送未执行：" + problem;
}

}  // namespace tarvo::web_api
