#pragma once
// Local work in progress that cloud sync must wait for, kept process-wide for the signed-in account: a
// table of counted activities and a set of busy pairs. Every tracker operation first wipes all activity
// state (the front end's activity table included) when the account generation has changed, and the sync
// is woken once both registries are empty. A registry whose lock was poisoned drops updates and reads busy.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::server {
namespace cloud_sync { class CloudSyncActivityRegistry; }
}

namespace tarvo::server::projects {

// What a caller begins: the key is (first, second, fourth); the third text and the optional ones are kept
// by nobody. The end names the same key as (first, second, third), so a caller passes its begin's fourth
// text as its end's third.
struct LocalActivityBegin {
  std::string first, second, third, fourth;
  std::optional<std::string> detail, extra;
};
struct LocalActivityEnd {
  std::string first, second, third;
  std::optional<std::string> detail, extra;
};

class LocalActivityRegistries {
 public:
  // Plugs itself into the client activity table (emptied with it on an account switch; asked whether
  // anything runs) and calls `wake` when both registries become empty.
  LocalActivityRegistries(cloud_sync::CloudSyncActivityRegistry& clients, std::function<void()> wake);
  ~LocalActivityRegistries();
  LocalActivityRegistries(const LocalActivityRegistries&) = delete;
  LocalActivityRegistries& operator=(const LocalActivityRegistries&) = delete;

  // Called first by every operation below with the caller's generation.
  void reset_activity_on_account_switch(std::uint64_t generation);

  void begin_local_activity(std::uint64_t generation, const LocalActivityBegin& activity);
  void end_local_activity(std::uint64_t generation, const LocalActivityEnd& activity);
  void clear_local_activities(std::uint64_t generation, const std::string& first, const std::string& second);
  void mark_busy_pair(std::uint64_t generation, const std::string& first, const std::string& second);
  void unmark_busy_pair(std::uint64_t generation, const std::string& first, const std::string& second);

  bool has_local_activity() const;
  bool has_busy_pairs() const;
  // The count of a key, 0 when absent (for tests and diagnostics).
  std::uint64_t activity_count(const std::string& first, const std::string& second,
                               const std::string& third) const;

  // A holder that failed while writing leaves its registry poisoned; tests poison one on purpose.
  enum class Which { Activities, BusyPairs };
  void poison_for_testing(Which which);
  // The counted key's value set directly (saturation tests).
  void set_count_for_testing(const std::string& first, const std::string& second, const std::string& third,
                             std::uint64_t count);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  template <class State>
  struct Guarded {
    mutable std::shared_mutex mutex;
    bool poisoned = false;
    State state;
  };
  template <class State, class Work>
  static bool write(Guarded<State>& registry, Work work);
  template <class State>
  static bool non_empty(const Guarded<State>& registry);
  void wake_if_idle();
  void clear_all();

  cloud_sync::CloudSyncActivityRegistry& clients_;
  std::function<void()> wake_;
  Guarded<std::map<Key, std::uint64_t>> activities_;
  Guarded<std::set<std::pair<std::string, std::string>>> busy_pairs_;
};

// The process-wide registries over the process-wide client table and cloud_sync_wakeup().
LocalActivityRegistries& local_activity_registries();
// The account check of the process-wide registries (the activity route, the cycle and the periodic sync).
void reset_activity_on_account_switch(std::uint64_t generation);

// The handle the chat runtime and its tools get: the operations with the generation of the account.
class LocalActivityTracker {
 public:
  explicit LocalActivityTracker(std::shared_ptr<storage::CurrentUserStorage> storage);
  LocalActivityTracker(std::function<std::uint64_t()> generation, LocalActivityRegistries& registries);

  void begin_local_activity(const LocalActivityBegin& activity) const;
  void end_local_activity(const LocalActivityEnd& activity) const;
  void clear_local_activities(const std::string& first, const std::string& second) const;
  void mark_busy_pair(const std::string& first, const std::string& second) const;
  void unmark_busy_pair(const std::string& first, const std::string& second) const;

 private:
  std::function<std::uint64_t()> generation_;
  LocalActivityRegistries* registries_;
};

}  // namespace tarvo::server::projects
