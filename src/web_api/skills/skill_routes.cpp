/*
 * Answers the skill routes: listing, details, enabling, custom installs, export and reveal. A
 * handler moves its inputs into a closure, and the closure runs on the blocking pool because
 * nearly all of this work touches the disk. Most handlers pass through answer_blocking, which
 * turns the result or the error into a response; the download handler builds its own because it
 * sends a file. Installed skills are scanned anew for each request, so the routes share no cached
 * index. What persists is the skill folders and the user's set of disabled ids.
 */
#include "web_api/skills/skill_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "plugin/skill/enablement.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/identity.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "server/skills/custom_label.h"
#include "server/skills/list_views.h"
#include "server/skills/shell_open.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/skill_enablement_store.h"
#include "storage/tarvo_home.h"
#include "web_api/api_core.h"
#include "web_api/http/extractors.h"
#include "web_api/http/web_download.h"
#include "web_api/skills/skill_export.h"
#include "web_api/skills/skill_import.h"
#include "web_api/skills/skill_route_support.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
namespace sk = plugin::skill;

// The blocking work run on the pool and answered.
template <class Work>
async::Task<net::ServerResponse> answer_blocking(std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request, Work work) {
  // State and request are taken by value, so they live in the coroutine frame while the pool
  // works. A failure of the task and an error returned by the work both end as an error answer.
  auto joined = co_await async::run_blocking(std::move(work));
  co_return skill_answer(*state, request, joined_answer(std::move(joined)));
}

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;
using Answer = ApiResult<nlohmann::json>;
using json = nlohmann::json;

// Writes an explicit null for a missing value, so the key is still present in the answer.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json skill_detail(const sk::LoadedSkill& skill, const std::string& raw_content) {
  const auto& fm = skill.frontmatter;
  // Absent paths become an empty array, unlike the optional texts, which become null.
  return json{{"agent", or_null(fm.agent)},
              {"allowedTools", fm.allowed_tools},
              {"argumentHint", or_null(fm.argument_hint)},
              {"arguments", fm.arguments},
              {"body", skill.body},
              {"category", or_null(fm.category)},
              {"context", or_null(fm.context)},
              {"disableModelInvocation", fm.disable_model_invocation},
              {"effort", or_null(fm.effort)},
              {"id", skill.id},
              {"model", or_null(fm.model)},
              {"paths", fm.paths.value_or(std::vector<std::string>{})},
              {"rawContent", raw_content},
              {"shell", or_null(fm.shell)},
              {"userInvocable", fm.user_invocable},
              {"version", or_null(fm.version)},
              {"whenToUse", or_null(fm.when_to_use)}};
}

json workspace_item(const sk::LoadedSkill& skill) {
  const auto& fm = skill.frontmatter;
  json en_name = nullptr, en_description = nullptr;
  // Only the exact key en-US is looked up; without it both English fields stay null.
  if (auto en = fm.metadata.display_i18n.find("en-US"); en != fm.metadata.display_i18n.end()) {
    en_name = or_null(en->second.name);
    en_description = or_null(en->second.description);
  }
  // Workspace skills are shown, not managed, so enabled, readOnly and toggleable are constants.
  // The trigger uses the front matter name even when a label is displayed: label "PDF tools" with
  // name pdf gives the trigger /pdf.
  return json{{"id", skill.id},
              {"packageId", skill.name},
              {"displayName", fm.metadata.label ? *fm.metadata.label : fm.name},
              {"displayNameEn", en_name},
              {"description", fm.description},
              {"shortDescriptionEn", en_description},
              {"icon", nullptr},
              {"category", or_null(fm.category)},
              {"source", "workspace"},
              {"updatedAt", nullptr},
              {"version", or_null(fm.version)},
              {"enabled", true},
              {"readOnly", true},
              {"invocable", fm.user_invocable},
              {"toggleable", false},
              {"triggerText", "/" + fm.name}};
}

// The conversation's workspace folder: the authorised workspace its record holds, else the default folder.
ApiResult<fs::path> conversation_workspace(const WebApiState& api, const std::string& conversation_id) {
  // The paths themselves are not used; the call is here to prove that the state has an account
  // before user_storage is dereferenced below.
  auto paths = skill_user_paths(&api);
  if (!paths) return tl::unexpected(paths.error());
  auto store = core(api).user_storage->file_store();
  if (!store) return tl::unexpected(not_signed_in_error());
  storage::file_store::ScopedConversationMetaReader reader(store, core(api).user_storage);
  auto workspace = reader.read_workspace(conversation_id, conversation_id);
  if (!workspace) return tl::unexpected(api_error_from_general_error(workspace.error()));
  // A record with an empty root path is treated like one without a workspace.
  if (*workspace && !(*workspace)->root_path.empty()) return fs::path((*workspace)->root_path);
  return skill_data_home(api) / "defaultFolder";
}

Answer list_installed(std::shared_ptr<WebApiState> api) {
  auto registry = list_skills_for_api(*api);
  if (!registry) return tl::unexpected(registry.error());
  // The successful scan above already required an account, so user_storage is set here.
  storage::UserSkillEnablementStore store(*core(*api).user_storage);
  std::set<std::string> disabled;
  {
    // The lock covers just the read of the index and is released before list_skill_views is given
    // the whole registry.
    std::lock_guard lock((*registry)->mutex);
    disabled = sk::load_disabled_skill_ids(store, (*registry)->index);
  }
  json out = json::array();
  for (const auto& item : server::skills::list_skill_views(**registry, disabled))
    out.push_back(json(server::skills::serialize_SkillListItem(item)));
  return out;
}

Answer detail_of(std::shared_ptr<WebApiState> api, std::string skill_id) {
  auto registry = list_skills_for_api(*api);
  if (!registry) return tl::unexpected(registry.error());
  std::optional<sk::LoadedSkill> skill;
  {
    std::lock_guard lock((*registry)->mutex);
    // Copied out under the lock, so the code below can use the skill without holding it.
    if (auto it = (*registry)->index.find(skill_id); it != (*registry)->index.end()) skill = it->second;
  }
  // An unknown id is a successful null answer here, whereas switch_skill refuses it.
  if (!skill) return json(nullptr);
  auto raw = sk::read_utf8_file(skill->path / "SKILL.md");
  // When SKILL.md cannot be read any more, the body from the scan stands in as rawContent, so the
  // details still open.
  return skill_detail(*skill, raw ? *raw : skill->body);
}

Answer switch_skill(std::shared_ptr<WebServerState> state, std::string skill_id, bool enabled) {
  auto& api = *state->api;
  auto registry = list_skills_for_api(api);
  if (!registry) return tl::unexpected(registry.error());
  {
    std::lock_guard lock((*registry)->mutex);
    auto it = (*registry)->index.find(skill_id);
    // Agent-global skills are read-only here, so this refusal comes before anything is written to
    // the store.
    if (it != (*registry)->index.end() && it->second.scope == sk::SkillScope::AgentGlobal)
      return skill_refusal("只读 Agent 全局技能不能修改状态：" + skill_id);
    if (it == (*registry)->index.end()) return skill_refusal("Unknown skill: " + skill_id);
  }
  storage::UserSkillEnablementStore store(*core(api).user_storage);
  // The store holds the disabled ids, so enabling erases and disabling inserts. Repeating the
  // current state leaves the set as it is, but it is still saved and announced.
  auto disabled = sk::read_disabled_skill_ids(store);
  if (enabled)
    disabled.erase(skill_id);
  else
    disabled.insert(skill_id);
  // Saving comes before the event, so listeners are not told of a change that failed to persist.
  if (auto saved = store.save(disabled); !saved)
    return tl::unexpected(api_error_from_general_error(saved.error()));
  json item = nullptr;
  // Built from the updated set, so the returned item shows the new state without a second scan. It
  // stays null if no view carries the id.
  for (const auto& view : server::skills::list_skill_views(**registry, disabled))
    if (view.id == skill_id) item = json(server::skills::serialize_SkillListItem(view));
  state->host_events.emit("skill:enablement-changed", json{{"enabled", enabled}, {"skillId", skill_id}});
  return item;
}

Answer workspace_skills(std::shared_ptr<WebApiState> api, WorkspaceSkillsQuery query) {
  fs::path folder;
  // A conversation id wins over a workspace path, and the default folder is the last resort.
  // Trimming only decides whether a value is blank; the value is then used as sent. A conversation
  // that cannot be resolved is an error and does not fall through to the path.
  if (query.conversation_id && !unicode::trim(*query.conversation_id).empty()) {
    auto resolved = conversation_workspace(*api, *query.conversation_id);
    if (!resolved) return tl::unexpected(resolved.error());
    folder = std::move(*resolved);
  } else if (query.workspace_path && !unicode::trim(*query.workspace_path).empty()) {
    folder = *query.workspace_path;
  } else {
    folder = skill_data_home(*api) / "defaultFolder";
  }
  std::vector<json> items;
  for (const auto& skill : sk::load_workspace_skills(folder)) items.push_back(workspace_item(skill));
  // Compares bytes, so "Zip" sorts before "alpha"; equal names keep their load order. get_ref
  // throws on a non-string, so workspace_item must keep displayName a string.
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    return a["displayName"].get_ref<const std::string&>() < b["displayName"].get_ref<const std::string&>();
  });
  return json(std::move(items));
}

Answer open_agent_global(std::shared_ptr<WebApiState> api) {
  auto folder = storage::home_agents_skills_dir(skill_data_home(*api));
  // No known location and a folder that is absent on disk get different messages; the folder is
  // not created here.
  if (!folder) return skill_refusal("Agent 全局技能目录不可用");
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return skill_refusal("Agent 全局技能目录不存在");
  if (auto opened = server::skills::open_with_default_app(folder->string()); !opened)
    return skill_refusal(opened.error().message());
  return json(nullptr);
}

Answer list_custom(std::shared_ptr<WebApiState> api) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  const fs::path skills = paths->user_root / "skills";
  std::error_code ec;
  // An account that has no skills folder yet has an empty list, not an error.
  if (!fs::is_directory(skills, ec)) return json::array();
  json out = json::array();
  fs::directory_iterator it(skills, ec), end;
  if (ec) return skill_refusal(ec.message());
  // Directory order is unspecified and the result is not sorted, so callers cannot count on an
  // order.
  for (; it != end; it.increment(ec)) {
    if (ec) return skill_refusal(ec.message());
    const fs::path folder = it->path();
    // Entries without a SKILL.md file are skipped, which leaves out stray files. An error from
    // these probes does not linger in ec, since the next increment resets it.
    if (!fs::is_directory(folder, ec) || !fs::is_regular_file(folder / "SKILL.md", ec)) continue;
    const std::string id = folder.filename().string();
    // JSON text must be UTF-8 and the id has to come back unchanged in later requests, so such a
    // folder is left out; the path below is only displayed and may be converted with loss.
    if (!unicode::is_valid_utf8(id)) continue;
    // Defaults for a SKILL.md that cannot be read or parsed: the skill is still listed under its
    // folder name, with an empty description and a null version, so the user can still find and
    // delete it.
    std::string name = id, description;
    json version = nullptr;
    if (auto text = sk::read_utf8_file(folder / "SKILL.md"))
      if (auto doc = sk::parse_skill_frontmatter(*text)) {
        name = doc->frontmatter.metadata.label.value_or(doc->frontmatter.name);
        description = doc->frontmatter.description;
        version = or_null(doc->frontmatter.version);
      }
    // enabled is a constant in this list; the disabled set is not consulted.
    out.push_back(json{{"description", description},
                       {"enabled", true},
                       {"id", id},
                       {"name", name},
                       {"path", unicode::to_valid_utf8_lossy(folder.string())},
                       {"version", version}});
  }
  // A failed increment makes the iterator equal to end and stops the loop, so this check reports
  // the error instead of returning a shortened list.
  if (ec) return skill_refusal(ec.message());
  return out;
}

// The canonical id and the folder name of an installed skill leave the disabled set.
Answer finish_install(const WebApiState& api, const std::string& installed) {
  // The folder is already in place at this point, so an error from here on concerns the id or the
  // enablement settings and does not undo the install.
  auto id = sk::canonicalize_skill_dir(installed);
  if (!id) return skill_refusal(id.error().message());
  const std::string folder_name = fs::path(installed).filename().string();
  if (unicode::is_valid_utf8(folder_name))
    if (auto refreshed = refresh_skill_enablement(api, *id, folder_name); !refreshed)
      return tl::unexpected(refreshed.error());
  return json(installed);
}

Answer add_custom(std::shared_ptr<WebApiState> api, CustomSkillInstallRequest body) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  auto outcome =
      install_custom_skill(body.source_path, skill_data_home(*api), paths->user_root / "skills", body.force);
  // A refused import becomes a 422 whose message is the JSON record, so a client can read the kind
  // and, for an occupied target, ask again with force.
  auto installed = import_result_to_api(outcome);
  if (!installed) return tl::unexpected(installed.error());
  return finish_install(*api, *installed);
}

Answer delete_custom(std::shared_ptr<WebApiState> api, std::string skill_id) {
  // The id becomes part of a path that is deleted recursively, so its form is checked before it is
  // joined to the skills folder.
  if (!sk::is_valid_skill_dir_name(skill_id)) return skill_refusal("无效的技能 ID");
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  const fs::path folder = paths->user_root / "skills" / skill_id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return skill_refusal("Custom skill '" + skill_id + "' not found");
  // Resolved while the folder still exists, because the enablement refresh after the removal needs
  // the canonical id.
  auto id = sk::canonicalize_skill_dir(folder);
  if (!id) return skill_refusal(id.error().message());
  fs::remove_all(folder, ec);
  if (ec) return skill_refusal(ec.message());
  // Runs only after the folder is gone; if it fails, the request reports an error although the
  // skill has been removed.
  if (auto refreshed = refresh_skill_enablement(*api, *id, skill_id); !refreshed)
    return tl::unexpected(refreshed.error());
  return json("Uninstalled skill '" + skill_id + "'");
}

Answer relabel_custom(std::shared_ptr<WebApiState> api, std::string skill_id, std::string label) {
  auto paths = skill_user_paths(api.get());
  if (!paths) return tl::unexpected(paths.error());
  auto renamed = server::skills::rename_custom_skill(paths->user_root / "skills", skill_id, label);
  if (!renamed) return skill_refusal(renamed.error().message());
  return json(*renamed);
}

Answer export_answer(std::shared_ptr<WebApiState> api, std::string skill_id,
                     std::optional<std::string> destination) {
  // A missing destination is sent as an explicit null, so the key is present either way.
  json request{{"skillId", skill_id}, {"destination", destination ? json(*destination) : json(nullptr)}};
  auto result = export_skill(skill_data_home(*api), core(*api).user_storage.get(), request);
  if (!result) return tl::unexpected(result.error());
  if (!result->contains("fileName") || !(*result)["fileName"].is_string())
    return skill_refusal("技能导出返回无效文件名");
  // Requires the unsigned JSON type: a size stored from a signed int, even 5, would be refused, so
  // export_skill has to store an unsigned value.
  if (!result->contains("sizeBytes") || !(*result)["sizeBytes"].is_number_unsigned())
    return skill_refusal("技能导出返回无效文件大小");
  if (!result->contains("location") || !(*result)["location"].is_string())
    return skill_refusal("技能导出返回无效保存位置");
  // The result's full path is left out of the answer; a client reveals the file later by its name
  // and location.
  return json{{"fileName", (*result)["fileName"]},
              {"location", (*result)["location"]},
              {"sizeBytes", (*result)["sizeBytes"]}};
}

Answer reveal_export(std::shared_ptr<WebApiState> api, std::string skill_id, SkillExportFileRequest body) {
  // The client supplies only a name and a location; the path to show comes from
  // skill_export_reveal_target, after its checks have passed.
  auto file = skill_export_reveal_target(skill_data_home(*api), core(*api).user_storage.get(), skill_id,
                                         body.file_name, body.location);
  if (!file) return tl::unexpected(file.error());
  if (auto shown = server::skills::reveal_in_file_manager(file->string()); !shown)
    return skill_refusal(shown.error().message());
  return json(nullptr);
}

}  // namespace

ApiResult<json> announce_skill_registry_refresh(const WebServerState& state) {
  if (!state.api) return skill_refusal(kNotSignedInText);
  // The scan is made only to see that it succeeds, and its registry is dropped. Listeners are told
  // afterwards and read the skills themselves.
  auto registry = list_skills_for_api(*state.api);
  if (!registry) return tl::unexpected(registry.error());
  state.host_events.emit("skill:registry-refreshed", nullptr);
  return json(nullptr);
}

ApiResult<void> refresh_skill_enablement(const WebApiState& api, const std::string& skill_id,
                                         const std::string& folder_name) {
  if (!core(api).user_storage) return tl::unexpected(unprocessable_error("未登录，无法读写技能配置"));
  storage::UserSkillEnablementStore store(*core(api).user_storage);
  // Fully qualified because the storage-level function has the same name as this one.
  auto refreshed = runtime::tools::builtin::skill::refresh_skill_enablement(store, skill_id, folder_name);
  if (!refreshed) return tl::unexpected(api_error_from_general_error(refreshed.error()));
  return {};
}

// ---- handlers ----

async::Task<ServerResponse> get_skills(StatePtr state, ServerRequest request) {
  // The closure takes its own copy of the API pointer in a separate statement, before state is
  // moved into answer_blocking. Building it inside that call would leave the order of the copy and
  // the move unspecified.
  auto work = [api = state->api] { return list_installed(api); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> get_skills_by_skill_id(StatePtr state, ServerRequest request,
                                                   RouteInputs<NoInput, 1> in) {
  auto work = [api = state->api, id = std::move(in.params[0])] { return detail_of(api, id); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> patch_skills_by_skill_id(StatePtr state, ServerRequest request,
                                                     RouteInputs<BodyOf<SkillEnabledPatch>, 1> in) {
  // Captures the whole server state, not just the API, because switch_skill also emits a host
  // event.
  auto work = [state, id = std::move(in.params[0]), enabled = in.input.enabled] {
    return switch_skill(state, id, enabled);
  };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> post_skills_registry_refresh(StatePtr state, ServerRequest request) {
  auto work = [state] { return announce_skill_registry_refresh(*state); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> get_skills_workspace(StatePtr state, ServerRequest request,
                                                 RouteInputs<QueryOf<WorkspaceSkillsQuery>, 0> in) {
  auto work = [api = state->api, q = std::move(in.input)] { return workspace_skills(api, q); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> post_skills_agent_global_open_directory(StatePtr state, ServerRequest request) {
  // open_agent_global dereferences the API state and this route has no kNeedsState, so a missing
  // state is answered here, before any work is queued.
  if (!state->api) co_return skill_answer(*state, request, skill_refusal("Agent 全局技能目录不可用"));
  auto work = [api = state->api] { return open_agent_global(api); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> get_skills_custom(StatePtr state, ServerRequest request) {
  // The pointer may be null; list_custom passes it to skill_user_paths, which answers that case.
  auto work = [api = state->api] { return list_custom(api); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> post_skills_custom(StatePtr state, ServerRequest request,
                                               RouteInputs<BodyOf<CustomSkillInstallRequest>, 0> in) {
  auto work = [api = state->api, b = std::move(in.input)] { return add_custom(api, b); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> delete_skills_custom_by_skill_id(StatePtr state, ServerRequest request,
                                                             RouteInputs<NoInput, 1> in) {
  auto work = [api = state->api, id = std::move(in.params[0])] { return delete_custom(api, id); };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> patch_skills_custom_by_skill_id(
    StatePtr state, ServerRequest request, RouteInputs<BodyOf<CustomSkillRenameRequest>, 1> in) {
  auto work = [api = state->api, id = std::move(in.params[0]), label = std::move(in.input.label)] {
    return relabel_custom(api, id, label);
  };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> get_skills_export(StatePtr state, ServerRequest request,
                                              RouteInputs<NoInput, 1> in) {
  // The return type is spelled out because the branches return different types, an unexpected
  // error and a file result, which lambda deduction would reject.
  auto work = [api = state->api, id = std::move(in.params[0])]() -> ApiResult<WebDownloadFile> {
    if (!api) return tl::unexpected(not_signed_in_error());
    // Without a destination key the choice of folder is left to export_skill.
    auto result = export_skill(skill_data_home(*api), core(*api).user_storage.get(), json{{"skillId", id}});
    if (!result) return tl::unexpected(result.error());
    // The zip is read inside the work too, so loading its bytes also stays on the pool.
    return read_web_download_file((*result)["path"].get<std::string>(),
                                  (*result)["fileName"].get<std::string>());
  };
  auto joined = co_await async::run_blocking(std::move(work));
  // A failed task answers with the request id; a failed export without it.
  if (!joined) co_return skill_answer(*state, request, tl::unexpected(api_error_from_join(joined.error())));
  if (!*joined)
    co_return error_response(joined->error().http_status(), *state, request.headers,
                             ApiErrorBody::from(joined->error()));
  // The outer star unwraps the task's result and the inner one the export's; both were checked
  // above. The file is moved so that its content is not copied.
  co_return file_download_response(*state, request.headers, std::move(**joined));
}

async::Task<ServerResponse> post_skills_export(StatePtr state, ServerRequest request,
                                               RouteInputs<OptionalBodyOf<SkillExportRequest>, 1> in) {
  std::optional<std::string> destination;
  // A request without a body leaves the destination empty, which export_answer passes on as null.
  if (in.input) destination = std::move(in.input->destination);
  auto work = [api = state->api, id = std::move(in.params[0]), destination] {
    return export_answer(api, id, destination);
  };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

async::Task<ServerResponse> post_skills_export_reveal(StatePtr state, ServerRequest request,
                                                      RouteInputs<BodyOf<SkillExportFileRequest>, 1> in) {
  auto work = [api = state->api, id = std::move(in.params[0]), b = std::move(in.input)] {
    return reveal_export(api, id, b);
  };
  co_return co_await answer_blocking(std::move(state), std::move(request), std::move(work));
}

}  // namespace tarvo::web_api
