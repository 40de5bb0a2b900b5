#pragma once
// Employees, schedules and conversations travel as structured items: canonical JSON built from the record
// in memory (compact, members in ascending byte order at every depth), without the members that describe
// this device's run state, within the category's size limit.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"

namespace tarvo::server::cloud_sync {

// Compact, keys in byte order at every depth, standard escapes, non-ASCII text as it is.
std::string canonical_json_bytes(const nlohmann::json& value);

LocalSyncItem make_structured_item(std::string_view category, std::string_view logical_key,
                                   std::string_view display_name, std::string content,
                                   std::optional<std::string> original_logical_key = std::nullopt);

// Top-level members left out of the content ("lastRunAt", "nextRunAt" for employees; "nextFireAt",
// "workspacePath" for schedules) and the name shown when the record has none. A schedule's firing count
// travels: what fired on one device is what every device shows.
struct StructuredCategory {
  std::string_view category;
  std::vector<std::string_view> device_members;
  std::string_view name_member;
  std::string_view fallback_name;
};
const StructuredCategory& employee_category();
const StructuredCategory& schedule_category();

// One record's item appended to `items` (unless the filter leaves its id out); a size over the limit fails.
Status append_structured_record(const StructuredCategory& kind, nlohmann::json value, const KeyFilter& filter,
                                std::vector<LocalSyncItem>& items);

// The employees of <user root>/employees and the schedules of <user root>/agenda, in their stores' order.
Status append_employee_items(const std::filesystem::path& data_home, const std::filesystem::path& user_root,
                             const KeyFilter& filter, std::vector<LocalSyncItem>& items);
Status append_schedule_items(const std::filesystem::path& user_root, const KeyFilter& filter,
                             std::vector<LocalSyncItem>& items);

}  // namespace tarvo::server::cloud_sync
