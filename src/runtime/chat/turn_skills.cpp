/*
 * Gathers what a turn knows about skills and tools and renders it as text for the model.
 * References come from message texts, skill folders from the disk and tool names from JSON
 * definitions. Nothing is kept between calls, so each rendering of the workspace section scans the
 * folders again. A part with nothing to say is an empty string or list, which is what lets the
 * joining step leave out its blank line.
 */
#include "runtime/chat/turn_skills.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "runtime/chat/context_builder.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The error-code overload makes a missing or unreadable file count as no skill instead of
// throwing. It follows links, so a SKILL.md that links to a regular file counts.
bool holds_skill_file(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "SKILL.md", ec);
}

// Adds the real sub-folders of `parent` that hold a SKILL.md; an unreadable folder adds nothing.
void scan_skill_folders(const fs::path& parent, std::vector<std::string>& out) {
  // The limit covers everything already in `out`, not this parent alone: if the root and eleven
  // sub-folders were found before, this folder is not even opened.
  if (out.size() >= kMaxWorkspaceSkillDirs) return;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    // The cap applies before the caller sorts, so in a crowded folder the directory's own order
    // decides which skills are kept.
    if (out.size() >= kMaxWorkspaceSkillDirs) return;
    std::error_code kind_ec;
    // symlink_status: a link to a folder is not a skill folder of this workspace.
    if (!fs::is_directory(it->symlink_status(kind_ec)) || kind_ec) continue;
    if (holds_skill_file(it->path())) out.push_back(forward_slashes(it->path().string()));
  }
}

}  // namespace

std::optional<std::string> tool_definition_name(const json& definition) {
  if (!definition.is_object()) return std::nullopt;
  // A top-level string name wins; a "name" of another type does not end the search but falls
  // through to "function".
  if (auto name = definition.find("name"); name != definition.end() && name->is_string())
    return name->get<std::string>();
  if (auto function = definition.find("function"); function != definition.end() && function->is_object()) {
    if (auto name = function->find("name"); name != function->end() && name->is_string())
      return name->get<std::string>();
  }
  return std::nullopt;
}

bool skill_tool_available(const std::vector<json>& definitions, const std::optional<std::set<std::string>>& allowed) {
  // No set means no restriction, whereas an empty set lets nothing through.
  if (allowed && !allowed->contains("Skill")) return false;
  return std::any_of(definitions.begin(), definitions.end(),
                     [](const json& d) { return tool_definition_name(d) == "Skill"; });
}

std::vector<std::string> collect_selected_skill_refs(const std::vector<std::string>& queued_texts,
                                                     const std::string& user_text) {
  std::vector<std::string> refs;
  // The linear search keeps the order of first mention, which a set would lose: queued "b", "a"
  // and then user text with "a", "c" give b, a, c.
  auto add_from = [&refs](const std::string& text) {
    for (auto& ref : extract_selected_skill_refs(text))
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
  };
  for (const auto& text : queued_texts) add_from(text);
  add_from(user_text);
  return refs;
}

std::vector<std::string> workspace_skill_dirs(const std::string& workspace_root,
                                              const std::optional<std::string>& authorized_workspace) {
  // The authorized workspace replaces the given root rather than adding to it, even when it is an
  // empty string.
  const fs::path root = authorized_workspace.value_or(workspace_root);
  std::vector<std::string> dirs;
  // An empty root would turn the folders below into relative paths, looked up in the process's
  // current directory.
  if (root.empty()) return dirs;
  if (holds_skill_file(root)) dirs.push_back(forward_slashes(root.string()));
  scan_skill_folders(root / ".agents" / "skills", dirs);
  scan_skill_folders(root / "skills", dirs);
  std::sort(dirs.begin(), dirs.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  if (dirs.size() > kMaxWorkspaceSkillDirs) dirs.resize(kMaxWorkspaceSkillDirs);
  return dirs;
}

std::string render_workspace_skills_section(const std::string& workspace_root,
                                            const std::optional<std::string>& authorized_workspace) {
  const std::vector<std::string> dirs = workspace_skill_dirs(workspace_root, authorized_workspace);
  if (dirs.empty()) return {};
  std::string text =
      "\n\n[当前工作区技能]\n当前工作区存在只读 SKILL.md，这些技能已按其规范化绝对目录路径注册为本会话可用的 "
      "Skill skill_id。需要使用时调用 Skill 加载；这里只表示当前工作区已有的方法入口，不授权创建、安装、克隆或写入任何会"
      "被自动加载的 skills 目录。\n";
  for (const auto& dir : dirs) text += "- " + dir + "\n";
  return text;
}

std::string join_skills_text(const std::string& workspace_section, const std::string& listing) {
  if (!workspace_section.empty() && !listing.empty()) return workspace_section + "\n\n" + listing;
  return workspace_section.empty() ? listing : workspace_section;
}

std::vector<std::string> render_available_tools_reminder(const std::vector<json>& definitions,
                                                         const std::optional<std::set<std::string>>& allowed) {
  // The set makes the reminder independent of the order of the definitions and lists a repeated
  // name once.
  std::set<std::string> names;
  for (const auto& d : definitions) {
    auto name = tool_definition_name(d);
    if (name && (!allowed || allowed->contains(*name))) names.insert(std::move(*name));
  }
  if (names.empty()) return {};
  return {fmt::format("<system-reminder>\nAvailable tools: {}\n</system-reminder>", fmt::join(names, ", "))};
}

std::string render_selected_skills_section(const std::vector<std::string>& skill_ids) {
  if (skill_ids.empty()) return {};
  std::string text = fmt::format(
      "[本轮显式选择技能]\n用户本轮显式选择了 {} 个技能。点选技能表示本轮必须加载，不是普通链接或仅供参考的候选。\n"
      "在处理用户请求、询问下一步或给出最终答复之前，必须对下面每个 skill_id 分别调用一次 Skill；"
      "不得只识别名称、复述链接或询问用户要使用哪一个。\n"
      "历史对话中以前的 Skill 调用或技能正文不算本轮加载；即使同一 skill_id "
      "在上一轮已经成功调用，本轮重新点选后也必须再次调用。\n"
      "仅当成功的 Skill 调用位于最新这条用户消息之后时，才算本轮已经加载；同一 run 的后续 iteration 不要重复调用。\n",
      skill_ids.size());
  for (const auto& id : skill_ids) {
    std::string quoted;
    try {
      // Dumping as JSON escapes quotes and backslashes, so each id remains a single string literal
      // in the rendered call: a"b becomes "a\"b".
      quoted = json(id).dump();
    } catch (const json::exception&) {
      quoted = "\"\"";  // not valid UTF-8
    }
    text += "- Skill({ skill_id: " + quoted + " })\n";
  }
  return text;
}

std::string selected_skills_unavailable_error(const std::vector<std::string>& skill_ids) {
  return fmt::format("selected skills require the unavailable Skill tool: {}", fmt::join(skill_ids, ", "));
}

}  // namespace tarvo::runtime::chat
