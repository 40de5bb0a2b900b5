#include "runtime/events/event_bus.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::runtime::events {

struct EventLanes {
  struct Item {
    std::shared_ptr<const RuntimeEventEnvelope> envelope;
    // An awaiting publisher, woken when the lane is its turn to deliver its own envelope; none for a
    // posted envelope, which the lane's holder delivers.
    std::optional<async::OneshotSender<bool>> turn;
    std::function<void(const Error&)> on_failure;  // a posted envelope's note of a failure
  };
  std::mutex mutex;
  // A run is present while one task holds its lane; the others queue here behind it.
  std::unordered_map<std::string, std::deque<Item>> busy;
};

EventBus::EventBus()
    : sinks_(std::make_shared<SinkList>()),
      ring_(std::make_shared<ReplayRing>()),
      lanes_(std::make_shared<EventLanes>()) {}

std::vector<RuntimeEventEnvelope> EventBus::replay_snapshot() const {
  std::lock_guard lock(ring_->mutex);
  std::vector<RuntimeEventEnvelope> out;
  out.reserve(ring_->envelopes.size());
  for (const auto& e : ring_->envelopes) out.push_back(*e);
  return out;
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
  record_runtime_event(ring, std::make_shared<const RuntimeEventEnvelope>(std::move(envelope)));
}

void record_runtime_event(ReplayRing& ring, std::shared_ptr<const RuntimeEventEnvelope> envelope) {
  std::shared_ptr<const RuntimeEventEnvelope> dropped;  // freed after the lock is released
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
async::Task<Status> deliver(EventBus bus, std::shared_ptr<const RuntimeEventEnvelope> shared) {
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

  for (const auto& sink : delivery) {
    Status delivered = co_await sink->handle(shared);
    if (!delivered) co_return delivered;
  }
  co_return Status{};
}

async::Task<void> hold_lane(EventBus bus, std::string key, std::optional<EventLanes::Item> first);

// The end of one holder's turn at its lane: the posted envelopes queued behind it are delivered here, in
// order, up to the first awaiting publisher, which is woken to deliver its own (the lane passes to it).
// The lane is free once nothing is queued.
async::Task<void> pass_lane(EventBus bus, std::string key) {
  for (;;) {
    EventLanes::Item item;
    {
      std::lock_guard lock(bus.lanes()->mutex);
      auto found = bus.lanes()->busy.find(key);
      if (found == bus.lanes()->busy.end()) co_return;
      if (found->second.empty()) {
        bus.lanes()->busy.erase(found);
        co_return;
      }
      item = std::move(found->second.front());
      found->second.pop_front();
    }
    if (item.turn) {
      if (item.turn->send(true)) co_return;  // its publisher holds the lane now
      item.turn.reset();                      // that publisher is gone: its envelope is delivered here
    }
    Status delivered = co_await deliver(bus, std::move(item.envelope));
    if (!delivered && item.on_failure) item.on_failure(delivered.error());
  }
}

// A holder aborted half-way leaves the lane to a task of its own, so it is never left held.
struct LaneTurn {
  const EventBus& bus;
  const std::string& key;
  async::Executor executor;
  bool held = true;
  ~LaneTurn() {
    if (held) boost::asio::co_spawn(executor, hold_lane(bus, key, std::nullopt), boost::asio::detached);
  }
};

// Holds the lane for a posted envelope (or takes over an abandoned one): delivers it, then passes the lane.
async::Task<void> hold_lane(EventBus bus, std::string key, std::optional<EventLanes::Item> first) {
  LaneTurn turn{bus, key, co_await boost::asio::this_coro::executor};
  if (first) {
    Status delivered = co_await deliver(bus, std::move(first->envelope));
    if (!delivered && first->on_failure) first->on_failure(delivered.error());
  }
  co_await pass_lane(bus, key);
  turn.held = false;
}

}  // namespace

async::Task<Status> emit_runtime_event(EventBus bus, RuntimeEventEnvelope envelope_value) {
  std::string key = lane_key(envelope_value);
  // One envelope for the ring and every sink: none of them can change it.
  auto envelope = std::make_shared<const RuntimeEventEnvelope>(std::move(envelope_value));
  std::optional<async::OneshotReceiver<bool>> queued;
  {
    // The ring takes the envelope under the lanes' lock, so its order is the order of the runs' lanes.
    std::lock_guard lock(bus.lanes()->mutex);
    record_runtime_event(*bus.replay_ring(), envelope);
    auto [found, idle] = bus.lanes()->busy.try_emplace(key);
    if (!idle) {
      // Queued too: should this publisher go away, the holder delivers it in its place.
      auto [tx, rx] = async::make_oneshot<bool>();
      found->second.push_back(EventLanes::Item{envelope, std::move(tx), nullptr});
      queued.emplace(std::move(rx));
    }
  }
  // Once the lane is this publisher's (at once when idle, the usual case), it delivers its own envelope.
  auto executor = co_await boost::asio::this_coro::executor;
  if (queued) {
    try {
      (void)co_await queued->receive();
    } catch (...) {
      // Aborted just as the lane was handed over: the lane is this publisher's, so a task takes it on.
      if (queued->try_receive())
        boost::asio::co_spawn(executor, hold_lane(bus, key, EventLanes::Item{std::move(envelope), std::nullopt, nullptr}),
                              boost::asio::detached);
      throw;
    }
  }
  LaneTurn turn{bus, key, executor};
  Status delivered = co_await deliver(bus, std::move(envelope));
  co_await pass_lane(bus, key);
  turn.held = false;
  co_return delivered;
}

void post_runtime_event(const EventBus& bus, RuntimeEventEnvelope envelope_value, async::Executor executor,
                        std::function<void(const Error&)> on_failure) {
  std::string key = lane_key(envelope_value);
  auto envelope = std::make_shared<const RuntimeEventEnvelope>(std::move(envelope_value));
  {
    std::lock_guard lock(bus.lanes()->mutex);
    record_runtime_event(*bus.replay_ring(), envelope);
    auto [found, idle] = bus.lanes()->busy.try_emplace(key);
    if (!idle) {
      found->second.push_back(EventLanes::Item{std::move(envelope), std::nullopt, std::move(on_failure)});
      return;
    }
  }
  // Detached: the lane, not a handle, keeps track of it; it ends once its run's queue is empty.
  boost::asio::co_spawn(std::move(executor),
                        hold_lane(bus, std::move(key), EventLanes::Item{std::move(envelope), std::nullopt, std::move(on_failure)}),
                        boost::asio::detached);
}

}  // namespace tarvo::runtime::events
