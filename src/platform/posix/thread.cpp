/*
 * Starts a named thread with a chosen stack size and returns a handle that owns it. Destroying or
 * overwriting the handle joins the thread, so either can block until the body returns. The name
 * and body travel in a heap block that the new thread frees, or spawn_thread itself if creation
 * fails.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "platform/thread_name.h"

namespace tarvo::platform {

struct NativeThread::Impl {
  pthread_t handle{};
};

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_thread_name(start->name);
  // Nothing may leave a thread's body as an exception: the worker reports its own failures.
  try {
    start->body();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(NativeThread&&) noexcept = default;
NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is waited for first; once its handle is replaced, nothing could join
    // it.
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
NativeThread::~NativeThread() { join(); }

void NativeThread::join() {
  // Empty after an earlier join, so pthread_join runs only once per thread.
  if (!impl_) return;
  pthread_join(impl_->handle, nullptr);
  impl_.reset();
}

Result<NativeThread> spawn_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error::os(std::strerror(rc), rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  auto impl = std::make_unique<NativeThread::Impl>();
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  if (rc == 0) rc = pthread_create(&impl->handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::os(std::strerror(rc), rc));
  (void)start.release();  // the thread owns it now
  NativeThread thread;
  thread.impl_ = std::move(impl);
  return thread;
}

}  // namespace tarvo::platform
