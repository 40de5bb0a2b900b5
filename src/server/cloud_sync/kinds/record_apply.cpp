/*
 * Settles the marker files that sit beside an applied employee or schedule, clears them on
 * removal, and hashes a record's JSON. Each step returns the first failure at once, so later
 * markers stay untouched.
 */
#include "server/cloud_sync/kinds/record_apply.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/sha256.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_state.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

// A conflict copy the cloud flagged stays paused; anything else runs normally.
bool paused_conflict(const RemoteItem& item) {
  return effective_copy_kind(item) == "conflict" && item.has_conflict;
}

}  // namespace

Status mark_applied_execution(const UserScopePaths& paths, std::string_view type, std::string_view id,
                              const RemoteItem& item) {
  // The conflict marker comes first: if it cannot be set or cleared, the record is not marked as
  // managed.
  if (auto marker = set_execution_conflict_marker(paths.user_root, type, id, paused_conflict(item)); !marker)
    return marker;
  return write_managed_execution_marker(paths.user_root, type, id);
}

Status remove_execution_markers(const std::filesystem::path& user_root, std::string_view type,
                                std::string_view id) {
  if (auto removed = remove_file_if_exists(execution_conflict_marker_path(user_root, type, id)); !removed)
    return removed;
  if (auto removed = remove_file_if_exists(managed_execution_marker_path(user_root, type, id)); !removed)
    return removed;
  return clear_local_execution_marker(user_root, type, id);
}

Result<std::string> structured_fingerprint(const StructuredCategory& kind, std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  // Erasing a member the object lacks does nothing, so two devices whose texts differ just in
  // device members, or in having them, get the same hash.
  for (auto member : kind.device_members) value->erase(std::string(member));
  return sha256_hex(canonical_json_bytes(*value));
}

}  // namespace tarvo::server::cloud_sync::kinds
