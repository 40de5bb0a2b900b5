#pragma once
// Conflict and restore copies of skills. Copies live in copy folders under the skills root, filed under the
// copy's cloud item id; older versions left them inside the skill folder as "<name>@conflict:<id>" or
// "<name>@restored:<id>" files (moved out here) and kept whole-package copies in folders of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"

namespace tarvo::server::cloud_sync {

struct LegacyCopyName {
  std::string base;
  std::string item_id;
  std::string_view marker;            // "@conflict:" or "@restored:"
  std::string_view isolation_folder;  // ".cloud-legacy-conflicts" or ".cloud-legacy-restored"
};

// "@conflict:" tried before "@restored:", split at the marker's last occurrence; the base must not be empty
// and the tail must be a cloud item id.
std::optional<LegacyCopyName> parse_legacy_copy_name(std::string_view file_name);

// Moves the legacy copies of one skill folder into their isolation folders; on the first failure logs a
// warning and reports the copies still in place instead (only that fallback can fail).
Status isolate_legacy_skill_copies(const std::filesystem::path& skills_root,
                                   const std::filesystem::path& skill_dir, std::string_view skill_name,
                                   std::vector<LocalSyncItem>& items, const KeyFilter& filter);

// The files of ".cloud-conflicts", ".cloud-restored", ".cloud-legacy-conflicts", ".cloud-legacy-restored".
Status scan_skill_copy_folders(const std::filesystem::path& skills_root, std::vector<LocalSyncItem>& items,
                               const KeyFilter& filter);

// The "archive.zip" files of a legacy package copy folder, keyed by their base64url-encoded folder names.
Status scan_legacy_package_copies(const std::filesystem::path& skills_root, std::string_view copy_folder,
                                  std::string_view marker, std::vector<LocalSyncItem>& items,
                                  const KeyFilter& filter);

}  // namespace tarvo::server::cloud_sync
