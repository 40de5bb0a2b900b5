#pragma once
// The decisions a cycle takes on the three views of one item (the local item, the cloud's item and the
// record of the last exchange) before it moves anything: whether this device has a change the cloud has
// not seen, and whether a conversation file only needs the cloud's relationship data taken over.
#include <optional>
#include <string>

#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

// Same id and revision, and the same conflict flag, effective copy kind and relationship fingerprint.
bool remote_matches_synced(const RemoteItem& remote, const SyncedItem& synced);

// The local side holds a change (a new item, an edit, a rename, a relation to update, or a deletion) while
// the cloud copy is still the one last exchanged.
bool local_change_pending(const LocalSyncItem* local, const RemoteItem* remote, const SyncedItem* synced);

// A conversation file agreed in content on all three sides whose only news is the cloud's relationship
// data, which names this very conversation file.
bool artifact_relationship_refresh_only(const LocalSyncItem& local, const RemoteItem& remote,
                                        const SyncedItem& synced);

// No local source message accepts any; otherwise the cloud must name the same one.
bool source_message_matches(const std::optional<std::string>& source_message_id, const RemoteItem& remote);

}  // namespace tarvo::server::cloud_sync
