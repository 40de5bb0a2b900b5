#include "web_api/files/workspace_project_links.h"

#include <system_error>
#include <vector>

#include "common/sha256.h"
#include "logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/conversation_source.h"
#include "storage/path_ids.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using storage::file_store::ConversationSourceProject;
using storage::file_store::FileStore;

namespace {

constexpr std::string_view kTarget = "app_lib::cloud_sync::projects";

std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Compared where the folders really are: bindings hold canonical paths.
bool lies_below(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) base = folder;
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return false;
  return true;
}

// Moves every entry of `from` into `to`; a name taken there already comes in as "<name>.conflict-<n>".
Status merge_folder(const fs::path& from, const fs::path& to, ProjectLinkCounts& counts) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail("未关联项目工作目录无效: " + error_text(ec));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("未关联项目工作目录无效: " + error_text(ec));
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    const fs::path target = to / entry.filename();
    const auto status = fs::symlink_status(entry, ec);
    if (fs::is_directory(status) && fs::is_directory(fs::symlink_status(target, ec))) {
      if (auto merged = merge_folder(entry, target, counts); !merged) return merged;
      fs::remove(entry, ec);
      continue;
    }
    fs::path place = target;
    for (int n = 1; fs::exists(fs::symlink_status(place, ec)); ++n)
      place = to / (entry.filename().string() + ".conflict-" + std::to_string(n));
    if (place != target) ++counts.preserved_conflicts;
    fs::rename(entry, place, ec);
    if (ec) return fail("迁移后的产物文件不可用: " + error_text(ec));
    ++counts.merged_files;
  }
  return {};
}

class LocalProjectLinks final : public WorkspaceProjectLinks {
 public:
  explicit LocalProjectLinks(fs::path data_home) : default_folder_(std::move(data_home) / "defaultFolder") {}

  Status resolve_local_project_identity(FileStore& store, const storage::UserScope&) override {
    auto ids = store.list_conversation_ids();
    if (!ids) return fail(ids.error());
    for (const auto& id : *ids) {
      auto meta = storage::file_store::read_conversation_meta(store.root(), id);
      if (!meta) {
        TLOG_WARN(kTarget, "[cloud-sync] failed to inspect local project identity: conversation_id={}, error={}", id,
                  meta.error().message());
        continue;
      }
      if (meta->source_project || !meta->authorized_workspace) continue;
      const fs::path root(meta->authorized_workspace->root_path);
      if (lies_below(root, default_folder_)) continue;
      ConversationSourceProject project{"local-" + sha256_hex(root.string()).substr(0, 32),
                                        meta->authorized_workspace->display_name};
      if (auto set = store.set_source_project(id, project); !set) return set;
    }
    return {};
  }

  Result<ProjectLinkCounts> link_cloud_project(FileStore& store, const storage::UserScope&, std::string project_id,
                                               std::string project_name,
                                               const WorkspaceBindingRequest& request) override {
    if (!storage::is_plain_path_component(project_id)) return fail("云端项目标识无效");
    const fs::path own = default_folder_ / "unlinked" / sha256_hex(project_id);
    if (lies_below(request.root_path, own)) return fail("不能将项目关联到未关联目录的子目录");

    ProjectLinkCounts counts;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(own, ec))) {
      if (auto merged = merge_folder(own, request.root_path, counts); !merged) return fail(merged.error());
    }
    auto ids = store.list_conversation_ids();
    if (!ids) return fail(ids.error());
    std::string folder_name = request.root_path.filename().string();
    for (const auto& id : *ids) {
      auto meta = storage::file_store::read_conversation_meta(store.root(), id);
      if (!meta) {
        TLOG_WARN(kTarget,
                  "[cloud-sync] failed to inspect conversation while linking cloud project: project_id={}, "
                  "conversation_id={}, error={}",
                  project_id, id, meta.error().message());
        continue;
      }
      if (!meta->source_project || meta->source_project->id != project_id) continue;
      storage::file_store::PersistedAuthorizedWorkspace binding{
          "cloud-project-binding-" + project_id, request.root_path.string(),
          folder_name.empty() ? project_name : folder_name, meta->updated_at};
      if (auto set = storage::file_store::set_conversation_workspace_locked(store, id, binding, false); !set)
        return fail(set.error());
      ++counts.linked_conversations;
    }
    if (fs::exists(fs::symlink_status(own, ec))) {
      fs::remove(own, ec);
      if (ec)
        TLOG_WARN(kTarget,
                  "[cloud-sync] linked project but failed to remove migrated unlinked workspace: project_id={}, "
                  "error={}",
                  project_id, error_text(ec));
    }
    TLOG_INFO(kTarget,
              "[cloud-sync] linked cloud project to local directory: project_id={}, conversations={}, merged={}, "
              "conflicts={}",
              project_id, counts.linked_conversations, counts.merged_files, counts.preserved_conflicts);
    return counts;
  }

 private:
  fs::path default_folder_;
};

}  // namespace

std::shared_ptr<WorkspaceProjectLinks> local_workspace_project_links(fs::path data_home) {
  return std::make_shared<LocalProjectLinks>(std::move(data_home));
}

}  // namespace tarvo::web_api
