/*
 * Checks that a path names a folder that can be bound, and ties a conversation to such a folder.
 * The binding runs under the user storage's read guard and first compares the captured key and
 * generation with the current ones. A conversation without a source project gets a stored
 * workspace binding and then a project identity; one that has a project is linked to it instead.
 * Both ways read the conversation's meta again before answering, so that the answer shows the
 * project as it stands after the writes.
 */
#include "web_api/files/workspace_binding_route.h"

#include <sys/stat.h>

#include <chrono>

#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_source.h"
#include "storage/file_store/file_store.h"
#include "web_api/files/workspace_files.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::file_store::PersistedAuthorizedWorkspace;

namespace {

json project_json(const storage::file_store::ConversationSourceProject& project) {
  return json{{"id", project.id}, {"name", project.name}};
}

}  // namespace

ApiResult<WorkspaceFolder> workspace_folder_from(std::string_view path) {
  const std::string trimmed(unicode::trim(path));
  auto canonical = canonical_path(fs::path(trimmed));
  if (!canonical) return tl::unexpected(unprocessable_error("无法解析目录: " + canonical.error().message()));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return tl::unexpected(unprocessable_error("路径不是目录"));
  std::string name = canonical->filename().string();
  // The root folder "/" has no last component and so takes the fallback name. The name ends up in
  // JSON, whose serialiser throws on invalid UTF-8.
  if (!unicode::is_valid_utf8(name) || unicode::trim(name).empty()) name = "工作目录";
  return WorkspaceFolder{std::move(*canonical), std::move(name)};
}

Result<BindingOutcome> bind_conversation_workspace(const storage::CurrentUserStorage& user_storage,
                                                   storage::KeyAndGeneration captured, const SignedInBinding& request,
                                                   WorkspaceProjectLinks& projects) {
  // The guard lives until the return, and the scope pointer taken from it is used in both branches
  // below.
  auto guard = user_storage.read_guard();
  const storage::UserScope* scope = guard.scope();
  // A switched account is an outcome of its own, not a failure, so the caller can tell it from a
  // storage error.
  if (!scope || !guard.is_current(captured.key, captured.generation)) return BindingOutcome(AccountSwitched{});

  auto& store = *request.store;
  auto meta = storage::file_store::read_conversation_meta(store.root(), request.conversation_id);
  if (!meta) return fail(meta.error());

  if (!meta->source_project) {
    PersistedAuthorizedWorkspace binding{new_uuid_v4_text(), request.root_path.string(), request.display_name,
                                         format_rfc3339(std::chrono::system_clock::now())};
    // The binding is stored before the identity is resolved; when a later step fails, this
    // function returns the error and leaves the binding stored.
    if (auto set = storage::file_store::set_conversation_workspace_locked(store, request.conversation_id, binding, true);
        !set)
      return fail(set.error());
    if (auto identity = projects.resolve_local_project_identity(store, *scope); !identity) return fail(identity.error());
    auto again = storage::file_store::read_conversation_meta(store.root(), request.conversation_id);
    if (!again) return fail(again.error());
    // Resolving may succeed and the meta still name no project; the answer below needs one.
    if (!again->source_project) return fail("工作目录已关联，但项目标识生成失败");
    return BindingOutcome(json{{"available", true},
                               {"displayName", binding.display_name},
                               {"id", binding.id},
                               {"sourceProject", project_json(*again->source_project)}});
  }

  const auto earlier = *meta->source_project;
  const std::string project_id(unicode::trim(earlier.id));
  const std::string project_name(unicode::trim(earlier.name));
  auto linked = projects.link_cloud_project(store, *scope, project_id, project_name,
                                            WorkspaceBindingRequest{request.root_path, request.conversation_id});
  if (!linked) return fail(linked.error());
  auto again = storage::file_store::read_conversation_meta(store.root(), request.conversation_id);
  if (!again) return fail(again.error());
  // If the second read names no project, the one read before linking is reported.
  const auto project = again->source_project.value_or(earlier);
  // The id is derived from the project, not generated: project "p1" answers
  // "cloud-project-binding-p1".
  return BindingOutcome(json{{"available", true},
                             {"displayName", project.name},
                             {"id", "cloud-project-binding-" + project.id},
                             {"mergedFileCount", linked->merged_files},
                             {"preservedConflictCount", linked->preserved_conflicts},
                             {"sourceProject", project_json(project)}});
}

}  // namespace tarvo::web_api
