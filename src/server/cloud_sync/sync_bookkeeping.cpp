/*
 * Updates the sync state and the run summary in memory as a cycle goes on and ends.
 * change_page_settled supplies the verdict that advance_change_cursor takes as page_settled, and
 * record_sync_conflict collects the keys that finalize_conflict_fingerprint later hashes and
 * empties. The removal of an entry runs inside guarded_sync_commit, which also hands it the user's
 * folder.
 */
#include "server/cloud_sync/sync_bookkeeping.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/digits.h"
#include "common/sha256.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

std::optional<std::string> later_revision(const std::optional<std::string>& a,
                                          const std::optional<std::string>& b) {
  if (!a) return b;
  if (!b) return a;
  // An a that does not parse still loses to any b above 0: "x" against "5" compares 0 with 5 and
  // gives "5", while "x" against "0" is a tie and gives "x".
  const std::uint64_t left = parse_unsigned<std::uint64_t>(*a).value_or(0);
  const auto right = parse_unsigned<std::uint64_t>(*b);
  if (!right) return a;
  return left < *right ? b : a;
}

bool change_page_settled(const nlohmann::json& page, const SyncState& state) {
  // A page that is no object has no changes to wait for and counts as settled; a missing or
  // non-array member below is passed over in the same way.
  if (!page.is_object()) return true;
  if (auto items = page.find("items"); items != page.end() && items->is_array()) {
    for (const auto& element : *items)
      if (!remote_value_in_sync(element, state)) return false;
  }
  if (auto deleted = page.find("deletedItemIds"); deleted != page.end() && deleted->is_array()) {
    for (const auto& element : *deleted)
      if (!deleted_id_recorded(element, state)) return false;
  }
  return true;
}

void advance_change_cursor(SyncState& state, const std::optional<std::string>& new_cursor, bool ids_given,
                           bool page_settled, bool deferred) {
  if (deferred || (ids_given && !page_settled)) return;
  if (new_cursor) state.change_cursor = new_cursor;
  state.applied_deleted_item_ids.clear();
  // Compared after the cursor has moved: an ignored "8" survives a new cursor "8" and is dropped
  // at "9". The texts must be equal, so "08" does not match "8".
  if (!(state.ignored_revision && state.ignored_revision == state.change_cursor))
    state.ignored_revision.reset();
}

Status commit_item_entry_removal_if_account_current(const AccountGuard& guard, SyncState& state,
                                                    const std::string& key, bool ids_given,
                                                    const std::optional<std::string>& deleted_item_id) {
  return guarded_sync_commit(guard, [&](const storage::UserScope& scope) -> Status {
    state.pending_uploads.erase(key);
    if (ids_given && deleted_item_id) record_applied_deleted_item_id(state, *deleted_item_id);
    state.items.erase(key);
    remove_cloud_base_snapshot(scope.user_root, key);
    return {};
  });
}

// A key may be recorded twice: the count rises with each call, while the fingerprint takes the key
// once.
void record_sync_conflict(SyncCycleSummary& summary, std::string key) {
  summary.conflict_parts.push_back(std::move(key));
  ++summary.conflict_item_count;
}

void finalize_conflict_fingerprint(SyncCycleSummary& summary) {
  if (summary.conflict_item_count == 0) {
    summary.conflict_fingerprint.reset();
  } else {
    // Sorting makes the fingerprint independent of the order in which conflicts were met, and
    // std::unique only drops equal neighbours. Keys b, a, b are hashed as "a", a line feed, "b".
    std::vector<std::string> keys = summary.conflict_parts;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string joined;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += keys[i];
    }
    summary.conflict_fingerprint = sha256_hex(joined);
  }
  summary.conflict_parts.clear();
}

}  // namespace tarvo::server::cloud_sync
