#pragma once
// The signed-in user's digital employees on disk: employees/<id>/employee.json, one record per folder, no
// index and no cache. Handles are made per use, but every handle on one employees folder shares one
// process-wide lock, so a request's read-modify-write, a scheduler claim and a synchronisation run never
// interleave. Reads bring records up to date ("paused" becomes "active", a missing templateRef is stamped)
// and write them back. Every operation blocks on file work: coroutines call it through run_blocking.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runtime/employee/employee_record.h"

namespace tarvo::storage {
class UserPathsProvider;
}

namespace tarvo::runtime::employee {

// Told of every saved record and every employee that went away (cloud synchronisation installs one).
class EmployeeChangeHook {
 public:
  virtual ~EmployeeChangeHook() = default;
  virtual void employee_saved(const EmployeeRecord& record) = 0;
  virtual void employee_removed(std::string_view employee_id) = 0;
};

// The lock of one employees folder, shared by every handle on it.
struct EmployeeFolderLock {
  std::mutex mutex;
};
// The due run times that edits moved a folder's employees off, by id, so that a later edit of the same gap
// that undoes the first runs there again (see next_run_after_edit_locked). One goes once the scheduler's
// pass has looked past it or claimed the employee. Kept for the process's life (a process sees few
// accounts), guarded by the folder's lock.
using PendingDueRuns = std::map<std::string, UtcTime, std::less<>>;
std::shared_ptr<EmployeeFolderLock> employee_folder_lock(const std::filesystem::path& employees_dir);

class EmployeeStore {
 public:
  // A handle on `employees_dir`, stamping from the template cache at `template_cache_root`; no hook.
  EmployeeStore(std::filesystem::path employees_dir, std::filesystem::path template_cache_root);

  const std::filesystem::path& employees_dir() const { return employees_dir_; }
  const std::filesystem::path& template_cache_root() const { return template_cache_root_; }
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(lock_->mutex); }
  // The folder's pending due run times; only while lock() is held.
  PendingDueRuns& pending_due_runs() const { return *pending_; }

  void set_change_hook(std::shared_ptr<EmployeeChangeHook> hook);
  std::shared_ptr<EmployeeChangeHook> change_hook() const;

  // How delete_employee removes a folder on each of its attempts (tests make attempts fail).
  std::function<Status(const std::filesystem::path&)> tree_remover;

 private:
  std::filesystem::path employees_dir_;
  std::filesystem::path template_cache_root_;
  std::shared_ptr<EmployeeFolderLock> lock_;
  std::shared_ptr<PendingDueRuns> pending_;
  struct Hook {
    mutable std::shared_mutex mutex;
    std::shared_ptr<EmployeeChangeHook> hook;
  };
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
};

// A handle on the signed-in user's employees folder; "未登录" when nobody is. Creates nothing.
Result<EmployeeStore> open_employee_store(const storage::UserPathsProvider& storage);

// Every readable employee, sorted by (createdAt, id). A missing folder is an empty list; an entry without
// employee.json is passed over; an unparsable file is logged and passed over; an unreadable one (not UTF-8
// included) fails the whole listing.
Result<std::vector<EmployeeRecord>> load_all_employees(const EmployeeStore& store);
// One employee, brought up to date like the listing's. "employee not found: " + id when it cannot be read
// (or the id is no plain name); the parse error's text when it does not parse.
Result<EmployeeRecord> load_employee(const EmployeeStore& store, std::string_view id);
// The same file read without any upkeep (update works on the record exactly as stored).
Result<EmployeeRecord> read_employee_file(const EmployeeStore& store, std::string_view id);

// The record writer: creates employees/<id> and replaces its employee.json. The caller holds the lock.
Status write_employee_record(const std::filesystem::path& employees_dir, const EmployeeRecord& record);

// lastRunAt = `at`, updatedAt = now, written back.
Result<EmployeeRecord> record_last_run(const EmployeeStore& store, std::string_view id, UtcTime at);
inline Result<EmployeeRecord> stamp_employee_last_run(const EmployeeStore& store, std::string_view id,
                                                      UtcTime at) {
  return record_last_run(store, id, at);
}

// Puts a claimed fire time back as nextRunAt. False (stale, nothing written) when updatedAt is no longer
// `expected_updated_at`, the employee is not active, or its cron is disabled.
Result<bool> restore_employee_occurrence(const EmployeeStore& store, std::string_view id, UtcTime fire_at,
                                         UtcTime expected_updated_at);

// Removes the employee's folder in up to three attempts, 150 and 300 ms apart; a folder that is or goes
// missing counts as removed.
Status delete_employee(const EmployeeStore& store, std::string_view id);

// Tells an installed hook that the employee went away.
void notify_employee_changed(const EmployeeStore& store, std::string_view id);
// Tells an installed hook that the record was saved.
void notify_employee_saved(const EmployeeStore& store, const EmployeeRecord& record);

}  // namespace tarvo::runtime::employee
