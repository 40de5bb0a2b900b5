#pragma once
// Plain files under a folder as file-backed items: downloaded artifacts, the shared cognitive memories and
// the conflict and restore copies of project memories, keyed by a prefix and the path inside the folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"

namespace tarvo::server::cloud_sync {

// The "name" of a front matter that opens the text with "---\n" and closes with "\n---"; none otherwise.
std::optional<std::string> front_matter_name(std::string_view text);

// Every regular file below `folder` (links and ".cloud-sync.tmp" files skipped); a folder that cannot be
// inspected gives nothing.
Status collect_folder_file_items(std::string_view category, std::string_view prefix,
                                 const std::filesystem::path& folder, std::vector<LocalSyncItem>& items,
                                 const KeyFilter& filter);

// One listing of a folder: its entries with their kind, links told apart without following them.
struct FolderEntry {
  std::filesystem::path path;
  std::string name;  // read lossily
  bool is_directory = false;
  bool is_regular = false;
  bool is_link = false;
  std::uint64_t size = 0;  // regular files only
};
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// Depth first below `root` (hidden folders included, links skipped); `visit` gets each regular file with its
// path relative to `root`. The first error of a listing or of `visit` ends the walk.
Status walk_regular_files(
    const std::filesystem::path& root,
    const std::function<Status(const FolderEntry&, const std::filesystem::path&)>& visit);

}  // namespace tarvo::server::cloud_sync
