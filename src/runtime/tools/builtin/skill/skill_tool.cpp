/*
 * Turns a skill id from the model into a message carrying that skill's substituted body, and
 * builds the catalogue text that lists the loadable ids. Both entry points hand their work to a
 * blocking job that holds the shared state by shared_ptr, so the job can outlive the tool object.
 * Each look-up reads the disabled ids first and then the index, over the registry or its snapshot
 * with the workspace's skills. A miss may trigger a rate-limited refresh and is always looked up a
 * second time before the call fails.
 */
#include "runtime/tools/builtin/skill/skill_tool.h"

#include <set>
#include <utility>
#include <vector>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "plugin/skill/identity.h"
#include "plugin/skill/substitution.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugin::skill::LoadedSkill;

constexpr std::string_view kTarget = "app_lib::tools::load_skill";

// clang-format off
constexpr std::string_view kDescriptionHead =
    "加载一个专项技能的详细指令作为内部参考。当用户需求匹配技能目录中的某个专项技能时，调用此工具并传入动态上下文或用户 skill_id 链接中列出的规范化绝对 skill_id。"
    "只用于理解任务和补充处理规范，不限制工具、不持久化。技能正文中的输入文件、输出文件、禁止事项、验证命令和评分口径是本任务交付约束。"
    "本工具只加载已注册且已启用的技能；当前会话授权工作区内发现的技能也会以规范化绝对目录路径注册，但不会泄漏到其他会话。"
    "不要传未注册的相对 skills/<name> 路径；主动发现本地技能仍使用 Glob/Read。调用后不要向用户说明内部能力选择过程，直接以业务语言承接用户需求。可用 skill_id：";
// clang-format on

std::string unknown_skill(const std::string& id, const std::string& available) {
  return "Unknown or unavailable skill: " + id + ". Available: " + available;
}

// One look-up under the registry lock: the disabled ids first (the index's lock held, as the enablement
// migration wants), then the skill and the ids the model may load.
struct Lookup {
  // A copy, so the caller can go on using the skill after the lock is released and after a
  // snapshot registry is gone.
  std::optional<LoadedSkill> skill;
  // True with an empty `skill` means the id is known but switched off, which `run` must tell apart
  // from an unknown id.
  bool registered = false;
  std::string available;
};

// Takes and releases the registry's lock itself. std::mutex is not recursive, so a caller must not
// hold that lock yet; both callers lock again only after this returns. Without a store nothing
// counts as disabled.
std::set<std::string> disabled_under_lock(const plugin::skill::SkillRegistry& registry,
                                          const plugin::skill::SkillEnablementStore* enablement) {
  if (!enablement) return {};
  std::lock_guard lock(registry.mutex);
  return plugin::skill::load_disabled_skill_ids(*enablement, registry.index);
}

std::string join_available(const plugin::skill::SkillIndex& index, const std::set<std::string>& disabled) {
  std::string out;
  for (const auto& id : plugin::skill::sorted_skill_ids(index)) {
    const LoadedSkill& skill = index.at(id);
    // An id on the disabled list hides a skill only in a switchable scope; in other scopes the
    // skill is listed regardless. With user skills a, b and c and b disabled, the text is "a, c".
    if (is_switchable_scope(skill.scope) && disabled.contains(id)) continue;
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// The lock is taken twice, once for the disabled ids and once for the index, so the two reads are
// not one atomic step. The skill and the list of available ids do come from the same locked read.
Lookup look_up(const plugin::skill::SkillRegistry& registry,
               const plugin::skill::SkillEnablementStore* enablement, const std::string& id) {
  const std::set<std::string> disabled = disabled_under_lock(registry, enablement);
  Lookup out;
  std::lock_guard lock(registry.mutex);
  if (auto it = registry.index.find(id); it != registry.index.end()) {
    out.registered = true;
    if (!is_switchable_scope(it->second.scope) || !disabled.contains(id)) out.skill = it->second;
  }
  out.available = join_available(registry.index, disabled);
  return out;
}

}  // namespace

std::string skill_tool_description(const std::string& available_ids) {
  std::string text(kDescriptionHead);
  // An empty list becomes the fixed no-skills text, so the sentence opened by the head never ends
  // in nothing.
  text += available_ids.empty() ? std::string(kNoSkillsText) : available_ids;
  text += "。";
  return text;
}

SkillTool::SkillTool(plugin::skill::SharedSkillRegistry registry,
                     std::shared_ptr<const plugin::skill::SkillEnablementStore> enablement,
                     std::shared_ptr<SkillRegistryRefresher> refresher, const async::Clock& clock,
                     fs::path workspace)
    : shared_(std::make_shared<Shared>()) {
  shared_->registry = std::move(registry);
  shared_->enablement = std::move(enablement);
  shared_->refresher = std::move(refresher);
  shared_->clock = &clock;
  shared_->workspace = std::move(workspace);
}

// Returns null only if the tool has no registry or the snapshot itself is null, so `run` and
// `available_ids` test for a missing registry. With a workspace the result is the snapshot, and
// changes meant to last must go to `shared.registry` instead.
plugin::skill::SharedSkillRegistry SkillTool::served(const Shared& shared, const fs::path& workspace) {
  if (!shared.registry || workspace.empty()) return shared.registry;
  // Read at every use: a skill the user drops into the workspace is offered by the next turn's prompt,
  // and must load then, without a restart.
  return plugin::skill::load_skill_registry_snapshot(*shared.registry, workspace);
}

std::string SkillTool::available_ids(const Shared& shared, const fs::path& workspace) {
  const plugin::skill::SharedSkillRegistry registry = served(shared, workspace);
  if (!registry) return {};
  const std::set<std::string> disabled = disabled_under_lock(*registry, shared.enablement.get());
  std::lock_guard lock(registry->mutex);
  return join_available(registry->index, disabled);
}

async::Task<ToolCatalogEntryMeta> SkillTool::catalog_entry() const {
  auto shared = shared_;
  // The disabled list is a file: read off the I/O thread.
  auto work = [shared] { return available_ids(*shared, shared->workspace); };
  auto ids = co_await async::run_blocking(std::move(work));
  // If the blocking job itself fails, the entry is still built, with the no-skills text in place
  // of the ids.
  ToolCatalogEntryMeta entry = new_catalog_tool_entry(kSkillToolName, skill_tool_description(ids ? *ids : ""));
  entry.result_size_limit = 16000;
  co_return entry;
}

// The check and the recording happen under one lock, so of several calls arriving together just
// one gets true.
bool SkillTool::refresh_due(const Shared& shared) {
  std::lock_guard lock(shared.refresh.mutex);
  const auto now = shared.clock->now();
  auto& last = shared.refresh.last;
  // A reading before the recorded one counts as too soon.
  const bool due =
      !last || (now >= *last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kSkillRefreshInterval);
  // Recorded before the refresh runs, so other calls are held off while it is under way, and a
  // failed refresh uses up the interval too.
  if (due) last = now;
  return due;
}

// Runs on the blocking thread from start to finish. The order is: check the id, look it up,
// refresh and retry on a miss, substitute the body, then remember it and build the result.
ToolCallResult SkillTool::run(const Shared& shared, const json& input, const ToolExecutionContext& context) {
  const json* raw_id = nullptr;
  if (input.is_object()) {
    if (auto it = input.find("skill_id"); it != input.end() && it->is_string()) raw_id = &*it;
  }
  // An absent id, one that is not a string and one of blanks only all end up empty here and share
  // the same error.
  const std::string requested = raw_id ? std::string(unicode::trim(raw_id->get_ref<const std::string&>())) : "";
  if (requested.empty()) return tl::unexpected(execution_failed("Missing required field: skill_id"));

  const std::string not_a_skill =
      "Unknown or unavailable skill: " + requested + ". skill_id must be a registered absolute skill directory";
  // A relative id would resolve against the process's working folder, which names no skill.
  if (!fs::path(requested).is_absolute()) return tl::unexpected(execution_failed(not_a_skill));
  // The index is searched by exact key, so another spelling of the same folder has to be brought
  // to its canonical form first.
  auto canonical = plugin::skill::canonicalize_skill_dir(requested);
  if (!canonical) return tl::unexpected(execution_failed(not_a_skill));
  const std::string id = std::move(*canonical);

  std::string args;
  // Arguments of any other type are ignored, and the skill then loads as if none were given.
  if (auto it = input.find("args"); it != input.end() && it->is_string()) args = it->get<std::string>();

  if (!shared.registry) return tl::unexpected(execution_failed(unknown_skill(id, "")));
  fs::path workspace = shared.workspace;
  // The call's own workspace root wins over the one the tool was built with, so the skills on
  // offer follow the conversation.
  if (context.capability_context && context.capability_context->effective_root())
    workspace = *context.capability_context->effective_root();
  // The snapshot may live only until the end of this statement, which is why the look-up returns
  // copies.
  Lookup found = look_up(*served(shared, workspace), shared.enablement.get(), id);
  // A disabled skill stops here, before `refresh_due`, so it does not use up the refresh interval.
  if (!found.skill && found.registered) return tl::unexpected(execution_failed(unknown_skill(id, found.available)));
  if (!found.skill) {
    if (refresh_due(shared) && shared.refresher) {
      // Only the retried look-up decides; a failed refresh leaves the index as it was.
      (void)shared.refresher->refresh();
    }
    // Repeated even when no refresh was due, because `served` reads the workspace again and may
    // find a skill that has just appeared.
    found = look_up(*served(shared, workspace), shared.enablement.get(), id);
    if (!found.skill) return tl::unexpected(execution_failed(unknown_skill(id, found.available)));
  }
  const LoadedSkill& skill = *found.skill;

  plugin::skill::SkillSubstitutionContext substitution;
  substitution.skill_dir = skill.path;
  substitution.session_id = context.conversation_id;
  substitution.arguments = args;
  substitution.argument_names = skill.frontmatter.arguments;
  std::string body = plugin::skill::substitute_skill_body(skill.body, substitution);

  const std::string name = skill_name(skill);
  // The text must be put together before `body` is moved into the registry below, which leaves the
  // string unspecified.
  std::string rendered = "## " + name + " (" + id + ")\n\nBase directory for this skill: " + skill.path.string() +
                         "\n\n" + body;
  {
    // The body is stored in the shared registry, not in the workspace snapshot the skill may have
    // come from. The lock covers just this insertion.
    std::lock_guard lock(shared.registry->mutex);
    shared.registry->loaded_bodies.insert_or_assign(id, std::move(body));
  }
  TLOG_DEBUG(kTarget, "load_skill: injecting skill '{}' body ({} chars) via context_modifier_message", id,
             rendered.size());

  // The result holds one short line and the names for display; the instructions themselves travel
  // in the modifier message below.
  ToolResult result = tool_result_ok(std::string(kSkillToolName), "Launching skill: " + name,
                                     json{{"display_name", skill_display_name(skill)}, {"skill_id", id}});
  ContextModifierMessage message;
  message.role = "user";
  message.content = std::move(rendered);
  if (!context.tool_call_id.empty()) message.tool_call_id = context.tool_call_id;
  result.context_modifier_message = std::move(message);
  return result;
}

async::Task<ToolCallResult> SkillTool::call(json input, ToolExecutionContext context) const {
  auto shared = shared_;
  // Canonicalising, the disabled list, a refresh and the body's substitution all touch the disk.
  auto work = [shared, input = std::move(input), context = std::move(context)] {
    return run(*shared, input, context);
  };
  auto done = co_await async::run_blocking(std::move(work));
  // This covers a failure of the blocking job itself; errors returned by `run` are inside `*done`
  // and pass through unchanged.
  if (!done) co_return tl::unexpected(execution_failed(done.error().full_text()));
  co_return std::move(*done);
}

}  // namespace tarvo::runtime::tools::builtin::skill
