/*
 * Compares the local item, the cloud's item and the record of the last exchange to tell which side
 * has moved. The gate is remote_matches_synced: once the cloud differs from the record,
 * local_change_pending answers false even if the local item was edited too. The functions only
 * answer and leave the acting to the caller.
 */
#include "server/cloud_sync/merge_decisions.h"

#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/cloud_sync/upload_pipeline.h"

namespace tarvo::server::cloud_sync {

namespace {

// The record may hold a separate hash for the local content; without one, the cloud's hash stands
// for both sides.
std::string synced_local_hash(const SyncedItem& synced) {
  return synced.local_content_sha256.value_or(synced.content_sha256);
}

}  // namespace

bool remote_matches_synced(const RemoteItem& remote, const SyncedItem& synced) {
  return remote.id == synced.item_id && remote.revision == synced.revision &&
         synced_matches_remote_meta(synced, remote);
}

bool local_change_pending(const LocalSyncItem* local, const RemoteItem* remote, const SyncedItem* synced) {
  if (local == nullptr)
    return remote != nullptr && synced != nullptr && remote_matches_synced(*remote, *synced);
  if (remote == nullptr && synced == nullptr) return true;
  // With just one of the two present there is no agreed starting point to measure a local change
  // against.
  if (remote == nullptr || synced == nullptr) return false;
  if (!remote_matches_synced(*remote, *synced)) return false;
  if (local->content_sha256 != synced_local_hash(*synced)) return true;
  if (relationship_worth_upload(*local, *remote, synced)) return true;
  // Content and relationship are tested before this line so that an edited copy still counts as
  // changed; a copy's differing name alone does not.
  if (is_conflict_or_restore_copy(*remote)) return false;
  return local->display_name != remote->display_name;
}

bool artifact_relationship_refresh_only(const LocalSyncItem& local, const RemoteItem& remote,
                                        const SyncedItem& synced) {
  if (!local.artifact || parent_category_of(remote.category).empty()) return false;
  if (synced.item_id != remote.id || synced.revision != remote.revision ||
      synced.content_sha256 != remote.content_sha256 || synced_local_hash(synced) != local.content_sha256 ||
      synced.has_conflict != remote.has_conflict || synced.copy_kind != effective_copy_kind(remote))
    return false;
  // Equal fingerprints mean the cloud's relationship data is already recorded, so nothing is left
  // to take over.
  if (synced.relationship_fingerprint == relationship_fingerprint(remote)) return false;
  if (remote_relationship_outdated(local, remote)) return false;
  const LocalArtifactPayload& payload = *local.artifact;
  return remote.logical_key == local.logical_key && remote.parent_category == parent_category_of(remote.category) &&
         remote.parent_logical_key == payload.parent_logical_key &&
         remote.artifact_id == payload.artifact_id &&
         source_message_matches(payload.source_message_id, remote);
}

bool source_message_matches(const std::optional<std::string>& source_message_id, const RemoteItem& remote) {
  return !source_message_id || remote.source_message_id == source_message_id;
}

}  // namespace tarvo::server::cloud_sync
