/*
 * Checks the record of which stage a chat turn is in, kept as a JSON file and announced as events
 * on a bus. Pure tests cover the file format, the switch, the path rules and elapsed time. The
 * others start a real runtime and drive a tracker through transitions, heartbeats, retries and
 * cleanup, comparing file and events. A manual clock moves time, so the expected milliseconds are
 * exact. Tests using the runtime call start() first, and a heartbeat is ended before its guard
 * removes the file.
 */
#include "runtime/chat/turn_stage_tracker.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "runtime/chat/turn_stage_path.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

constexpr const char* kLogPrefix = "app_lib::runtime::chat::turn_stage";

using runtime::testing::EventRecorder;

// Holds the runtime, clock, bus and recorder the tests share, and wraps the coroutine calls so a
// test body reads as plain steps. A failed ASSERT inside a helper leaves that helper only, and the
// test body goes on.
class TurnStages : public tarvo::testing::FreshHomeTest {
 protected:
  void TearDown() override {
    // Tests that never call start() leave the runtime empty, so there is nothing to stop.
    if (rt_) rt_->stop();
  }
  // Made by each test, after it has set the environment it needs (a runtime's threads start with it).
  void start() {
    rt_.emplace(test::checked_runtime_options());
    rt_->start();
    // The recorder is subscribed before any tracker is made, so it sees events from the first
    // transition on.
    events::subscribe_runtime_events(bus_, recorder_);
  }
  std::optional<fs::path> stage_file() const { return chat::turn_stage_path(root() / "users" / "u1", "conv-1"); }
  // The file has to exist. If it cannot be parsed, the failure is recorded and a default record
  // returned, which lets the test continue without reading an empty result.
  chat::PersistedTurnStage read_file() const {
    auto record = chat::parse_persisted_turn_stage(read_text_file(*stage_file()));
    EXPECT_TRUE(record) << record.error().full_text();
    return record ? *record : chat::PersistedTurnStage{};
  }
  void transition(chat::TurnStageTracker& tracker, events::TurnStage stage) {
    // Values go in as parameters because a coroutine keeps those in its own frame, while captures
    // would stay in the lambda object. The tracker is passed by reference, so it has to outlive
    // the run.
    ASSERT_TRUE(testing::run_on(*rt_, [](chat::TurnStageTracker& t, events::TurnStage s) -> async::Task<bool> {
      co_await chat::transition_turn_stage(t, std::move(s));
      co_return true;
    }(tracker, std::move(stage))));
  }
  // `enabled`: none reads the switch as the driver does.
  void oneshot(events::TurnStage stage, std::optional<bool> enabled = std::nullopt) {
    ASSERT_TRUE(testing::run_on(*rt_, [](events::EventBus bus, events::TurnStage s, std::optional<bool> on) -> async::Task<bool> {
      // An explicit value goes to the overload that takes the switch; without one, the shorter
      // overload decides for itself.
      if (on)
        co_await chat::emit_turn_stage_oneshot(std::move(bus), "conv-1", "run-1", std::move(s), *on);
      else
        co_await chat::emit_turn_stage_oneshot(std::move(bus), "conv-1", "run-1", std::move(s));
      co_return true;
    }(bus_, std::move(stage), enabled)));
  }
  void end(std::optional<chat::TurnStageHeartbeat> heartbeat, chat::CleanupGuard guard) {
    ASSERT_TRUE(heartbeat);
    ASSERT_TRUE(
        testing::run_on(*rt_, [](std::optional<chat::TurnStageHeartbeat> h, chat::CleanupGuard g) -> async::Task<bool> {
          // Heartbeat and guard are both moved in, so neither is left in the test and the file is
          // already gone when this helper returns.
          co_await chat::end_turn_stage_tracking(std::move(h), std::move(g));
          co_return true;
        }(std::move(heartbeat), std::move(guard))));
  }
  // Moves the clock once the heartbeat waits on it, so no tick is skipped by a race.
  void advance(std::chrono::milliseconds d) {
    ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() >= 1; })) << "the heartbeat never waited";
    clock_.advance(d);
  }

  std::optional<async::Runtime> rt_;
  // Time stands still until a test advances it, so elapsed values can be compared exactly.
  async::ManualClock clock_;
  events::EventBus bus_ = events::new_event_bus();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
};

TEST_F(TurnStages, TheFileIsPrettyAndReadStrictly) {
  // The last field is the retry; left empty, it writes no key at all, as the expected text shows.
  chat::PersistedTurnStage record{1, "conv-1", "run-1", events::turn_stage::WaitingLlm{2}, 10, 5, 10, {}};
  auto text = chat::serialize_persisted_turn_stage(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"schemaVersion\": 1,\n  \"conversationId\": \"conv-1\",\n  \"runId\": \"run-1\",\n"
            "  \"stage\": {\n    \"kind\": \"waitingLlm\",\n    \"iteration\": 2\n  },\n"
            "  \"stageStartedAtMs\": 10,\n  \"turnStartedAtMs\": 5,\n  \"lastHeartbeatAtMs\": 10\n}");
  const std::string head = R"({"schemaVersion":1,"conversationId":"c","runId":"r",)";
  const std::string times = R"(,"stageStartedAtMs":1,"turnStartedAtMs":1,"lastHeartbeatAtMs":1)";
  struct Case {
    std::string text;
    bool readable;
  };
  // The reader tolerates an unknown key, another schema version and a different key order. It
  // refuses a missing field, an unknown stage kind, a number given as text, a repeated key and
  // anything after the closing brace.
  const Case cases[] = {
      {head + R"("stage":{"kind":"tools","iteration":0,"running":[],"completedInBatch":0})" + times + "}",
       true},
      {head + R"("stage":{"kind":"completing"},"extra":[1])" + times + "}", true},
      {R"({"schemaVersion":7,"runId":"r","conversationId":"c","stage":{"kind":"compacting"})" + times + "}",
       true},
      {head + R"("stage":{"kind":"tools","iteration":0,"running":[]})" + times + "}", false},
      {head + R"("stage":{"kind":"thinking"})" + times + "}", false},
      {head +
           R"("stage":{"kind":"submitted"},"stageStartedAtMs":"1","turnStartedAtMs":1,"lastHeartbeatAtMs":1})",
       false},
      {head + R"("stage":{"kind":"submitted"},"stageStartedAtMs":1,"turnStartedAtMs":1})", false},
      {head + R"("stage":{"kind":"submitted"},"runId":"again")" + times + "}", false},
      {head + R"("stage":{"kind":"submitted"})" + times + "} x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::parse_persisted_turn_stage(c.text).has_value(), c.readable) << c.text;
}

TEST_F(TurnStages, TheSwitchIsOffOnlyForFiveExactValues) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  // Matching is exact, with no trimming and no general case folding: "FALSE" switches off, but
  // "False", "OFF" and " off" do not. Unset and empty both mean on.
  const Case cases[] = {{nullptr, true}, {"", true},       {"1", true},     {"yes", true}, {"OFF", true},
                        {"False", true}, {"NO", true},     {" off", true},  {"0", false},  {"no", false},
                        {"off", false},  {"false", false}, {"FALSE", false}};
  for (const auto& c : cases) EXPECT_EQ(chat::turn_stages_enabled(c.value), c.enabled) << (c.value ? c.value : "(unset)");
}

TEST_F(TurnStages, StagePathsRefuseIdsThatAreNotOneSegment) {
  const fs::path root = "/data/users/u1";
  EXPECT_EQ(chat::turn_stage_path(root, "conv-1"), root / "turn_stages" / "conv-1.json");
  // Three dots are an ordinary name, unlike "." and "..", so the result is "....json" inside the
  // folder.
  EXPECT_EQ(chat::turn_stage_path(root, "..."), root / "turn_stages" / "....json");
  // Refused are the empty id, the two dot names, and ids holding a slash, backslash, colon or NUL.
  // The last one needs an explicit length, since a view made from a plain literal would stop at
  // the NUL.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("../x"), std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("c:x"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(chat::turn_stage_path(root, bad)) << bad;
}

TEST_F(TurnStages, TransitionsWriteTheFileAndHeartbeatsRefreshOnlyTheirTime) {
  start();
  chat::TurnStageTracker tracker(bus_, "conv-1", "run-1", true, clock_);
  tracker.set_file_location(stage_file());
  // Time passes between making the tracker and the first transition, which separates the turn's
  // start from the stage's start by 1500 ms.
  clock_.advance(1500ms);
  transition(tracker, events::turn_stage::WaitingLlm{0});
  chat::PersistedTurnStage first = read_file();
  EXPECT_EQ(first.stage, events::TurnStage(events::turn_stage::WaitingLlm{0}));
  EXPECT_EQ(first.stage_started_at_ms, first.last_heartbeat_at_ms);
  EXPECT_EQ(first.stage_started_at_ms, first.turn_started_at_ms + 1500);
  EXPECT_EQ(first.conversation_id, "conv-1");
  EXPECT_EQ(first.run_id, "run-1");
  ASSERT_EQ(recorder_->all<events::event::TurnStageChanged>().size(), 1u);
  // File and event have to carry the same start time, so a listener and a reader of the file agree
  // on the stage's age.
  EXPECT_EQ(recorder_->all<events::event::TurnStageChanged>()[0].stage_started_at_ms, first.stage_started_at_ms);
  EXPECT_EQ(recorder_->events()[0].conversation_id, "conv-1");
  EXPECT_FALSE(recorder_->events()[0].tool_call_id.has_value());

  auto heartbeat = chat::start_turn_stage_heartbeat(tracker, rt_->executor());
  ASSERT_TRUE(heartbeat);
  // The immediate first tick does nothing: the heartbeat is asleep and nothing came yet.
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() >= 1; }));
  EXPECT_TRUE(recorder_->all<events::event::TurnHeartbeat>().empty());

  // A one-shot stage reaches listeners only; file and heartbeats keep the transition's stage.
  oneshot(events::turn_stage::WaitingInteraction{"AskUserQuestion", "ia-1"});
  EXPECT_EQ(recorder_->all<events::event::TurnStageChanged>().back().stage,
            events::TurnStage(events::turn_stage::WaitingInteraction{"AskUserQuestion", "ia-1"}));

  advance(2000ms);
  ASSERT_TRUE(recorder_->wait_for<events::event::TurnHeartbeat>(1));
  // The file is read as soon as the event arrives, so the test relies on a tick writing the file
  // before it emits.
  chat::PersistedTurnStage second = read_file();
  EXPECT_EQ(second.stage, first.stage);
  EXPECT_EQ(second.stage_started_at_ms, first.stage_started_at_ms);
  EXPECT_EQ(second.last_heartbeat_at_ms, first.last_heartbeat_at_ms + 2000);
  EXPECT_EQ(recorder_->all<events::event::TurnHeartbeat>()[0].stage_elapsed_ms, 2000u);
  // The turn's age counts from the tracker's creation: 1500 ms before the stage plus 2000 ms in
  // it.
  EXPECT_EQ(recorder_->all<events::event::TurnHeartbeat>()[0].turn_elapsed_ms, 3500u);

  // The same stage again restarts its clock and rewrites the file.
  transition(tracker, events::turn_stage::WaitingLlm{0});
  advance(2000ms);
  ASSERT_TRUE(recorder_->wait_for<events::event::TurnHeartbeat>(2));
  EXPECT_EQ(recorder_->all<events::event::TurnHeartbeat>()[1].stage_elapsed_ms, 2000u);
  EXPECT_EQ(recorder_->all<events::event::TurnHeartbeat>()[1].turn_elapsed_ms, 5500u);
  // The first transition came 1500 ms into the turn and the repeat at 3500 ms, so the stored start
  // moves by 2000 ms while the turn's own age runs on to 5500 ms.
  EXPECT_EQ(read_file().stage_started_at_ms, first.stage_started_at_ms + 2000);

  // Stopped, then released: no tick can bring the file back.
  end(std::move(heartbeat), tracker.cleanup_guard());
  EXPECT_FALSE(fs::exists(*stage_file()));
  // Ten seconds would cover several of the 2000 ms ticks, so a heartbeat still running would add
  // events or write the file again.
  clock_.advance(10s);
  EXPECT_EQ(recorder_->all<events::event::TurnHeartbeat>().size(), 2u);
  EXPECT_FALSE(fs::exists(*stage_file()));
}

TEST_F(TurnStages, ModelRetriesOfTheRunAreKeptWithTheStageUntilItChanges) {
  start();
  chat::TurnStageTracker tracker(bus_, "conv-1", "run-1", true, clock_);
  tracker.set_file_location(stage_file());
  // The watch learns of retries from the bus, so it is set up before any reset event is sent.
  auto watch = chat::watch_turn_stage_retries(tracker);
  ASSERT_TRUE(watch);
  transition(tracker, events::turn_stage::WaitingLlm{0});
  EXPECT_FALSE(read_file().retry.has_value());
  EXPECT_EQ(read_text_file(*stage_file()).find("retry"), std::string::npos) << "no key until a retry";
  auto heartbeat = chat::start_turn_stage_heartbeat(tracker, rt_->executor());
  ASSERT_TRUE(heartbeat);

  // Sends a retry event as the given run, always for conv-1, so that the run id is what tells the
  // tracker's own retries from others.
  auto reset = [&](std::string run, events::StreamResetReason reason, std::uint32_t attempt) {
    ASSERT_TRUE(testing::run_on(*rt_, [](events::EventBus bus, std::string r, events::event::StreamRetryReset e) -> async::Task<bool> {
      co_return static_cast<bool>(
          co_await events::emit_runtime_event(bus, events::build_runtime_event_envelope("conv-1", std::move(r), e)));
    }(bus_, std::move(run), events::event::StreamRetryReset{reason, attempt})));
  };
  reset("run-1", events::StreamResetReason::UpstreamBusy, 1);
  reset("run-1", events::StreamResetReason::RateLimited, 2);
  reset("run-other", events::StreamResetReason::NetworkFlap, 9);  // another run's retry is not this stage's
  // The file is checked after a tick, so the test does not ask for a write at the moment of the
  // retry.
  advance(2000ms);
  ASSERT_TRUE(recorder_->wait_for<events::event::TurnHeartbeat>(1));
  chat::PersistedTurnStage retried = read_file();
  ASSERT_TRUE(retried.retry.has_value());
  // The second retry replaces the first, giving attempt 2 and "rate_limited". Attempt 9 would show
  // up here if the run id were ignored.
  EXPECT_EQ(*retried.retry, (chat::StageRetry{2, "rate_limited"}));
  // Writing and reading back has to give an equal record, retry included.
  auto again = chat::parse_persisted_turn_stage(*chat::serialize_persisted_turn_stage(retried));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, retried);

  // The next stage starts without the retry, in the file at once.
  transition(tracker, events::turn_stage::Completing{});
  // No tick runs between the transition and this read, so the transition itself has to drop the
  // retry from the file.
  EXPECT_FALSE(read_file().retry.has_value());
  end(std::move(heartbeat), tracker.cleanup_guard());

  chat::TurnStageTracker off(bus_, "conv-1", "run-1", false, clock_);
  // A tracker that is switched off gets no watch, and callers have to expect a null result.
  EXPECT_EQ(chat::watch_turn_stage_retries(off), nullptr);
}

TEST_F(TurnStages, SwitchedOffNothingIsWrittenOrEmittedButTheGuardStillCleansUp) {
  start();
  // The text is not a valid record, so any write by the tracker would change it and be noticed.
  write_text_file(*stage_file(), "left by an earlier run");
  chat::TurnStageTracker tracker(bus_, "conv-1", "run-1", false, clock_);
  tracker.set_file_location(stage_file());
  EXPECT_FALSE(tracker.enabled());
  transition(tracker, events::turn_stage::Tools{0, {}, 0});
  oneshot(events::turn_stage::Compacting{}, false);
  EXPECT_FALSE(chat::start_turn_stage_heartbeat(tracker, rt_->executor()));
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_EQ(read_text_file(*stage_file()), "left by an earlier run");
  { chat::CleanupGuard guard = tracker.cleanup_guard(); }
  // The guard removes the file at the closing brace although this tracker never wrote it, so a
  // stage left by an earlier run does not outlive the turn.
  EXPECT_FALSE(fs::exists(*stage_file()));
}

TEST_F(TurnStages, FailuresAreWarningsAndEventsStillGoOut) {
  start();
  tarvo::testing::ProcessLog log(kLogPrefix);
  // No location: events, no file, a guard that removes nothing.
  chat::TurnStageTracker bare(bus_, "conv-1", "run-1", true, clock_);
  transition(bare, events::turn_stage::Completing{});
  EXPECT_EQ(recorder_->all<events::event::TurnStageChanged>().size(), 1u);
  // Without a location the guard holds no path, so releasing it touches nothing.
  EXPECT_FALSE(bare.cleanup_guard().location());

  // The folder cannot be made (a file stands in its place): a warning, and the event all the same.
  write_text_file(root() / "users" / "u1" / "turn_stages", "a file, not a folder");
  chat::TurnStageTracker blocked(bus_, "conv-1", "run-1", true, clock_);
  blocked.set_file_location(stage_file());
  transition(blocked, events::turn_stage::Tools{1, {{"Read", "c1", 7}}, 0});
  // Both trackers share one recorder, so this counts the bare tracker's event and the blocked
  // one's: the failed write did not hold back the event.
  EXPECT_EQ(recorder_->all<events::event::TurnStageChanged>().size(), 2u);
  auto warnings = log.messages_with("[turn-stage] mkdir ");
  ASSERT_EQ(warnings.size(), 1u);
  // The check stops at "failed: " because the reason after it comes from the system and may differ
  // between platforms.
  EXPECT_NE(warnings[0].find((root() / "users" / "u1" / "turn_stages").string() + " failed: "),
            std::string::npos);

  // Releasing a guard whose file is already gone logs nothing.
  log.clear();
  { chat::CleanupGuard guard(root() / "missing.json"); }
  // The guard was released at its closing brace. A missing file is the state it aims for, so that
  // is not worth a warning.
  EXPECT_TRUE(log.messages_with("[turn-stage]").empty());
}

TEST_F(TurnStages, ElapsedTimesNeverRunBackwards) {
  const auto t = async::Clock::MonoTime{} + 10s;
  EXPECT_EQ(chat::elapsed_millis(t, t), 0u);
  // The start lies 1 ms after the current time; the result is held at 0, where an unsigned
  // difference would wrap to a huge number.
  EXPECT_EQ(chat::elapsed_millis(t + 1ms, t), 0u);
  // Partial milliseconds are dropped: 2 s plus 999999 ns is just short of 2001 ms and gives 2000.
  EXPECT_EQ(chat::elapsed_millis(t, t + 2s + 999999ns), 2000u);
}

}  // namespace
}  // namespace tarvo::runtime
