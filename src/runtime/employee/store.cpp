/*
 * Reads, rewrites and removes employee.json files, and gives each handle the lock and pending-run
 * table shared by its folder. A record is read as bytes, checked as UTF-8, parsed, changed in
 * memory, and put back as a whole file through replace_file_via_tmp. Loading, stamping, restoring
 * and deleting take the folder lock themselves; read_employee_file and write_employee_record take
 * none. The mutex is not recursive, so code already holding store.lock() must use those two, as
 * calling load_employee there would lock it twice.
 */
#include "runtime/employee/store.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <tuple>

#include "common/shared_per_key.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/employee/inbox_store.h"
#include "runtime/employee/store_files.h"
#include "runtime/employee/template_store.h"
#include "storage/current_user_storage.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::runtime::employee {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::employee";

fs::path record_path(const fs::path& employees_dir, std::string_view id) {
  return employees_dir / std::string(id) / "employee.json";
}

// A status error counts as absent. The status call has to come first, since it fills the `ec` that
// the right-hand side tests.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

Error not_found(std::string_view id, const Error& cause) {
  return Error("employee not found: " + std::string(id), cause);
}

// The stored record of a plain id, read and parsed under the caller's lock.
Result<EmployeeRecord> read_record(const EmployeeStore& store, std::string_view id) {
  // Checked before the path is built: an id such as "../x" would otherwise lead out of the
  // employees folder.
  if (!is_plain_employee_id(id)) return fail(not_found(id, Error("not a plain folder name")));
  auto text = read_utf8_file(record_path(store.employees_dir(), id));
  if (!text) return fail(not_found(id, text.error()));
  return deserialize_EmployeeRecord(*text);
}

// "paused" becomes "active"; a missing templateRef is stamped; a changed record is written back, and a
// failure of that write leaves the file as it was until the next write.
void upkeep(const EmployeeStore& store, EmployeeRecord& record) {
  bool changed = false;
  if (record.lifecycle == EmployeeLifecycle::Paused) {
    record.lifecycle = EmployeeLifecycle::Active;
    changed = true;
  }
  // When no stamp can be made the field stays empty, so the next load tries again.
  if (!record.template_ref) {
    if (auto ref = stamp_template_snapshot(store.template_cache_root(), store.employees_dir(), record)) {
      record.template_ref = std::move(*ref);
      changed = true;
    }
  }
  // updated_at is left alone, so upkeep between a claim and its restore does not make
  // restore_employee_occurrence see a stale record. The caller gets the upgraded record even when
  // this write fails.
  if (changed) (void)write_employee_record(store.employees_dir(), record);
}

// Writes a record back to the very file it was read from (no folder is made).
Status rewrite_record(const EmployeeStore& store, const EmployeeRecord& record, std::string_view id) {
  // The path comes from the requested id, not from record.id.
  return replace_file_via_tmp(record_path(store.employees_dir(), id), employee_record_text(record));
}

}  // namespace

bool is_plain_employee_id(std::string_view id) {
  // "." and ".." hold no separator, so they need their own test. NUL is searched for separately
  // because the literal below would end at it. "a.b" passes; "a/b" and "C:x" do not.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Result<std::string> read_utf8_file(const fs::path& file) {
  auto bytes = storage::read_file_bytes(file);
  if (!bytes) return bytes;
  // Reported like a failed read, so load_all_employees stops on it, whereas text that merely fails
  // to parse is skipped.
  if (!unicode::is_valid_utf8(*bytes)) return fail(Error::os("stream did not contain valid UTF-8", EILSEQ));
  return bytes;
}

// Writes employee.json.tmp beside employee.json, which keeps the rename within one folder. A
// failure before the rename leaves the old target intact; a leftover tmp is truncated by the next
// write. The tmp name is fixed, so writers of one target must be kept apart, for records by the
// folder lock.
Status replace_file_via_tmp(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  auto file = platform::File::create_truncate(tmp);
  if (!file) return fail(Error("write tmp: " + tmp.string(), file.error()));
  if (auto st = file->write_all(bytes); !st) return fail(Error("write tmp: " + tmp.string(), st.error()));
  // On disk before the rename, so a crash never leaves the target naming a file with no content yet.
  if (auto st = file->sync(); !st) return fail(Error("write tmp: " + tmp.string(), st.error()));
  // Closed first, since Windows can refuse to rename a file that is still open.
  file->close();
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail(Error("rename tmp \u2192 " + target.string(), platform::os_error(ec.value())));
  return {};
}

namespace {

// Gives different spellings of one folder the same key: "/data/x/../u/employees/" becomes
// "/data/u/employees". Only the text is normalised, links are not followed, and a lone "/" is
// kept.
std::string folder_key(const fs::path& employees_dir) {
  std::error_code ec;
  fs::path key = fs::absolute(employees_dir, ec).lexically_normal();
  if (ec) key = employees_dir.lexically_normal();
  std::string name = key.string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// Outlives every handle on the folder, unlike its lock: a due run stays pending between two edits.
std::shared_ptr<PendingDueRuns> pending_due_runs_of(const fs::path& employees_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<PendingDueRuns>> registry;
  // Guards the map lookup only; the table it returns is guarded by the folder lock.
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[folder_key(employees_dir)];
  if (!slot) slot = std::make_shared<PendingDueRuns>();
  return slot;
}

}  // namespace

// Uses the same key as the pending table, so a handle's lock and table always belong together.
std::shared_ptr<EmployeeFolderLock> employee_folder_lock(const fs::path& employees_dir) {
  static SharedPerKey<EmployeeFolderLock> locks;
  return locks.get(folder_key(employees_dir));
}

// The lock and the table are looked up from the member, not the moved-from parameter, so
// employees_dir_ must stay declared before them.
EmployeeStore::EmployeeStore(fs::path employees_dir, fs::path template_cache_root)
    : employees_dir_(std::move(employees_dir)),
      template_cache_root_(std::move(template_cache_root)),
      lock_(employee_folder_lock(employees_dir_)),
      pending_(pending_due_runs_of(employees_dir_)) {}

// Copies of a handle share hook_, so a hook set on one is seen by all of them, but not by a handle
// constructed separately.
void EmployeeStore::set_change_hook(std::shared_ptr<EmployeeChangeHook> hook) {
  std::unique_lock guard(hook_->mutex);
  hook_->hook = std::move(hook);
}

// Returns an owning pointer, so the hook stays alive while it is called, after the mutex is
// released.
std::shared_ptr<EmployeeChangeHook> EmployeeStore::change_hook() const {
  std::shared_lock guard(hook_->mutex);
  return hook_->hook;
}

Result<EmployeeStore> open_employee_store(const storage::UserPathsProvider& storage) {
  auto paths = storage.require_paths();
  if (!paths) return fail(paths.error());
  return EmployeeStore(paths->user_root / "employees", employee_template_cache_root(paths->home_root));
}

Result<std::vector<EmployeeRecord>> load_all_employees(const EmployeeStore& store) {
  auto guard = store.lock();
  std::vector<EmployeeRecord> out;
  const fs::path& root = store.employees_dir();
  if (!present(root)) return out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(Error("reading " + root.string(), platform::os_error(ec.value())));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path() / "employee.json";
    if (!present(file)) continue;
    auto text = read_utf8_file(file);
    if (!text) return fail(Error("reading " + file.string(), text.error()));
    auto record = deserialize_EmployeeRecord(*text);
    if (!record) {
      TLOG_WARN(kLogTarget, "[EmployeeStore] failed to parse {}: {}", file.string(),
                record.error().message());
      continue;
    }
    upkeep(store, *record);
    out.push_back(std::move(*record));
  }
  // A failed increment ends the loop one way or the other; testing here turns a listing cut short
  // into an error instead of a shorter list.
  if (ec) return fail(Error("reading " + root.string(), platform::os_error(ec.value())));
  // Directory order is unspecified; the id settles records created at the same instant.
  std::stable_sort(out.begin(), out.end(), [](const EmployeeRecord& a, const EmployeeRecord& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return out;
}

Result<EmployeeRecord> load_employee(const EmployeeStore& store, std::string_view id) {
  auto guard = store.lock();
  auto record = read_record(store, id);
  if (!record) return record;
  upkeep(store, *record);
  return record;
}

// The caller keeps store.lock() from this read until its write, or another change could slip in
// between.
Result<EmployeeRecord> read_employee_file(const EmployeeStore& store, std::string_view id) {
  return read_record(store, id);
}

Status write_employee_record(const fs::path& employees_dir, const EmployeeRecord& record) {
  // The folder is named after record.id, so the id is checked here too.
  if (!is_plain_employee_id(record.id)) return fail("employee id is not a plain folder name: " + record.id);
  const fs::path folder = employees_dir / record.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  return replace_file_via_tmp(folder / "employee.json", employee_record_text(record));
}

// The new updated_at also makes a later restore that still expects the older value come back as
// stale.
Result<EmployeeRecord> record_last_run(const EmployeeStore& store, std::string_view id, UtcTime at) {
  auto guard = store.lock();
  auto record = read_record(store, id);
  if (!record) return record;
  record->last_run_at = Instant{at};
  record->updated_at = Instant{std::chrono::system_clock::now()};
  if (auto st = rewrite_record(store, *record, id); !st) return fail(st.error());
  return record;
}

Result<bool> restore_employee_occurrence(const EmployeeStore& store, std::string_view id, UtcTime fire_at,
                                         UtcTime expected_updated_at) {
  auto guard = store.lock();
  auto record = read_record(store, id);
  if (!record) return fail(record.error());
  // Example: a claim stamps 09:00:05 and an edit stamps 09:00:20. A restore expecting 09:00:05
  // then returns false, and the edit's nextRunAt stands.
  if (record->updated_at.at != expected_updated_at || record->lifecycle != EmployeeLifecycle::Active ||
      !record->cron_enabled)
    return false;
  record->next_run_at = Instant{fire_at};
  record->updated_at = Instant{std::chrono::system_clock::now()};
  if (auto st = rewrite_record(store, *record, id); !st) return fail(st.error());
  return true;
}

Status delete_employee(const EmployeeStore& store, std::string_view id) {
  auto guard = store.lock();
  // An id that is no plain name names no folder: there is nothing of it to remove.
  if (!is_plain_employee_id(id)) return {};
  const fs::path folder = store.employees_dir() / std::string(id);
  std::error_code ec;
  // Does not follow links, so a link whose target is gone still counts as present and gets
  // removed.
  const auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return {};
  // An inbox append of a run still ending waits, then finds the employee gone and writes nothing.
  auto inbox_lock = inbox_file_lock(inbox_jsonl_path(store.employees_dir(), id));
  // Taken after the folder lock and held through the removal. Code needing both must keep this
  // order, or two threads can deadlock.
  std::lock_guard inbox_guard(inbox_lock->mutex);
  return storage::remove_dir_all_with_retry(folder, store.tree_remover);
}

// Reports a removal, despite the general name. delete_employee does not call the hook, so its
// caller does this itself.
void notify_employee_changed(const EmployeeStore& store, std::string_view id) {
  if (auto hook = store.change_hook()) hook->employee_removed(id);
}

void notify_employee_saved(const EmployeeStore& store, const EmployeeRecord& record) {
  if (auto hook = store.change_hook()) hook->employee_saved(record);
}

}  // namespace tarvo::runtime::employee
