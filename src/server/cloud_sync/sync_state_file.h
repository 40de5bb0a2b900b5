#pragma once
// What the sync engine has agreed with the cloud for one account, and its file state.json in the user
// root's cloud-storage folder: per item the revision and hashes last synchronised, the local changes
// waiting for upload, the position in the change feed and the lists that steer the next cycle. Keyed by
// item key (category, a line feed, logical key).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::server::cloud_sync {

inline constexpr std::size_t kAppliedDeletedIdLimit = 2048;
inline constexpr std::string_view kStatePathWithoutParentText = "云同步状态路径无父目录";

struct SyncedItem {
  std::string item_id;
  std::string revision;
  std::string content_sha256;
  std::optional<std::string> local_content_sha256;
  bool has_conflict = false;
  std::string copy_kind;  // the effective copy kind
  std::optional<std::string> relationship_fingerprint;

  bool operator==(const SyncedItem&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SyncedItem", field("itemId", &SyncedItem::item_id),
                         field("revision", &SyncedItem::revision),
                         field("contentSha256", &SyncedItem::content_sha256),
                         field("localContentSha256", &SyncedItem::local_content_sha256).or_default(),
                         field("hasConflict", &SyncedItem::has_conflict).or_default(),
                         field("copyKind", &SyncedItem::copy_kind).or_default(),
                         field("relationshipFingerprint", &SyncedItem::relationship_fingerprint).or_default())
        .accept_array();
  }
};

struct PendingUpload {
  std::string fingerprint;  // "__deleted__" for a local deletion
  std::uint64_t first_seen_at_ms = 0;
  std::uint64_t stable_since_at_ms = 0;
  std::string request_id;
  std::string request_fingerprint;

  bool operator==(const PendingUpload&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PendingUpload", field("fingerprint", &PendingUpload::fingerprint),
                         field("firstSeenAtMs", &PendingUpload::first_seen_at_ms),
                         field("stableSinceAtMs", &PendingUpload::stable_since_at_ms),
                         field("requestId", &PendingUpload::request_id).or_default(),
                         field("requestFingerprint", &PendingUpload::request_fingerprint).or_default())
        .accept_array();
  }
};

struct SyncState {
  std::unordered_map<std::string, SyncedItem> items;
  std::optional<std::string> change_cursor;
  std::optional<std::string> ignored_revision;
  std::deque<std::string> applied_deleted_item_ids;  // oldest first
  std::unordered_map<std::string, PendingUpload> pending_uploads;
  std::unordered_set<std::string> locally_retained_keys;
  std::unordered_map<std::string, std::string> pending_cloud_delete_keys;  // item key -> cloud item id

  bool operator==(const SyncState&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SyncState", field("items", &SyncState::items),
                         field("changeCursor", &SyncState::change_cursor),
                         field("ignoredRevision", &SyncState::ignored_revision),
                         field("appliedDeletedItemIds", &SyncState::applied_deleted_item_ids),
                         field("pendingUploads", &SyncState::pending_uploads),
                         field("locallyRetainedKeys", &SyncState::locally_retained_keys),
                         field("pendingCloudDeleteKeys", &SyncState::pending_cloud_delete_keys))
        .all_fields_default()
        .accept_array();
  }
};

// <user root>/cloud-storage/state.json
std::filesystem::path sync_state_file(const std::filesystem::path& user_root);

// The state from the file's text; none when the text is not a valid state.
std::optional<SyncState> parse_sync_state(std::string_view text);
// The file's text: two-space layout, every key written, no final line feed.
std::string serialize_sync_state(const SyncState& state);

// Never fails: a missing, unreadable or invalid file is the empty state. For readers only. Blocking.
SyncState read_sync_state(const std::filesystem::path& path);
// For callers that write the state back: a missing or invalid file is the empty state, but a file that
// exists and cannot be read fails, so that the later write cannot replace what it failed to read.
Result<SyncState> read_sync_state_for_update(const std::filesystem::path& path);
// Through "state.json.tmp" beside the path, moved over it with the platform's write-through replace.
// Blocking.
Status write_sync_state(const std::filesystem::path& path, const SyncState& state);

// Moves the id to the back of appliedDeletedItemIds, dropping the oldest beyond 2048.
void record_applied_deleted_item_id(SyncState& state, const std::string& id);

}  // namespace tarvo::server::cloud_sync
