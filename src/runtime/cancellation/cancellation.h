#pragma once
// Cancellation handles: a tree of shared states through which a run, its tool calls and their background
// work are stopped. Cancelling a handle records one reason and passes it to every living descendant,
// except shielded children, which let SoftStop pass by. Work checks `cancellation_reason` at its own
// checkpoints or awaits `wait_for_cancellation`, which wakes on the handle's own notification.
//
//   CancellationHandle run = new_cancellation_handle();
//   CancellationHandle call = shielded_child_cancellation_handle(run);
//   cancel_handle_with_reason(run, CancellationReason::SoftStop);   // `call` runs on
//   cancel_handle_with_reason(run, CancellationReason::UserCancelled);  // now `call` stops too
//
// The tree holds only weak references both ways: whoever does the work keeps the handle alive.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async/notify.h"
#include "common/async/task_fwd.h"

namespace tarvo::runtime::cancellation {

enum class CancellationReason : std::uint8_t {
  UserCancelled = 0,
  UserInterrupt = 1,
  SoftStop = 2,
  SiblingFailed = 3,
  BackgroundRunStopped = 4,
  SessionCleanup = 5,
};

// Where a reason is optional on the wire or in a byte, this code stands for none.
inline constexpr std::uint8_t kNoCancellationReasonCode = 6;

std::uint8_t cancellation_reason_code(std::optional<CancellationReason> reason);
// 0..5 give the reason; every other code reads as none.
std::optional<CancellationReason> cancellation_reason_from_code(std::uint8_t code);
std::string_view cancellation_reason_name(CancellationReason reason);

// The answer given for a tool call that a cancellation left unfinished (none: no reason was recorded).
std::string_view interrupted_tool_message(std::optional<CancellationReason> reason);
// What a shell command reports when it was stopped.
std::string_view interrupted_command_message(std::optional<CancellationReason> reason);

struct CancellationState {
  explicit CancellationState(std::uint8_t ignored_code) : ignored(ignored_code) {}

  std::mutex children_mutex;
  std::vector<std::weak_ptr<CancellationState>> children;  // in order of derivation, pruned lazily
  std::mutex parent_mutex;
  std::weak_ptr<CancellationState> parent;
  std::atomic<std::uint8_t> state{0};  // 0: not cancelled, else reason code + 1
  const std::uint8_t ignored;          // 0: ignores nothing, else the code + 1 of the reason let pass
  // Given once the state is set; each woken waiter hands it on, so every waiter wakes and a later one
  // finds the permit.
  async::Notify cancelled;
};

using CancellationHandle = std::shared_ptr<CancellationState>;

// A new root, not cancelled. Only the shielded derivation passes a reason to ignore (SoftStop).
CancellationHandle new_cancellation_handle(std::optional<CancellationReason> ignored = std::nullopt);
// A child linked under `parent`; cancelled at once when the parent already is.
CancellationHandle child_cancellation_handle(const CancellationHandle& parent);
// The same, but SoftStop of the parent (before or after the derivation) does not reach the child.
CancellationHandle shielded_child_cancellation_handle(const CancellationHandle& parent);

// Records `reason` once and passes it down; only SoftStop may later move, once, to UserCancelled or
// SessionCleanup. Harmless on a cancelled handle or one whose relatives are gone.
void cancel_handle_with_reason(const CancellationHandle& handle, CancellationReason reason);

std::optional<CancellationReason> cancellation_reason(const CancellationHandle& handle);

// Live entries of the handle's children list (for checks; pruning happens on the walks).
std::size_t live_children(const CancellationHandle& handle);

// Returns the reason as soon as one is recorded: at once when it already is, else when the cancellation
// notifies the handle.
async::Task<CancellationReason> wait_for_cancellation(CancellationHandle handle);

}  // namespace tarvo::runtime::cancellation
