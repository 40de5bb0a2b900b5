#include "runtime/agenda/agenda_runner.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "common/async/interval.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "logging/log_account.h"
#include "logging/logging.h"
#include "runtime/agenda/agenda_store.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::agenda {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::agenda::runner";

}  // namespace

std::chrono::minutes agenda_deferral_delay(std::uint32_t attempts) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 3);
  return std::chrono::minutes(std::min<std::int64_t>(5LL << exponent, 30));
}

std::string agenda_log_instant(UtcTime t) { return format_utc_log_instant(t); }

bool is_agenda_item_due(const AgendaItem& item, UtcTime now) {
  if (item.status != AgendaStatus::Active || item.override_of) return false;
  if (!validate_agenda_item_fields(item)) return false;
  return item.next_fire_at && item.next_fire_at->value <= now;
}

Result<std::vector<AgendaItem>> collect_due_agenda_items(const std::filesystem::path& user_root, UtcTime now,
                                                         const async::Clock& clock) {
  const AgendaStore store = agenda_store_at(user_root, clock);
  std::vector<AgendaItem> due;
  {
    auto lock = store.lock();
    auto items = list_agenda_items_locked(store, lock);
    if (!items) return fail(items.error());
    for (auto& item : *items)
      if (is_agenda_item_due(item, now)) due.push_back(std::move(item));
    note_agenda_pass_locked(store, lock, now);
  }
  return due;
}

AgendaRunner::AgendaRunner(std::shared_ptr<const storage::UserPathsProvider> storage,
                           std::shared_ptr<AgendaRunExecutor> executor, async::Clock& clock)
    : storage_(std::move(storage)), executor_(std::move(executor)), clock_(&clock) {}

async::Task<void> AgendaRunner::run() {
  async::Interval timer(kPeriod, async::MissedTicks::Burst, *clock_);
  for (;;) {
    co_await timer.tick();
    co_await run_pass();
  }
}

async::Task<void> AgendaRunner::run_pass() {
  // The wall clock is read once: every decision of the pass and every start instant uses this reading.
  const UtcTime now = clock_->wall_now();
  // The account is taken once: the listing and every firing of the pass are that account's, whoever signs
  // in meanwhile. The listing is file work: off the I/O thread. (Named before the await: g++ 12 mishandles a
  // capturing lambda temporary inside a co_await.)
  std::shared_ptr<const storage::AccountHandle> account = storage_->account_handle();
  if (!account) {  // nobody signed in
    ++passes_;
    co_return;
  }
  auto list = [account, clock = clock_, now]() -> Result<std::vector<AgendaItem>> {
    return collect_due_agenda_items(account->user_root(), now, *clock);
  };
  auto input = co_await async::run_blocking(std::move(list));
  // The pass's lines are its account's, also once another has signed in.
  const auto tag = std::make_shared<const std::string>(account->owner());
  if (!input) {
    logging::LogAccountEntry entered(tag);
    TLOG_WARN(kLogTarget, "agenda runner tick failed: {}", input.error().message());
    ++passes_;
    co_return;
  }
  auto& due = *input;
  const std::filesystem::path& user_root = account->user_root();
  if (!last_user_root_ || *last_user_root_ != user_root) deferrals_.clear();
  last_user_root_ = user_root;

  for (auto& item : due) {
    // The account left during the pass: the rest of its items wait for its next sign-in, unspent.
    if (account->left()) break;
    const UtcTime planned = item.next_fire_at->value;
    const UtcTime stamp = item.updated_at.value;
    std::optional<AgendaDeferral> previous;
    if (auto it = deferrals_.find(item.id); it != deferrals_.end()) {
      if (it->second.planned == planned && it->second.item_stamp == stamp) {
        if (now < it->second.retry_at) continue;
        previous = it->second;
      } else {
        deferrals_.erase(it);  // rescheduled or edited since the refusal
      }
    }
    const std::string id = item.id;
    AgendaRunOutcome outcome =
        co_await executor_->start_run(std::move(item), planned, ScheduleTrigger::Scheduled, now, account);
    switch (outcome.kind) {
      case AgendaRunOutcome::Kind::Started:
        deferrals_.erase(id);
        break;
      case AgendaRunOutcome::Kind::Deferred: {
        AgendaDeferral entry;
        entry.planned = planned;
        entry.item_stamp = stamp;
        entry.attempts =
            previous ? (previous->attempts == UINT32_MAX ? UINT32_MAX : previous->attempts + 1) : 1;
        entry.retry_at = now + agenda_deferral_delay(entry.attempts);
        deferrals_[id] = entry;
        logging::LogAccountEntry entered(tag);
        TLOG_WARN(kLogTarget, "agenda clock skew deferred {} occurrence {}; retry after {}", id,
                  agenda_log_instant(planned), agenda_log_instant(entry.retry_at));
        break;
      }
      case AgendaRunOutcome::Kind::Failed: {
        deferrals_.erase(id);
        logging::LogAccountEntry entered(tag);
        TLOG_WARN(kLogTarget, "agenda dispatch failed for {}: {}", id, outcome.text);
        break;
      }
    }
  }
  std::erase_if(deferrals_, [&](const auto& entry) { return entry.second.retry_at <= now; });
  ++passes_;
}

}  // namespace tarvo::runtime::agenda
