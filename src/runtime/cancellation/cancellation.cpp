/*
 * Spreads a cancellation reason down a tree of handles. cancel_handle_with_reason() first settles
 * the handle's atomic state, then wakes waiters, then recurses into the children and finally
 * unlinks the handle from its parent. Derivation meets it under the parent's children_mutex, so a
 * new child learns of a cancellation from one side or the other. The state holds the enumerator
 * plus one, and the code converts between the two forms. No function here holds two of the
 * handles' mutexes at once.
 */
#include "runtime/cancellation/cancellation.h"

#include <algorithm>

#include "common/async/task.h"

namespace tarvo::runtime::cancellation {

namespace {

// The shift frees 0 for "not cancelled", as UserCancelled is itself 0: it is stored as 1, and
// SoftStop as 3.
std::uint8_t stored(CancellationReason reason) { return static_cast<std::uint8_t>(reason) + 1; }

CancellationHandle derive(const CancellationHandle& parent, std::optional<CancellationReason> ignored) {
  CancellationHandle child = new_cancellation_handle(ignored);
  {
    // The link upward is set before the child is listed, so a cancellation that finds the child in
    // the list can already detach it.
    std::lock_guard lock(child->parent_mutex);
    child->parent = parent;
  }
  std::uint8_t parent_state = 0;
  {
    // The parent's state is read under the mutex under which a cancellation takes its snapshot of the
    // children, so a child derived during a cancellation is either in the snapshot or sees the reason.
    std::lock_guard lock(parent->children_mutex);
    parent->children.push_back(child);
    std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
    parent_state = parent->state.load();
  }
  // Unsigned wrap makes an uncancelled parent harmless here: 0 - 1 becomes 255, which reads as no
  // reason. Under a parent in SoftStop the state is 3, code 2; a shielded child has 3 in ignored
  // and stays live, while a plain one has 0 and is cancelled.
  if (auto reason = cancellation_reason_from_code(static_cast<std::uint8_t>(parent_state - 1));
      parent_state != 0 && reason && stored(*reason) != child->ignored)
    cancel_handle_with_reason(child, *reason);
  return child;
}

void cancel_children(const CancellationHandle& handle, CancellationReason reason) {
  std::vector<CancellationHandle> taken;
  {
    std::lock_guard lock(handle->children_mutex);
    taken.reserve(handle->children.size());
    std::erase_if(handle->children, [&](const auto& w) {
      // The strong reference keeps the child alive after the mutex is released, when the recursion
      // uses it.
      auto strong = w.lock();
      if (!strong) return true;
      taken.push_back(std::move(strong));
      return false;
    });
  }
  // No lock is held from here on: the recursion may take the children's own mutexes.
  for (const auto& child : taken)
    if (child->ignored != stored(reason)) cancel_handle_with_reason(child, reason);
}

void detach_from_parent(const CancellationHandle& handle) {
  std::shared_ptr<CancellationState> parent;
  {
    std::lock_guard lock(handle->parent_mutex);
    parent = handle->parent.lock();
  }
  if (!parent) return;
  std::lock_guard lock(parent->children_mutex);
  std::erase_if(parent->children, [&](const auto& w) {
    auto strong = w.lock();
    return !strong || strong == handle;
  });
}

}  // namespace

std::uint8_t cancellation_reason_code(std::optional<CancellationReason> reason) {
  return reason ? static_cast<std::uint8_t>(*reason) : kNoCancellationReasonCode;
}

std::optional<CancellationReason> cancellation_reason_from_code(std::uint8_t code) {
  // The bound relies on SessionCleanup being the highest enumerator; a reason added after it would
  // read as none until this line changes.
  if (code > static_cast<std::uint8_t>(CancellationReason::SessionCleanup)) return std::nullopt;
  return static_cast<CancellationReason>(code);
}

std::string_view cancellation_reason_name(CancellationReason reason) {
  switch (reason) {
    case CancellationReason::UserCancelled:
      return "UserCancelled";
    case CancellationReason::UserInterrupt:
      return "UserInterrupt";
    case CancellationReason::SoftStop:
      return "SoftStop";
    case CancellationReason::SiblingFailed:
      return "SiblingFailed";
    case CancellationReason::BackgroundRunStopped:
      return "BackgroundRunStopped";
    case CancellationReason::SessionCleanup:
      return "SessionCleanup";
  }
  return "UserCancelled";
}

std::string_view interrupted_tool_message(std::optional<CancellationReason> reason) {
  constexpr std::string_view kBeforeCompletion = "Tool execution was interrupted before completion.";
  if (!reason) return kBeforeCompletion;
  switch (*reason) {
    case CancellationReason::UserCancelled:
      return "Tool execution was interrupted by user cancellation.";
    case CancellationReason::UserInterrupt:
    case CancellationReason::SoftStop:
      return kBeforeCompletion;
    case CancellationReason::SiblingFailed:
      return "Tool execution was cancelled because another tool call failed.";
    case CancellationReason::BackgroundRunStopped:
      return "Tool execution was cancelled because the background run stopped.";
    case CancellationReason::SessionCleanup:
      return "Tool execution was cancelled because the session was cleaned up.";
  }
  return kBeforeCompletion;
}

std::string_view interrupted_command_message(std::optional<CancellationReason> reason) {
  // An empty optional equals no enumerator, so a missing reason ends in the general text.
  if (reason == CancellationReason::UserInterrupt) return "Command interrupted";
  if (reason == CancellationReason::SiblingFailed) return "Command cancelled due to sibling error";
  return "Command cancelled";
}

CancellationHandle new_cancellation_handle(std::optional<CancellationReason> ignored) {
  return std::make_shared<CancellationState>(ignored ? stored(*ignored) : std::uint8_t{0});
}

CancellationHandle child_cancellation_handle(const CancellationHandle& parent) {
  return derive(parent, std::nullopt);
}

CancellationHandle shielded_child_cancellation_handle(const CancellationHandle& parent) {
  return derive(parent, CancellationReason::SoftStop);
}

void cancel_handle_with_reason(const CancellationHandle& handle, CancellationReason reason) {
  std::uint8_t expected = 0;
  // Only the first caller can move the state from 0. For the others the exchange fails and leaves
  // the state it found in expected, which the upgrade test below reads.
  if (handle->state.compare_exchange_strong(expected, stored(reason))) {
    handle->cancelled.notify_one();
    cancel_children(handle, reason);
    detach_from_parent(handle);
    return;
  }
  // With 3 stored, UserCancelled replaces it by 1; a SessionCleanup after that finds 1 and changes
  // nothing. The upgrade gives no new notification, since the first cancellation already gave one.
  if (expected == stored(CancellationReason::SoftStop) &&
      (reason == CancellationReason::UserCancelled || reason == CancellationReason::SessionCleanup)) {
    // The upgrade reaches only the children still listed: plain children detached at their first
    // cancellation, so these are the shielded ones that SoftStop passed by.
    if (handle->state.compare_exchange_strong(expected, stored(reason))) cancel_children(handle, reason);
  }
}

std::optional<CancellationReason> cancellation_reason(const CancellationHandle& handle) {
  const std::uint8_t s = handle->state.load();
  if (s == 0) return std::nullopt;
  return cancellation_reason_from_code(static_cast<std::uint8_t>(s - 1));
}

std::size_t live_children(const CancellationHandle& handle) {
  std::lock_guard lock(handle->children_mutex);
  return static_cast<std::size_t>(std::count_if(handle->children.begin(), handle->children.end(),
                                                [](const auto& w) { return !w.expired(); }));
}

// The handle is taken by value so that the coroutine frame keeps the state alive while suspended;
// the tree's weak references would not.
async::Task<CancellationReason> wait_for_cancellation(CancellationHandle handle) {
  // The state is set before the notification, so a wake-up always finds the reason; a wake-up without one
  // cannot happen, but is simply waited past.
  for (;;) {
    if (auto reason = cancellation_reason(handle)) co_return *reason;
    co_await handle->cancelled.notified();
    handle->cancelled.notify_one();
  }
}

}  // namespace tarvo::runtime::cancellation
