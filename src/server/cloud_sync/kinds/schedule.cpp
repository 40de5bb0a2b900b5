// Schedules: the agenda's items under <user root>/agenda, their workspace kept by this device, their
// firing count shared (a firing here is never rolled back by an older version) and their next fire time
// worked out again here.
#include <algorithm>
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"

#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/recurrence.h"
#include "runtime/run/permission_mode_order.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/structured_items.h"
#include "server/cloud_sync/kinds/record_apply.h"
#include "server/cloud_sync/local_sync_item.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

namespace agenda = runtime::agenda;

// Whether the cloud's text carries the firing count (older versions kept it on each device).
bool carries_firing_count(std::string_view content) {
  auto value = parse_json(content);
  return value && value->is_object() && value->contains("occurrenceCount");
}

Status apply_schedule(storage::file_store::FileStore&, const UserScopePaths& paths, const RemoteItem& item,
                      std::string_view content) {
  auto entry = cloud_record(agenda::deserialize_AgendaItem(content), item, "云端日程 ID 与项目不一致",
                            [&](agenda::AgendaItem& copy) {
                              copy.title = labelled_copy_name(copy.title, item);
                              copy.status = agenda::AgendaStatus::Paused;
                              copy.next_fire_at.reset();
                              copy.occurrence_count = 0;  // a copy has not fired
                            });
  if (!entry) return fail(entry.error());
  const bool counted = carries_firing_count(content);
  const auto store = agenda::agenda_store_at(paths.user_root);
  entry->workspace_path.reset();
  entry->next_fire_at.reset();
  entry->pending_due = {};
  {
    // Read, judged and written in one hold of the lock, so a firing recorded here meanwhile is seen.
    auto lock = store.lock();
    auto local = agenda::read_agenda_item_locked(store, lock, entry->id);
    const auto now = std::chrono::system_clock::now();
    if (!counted) entry->occurrence_count = local ? local->occurrence_count : 0;
    if (local) {
      entry->workspace_path = local->workspace_path;
      // A copy from a version that kept no mode does not free a local item a model's turn made.
      if (local->permission_mode)
        entry->permission_mode = entry->permission_mode ? runtime::run::stricter_permission_mode(
                                                              *entry->permission_mode, *local->permission_mode)
                                                        : local->permission_mode;
      // A firing recorded here after the cloud's version was made is not rolled back by it.
      if (local->updated_at > entry->updated_at)
        entry->occurrence_count = std::max(entry->occurrence_count, local->occurrence_count);
    }
    if (entry->status == agenda::AgendaStatus::Active) {
      if (local && entry->occurrence_count > local->occurrence_count) {
        // Another device has had the firing that is due here: it is no longer due on this one.
        agenda::AgendaItem settled = *local;
        settled.pending_due = {};
        settled.next_fire_at.reset();
        agenda::set_next_fire_after_agenda_edit(settled, *entry, now);
      } else if (local) {
        // Another device's edit keeps a local firing that is due and not yet claimed whenever the item it
        // leaves still fires there, judged against what was due before the gap's first edit.
        agenda::set_next_fire_after_agenda_edit(*local, *entry, now);
      } else if (auto next = agenda::compute_next_fire_at(*entry, now)) {
        entry->next_fire_at = agenda::AgendaTime{*next};
      }
    } else if (local) {
      // Not active here: a firing that was due stays pending for an edit that brings the item back.
      if (auto due = agenda::due_firing_before_edit(*local, now);
          due && entry->occurrence_count <= local->occurrence_count)
        entry->pending_due.at = agenda::AgendaTime(*due);
    }
    if (auto written = agenda::write_agenda_item_locked(store, lock, *entry); !written) return written;
  }
  return mark_applied_execution(paths, schedule_kind().category, entry->id, item);
}

Status remove_schedule(storage::file_store::FileStore&, const UserScopePaths& paths,
                       const LocalSyncItem& item, const std::string&, bool) {
  // The key names a file under the user root: "" or ".." would name far more than the item.
  auto id = local_record_id(item.logical_key);
  if (!id) return fail(id.error());
  auto deleted = agenda::delete_agenda_item(agenda::agenda_store_at(paths.user_root), *id);
  if (!deleted) return fail(deleted.error());
  return remove_execution_markers(paths.user_root, item.category, *id);
}

Result<std::string> schedule_fingerprint(storage::file_store::FileStore&, const UserScopePaths& paths,
                                         const std::string& id) {
  auto entry = agenda::load_agenda_item(agenda::agenda_store_at(paths.user_root), id);
  if (!entry) return fail(entry.error());
  return structured_fingerprint(schedule_category(), agenda::agenda_item_file_text(*entry));
}

Status collect_schedules(storage::file_store::FileStore&, const LocalItemsPassInput& input, LocalScan& scan) {
  return append_schedule_items(input.user_root, input.key_filter, scan.items);
}

}  // namespace

const SyncItemKind& schedule_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "schedule";
    k.label = "定时任务";  // the word the schedules screen uses
    k.label_position = 1;
    k.size_limit = 4ull << 20;
    k.settle_time = std::chrono::seconds(120);
    k.sent_when_prompted = true;
    k.record = true;
    k.execution_markers = true;
    k.apply = apply_schedule;
    k.remove_local = remove_schedule;
    k.record_fingerprint = schedule_fingerprint;
    k.collect_local = collect_schedules;
    k.local_scan_position = 2;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync::kinds
