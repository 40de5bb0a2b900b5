#pragma once
// The agenda runner: once a minute (first tick at once, missed ticks made up back to back) it takes the
// signed-in account's handle, lists that account's items under the agenda lock, picks the due ones and hands
// them one at a time, with the handle, to its executor (a pass whose account leaves fires nothing more), which starts each firing and records it on the item. It never writes an item itself. Firings
// the cloud refused for a skewed device clock are held back in memory for 5, 10, 20, 30, 30 … minutes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agenda/agenda_item.h"

namespace tarvo::storage {
class AccountHandle;
class UserPathsProvider;
}

namespace tarvo::runtime::agenda {

enum class ScheduleTrigger { Scheduled, Manual };

struct AgendaRunOutcome {
  enum class Kind { Started, Deferred, Failed };
  Kind kind = Kind::Started;
  std::string text;  // the occurrence id (Started) or the error message (Failed)

  static AgendaRunOutcome started(std::string occurrence_id) {
    return {Kind::Started, std::move(occurrence_id)};
  }
  static AgendaRunOutcome deferred() { return {Kind::Deferred, {}}; }
  static AgendaRunOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

// Starts one firing: a copy of the item, its planned instant, the trigger, the start instant (the
// runner's now of the pass) and the handle of the account the pass listed the item for, which the firing
// uses to its end instead of asking who is signed in.
class AgendaRunExecutor {
 public:
  virtual ~AgendaRunExecutor() = default;
  virtual async::Task<AgendaRunOutcome> start_run(AgendaItem item, UtcTime planned, ScheduleTrigger trigger,
                                                  UtcTime start,
                                                  std::shared_ptr<const storage::AccountHandle> account) = 0;
};

// A refused planned firing, remembered until its retry instant.
struct AgendaDeferral {
  UtcTime planned{};
  UtcTime item_stamp{};  // the item's updatedAt when it was refused
  UtcTime retry_at{};
  std::uint32_t attempts = 0;
};

// 5 × 2^min(attempts − 1, 3) minutes, at most 30.
std::chrono::minutes agenda_deferral_delay(std::uint32_t attempts);
// "2026-05-07 01:00:00 UTC" (a fraction only when not zero), the runner's log form of an instant.
std::string agenda_log_instant(UtcTime t);
// Due: "active", no overrideOf, phase-1 valid, nextFireAt at or before `now`.
bool is_agenda_item_due(const AgendaItem& item, UtcTime now);
// The due items of `user_root`'s agenda in listing order, collected under the agenda lock; none without
// an items folder; the first unreadable or corrupt item fails. Blocking.
Result<std::vector<AgendaItem>> collect_due_agenda_items(const std::filesystem::path& user_root, UtcTime now,
                                                         const async::Clock& clock);

class AgendaRunner {
 public:
  static constexpr std::chrono::seconds kPeriod{60};

  AgendaRunner(std::shared_ptr<const storage::UserPathsProvider> storage,
               std::shared_ptr<AgendaRunExecutor> executor, async::Clock& clock = async::system_clock());

  // Pass after pass on the timer until the task is aborted.
  async::Task<void> run();
  // One pass: list, pick, fire one at a time, keep the deferral table.
  async::Task<void> run_pass();
  // Passes finished so far (a test waits on it).
  std::uint64_t passes() const { return passes_.load(); }

 private:
  std::shared_ptr<const storage::UserPathsProvider> storage_;
  std::shared_ptr<AgendaRunExecutor> executor_;
  async::Clock* clock_;
  std::optional<std::filesystem::path> last_user_root_;
  std::map<std::string, AgendaDeferral> deferrals_;
  std::atomic<std::uint64_t> passes_{0};
};

}  // namespace tarvo::runtime::agenda
