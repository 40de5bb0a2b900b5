/*
 * Runs mark_lead_idle_at_turn_end against a real LeadIdleSupervisor and checks what it leaves
 * behind: milestone lines in metrics.jsonl, the announcement on the event bus, and calls to the
 * wake function. Most tests put the supervisor in a state, with or without a pending message, then
 * end the turn and read those traces back. With a message pending the order is entry,
 * pending_true, announcement, wake. Special sinks step in at the announcement, either to refuse it
 * or to win the wake first. The last test reaches the same path through a whole driver turn.
 */
#include "runtime/chat/lead_idle_path.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_registries.h"
#include "runtime/chat/turn_fixture.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::chat {
namespace {

using agent::LeadIdleSupervisor;
using agent::SessionAgentKey;
using nlohmann::json;

// Refuses every envelope.
class RefusingSink : public events::RuntimeEventSink {
 public:
  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope>) override {
    co_return fail("sink refused");
  }
};

// Wakes the lead itself when it sees the announcement, as a teammate's delivery racing the turn's end would.
class WakingSink : public events::RuntimeEventSink {
 public:
  WakingSink(std::shared_ptr<agent::LeadIdleSupervisor> s, agent::SessionAgentKey key)
      : s_(std::move(s)), key_(key) {}
  async::Task<Status> handle(std::shared_ptr<const events::RuntimeEventEnvelope>) override {
    std::string team = "team";
    (void)co_await s_->enqueue(std::move(team), key_);
    // Reports success, so the path goes on to its own wake attempt and finds the transition
    // already taken.
    co_return Status{};
  }

 private:
  std::shared_ptr<agent::LeadIdleSupervisor> s_;
  agent::SessionAgentKey key_;
};

class LeadIdlePath : public testing::TurnFixture {
 protected:
  using TurnFixture::run;
  // The base set-up runs first because driver_ and conv_ belong to it. The wake function captures
  // the shared Woken record rather than the fixture, so the record lives as long as the callback
  // does.
  void SetUp() override {
    TurnFixture::SetUp();
    bus_ = driver_->bus;
    key_ = SessionAgentKey{conv_, "lead-1"};
    supervisor_->set_wake_fn([woken = woken_](std::string s, std::string a, std::string t) {
      std::lock_guard lock(woken->mutex);
      // Joined as session/agent/team, so an empty team leaves a trailing slash: conv_ +
      // "/lead-1/".
      woken->calls.push_back(s + "/" + a + "/" + t);
    });
  }
  // Overload for a single task, beside the whole-turn run() of TurnFixture. If the runtime gives
  // no result, the expectation records the failure and a default T is returned, so T must be
  // default-constructible.
  template <class T>
  T run(async::Task<T> task) {
    auto r = runtime::testing::run_on(rt_, std::move(task));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : T{};
  }
  // Fixes the conversation, run id and agent key; a test varies just the services and the bus.
  Status end_turn(LeadIdleServices services, events::EventBus bus) {
    return run(mark_lead_idle_at_turn_end(std::move(services), std::move(bus), conv_, "run-1", key_));
  }
  // A teammate message reaches the running lead: the supervisor only notes it as pending.
  void teammate_writes_while_running() {
    // The pointer and key are passed as parameters, which the coroutine frame keeps, so the task
    // does not lean on the lambda object's lifetime. mark_running comes before enqueue, as the
    // message must find the lead running.
    run([](std::shared_ptr<LeadIdleSupervisor> s, SessionAgentKey key) -> async::Task<bool> {
      co_await s->mark_running(key);
      std::string team = "team";
      co_return !(co_await s->enqueue(std::move(team), key));
    }(supervisor_, key_));
  }
  // Reads the log back in file order, which the tests take as the order of the steps. A missing
  // file gives an empty list, and a line without the two fields is skipped through the ""
  // defaults.
  std::vector<json> milestones() const {
    std::vector<json> out;
    std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      // rfind(prefix, 0) == 0 is a starts-with test: it accepts turn.path_a.mark_idle.entry but
      // not turn.path_a.wake_fn_fired, which is why the second branch exists.
      if (j.value("conversationId", "") == conv_ &&
          j.value("event", "").rfind("turn.path_a.mark_idle", 0) == 0)
        out.push_back(std::move(j));
      else if (j.value("conversationId", "") == conv_ && j.value("event", "") == "turn.path_a.wake_fn_fired")
        out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : milestones()) out.push_back(m["event"]);
    return out;
  }

  // Shared by the wake callback and the test body; calls is read and written under the mutex,
  // whichever thread the callback runs on.
  struct Woken {
    std::mutex mutex;
    std::vector<std::string> calls;
  };
  events::EventBus bus_;
  std::shared_ptr<LeadIdleSupervisor> supervisor_ = std::make_shared<LeadIdleSupervisor>();
  std::shared_ptr<agent::TeamRegistry> teams_ = std::make_shared<agent::TeamRegistry>();
  std::shared_ptr<Woken> woken_ = std::make_shared<Woken>();
  SessionAgentKey key_;
};

// Ending the turn still succeeds with a null supervisor. The message pending in supervisor_ shows
// that the silence comes from the missing service, not from having nothing to report.
TEST_F(LeadIdlePath, NothingWithoutASupervisor) {
  teammate_writes_while_running();
  ASSERT_TRUE(end_turn(LeadIdleServices{nullptr, teams_}, bus_));
  EXPECT_TRUE(milestones().empty());
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(LeadIdlePath, NoPendingLeavesTwoEntries) {
  run([](std::shared_ptr<agent::TeamRegistry> t, std::string conv) -> async::Task<bool> {
    std::string team = "expert-team";
    co_await t->set_active_team_name(conv, std::move(team));
    co_return true;
  }(teams_, conv_));
  ASSERT_TRUE(end_turn(LeadIdleServices{supervisor_, teams_}, bus_));
  const auto m = milestones();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["event"], "turn.path_a.mark_idle.entry");
  // The entry line is written before there is an outcome, so it has no ok field.
  EXPECT_FALSE(m[0].contains("ok"));
  EXPECT_EQ(m[1]["event"], "turn.path_a.mark_idle.no_pending");
  EXPECT_EQ(m[1]["ok"], true);
  for (const auto& e : m) {
    EXPECT_EQ(e["agentId"], "lead-1");
    // The name comes from the active team set in the registry above.
    EXPECT_EQ(e["teamName"], "expert-team");
    EXPECT_EQ(e["conversationId"], conv_);
    EXPECT_EQ(e["runId"], "run-1");
  }
  EXPECT_TRUE(recorder_->events().empty());
}

// The path announces the pending message and then wins the wake itself, so there is one event and
// one wake call.
TEST_F(LeadIdlePath, PendingMessageWakesTheLead) {
  teammate_writes_while_running();
  ASSERT_TRUE(end_turn(LeadIdleServices{supervisor_, teams_}, bus_));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"turn.path_a.mark_idle.entry", "turn.path_a.mark_idle.pending_true",
                                      "turn.path_a.wake_fn_fired"}));
  const auto m = milestones();
  EXPECT_EQ(m[1]["payload"], (json{{"action", "emitting_lead_has_pending_messages"}}));
  EXPECT_EQ(m[2]["ok"], true);
  EXPECT_EQ(m[2]["payload"], (json{{"transition_won", true}}));
  // teams_ has no active team here, so the name is empty although the message was enqueued under
  // "team". The wake call below ends in a slash for the same reason.
  EXPECT_EQ(m[2]["teamName"], "");
  const auto events = recorder_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<events::event::LeadHasPendingMessages>(events[0].event).agent_id, "lead-1");
  EXPECT_EQ(events[0].agent_id, "lead-1");
  std::lock_guard lock(woken_->mutex);
  EXPECT_EQ(woken_->calls, std::vector<std::string>{conv_ + "/lead-1/"});
}

// The sink enqueues during the announcement, between pending_true and the path's own wake. That
// enqueue wakes the lead, so the path records transition_won as false. Losing the race is not an
// error: the turn's end still returns success.
TEST_F(LeadIdlePath, WakeLostToAnotherParty) {
  teammate_writes_while_running();
  auto sink = std::make_shared<WakingSink>(supervisor_, key_);
  events::subscribe_runtime_events(bus_, sink);
  ASSERT_TRUE(end_turn(LeadIdleServices{supervisor_, teams_}, bus_));
  const auto m = milestones();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2]["ok"], false);
  EXPECT_EQ(m[2]["payload"], (json{{"transition_won", false}}));
  std::lock_guard lock(woken_->mutex);
  EXPECT_EQ(woken_->calls.size(), 1u);  // woken once, by the other party
}

// The sink's failure comes back as the returned status, and the path stops after pending_true: no
// wake_fn_fired line and no wake call. A separate bus keeps the refusal away from the driver's
// own.
TEST_F(LeadIdlePath, FailedEmitEndsThePathBeforeTheWake) {
  teammate_writes_while_running();
  events::EventBus refusing;
  auto sink = std::make_shared<RefusingSink>();
  events::subscribe_runtime_events(refusing, sink);
  const Status st = end_turn(LeadIdleServices{supervisor_, teams_}, refusing);
  ASSERT_FALSE(st);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"turn.path_a.mark_idle.entry", "turn.path_a.mark_idle.pending_true"}));
  std::lock_guard lock(woken_->mutex);
  EXPECT_TRUE(woken_->calls.empty());
}

// A teammate's delivery during the lead's turn: the message reaches the supervisor while the lead runs.
class TeammateDelivery : public tools::RuntimeTool {
 public:
  TeammateDelivery(std::shared_ptr<LeadIdleSupervisor> s, SessionAgentKey key)
      : s_(std::move(s)), key_(key) {}
  std::string name() const override { return "Deliver"; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry("Deliver", "delivers");
  }
  bool is_concurrency_safe(const json&) const override { return false; }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    co_return std::nullopt;
  }
  // Enqueues while the tool call is still part of the lead's turn, so the message should be
  // pending when the turn ends. The result text tells whether the lead was woken or the message
  // queued.
  async::Task<tools::ToolCallResult> call(json, tools::ToolExecutionContext) const override {
    std::string team;
    const bool woke = co_await s_->enqueue(std::move(team), key_);
    co_return tools::tool_result_ok("Deliver", woke ? "woke" : "queued", json{});
  }

 private:
  std::shared_ptr<LeadIdleSupervisor> s_;
  SessionAgentKey key_;
};

// Covers the wiring in the driver: the test never calls mark_lead_idle_at_turn_end itself, so the
// milestones can come only from the turn's own end.
TEST_F(LeadIdlePath, LeadTurnEndingWithAPendingMessageWakesTheLead) {
  auto agent_names = std::make_shared<agent::AgentNameRegistry>();
  ASSERT_TRUE(run([](std::shared_ptr<agent::AgentNameRegistry> n, std::string conv) -> async::Task<bool> {
    // The id equals the one in key_, so the registered lead and the supervisor entry used by the
    // tool are the same agent. The team stays empty.
    std::string team, name = "team-lead", id = "lead-1";
    co_return (co_await n->register_agent_name(conv, std::move(team), std::move(name), std::move(id)))
        .has_value();
  }(agent_names, conv_)));
  driver_->agent_names = agent_names;
  driver_->lead_idle = supervisor_;
  dispatcher_->register_tool(std::make_shared<TeammateDelivery>(supervisor_, key_));
  // The first step makes the tool call that leaves a message pending; the second answers and lets
  // the turn finish.
  host_->steps = {testing::tool_step({testing::call("d1", "Deliver")}), testing::answer_step("done")};
  auto result = run();
  // The outer check is that the runtime gave a result, the inner one that the turn itself
  // succeeded.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"turn.path_a.mark_idle.entry", "turn.path_a.mark_idle.pending_true",
                                      "turn.path_a.wake_fn_fired"}));
  const auto m = milestones();
  EXPECT_EQ(m.back()["ok"], true);
  EXPECT_EQ(m.back()["payload"], (json{{"transition_won", true}}));
  EXPECT_EQ(recorder_->all<events::event::LeadHasPendingMessages>().size(), 1u);
  std::lock_guard lock(woken_->mutex);
  EXPECT_EQ(woken_->calls.size(), 1u);
}

}  // namespace
}  // namespace tarvo::runtime::chat
