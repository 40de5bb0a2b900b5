#include "runtime/events/event_bus.h"

#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/async/task.h"

namespace tarvo::runtime {

EventBus::EventBus() : sinks_(std::make_shared<SinkList>()), ring_(std::make_shared<ReplayRing>()) {}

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

async::Task<Status> emit_runtime_event(EventBus bus, RuntimeEventEnvelope envelope) {
  record_runtime_event(*bus.replay_ring(), envelope);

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

}  // namespace tarvo::runtime
