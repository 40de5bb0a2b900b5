#pragma once
// The employees that are working right now: at most one active run per employee, with its conversation,
// start time and trigger kind. Memory only: a restart forgets every run. The lock is held for one lookup,
// insertion or removal and never across a wait.
//
// Registration refuses an employee that already has an entry, and a guard removes only the entry it
// registered, so two dispatches racing through their awaits start one run and the loser's clean-up never
// takes the winner's entry away.
//
// Each entry is its account's: it is found only under the account it was registered for, so another
// account asking for the same employee id sees no run, and cannot stop one.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvo::async {
class Clock;
}

namespace tarvo::web_api {

enum class EmployeeTriggerKind { OnDemand, Cron };
// "on_demand" or "cron", as the active-run answer writes it.
const char* employee_trigger_kind_text(EmployeeTriggerKind kind);

struct ActiveEmployeeRun {
  std::string employee_id;
  std::string conversation_id;
  std::chrono::system_clock::time_point started_at{};
  EmployeeTriggerKind trigger_kind = EmployeeTriggerKind::OnDemand;
  // The account the run works for (its folder name); "" owns nothing and is never found.
  std::string owner;
};

struct ActiveEmployeeRuns {
  std::mutex mutex;
  struct Entry {
    ActiveEmployeeRun run;
    std::uint64_t serial = 0;
  };
  // (owner, employee id) -> entry; guarded by mutex
  std::map<std::pair<std::string, std::string>, Entry> entries;
  std::uint64_t next_serial = 1;         // guarded by mutex
  // The clock the run task's grace period after a lost lease waits on; none is the system clock.
  async::Clock* clock = nullptr;
};

// Owns one employee's entry; releasing it (or dropping it) removes that entry, and only that one.
class ActiveEmployeeRunGuard {
 public:
  ActiveEmployeeRunGuard() = default;
  ActiveEmployeeRunGuard(std::shared_ptr<ActiveEmployeeRuns> registry, std::string owner, std::string employee_id,
                         std::uint64_t serial);
  ActiveEmployeeRunGuard(ActiveEmployeeRunGuard&& other) noexcept;
  ActiveEmployeeRunGuard& operator=(ActiveEmployeeRunGuard&& other) noexcept;
  ActiveEmployeeRunGuard(const ActiveEmployeeRunGuard&) = delete;
  ActiveEmployeeRunGuard& operator=(const ActiveEmployeeRunGuard&) = delete;
  ~ActiveEmployeeRunGuard();

  void release();
  const std::string& employee_id() const { return employee_id_; }

 private:
  std::shared_ptr<ActiveEmployeeRuns> registry_;
  std::string owner_;
  std::string employee_id_;
  std::uint64_t serial_ = 0;
};

// A copy of the employee's entry registered for `owner`, or none (also for an empty owner).
std::optional<ActiveEmployeeRun> find_active_employee_run(ActiveEmployeeRuns& registry, const std::string& owner,
                                                          const std::string& employee_id);

// Inserts the entry unless the employee already has one under the run's owner; none then (the employee is
// busy), and none for a run without an owner.
std::optional<ActiveEmployeeRunGuard> register_active_employee_run(const std::shared_ptr<ActiveEmployeeRuns>& registry,
                                                                   ActiveEmployeeRun run);

}  // namespace tarvo::web_api
