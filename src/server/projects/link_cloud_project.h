#pragma once
// Linking a cloud project to a folder the user chose: its unlinked workspace merged in, its memories linked,
// its generated files' records and message links moved along, every conversation of the project pointed at
// the folder, the binding recorded and the identities settled; the merged workspace is removed last. Every
// step writes for good, so repeating a failed link completes it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "server/projects/memory_projects.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::projects {

struct LinkCloudProjectOutcome {
  std::uint64_t conversations = 0;
  std::uint64_t merged_files = 0;
  std::uint64_t preserved_conflicts = 0;
};

// defaultFolder/unlinked/<sha256 hex of the project id>.
std::filesystem::path unlinked_workspace_path(const std::filesystem::path& default_folder,
                                              std::string_view project_id);

Result<LinkCloudProjectOutcome> link_cloud_project(storage::file_store::FileStore& store,
                                                   const ProjectRoots& roots, std::string_view project_id,
                                                   std::string_view project_name,
                                                   const std::filesystem::path& chosen_folder);

namespace testing {
// Called after the merge has been executed; a failure it returns ends the link there.
void set_after_merge_hook(std::function<Status()> hook);
}  // namespace testing

}  // namespace tarvo::server::projects
