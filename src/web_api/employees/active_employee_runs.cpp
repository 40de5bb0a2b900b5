/*
 * Keeps the map of working employees in step with the guards that own its entries. Registering
 * inserts an entry under a fresh serial and hands back a guard carrying the same serial; releasing
 * the guard erases the entry only while that serial still matches. Lookups hand out a copy, so the
 * caller reads it without the lock.
 */
#include "web_api/employees/active_employee_runs.h"

#include <utility>

namespace tarvo::web_api {

const char* employee_trigger_kind_text(EmployeeTriggerKind kind) {
  return kind == EmployeeTriggerKind::Cron ? "cron" : "on_demand";
}

ActiveEmployeeRunGuard::ActiveEmployeeRunGuard(std::shared_ptr<ActiveEmployeeRuns> registry, std::string owner,
                                               std::string employee_id, std::uint64_t serial)
    : registry_(std::move(registry)), owner_(std::move(owner)), employee_id_(std::move(employee_id)), serial_(serial) {}

ActiveEmployeeRunGuard::ActiveEmployeeRunGuard(ActiveEmployeeRunGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      owner_(std::move(other.owner_)),
      employee_id_(std::move(other.employee_id_)),
      serial_(other.serial_) {
  // An empty registry_ marks a guard that owns nothing, so the destructor of the moved-from guard
  // returns at once.
  other.registry_.reset();
}

ActiveEmployeeRunGuard& ActiveEmployeeRunGuard::operator=(ActiveEmployeeRunGuard&& other) noexcept {
  if (this != &other) {
    // The entry held so far goes first; once its key and serial are overwritten, no guard could
    // erase it and that employee would stay busy.
    release();
    registry_ = std::move(other.registry_);
    owner_ = std::move(other.owner_);
    employee_id_ = std::move(other.employee_id_);
    serial_ = other.serial_;
    other.registry_.reset();
  }
  return *this;
}

ActiveEmployeeRunGuard::~ActiveEmployeeRunGuard() { release(); }

void ActiveEmployeeRunGuard::release() {
  if (!registry_) return;
  // Emptying the member makes a second release a no-op, and the local pointer, declared before the
  // lock, keeps the mutex alive until it is unlocked.
  auto registry = std::move(registry_);
  registry_.reset();
  std::lock_guard lock(registry->mutex);
  auto it = registry->entries.find({owner_, employee_id_});
  if (it != registry->entries.end() && it->second.serial == serial_) registry->entries.erase(it);
}

std::optional<ActiveEmployeeRun> find_active_employee_run(ActiveEmployeeRuns& registry, const std::string& owner,
                                                          const std::string& employee_id) {
  if (owner.empty()) return std::nullopt;
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find({owner, employee_id});
  if (it == registry.entries.end()) return std::nullopt;
  return it->second.run;
}

std::optional<ActiveEmployeeRunGuard> register_active_employee_run(const std::shared_ptr<ActiveEmployeeRuns>& registry,
                                                                   ActiveEmployeeRun run) {
  std::uint64_t serial = 0;
  if (run.owner.empty()) return std::nullopt;
  // Copied before `run` is moved into the entry, because the key and the guard both need them.
  std::string owner = run.owner;
  std::string id = run.employee_id;
  {
    std::lock_guard lock(registry->mutex);
    if (registry->entries.contains({owner, id})) return std::nullopt;
    serial = registry->next_serial++;
    registry->entries.emplace(std::make_pair(owner, id), ActiveEmployeeRuns::Entry{std::move(run), serial});
  }
  return ActiveEmployeeRunGuard(registry, std::move(owner), std::move(id), serial);
}

}  // namespace tarvo::web_api
