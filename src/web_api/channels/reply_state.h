#pragma once
// What a platform's reply state is made of (web_api/channels/<platform>/<platform>_reply_state.*): a slot
// holding the running channel's handle (its reply manager, its shared connector state), swapped by the
// channel's start and stop, and turn indicators over such a slot that show nothing while it is empty.
#include <memory>
#include <utility>

#include "common/async/task.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::web_api {

// The handle now in the slot (lock, copy, unlock).
template <class T>
async::Task<std::shared_ptr<T>> current_handle(std::shared_ptr<LockedHandleSlot<T>> slot) {
  auto guard = co_await slot->mutex.lock();
  co_return slot->handle;
}

// Puts `handle` (or none) into the slot and gives back what was there.
template <class T>
async::Task<std::shared_ptr<T>> swap_handle(std::shared_ptr<LockedHandleSlot<T>> slot,
                                            std::shared_ptr<T> handle) {
  auto guard = co_await slot->mutex.lock();
  std::swap(slot->handle, handle);
  co_return handle;
}

// A turn's thinking indicator through the running channel's handle in `slot`, with `Show` and `Clear`;
// nothing while no channel runs. No card unless the platform's own indicators prepare one.
template <class T, auto Show, auto Clear>
class HandleTurnIndicators : public ImTurnIndicators {
 public:
  explicit HandleTurnIndicators(std::shared_ptr<LockedHandleSlot<T>> slot) : slot_(std::move(slot)) {}
  async::Task<bool> prepare_card(runtime::pending::PendingChatRequest) override { co_return false; }
  async::Task<void> show(runtime::pending::PendingChatRequest request) override {
    if (auto handle = co_await current_handle(slot_))
      co_await Show(handle, request.conversation_id, request.message_id);
  }
  async::Task<void> clear(runtime::pending::PendingChatRequest request) override {
    if (auto handle = co_await current_handle(slot_))
      co_await Clear(handle, request.conversation_id, request.message_id);
  }

 protected:
  std::shared_ptr<LockedHandleSlot<T>> slot_;
};

}  // namespace tarvo::web_api
