#pragma once
// A message write sink that holds every write until opened, so a test can change the world while writes wait
// in the queue; it counts the writes that reached it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "storage/message_write_queue.h"

namespace tarvo::testing {

class GatedSink final : public storage::MessageWriteSink {
 public:
  explicit GatedSink(std::shared_ptr<storage::MessageWriteSink> inner) : inner_(std::move(inner)) {}
  Status insert(std::string_view id, std::string_view conv, std::string_view role,
                std::string_view content) override {
    return insert_bound(0, id, conv, role, content);
  }
  std::uint64_t bind_scope() const override { return inner_->bind_scope(); }
  Status insert_bound(std::uint64_t scope, std::string_view id, std::string_view conv, std::string_view role,
                      std::string_view content) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    return inner_->insert_bound(scope, id, conv, role, content);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }

 private:
  std::shared_ptr<storage::MessageWriteSink> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

}  // namespace tarvo::testing
