/*
 * Runs the endless loop that decides when a sync cycle starts, which kind it is and what is
 * reported afterwards. PeriodicSchedule holds only deadlines: the loop sleeps until the nearest
 * one or a wake-up, lets choose pick one cycle, runs it and feeds the outcome back through failed
 * or succeeded. The scope generation marks the active account; when it changes, the schedule is
 * reset and the status rebuilt from stored state before any cycle runs. The count of consecutive
 * failures lives in the recorded status, from which each cycle reads it back.
 */
#include "server/cloud_sync/periodic_sync.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/notify.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "logging/telemetry.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/reconcile_items.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_reporting.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "storage/tarvo_home.h"

namespace tarvo::server::cloud_sync {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "app_lib::server::cloud_sync";
constexpr auto kRemotePoll = 900s;
constexpr auto kFullReconcile = 3600s;
constexpr auto kIdleDelay = 120s;

// An absent text becomes an explicit null, so the diagnostic record keeps the same set of keys.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::uint64_t elapsed_ms(async::Clock& clock, async::Clock::MonoTime start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  // Clamped before the cast, since a negative count would turn into a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What waits in the account's stored state at start: each pending upload named with the time left of its
// settle time, counted from when its change was first seen (kept in the state), not from this start.
struct StoredWaiting {
  std::vector<WaitingSyncItem> items;
  std::optional<std::chrono::seconds> soonest;  // the first ready, none without pending uploads
};

StoredWaiting stored_waiting(const SyncState& state, std::uint64_t now_ms) {
  StoredWaiting out;
  std::vector<std::string> keys;
  for (const auto& [key, upload] : state.pending_uploads) keys.push_back(key);
  // The waiting list comes out in key order, whatever order the state holds the uploads in.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const PendingUpload& upload = state.pending_uploads.at(key);
    const auto category = item_key_category(key);
    const std::uint64_t window = stability_window_ms(category);
    // A first-seen time later than now, as after the clock was set back, counts as no quiet time;
    // the unsigned subtraction would wrap otherwise.
    const std::uint64_t quiet = now_ms > upload.stable_since_at_ms ? now_ms - upload.stable_since_at_ms : 0;
    const std::uint64_t left_ms = quiet < window ? window - quiet : 0;
    // Rounded up, so that the first cycle does not come before the window has passed. With a
    // window of 300000 ms and 120500 ms of quiet, 179500 ms are left, which gives 180 seconds and,
    // below, 3 minutes.
    const std::uint64_t seconds = (left_ms + 999) / 1000;
    const std::chrono::seconds left(static_cast<std::int64_t>(seconds));
    if (!out.soonest || left < *out.soonest) out.soonest = left;
    const bool deletion = upload.fingerprint == kDeletedFingerprint;
    const SyncItemKind* kind = find_sync_item_kind(category);
    const std::string label = kind != nullptr && !kind->label.empty() ? std::string(kind->label) : "文件";
    // The text names at least one minute, even for an upload whose wait is already over.
    const std::uint64_t minutes = std::max<std::uint64_t>(1, (seconds + 59) / 60);
    // Skips the category and its line feed. The size test covers a key that is the category alone,
    // where substr would start past the end and throw.
    const std::string logical_key = key.size() > category.size() ? key.substr(category.size() + 1) : "";
    out.items.push_back(WaitingSyncItem{std::string(category), logical_key, "", seconds,
                                        label + (deletion ? "刚删除" : "刚改过") + "，约 " +
                                            std::to_string(minutes) + " 分钟后" +
                                            (deletion ? "在云端删除" : "上传")});
  }
  return out;
}

// The status of the account now active, in its stored mode (none stored: no summary), with the uploads that
// still wait counted pending; nothing while nobody is signed in. Answers when the first cycle is due: at the
// soonest pending upload's end of wait, and at once when the last run's failure came back (so its badge
// goes as soon as the cloud answers again).
async::Task<std::optional<std::chrono::seconds>> reset_sync_status_for_account(
    std::shared_ptr<storage::CurrentUserStorage> storage, std::uint64_t generation) {
  struct Stored {
    std::optional<Preferences> preferences;
    StoredWaiting waiting;
    bool failure_kept = false;
  };
  // The last run's failure comes back with the account: a restart does not make a failed run look done.
  auto stored = [storage, generation]() -> Stored {
    // Has to run before run_failure is asked below, because that call reads the status this one
    // fills.
    restore_run_failure_once(*storage, generation);
    Stored out;
    out.failure_kept = cloud_sync_status().run_failure(generation).has_value();
    auto paths = storage->paths();
    // Without paths there are no preferences either, so no summary is recorded, but a restored
    // failure still makes the first cycle due at once.
    if (!paths) return out;
    out.preferences = parse_sync_preferences(paths->user_root);
    const SyncState state = read_sync_state(sync_state_file(paths->user_root));
    out.waiting = stored_waiting(state, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix_millis())));
    return out;
  };
  // Signed out there is no account to record for: the status stays blank (mode and time null).
  if (!storage->current_user_key()) co_return std::nullopt;
  auto found = co_await async::run_blocking(std::move(stored));
  if (!found) co_return std::nullopt;
  std::optional<SyncCycleSummary> summary;
  if (found->preferences) {
    summary = idle_sync_summary(found->preferences->mode);
    summary->pending_item_count = found->waiting.items.size();
    summary->waiting_items = found->waiting.items;
  }
  // Recording zero failures also starts the back-off afresh for this account, as the loop reads
  // its count from the status.
  record_sync_status(generation, std::move(summary), 0, std::nullopt);
  if (found->failure_kept) co_return 0s;
  co_return found->waiting.soonest;
}

// The run failure as the status now holds it, kept with the account (removed when there is none).
async::Task<void> keep_run_failure(std::shared_ptr<storage::CurrentUserStorage> storage,
                                   std::uint64_t generation) {
  // The worker's result is dropped, so a failure to keep the note does not end the sync loop.
  auto keep = [storage, generation] { keep_run_failure_with_account(*storage, generation); };
  (void)co_await async::run_blocking(std::move(keep));
}

}  // namespace

const char* sync_kind_text(SyncKind kind) {
  // There is no default case, which lets the compiler warn when an enumerator is added without a
  // text; the return below the switch covers values outside the enum.
  switch (kind) {
    case SyncKind::full_reconcile:
      return "full_reconcile";
    case SyncKind::idle_full:
      return "idle_full";
    case SyncKind::remote_only:
      return "remote_only";
  }
  return "full_reconcile";
}

const char* sync_trigger_text(SyncTrigger trigger) {
  switch (trigger) {
    case SyncTrigger::full_reconcile:
      return "full_reconcile";
    case SyncTrigger::idle:
      return "idle";
    case SyncTrigger::retry:
      return "retry";
    case SyncTrigger::foreground_remote:
      return "foreground_remote";
  }
  return "retry";
}

std::chrono::seconds retry_backoff(std::uint32_t failures) {
  // Failures are counted from 1 when they get here. The wait stops growing at an hour, the same
  // span as kFullReconcile.
  if (failures <= 1) return 300s;
  if (failures == 2) return 900s;
  if (failures == 3) return 1800s;
  return 3600s;
}

void PeriodicSchedule::reset(Instant now) {
  remote_poll = now + kRemotePoll;
  full_reconcile = now + kFullReconcile;
  // Neither a pending idle run nor a retry outlives the reset, so an account does not inherit the
  // back-off of the one before.
  idle.reset();
  retry.reset();
  retry_kind = SyncKind::full_reconcile;
}

void PeriodicSchedule::wake_up(Instant now) {
  const Instant at = now + kIdleDelay;
  // A wake-up can bring the idle run nearer but not push it back. Wake-ups at 0, 50 and 100
  // seconds lead to one run at 120, so steady changes cannot postpone it forever.
  if (!idle || *idle > at) idle = at;
}

PeriodicSchedule::Instant PeriodicSchedule::next_deadline() const {
  // These two deadlines are set at all times, so there is a next one even with neither idle nor
  // retry planned.
  Instant next = std::min(remote_poll, full_reconcile);
  if (idle) next = std::min(next, *idle);
  if (retry) next = std::min(next, *retry);
  return next;
}

std::optional<PeriodicSchedule::Choice> PeriodicSchedule::choose(Instant now) {
  // The poll is armed again even when a stronger trigger wins below; otherwise a poll due at the
  // same moment would follow right behind that cycle.
  const bool poll_due = remote_poll <= now;
  if (poll_due) remote_poll = now + kRemotePoll;
  // Tested first because a full reconcile stands in for the idle run and the retry as well, which
  // are therefore dropped.
  if (full_reconcile <= now) {
    full_reconcile = now + kFullReconcile;
    idle.reset();
    retry.reset();
    return Choice{SyncTrigger::full_reconcile, SyncKind::full_reconcile};
  }
  // A retry that is still planned stays in place here; the outcome of the idle cycle then replaces
  // or clears it.
  if (idle && *idle <= now) {
    idle.reset();
    return Choice{SyncTrigger::idle, SyncKind::idle_full};
  }
  // Runs the stored kind, so a failed poll is tried again as a poll and not as a full cycle.
  if (retry && *retry <= now) {
    retry.reset();
    return Choice{SyncTrigger::retry, retry_kind};
  }
  if (poll_due) return Choice{SyncTrigger::foreground_remote, SyncKind::remote_only};
  return std::nullopt;
}

void PeriodicSchedule::due_in(Instant now, std::chrono::seconds delay) {
  const Instant at = now + delay;
  // An earlier retry stands together with its kind; only a later one is brought forward, and it
  // then becomes a full reconcile.
  if (!retry || *retry > at) {
    retry = at;
    retry_kind = SyncKind::full_reconcile;
  }
}

void PeriodicSchedule::failed(Instant now, std::uint32_t failures, SyncKind kind) {
  // Replaces whatever retry was planned, even an earlier one, so the back-off for the current
  // count holds.
  retry = now + retry_backoff(failures);
  retry_kind = kind;
}

void PeriodicSchedule::succeeded(Instant now, bool changed, bool deferred,
                                 std::optional<std::chrono::seconds> pending_delay) {
  // A deferred cycle that moved nothing plans no quick follow-up, as it would likely meet the same
  // obstacle and repeat at every settle time. The idle, poll and full deadlines still stand.
  // Deferred with changes and a delay of 300 seconds, it does come back after five minutes.
  if ((!changed && deferred) || !pending_delay) {
    retry.reset();
    return;
  }
  retry = now + *pending_delay;
  retry_kind = SyncKind::full_reconcile;
}

std::optional<std::chrono::seconds> next_pending_upload_delay(const storage::CurrentUserStorage& storage) {
  auto paths = storage.paths();
  if (!paths) return std::nullopt;
  const SyncState state = read_sync_state(sync_state_file(paths->user_root));
  // No delay makes succeeded clear the retry, so an empty queue causes no extra cycles.
  if (state.pending_uploads.empty()) return std::nullopt;
  // The soonest a pending upload settles; one of a category no record names waits the longest.
  std::chrono::seconds delay = 300s;
  // The whole settle time is taken, not what is left of it as in stored_waiting. The starting
  // value also acts as a cap: a kind that settles more slowly than 300 seconds does not lengthen
  // the delay.
  for (const auto& [key, upload] : state.pending_uploads)
    if (const SyncItemKind* kind = find_sync_item_kind(item_key_category(key)))
      delay = std::min(delay, kind->settle_time);
  return delay;
}

async::Task<void> run_cloud_storage_periodic_sync(SyncCycleContext context, PeriodicSyncHooks hooks,
                                                  async::Clock& clock) {
  auto storage = context.storage;
  PeriodicSchedule schedule(clock.now());
  std::uint64_t generation = storage->scope_generation();
  // Capturing by reference holds because `hooks` is a coroutine parameter and lives in the same
  // frame as this lambda.
  auto publish = [&hooks](std::uint64_t g) {
    if (hooks.on_status_changed) hooks.on_status_changed(sync_status_value(g));
  };
  if (auto first = co_await reset_sync_status_for_account(storage, generation)) schedule.due_in(clock.now(), *first);
  publish(generation);
  for (;;) {
    // A deadline that passed during the last cycle would give a negative span; clamped to zero, it
    // falls due at once.
    const auto wait =
        std::max<async::Duration>(async::Duration::zero(), schedule.next_deadline() - clock.now());
    auto woke = co_await async::with_timeout(cloud_sync_wakeup().notified(), wait, clock);
    const auto now = clock.now();
    // The account may have changed during the sleep, so this is checked before the wake-up or the
    // deadline is acted on.
    const std::uint64_t current = storage->scope_generation();
    const bool account_changed = current != generation;
    if (account_changed) {
      // Must come before due_in, because the reset clears the retry that due_in sets.
      schedule.reset(now);
      generation = current;
      if (auto first = co_await reset_sync_status_for_account(storage, generation)) schedule.due_in(now, *first);
      publish(generation);
    }
    // A wake-up only sets the idle deadline; the cycle itself runs on a later turn, when the wait
    // times out.
    if (woke) {
      schedule.wake_up(now);
      continue;
    }
    // The deadline that ended this wait belonged to the previous account, so the loop waits again
    // on the new schedule.
    if (account_changed) continue;
    // Asked even while nobody is signed in, because choose also moves the due deadlines on.
    // Skipping it would leave one in the past, and the loop would spin without sleeping.
    auto choice = schedule.choose(now);
    if (!choice || !storage->current_user_key()) continue;

    clear_lease_heartbeats_on_account_switch(generation);
    const bool any_active = cloud_sync_activity_registry().any_client_active();
    SyncCycleOptions options;
    options.idle_full = choice->kind == SyncKind::idle_full;
    options.remote_only = choice->kind == SyncKind::remote_only;
    // With no active client the cycle is narrowed: a poll only probes, and a full or idle cycle
    // only sends. At most one of the two flags is set, and neither while a client is active.
    options.probe_only = options.remote_only && !any_active;
    options.outbound_only = !options.remote_only && !any_active;
    json status = sync_status_value(generation);
    std::uint32_t failures = status.value("consecutiveFailures", 0u);
    // The id ties the started record to the completed or failed one and to the log lines of the
    // same cycle.
    const std::string cycle_id = new_uuid_v4_text();
    const auto start = clock.now();
    const char* trigger = sync_trigger_text(choice->trigger);
    const char* kind = sync_kind_text(choice->kind);
    json started{{"cycleId", cycle_id},
                 {"outboundOnly", options.outbound_only},
                 {"probeOnly", options.probe_only},
                 {"syncKind", kind},
                 {"trigger", trigger}};
    co_await record_sync_diagnostic(logging::telemetry::diagnostic_entry_with_payload(
        logging::telemetry::diagnostic_entry_new("cloud_sync.periodic.started"), std::move(started)));
    TLOG_DEBUG(kTarget,
               "[cloud-sync] cycle started: cycle_id={} trigger={} kind={} probe_only={} outbound_only={}",
               cycle_id, trigger, kind, options.probe_only, options.outbound_only);
    auto cycle = co_await cloud_sync_cycle(context, options);
    const auto end = clock.now();
    if (!cycle) {
      // Stops at the largest value, since wrapping round to 0 would bring back the shortest
      // back-off.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      const auto& gateway = cycle.error().gateway;
      const auto stage = failure_stage_of(cycle.error().error);
      auto entry = logging::telemetry::diagnostic_entry_new("cloud_sync.periodic.failed");
      entry.ok = false;
      entry.duration_ms = elapsed_ms(clock, start);
      json failed{{"consecutiveFailures", failures},
                  {"cycleId", cycle_id},
                  {"failureStage", optional_json(stage)},
                  {"gatewayCode", gateway ? optional_json(gateway->code) : json(nullptr)},
                  {"gatewayStatus", gateway ? json(gateway->status) : json(nullptr)},
                  {"serverRequestId", gateway ? optional_json(gateway->request_id) : json(nullptr)},
                  {"syncKind", kind},
                  {"trigger", trigger}};
      co_await record_sync_diagnostic(
          logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(failed)));
      // Counted from the end of the cycle, so a long failing cycle does not use up its own waiting
      // time.
      schedule.failed(end, failures, choice->kind);
      // The last error is the user's sentence, as the badge says it; the raw text stays in the details.
      auto note = sync_failure_note(cycle.error());
      // The message is read here and moved away by the next call, so these two lines cannot change
      // places.
      record_sync_status(generation, std::nullopt, failures, note.message);
      note_sync_run_failure(generation, std::move(note.message), std::move(note.details));
      // Follows the note above because it stores the failure as the status holds it at that
      // moment.
      co_await keep_run_failure(storage, generation);
      publish(generation);
      TLOG_WARN(kTarget,
                "[cloud-sync] periodic sync skipped: cycle_id={} failure_stage={} gateway_status={} "
                "gateway_code={} "
                "server_request_id={}",
                cycle_id, stage.value_or("unknown"),
                gateway ? std::to_string(gateway->status) : std::string("none"),
                gateway && gateway->code ? *gateway->code : std::string("none"),
                gateway && gateway->request_id ? *gateway->request_id : std::string("none"));
      continue;
    }
    const SyncCycleSummary& summary = *cycle;
    auto entry = logging::telemetry::diagnostic_entry_new("cloud_sync.periodic.completed");
    entry.ok = true;
    entry.duration_ms = elapsed_ms(clock, start);
    // Missing disk space is named ahead of activity when a deferred cycle reports both.
    const char* deferred_reason = !summary.deferred                  ? "none"
                                  : summary.missing_space_bytes != 0 ? "disk_space"
                                                                     : "activity";
    json completed = sync_cycle_diagnostic_counts(summary);
    completed.update(json{{"busyItemCount", summary.busy_item_count},
                          {"cycleId", cycle_id},
                          {"deferredReason", deferred_reason},
                          {"missingSpaceBytes", summary.missing_space_bytes},
                          {"syncKind", kind},
                          {"trigger", trigger}});
    co_await record_sync_diagnostic(
        logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(completed)));
    // Conflicts and skipped items do not count as a change; only data that was moved or deleted
    // does.
    const bool changed = summary.uploaded_item_count != 0 || summary.downloaded_item_count != 0 ||
                         summary.deleted_item_count != 0;
    auto pending_delay = [storage] { return next_pending_upload_delay(*storage); };
    auto delay = co_await async::run_blocking(std::move(pending_delay));
    // If the worker itself fails, this is treated like an empty queue and the retry is cleared.
    schedule.succeeded(end, changed, summary.deferred, delay ? *delay : std::nullopt);
    if (changed) {
      if (hooks.on_cycle_applied) hooks.on_cycle_applied(summary);
      TLOG_DEBUG(kTarget, "[cloud-sync] uploaded={} downloaded={} conflicts={}", summary.uploaded_item_count,
                 summary.downloaded_item_count, summary.conflict_item_count);
    }
    // A cycle can finish and still have left items out. These are shown as a run failure, yet the
    // failure count is recorded as 0 below, so no back-off follows.
    if (summary.skipped_items.empty()) {
      clear_sync_run_failure(generation);
    } else {
      note_sync_run_failure(generation, skipped_items_text(summary.skipped_items),
                            skipped_items_details(summary.skipped_items));
    }
    co_await keep_run_failure(storage, generation);
    record_sync_status(generation, summary, 0, std::nullopt);
    // Comes last because publish builds its value from the status recorded just before.
    publish(generation);
  }
}

}  // namespace tarvo::server::cloud_sync
