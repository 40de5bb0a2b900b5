/*
 * Keeps the latest activity report of each client and answers from these whether the sync may
 * write now. Reports enter through `report`, give way to ones with a higher sequence, and expire
 * by the monotonic clock; questions go through with_pruned, which takes the lock and drops expired
 * reports first. An exception under the lock poisons the registry, after which key_idle and
 * can_apply_remote_now refuse. Lease tables, reached through hooks, are a second reason to refuse.
 * The free functions at the end use one process-wide registry.
 */
#include "server/cloud_sync/cloud_sync_activity.h"

#include <algorithm>
#include <exception>

#include "common/async/notify.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "server/cloud_sync/sync_item_kind.h"

namespace tarvo::server::cloud_sync {

namespace {

constexpr std::uint64_t kActiveLimitSeconds = 60;
constexpr std::uint64_t kHoldingLimitSeconds = 300;
// Judging idleness has its own windows, apart from the expiry limits above. An active client's
// report is taken at its word below 20 seconds, counts as not idle from 20 up to 60, and is
// ignored from 60 on.
constexpr std::uint64_t kIdleIgnoredAfterSeconds = 60;
constexpr std::uint64_t kUnsureAfterSeconds = 20;
constexpr std::uint64_t kRecentInputMillis = 30'000;

// An inactive client that still holds work keeps its report longer, so sync does not run over that work
// while its window is in the background.
std::uint64_t limit_of(const CloudSyncActivity& report) {
  const bool holding = !report.busy_resources.empty() || report.tool_or_task_running ||
                       report.sharing_restoring_or_choosing_file;
  return !report.client_active && holding ? kHoldingLimitSeconds : kActiveLimitSeconds;
}

bool same_resources(const std::vector<CloudSyncBusyResource>& a,
                    const std::vector<CloudSyncBusyResource>& b) {
  return a == b;  // count, order and bytes
}

bool shows_activity(const CloudSyncActivity& r) {
  return r.is_composing || r.draft_present || r.model_responding || r.tool_or_task_running ||
         r.awaiting_approval_or_clarification || r.sharing_restoring_or_choosing_file ||
         r.current_content_editing || r.modal_open;
}

}  // namespace

// Builds the same "category\nkey" form as an item key, so claims compare directly: " conversation
// " with "c1 " gives "conversation\nc1".
std::optional<std::string> busy_resource_key(const CloudSyncBusyResource& resource) {
  const std::string_view category = unicode::trim(resource.category);
  const std::string_view key = unicode::trim(resource.logical_key);
  // Only an item the sync carries can be claimed.
  if (find_sync_item_kind(category) == nullptr) return std::nullopt;
  // The limit counts Unicode scalars, not bytes, and is applied after trimming.
  if (key.empty() || unicode::scalar_count(key) > kBusyResourceKeyLimit) return std::nullopt;
  std::string out(category);
  out += '\n';
  out += key;
  return out;
}

// A running tool or task, or open sharing, restoring or file choosing, blocks every key. A busy
// resource blocks only the item it names and items that list it as related; a claim that yields no
// key is passed over.
bool activity_allows_key(const CloudSyncActivity& report, std::string_view item_key,
                         const std::vector<std::string>& related_keys) {
  if (report.tool_or_task_running) return false;
  for (const auto& resource : report.busy_resources) {
    auto claimed = busy_resource_key(resource);
    if (!claimed) continue;
    if (*claimed == item_key) return false;
    if (std::find(related_keys.begin(), related_keys.end(), *claimed) != related_keys.end()) return false;
  }
  return !report.sharing_restoring_or_choosing_file;
}

ActivityClocks ActivityClocks::system() {
  ActivityClocks clocks;
  // Report ages use the steady clock, so setting the system time neither expires nor prolongs
  // them. Wall time serves only for comparison with last_input_at.
  clocks.monotonic = [] { return std::chrono::steady_clock::now(); };
  clocks.wall_millis = []() -> std::uint64_t {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
  };
  return clocks;
}

CloudSyncActivityRegistry::CloudSyncActivityRegistry(ActivityClocks clocks, async::Notify* wakeup)
    : clocks_(std::move(clocks)), wakeup_(wakeup) {}

std::uint64_t CloudSyncActivityRegistry::age_seconds(const Entry& entry,
                                                     std::chrono::steady_clock::time_point now) const {
  // Keeps a time point before acceptance from wrapping to a huge unsigned age. Whole seconds are
  // counted, so 59.9 seconds is still 59.
  if (now <= entry.accepted) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - entry.accepted).count());
}

// The caller holds mutex_, as for evaluate_user_idle_locked.
void CloudSyncActivityRegistry::prune_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (age_seconds(it->second, now) >= limit_of(it->second.report)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// One active client can make the answer false; with no report left to judge, the user counts as
// idle. With a fresh report that shows no activity, input 12,000 ms ago means not idle, and input
// 30,000 ms ago means idle.
bool CloudSyncActivityRegistry::evaluate_user_idle_locked(std::chrono::steady_clock::time_point now) const {
  const std::uint64_t wall = clocks_.wall_millis();
  for (const auto& [id, entry] : entries_) {
    const std::uint64_t age = age_seconds(entry, now);
    if (age >= kIdleIgnoredAfterSeconds || !entry.report.client_active) continue;
    if (age >= kUnsureAfterSeconds || shows_activity(entry.report)) return false;
    if (entry.report.last_input_at) {
      // An input stamped in the future counts as input just now.
      const std::uint64_t since = wall > *entry.report.last_input_at ? wall - *entry.report.last_input_at : 0;
      if (since < kRecentInputMillis) return false;
    }
  }
  return true;
}

// Runs `work` under mutex_ on freshly pruned entries. None means the registry is poisoned, by this
// call or an earlier one, and each caller then picks its own fallback.
template <class Work>
auto CloudSyncActivityRegistry::with_pruned(Work work) -> std::optional<decltype(work())> {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    prune_locked(clocks_.monotonic());
    return work();
  } catch (const std::exception& e) {
    // Like a lock whose holder failed: the registry answers no more questions.
    poisoned_ = true;
    TLOG_ERROR("cloud_sync", "[cloud-sync] activity registry failed while locked: {}", e.what());
    return std::nullopt;
  }
}

// Called from `work` with mutex_ held, so the lock order is mutex_ first, then hooks_mutex_, the
// same as in clear_on_account_switch. The hook runs under both and must not call back into the
// registry. A hook that is not set counts as no leases.
bool CloudSyncActivityRegistry::leases_registered() {
  std::lock_guard lock(hooks_mutex_);
  return lease_tables_.any_registered && lease_tables_.any_registered();
}

void CloudSyncActivityRegistry::set_lease_tables(LeaseTableHooks hooks) {
  std::lock_guard lock(hooks_mutex_);
  lease_tables_ = std::move(hooks);
}

// Clears once per generation: later calls with the same number return early, so reports stored
// since the switch survive.
void CloudSyncActivityRegistry::clear_on_account_switch(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (poisoned_ || seen_generation_ == generation) return;
  entries_.clear();
  {
    std::lock_guard hooks(hooks_mutex_);
    if (lease_tables_.clear) lease_tables_.clear();
  }
  // Starting from not idle makes the next report that finds the user idle count as a change.
  user_idle_.store(false);
  seen_generation_ = generation;
}

CloudSyncActivityRegistry::Outcome CloudSyncActivityRegistry::report(CloudSyncActivity activity,
                                                                     std::uint64_t generation) {
  if (activity.client_id.empty()) return {};
  // Comes before the report is stored, or the clearing would drop the new account's first report.
  // It takes mutex_ itself, so it stays outside with_pruned.
  clear_on_account_switch(generation);
  auto judged = with_pruned([&]() -> Outcome {
    Outcome out;
    const auto now = clocks_.monotonic();
    auto it = entries_.find(activity.client_id);
    if (it == entries_.end()) {
      // Also the case for a client whose last report has expired: its sequence may then start
      // again at any number.
      out.significant = true;
    } else if (it->second.report.sequence >= activity.sequence) {
      return out;  // stale: nothing changes, no wake-up
    } else {
      // Becoming active or changing the busy list is significant, even if the list is only
      // reordered. Going inactive with the same list is not.
      out.significant = (activity.client_active && !it->second.report.client_active) ||
                        !same_resources(activity.busy_resources, it->second.report.busy_resources);
    }
    // Copied out because the next line moves `activity`, its client_id included.
    const std::string id = activity.client_id;
    entries_.insert_or_assign(id, Entry{std::move(activity), now});
    out.stored = true;
    const bool idle = evaluate_user_idle_locked(now);
    // The exchange finds the step from not idle to idle, so a user who stays idle does not cause a
    // wake-up with every report.
    const bool was_idle = user_idle_.exchange(idle);
    out.woke = out.significant || (idle && !was_idle);
    return out;
  });
  if (!judged) return {};
  // Sent after the lock is released, so the woken loop can read the registry at once.
  if (judged->woke) (wakeup_ ? *wakeup_ : cloud_sync_wakeup()).notify_one();
  return *judged;
}

bool CloudSyncActivityRegistry::tool_or_task_running() {
  auto running = with_pruned([&] {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& e) { return e.second.report.tool_or_task_running; });
  });
  // When the registry cannot answer, a tool or task is assumed to be running.
  return running.value_or(true);
}

std::set<std::string> CloudSyncActivityRegistry::busy_resource_keys() {
  auto keys = with_pruned([&] {
    std::set<std::string> out;
    for (const auto& [id, entry] : entries_)
      for (const auto& resource : entry.report.busy_resources)
        if (auto key = busy_resource_key(resource)) out.insert(std::move(*key));
    return out;
  });
  // A poisoned registry also gives an empty set, so emptiness alone does not prove that nothing is
  // claimed; key_idle refuses in that state.
  return keys.value_or(std::set<std::string>());
}

bool CloudSyncActivityRegistry::key_idle(std::string_view item_key,
                                         const std::vector<std::string>& related_keys) {
  auto idle = with_pruned([&] {
    if (leases_registered()) return false;
    // With no leases and no reports this is true, so without any known client the item may be
    // written.
    return std::all_of(entries_.begin(), entries_.end(), [&](const auto& e) {
      return activity_allows_key(e.second.report, item_key, related_keys);
    });
  });
  return idle.value_or(false);
}

// Coarser than key_idle: claimed resources and open file choosing are not looked at, so true here
// does not yet admit a particular item.
bool CloudSyncActivityRegistry::can_apply_remote_now() {
  auto allowed = with_pruned([&] {
    if (leases_registered()) return false;
    return std::none_of(entries_.begin(), entries_.end(),
                        [](const auto& e) { return e.second.report.tool_or_task_running; });
  });
  return allowed.value_or(false);
}

bool CloudSyncActivityRegistry::any_client_active() {
  auto active = with_pruned([&] {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& e) { return e.second.report.client_active; });
  });
  return active.value_or(false);
}

// Counts what is left after pruning, so the number can fall without any new report.
std::size_t CloudSyncActivityRegistry::size() {
  return with_pruned([&] { return entries_.size(); }).value_or(0);
}

CloudSyncActivityRegistry& cloud_sync_activity_registry() {
  static CloudSyncActivityRegistry registry;
  return registry;
}

void clear_lease_heartbeats_on_account_switch(std::uint64_t generation) {
  cloud_sync_activity_registry().clear_on_account_switch(generation);
}

std::set<std::string> collect_busy_resource_keys() {
  return cloud_sync_activity_registry().busy_resource_keys();
}

bool can_apply_remote_now() { return cloud_sync_activity_registry().can_apply_remote_now(); }

}  // namespace tarvo::server::cloud_sync
