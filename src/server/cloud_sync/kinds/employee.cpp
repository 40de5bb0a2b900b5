// Employees: a record per employee under <user root>/employees/<id>/employee.json, its run times kept by
// this device and its schedule worked out again here.
#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/employee_ops.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "runtime/employee/template_store.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/kinds/record_apply.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/cloud_sync/structured_items.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

namespace fs = std::filesystem;
namespace employee = runtime::employee;

// Applies, removes, fingerprints and collects employee records, one folder per employee. Applying
// takes the cloud's record but puts back this device's last run, works out the next run under the
// store's lock, writes the file and then marks the applied execution. Removal goes the other way,
// folder first and markers after. Each step opens its own store through this function, so they
// share state through the files under the user root and not in memory.
employee::EmployeeStore employee_store(const UserScopePaths& paths) {
  return employee::EmployeeStore(paths.user_root / "employees",
                                 employee::employee_template_cache_root(paths.data_home));
}

// Writes the text to a ".tmp" file beside the target and then swaps it in, so a write that fails
// midway leaves employee.json as it was. The previous content is copied to ".bak" before that.
Status write_employee_file(const fs::path& file, const employee::EmployeeRecord& record) {
  std::string text;
  employee::employee_record_to_json(record, text);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  fs::path backup = file;
  backup += ".bak";
  if (fs::exists(file, ec)) fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
  fs::path temporary = file;
  temporary += ".tmp";
  {
    // The inner block ends the file object's life before the swap, so the temporary file is no
    // longer held open by it when it is renamed.
    auto out = platform::File::create_truncate(temporary);
    if (!out) return fail(out.error());
    if (auto written = out->write_all(text); !written) return written;
  }
  return platform::replace_file(temporary, file);
}

Status apply_employee(storage::file_store::FileStore&, const UserScopePaths& paths, const RemoteItem& item,
                      std::string_view content) {
  // The callback is for a record that becomes a copy: it gets a labelled name, and its schedule is
  // switched off so that it does not run beside the original.
  auto record = cloud_record(employee::deserialize_EmployeeRecord(content), item, "云端员工 ID 与项目不一致",
                             [&](employee::EmployeeRecord& copy) {
                               copy.name = labelled_copy_name(copy.name, item);
                               copy.cron_enabled = false;
                               copy.next_run_at.reset();
                             });
  if (!record) return fail(record.error());
  // Run times belong to this device: the cloud's last_run_at is replaced by the local one, or
  // cleared when no local record can be loaded.
  auto local = employee::load_employee(employee_store(paths), record->id);
  if (local)
    record->last_run_at = local->last_run_at;
  else
    record->last_run_at.reset();
  // The cloud's next run is dropped in each case. A new employee gets one if it is active, its
  // cron is enabled and the expression parses: with a daily 09:00 schedule applied at 10:00, that
  // is 09:00 the next day. Otherwise it stays empty.
  record->next_run_at.reset();
  const auto now = std::chrono::system_clock::now();
  const auto store = employee_store(paths);
  // Held until the function returns, so it covers working out the next run, writing the file and
  // marking the execution. next_run_after_edit_locked() relies on it being held.
  auto guard = store.lock();
  // Another device's edit of the name or description keeps a local run that is due and not yet claimed,
  // judged against the run that was due before the gap's first edit.
  if (local)
    record->next_run_at = employee::next_run_after_edit_locked(store, *local, *record, now, nullptr);
  else if (record->lifecycle == employee::EmployeeLifecycle::Active && record->cron_enabled && record->cron)
    if (auto schedule = employee::parse_cron_expression(*record->cron))
      if (auto next = employee::next_cron_fire_at(*schedule, now))
        record->next_run_at = employee::Instant{*next};
  // Comes before the marker, so a failed write returns without marking an execution that was not
  // applied.
  if (auto written =
          write_employee_file(paths.user_root / "employees" / record->id / "employee.json", *record);
      !written)
    return written;
  return mark_applied_execution(paths, employee_kind().category, record->id, item);
}

Status remove_employee(storage::file_store::FileStore&, const UserScopePaths& paths,
                       const LocalSyncItem& item, const std::string&, bool) {
  // The key names a folder under the user root: "" or ".." would name far more than the item.
  auto id = local_record_id(item.logical_key);
  if (!id) return fail(id.error());
  // The markers go last: if the folder cannot be removed, they stay with the employee that is
  // still there.
  if (auto removed = remove_folder_tree(paths.user_root / "employees" / *id); !removed) return removed;
  return remove_execution_markers(paths.user_root, item.category, *id);
}

// Hashes the record after loading and writing it out as text again, not the raw bytes of
// employee.json, so spacing in the file does not count as an edit.
Result<std::string> employee_fingerprint(storage::file_store::FileStore&, const UserScopePaths& paths,
                                         const std::string& id) {
  auto record = employee::load_employee(employee_store(paths), id);
  if (!record) return fail(record.error());
  return structured_fingerprint(employee_category(), employee::employee_record_text(*record));
}

Status collect_employees(storage::file_store::FileStore&, const LocalItemsPassInput& input, LocalScan& scan) {
  return append_employee_items(input.data_home, input.user_root, input.key_filter, scan.items);
}

}  // namespace

// Built once on first use and kept for the program's life. The size limit, 4 << 20, is 4,194,304
// bytes; execution_markers goes with the markers that apply and remove keep.
const SyncItemKind& employee_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "employee";
    k.label = "数字员工";
    k.label_position = 0;
    k.size_limit = 4ull << 20;
    k.settle_time = std::chrono::seconds(120);
    k.sent_when_prompted = true;
    k.record = true;
    k.execution_markers = true;
    k.apply = apply_employee;
    k.remove_local = remove_employee;
    k.record_fingerprint = employee_fingerprint;
    k.collect_local = collect_employees;
    k.local_scan_position = 1;
    k.default_lease = true;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync::kinds
