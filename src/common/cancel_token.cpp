/*
 * Passes a cancellation from a token's shared state to its callbacks and to the tokens derived
 * from it. A derived token registers a callback on each parent that refers to it weakly, and
 * itself keeps the registrations, which point weakly at the parents, so neither side keeps the
 * other alive.
 */
#include "common/cancel_token.h"

namespace tarvo {

void CancelToken::Registration::reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mutex);
    std::erase_if(s->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  state_.reset();
}

void CancelToken::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex that on_cancel() holds for its check, so a callback is either in the
    // list taken here or sees the flag and runs at once.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  // Outside the lock: a callback may cancel further tokens or register on this one.
  for (auto& [id, fn] : callbacks) fn();
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

CancelToken CancelToken::child() const {
  CancelToken c;
  // The child holds the parent's registration, so the link lives exactly as long as the child's state.
  auto weak_child = std::weak_ptr<State>(c.state_);
  auto link = on_cancel([weak_child] {
    if (auto s = weak_child.lock()) CancelToken(s).cancel();
  });
  // Locked only after on_cancel(): with a cancelled parent that call cancels this child at once,
  // which takes the same mutex.
  std::lock_guard lock(c.state_->mutex);
  c.state_->parent_link = std::move(link);
  return c;
}

CancelToken CancelToken::linked(const std::vector<CancelToken>& parents) {
  CancelToken c;
  auto weak_child = std::weak_ptr<State>(c.state_);
  std::vector<Registration> links;
  links.reserve(parents.size());
  for (const auto& p : parents) {
    links.push_back(p.on_cancel([weak_child] {
      if (auto s = weak_child.lock()) CancelToken(s).cancel();
    }));
  }
  std::lock_guard lock(c.state_->mutex);
  c.state_->links = std::move(links);
  return c;
}

}  // namespace tarvo
