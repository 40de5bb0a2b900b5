#include "web_api/web_api_state.h"

#include "storage/current_user_storage.h"

namespace tarvo::web_api {

std::shared_ptr<storage::file_store::FileStore> StoreResolver::file_store() const {
  return storage::resolve_file_store(root_store, user_storage);
}

Status KeepAwakeWorker::apply(bool on) {
  std::lock_guard lock(mutex_);
  on_ = on;  // switching off while off, or on while on, is no change
  return Status{};
}

bool KeepAwakeWorker::enabled() const {
  std::lock_guard lock(mutex_);
  return on_;
}

std::optional<async::Sender<HostEvent>> ChannelSubscribers::sender_for(
    const std::string& conversation_id) const {
  std::shared_lock lock(mutex_);
  if (poisoned_ || senders_.empty()) return std::nullopt;
  auto it = senders_.find(conversation_id);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

void ChannelSubscribers::set(std::string conversation_id, async::Sender<HostEvent> sender) {
  std::unique_lock lock(mutex_);
  senders_.insert_or_assign(std::move(conversation_id), std::move(sender));
}

void ChannelSubscribers::remove(const std::string& conversation_id) {
  std::unique_lock lock(mutex_);
  senders_.erase(conversation_id);
}

void ChannelSubscribers::poison() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

}  // namespace tarvo::web_api
