/*
 * Ties a cloud project to a local directory chosen by the caller. Files from the project's
 * unlinked folder are merged into that directory first; then memories, file records, message
 * links, conversation workspaces and the saved binding are moved over to it. The merge plan
 * carries the old and new path of each file from the merge to the relocation. The first failing
 * step ends the call and nothing is rolled back, so the unlinked folder is deleted only after the
 * binding is saved and the identities are resolved.
 */
#include "server/projects/link_cloud_project.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "server/conversation_artifacts.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_project_link.h"
#include "server/projects/project_bindings.h"
#include "server/projects/project_identity.h"
#include "server/projects/unlinked_merge.h"
#include "server/turn_host/file_links.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/conversation_source.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;
namespace fs_store = storage::file_store;

namespace {

constexpr std::string_view kLogTarget = "cloud_sync";

// Guards the hook below; both are function-local statics, created on first use and shared by the
// whole process.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<Status()>& after_merge_hook() {
  static std::function<Status()> hook;
  return hook;
}

std::string lossy(const fs::path& p) { return unicode::to_valid_utf8_lossy(p.string()); }

Result<fs::path> canonical_or_error(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()).context(lossy(path)));
  return out;
}

// A missing field and one that isn't a string both read as empty, so callers need just one test.
std::string text_field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where a workspace-scoped entry's file is: its stored path under its storage root, the canonical path when
// that file exists inside the root, else the safely joined one; none without a root or with an unsafe path.
std::optional<fs::path> stored_workspace_path(const nlohmann::json& entry) {
  auto root = entry.find("storageRoot");
  if (root == entry.end() || !root->is_object()) return std::nullopt;
  const std::string root_path = text_field(*root, "path");
  const std::string stored = text_field(entry, "storedPath");
  if (root_path.empty() || stored.empty()) return std::nullopt;
  auto joined = safe_join_cloud_path(root_path, stored);
  if (!joined) return std::nullopt;
  // Two error codes are needed because a successful second call would clear the first one's error.
  std::error_code file_ec, root_ec;
  const fs::path real = fs::canonical(*joined, file_ec);
  const fs::path real_root = fs::canonical(root_path, root_ec);
  if (!file_ec && !root_ec && path_lies_inside(real, real_root)) return real;
  return *joined;
}

struct ProjectConversations {
  std::vector<std::string> ids;
};

// A conversation whose metadata can't be read is logged and left out, so it doesn't stop the link;
// a failure to list the ids does.
Result<ProjectConversations> find_project_conversations(fs_store::FileStore& store,
                                                        std::string_view project_id) {
  auto ids = list_all_conversation_ids(store);
  if (!ids) return fail(ids.error());
  ProjectConversations out;
  for (const std::string& id : *ids) {
    auto meta = fs_store::read_conversation_meta(store.root(), id);
    if (!meta) {
      TLOG_WARN(kLogTarget,
                "[cloud-sync] failed to inspect conversation while linking cloud project: project_id={}, "
                "conversation_id={}, error={}",
                project_id, id, meta.error().full_text());
      continue;
    }
    if (meta->source_project && meta->source_project->id == project_id) out.ids.push_back(id);
  }
  return out;
}

Status relocate_generated_files(fs_store::FileStore& store, const fs::path& data_home,
                                const ProjectConversations& project, const UnlinkedMigrationPlan& plan,
                                const fs::path& chosen, std::string_view name) {
  auto chosen_real = canonical_or_error(chosen);
  if (!chosen_real) return fail(chosen_real.error());
  // The plan is indexed both ways because a file record may still name the source or may already
  // name the target.
  std::map<fs::path, fs::path> moved, merged;
  for (const MigrationPlanEntry& entry : plan.entries) {
    // canonical fails on a path that doesn't exist, so source and target must both be present
    // here. The unlinked folder therefore can't be removed before this function has run.
    auto from = canonical_or_error(entry.source);
    if (!from) return fail(from.error());
    auto to = canonical_or_error(entry.target);
    if (!to) return fail(to.error());
    moved.emplace(*from, *to);
    merged.emplace(*to, *from);
  }
  for (const std::string& conversation : project.ids) {
    auto entries = fs_store::list_conversation_file_entries_json(store.root(), conversation, false);
    if (!entries) return fail(entries.error());
    for (const nlohmann::json& entry : *entries) {
      if (text_field(entry, "storageScope") != "workspace") continue;
      auto id = entry.find("id");
      if (id == entry.end() || !id->is_string()) continue;
      // Records without a usable path, or whose file is gone, are skipped and not treated as
      // errors.
      auto current = stored_workspace_path(entry);
      if (!current) continue;
      std::error_code ec;
      // The map keys are canonical paths, so the record's path needs the same form; reached
      // through a symlink, it would otherwise miss its entry.
      const fs::path real = fs::canonical(*current, ec);
      if (ec) continue;
      fs::path old_path, new_path;
      bool is_move = false;
      if (auto m = moved.find(real); m != moved.end()) {
        old_path = real;
        new_path = m->second;
        // Only a record that still names the source needs its storage changed. One that already
        // names the target just has its links rewritten and its artifact recorded.
        is_move = true;
      } else if (auto back = merged.find(real); back != merged.end()) {
        old_path = back->second;
        new_path = real;
      } else {
        continue;
      }
      if (!fs::exists(new_path, ec)) return fail("迁移后的产物文件不可用: " + lossy(new_path));
      // Links are rewritten before the record moves. If this fails, the record still names the old
      // path, so another run with the same plan finds the same move again.
      if (auto rewritten = turn_host::rewrite_file_links_in_messages(store, data_home, conversation, old_path, new_path);
          !rewritten)
        return rewritten;
      if (is_move) {
        if (!path_lies_inside(new_path, *chosen_real))
          return fail("迁移后的产物文件不在关联目录内: " + lossy(new_path));
        // The stored path is relative to the chosen directory: /w/app/out/r.pdf under /w/app
        // becomes "out/r.pdf". Both sides are canonical, since a symlink in just one of them would
        // give a wrong relative path.
        std::string stored = new_path.lexically_relative(*chosen_real).generic_string();
        std::replace(stored.begin(), stored.end(), '\\', '/');
        const std::string file_name = new_path.has_filename() ? new_path.filename().string() : "artifact";
        if (auto set = store.move_generated_file(
                id->get<std::string>(), conversation, file_name, stored,
                fs_store::FileStorageRoot{"authorizedWorkspace", chosen.string(), std::string(name)});
            !set)
          return set;
      }
      auto latest = entry.find("isLatest");
      // A missing or non-boolean isLatest counts as true; only an explicit false marks the
      // artifact as not the latest.
      const bool is_latest = latest == entry.end() || !latest->is_boolean() || latest->get<bool>();
      if (auto recorded =
              record_conversation_artifacts(store, conversation, id->get<std::string>(), is_latest);
          !recorded)
        return recorded;
    }
  }
  return {};
}

}  // namespace

// Hashing makes any project id a single folder name of fixed length, whatever characters it holds,
// and the same id leads to the same folder each time.
fs::path unlinked_workspace_path(const fs::path& default_folder, std::string_view project_id) {
  return default_folder / "unlinked" / sha256_hex(project_id);
}

Result<LinkCloudProjectOutcome> link_cloud_project(fs_store::FileStore& store, const ProjectRoots& roots,
                                                   std::string_view raw_id, std::string_view raw_name,
                                                   const fs::path& chosen) {
  // Everything below uses the trimmed values, so " p1 " and "p1" share one unlinked folder and one
  // binding.
  const std::string project_id(unicode::trim(raw_id));
  const std::string project_name(unicode::trim(raw_name));
  if (!is_valid_project_identity(project_id, project_name)) return fail("云端项目标识无效");

  auto project = find_project_conversations(store, project_id);
  if (!project) return fail(project.error());

  const fs::path unlinked = unlinked_workspace_path(roots.home_root / "defaultFolder", project_id);
  LinkCloudProjectOutcome outcome;
  outcome.conversations = project->ids.size();
  // Stays empty when there is no unlinked folder or when it is the chosen directory itself;
  // relocation and the final removal are then both skipped.
  std::optional<UnlinkedMigrationPlan> plan;
  struct stat st {};
  if (::stat(unlinked.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail("未关联项目工作目录无效: " + lossy(unlinked));
    auto source = canonical_or_error(unlinked);
    if (!source) return fail(source.error());
    auto destination = canonical_or_error(chosen);
    if (!destination) return fail(destination.error());
    // Compared in canonical form, so choosing the unlinked folder through a symlink also counts as
    // the same place. Without this test the folder would be merged into itself and then deleted as
    // the leftover source.
    if (*source != *destination) {
      // A destination inside the unlinked folder would be deleted along with it at the end.
      if (path_lies_inside(*destination, *source)) return fail("不能将项目关联到未关联目录的子目录");
      auto planned = plan_unlinked_migration(*source, *destination);
      if (!planned) return fail(planned.error());
      if (auto done = execute_unlinked_migration(*planned); !done) return fail(done.error());
      // The counts are read before the plan is moved from.
      outcome.merged_files = planned->merged_files();
      outcome.preserved_conflicts = planned->preserved_conflicts();
      plan = std::move(*planned);
    }
  }
  {
    // The hook is copied under the lock and called outside it, so a hook that calls
    // set_after_merge_hook doesn't deadlock.
    std::function<Status()> hook;
    {
      std::lock_guard lock(hook_mutex());
      hook = after_merge_hook();
    }
    if (hook) {
      if (auto hooked = hook(); !hooked) return fail(hooked.error());
    }
  }

  if (auto memories = link_memory_project(roots.user_root, project_id, chosen); !memories)
    return fail(memories.error());
  // The plan may exist without entries, for example for an empty folder; there is nothing to
  // relocate then, but the folder is still removed below.
  if (plan && !plan->entries.empty()) {
    if (auto relocated =
            relocate_generated_files(store, roots.home_root, *project, *plan, chosen, project_name);
        !relocated)
      return fail(relocated.error());
  }

  // One timestamp serves the conversation records and the binding, so both show the same link
  // time.
  const std::string linked_at = format_rfc3339(std::chrono::system_clock::now());
  // The record id depends only on the project id, so linking the project again to another
  // directory reuses it.
  const fs_store::PersistedAuthorizedWorkspace record{"cloud-project-binding-" + project_id, chosen.string(),
                                                      project_name, linked_at};
  for (const std::string& id : project->ids) {
    if (auto set = fs_store::set_conversation_workspace_locked(store, id, record, false); !set)
      return fail(set.error());
  }
  // The bindings are loaded whole and saved whole, which keeps the other projects' entries; an
  // earlier binding of this project is replaced.
  auto bindings = load_project_bindings(roots.user_root);
  if (!bindings) return fail(bindings.error());
  bindings->projects.insert_or_assign(project_id, CloudProjectBinding{project_name, chosen, linked_at});
  if (auto saved = save_project_bindings(roots.user_root, *bindings); !saved) return fail(saved.error());
  if (auto settled = resolve_local_project_identity(store, roots); !settled) return fail(settled.error());

  // Resolving identities may change the project id stored in the conversations, so it is read back
  // afterwards from the first one. With no conversations, or no readable source project there, the
  // given id stands.
  std::string effective_id = project_id;
  if (!project->ids.empty()) {
    auto meta = fs_store::read_conversation_meta(store.root(), project->ids.front());
    if (meta && meta->source_project) effective_id = meta->source_project->id;
  }
  persist_compat_memory_mapping(roots.user_root, chosen, effective_id);
  if (plan) {
    // The link is already saved by now, so a failed removal is only logged. The folder then
    // remains, and a later link of the same project would find it and plan a merge again.
    if (auto removed = storage::remove_dir_all_with_retry(unlinked); !removed)
      TLOG_WARN(
          kLogTarget,
          "[cloud-sync] linked project but failed to remove migrated unlinked workspace: project_id={}, "
          "path={}, error={}",
          project_id, lossy(unlinked), removed.error().full_text());
  }
  cleanup_migrated_memory_dir(roots.user_root, project_id);
  TLOG_INFO(kLogTarget,
            "[cloud-sync] linked cloud project to local directory: project_id={}, conversations={}, "
            "merged_files={}, "
            "preserved_conflicts={}",
            project_id, outcome.conversations, outcome.merged_files, outcome.preserved_conflicts);
  return outcome;
}

namespace testing {
// The hook stays in place for every later link in the process until it is replaced; passing an
// empty function clears it.
void set_after_merge_hook(std::function<Status()> hook) {
  std::lock_guard lock(hook_mutex());
  after_merge_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tarvo::server::projects
