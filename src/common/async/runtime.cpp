#include "common/async/runtime.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarvo::async {

namespace {
thread_local Runtime* t_current = nullptr;
}

struct Runtime::Impl {
  explicit Impl(Options o) : options(o) {
    if (options.io_threads == 0)
      options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    if (options.blocking_threads == 0) options.blocking_threads = 16;
    blocking.emplace(options.blocking_threads);
  }
  Options options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::optional<asio::thread_pool> blocking;
  std::vector<std::thread> threads;
  mutable std::mutex mutex;
  bool started = false;
  bool stopped = false;
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() { stop(); }

void Runtime::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (std::size_t i = 0; i < impl_->options.io_threads; ++i) {
    impl_->threads.emplace_back([this] {
      t_current = this;
      impl_->io.run();
      t_current = nullptr;
    });
  }
}

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->io.stop();
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stop() called from one of our own handlers
    } else {
      t.join();
    }
  }
  impl_->blocking->stop();
  impl_->blocking->join();
}

bool Runtime::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started && !impl_->stopped;
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }
asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::post_blocking(std::function<void()> fn) {
  asio::post(*impl_->blocking, [this, fn = std::move(fn)] {
    t_current = this;
    fn();
  });
}

Runtime& Runtime::global() {
  // Never destroyed: detached work may still run while static destructors do.
  static Runtime* instance = [] {
    auto* rt = new Runtime();
    rt->start();
    return rt;
  }();
  return *instance;
}

Runtime& Runtime::current() { return t_current ? *t_current : global(); }

}  // namespace tarvo::async
