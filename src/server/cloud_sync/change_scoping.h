#pragma once
// The change set narrowed to what this device will really do: scoping keeps the selected categories,
// rebasing drops what the sync state shows as already applied; both recompute the counts the user sees.
// Then the cycle's settling of the cloud's deletions against the state's pending cloud deletes.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/cloud_sync/remote_item.h"

namespace tarvo::server::cloud_sync {

struct SyncState;

nlohmann::json scope_change_set(nlohmann::json change_set, const std::unordered_set<std::string>& selected,
                                const SyncState& state);
nlohmann::json rebase_change_set(nlohmann::json change_set, const SyncState& state);
// None without a change set; 0 for one that is no object or whose latestRevision is the ignored one.
std::optional<std::uint64_t> pending_change_count(const std::optional<nlohmann::json>& change_set,
                                                  const std::optional<std::string>& ignored_revision);
// Whether the change set carries an item of a kind whose change has the sync read the whole inventory.
bool change_set_needs_inventory(const nlohmann::json& change_set);

// Item key -> remote item, selected categories only; a later item with the same key wins.
using RemoteIndex = std::unordered_map<std::string, RemoteItem>;
RemoteIndex build_remote_index(const std::vector<RemoteItem>& items,
                               const std::unordered_set<std::string>& selected);
std::unordered_set<std::string> collect_text_set(const nlohmann::json* array);
std::unordered_set<std::string> keys_touched_by_changes(const RemoteIndex& index, const SyncState& state,
                                                        const std::unordered_set<std::string>& deleted);
struct PendingDeletesSettled {
  bool changed = false;
  std::vector<std::string> removed_keys;  // their base copies go with the commit
};
PendingDeletesSettled reconcile_pending_cloud_deletes(SyncState& state, const RemoteIndex& index,
                                                      const std::unordered_set<std::string>& deleted,
                                                      bool complete_inventory,
                                                      const std::unordered_set<std::string>& selected);

}  // namespace tarvo::server::cloud_sync
