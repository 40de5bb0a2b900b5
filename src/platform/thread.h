#pragma once
// A dedicated OS thread with a chosen stack size and name, for the few workers that own a thread of their
// own. The thread is joined by join(); dropping a joinable thread joins it too.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace tarvo::platform {

class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&&) noexcept;
  NativeThread& operator=(NativeThread&&) noexcept;
  ~NativeThread();

  bool joinable() const { return impl_ != nullptr; }
  // Waits for the thread's end; a no-op on an empty or already joined thread.
  void join();

  struct Impl;

 private:
  friend Result<NativeThread> spawn_thread(std::string name, std::size_t stack_bytes,
                                           std::function<void()> body);
  std::unique_ptr<Impl> impl_;
};

// Starts `body` on a new thread named `name` (set_thread_name) with a stack of `stack_bytes`. The failure's
// message is the system's text.
Result<NativeThread> spawn_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace tarvo::platform
