#pragma once
// The storage tasks of every desktop start: expired archives of legacy roots go, and the files of older
// installations (the per-application folder, its conversations, sharded message logs) move into the data
// home once. Each task is idempotent and never overwrites what the data home already holds.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace tarvo::desktop_host {

inline constexpr const char* kArchivePrefix = ".archived-legacy-";
inline constexpr std::chrono::seconds kArchiveMaxAge{2'592'000};

// The UTC time of "%Y%m%dT%H%M%SZ" (four-digit year); none for anything else.
std::optional<std::chrono::system_clock::time_point> parse_archive_time(std::string_view text);

Status cleanup_archived_legacy_roots(const std::filesystem::path& data_home);
Status cleanup_archived_legacy_roots(const std::filesystem::path& data_home,
                                     std::chrono::system_clock::time_point now);

Status migrate_legacy_app_data(const std::filesystem::path& legacy_dir,
                               const std::filesystem::path& data_home);
Status migrate_legacy_conversations(const std::filesystem::path& legacy_dir,
                                    const std::filesystem::path& data_home);
Status migrate_message_shards(const std::filesystem::path& data_home);

}  // namespace tarvo::desktop_host
