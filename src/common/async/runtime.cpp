#include "common/async/runtime.h"
#include "common/async/runtime_end.h"
#include "common/async/blocking_context.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/io_thread_guard.h"
#include "common/async/stack_symbols.h"
#include "common/async/stall_watchdog.h"

namespace tarvo::async {

namespace {
thread_local Runtime* t_current = nullptr;
thread_local bool t_io_thread = false;
// The runtime state whose thread (I/O or blocking) this is, so stop() and the destructor know when they
// run on a thread they would otherwise wait for.
thread_local const void* t_owner = nullptr;

struct GlobalOptions {
  std::mutex mutex;
  std::optional<Runtime::Options> options;
  bool made = false;
  Runtime* instance = nullptr;  // the global runtime, once made
};
GlobalOptions& global_options() {
  static GlobalOptions* instance = new GlobalOptions();  // never destroyed, like the runtime itself
  return *instance;
}
// Never destroyed: a runtime's thread may still report while the process's statics go.
std::function<void(const std::string&)>& default_blocking_call_report() {
  static auto* report = new std::function<void(const std::string&)>();
  return *report;
}
}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    if (options.io_threads == 0)
      options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    if (options.blocking_threads == 0) options.blocking_threads = 16;
    if (options.connection_threads == 0) options.connection_threads = options.io_threads;
    blocking.emplace(options.blocking_threads);
  }
  Options options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  // Concurrency hint 1: its handlers never lock the queue or wake another thread.
  asio::io_context lane{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lane_guard{lane.get_executor()};
  // The connection contexts (connection_executor()), made on first use, one thread each.
  std::vector<std::unique_ptr<asio::io_context>> connection_ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_guards;
  std::size_t next_connection = 0;
  std::optional<asio::thread_pool> blocking;
  std::unique_ptr<detail::StallWatchdog> watchdog;
  std::vector<std::thread> threads;
  std::optional<std::thread> caller;  // the own thread that called stop(): joined by the destructor
  bool blocking_joined = false;
  mutable std::mutex mutex;
  bool started = false;
  bool stopped = false;
  bool lane_wanted = false;  // its thread runs from start(), or from the first asking once started
};

namespace {
// A thread that runs `io` as one of `runtime`'s I/O threads. It touches only the state (`owner`), which
// outlives it even when the runtime is destroyed from it.
std::thread io_thread(Runtime* runtime, const void* owner, asio::io_context& io, detail::StallWatchdog* watchdog) {
  return std::thread([runtime, owner, &io, watchdog] {
    t_current = runtime;
    t_io_thread = true;
    t_owner = owner;
    if (watchdog) watchdog->register_io_thread();
    io.run();
    if (watchdog) watchdog->unregister_io_thread();
    t_owner = nullptr;
    t_io_thread = false;
    t_current = nullptr;
  });
}
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Runtime::~Runtime() {
  stop();
  Impl& impl = *impl_;
  const bool own_thread = t_owner == &impl;
  if (own_thread) {
    // Destroyed by one of its own handlers: this thread still has to return through the io_context or
    // the pool. Keep the state alive for it (a leak, at a programming error) instead of freeing it.
    if (impl.caller) impl.caller->detach();
    (void)impl_.release();
    return;
  }
  if (impl.caller && impl.caller->joinable()) impl.caller->join();
  if (!impl.blocking_joined) impl.blocking->join();
}

void Runtime::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  if (impl_->options.stall_detector) {
    impl_->watchdog = std::make_unique<detail::StallWatchdog>(
        *impl_->options.stall_detector,
        [impl = impl_.get()](std::function<void()> probe) { asio::post(impl->io, std::move(probe)); });
  }
  for (std::size_t i = 0; i < impl_->options.io_threads; ++i)
    impl_->threads.push_back(io_thread(this, impl_.get(), impl_->io, impl_->watchdog.get()));
  if (impl_->lane_wanted) impl_->threads.push_back(io_thread(this, impl_.get(), impl_->lane, nullptr));
  for (auto& io : impl_->connection_ios) impl_->threads.push_back(io_thread(this, impl_.get(), *io, nullptr));
}

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The watchdog stops watching first: probes stop being run once the io_context stops, which is no stall.
  // It stays in place until the state goes, for the I/O threads that still unregister from it.
  if (impl_->watchdog) impl_->watchdog->quiesce();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->guard.reset();
    impl_->io.stop();
    impl_->lane_guard.reset();
    impl_->lane.stop();
    impl_->connection_guards.clear();
    for (auto& io : impl_->connection_ios) io->stop();
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      impl_->caller.emplace(std::move(t));  // stop() from one of our own handlers: the destructor joins it
    } else {
      t.join();
    }
  }
  impl_->blocking->stop();
  if (t_owner != impl_.get()) {
    impl_->blocking->join();
    impl_->blocking_joined = true;
  }
}

bool Runtime::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started && !impl_->stopped;
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }
Executor Runtime::lane_executor() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->lane_wanted) {
    impl_->lane_wanted = true;
    if (impl_->started && !impl_->stopped) impl_->threads.push_back(io_thread(this, impl_.get(), impl_->lane, nullptr));
  }
  return impl_->lane.get_executor();
}
Executor Runtime::connection_executor() {
  // The stall detector watches the pool: where it is on, connections stay there (each on a strand), so
  // that it sees their handlers too.
  if (impl_->options.stall_detector) return asio::make_strand(impl_->io.get_executor());
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection_ios.empty()) {
    // Once stopped, nothing would run them: the pool's executor serves as well as any.
    if (impl_->stopped) return impl_->io.get_executor();
    const bool running = impl_->started;
    for (std::size_t i = 0; i < impl_->options.connection_threads; ++i) {
      // Concurrency hint 1: the context's own thread runs everything, so completions stay on it.
      auto& io = *impl_->connection_ios.emplace_back(std::make_unique<asio::io_context>(1));
      impl_->connection_guards.emplace_back(io.get_executor());
      if (running) impl_->threads.push_back(io_thread(this, impl_.get(), io, nullptr));
    }
  }
  auto& io = *impl_->connection_ios[impl_->next_connection++ % impl_->connection_ios.size()];
  return io.get_executor();
}
Executor Runtime::stream_executor() {
  if (impl_->options.stall_detector) return asio::make_strand(impl_->io.get_executor());
  return lane_executor();
}
asio::io_context& Runtime::io_context() { return impl_->io; }

namespace {
std::atomic<BlockingCarrier> g_blocking_carrier{nullptr};
}  // namespace

void set_blocking_carrier(BlockingCarrier carrier) { g_blocking_carrier.store(carrier); }

void Runtime::post_blocking(std::function<void()> fn) {
  if (auto carrier = g_blocking_carrier.load()) fn = carrier(std::move(fn));
  asio::post(*impl_->blocking, [this, owner = impl_.get(), fn = std::move(fn)] {
    t_current = this;
    t_owner = owner;
    fn();
    t_owner = nullptr;
  });
}

Runtime& Runtime::global() {
  // Never destroyed: threads outside it may still post to it while static destructors run. Its own threads
  // are stopped before that by stop_global_runtime().
  static Runtime* instance = [] {
    Options options;
    {
      auto& global = global_options();
      std::lock_guard lock(global.mutex);
      global.made = true;
      if (global.options) options = *global.options;
    }
    auto* rt = new Runtime(std::move(options));
    rt->start();
    std::lock_guard lock(global_options().mutex);
    global_options().instance = rt;
    return rt;
  }();
  return *instance;
}

void stop_global_runtime() {
  Runtime* instance = nullptr;
  {
    auto& global = global_options();
    std::lock_guard lock(global.mutex);
    instance = global.instance;
  }
  // Only stopped, never destroyed: a detached thread of the process (the HTTP engine's, a reaper) may still
  // post to its contexts, which then simply hold the work.
  if (instance) instance->stop();
}

bool Runtime::configure_global(Options options) {
  auto& global = global_options();
  std::lock_guard lock(global.mutex);
  if (global.made) return false;
  global.options = std::move(options);
  return true;
}

Runtime& Runtime::current() { return t_current ? *t_current : global(); }

bool Runtime::on_io_thread() { return t_io_thread; }

bool on_io_thread_now() { return t_io_thread; }

void Runtime::set_default_blocking_call_report(std::function<void(const std::string& report)> report) {
  default_blocking_call_report() = std::move(report);
}

void report_blocking_on_io_thread(const char* what) {
  if (!t_current) return;
  const auto& own = t_current->impl_->options.on_blocking_call;
  const auto& report_to = own ? own : default_blocking_call_report();
  // Only a runtime that asks for the reports pays for the stack.
  if (!report_to) return;
  void* frames[48];
  int count = ::backtrace(frames, 48);
  std::string report = std::string("blocking call on an I/O thread: ") + what + "\n" +
                       detail::describe_frames(frames + 1, count > 1 ? count - 1 : 0, false);
  report_to(report);
}

}  // namespace tarvo::async
