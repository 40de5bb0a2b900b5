#pragma once
// What binding a signed-in account's conversation to a folder does to projects: a conversation without a
// project gets a local project identity for its folder; a conversation of a project has the whole project
// linked to the folder (its files moved in from the project's own folder, its conversations bound). The
// binding route calls these through WorkspaceProjectLinks so that the cloud projects' own bookkeeping can
// take their place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace tarvo::storage {
struct UserScope;
}
namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

// The folder being bound (canonical) and the conversation asking for it.
struct WorkspaceBindingRequest {
  std::filesystem::path root_path;
  std::string conversation_id;
};

struct ProjectLinkCounts {
  std::uint64_t linked_conversations = 0;
  std::uint64_t merged_files = 0;
  std::uint64_t preserved_conflicts = 0;
};

class WorkspaceProjectLinks {
 public:
  virtual ~WorkspaceProjectLinks() = default;
  virtual Status resolve_local_project_identity(storage::file_store::FileStore& store,
                                                const storage::UserScope& scope) = 0;
  virtual Result<ProjectLinkCounts> link_cloud_project(storage::file_store::FileStore& store,
                                                       const storage::UserScope& scope,
                                                       std::string project_id, std::string project_name,
                                                       const WorkspaceBindingRequest& request) = 0;
};

// The server's form: cloud sync's project resolution and linking (server/projects) over the scope's folders.
// The data home is the scope's own; the parameter stays for the callers that name it.
std::shared_ptr<WorkspaceProjectLinks> local_workspace_project_links(std::filesystem::path data_home);

}  // namespace tarvo::web_api
