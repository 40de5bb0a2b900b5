/*
 * Runs the cron side of employees: on each tick, one pass finds the records whose fire time has
 * come, moves them to their next time on disk and hands each to the dispatcher. The claim is
 * written before the dispatch, so a dispatch that does not start must put the fire time back,
 * which dispatch_one does. Occurrences deferred for clock skew are also kept in a table in memory,
 * which holds an employee back until its retry time. File work goes to the blocking pool, and the
 * table is shared under table_mutex_.
 */
#include "runtime/employee/runner.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/date.h>

#include "common/async/interval.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "logging/log_account.h"
#include "logging/log_account_executor.h"
#include "logging/logging.h"
#include "runtime/employee/store.h"
#include "runtime/employee/store_files.h"
#include "runtime/employee/template_store.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::employee {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "app_lib::runtime::employee::scheduler";
constexpr const char* kStoreTarget = "app_lib::runtime::employee";

// What a pass's blocking part hands back to the task.
struct PassWork {
  // Stays false when the account's paths cannot be had; the other members are then empty and the
  // pass ends without dispatching.
  bool signed_in = false;
  fs::path employees_dir;
  std::shared_ptr<EmployeeStore> store;
  std::map<std::string, ClockSkewDeferral> table;  // pruned
  ClaimOutcome claim;
};

// Drops the entries whose employee no longer shows the fire time that was deferred, or no longer runs.
void prune_clock_skew_table(const EmployeeStore& store, std::map<std::string, ClockSkewDeferral>& table) {
  // An entry survives only while the record on disk still matches what dispatch_one noted after
  // putting the fire time back. An edit that changes updated_at or next_run_at therefore lifts the
  // pause, as does a record that can no longer be loaded.
  std::erase_if(table, [&](const auto& entry) {
    auto record = load_employee(store, entry.first);
    if (!record) return true;
    return record->updated_at.at != entry.second.record_updated_at || !record->next_run_at ||
           record->next_run_at->at != entry.second.scheduled_for ||
           record->lifecycle != EmployeeLifecycle::Active || !record->cron_enabled;
  });
}

}  // namespace

std::string_view trigger_kind_name(EmployeeTriggerKind kind) {
  return kind == EmployeeTriggerKind::Scheduled ? "cron" : "on-demand";
}

// Counts `first` itself and each later fire time up to and including `until`. An hourly schedule
// with `first` at 09:00 and `until` at 11:30 gives 3, for 09:00, 10:00 and 11:00. The loop bound
// keeps the counter from wrapping.
std::uint32_t count_missed_fire_times(const CronSchedule& schedule, UtcTime first, UtcTime until,
                                      const date::time_zone* zone) {
  std::uint32_t count = 1;
  UtcTime candidate = first;
  while (count < std::numeric_limits<std::uint32_t>::max()) {
    auto next = next_cron_fire_at(schedule, candidate, zone);
    if (!next || *next > until) break;
    candidate = *next;
    ++count;
  }
  return count;
}

// One occurrence is an ordinary run and needs no note. The count includes the run now starting, so
// a count of 3 reports 2 skipped; seconds are cut off, not rounded.
std::optional<std::string> catch_up_note(UtcTime scheduled_for, std::uint32_t occurrence_count) {
  if (occurrence_count < 2) return std::nullopt;
  const auto minute = date::floor<std::chrono::minutes>(scheduled_for);
  return "（补跑，本次触发时间：" + date::format("%Y-%m-%d %H:%M", minute) + "，跳过了 " +
         std::to_string(occurrence_count - 1) + " 次）";
}

// Doubles from 5 minutes up to a ceiling: attempts 0 and 1 give 5, 2 gives 10, 3 gives 20, and
// from 4 on the 40 is cut to 30. Limiting the shift to 3 keeps a huge attempt number from
// overflowing it.
std::chrono::minutes clock_skew_pause(std::uint32_t attempt) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 3);
  return std::chrono::minutes(std::min<std::int64_t>(5LL << shift, 30));
}

std::string scheduler_log_instant(UtcTime t) { return format_utc_log_instant(t); }

// Holds the store's lock for the whole scan, so reading a record and rewriting it cannot
// interleave with other work under that lock. On a failure the result still carries the
// occurrences claimed before it, and the caller must dispatch them because their records have
// already moved on.
ClaimOutcome claim_due_occurrences(const EmployeeStore& store, UtcTime pass_time,
                                   const std::set<std::string>& held, const date::time_zone* zone,
                                   const std::function<UtcTime()>& now) {
  ClaimOutcome out;
  auto guard = store.lock();
  const fs::path& root = store.employees_dir();
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  fs::directory_iterator it(root, ec);
  if (ec) {
    out.failure = Error("reading " + root.string(), Error::os(ec.message(), ec.value()));
    return out;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path() / "employee.json";
    std::error_code exists_ec;
    if (!fs::is_regular_file(file, exists_ec)) continue;
    auto text = read_utf8_file(file);
    // An unreadable file ends the scan, while one that reads but does not parse is logged and
    // skipped, so one broken record does not stop the others.
    if (!text) {
      out.failure = Error("reading " + file.string(), text.error());
      return out;
    }
    auto record = deserialize_EmployeeRecord(*text);
    if (!record) {
      TLOG_WARN(kStoreTarget, "[EmployeeStore] failed to parse {}: {}", file.string(),
                record.error().message());
      continue;
    }
    EmployeeRecord& r = *record;
    if (held.contains(r.id) || r.lifecycle != EmployeeLifecycle::Active || !r.cron_enabled || !r.cron)
      continue;
    auto schedule = parse_cron_expression(*r.cron);
    // A fire time equal to `pass_time` is due. A record without next_run_at is never claimed here,
    // even with a valid schedule.
    if (!schedule || !r.next_run_at || r.next_run_at->at > pass_time) continue;

    const UtcTime scheduled_for = r.next_run_at->at;
    // All the fire times missed so far become a single occurrence that carries their number.
    const std::uint32_t count = count_missed_fire_times(*schedule, scheduled_for, pass_time, zone);
    // Computed from `pass_time`, not from the claimed time, so missed times are not run one by
    // one. An hourly record due at 09:00 and seen at 11:30 moves straight to 12:00.
    auto next = next_cron_fire_at(*schedule, pass_time, zone);
    r.next_run_at = next ? std::optional<Instant>(Instant{*next}) : std::nullopt;
    // This stamp also identifies the claim: dispatch_one passes it to restore_employee_occurrence
    // when the fire time has to go back.
    r.updated_at = Instant{now()};
    // The file just read is the one rewritten: a folder named otherwise than its record keeps no twin.
    if (auto written = replace_file_via_tmp(file, employee_record_text(r)); !written) {
      out.failure = written.error();
      return out;
    }
    // Reached only once the new fire time is on disk. After a failed write the occurrence is not
    // handed out, as the record would still show it as due and a later pass would claim it again.
    store.pending_due_runs().erase(r.id);  // the claim settles what was due
    out.due.push_back(DueOccurrence{std::move(r), scheduled_for, count});
  }
  // The pass has looked at every employee: a due run an edit had moved one off is past now.
  std::erase_if(store.pending_due_runs(), [&](const auto& entry) { return entry.second <= pass_time; });
  // Catches a directory step that failed, which ends the loop because the iterator becomes equal
  // to `end`; the claims made so far stay in `out.due`.
  if (ec) out.failure = Error("reading " + root.string(), Error::os(ec.message(), ec.value()));
  return out;
}

// The clock is kept as a plain pointer, so it must outlive the scheduler.
EmployeeScheduler::EmployeeScheduler(std::shared_ptr<const storage::UserPathsProvider> storage,
                                     std::shared_ptr<EmployeeDispatcher> dispatcher, async::Clock& clock,
                                     EmployeeSchedulerOptions options)
    : storage_(std::move(storage)), dispatcher_(std::move(dispatcher)), clock_(&clock), options_(options) {}

// Returns a copy made under the lock, so the caller can use it while a pass changes the table.
std::map<std::string, ClockSkewDeferral> EmployeeScheduler::clock_skew_table() const {
  std::lock_guard lock(table_mutex_);
  return skew_;
}

// Each pass is awaited before the next tick, so passes of one scheduler never overlap, however
// long a pass takes.
async::Task<void> EmployeeScheduler::run() {
  async::Interval timer(kPeriod, async::MissedTicks::Burst, *clock_);
  for (;;) {
    co_await timer.tick();
    co_await run_pass();
  }
}

// Claims due records in the blocking pool, publishes the pruned table, dispatches the claims one
// after another and finally clears spent deferrals. Each return path raises passes_, including
// those that found no account or failed.
async::Task<void> EmployeeScheduler::run_pass() {
  // Everything up to the dispatches is file work under the store's lock: one trip to the blocking pool.
  // (Named before the await: g++ 12 mishandles a capturing lambda temporary inside a co_await.)
  // The pass time is the wall clock read once, before the table is pruned; every decision and stamp of
  // the pass's due checks uses it.
  const UtcTime pass_time = clock_->wall_now();
  // The account is taken once: the claim and every dispatch of the pass are that account's, whoever signs
  // in meanwhile (a dispatch its leaving refuses puts its fire time back, as any refused one).
  std::shared_ptr<const storage::AccountHandle> account = storage_->account_handle();
  if (!account) {
    ++passes_;
    co_return;
  }
  // Works on copies and captures no `this`, so the pool thread does not touch the scheduler's
  // members. The changed table comes back in PassWork.
  auto prepare = [account, clock = clock_, zone = options_.zone, last = last_employees_dir_,
                  table = clock_skew_table(), pass_time]() mutable -> PassWork {
    PassWork work;
    auto paths = account->paths();
    if (!paths) return work;
    work.signed_in = true;
    work.employees_dir = paths->user_root / "employees";
    if (!last || *last != work.employees_dir) table.clear();  // another user, or the first pass
    work.store =
        std::make_shared<EmployeeStore>(work.employees_dir, employee_template_cache_root(paths->home_root));
    prune_clock_skew_table(*work.store, table);
    std::set<std::string> held;
    // Only deferrals whose retry time lies ahead hold their employee back. Those that have expired
    // stay in the table, because dispatch_one needs their attempt number if the occurrence is
    // deferred again.
    for (const auto& [id, entry] : table)
      if (entry.retry_at > pass_time) held.insert(id);
    work.claim =
        claim_due_occurrences(*work.store, pass_time, held, zone, [clock] { return clock->wall_now(); });
    work.table = std::move(table);
    return work;
  };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared) {  // only an exception of the blocking pool ends up here
    TLOG_WARN(kLogTarget, "[EmployeeScheduler] scan failed: {}", prepared.error().message());
    ++passes_;
    co_return;
  }
  PassWork work = std::move(*prepared);
  if (!work.signed_in) {
    ++passes_;
    co_return;
  }
  // Remembered only after a pass that got the account's paths, so a pass without them does not
  // clear the table on return of the same user.
  last_employees_dir_ = work.employees_dir;
  {
    std::lock_guard lock(table_mutex_);
    // Must come before the dispatches: dispatch_one edits skew_, and storing the table later would
    // overwrite those edits.
    skew_ = std::move(work.table);
  }
  // The pass's lines are its account's, on whatever thread each dispatch resumes.
  auto executor = logging::with_log_account(account->owner(), co_await boost::asio::this_coro::executor);
  // Each dispatch is awaited before the next starts. The claims are dispatched even when the scan
  // failed part-way, since their fire times have already moved on disk.
  for (auto& due : work.claim.due)
    co_await boost::asio::co_spawn(executor, dispatch_one(work.store, std::move(due), pass_time, account),
                                   boost::asio::use_awaitable_t<async::Executor>{});

  if (work.claim.failure) {
    logging::LogAccountEntry entered(std::make_shared<const std::string>(account->owner()));
    TLOG_WARN(kLogTarget, "[EmployeeScheduler] scan failed: {}", work.claim.failure->message());
    ++passes_;
    co_return;
  }
  {
    std::lock_guard lock(table_mutex_);
    // Clears deferrals that were due for a retry and were not renewed. One renewed in this pass
    // survives, as its retry time is at least 5 minutes after `pass_time`.
    std::erase_if(skew_, [&](const auto& entry) { return entry.second.retry_at <= pass_time; });
  }
  ++passes_;
}

async::Task<void> EmployeeScheduler::dispatch_one(std::shared_ptr<EmployeeStore> store, DueOccurrence due,
                                                  UtcTime pass_time,
                                                  std::shared_ptr<const storage::AccountHandle> account) {
  // These three are copied out first, because the record is moved into the dispatcher and the
  // later steps still need them.
  const std::string id = due.record.id;
  const UtcTime scheduled_for = due.scheduled_for;
  const UtcTime claimed_updated_at = due.record.updated_at.at;
  auto outcome = co_await dispatcher_->dispatch_employee(std::move(due.record), scheduled_for, std::nullopt,
                                                         catch_up_note(scheduled_for, due.occurrence_count),
                                                         EmployeeTriggerKind::Scheduled, {}, std::move(account));
  auto forget = [&] {
    std::lock_guard lock(table_mutex_);
    skew_.erase(id);
  };
  // Owns all it needs, including a share of the store, since it runs on the blocking pool. It is
  // moved away when used, and each path through this function uses it at most once.
  auto put_back = [store, id, scheduled_for, claimed_updated_at] {
    return restore_employee_occurrence(*store, id, scheduled_for, claimed_updated_at);
  };

  if (!outcome) {
    forget();
    TLOG_WARN(kLogTarget, "[EmployeeScheduler] dispatch failed for {}: {}", id, outcome.error().message());
    // The fire time goes back without an entry in the table, so no clock-skew pause holds the
    // employee at the next pass.
    auto restored = co_await async::run_blocking(std::move(put_back));
    if (!restored)
      TLOG_WARN(kLogTarget, "[EmployeeScheduler] restore failed occurrence failed for {}: {}", id,
                restored.error().full_text());
    else if (!*restored)
      TLOG_DEBUG(kLogTarget, "[EmployeeScheduler] skip stale failed occurrence for {}", id);
    co_return;
  }

  switch (outcome->kind) {
    case EmployeeDispatchOutcome::Kind::Started:
    // In both cases the claim stands: the record keeps its next fire time and any earlier deferral
    // is dropped.
    case EmployeeDispatchOutcome::Kind::AlreadyCompleted:
      forget();
      co_return;
    case EmployeeDispatchOutcome::Kind::Held: {
      forget();
      auto restored = co_await async::run_blocking(std::move(put_back));
      if (!restored)
        TLOG_WARN(kLogTarget, "[EmployeeScheduler] defer due failed for {}: {}", id,
                  restored.error().full_text());
      else if (!*restored)
        TLOG_DEBUG(kLogTarget, "[EmployeeScheduler] skip stale deferred occurrence for {}", id);
      co_return;
    }
    case EmployeeDispatchOutcome::Kind::Deferred:
      break;
  }

  auto restored = co_await async::run_blocking(std::move(put_back));
  if (!restored) {
    forget();
    TLOG_WARN(kLogTarget, "[EmployeeScheduler] defer clock-skew occurrence failed for {}: {}", id,
              restored.error().full_text());
    co_return;
  }
  if (!*restored) {
    forget();
    TLOG_DEBUG(kLogTarget, "[EmployeeScheduler] skip stale clock-skew occurrence for {}", id);
    co_return;
  }
  // The record is loaded again after the fire time went back, because prune_clock_skew_table
  // compares updated_at for equality. Noting the claim's stamp instead would drop the deferral as
  // soon as the record carried another one.
  auto reread = [store, id] { return load_employee(*store, id); };
  auto record = co_await async::run_blocking(std::move(reread));
  if (!record) {
    forget();
    TLOG_WARN(kLogTarget, "[EmployeeScheduler] read deferred clock-skew occurrence failed for {}: {}", id,
              record.error().full_text());
    co_return;
  }
  ClockSkewDeferral entry;
  entry.scheduled_for = scheduled_for;
  entry.record_updated_at = record->updated_at.at;
  {
    std::lock_guard lock(table_mutex_);
    // The attempt number grows only for the same fire time, so a different occurrence starts with
    // a short pause again. At the largest value it stays put instead of wrapping to 0.
    if (auto it = skew_.find(id); it != skew_.end() && it->second.scheduled_for == scheduled_for)
      entry.attempt = it->second.attempt == std::numeric_limits<std::uint32_t>::max()
                          ? it->second.attempt
                          : it->second.attempt + 1;
    // Counted from the pass time, the same clock reading that run_pass compares retry times with.
    entry.retry_at = pass_time + clock_skew_pause(entry.attempt);
    skew_[id] = entry;
  }
  TLOG_WARN(kLogTarget, "[EmployeeScheduler] clock skew deferred {} occurrence {}; retry after {}", id,
            scheduler_log_instant(scheduled_for), scheduler_log_instant(entry.retry_at));
}

async::Task<void> run_employee_scheduler(std::shared_ptr<const storage::UserPathsProvider> storage,
                                         std::shared_ptr<EmployeeDispatcher> dispatcher) {
  // The scheduler is a local of this coroutine and lives as long as its endless loop, which ends
  // only when the task is destroyed or an exception leaves it.
  EmployeeScheduler scheduler(std::move(storage), std::move(dispatcher));
  co_await scheduler.run();
}

}  // namespace tarvo::runtime::employee
