#pragma once
// What every front-end client reports it is doing, kept so that cloud sync never changes local data under
// a user's hands: the latest accepted report of each client with the monotonic instant it came in,
// expired at each access (60 s, or 300 s for an inactive client that still holds work), the idle
// evaluation whose change to idle wakes the periodic sync, and the questions the sync engine asks
// (a tool or task running, busy item keys, may a key be applied, is any client active).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"

namespace tarvo::async {
class Notify;
}

namespace tarvo::server::cloud_sync {

struct CloudSyncBusyResource {
  std::string category;
  std::string logical_key;  // "logicalKey"

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CloudSyncBusyResource", field("category", &CloudSyncBusyResource::category),
                         field("logicalKey", &CloudSyncBusyResource::logical_key))
        .accept_array();
  }
  bool operator==(const CloudSyncBusyResource&) const = default;
};

struct CloudSyncActivity {
  std::string client_id;
  std::uint64_t sequence = 0;
  bool client_active = true;
  bool is_composing = false;
  bool draft_present = false;
  std::optional<std::uint64_t> last_input_at;  // ms since the Unix epoch
  bool model_responding = false;
  bool tool_or_task_running = false;
  bool awaiting_approval_or_clarification = false;
  bool sharing_restoring_or_choosing_file = false;
  bool current_content_editing = false;
  bool modal_open = false;
  std::vector<CloudSyncBusyResource> busy_resources;

  static auto json_record() {
    using A = CloudSyncActivity;
    using tarvo::field;
    return tarvo::record(
               "CloudSyncActivity", field("clientId", &A::client_id).or_default(),
               field("sequence", &A::sequence).or_default(),
               field("clientActive", &A::client_active).or_default(), field("isComposing", &A::is_composing),
               field("draftPresent", &A::draft_present), field("lastInputAt", &A::last_input_at),
               field("modelResponding", &A::model_responding),
               field("toolOrTaskRunning", &A::tool_or_task_running),
               field("awaitingApprovalOrClarification", &A::awaiting_approval_or_clarification),
               field("sharingRestoringOrChoosingFile", &A::sharing_restoring_or_choosing_file),
               field("currentContentEditing", &A::current_content_editing),
               field("modalOpen", &A::modal_open), field("busyResources", &A::busy_resources).or_default())
        .accept_array();
  }
};

inline constexpr std::size_t kBusyResourceKeyLimit = 512;

// The sync item key a busy resource claims: trimmed category (one with a kind in sync_item_kinds()), a line
// feed, the trimmed logical key (1 to 512 characters); none when it claims nothing.
std::optional<std::string> busy_resource_key(const CloudSyncBusyResource& resource);

// The report's answer to "may this item be applied now": not while a tool or task runs, not when a busy
// resource claims the key or one of its related keys, otherwise not while sharing, restoring or choosing.
bool activity_allows_key(const CloudSyncActivity& report, std::string_view item_key,
                         const std::vector<std::string>& related_keys);

// The clocks the registry reads; tests hand in their own.
struct ActivityClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::uint64_t()> wall_millis;  // ms since the Unix epoch, 0 before 1970
  static ActivityClocks system();
};

// The execution-lease tables of the project side: emptied on an account switch and asked whether they hold
// anything. Until that side plugs them in, they are empty.
struct LeaseTableHooks {
  std::function<void()> clear;
  std::function<bool()> any_registered;
};

class CloudSyncActivityRegistry {
 public:
  explicit CloudSyncActivityRegistry(ActivityClocks clocks = ActivityClocks::system(),
                                     async::Notify* wakeup = nullptr);

  struct Outcome {
    bool stored = false;
    bool significant = false;
    bool woke = false;
  };
  // One report, with the current account generation (steps after the body is read; never fails). An
  // empty client id is ignored without any reset.
  Outcome report(CloudSyncActivity activity, std::uint64_t generation);

  // clear_lease_heartbeats_on_account_switch: empties the registry and the lease tables and forgets the
  // idle result when the generation differs from the last one seen.
  void clear_on_account_switch(std::uint64_t generation);

  // The engine's readers; each prunes expired reports first. A poisoned registry answers the safe way.
  bool tool_or_task_running();
  std::set<std::string> busy_resource_keys();
  bool key_idle(std::string_view item_key, const std::vector<std::string>& related_keys);
  bool can_apply_remote_now();
  bool any_client_active();

  bool user_idle() const { return user_idle_.load(); }
  std::size_t size();
  void set_lease_tables(LeaseTableHooks hooks);

 private:
  struct Entry {
    CloudSyncActivity report;
    std::chrono::steady_clock::time_point accepted;
  };
  std::uint64_t age_seconds(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  void prune_locked(std::chrono::steady_clock::time_point now);
  bool evaluate_user_idle_locked(std::chrono::steady_clock::time_point now) const;
  bool leases_registered();
  // Runs `work` under the write lock after pruning; a failure inside marks the registry poisoned. None when
  // it is (or becomes) poisoned.
  template <class Work>
  auto with_pruned(Work work) -> std::optional<decltype(work())>;

  ActivityClocks clocks_;
  async::Notify* wakeup_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, Entry> entries_;
  std::atomic<bool> user_idle_{false};
  std::optional<std::uint64_t> seen_generation_;
  std::mutex hooks_mutex_;
  LeaseTableHooks lease_tables_;
};

// The process-wide registry, notifying cloud_sync_wakeup().
CloudSyncActivityRegistry& cloud_sync_activity_registry();

// The sync engine's questions, asked of the process-wide registry.
void clear_lease_heartbeats_on_account_switch(std::uint64_t generation);
std::set<std::string> collect_busy_resource_keys();
bool can_apply_remote_now();

}  // namespace tarvo::server::cloud_sync
