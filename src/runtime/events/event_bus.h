#pragma once
// The bus on which every runtime event is published. It keeps the last 1000 envelopes in a replay ring and
// hands each envelope to the subscribed sinks one after the other, in subscription order. The envelopes of
// one run (conversation and run id) reach the ring and the sinks in the order they were published, whether
// the publisher awaited them (emit_runtime_event) or not (post_runtime_event): each run has one lane, and
// a publication that finds its run's lane busy waits behind it. Sinks are held
// weakly: a subscriber keeps its sink alive for as long as it wants envelopes, and a dead entry is dropped
// by the next emit. Copies of an EventBus share one sink list and one ring.
//
//   EventBus bus = new_event_bus();
//   subscribe_runtime_events(bus, sink);  // keep `sink` alive yourself
//   Status st = co_await emit_runtime_event(bus, build_runtime_event_envelope(conv, run,
//   event::StreamDone{}));
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/events/runtime_event.h"

namespace tarvo::runtime::events {

inline constexpr std::size_t kRingCapacity = 1000;

// A subscriber of the bus. `handle` gets the emitted envelope, shared and read-only; an error stops the
// delivery of that envelope to the sinks after this one and is returned to the emitter.
class RuntimeEventSink {
 public:
  virtual ~RuntimeEventSink() = default;
  virtual async::Task<Status> handle(std::shared_ptr<const RuntimeEventEnvelope> envelope) = 0;
};

// The last envelopes published, oldest first.
struct ReplayRing {
  std::mutex mutex;
  // Shared with the sinks that were handed the same envelope: nobody can change it (const), so this is as
  // good as a copy of its own, without copying every envelope once more.
  std::deque<std::shared_ptr<const RuntimeEventEnvelope>> envelopes;
};

struct EventLanes;  // the runs whose envelopes are being delivered, each with its queue

struct SinkList {
  std::mutex mutex;
  std::vector<std::weak_ptr<RuntimeEventSink>> sinks;
};

class EventBus {
 public:
  EventBus();

  const std::shared_ptr<SinkList>& sink_list() const { return sinks_; }
  const std::shared_ptr<ReplayRing>& replay_ring() const { return ring_; }
  const std::shared_ptr<EventLanes>& lanes() const { return lanes_; }

  // A copy of the ring, oldest first (for a late subscriber that wants to catch up, and for checks).
  std::vector<RuntimeEventEnvelope> replay_snapshot() const;
  std::size_t replay_size() const;
  // Entries of the sink list, dead ones that no emit has pruned yet included.
  std::size_t sink_entries() const;

 private:
  std::shared_ptr<SinkList> sinks_;
  std::shared_ptr<ReplayRing> ring_;
  std::shared_ptr<EventLanes> lanes_;
};

EventBus new_event_bus();

// Appends `sink` to the bus's list as a weak reference. A sink subscribed twice receives every envelope
// twice; there is no unsubscribe: dropping the last strong reference ends the subscription.
void subscribe_runtime_events(const EventBus& bus, std::shared_ptr<RuntimeEventSink> sink);

// Appends `envelope` to the ring, dropping the oldest entries beyond kRingCapacity.
void record_runtime_event(ReplayRing& ring, RuntimeEventEnvelope envelope);
void record_runtime_event(ReplayRing& ring, std::shared_ptr<const RuntimeEventEnvelope> envelope);
// Records a copy in the bus's ring only, calling no sink (for code that runs without the async runtime).
void push_replay_ring(const EventBus& bus, const RuntimeEventEnvelope& envelope);

// Publishes one envelope: it goes into the ring (immutable from then on) before any sink runs, then every live sink's
// `handle` is awaited in subscription order; the first error is returned and the remaining sinks get
// nothing. No lock is held while a sink runs, so a sink subscribed meanwhile gets only later envelopes.
// Envelopes of the same run published earlier are delivered first; a sink must therefore never await an
// emit of the run it is handling.
async::Task<Status> emit_runtime_event(EventBus bus, RuntimeEventEnvelope envelope);

// Publishes one envelope without waiting: it takes its place in its run's order now (the ring included)
// and is delivered on `executor` after the envelopes published before it. A sink's error goes to
// `on_failure` (on the delivering thread) when given.
void post_runtime_event(const EventBus& bus, RuntimeEventEnvelope envelope, async::Executor executor,
                        std::function<void(const Error&)> on_failure = nullptr);

}  // namespace tarvo::runtime::events
