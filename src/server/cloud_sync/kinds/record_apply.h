#pragma once
// What the employee and schedule kinds share: a record read from the cloud under its item's local id, the
// markers of an applied record, its removal with its markers, and the fingerprint of its text.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "server/cloud_sync/structured_items.h"

namespace tarvo::server::cloud_sync::kinds {

// An employee or schedule record read from the cloud under its item's local id: a conflict or restore copy
// takes that id and `as_copy`'s changes; any other record must carry it already (else `id_mismatch`).
template <class Record, class AsCopy>
Result<Record> cloud_record(Result<Record> record, const RemoteItem& item, const char* id_mismatch,
                            AsCopy as_copy) {
  if (!record) return fail(record.error());
  auto local_id = local_record_id(item.logical_key);
  if (!local_id) return fail(local_id.error());
  if (is_conflict_or_restore_copy(item)) {
    record->id = *local_id;
    as_copy(*record);
  }
  if (record->id != *local_id) return fail(id_mismatch);
  if (auto valid = validate_cloud_record_id(record->id); !valid) return fail(valid.error());
  return record;
}

// The markers of an applied employee or schedule: its conflict marker set or cleared, and the one that says
// the cloud sync applied it.
Status mark_applied_execution(const UserScopePaths& paths, std::string_view type, std::string_view id,
                              const RemoteItem& item);

// The conflict, managed and local execution markers of an employee or schedule.
Status remove_execution_markers(const std::filesystem::path& user_root, std::string_view type,
                                std::string_view id);

// The hash of a record's text as it travels: its JSON without the category's device members, canonical.
Result<std::string> structured_fingerprint(const StructuredCategory& kind, std::string_view text);

}  // namespace tarvo::server::cloud_sync::kinds
