#pragma once
// Keeps the task status events a shell task sends, in order; safe to read while the task's threads send.
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/tools/shell/shell_task_finish.h"

namespace tarvo::runtime::tools::shell {

class TaskStatusRecorder final : public TaskStatusSink {
 public:
  void send_task_status_event(ShellTaskStatusEvent record) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(record));
  }
  std::vector<ShellTaskStatusEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShellTaskStatusEvent> events_;
};

}  // namespace tarvo::runtime::tools::shell
