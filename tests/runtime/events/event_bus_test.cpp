/*
 * Emits envelopes through an event bus and compares what two observers saw: the sinks, which log
 * their deliveries, and the replay ring, read back as a snapshot. An emit appends to the ring
 * first, then calls the subscribed sinks in subscription order and stops at the first failure. The
 * bus is a handle whose copies share one state, and it refers to its sinks weakly, so a test must
 * hold a sink in a shared pointer for as long as it expects deliveries. The concurrent tests use
 * runtimes of their own and demand order within one publisher, not between publishers.
 */
#include "runtime/events/event_bus.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "support/runtime_events.h"
#include "support/wait.h"

namespace tarvo::runtime::testing {
namespace {

using Log = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so no log entry or runtime carries over from one
// to the next. The fixture has the same name as the bus type, which is why the bus is spelled with
// its namespace throughout.
class EventBus : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }

  // Blocks until the emit has run on rt_, so consecutive calls are strictly ordered. Two results
  // are nested here: the outer one is empty if the coroutine did not finish, and the inner one is
  // the bus's own status. Both failures come back as a Status, so a test that expects a failure
  // should also check the message or the log.
  Status emit(const runtime::events::EventBus& bus, const std::string& text) {
    auto st = run_on(rt_, events::emit_runtime_event(bus, delta_envelope(text)));
    if (!st) return fail("emit did not finish");
    return *st;
  }

  async::Runtime rt_{async::Runtime::Options{1, 1}};
  // Shared by the sinks of one test, so the entries show the order across sinks as well as within
  // one. An entry reads name, colon, text, as in "A:x".
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// Oldest envelope first. std::get throws if an envelope holds anything but a TextDelta, so use
// this only on buses that were fed text deltas.
std::vector<std::string> ring_texts(const runtime::events::EventBus& bus) {
  std::vector<std::string> texts;
  for (const auto& e : bus.replay_snapshot()) texts.push_back(std::get<events::event::TextDelta>(e.event).delta);
  return texts;
}

TEST_F(EventBus, RingKeepsTheLastThousandEnvelopesInOrder) {
  auto bus = events::new_event_bus();
  // Emits 1 to 1500 one after another. With room for 1000, the first 500 are pushed out: slot 0
  // must hold "501" and slot 999 "1500".
  for (int i = 1; i <= 1500; ++i) ASSERT_TRUE(emit(bus, std::to_string(i)));
  auto texts = ring_texts(bus);
  ASSERT_EQ(texts.size(), events::kRingCapacity);
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(501 + i)) << "at " << i;
}

// Having no subscriber counts as success, not as an error.
TEST_F(EventBus, EmitWithoutSinksOnlyAppendsToTheRing) {
  auto bus = events::new_event_bus();
  ASSERT_TRUE(emit(bus, "a"));
  EXPECT_EQ(ring_texts(bus), (std::vector<std::string>{"a"}));
  EXPECT_EQ(bus.sink_entries(), 0u);
}

TEST_F(EventBus, FirstFailingSinkStopsDeliveryAndItsErrorIsReturned) {
  auto bus = events::new_event_bus();
  auto a = std::make_shared<RecordingSink>("A", log_);
  // B sits in the middle so that one emit shows both sides: A, before it, is served and C, after
  // it, is not.
  auto b = std::make_shared<RecordingSink>("B", log_, /*fails=*/true);
  auto c = std::make_shared<RecordingSink>("C", log_);
  events::subscribe_runtime_events(bus, a);
  events::subscribe_runtime_events(bus, b);
  events::subscribe_runtime_events(bus, c);

  auto st = emit(bus, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "B refused x");
  EXPECT_EQ(*log_, (Log{"A:x", "B:x"}));
  // The ring keeps "x" although delivery failed, because the append comes before the first sink is
  // called.
  EXPECT_EQ(ring_texts(bus), (std::vector<std::string>{"x"}));

  // Not retried, and B stays subscribed: the next envelope meets the same order again.
  ASSERT_FALSE(emit(bus, "y"));
  EXPECT_EQ(*log_, (Log{"A:x", "B:x", "A:y", "B:y"}));
  // A failing sink keeps its entry; only a sink that no longer exists loses it.
  EXPECT_EQ(bus.sink_entries(), 3u);
}

TEST_F(EventBus, DroppedSinksGetNothingAndArePrunedByTheNextEmit) {
  auto bus = events::new_event_bus();
  auto a = std::make_shared<RecordingSink>("A", log_);
  auto b = std::make_shared<RecordingSink>("B", log_);
  auto c = std::make_shared<RecordingSink>("C", log_);
  events::subscribe_runtime_events(bus, a);
  events::subscribe_runtime_events(bus, b);
  events::subscribe_runtime_events(bus, c);
  // Drops the only strong reference, so B is destroyed here while its entry stays in the bus until
  // an emit walks the list.
  b.reset();
  EXPECT_EQ(bus.sink_entries(), 3u);  // pruned lazily

  ASSERT_TRUE(emit(bus, "x"));
  EXPECT_EQ(*log_, (Log{"A:x", "C:x"}));
  EXPECT_EQ(bus.sink_entries(), 2u);
}

// Subscribing does not look for duplicates: each call adds an entry. Both entries get "1" before
// either gets "2", since the first emit has finished by then.
TEST_F(EventBus, SinkSubscribedTwiceReceivesEveryEnvelopeTwice) {
  auto bus = events::new_event_bus();
  auto a = std::make_shared<RecordingSink>("A", log_);
  events::subscribe_runtime_events(bus, a);
  events::subscribe_runtime_events(bus, a);
  ASSERT_TRUE(emit(bus, "1"));
  ASSERT_TRUE(emit(bus, "2"));
  EXPECT_EQ(*log_, (Log{"A:1", "A:1", "A:2", "A:2"}));
}

// If the bus owned its sinks, resetting the pointer would leave the sink alive and the weak
// pointer would not expire.
TEST_F(EventBus, TheBusHoldsNoStrongReferenceToItsSinks) {
  auto bus = events::new_event_bus();
  auto a = std::make_shared<RecordingSink>("A", log_);
  std::weak_ptr<RecordingSink> watch = a;
  events::subscribe_runtime_events(bus, a);
  a.reset();
  EXPECT_TRUE(watch.expired());
}

// A sink that, while it runs, subscribes another sink and records into the ring: both locks must be free.
class SubscribingSink : public events::RuntimeEventSink {
 public:
  // Holding a copy of the bus inside a sink makes no ownership cycle, because the bus refers back
  // to the sink only weakly.
  SubscribingSink(runtime::events::EventBus bus, std::shared_ptr<events::RuntimeEventSink> late) : bus_(bus), late_(late) {}
  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope> envelope) override {
    // Subscribes on the first envelope only. Without the reset, each later envelope would add
    // another entry for the same sink, and it would receive duplicates. The reset gives up this
    // sink's reference, so the test must keep its own or the late sink would die at once.
    if (late_) {
      events::subscribe_runtime_events(bus_, late_);
      late_.reset();
    }
    // Writes to the ring without delivering to any sink, so this call cannot re-enter handle.
    events::push_replay_ring(bus_, *envelope);
    co_return Status{};
  }

 private:
  runtime::events::EventBus bus_;
  std::shared_ptr<events::RuntimeEventSink> late_;
};

TEST_F(EventBus, SinkSubscribedDuringAnEmitGetsOnlyLaterEnvelopes) {
  auto bus = events::new_event_bus();
  auto late = std::make_shared<RecordingSink>("L", log_);
  auto first = std::make_shared<SubscribingSink>(bus, late);
  events::subscribe_runtime_events(bus, first);

  ASSERT_TRUE(emit(bus, "1"));
  // The late sink was subscribed while "1" was being delivered, yet it got nothing: an emit works
  // on the list of sinks as it stood before the first one ran.
  EXPECT_TRUE(log_->empty());
  ASSERT_TRUE(emit(bus, "2"));
  EXPECT_EQ(*log_, (Log{"L:2"}));
  // The ring got each envelope before any sink ran, then the sink's own copy.
  EXPECT_EQ(ring_texts(bus), (std::vector<std::string>{"1", "1", "2", "2"}));
}

// Two emitters on two I/O threads: each one's envelopes reach the sink in its own order, nothing is lost.
TEST_F(EventBus, ConcurrentEmittersKeepTheirOwnOrder) {
  // The fixture's runtime has a single I/O thread, so this test starts another with two.
  async::Runtime rt(async::Runtime::Options{2, 1});
  rt.start();
  auto bus = events::new_event_bus();
  auto log = std::make_shared<Log>();
  auto sink = std::make_shared<RecordingSink>("S", log);
  events::subscribe_runtime_events(bus, sink);
  // The bus and name are taken by value because the coroutine outlives the call that creates it; a
  // reference to the temporary name would dangle once the coroutine ran. The lambda captures
  // nothing for the same reason.
  auto emitter = [](runtime::events::EventBus bus, std::string name) -> async::Task<Status> {
    for (int i = 0; i < 300; ++i) {
      // Awaiting each emit means the next envelope is not built until the previous one has been
      // delivered, which is what fixes the order within one emitter.
      Status st = co_await events::emit_runtime_event(bus, delta_envelope(name + std::to_string(i)));
      if (!st) co_return st;
    }
    co_return Status{};
  };
  auto a = boost::asio::co_spawn(rt.executor(), emitter(bus, "a"), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt.executor(), emitter(bus, "b"), boost::asio::use_future);
  // The timed wait turns a stuck emitter into a test failure; calling get() straight away would
  // block for ever.
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "emitter a did not finish";
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "emitter b did not finish";
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  int next_a = 0, next_b = 0;
  for (const auto& entry : *log) {
    // For "S:a12" this leaves "a12": the letter picks the counter and "12" must equal it. A lost,
    // repeated or swapped envelope breaks the match. The two emitters may interleave freely.
    const std::string text = entry.substr(2);
    int& next = text[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(text.substr(1), std::to_string(next)) << entry;
    ++next;
  }
  EXPECT_EQ(next_a, 300);
  EXPECT_EQ(next_b, 300);
  // Two times 300 stays below the ring's capacity, so nothing has been evicted and the count is
  // exact.
  EXPECT_EQ(bus.replay_size(), 600u);
}

// Subscribes through the copy, emits through the original and reads the size through the copy, so
// sharing is checked in both directions.
TEST_F(EventBus, CopiesOfTheBusShareSinksAndRing) {
  auto bus = events::new_event_bus();
  runtime::events::EventBus copy = bus;
  auto a = std::make_shared<RecordingSink>("A", log_);
  events::subscribe_runtime_events(copy, a);
  ASSERT_TRUE(emit(bus, "x"));
  EXPECT_EQ(*log_, (Log{"A:x"}));
  EXPECT_EQ(copy.replay_size(), 1u);
}

TEST_F(EventBus, RingHoldsACopyUnaffectedByWhatTheEmitterDoesNext) {
  auto bus = events::new_event_bus();
  auto envelope = delta_envelope("before");
  ASSERT_TRUE(run_on(rt_, events::emit_runtime_event(bus, envelope)).value_or(fail("late")));
  std::get<events::event::TextDelta>(envelope.event).delta = "after";
  EXPECT_EQ(ring_texts(bus), (std::vector<std::string>{"before"}));
}

// InteractionRequired supplies its call id, not its interaction id, and InteractionResolved has
// only the latter, so it sets neither field. The event itself must come through unchanged.
TEST_F(EventBus, EnvelopeTakesToolCallAndAgentIdsOnlyFromTheirEvents) {
  struct Case {
    const char* what;
    events::RuntimeEvent event;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> agent_id;
  };
  const Case cases[] = {
      {"ToolExecuting", events::event::ToolExecuting{"call-1", "Read", nlohmann::json::object()}, "call-1",
       std::nullopt},
      {"ToolCompleted", events::event::ToolCompleted{5, "call-2", "Read", "out", "msg-2", false}, "call-2",
       std::nullopt},
      {"ToolProgress", events::event::ToolProgress{"call-3", "tail", 4}, "call-3", std::nullopt},
      {"PermissionAsk",
       events::event::PermissionAsk{"call-4", "Write", "ok?", {}, {}, std::nullopt, run::PermissionMode::Plan}, "call-4",
       std::nullopt},
      {"PermissionResolved", events::event::PermissionResolved{"call-5"}, "call-5", std::nullopt},
      {"InteractionRequired", events::event::InteractionRequired{"int-6", "call-6", "AskUserQuestion", nullptr},
       "call-6", std::nullopt},
      {"InteractionResolved", events::event::InteractionResolved{"int-7"}, std::nullopt, std::nullopt},
      {"AgentIdle", events::event::AgentIdle{"agent-8", true}, std::nullopt, "agent-8"},
      {"LeadHasPendingMessages", events::event::LeadHasPendingMessages{"lead-9"}, std::nullopt, "lead-9"},
      {"TextDelta", events::event::TextDelta{"hi"}, std::nullopt, std::nullopt},
      {"PendingRemoved", events::event::PendingRemoved{"p-1"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = events::build_runtime_event_envelope("conv", "run", c.event);
    EXPECT_EQ(e.conversation_id, "conv") << c.what;
    EXPECT_EQ(e.run_id, "run") << c.what;
    EXPECT_EQ(e.tool_call_id, c.tool_call_id) << c.what;
    EXPECT_EQ(e.agent_id, c.agent_id) << c.what;
    EXPECT_EQ(e.event, c.event) << c.what;
  }
}

// Pins numeric values that follow from declaration order. Reordering an enum, or inserting a
// variant alternative before an existing one, shifts them and fails here. An absent destination
// has a value of its own, 3, which converts back to absent.
TEST_F(EventBus, EnumerationsKeepTheirBytes) {
  EXPECT_EQ(static_cast<int>(events::StreamResetReason::UpstreamBusy), 0);
  EXPECT_EQ(static_cast<int>(events::StreamResetReason::InvalidToolCall), 4);
  EXPECT_EQ(events::permission_destination_byte(std::nullopt), 3);
  EXPECT_EQ(events::permission_destination_byte(events::PermissionDestination::User), 2);
  EXPECT_EQ(events::permission_destination_from_byte(1), events::PermissionDestination::Workspace);
  EXPECT_EQ(events::permission_destination_from_byte(3), std::nullopt);
  EXPECT_EQ(static_cast<int>(run::PermissionMode::FullAccess), 4);
  EXPECT_EQ(events::RuntimeEvent(events::event::TurnHeartbeat{}).index(), 30u);
  EXPECT_EQ(events::RuntimeEvent(events::event::TextDelta{}).index(), 2u);
}

}  // namespace
}  // namespace tarvo::runtime::testing

namespace tarvo::runtime::testing {
namespace {

// Notes each delta's text, first yielding its thread when asked (as a sink that writes to a socket does),
// which gives a later publication every chance to overtake.
class YieldingSink : public events::RuntimeEventSink {
 public:
  explicit YieldingSink(bool yields) : yields_(yields) {}
  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope> envelope) override {
    // Yields before taking the lock. Holding a std::mutex across a co_await could resume the
    // coroutine on another thread, and unlocking there is undefined behaviour.
    if (yields_) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    const auto* delta = std::get_if<events::event::TextDelta>(&envelope->event);
    // Grouped by run, since only the order within a run is promised. An event of another kind is
    // noted as "?" and would fail the comparison.
    seen_[envelope->run_id].push_back(delta ? delta->delta : "?");
    co_return Status{};
  }
  // Returns a copy made under the lock, so the test thread can poll while deliveries are still
  // going on.
  std::map<std::string, std::vector<std::string>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  bool yields_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> seen_;
};

// One run's publications, every third awaited (a tool's result, a delta) and the rest posted (progress
// reports, task status); it returns once all are published, not delivered.
async::Task<void> publish_run(runtime::events::EventBus bus, std::string run, int count, async::Executor ex) {
  for (int i = 0; i < count; ++i) {
    auto envelope = events::build_runtime_event_envelope("conv-1", run, events::event::TextDelta{std::to_string(i)});
    // Awaits i = 2, 5, 8 and so on, and posts the two before each. The awaited envelope may
    // therefore start while its posted predecessors are still undelivered, and it must not
    // overtake them.
    if (i % 3 == 2) {
      (void)co_await events::emit_runtime_event(bus, std::move(envelope));
    } else {
      events::post_runtime_event(bus, std::move(envelope), ex);
    }
  }
}

TEST(EventOrder, EachRunsEnvelopesArriveInPublicationOrderAwaitedOrNot) {
  struct Case {
    const char* name;
    std::size_t io_threads;
    bool sink_yields;
  };
  const Case cases[] = {{"one thread, inline sink", 1, false},
                        {"one thread, yielding sink", 1, true},
                        {"three threads, yielding sink", 3, true}};
  constexpr int kPerRun = 300;
  const std::vector<std::string> runs = {"run-a", "run-b", "run-c"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new runtime, bus and sink, so the counts start from zero.
    async::Runtime rt(async::Runtime::Options{c.io_threads, 1});
    rt.start();
    auto bus = events::new_event_bus();
    auto sink = std::make_shared<YieldingSink>(c.sink_yields);
    events::subscribe_runtime_events(bus, sink);
    std::vector<std::future<void>> publishers;
    for (const auto& run : runs)
      publishers.push_back(boost::asio::co_spawn(rt.executor(), publish_run(bus, run, kPerRun, rt.executor()),
                                                 boost::asio::use_future));
    for (auto& p : publishers)
      ASSERT_EQ(p.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a publisher did not finish";
    // The publishers being done does not mean that posted envelopes have arrived, hence this
    // second wait. Indexing the local copy creates an empty list for a run not seen yet, which
    // counts as zero.
    auto delivered_all = [&] {
      auto seen = sink->seen();
      for (const auto& run : runs)
        if (seen[run].size() < static_cast<std::size_t>(kPerRun)) return false;
      return true;
    };
    ASSERT_TRUE(tarvo::test::wait_until(delivered_all)) << "posted envelopes were not all delivered";
    std::vector<std::string> expected;
    for (int i = 0; i < kPerRun; ++i) expected.push_back(std::to_string(i));
    auto seen = sink->seen();
    for (const auto& run : runs) EXPECT_EQ(seen[run], expected) << run;
    // The ring holds each run's envelopes in the same order.
    std::map<std::string, std::vector<std::string>> ring;
    // Three runs of 300 make 900 envelopes, fewer than the ring holds, so each run must be there
    // in full.
    for (const auto& e : bus.replay_snapshot()) ring[e.run_id].push_back(std::get<events::event::TextDelta>(e.event).delta);
    for (const auto& run : runs) EXPECT_EQ(ring[run], expected) << run;
    // Stops the runtime while the bus and sink still exist; at the end of the loop body they are
    // destroyed before rt, which was declared first.
    rt.stop();
  }
}

}  // namespace
}  // namespace tarvo::runtime::testing
