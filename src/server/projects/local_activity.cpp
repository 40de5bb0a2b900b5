/*
 * Counts running local work and busy pairs in two separately locked registries and wakes the sync
 * once both are empty. An operation first checks the account generation through the client table,
 * then changes its registry under that registry's lock. Those that remove work look at both
 * registries after the lock is released, and may then call the wake function. The tracker forwards
 * calls with a generation read at that moment. The constructor hooks both registries into the
 * client table, which can clear them or ask whether they hold work.
 */
#include "server/projects/local_activity.h"

#include <limits>
#include <mutex>

#include "common/async/notify.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::projects {

// Runs `work` under the exclusive lock and returns true if it ran. An exception may leave the
// state half changed, so it marks the registry poisoned for good and goes on to the caller. The
// lock is gone on return, which lets callers go on to wake_if_idle, where the same mutex is locked
// again.
template <class State, class Work>
bool LocalActivityRegistries::write(Guarded<State>& registry, Work work) {
  std::unique_lock lock(registry.mutex);
  if (registry.poisoned) return false;
  try {
    work(registry.state);
  } catch (...) {
    registry.poisoned = true;
    throw;
  }
  return true;
}

template <class State>
bool LocalActivityRegistries::non_empty(const Guarded<State>& registry) {
  std::shared_lock lock(registry.mutex);
  // Poison counts as non-empty, so one poisoned registry keeps wake_if_idle from ever calling the
  // wake function.
  return registry.poisoned || !registry.state.empty();
}

LocalActivityRegistries::LocalActivityRegistries(cloud_sync::CloudSyncActivityRegistry& clients,
                                                 std::function<void()> wake)
    : clients_(clients), wake_(std::move(wake)) {
  // Both hooks capture `this`, so the destructor has to replace them before the registries go
  // away.
  clients_.set_lease_tables(
      cloud_sync::LeaseTableHooks{[this] { clear_all(); }, [this] { return has_local_activity() || has_busy_pairs(); }});
}

LocalActivityRegistries::~LocalActivityRegistries() { clients_.set_lease_tables({}); }

// A poisoned registry stays poisoned and keeps its contents here, because write refuses it.
// Nothing is woken from this path.
void LocalActivityRegistries::clear_all() {
  // Under the client table's lock: the counted activities first, then the busy pairs.
  write(activities_, [](auto& map) { map.clear(); });
  write(busy_pairs_, [](auto& set) { set.clear(); });
}

void LocalActivityRegistries::reset_activity_on_account_switch(std::uint64_t generation) {
  clients_.clear_on_account_switch(generation);
}

// The two checks lock one after the other, so new work may begin between them or just after. A
// wake is a hint, not a promise of idleness.
void LocalActivityRegistries::wake_if_idle() {
  if (!has_local_activity() && !has_busy_pairs()) wake_();
}

void LocalActivityRegistries::begin_local_activity(std::uint64_t generation,
                                                   const LocalActivityBegin& activity) {
  // This comes before write takes the registry lock: the reset can lead to clear_all, which locks
  // the same non-recursive mutex.
  reset_activity_on_account_switch(generation);
  write(activities_, [&](auto& map) {
    auto& count = map[Key{activity.first, activity.second, activity.fourth}];
    // A new key starts at 0 and becomes 1. At the maximum the count stays put, since wrapping to 0
    // would make running work look finished.
    if (count < std::numeric_limits<std::uint64_t>::max()) ++count;
  });
}

// Two begins of one key give 2; the first end leaves 1 and the second erases the entry. Erasing
// matters because idleness is judged by an empty map, not by zero counts. An end for an unknown
// key changes nothing but still checks for idleness.
void LocalActivityRegistries::end_local_activity(std::uint64_t generation, const LocalActivityEnd& activity) {
  reset_activity_on_account_switch(generation);
  const bool written = write(activities_, [&](auto& map) {
    auto it = map.find(Key{activity.first, activity.second, activity.third});
    if (it == map.end()) return;
    if (it->second <= 1)
      map.erase(it);
    else
      --it->second;
  });
  if (written) wake_if_idle();
}

// Drops every entry with these first two texts, whatever its third text or count. An end that
// arrives later for such an entry finds no key and is harmless.
void LocalActivityRegistries::clear_local_activities(std::uint64_t generation, const std::string& first,
                                                     const std::string& second) {
  reset_activity_on_account_switch(generation);
  const bool written = write(activities_, [&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (std::get<0>(it->first) == first && std::get<1>(it->first) == second)
        it = map.erase(it);
      else
        ++it;
    }
  });
  if (written) wake_if_idle();
}

void LocalActivityRegistries::mark_busy_pair(std::uint64_t generation, const std::string& first,
                                             const std::string& second) {
  reset_activity_on_account_switch(generation);
  // Pairs are not counted: marking one twice still takes a single unmark to free it.
  write(busy_pairs_, [&](auto& set) { set.emplace(first, second); });
}

void LocalActivityRegistries::unmark_busy_pair(std::uint64_t generation, const std::string& first,
                                               const std::string& second) {
  reset_activity_on_account_switch(generation);
  const bool written = write(busy_pairs_, [&](auto& set) { set.erase({first, second}); });
  if (written) wake_if_idle();
}

bool LocalActivityRegistries::has_local_activity() const { return non_empty(activities_); }
bool LocalActivityRegistries::has_busy_pairs() const { return non_empty(busy_pairs_); }

// Reads the map without looking at the poison flag, so a poisoned registry can report 0 here and
// still read as busy.
std::uint64_t LocalActivityRegistries::activity_count(const std::string& first, const std::string& second,
                                                      const std::string& third) const {
  std::shared_lock lock(activities_.mutex);
  auto it = activities_.state.find(Key{first, second, third});
  return it == activities_.state.end() ? 0 : it->second;
}

void LocalActivityRegistries::poison_for_testing(Which which) {
  if (which == Which::Activities) {
    std::unique_lock lock(activities_.mutex);
    activities_.poisoned = true;
  } else {
    std::unique_lock lock(busy_pairs_.mutex);
    busy_pairs_.poisoned = true;
  }
}

void LocalActivityRegistries::set_count_for_testing(const std::string& first, const std::string& second,
                                                    const std::string& third, std::uint64_t count) {
  write(activities_, [&](auto& map) { map[Key{first, second, third}] = count; });
}

LocalActivityRegistries& local_activity_registries() {
  static LocalActivityRegistries registries(cloud_sync::cloud_sync_activity_registry(),
                                            [] { cloud_sync::cloud_sync_wakeup().notify_one(); });
  return registries;
}

void reset_activity_on_account_switch(std::uint64_t generation) {
  local_activity_registries().reset_activity_on_account_switch(generation);
}

// The lambda shares ownership of the storage and asks for the generation on each call, so a
// tracker made before an account switch reports the new generation afterwards.
LocalActivityTracker::LocalActivityTracker(std::shared_ptr<storage::CurrentUserStorage> storage)
    : generation_([storage = std::move(storage)] { return storage->scope_generation(); }),
      registries_(&local_activity_registries()) {}

// The registries are held by plain pointer and must outlive the tracker.
LocalActivityTracker::LocalActivityTracker(std::function<std::uint64_t()> generation,
                                           LocalActivityRegistries& registries)
    : generation_(std::move(generation)), registries_(&registries) {}

void LocalActivityTracker::begin_local_activity(const LocalActivityBegin& activity) const {
  registries_->begin_local_activity(generation_(), activity);
}
void LocalActivityTracker::end_local_activity(const LocalActivityEnd& activity) const {
  registries_->end_local_activity(generation_(), activity);
}
void LocalActivityTracker::clear_local_activities(const std::string& first, const std::string& second) const {
  registries_->clear_local_activities(generation_(), first, second);
}
void LocalActivityTracker::mark_busy_pair(const std::string& first, const std::string& second) const {
  registries_->mark_busy_pair(generation_(), first, second);
}
void LocalActivityTracker::unmark_busy_pair(const std::string& first, const std::string& second) const {
  registries_->unmark_busy_pair(generation_(), first, second);
}

}  // namespace tarvo::server::projects
