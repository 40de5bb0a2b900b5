#pragma once
// The cycle's updates of its memory between runs: forgetting an item whose cloud deletion was applied,
// when the change cursor may move past a page, which of two revisions is later, and the conflict
// fingerprint of a run's summary.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/sync_cycle_summary.h"

namespace tarvo::server::cloud_sync {

struct AccountGuard;
struct SyncState;

// The numerically later of two revision texts ("0012" beats "9"; text that is no unsigned decimal counts
// as 0 for a, and a b like that gives a; a tie keeps a); one absent gives the other.
std::optional<std::string> later_revision(const std::optional<std::string>& a,
                                          const std::optional<std::string>& b);

// Every change of the page is reflected in the state.
bool change_page_settled(const nlohmann::json& page, const SyncState& state);

// Nothing while deferred, or while a run limited to given ids left its page unsettled; otherwise the
// cursor moves to the new one (when given), appliedDeletedItemIds empties, and ignoredRevision survives
// only when it equals the cursor.
void advance_change_cursor(SyncState& state, const std::optional<std::string>& new_cursor, bool ids_given,
                           bool page_settled, bool deferred);

// Under the account guard: the key leaves pendingUploads and items, a run limited to given ids records the
// deleted id, and the base copy goes. Blocking.
Status commit_item_entry_removal_if_account_current(const AccountGuard& guard, SyncState& state,
                                                    const std::string& key, bool ids_given,
                                                    const std::optional<std::string>& deleted_item_id);

void record_sync_conflict(SyncCycleSummary& summary, std::string key);
// SHA-256 hex of the sorted, distinct conflict keys joined by line feeds; none without conflicts. The
// keys are emptied either way.
void finalize_conflict_fingerprint(SyncCycleSummary& summary);

}  // namespace tarvo::server::cloud_sync
