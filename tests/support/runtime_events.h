#pragma once
// Runs bus coroutines on a one-thread runtime with a deadline, and records what sinks and UI emitters
// receive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/host_event_emitter.h"

namespace tarvo::runtime::testing {

// How long a test waits for a coroutine or an event before it calls it hung: a guard against a hang, not a
// measure of speed, so a machine busy with every core under the sanitizers never trips it.
inline constexpr std::chrono::seconds kHangGuard{120};

// Runs `task` on `rt` and waits for it to end; one still running after kHangGuard fails the test.
template <class T>
std::optional<T> run_on(async::Runtime& rt, async::Task<T> task) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish within " << kHangGuard.count() << " seconds";
    return std::nullopt;
  }
  return future.get();
}

// A sink that notes the text deltas it receives under its name in a shared log, and can be told to fail.
class RecordingSink : public events::RuntimeEventSink {
 public:
  RecordingSink(std::string name, std::shared_ptr<std::vector<std::string>> log, bool fails = false)
      : name_(std::move(name)), log_(std::move(log)), fails_(fails) {}

  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope> envelope) override {
    std::string what = "?";
    if (const auto* delta = std::get_if<events::event::TextDelta>(&envelope->event)) what = delta->delta;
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

// Records every envelope it is handed, in order. A test can make it refuse envelopes, hold each delivery
// until the test lets one through, and wait (ten seconds at most) for what it expects.
class EventRecorder : public events::RuntimeEventSink {
 public:
  // The text an envelope is refused with, given it and how many were recorded (itself included); none
  // lets it pass. An envelope is recorded whether or not it is refused.
  using Refusal = std::function<std::optional<std::string>(const events::RuntimeEventEnvelope&, std::size_t)>;

  EventRecorder() = default;
  explicit EventRecorder(Refusal refusal) : refusal_(std::move(refusal)) {}

  // Replaces the refusal; an empty one lets everything pass.
  void refuse_when(Refusal refusal) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }
  // Every delivery from now on waits for one open_one() before it is recorded.
  void hold_deliveries() { held_ = true; }
  void open_one() { gate_.notify_one(); }

  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope> envelope) override {
    if (held_) co_await gate_.notified();
    std::optional<std::string> refused;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(*envelope);
      if (refusal_) refused = refusal_(*envelope, seen_.size());
    }
    changed_.notify_all();
    if (refused) co_return fail(std::move(*refused));
    co_return Status{};
  }

  std::vector<events::RuntimeEventEnvelope> events() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The recorded events of one kind, in order.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events())
      if (const auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
    return out;
  }
  // The first recorded event of one kind.
  template <class E>
  std::optional<E> first() const {
    std::lock_guard lock(mutex_);
    for (const auto& e : seen_)
      if (const auto* x = std::get_if<E>(&e.event)) return *x;
    return std::nullopt;
  }
  // True once `n` envelopes (of kind E, when given) were recorded; false after kHangGuard.
  template <class E = void>
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return count_locked<E>() >= n; });
  }

 private:
  template <class E>
  std::size_t count_locked() const {
    if constexpr (std::is_void_v<E>) {
      return seen_.size();
    } else {
      std::size_t n = 0;
      for (const auto& e : seen_) n += std::holds_alternative<E>(e.event);
      return n;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<events::RuntimeEventEnvelope> seen_;
  Refusal refusal_;
  std::atomic<bool> held_{false};
  async::Notify gate_;
};

// A refusal of every envelope of kind E, with `text`.
template <class E>
EventRecorder::Refusal refuse_kind(std::string text) {
  return [text = std::move(text)](const events::RuntimeEventEnvelope& e, std::size_t) -> std::optional<std::string> {
    if (std::holds_alternative<E>(e.event)) return text;
    return std::nullopt;
  };
}

// A refusal of every envelope, with `text`.
inline EventRecorder::Refusal refuse_all(std::string text) {
  return [text = std::move(text)](const events::RuntimeEventEnvelope&, std::size_t) -> std::optional<std::string> {
    return text;
  };
}

// Keeps every UI event it is handed, its name and payload, in order; can refuse them all.
class UiEventRecorder : public events::HostEventEmitter {
 public:
  explicit UiEventRecorder(bool fails = false) : fails_(fails) {}
  Status emit(std::string name, nlohmann::json payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(name), std::move(payload));
    }
    if (fails_) return fail("broadcast refused");
    return {};
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  const bool fails_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

inline events::RuntimeEventEnvelope delta_envelope(const std::string& text) {
  return events::build_runtime_event_envelope("conv-1", "run-1", events::event::TextDelta{text});
}

}  // namespace tarvo::runtime::testing
