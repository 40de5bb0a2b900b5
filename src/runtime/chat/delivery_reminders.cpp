/*
 * Checks whether the files a request names hold real content and builds the reminders that send
 * the model back to work when they don't. With a DeliveryTracker as shared state,
 * reminder_after_round runs after a tool round and answer_gate runs when an answer would end the
 * turn. Both scan the disk through collect_undelivered_files, return at most one reminder and
 * raise a tracker counter for the delivery and review kinds. Because the counters are shared, a
 * review asked for by one is not asked for again by the other. The selected-skill texts are built
 * from a list of ids alone.
 */
#include "runtime/chat/delivery_reminders.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/unicode.h"
#include "runtime/chat/team_lead_guards.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

// Matched as substrings of lower-cased file text, so entries must be lower case to match, and one
// hit anywhere marks the file as undelivered. Keep the array size equal to the number of entries:
// a size that is too large leaves empty views at the end, and an empty view is found in any text,
// so each scanned file would count as a placeholder.
constexpr std::array<std::string_view, 20> kPlaceholderMarkers = {"to be filled",
                                                                  "full analysis pending",
                                                                  "diagnostic in progress",
                                                                  "⏳ pending",
                                                                  "pending | need to",
                                                                  "need to read",
                                                                  "need to verify",
                                                                  "need to run",
                                                                  "pdf text extraction in progress",
                                                                  "awaiting pdf text extraction",
                                                                  "will be populated once",
                                                                  "this file is being written iteratively",
                                                                  "extraction in progress",
                                                                  "not yet verified",
                                                                  "not yet completed",
                                                                  "todo:",
                                                                  "tbd",
                                                                  "待填写",
                                                                  "待补充",
                                                                  "待确认"};

// Searched in the lower-cased user message to decide whether a semantic review is due. The same
// rules hold as for the placeholder list: lower-case entries, and an array size that matches their
// number.
constexpr std::array<std::string_view, 25> kHardConstraintMarkers = {"hard constraint",
                                                                     "hard constraints",
                                                                     "exactly the following structure",
                                                                     "use exactly",
                                                                     "must include",
                                                                     "must contain",
                                                                     "must be valid",
                                                                     "do not create any other files",
                                                                     "schema",
                                                                     "reason_code",
                                                                     "attendee_unavailability",
                                                                     "optional_attendees",
                                                                     "preferred_windows",
                                                                     "schedule_only_within_preferred_windows",
                                                                     "constraints.yaml",
                                                                     "硬约束",
                                                                     "硬性约束",
                                                                     "严格约束",
                                                                     "精确结构",
                                                                     "固定结构",
                                                                     "固定字段",
                                                                     "必填字段",
                                                                     "输出字段",
                                                                     "不要创建其它文件",
                                                                     "不要创建其他文件"};

// Runs the cheap checks first and reads the content last. Doubt is resolved in two directions: a
// file whose status or size can't be obtained is undelivered, while one that exists with bytes in
// it but can't be judged as text is delivered.
bool is_undelivered(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing path and a directory both end here, since neither is a regular file.
  if (ec || !std::filesystem::is_regular_file(status)) return true;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return true;
  // The limit itself is still scanned: a file of exactly 8388608 bytes is read, one byte more is
  // accepted unread.
  if (size > kDeliveryScanLimitBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Binary output such as a PNG is normally not valid UTF-8, so it passes on being non-empty and
  // is never searched for markers.
  if (in.bad() || !unicode::is_valid_utf8(text)) return false;
  const std::string lower = unicode::to_lower(text);
  return std::any_of(kPlaceholderMarkers.begin(), kPlaceholderMarkers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Puts the file list between head and tail inside one system-reminder element. The list supplies
// no newline of its own at either end, so the line break before it and the blank line after it are
// added here.
std::string wrap(std::string_view head, const std::vector<std::string>& files, std::string_view tail) {
  std::string out = "<system-reminder>\n";
  out += head;
  out += '\n';
  out += render_file_list(files);
  out += "\n\n";
  out += tail;
  out += "\n</system-reminder>";
  return out;
}

}  // namespace

std::vector<std::string> collect_undelivered_files(const std::vector<std::string>& named,
                                                   const std::filesystem::path& workspace) {
  std::vector<std::string> out;
  for (const auto& name : named) {
    const std::filesystem::path path(name);
    // A relative name is resolved against the workspace for the check only. The result keeps the
    // name as the request wrote it, so reminders show the model the same path the user used.
    if (is_undelivered(path.is_absolute() ? path : workspace / path)) out.push_back(name);
  }
  return out;
}

// Separators go before each item except the first, so the result has no trailing newline and an
// empty list gives an empty string. For "a.md" and "b.csv" the result is two lines, "- `a.md`" and
// "- `b.csv`".
std::string render_file_list(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- `";
    out += paths[i];
    out += '`';
  }
  return out;
}

// Has no condition of its own. The caller must have found at least one undelivered file, otherwise
// the text would announce a list that is empty.
std::string failed_write_files_reminder(const std::vector<std::string>& undelivered) {
  return wrap(
      "上一轮工具调用本来要生成命名文件，但工具执行失败后以下目标文件仍不存在、为空，或仍是 Pending/TODO/To "
      "be filled "
      "占位骨架：",
      undelivered,
      "下一步必须恢复交付，不要直接总结失败。若失败原因是缺少 matplotlib/Pillow/pdf 工具、pip "
      "不可用、命令不存在或环境受限，请立刻改用已安装工具、Python 标准库、SVG/CSV/"
      "文本降级实现，或把明确阻塞原因写入目标文件；PNG/PDF/XLSX "
      "等二进制产物仍要优先尝试可实际写入目标路径的兜底生成命令，并验证文件存在、非空。结构化结果文件不要用 "
      "null/status/TODO "
      "伪装成进展；除非真的阻塞，否则必须写真实字段值。不要重复同一个失败命令，不要只说“继续处理/"
      "还要生成”。");
}

std::optional<std::string> missing_named_files_reminder(const std::vector<std::string>& named,
                                                        const std::filesystem::path& workspace,
                                                        std::uint64_t delivery_count,
                                                        std::uint64_t iteration_index) {
  // Three delivery reminders are the cap here. The count also includes those sent for failed
  // writes and by answer_gate, so two of those leave room for just one from this function.
  if (named.empty() || delivery_count >= 3) return std::nullopt;
  // The first round may pass without a file, since the model may still be reading its input. Once
  // any delivery reminder has been sent, this allowance no longer applies.
  if (delivery_count == 0 && iteration_index == 0) return std::nullopt;
  const std::vector<std::string> undelivered = collect_undelivered_files(named, workspace);
  if (undelivered.empty()) return std::nullopt;
  return wrap(
      "原始请求包含明确命名的文件产物，但当前工作区中以下文件仍不存在、为空，或明显还是 Pending/TODO/To be "
      "filled "
      "占位骨架：",
      undelivered,
      "下一步必须优先调用 Write、Edit 或等价文件写入/生成工具，在用户指定路径创建或更新这些文件。若目标是 "
      "PNG/PDF/XLSX "
      "等二进制或图片产物，可以调用 Bash、PowerShell 或 ShellTask "
      "运行明确写入目标路径的生成命令，并随后验证文件存在、非空。若当前输入和规则足以计算/解析/"
      "转换，直接生成真实结果；不要为 JSON/CSV/配置/API payload 写 null、status: computing、TODO 或 "
      "placeholder "
      "占位。确实阻塞时，可以写结构化阻塞原因，但不能停留在“待填写/"
      "继续分析”的空骨架。不要继续扩大阅读、搜索、"
      "TaskCreate 或总结，直到这些命名文件至少包含可交付内容。");
}

// Asks for one comparison of the finished files with the request. The conditions run from cheap to
// costly: the counters, then the text search, then the disk scan.
std::optional<std::string> semantic_review_reminder(std::string_view user_message,
                                                    const std::vector<std::string>& named,
                                                    const std::filesystem::path& workspace,
                                                    std::uint64_t review_count) {
  if (named.empty() || review_count != 0) return std::nullopt;
  const std::string lower = unicode::to_lower(user_message);
  if (std::none_of(kHardConstraintMarkers.begin(), kHardConstraintMarkers.end(),
                   [&](std::string_view m) { return lower.find(m) != std::string::npos; }))
    return std::nullopt;
  // The review makes sense only once all named files have content. Returning nullopt here leaves
  // the caller's review_count at 0, so the review is still available after the files are written.
  if (!collect_undelivered_files(named, workspace).empty()) return std::nullopt;
  // Lists all named files, not a filtered list, because at this point none of them is undelivered.
  return wrap(
      "用户请求包含硬约束、固定 "
      "schema/结构或严格文件集合，且命名产物已经存在。不要直接最终回复；下一步必须对最终产物做一次"
      "语义交付复核：",
      named,
      "请读取或解析这些最终文件，并和原始输入/约束逐项比对，而不是只检查文件存在、事件数量、JSON "
      "可解析或目录列表。若用户"
      "要求 exactly/following "
      "structure/schema/template，最终文件不能增加额外顶层章节、调试统计、过程表格或多余字段。若"
      "最终字段中出现 attendee/assignee/resource/equipment、optional/candidate/backup、`ATTENDEE` "
      "或类似实体，只要写进最终产物就按已安排/已分配处理，必须满足同一套硬约束；不可用的 optional/candidate "
      "不能保留在最终字段中。验证脚本必须比较完整邮箱/账号/资源 ID，不要截断为本地部分、前缀或显示名。\n\n"
      "发现不一致时，先调用 Edit/Write/Bash/PowerShell "
      "修正目标文件并重新验证；全部通过后，再用简短最终回复说明产物路径和"
      "验证证据。");
}

std::optional<std::string> near_limit_reminder(std::uint64_t iteration_index, std::uint64_t iteration_limit,
                                               std::size_t turn_text_length) {
  // Any text already produced in the turn suppresses this reminder.
  if (turn_text_length != 0) return std::nullopt;
  // The values are unsigned, so limits below 3 are handled apart to keep the subtraction from
  // wrapping to a huge number. A limit of 10 gives a threshold of 7, so indexes 7, 8 and 9
  // qualify; a limit of 2 gives 0, so any index qualifies.
  const std::uint64_t threshold = iteration_limit >= 3 ? iteration_limit - 3 : 0;
  if (iteration_index < threshold) return std::nullopt;
  return std::string(
      "已接近处理上限。请停止扩展探索，优先交付用户要求的最终产物；如果用户要求文件、报告、脚本、配置或数据输"
      "出，请立即"
      "创建或更新对应文件，并验证文件存在、非空、路径正确。只有无法交付时，才用文字说明阻塞原因和已完成的部分"
      "。");
}

// Like the failed-write text, this expects a non-empty list, which answer_gate checks before
// calling.
std::string text_only_answer_reminder(const std::vector<std::string>& undelivered) {
  return wrap(
      "上一轮已经要求先交付命名文件，但你只输出了文字，没有调用写入或生成工具；本轮不能以口头计划、总结或道歉"
      "结束。以下"
      "目标文件仍不存在、为空，或仍是 Pending/TODO/To be filled 占位骨架：",
      undelivered,
      "下一轮必须调用 Write、Edit，或调用 Bash/PowerShell/ShellTask "
      "运行会直接写入目标路径的生成命令，把这些路径更新为可检查的内容。若输入和规则已经足够，直接写真实结果；"
      "不要把 "
      "null、status: computing、TODO 或 placeholder "
      "写进结构化产物当作临时完成。确实阻塞时，可以基于已知事实和阻塞原因写可用版本；不要再只说“我将创建/"
      "我会生成/"
      "继续分析”。");
}

json selected_skills_reminder(const std::vector<std::string>& skill_ids) {
  std::string content =
      "<system-reminder>你刚才准备结束本轮，但用户显式选择的技能尚未全部成功加载。现在必须先对以下每个 "
      "skill_id 调用 "
      "Skill，不要回复用户，也不要只解释为什么没调用：\n";
  for (std::size_t i = 0; i < skill_ids.size(); ++i) {
    if (i > 0) content += '\n';
    content += "- ";
    try {
      // Dumping the id as JSON adds the quotes and escapes line breaks, so an id can't spill over
      // into another list item. The dump throws on invalid UTF-8; the catch then writes an empty
      // quoted string and the remaining ids are still listed.
      content += json(skill_ids[i]).dump();
    } catch (const json::exception&) {
      content += "\"\"";
    }
  }
  content += "</system-reminder>";
  return meta_reminder(std::move(content));
}

// Names the retry limit from the shared constant, so the message follows when the limit changes.
// The ids are joined with ", " and are not quoted here.
std::string selected_skills_failure_message(const std::vector<std::string>& skill_ids) {
  std::string ids;
  for (std::size_t i = 0; i < skill_ids.size(); ++i) {
    if (i > 0) ids += ", ";
    ids += skill_ids[i];
  }
  return "selected skills were not loaded after " + std::to_string(kSelectedSkillReminderLimit) +
         " completion retries: " + ids;
}

// Tries the reminders from most to least specific and returns the first that applies, so one round
// never yields two. A counter goes up only when its reminder is actually returned.
std::optional<DeliveryReminder> reminder_after_round(DeliveryTracker& tracker, bool write_failed,
                                                     std::uint64_t iteration_index,
                                                     std::uint64_t iteration_limit,
                                                     std::size_t turn_text_length) {
  // A failed write is reported even when the cap of three is reached, yet it still counts toward
  // that cap. If the failure left no named file undelivered, control falls through to the other
  // checks.
  if (write_failed) {
    std::vector<std::string> undelivered = collect_undelivered_files(tracker.named, tracker.workspace);
    if (!undelivered.empty()) {
      ++tracker.delivery_count;
      return DeliveryReminder{meta_reminder(failed_write_files_reminder(undelivered)), true};
    }
  }
  if (auto text = missing_named_files_reminder(tracker.named, tracker.workspace, tracker.delivery_count,
                                               iteration_index)) {
    ++tracker.delivery_count;
    return DeliveryReminder{meta_reminder(std::move(*text)), true};
  }
  if (auto text = semantic_review_reminder(tracker.user_message, tracker.named, tracker.workspace,
                                           tracker.review_count)) {
    ++tracker.review_count;
    return DeliveryReminder{meta_reminder(std::move(*text)), true};
  }
  // Near-limit is tried last, so a pending delivery or review takes precedence. It is a plain user
  // message without the meta wrapper, keeps notifications, and changes no counter.
  if (auto text = near_limit_reminder(iteration_index, iteration_limit, turn_text_length))
    return DeliveryReminder{json{{"content", std::move(*text)}, {"role", "user"}}, false};
  return std::nullopt;
}

// A result of nullopt lets the answer end the turn. Undelivered files are handled before the
// review, which needs them all to be present.
std::optional<GateReminder> answer_gate(DeliveryTracker& tracker, std::string_view answer) {
  std::vector<std::string> undelivered = collect_undelivered_files(tracker.named, tracker.workspace);
  if (!undelivered.empty()) {
    ++tracker.delivery_count;
    return GateReminder{meta_reminder(text_only_answer_reminder(undelivered)),
                        !unicode::trim(answer).empty()};
  }
  if (auto text = semantic_review_reminder(tracker.user_message, tracker.named, tracker.workspace,
                                           tracker.review_count)) {
    ++tracker.review_count;
    return GateReminder{meta_reminder(std::move(*text)), true};
  }
  return std::nullopt;
}

}  // namespace tarvo::runtime::chat
