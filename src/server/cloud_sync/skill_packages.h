#pragma once
// The skill step of the local items pass: one cached zip per skill folder in cloud-storage/skill-packages,
// repacked only when the folder's content fingerprint changed, reported as the skill's item; the legacy
// copies moved out first, the copy folders reported after, stale archives pruned last.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"
#include "storage/skill_archive.h"

namespace tarvo::server::cloud_sync {

Status scan_skill_packages(const std::filesystem::path& skills_root,
                           const std::filesystem::path& packages_dir, std::vector<LocalSyncItem>& items,
                           const KeyFilter& filter);

// SHA-256 hex over the length-prefixed (u64 little-endian) name, then per file its length-prefixed relative
// path, its size and its bytes.
Result<std::string> skill_content_fingerprint(std::string_view skill_name,
                                              const std::vector<storage::SkillArchiveFile>& files);

// Deletes "." + ... + ".tmp" files and 64-hex ".zip"/".fingerprint" files the keep set does not hold.
Status prune_skill_package_archives(const std::filesystem::path& packages_dir,
                                    const std::set<std::string>& keep);

}  // namespace tarvo::server::cloud_sync
