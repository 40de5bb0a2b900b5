// One employee run to its end on a real chat turn: the report of a good turn, the error entry and the
// page's three events of a failed one, a lost lease that stops the run, and the registry's one-entry rule.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "support/checked_runtime.h"
#include "common/unicode.h"
#include "../runs/runs_fixture.h"
#include "employee_runs_fixture.h"
#include "web_api/account_owner.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/employees/employee_run_task.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api::employee_test {
namespace {

using nlohmann::json;

class EmployeeRunTask : public tarvo::testing::FreshHomeTest {};

// Both limits, 200 for a report and 280 for an error summary, count Unicode scalars, not bytes: 字
// is three bytes in UTF-8, so the 300 of them are 900 bytes, and a cut by bytes could split one
// and leave broken text.
TEST_F(EmployeeRunTask, ReportTextsAreCutByScalars) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "字";
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t scalars;
  };
  // The last case keeps two scalars, a and 字, which are four bytes.
  const std::vector<Case> cases = {{"", 200, 0}, {"abc", 200, 3}, {long_text, 200, 200}, {long_text, 280, 280},
                                   {"a字b", 2, 2}};
  for (const auto& c : cases) EXPECT_EQ(unicode::scalar_count(unicode::first_scalars(c.text, c.limit)), c.scalars);
  EXPECT_EQ(unicode::first_scalars("a字b", 2), "a字");
  // An empty error gives no summary at all, not an empty one, so a caller has to test the optional
  // before reading it.
  EXPECT_EQ(failure_summary(""), std::nullopt);
  EXPECT_EQ(failure_summary("boom"), std::optional<std::string>("boom"));
  EXPECT_EQ(unicode::scalar_count(*failure_summary(long_text)), 280u);
}

// The registry is looked up by owner and employee, so a second run of the same employee is turned
// away until the first guard lets go. A guard's removal is tied to its own registration, not to
// the key alone.
TEST_F(EmployeeRunTask, ARegistrationNeverReplacesAndAGuardRemovesOnlyItsOwn) {
  auto registry = std::make_shared<ActiveEmployeeRuns>();
  auto first = register_active_employee_run(registry, ActiveEmployeeRun{"emp-1", "c1", {}, EmployeeTriggerKind::OnDemand, "t_1__u_1"});
  ASSERT_TRUE(first);
  // Conversation and trigger differ here, but owner and employee are taken, so the caller gets no
  // guard and c1 stays.
  EXPECT_FALSE(register_active_employee_run(registry, ActiveEmployeeRun{"emp-1", "c2", {}, EmployeeTriggerKind::Cron, "t_1__u_1"}));
  EXPECT_EQ(find_active_employee_run(*registry, "t_1__u_1", "emp-1")->conversation_id, "c1");
  first->release();
  EXPECT_FALSE(find_active_employee_run(*registry, "t_1__u_1", "emp-1"));
  auto second = register_active_employee_run(registry, ActiveEmployeeRun{"emp-1", "c3", {}, EmployeeTriggerKind::Cron, "t_1__u_1"});
  ASSERT_TRUE(second);
  first->release();  // released already: the new entry stays
  EXPECT_EQ(find_active_employee_run(*registry, "t_1__u_1", "emp-1")->conversation_id, "c3");
  { auto moved = std::move(*second); }
  // The block above moved the guard into a local that died at the closing brace, which removed c3
  // while `second` was still in scope.
  EXPECT_FALSE(find_active_employee_run(*registry, "t_1__u_1", "emp-1"));
}

TEST_F(EmployeeRunTask, AGoodTurnLeavesOneReportAndNothingRegistered) {
  EmployeeServer s(root());
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string id = s.employee("小王");
  std::string answer;
  // 250 scalars, over the report's limit of 200, so the summary below has to be a cut one.
  for (int i = 0; i < 250; ++i) answer += "析";
  tarvo::test::GatewayScript script;
  script.events = answer_events(answer);
  // A title request is not streamed and must not use up this script, or the turn would be left
  // without its answer.
  script.streamed_only = true;
  s.cloud_->queue_gateway_script(script);
  auto started = s.server_->run(dispatch_employee_run(json{{"id", id}}, s.api_));
  ASSERT_TRUE(started) << started.error().message;
  const std::string conversation = started->get<std::string>();
  ASSERT_TRUE(s.wait_inbox(id, 1)) << "no report";
  auto lines = s.inbox(id);
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.at("kind"), "report");
  EXPECT_EQ(line.at("conversationId"), conversation);
  EXPECT_EQ(line.at("employeeId"), id);
  EXPECT_EQ(line.at("read"), false);
  EXPECT_TRUE(line.at("reportPath").is_null());
  EXPECT_TRUE(line.at("catchupInfo").is_null());
  EXPECT_EQ(line.at("id").get<std::string>().rfind("inbox-", 0), 0u);
  EXPECT_EQ(line.at("summary"), unicode::first_scalars(answer, 200));
  // The title is the conversation's own once it has one, else the employee's name.
  const std::string title = line.at("title");
  EXPECT_TRUE(title == "小王 已完成任务" || title.rfind("新对话", 0) != 0) << title;
  // The report may be seen before the lease is let go, so this polls; the registry and the route
  // are looked at only after it.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return leases->released == 1; }));
  EXPECT_EQ(leases->completed, 1);
  EXPECT_FALSE(find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), id));
  EXPECT_EQ(s.get("/api/v1/employees/" + id + "/active-run").body, "null");
}

TEST_F(EmployeeRunTask, AFailedTurnWritesAnErrorAndTellsThePage) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  auto run = s.start_failing_run(id);
  ASSERT_TRUE(run);
  auto* ws = &run->socket;
  const std::string conversation = run->conversation;

  // The run's own three events, in order, after whatever the turn sent.
  std::vector<json> ours;
  // Reads are bounded twice: 30 seconds for one message and 400 messages in all, so a run that
  // sends nothing of its own fails the test instead of hanging it.
  for (int i = 0; i < 400 && ours.size() < 3; ++i) {
    auto m = s.server_->run(async::with_timeout(ws->read(), std::chrono::seconds(30)));
    ASSERT_TRUE(m && *m) << "the event socket ended after " << ours.size() << " of the run's events";
    auto j = json::parse((*m)->data);
    const std::string type = j.at("type");
    if (type != "streaming:error" && type != "streaming:done" && type != "agent:idle") continue;
    // An event may wrap its fields in a payload or carry them at the top level; both are read
    // alike.
    const json& p = j.contains("payload") ? j.at("payload") : j;
    // A runId marks an event as the turn's, so a streaming:error of the turn itself is not taken
    // for the run's own.
    if (p.value("conversationId", "") != conversation || p.contains("runId")) continue;
    ours.push_back(j);
  }
  ASSERT_EQ(ours.size(), 3u);
  auto payload = [](const json& j) { return j.contains("payload") ? j.at("payload") : j; };
  EXPECT_EQ(ours[0].at("type"), "streaming:error");
  EXPECT_EQ(payload(ours[0]).at("retryable"), false);
  EXPECT_EQ(payload(ours[0]).at("handling"), "terminal_error");
  const std::string error = payload(ours[0]).at("error");
  EXPECT_EQ(ours[1].at("type"), "streaming:done");
  EXPECT_EQ(ours[2].at("type"), "agent:idle");
  EXPECT_EQ(payload(ours[2]).at("scope"), "primary");

  ASSERT_TRUE(s.wait_inbox(id, 1));
  auto lines = s.inbox(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("kind"), "error");
  EXPECT_EQ(lines[0].at("title"), "小王 任务失败");
  // The page and the inbox tell the same error, the inbox's cut to 280 scalars.
  EXPECT_EQ(lines[0].at("summary"), unicode::first_scalars(error, 280));
  EXPECT_EQ(lines[0].at("conversationId"), conversation);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), id); }));
}

TEST_F(EmployeeRunTask, ALostLeaseStopsTheRunSafely) {
  EmployeeServer s(root());
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string id = s.employee("小王");
  s.hold_next_turn();
  auto started = s.server_->run(dispatch_employee_run(json{{"id", id}}, s.api_));
  ASSERT_TRUE(started) << started.error().message;
  // The signal is fired only when the model has the turn's request and the run watches its lease;
  // any earlier and the test could miss the stop of a running turn.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !s.turn_bodies().empty() && leases->watching == 1; }))
      << "the turn never reached the model";
  leases->fail_renewal();
  ASSERT_TRUE(s.wait_inbox(id, 1)) << "the stopped run left no report";
  auto lines = s.inbox(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("kind"), "error");
  EXPECT_EQ(lines[0].at("title"), "小王 任务失败");
  // The cause in the inbox is the lost lease, not whatever error the cut turn ended with.
  EXPECT_EQ(lines[0].at("summary"), kLeaseLostStoppedText);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return leases->released == 1; }));
  EXPECT_EQ(leases->completed, 1);
  EXPECT_FALSE(find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), id));
}

// The task is built by hand and run on a manual clock, so the grace period after the lost lease is
// stepped through without real waiting. A turn that ends inside the period reports its own error;
// one that outlasts it is given up with the timeout text.
TEST_F(EmployeeRunTask, AfterALostLeaseTheTurnGetsFifteenSeconds) {
  struct Case {
    std::optional<std::string> turn_error;  // the turn ends with it after the stop; none: it never ends
    std::string summary;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kLeaseLostTimeoutText},
      {std::string("模型出错"), "模型出错"},
  };
  for (const auto& c : cases) {
    tarvo::testing::TempDir dir;
    // The employee's record: its report goes only into the folder of an employee that exists.
    tarvo::testing::write_text_file(dir.path() / "emp-1" / "employee.json", R"({"id":"emp-1"})");
    // The task keeps a plain pointer to this clock, so it is declared before the runtime and
    // outlives it.
    async::ManualClock clock;
    auto leases = std::make_shared<ScriptedLeases>(LeaseAcquisition::Acquired);
    // The turn goes on until the test lets it end (with an error), or never ends.
    runs_test::RunsHarness h;
    // The task's runtime goes before the harness: what it still holds of the harness's state is let go while
    // the harness's own runtime is alive.
    async::Runtime rt(tarvo::test::checked_runtime_options());
    rt.start();
    h.make_conversation("conv-1");
    (void)h.turns().hold("conv-1");
    if (c.turn_error) {
      // The harness's turns are shared with its runtime, hence the lock; the failure is in place
      // before release ends the turn with it.
      std::lock_guard lock(h.turns().mutex);
      h.turns().failures["conv-1"] = *c.turn_error;
    }
    auto agent = std::make_shared<agent_runtime::AgentRuntime>();
    agent->conversation_id = "conv-1";
    auto registry = std::make_shared<ActiveEmployeeRuns>();
    auto guard = register_active_employee_run(registry, ActiveEmployeeRun{"emp-1", "conv-1", {}, EmployeeTriggerKind::Cron, "t_1__u_1"});
    ASSERT_TRUE(guard);
    // The guard and the lease hold move into the task, so the checks at the end find the entry
    // gone and the lease released without any call here.
    web_api::EmployeeRunTask task{std::move(*guard), "做事",  {},    "emp-1", "小王", "conv-1", dir.path(),
                         LeaseHold(leases, ExecutionLease{"employee", "emp-1", "t"}), agent, nullptr,
                         std::nullopt, h.api(), &clock};
    // The task is moved out of the closure, so the lambda is mutable and good for one call only.
    auto body = [task = std::move(task)]() mutable -> async::Task<void> { co_await run_employee_task(std::move(task)); };
    async::TaskHandle handle = async::spawn(rt.executor(), std::move(body));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1 && leases->watching == 1; }));
    EXPECT_EQ(h.turns().requests()[0].agent_name, std::optional<std::string>("小王"));
    leases->fail_renewal();
    // One sleeper means the task has begun its wait. Advancing the clock before that would not
    // count towards the 15 seconds.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return clock.sleepers() == 1; })) << "no grace period began";
    if (c.turn_error) {
      h.turns().release("conv-1");
    } else {
      // 14 seconds leave the wait one short; the next one makes 15 and ends it.
      clock.advance(std::chrono::seconds(14));
      EXPECT_FALSE(fs::exists(dir.path() / "emp-1" / "inbox.jsonl")) << "reported before the grace period ended";
      clock.advance(std::chrono::seconds(1));
    }
    // After the join the task is over, so the file, the counts and the registry are read without
    // polling.
    ASSERT_TRUE(async::block_on(rt.executor(), handle.join()));
    std::ifstream in(dir.path() / "emp-1" / "inbox.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "no report";
    auto entry = json::parse(line);
    EXPECT_EQ(entry.at("kind"), "error");
    EXPECT_EQ(entry.at("summary"), c.summary);
    EXPECT_EQ(leases->completed, 1);
    EXPECT_EQ(leases->released, 1);
    EXPECT_FALSE(find_active_employee_run(*registry, "t_1__u_1", "emp-1"));
    // A turn that never ended is let go, so that nothing waits on when the harness stops.
    h.turns().release("conv-1");
    rt.stop();
  }
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
