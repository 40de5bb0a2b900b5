#include "runtime/events/event_bus.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::runtime {

struct EventLanes {
  struct Item {
    RuntimeEventEnvelope envelope;
    std::optional<async::OneshotSender<Status>> done;  // the awaiting publisher, if one awaits
    std::function<void(const Error&)> on_failure;        // else, the poster's note of a failure
  };
  std::mutex mutex;
  // A run is present while one task delivers its envelopes; the others queue here behind it.
  std::unordered_map<std::string, std::deque<Item>> busy;
};

EventBus::EventBus()
    : sinks_(std::make_shared<SinkList>()),
      ring_(std::make_shared<ReplayRing>()),
      lanes_(std::make_shared<EventLanes>()) {}

std::vector<RuntimeEventEnvelope> EventBus::replay_snapshot() const {
  std::lock_guard lock(ring_->mutex);
  return {ring_->envelopes.begin(), ring_->envelopes.end()};
}

std::size_t EventBus::replay_size() const {
  std::lock_guard lock(ring_->mutex);
  return ring_->envelopes.size();
}

std::size_t EventBus::sink_entries() const {
  std::lock_guard lock(sinks_->mutex);
  return sinks_->sinks.size();
}

EventBus new_event_bus() { return EventBus(); }

void subscribe_runtime_events(const EventBus& bus, std::shared_ptr<RuntimeEventSink> sink) {
  std::weak_ptr<RuntimeEventSink> weak = sink;
  sink.reset();
  std::lock_guard lock(bus.sink_list()->mutex);
  bus.sink_list()->sinks.push_back(std::move(weak));
}

void record_runtime_event(ReplayRing& ring, RuntimeEventEnvelope envelope) {
  std::optional<RuntimeEventEnvelope> dropped;  // freed after the lock is released
  std::lock_guard lock(ring.mutex);
  ring.envelopes.push_back(std::move(envelope));
  while (ring.envelopes.size() > kRingCapacity) {
    dropped = std::move(ring.envelopes.front());
    ring.envelopes.pop_front();
  }
}

void push_replay_ring(const EventBus& bus, const RuntimeEventEnvelope& envelope) {
  record_runtime_event(*bus.replay_ring(), envelope);
}

namespace {

std::string lane_key(const RuntimeEventEnvelope& envelope) {
  std::string key;
  key.reserve(envelope.conversation_id.size() + envelope.run_id.size() + 1);
  key += envelope.conversation_id;
  key += '\n';
  key += envelope.run_id;
  return key;
}

// Hands the envelope to every live sink, in subscription order.
async::Task<Status> deliver(EventBus bus, RuntimeEventEnvelope envelope) {
  // Usually one or two sinks: the delivery list stays in the coroutine frame.
  boost::container::small_vector<std::shared_ptr<RuntimeEventSink>, 4> delivery;
  {
    std::lock_guard lock(bus.sink_list()->mutex);
    auto& sinks = bus.sink_list()->sinks;
    std::erase_if(sinks, [&](const std::weak_ptr<RuntimeEventSink>& weak) {
      auto sink = weak.lock();
      if (!sink) return true;
      delivery.push_back(std::move(sink));
      return false;
    });
  }
  if (delivery.empty()) co_return Status{};

  auto shared = std::make_shared<const RuntimeEventEnvelope>(std::move(envelope));
  for (const auto& sink : delivery) {
    Status delivered = co_await sink->handle(shared);
    if (!delivered) co_return delivered;
  }
  co_return Status{};
}

async::Task<void> drain_lane(EventBus bus, std::string key);

// The end of one task's turn at a lane: the lane is free when nothing queued behind it, else a task of
// its own delivers the rest (so a publisher never delivers others' envelopes for long). Also run when the
// delivering task is aborted, so a lane is never left held.
void release_lane(const EventBus& bus, const std::string& key, const async::Executor& executor) {
  {
    std::lock_guard lock(bus.lanes()->mutex);
    auto found = bus.lanes()->busy.find(key);
    if (found == bus.lanes()->busy.end()) return;
    if (found->second.empty()) {
      bus.lanes()->busy.erase(found);
      return;
    }
  }
  (void)async::spawn(executor, drain_lane(bus, key));
}

struct LaneTurn {
  const EventBus& bus;
  const std::string& key;
  async::Executor executor;
  bool held = true;
  void release() {
    held = false;
    release_lane(bus, key, executor);
  }
  ~LaneTurn() {
    if (held) release_lane(bus, key, executor);
  }
};

async::Task<void> drain_lane(EventBus bus, std::string key) {
  LaneTurn turn{bus, key, co_await boost::asio::this_coro::executor};
  for (;;) {
    EventLanes::Item item;
    {
      std::lock_guard lock(bus.lanes()->mutex);
      auto found = bus.lanes()->busy.find(key);
      if (found == bus.lanes()->busy.end()) {
        turn.held = false;
        co_return;
      }
      if (found->second.empty()) {
        bus.lanes()->busy.erase(found);
        turn.held = false;
        co_return;
      }
      item = std::move(found->second.front());
      found->second.pop_front();
    }
    Status delivered = co_await deliver(bus, std::move(item.envelope));
    if (item.done) {
      (void)item.done->send(std::move(delivered));
    } else if (!delivered && item.on_failure) {
      item.on_failure(delivered.error());
    }
  }
}

}  // namespace

async::Task<Status> emit_runtime_event(EventBus bus, RuntimeEventEnvelope envelope) {
  std::string key = lane_key(envelope);
  std::optional<async::OneshotReceiver<Status>> queued;
  {
    // The ring takes the envelope under the lanes' lock, so its order is the order of the runs' lanes.
    std::lock_guard lock(bus.lanes()->mutex);
    record_runtime_event(*bus.replay_ring(), envelope);
    auto [found, idle] = bus.lanes()->busy.try_emplace(key);
    if (!idle) {
      auto [tx, rx] = async::make_oneshot<Status>();
      found->second.push_back(EventLanes::Item{std::move(envelope), std::move(tx), nullptr});
      queued.emplace(std::move(rx));
    }
  }
  if (queued) {
    Result<Status> delivered = co_await queued->receive();
    co_return delivered ? std::move(*delivered) : Status{};
  }
  // The lane was idle: this publisher delivers its own envelope at once (the usual case, with no hop).
  LaneTurn turn{bus, key, co_await boost::asio::this_coro::executor};
  Status delivered = co_await deliver(bus, std::move(envelope));
  turn.release();
  co_return delivered;
}

void post_runtime_event(const EventBus& bus, RuntimeEventEnvelope envelope, async::Executor executor,
                        std::function<void(const Error&)> on_failure) {
  std::string key = lane_key(envelope);
  {
    std::lock_guard lock(bus.lanes()->mutex);
    record_runtime_event(*bus.replay_ring(), envelope);
    auto [found, idle] = bus.lanes()->busy.try_emplace(key);
    found->second.push_back(EventLanes::Item{std::move(envelope), std::nullopt, std::move(on_failure)});
    if (!idle) return;
  }
  (void)async::spawn(std::move(executor), drain_lane(bus, std::move(key)));
}

}  // namespace tarvo::runtime
