/*
 * Passes the binding route's two project steps on to the project code in server/projects, handing
 * over the scope's home and user roots, and turns the answers into this interface's own types. The
 * class holds no state: store and scope arrive with each call, so nothing of one account stays
 * behind for the next.
 */
#include "web_api/files/workspace_project_links.h"

#include "server/projects/link_cloud_project.h"
#include "server/projects/project_identity.h"
#include "storage/current_user_storage.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using storage::file_store::FileStore;

namespace {

server::projects::ProjectRoots roots_of(const storage::UserScope& scope) {
  return server::projects::ProjectRoots{scope.home_root, scope.user_root};
}

// Cloud sync's own project bookkeeping for the signed-in account's folders.
class CloudProjectLinks final : public WorkspaceProjectLinks {
 public:
  Status resolve_local_project_identity(FileStore& store, const storage::UserScope& scope) override {
    // The qualified name matters: unqualified, the call would find this member itself. A success
    // drops whatever was resolved and only an error travels on.
    auto written = server::projects::resolve_local_project_identity(store, roots_of(scope));
    if (!written) return fail(written.error());
    return {};
  }

  Result<ProjectLinkCounts> link_cloud_project(FileStore& store, const storage::UserScope& scope,
                                               std::string project_id, std::string project_name,
                                               const WorkspaceBindingRequest& request) override {
    auto linked = server::projects::link_cloud_project(store, roots_of(scope), project_id, project_name,
                                                       request.root_path);
    if (!linked) return fail(linked.error());
    // Filled by position into three members of one type, so a changed order would still compile
    // and report wrong counts.
    return ProjectLinkCounts{linked->conversations, linked->merged_files, linked->preserved_conflicts};
  }
};

}  // namespace

std::shared_ptr<WorkspaceProjectLinks> local_workspace_project_links(fs::path) {
  return std::make_shared<CloudProjectLinks>();
}

}  // namespace tarvo::web_api
