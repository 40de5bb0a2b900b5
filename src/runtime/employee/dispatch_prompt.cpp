/*
 * Assembles the text that starts an employee's run: identity, instructions, task line, work
 * configuration and an optional request for attachments. The values come from the employee record
 * and from a template snapshot read from the employee's directory, and non-empty snapshot values
 * win. Small renderers turn the free-form resource configuration into lines, each skipping members
 * that are missing or of the wrong type. Their results are collected first and joined at the end,
 * so a section heading appears only when there is something below it.
 */
#include "runtime/employee/dispatch_prompt.h"

#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>

#include "common/unicode.h"
#include "runtime/employee/template_store.h"
#include "runtime/tools/builtin/skill/skill_services.h"

namespace tarvo::runtime::employee {

namespace {

using nlohmann::json;

// These ids are compared exactly with an employee's template_id and select the renderer. A new one
// has to be added to both render_config and is_builtin.
constexpr std::string_view kMorvane = "builtin:morvane";
constexpr std::string_view kVidorra = "builtin:vidorra";
constexpr std::string_view kTessily = "builtin:tessily";
constexpr std::string_view kQuarnel = "builtin:quarnel";
constexpr std::string_view kPelunor = "builtin:pelunor";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// The member when it is a JSON string.
const std::string* text_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer leads into `object`, so it must not outlive that JSON or a change to it.
  return it->get_ptr<const std::string*>();
}

// A null pointer means that the member is absent or `object` is not an object; a member holding
// JSON null still gives a valid pointer, so callers go on to test the type.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer that a signed 64-bit integer holds.
std::optional<std::int64_t> int64_of(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Casting an unsigned value above the signed maximum would turn it negative, so it is treated
    // as no number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

// The compact text with members in key order; "{}" when it cannot be written (text that is not UTF-8).
std::string compact(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

// A value that is not in the list is returned unchanged, so an unfamiliar setting reaches the
// prompt in its raw form.
std::string label_of(const std::string& text,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  for (const auto& [key, label] : names)
    if (text == key) return std::string(label);
  return text;
}

// Returns a line in every case, with a placeholder when no target is usable, so this template does
// not reach the raw JSON fallback in configuration_lines.
std::string monitoring_line(const json& config) {
  std::vector<std::string> labels;
  if (const json* targets = member(config, "monitoringTargets"); targets && targets->is_array()) {
    for (const auto& target : *targets) {
      if (!target.is_object()) continue;
      const std::string* n = text_member(target, "name");
      const std::string* u = text_member(target, "url");
      const std::string name = n ? trimmed(*n) : std::string();
      const std::string url = u ? trimmed(*u) : std::string();
      // A target with both parts shows as name（url）, one with a single part shows that part, and
      // one with neither is dropped and not counted in the heading.
      if (!name.empty() && !url.empty())
        labels.push_back(name + "（" + url + "）");
      else if (!name.empty())
        labels.push_back(name);
      else if (!url.empty())
        labels.push_back(url);
    }
  }
  if (labels.empty()) return "- 监听目标：（未配置，将在对话中由你协助补全）";
  return "- 监听目标（" + std::to_string(labels.size()) + " 个）：" + join(labels, "；");
}

std::vector<std::string> render_table_config(const json& config) {
  std::vector<std::string> lines;
  auto text_or_empty = [&](std::string_view name) {
    const std::string* t = text_member(config, name);
    return t ? *t : std::string();
  };
  const std::string base = text_or_empty("baseId");
  const std::string table = text_or_empty("tableId");
  const std::string share = text_or_empty("shareUrl");
  // The most specific location wins: base and table, then base alone, then the share link. A
  // tableId without a baseId is not shown, since the remaining branches do not look at it.
  if (!base.empty() && !table.empty())
    lines.push_back("- 钉钉多维表：baseId=" + base + " · tableId=" + table);
  else if (!base.empty())
    lines.push_back("- 钉钉多维表：baseId=" + base + "（tableId 未指定，请在对话中向用户确认子表名）");
  else if (!share.empty())
    lines.push_back("- 钉钉多维表链接：" + share + "（请解析 baseId/tableId）");
  else
    lines.push_back("- 钉钉多维表：（未配置，将在对话中由你协助补全分享链接）");
  if (const std::string* scope = text_member(config, "scope")) lines.push_back("- 写入范围：" + *scope);
  if (const json* mapping = member(config, "fieldMapping");
      mapping && mapping->is_object() && !mapping->empty()) {
    std::vector<std::string> pairs;
    // String values are inserted bare, because the compact JSON text would put quotes round them;
    // other values are shown as JSON.
    for (const auto& [key, value] : mapping->items())  // a json object walks its keys in byte order
      pairs.push_back(key + "→" + (value.is_string() ? value.get<std::string>() : compact(value)));
    lines.push_back("- 字段映射：" + join(pairs, "、"));
  }
  return lines;
}

// The result is empty for an unknown template, and may be for a known one whose members are all
// missing or unusable.
std::vector<std::string> render_config(const std::string& template_id, const json& config) {
  if (template_id == kMorvane) return render_group_reply_config(config, true);
  if (template_id == kVidorra) return render_group_reply_config(config, false);
  if (template_id == kTessily) return {monitoring_line(config)};
  if (template_id == kQuarnel) return render_table_config(config);
  if (template_id == kPelunor) return render_weekly_report_config(config);
  return {};
}

bool is_builtin(std::string_view id) {
  return id == kMorvane || id == kVidorra || id == kTessily || id == kQuarnel || id == kPelunor;
}

std::vector<std::string> configuration_lines(const EmployeeRecord& employee) {
  const json& config = employee.resource_config;
  // A null or empty configuration gives no line at all, so it does not appear as "{}" in the
  // prompt.
  if (config.is_null() || (config.is_object() && config.empty())) return {};
  if (config.is_object() && employee.template_id && is_builtin(*employee.template_id)) {
    auto lines = render_config(*employee.template_id, config);
    // An empty result falls through to the raw JSON line below, which keeps a configuration the
    // renderer could not read visible to the model. Employees without a built-in template and
    // configurations that are not objects take the same path.
    if (!lines.empty()) return lines;
  }
  return {"- 资源配置：" + compact(config)};
}

// Applies to the two group-reply templates with at least one knowledge source. The search tag is
// built from the employee's id, so id "e7" gives "knowledge:e7" and the search is narrowed to that
// employee's entries.
std::optional<std::string> knowledge_line(const EmployeeRecord& employee) {
  if (!employee.template_id || (*employee.template_id != kMorvane && *employee.template_id != kVidorra))
    return std::nullopt;
  const json* sources = member(employee.resource_config, "knowledgeSources");
  if (sources == nullptr || !sources->is_array() || sources->empty()) return std::nullopt;
  return "- 知识库：已切片入 cognitive memory。请用 `memory_search` 检索答案，必须传 `category=\"fact\"` 和 "
         "`tag=\"knowledge:" +
         employee.id + "\"` 两个参数以仅检索本员工的知识，不要直接读 knowledgeSources[].path 全文。";
}

// Produces the skill lines in three steps: order the configured ids with the default first,
// resolve them against the index, then word the lines by how many were found.
std::vector<std::string> skill_lines(const std::optional<std::string>& default_skill,
                                     const std::vector<std::string>& skill_ids,
                                     const plugin::skill::SkillIndex& skills) {
  std::vector<std::string> ordered;
  auto take = [&](const std::string& id) {
    if (id.empty()) return;
    // Duplicates are dropped by a linear scan and not through a set, because the order decides
    // which skill is loaded first.
    for (const auto& taken : ordered)
      if (taken == id) return;
    ordered.push_back(id);
  };
  if (default_skill) take(*default_skill);
  for (const auto& id : skill_ids) take(id);

  std::vector<DispatchSkill> found;
  std::vector<std::string> unresolved;
  for (const auto& id : ordered) {
    const plugin::skill::LoadedSkill* skill = nullptr;
    // The id is tried as an exact index key first and as a skill name second, so a key match takes
    // precedence over a name.
    if (auto it = skills.find(id); it != skills.end())
      skill = &it->second;
    else
      skill = tools::builtin::skill::find_skill_by_name(skills, id);
    if (skill == nullptr) {
      unresolved.push_back(id);
      continue;
    }
    bool seen = false;
    // Two configured ids can resolve to one skill, for instance its name and its key. The first is
    // kept, so the skill is listed once under the text that came first.
    for (const auto& f : found) seen = seen || f.skill_id == skill->id;
    if (!seen) found.push_back({id, skill->id});
  }

  std::vector<std::string> lines;
  // A single skill gets one direct instruction; several get a list followed by a line on which to
  // load first. When nothing resolved, neither appears.
  if (found.size() == 1) {
    lines.push_back("- 默认技能：" + found[0].configured_id +
                    " —— 第一步请使用 Skill 工具（参数 skill_id=\"" + found[0].skill_id + "\"）加载工作流");
  } else if (found.size() > 1) {
    lines.push_back("- 可用技能：");
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& f = found[i];
      // The configured text is shown together with the resolved id when they differ, because the
      // Skill tool has to be called with the resolved one.
      std::string label = f.configured_id == f.skill_id
                              ? f.skill_id
                              : f.configured_id + "（skill_id=\"" + f.skill_id + "\"）";
      // The first mark goes to the first skill that resolved: if the default is unresolved and "b"
      // and "c" are found, "b" carries it.
      lines.push_back("  · " + label + (i == 0 ? "（默认，第一步请加载）" : ""));
    }
    lines.push_back("  请用 Skill 工具按需加载（参数 skill_id），首先加载 " + found[0].skill_id + "。");
  }
  // Unresolved ids are named along with an instruction not to use them, so the model does not try
  // them with the Skill tool.
  if (!unresolved.empty())
    lines.push_back("- 技能配置不可用：" + join(unresolved, "、") +
                    "（未解析到已注册的绝对 skill_id，不要使用这些短 ID 调用 Skill）");
  return lines;
}

std::string attachment_note(const json& requires_attachment) {
  std::string accept;
  // One file is the default for both bounds. It also applies when the requirement is not an
  // object, or when a bound is missing or not an integer.
  std::int64_t min = 1, max = 1;
  if (requires_attachment.is_object()) {
    if (const std::string* a = text_member(requires_attachment, "accept")) accept = *a;
    min = int64_of(member(requires_attachment, "min")).value_or(1);
    max = int64_of(member(requires_attachment, "max")).value_or(1);
  }
  // Equal bounds print one number, as in "1 份"; bounds of 1 and 3 print "1–3 份".
  const std::string count =
      min == max ? std::to_string(min) + " 份" : std::to_string(min) + "\u2013" + std::to_string(max) + " 份";
  const std::string kind = accept.empty() ? std::string("所需文件") : accept + " 格式的文件";
  return "\n\n【附件】本次派活没有附带文件。请第一步用友好的语气引导用户把 " + count + " " + kind +
         " 拖入对话框（或粘贴附件、点击 + "
         "按钮），看到附件成功显示后再开始正式工作。引导时不要让用户感到突兀，先简短问候并说明你将做什么。";
}

}  // namespace

// Non-string elements are skipped and do not spoil the rest. An absent member and an empty array
// give the same empty result, which the renderers take as not configured.
std::vector<std::string> string_array_member(const json& object, std::string_view name) {
  std::vector<std::string> out;
  const json* array = member(object, name);
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& element : *array)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

std::optional<std::string> knowledge_source_name(const json& value) {
  // The original name is preferred to the path whenever it is a string, even an empty one.
  if (const std::string* name = text_member(value, "originalName")) return *name;
  if (const std::string* path = text_member(value, "path")) return *path;
  return std::nullopt;
}

// Emits lines in a fixed order, whatever the order in the JSON. The flag adds greeting, closing
// and the two keyword lists, and render_config sets it for one of the two templates that share
// this function.
std::vector<std::string> render_group_reply_config(const json& config, bool customer_service_lines) {
  std::vector<std::string> lines;
  if (const json* match = member(config, "groupMatch"); match && match->is_object()) {
    if (auto keywords = string_array_member(*match, "keywords"); !keywords.empty())
      lines.push_back("- 群关键词：" + join(keywords, "、"));
    if (auto exclude = string_array_member(*match, "exclude"); !exclude.empty())
      lines.push_back("- 排除关键词：" + join(exclude, "、"));
    // A limit of 50, of zero or below is left out of the prompt, so a line appears only for other
    // positive values.
    if (auto most = int64_of(member(*match, "maxGroups")); most && *most > 0 && *most != 50)
      lines.push_back("- 最多监听群数：" + std::to_string(*most));
  }
  if (const std::string* style = text_member(config, "responseStyle"))
    lines.push_back("- 响应风格：" +
                    label_of(*style, {{"concise", "简洁"}, {"friendly", "亲切"}, {"professional", "专业"}}));
  if (const std::string* summary = text_member(config, "summaryCron"))
    lines.push_back("- 汇总频率：" +
                    label_of(*summary, {{"off", "不汇总"}, {"weekly", "每周"}, {"daily", "每日"}}));
  if (const json* sources = member(config, "knowledgeSources"); sources && sources->is_array()) {
    std::vector<std::string> names;
    for (const auto& source : *sources)
      if (auto name = knowledge_source_name(source)) names.push_back(std::move(*name));
    if (!names.empty()) {
      // The full count is saved before the list is cut: five sources give "5 份" with three names
      // and an ellipsis, while three sources are all shown without one.
      const std::size_t n = names.size();
      std::string shown;
      if (n >= 4) {
        names.resize(3);
        shown = join(names, "、") + "…";
      } else {
        shown = join(names, "、");
      }
      lines.push_back("- 知识库（" + std::to_string(n) + " 份）：" + shown);
    }
  }
  if (customer_service_lines) {
    for (const auto& [name, prefix] :
         {std::pair{"greeting", "- 开场白："}, std::pair{"closing", "- 结束语："}}) {
      // Text consisting of white space is treated as absent, and the line shows the trimmed form.
      if (const std::string* text = text_member(config, name); text && !trimmed(*text).empty())
        lines.push_back(prefix + trimmed(*text));
    }
    for (const auto& [name, prefix] : {std::pair{"escalationKeywords", "- 转人工关键词："},
                                       std::pair{"techKeywords", "- 技术问题关键词："}}) {
      if (auto words = string_array_member(config, name); !words.empty())
        lines.push_back(prefix + join(words, "、"));
    }
  }
  return lines;
}

std::vector<std::string> render_weekly_report_config(const json& config) {
  std::vector<std::string> lines;
  if (const std::string* text = text_member(config, "template"); text && !trimmed(*text).empty()) {
    constexpr std::size_t kShown = 60;
    // Length is measured in Unicode scalars, not bytes, so a cut cannot split a Chinese character.
    // A template of 60 is shown whole, and one of 61 as its first 60 plus an ellipsis. Trimming
    // serves only the emptiness test; the text itself is shown untrimmed.
    lines.push_back("- 周报模板：" +
                    (unicode::scalar_count(*text) > kShown ? unicode::first_scalars(*text, kShown) + "…" : *text));
  }
  if (auto groups = string_array_member(config, "watchGroups"); !groups.empty())
    lines.push_back("- 监听群：" + join(groups, "、"));
  if (const std::string* scope = text_member(config, "scope")) lines.push_back("- 汇总范围：" + *scope);
  // "zh" produces no line, so the output language is mentioned only when it is something else.
  if (const std::string* language = text_member(config, "language"); language && *language != "zh")
    lines.push_back("- 输出语言：" + *language);
  return lines;
}

// The time is printed in UTC, whichever zone the schedule was read in, and is floored to the
// minute: 08:59:59 appears as 08:59.
std::string cron_dispatch_task_line(UtcTime fire_at) {
  return "[定时触发] 触发时间：" +
         date::format("%Y-%m-%d %H:%M UTC", date::floor<std::chrono::minutes>(fire_at));
}

// The order of the parts is fixed: identity and description, template instructions, task line,
// catch-up note, extra instructions, work configuration, attachment request, and last the order to
// begin.
std::string build_employee_dispatch_prompt(const EmployeeRecord& employee, std::string_view task_line,
                                           const std::optional<std::string>& catchup_note,
                                           const std::optional<std::string>& extra_instructions,
                                           const std::filesystem::path& employees_dir,
                                           const plugin::skill::SkillIndex& skills) {
  // The snapshot may be missing. Each setting below falls back to the employee record on its own,
  // so a snapshot with an empty skill list can still supply the instructions.
  const auto snapshot = read_employee_template_snapshot(employees_dir / employee.id);

  const std::string prompt_addition = snapshot && !snapshot->system_prompt_extra.empty()
                                          ? snapshot->system_prompt_extra
                                          : employee.system_prompt_extra.value_or(std::string());
  const std::optional<std::string> default_skill =
      snapshot && !snapshot->default_skill_id.empty() ? std::optional<std::string>(snapshot->default_skill_id)
                                                      : employee.default_skill_id;
  // This is a reference into the snapshot or the employee record, so both must stay alive and
  // unchanged until skill_lines has returned.
  const std::vector<std::string>& skill_list =
      snapshot && !snapshot->skill_ids.empty() ? snapshot->skill_ids : employee.skill_ids;

  // Skills come first in the work section, followed by the configuration and then the knowledge
  // search hint.
  std::vector<std::string> work = skill_lines(default_skill, skill_list, skills);
  for (auto& line : configuration_lines(employee)) work.push_back(std::move(line));
  if (auto line = knowledge_line(employee)) work.push_back(std::move(*line));

  std::string prompt =
      "你现在是「" + employee.name + "」（" + employee.role + "）。\n" + employee.description + "\n";
  prompt += prompt_addition;
  prompt += "\n";
  prompt += task_line;
  // The catch-up note is appended as given whenever it is present, whereas extra instructions are
  // trimmed first and left out if nothing remains.
  if (catchup_note) prompt += "\n" + *catchup_note;
  if (extra_instructions) {
    const std::string extra = trimmed(*extra_instructions);
    if (!extra.empty()) prompt += "\n\n" + extra;
  }
  if (!work.empty()) prompt += "\n\n【本次工作配置】\n" + join(work, "\n");
  // The attachment requirement is read from the snapshot alone, so without a snapshot no
  // attachment is asked for.
  if (snapshot && !snapshot->requires_attachment.is_null())
    prompt += attachment_note(snapshot->requires_attachment);
  prompt += "\n\n请立即开始按职责执行，不要等待用户额外指示。";
  return prompt;
}

}  // namespace tarvo::runtime::employee
