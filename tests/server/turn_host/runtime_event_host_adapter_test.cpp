/*
 * Publishes runtime events on an event bus and checks what the host adapter passes on to a
 * recording emitter. Each test subscribes the adapter first and then sends events through the
 * fixture's emit, which wraps them for conversation c1 and run r1 and waits for the task. Because
 * of that wait, the recorder can be read right after the call. The status that comes back is how a
 * test sees whether the emitter's failure travelled through the bus.
 */
#include "server/turn_host/runtime_event_host_adapter.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/runtime_events.h"

namespace tarvo::server {
namespace {

using runtime::testing::RecordingSink;
using runtime::testing::run_on;
using runtime::testing::UiEventRecorder;
namespace event = runtime::events::event;

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  Status emit(runtime::events::RuntimeEvent e) {
    auto st =
        run_on(rt_, runtime::events::emit_runtime_event(bus_, runtime::events::build_runtime_event_envelope("c1", "r1", e)));
    // An empty result from run_on becomes an ordinary failed status, so a task that never
    // completes fails the test's check instead of being dereferenced.
    return st ? *st : fail("emit did not finish");
  }
  async::Runtime rt_{async::Runtime::Options{1, 1}};
  runtime::events::EventBus bus_ = runtime::events::new_event_bus();
};

using UiEventProjection = AdapterTest;

TEST_F(UiEventProjection, AdapterHandsTheProjectedEventToTheEmitter) {
  auto emitter = std::make_shared<UiEventRecorder>();
  auto adapter = std::make_shared<turn_host::RuntimeEventHostAdapter>(emitter);
  runtime::events::subscribe_runtime_events(bus_, adapter);

  ASSERT_TRUE(emit(event::TextDelta{"hi"}));
  ASSERT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->events()[0].first, "streaming:delta");
  // The delta comes from the event, while c1 and r1 come from the envelope built in emit.
  EXPECT_EQ(to_json_text(emitter->events()[0].second),
            R"({"conversationId":"c1","delta":"hi","runId":"r1"})");
}

TEST_F(UiEventProjection, AdapterSucceedsWithoutTheEmitterForEventsWithoutUiForm) {
  // This emitter refuses whatever it is given, so a successful emit below shows that it was not
  // asked.
  auto emitter = std::make_shared<UiEventRecorder>(/*fails=*/true);
  auto adapter = std::make_shared<turn_host::RuntimeEventHostAdapter>(emitter);
  runtime::events::subscribe_runtime_events(bus_, adapter);

  for (runtime::events::RuntimeEvent e :
       {runtime::events::RuntimeEvent(event::RunStarted{}), runtime::events::RuntimeEvent(event::TurnStarted{}),
        runtime::events::RuntimeEvent(event::PermissionRequestsOrphaned{2}),
        runtime::events::RuntimeEvent(event::RunCancelled{})}) {
    EXPECT_TRUE(emit(e)) << e.index();
  }
  EXPECT_TRUE(emitter->events().empty());
}

TEST_F(UiEventProjection, EmitterErrorComesBackUnchangedAndStopsLaterSinks) {
  auto emitter = std::make_shared<UiEventRecorder>(/*fails=*/true);
  auto adapter = std::make_shared<turn_host::RuntimeEventHostAdapter>(emitter);
  auto log = std::make_shared<std::vector<std::string>>();
  auto later = std::make_shared<RecordingSink>("later", log);
  // The adapter must be subscribed before the later sink, since the test is about what a failure
  // does to the sinks after it.
  runtime::events::subscribe_runtime_events(bus_, adapter);
  runtime::events::subscribe_runtime_events(bus_, later);

  auto st = emit(event::TextDelta{"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error("broadcast refused"));
  // The recorder keeps the event it refuses, so a size of 1 shows one attempt and no retry.
  EXPECT_EQ(emitter->events().size(), 1u);
  EXPECT_TRUE(log->empty());
}

}  // namespace
}  // namespace tarvo::server
