#pragma once
// The small rules about items the whole engine shares: the category of an item key, whether the state
// still describes a cloud item, whether a listed deletion is already taken in, the legacy memory project,
// the content size limits, and the picking of item values out of a change listing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/remote_item.h"

namespace tarvo::server::cloud_sync {

struct SyncedItem;
struct SyncState;

// The text before the key's first line feed ("" without one).
std::string_view item_key_category(std::string_view key);

// hasConflict, effective copy kind and relationship fingerprint agree (ids, revisions and hashes are the
// callers' to compare).
bool synced_matches_remote_meta(const SyncedItem& synced, const RemoteItem& remote);
// The value decodes as a RemoteItem whose key has a state entry of the same id and revision that matches.
bool remote_value_in_sync(const nlohmann::json& value, const SyncState& state);
// A deletedItemIds entry already taken in: a string that appliedDeletedItemIds holds or no SyncedItem
// carries.
bool deleted_id_recorded(const nlohmann::json& value, const SyncState& state);

bool is_legacy_memory_project_item(const RemoteItem& item, std::string_view project_key);

// The size limit of the category's kind (4 MiB for employees and schedules, 64 MiB for conversations); none
// for the rest.
std::optional<std::uint64_t> sync_content_size_limit(std::string_view category);
// category + " 云同步内容超过 " + 4|64 + " MiB 限制" above the limit.
Status check_sync_content_size(std::string_view category, std::uint64_t size);

// Copies of the elements of an optional array of item values that pass the test (a missing member or one
// that is not an array yields nothing).
std::vector<nlohmann::json> item_values_with_id_in(const nlohmann::json* source,
                                                   const std::unordered_set<std::string>& ids);
std::vector<nlohmann::json> item_values_with_category_in(const nlohmann::json* source,
                                                         const std::unordered_set<std::string>& categories);
std::vector<nlohmann::json> item_values_not_in_sync(const nlohmann::json* source, const SyncState& state);
// The string ids of a deletedItemIds array that are not yet recorded.
std::vector<std::string> unrecorded_deleted_ids(const nlohmann::json* source, const SyncState& state);

void collect_string_values(const nlohmann::json& value, std::unordered_set<std::string>& out);

// The lookups of select_deleted_id_by_category: listed deletions' ids to their categories, and synced
// ids to the category of their key (none for a key without a line feed).
struct DeletedIdLookups {
  std::unordered_map<std::string, std::string> deleted_items;
  std::unordered_map<std::string, std::optional<std::string>> synced_items;
};
DeletedIdLookups deleted_id_lookups(const nlohmann::json* deleted_items, const SyncState& state);
void select_deleted_id_by_category(const nlohmann::json& value, const DeletedIdLookups& lookups,
                                   const std::unordered_set<std::string>& selected,
                                   std::unordered_set<std::string>& out);

}  // namespace tarvo::server::cloud_sync
