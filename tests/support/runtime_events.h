#pragma once
// Runs bus coroutines on a one-thread runtime with a deadline, and records what sinks receive.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/runtime.h"
#include "runtime/events/event_bus.h"

namespace tarvo::runtime::testing {

// Runs `task` on `rt` and waits at most ten seconds for it; a late task fails the test.
template <class T>
std::optional<T> run_on(async::Runtime& rt, async::Task<T> task) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish within ten seconds";
    return std::nullopt;
  }
  return future.get();
}

// A sink that notes the text deltas it receives under its name in a shared log, and can be told to fail.
class RecordingSink : public RuntimeEventSink {
 public:
  RecordingSink(std::string name, std::shared_ptr<std::vector<std::string>> log, bool fails = false)
      : name_(std::move(name)), log_(std::move(log)), fails_(fails) {}

  async::Task<Status> handle(std::shared_ptr<const RuntimeEventEnvelope> envelope) override {
    std::string what = "?";
    if (const auto* delta = std::get_if<event::TextDelta>(&envelope->event)) what = delta->delta;
    {
      std::lock_guard lock(mutex_);
      log_->push_back(name_ + ":" + what);
    }
    if (fails_) co_return fail(name_ + " refused " + what);
    co_return Status{};
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  bool fails_;
  std::mutex mutex_;
};

inline RuntimeEventEnvelope delta_envelope(const std::string& text) {
  return build_runtime_event_envelope("conv-1", "run-1", event::TextDelta{text});
}

}  // namespace tarvo::runtime::testing
