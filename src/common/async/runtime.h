#pragma once
// Runtime: the process-wide io_context run by a small pool of I/O threads, plus the blocking pool for work
// that must not hold an I/O thread, plus one lane: a second io_context with a thread of its own for the
// few connections whose every message must leave at once however busy the pool is (the browser event
// socket sends a frame and waits for it before taking the next, so its rate is one round trip per frame). Runtime::global() is the process's instance (started on first use);
// tests create their own. Code running on a runtime's I/O thread finds it through Runtime::current().
// A test's runtime must outlive the channels, locks and clocks its coroutines wait on (declare it first):
// a wait still queued in one holds work on the runtime's io_context.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/stall_detector.h"
#include "common/async/task_fwd.h"

namespace boost::asio {
class io_context;
}

namespace tarvo::async {

void report_blocking_on_io_thread(const char* what);

class Runtime {
 public:
  struct Options {
    std::size_t io_threads = 0;          // 0: min(4, hardware threads)
    std::size_t blocking_threads = 0;    // 0: 16
    std::size_t connection_threads = 0;  // 0: as many as io_threads
    // Reports handlers that keep an I/O thread longer than a bound (off unless set; tests turn it on).
    std::optional<StallDetectorOptions> stall_detector = std::nullopt;
    // Check builds: receives the report of a blocking helper called on one of this runtime's I/O threads
    // (common/async/io_thread_guard.h), with the helper's name and the caller's stack. Unset: the
    // process's default report (set_default_blocking_call_report), if any.
    std::function<void(const std::string& report)> on_blocking_call = nullptr;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops and joins every thread. Destroyed on one of its own threads (a programming error that cannot be
  // repaired there), it keeps its state alive for that thread instead of freeing it under its feet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the I/O threads; idempotent. Work posted before start() waits for it.
  void start();
  // Stops the I/O threads and the blocking pool and joins them; pending handlers are dropped. Idempotent.
  // Called on one of its own threads, it joins all the others and leaves the calling one to the destructor.
  void stop();
  bool running() const;

  Executor executor() const;
  // The lane's executor: one thread, no strand needed, started on first use. Only short, non-blocking
  // handlers belong there.
  Executor lane_executor();
  // An executor for one served connection: one of a few contexts with a thread each, taken in turn, so
  // that the connection's reads, answers and writes run on one thread without a hand-off between threads
  // or a strand (as a server's workers each keep their own connections). Started on first use; only
  // short, non-blocking handlers belong there, as on the I/O threads. With the stall detector on, a strand
  // of the pool instead, which the detector watches.
  Executor connection_executor();
  // Where a chain of work whose every step ends in a write on the lane runs (a model step reads its
  // stream here, and the event sockets write its deltas on the lane): the lane itself, so that a delta
  // is parsed, published and written to the sockets on one thread, with no other thread to wake between
  // its chunk and its frames. With the stall detector on, a strand of the pool, as connection_executor().
  Executor stream_executor();
  asio::io_context& io_context();
  // Runs `fn` on a blocking-pool thread.
  void post_blocking(std::function<void()> fn);

  static Runtime& global();
  // The options global() creates the process's runtime with, for a program's start that wants other
  // than the defaults. False, and nothing changes, once the global runtime exists.
  static bool configure_global(Options options);
  // The runtime whose I/O thread is calling, else the global one.
  static Runtime& current();
  // Whether the calling thread is an I/O thread of any runtime (where nothing may block).
  static bool on_io_thread();
  // Check builds: the report of a blocking helper on an I/O thread for every runtime whose options leave
  // `on_blocking_call` unset (the programs log it, the test programs fail the running test). Set it once,
  // before any runtime's thread runs: it is read without a lock.
  static void set_default_blocking_call_report(std::function<void(const std::string& report)> report);

 private:
  friend void report_blocking_on_io_thread(const char* what);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::async
