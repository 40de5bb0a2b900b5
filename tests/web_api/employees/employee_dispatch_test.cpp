// The employee dispatch against the real server: the trigger line and fire time, the refusals, the lease
// answers of scheduled and on-demand runs, the stamped conversation and lastRunAt, and the scheduler's
// dispatcher over the same road.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "employee_runs_fixture.h"
#include "runtime/employee/dispatch_prompt.h"
#include "runtime/employee/runner.h"
#include "runtime/employee/store.h"
#include "web_api/account_owner.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/runs/run_slots.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include <boost/asio/this_coro.hpp>

namespace tarvo::web_api::employee_test {
namespace {

using nlohmann::json;
namespace employee = runtime::employee;

class EmployeeDispatch : public tarvo::testing::FreshHomeTest {
 protected:
  // Blocks until the dispatch answers, not until the run ends: a dispatch whose turn is held still
  // returns here. What the run writes later has to be waited for, through wait_inbox or the lease
  // counters.
  ApiResult<json> dispatch(EmployeeServer& s, json args) { return s.server_->run(dispatch_employee_run(args, s.api_)); }
};

// Dereferences the parse result unchecked, so it is only for literals known to be valid RFC 3339.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Starts a dispatch, waits until it is building the conversation's runtime, and abandons it there.
async::Task<bool> abandon_while_building(std::shared_ptr<WebApiState> api, json args,
                                         std::shared_ptr<async::Notify> building) {
  // The dispatch is spawned on this coroutine's own executor, which leaves a handle that can abort
  // it while this coroutine waits for the build to begin.
  auto executor = co_await boost::asio::this_coro::executor;
  auto run = [api, args]() -> async::Task<void> { (void)co_await dispatch_employee_run(args, api); };
  async::TaskHandle dispatch = async::spawn(executor, std::move(run));
  auto reached = co_await async::with_timeout(building->notified(), std::chrono::seconds(30));
  // The abort has to precede the join: the caller's build hook stays parked until after this
  // function returns, so joining first would wait forever. The result is false when the build was
  // not reached within 30 seconds.
  dispatch.abort();
  (void)co_await dispatch.join();
  co_return reached.has_value();
}

// Takes the shared_ptr by value, so the coroutine frame keeps the scheduler alive for the whole
// pass. The returned 0 carries no meaning.
async::Task<int> one_pass(std::shared_ptr<employee::EmployeeScheduler> scheduler) {
  co_await scheduler->run_pass();
  co_return 0;
}

TEST_F(EmployeeDispatch, FireTimeAndTriggerLine) {
  // Years away from the dates in the table, so a fallback to now cannot be mistaken for a parsed
  // time.
  const UtcTime now = at("2030-01-01T00:00:00Z");
  struct Case {
    json fire_at;
    UtcTime expected;
  };
  // Lower-case "t", a space as separator, fractions and offsets are all read; 17:05:30+08:00 is
  // 09:05:30Z. A date without a time, other text, a number and null fall back to now.
  const std::vector<Case> cases = {
      {"2025-03-04T09:05:30Z", at("2025-03-04T09:05:30Z")},
      {"2025-03-04t09:05:30Z", at("2025-03-04T09:05:30Z")},
      {"2025-03-04 09:05:30.250Z", at("2025-03-04T09:05:30.250Z")},
      {"2025-03-04T17:05:30+08:00", at("2025-03-04T09:05:30Z")},
      {"2025-03-04", now},
      {"not a time", now},
      {42, now},
      {nullptr, now},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fire_at(json{{"fireAt", c.fire_at}}, now), c.expected) << c.fire_at;
  // A missing key and arguments that are not an object fall back in the same way.
  EXPECT_EQ(read_fire_at(json{{"id", "emp-1"}}, now), now);
  EXPECT_EQ(read_fire_at(json::array(), now), now);

  // Seconds are cut, not rounded: 09:05:30 gives 09:05.
  EXPECT_EQ(format_fire_time_utc(at("2025-03-04T09:05:30Z")), "2025-03-04 09:05 UTC");
  EXPECT_EQ(employee_trigger_line(true, at("2025-03-04T09:05:30Z")), "[定时触发] 触发时间：2025-03-04 09:05 UTC");
  // The web layer's scheduled line must equal the runtime's word for word, so a change to either
  // text has to be made in both.
  EXPECT_EQ(employee_trigger_line(true, at("2025-03-04T09:05:30Z")),
            employee::cron_dispatch_task_line(at("2025-03-04T09:05:30Z")));
  // The on-demand line leaves out the time it was given.
  EXPECT_EQ(employee_trigger_line(false, at("2025-03-04T09:05:30Z")), "[按需派活]");
}

TEST_F(EmployeeDispatch, RefusalsAnswerTheirTextAndStartNothing) {
  EmployeeServer s(root());
  const std::string active = s.employee("小王");
  const std::string archived = s.employee("老李", "archived");
  const std::string conflicted = s.employee("小赵");
  auto marker = s.user_root() / "cloud-storage" / "execution-conflicts" / "employee";
  fs::create_directories(marker);
  // The marker's name is the SHA-256 hex of the employee id plus ".disabled". The file is empty:
  // its presence is what pauses the employee.
  std::ofstream(marker / (sha256_hex(conflicted) + ".disabled")) << "";
  const fs::path folder = root() / "folder";
  fs::create_directories(folder);
  auto attachment = [](const std::string& path) {
    return json{{"id", "a1"}, {"fileName", "f.txt"}, {"filePath", path}, {"kind", "file"}, {"fileSize", 1},
                {"fileType", "text/plain"}};
  };
  struct Case {
    json args;
    std::string error;  // empty: any reader text
  };
  // The id is judged first: its type, then whether it can serve as a path segment (".." is refused
  // with a text of its own, not as a missing employee), then the conflict marker, existence and
  // lifecycle. Attachment rows use the active employee, so only the attachment can cause the
  // refusal. /dev/null exists but is neither a file nor a folder.
  const std::vector<Case> cases = {
      {json::array(), "缺少或无效的 id 参数"},
      {json{{"promptOverride", "x"}}, "缺少或无效的 id 参数"},
      {json{{"id", 7}}, "缺少或无效的 id 参数"},
      {json{{"id", ".."}}, "云端记录 ID 不安全"},
      {json{{"id", conflicted}}, "冲突副本已暂停，解决冲突后才能执行"},
      {json{{"id", "emp-missing"}}, "employee not found: emp-missing"},
      {json{{"id", archived}}, "员工已解雇，恢复后才能派活"},
      {json{{"id", active}, {"attachments", "x"}}, ""},
      {json{{"id", active}, {"attachments", json::array({json{{"id", 1}}})}}, ""},
      {json{{"id", active}, {"attachments", json::array({attachment("")})}}, "附件缺少本机文件路径"},
      {json{{"id", active}, {"attachments", json::array({attachment("relative/f.txt")})}}, "附件必须使用本机绝对路径"},
      {json{{"id", active}, {"attachments", json::array({attachment("/dev/null")})}}, "附件路径不是文件或文件夹"},
      {json{{"id", active}, {"attachments", json::array({attachment((root() / "gone.txt").string())})}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = dispatch(s, c.args);
    // The streamed text is evaluated only when the assertion fails, which is when answer holds a
    // value, so answer->dump() is never reached on an error.
    ASSERT_FALSE(answer) << c.args.dump() << " started " << answer->dump();
    EXPECT_EQ(answer.error().http_status(), 422) << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().message, c.error) << c.args.dump();
    }
  }
  // Checked once after the whole table: a conversation made by any row would still be counted
  // here.
  EXPECT_EQ(s.conversation_count(), 0u) << "a refused dispatch made a conversation";
  EXPECT_TRUE(s.employee_file(active).at("lastRunAt").is_null());
  EXPECT_FALSE(find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), active));
  // A folder is a valid attachment; a paused employee works.
  const std::string paused = s.employee("小孙", "paused");
  auto started = dispatch(s, json{{"id", paused}, {"attachments", json::array({attachment(folder.string())})}});
  ASSERT_TRUE(started) << started.error().message;
  // A started run answers with a bare string, whereas a lease status comes back as an object.
  EXPECT_TRUE(started->is_string());
  EXPECT_TRUE(s.wait_inbox(paused, 1));
}

TEST_F(EmployeeDispatch, LeaseAnswersOfScheduledAndOnDemandRuns) {
  struct Case {
    LeaseAcquisition lease;
    bool cron;
    std::optional<std::string> status;  // {"executionLeaseStatus"}; none: the refusal below
    int http = 0;
    std::string code;
    // Compared on cron rows only; the Started in on-demand rows is a filler.
    employee::EmployeeDispatchOutcome::Kind outcome = employee::EmployeeDispatchOutcome::Kind::Started;
  };
  using K = employee::EmployeeDispatchOutcome::Kind;
  // A completed lease gives both kinds of run the same status. The other two answers split by
  // trigger: a scheduled run gets a status and no error, since a later pass or another holder may
  // take it, while an on-demand one gets an HTTP error. Held, for example, is
  // {"executionLeaseStatus":"held"} for cron and 409 execution_lease_held on demand.
  const std::vector<Case> cases = {
      {LeaseAcquisition::AlreadyCompleted, true, "alreadyCompleted", 0, "", K::AlreadyCompleted},
      {LeaseAcquisition::AlreadyCompleted, false, "alreadyCompleted", 0, "", K::Started},
      {LeaseAcquisition::Held, true, "held", 0, "", K::Held},
      {LeaseAcquisition::Held, false, std::nullopt, 409, "execution_lease_held", K::Started},
      {LeaseAcquisition::ScheduledTimeTooFar, true, "deferred", 0, "", K::Deferred},
      {LeaseAcquisition::ScheduledTimeTooFar, false, std::nullopt, 400, "scheduled_time_too_far", K::Started},
  };
  for (const auto& c : cases) {
    // The lease answer is scripted on the server, so each row gets a server of its own.
    EmployeeServer s(root());
    auto leases = s.script_leases(c.lease);
    const std::string id = s.employee("小王");
    json args{{"id", id}, {"fireAt", "2025-03-04T09:05:30Z"}};
    if (c.cron) args["triggerKind"] = "cron";
    auto answer = dispatch(s, args);
    if (c.status) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, (json{{"executionLeaseStatus", *c.status}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().http_status(), c.http);
      EXPECT_EQ(answer.error().code, std::optional<std::string>(c.code));
    }
    {
      // The server's side fills this list, so it is read under its mutex. The count of one holds
      // only here, before the further dispatches below ask for leases too.
      std::lock_guard lock(leases->mutex);
      ASSERT_EQ(leases->scheduled.size(), 1u);
      // Both kinds of row send fireAt, but only a cron run hands it to the lease; an on-demand run
      // asks with no scheduled time.
      EXPECT_EQ(leases->scheduled[0], c.cron ? std::optional<UtcTime>(at("2025-03-04T09:05:30Z")) : std::nullopt);
    }
    // The lease is asked for before anything is recorded, so a run that did not get it leaves
    // neither a conversation nor a lastRunAt.
    EXPECT_EQ(s.conversation_count(), 0u);
    EXPECT_TRUE(s.employee_file(id).at("lastRunAt").is_null());
    if (!c.cron && c.lease == LeaseAcquisition::Held) {
      // Only "cron" itself marks a scheduled run.
      for (const json& kind : {json("Cron"), json("CRON"), json(1), json("on_demand")}) {
        auto other = dispatch(s, json{{"id", id}, {"triggerKind", kind}});
        ASSERT_FALSE(other) << kind;
        // 409 shows the run was treated as on demand; read as cron, the same held lease would have
        // given a status and no error.
        EXPECT_EQ(other.error().http_status(), 409) << kind;
      }
    }
    if (c.cron) {
      // The scheduler's dispatcher reads the same answer as its outcome.
      auto dispatcher = make_employee_dispatcher(s.api_);
      // The dispatcher takes a loaded record, not an id, so the employee is read from the store
      // first, as a scheduler would hold it.
      auto record = employee::load_employee(*employee::open_employee_store(*core(*s.api_).user_storage), id);
      ASSERT_TRUE(record);
      auto outcome = s.server_->run(dispatcher->dispatch_employee(*record, at("2025-03-04T09:05:30Z"), std::nullopt,
                                                                  std::nullopt, employee::EmployeeTriggerKind::Scheduled,
                                                                  {}, nullptr));
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->kind, c.outcome);
    }
  }
}

TEST_F(EmployeeDispatch, AScheduledRunIsStampedAndPromptedWithItsFireTime) {
  EmployeeServer s(root());
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string id = s.employee("小王");
  auto dispatcher = make_employee_dispatcher(s.api_);
  auto record = employee::load_employee(*employee::open_employee_store(*core(*s.api_).user_storage), id);
  ASSERT_TRUE(record);
  // The extra prompt is padded with spaces on purpose; the check below looks for the bare text
  // inside the request.
  auto outcome = s.server_->run(dispatcher->dispatch_employee(*record, at("2025-03-04T09:05:30Z"), std::nullopt,
                                                              std::string("  补跑说明  "),
                                                              employee::EmployeeTriggerKind::Scheduled, {}, nullptr));
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->kind, employee::EmployeeDispatchOutcome::Kind::Started);
  const std::string conversation = outcome->conversation_id;
  auto run = find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), id);
  // The turn is not held here, so the run may already have ended and left the active list. Its
  // entry is checked only when it is still there.
  if (run) {
    EXPECT_EQ(run->conversation_id, conversation);
    EXPECT_EQ(run->trigger_kind, EmployeeTriggerKind::Cron);
  }
  auto conv = s.conv_json(conversation);
  EXPECT_EQ(conv.at("employeeId"), id);
  EXPECT_EQ(conv.at("source"), (json{{"kind", "employee"}, {"employeeId", id}}));
  EXPECT_EQ(conv.at("sourceLabel"), "小王");
  // lastRunAt is the planned fire time, not the moment of the dispatch, which is years later.
  EXPECT_EQ(s.employee_file(id).at("lastRunAt"), "2025-03-04T09:05:30Z");
  // Waiting for the report first guarantees that the model has been called, so the turn bodies
  // read next are there.
  ASSERT_TRUE(s.wait_inbox(id, 1));
  auto turns = s.turn_bodies();
  ASSERT_FALSE(turns.empty());
  // dump() leaves UTF-8 unescaped by default, so the Chinese trigger line can be searched for as
  // it is written.
  const std::string sent = turns.front().dump();
  EXPECT_NE(sent.find("[定时触发] 触发时间：2025-03-04 09:05 UTC"), std::string::npos) << sent;
  EXPECT_NE(sent.find("补跑说明"), std::string::npos);
  {
    std::lock_guard lock(leases->mutex);
    ASSERT_EQ(leases->scheduled.size(), 1u);
    EXPECT_EQ(leases->scheduled[0], std::optional<UtcTime>(at("2025-03-04T09:05:30Z")));
  }
  // The release may come after the report is in the inbox, so it is waited for.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return leases->released == 1; })) << "the lease was never given back";
  // Read without a wait of its own: the completion has to be recorded before the lease is
  // released.
  EXPECT_EQ(leases->completed, 1);
}

TEST_F(EmployeeDispatch, ABusyEmployeeIsRefusedAndItsNewLeaseGoesBack) {
  EmployeeServer s(root());
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string id = s.employee("小王");
  // Keeps the first run busy while the second dispatch is made; without the hold it could finish
  // first and the second would be accepted.
  s.hold_next_turn();
  auto first = dispatch(s, json{{"id", id}});
  ASSERT_TRUE(first) << first.error().message;
  auto second = dispatch(s, json{{"id", id}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "该员工正在处理中");
  // Two acquisitions show that the busy check comes after the lease is taken, which is why the
  // refused dispatch has a lease to give back.
  EXPECT_EQ(leases->acquired, 2);
  // The first run is still held at the gate, so this one release can only be the refused
  // dispatch's.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return leases->released == 1; })) << "the refused dispatch kept its lease";
  s.cloud_->release_gateway_gate();
  ASSERT_TRUE(s.wait_inbox(id, 1));
  // The second release belongs to the first run, now that its turn could end. The single inbox
  // entry below shows that the refused dispatch ran nothing.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return leases->released == 2; }));
  EXPECT_EQ(s.inbox(id).size(), 1u);
}

TEST_F(EmployeeDispatch, AnAbandonedDispatchGivesBackItsLease) {
  EmployeeServer s(root());
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string id = s.employee("小王");
  // Two signals in opposite directions: building tells the test that the build has begun, and hold
  // keeps the build parked until the test lets it go.
  auto building = std::make_shared<async::Notify>();
  auto hold = std::make_shared<async::Notify>();
  // Replaces the runtime build with one that reports its start and then waits, so the abort lands
  // at a known point: after the lease was taken and before any turn. The lambda shares ownership
  // of both signals, so they outlive this scope if the hook does.
  agent_slots(*s.api_).build_agent_runtime =
      [building, hold](AgentRuntimeBuild) -> async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>> {
    building->notify_one();
    co_await hold->notified();
    co_return fail("build stopped");
  };
  ASSERT_TRUE(s.server_->run(abandon_while_building(s.api_, json{{"id", id}}, building)))
      << "the dispatch never built the runtime";
  // The lease may be given back after the aborted task has been joined, so the release is waited
  // for and not read at once.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return leases->released == 1; })) << "the abandoned lease was kept";
  // An entry left behind would make the employee look busy and refuse its later dispatches.
  EXPECT_FALSE(find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), id));
  // Only after the checks, so that a build still parked can end without its own failure having
  // caused the release.
  hold->notify_one();
}

TEST_F(EmployeeDispatch, TheSchedulerDispatchesADueEmployeeThroughTheState) {
  EmployeeServer s(root());
  nlohmann::json request{{"name", "小王"},         {"role", "analyst"},     {"description", "d"},
                         {"avatar", "a"},          {"templateId", nullptr}, {"cron", "5 9 * * *"},
                         {"systemPromptExtra", nullptr}, {"defaultSkillId", nullptr}};
  auto created = employee::create_employee(*core(*s.api_).user_storage, json{{"request", request}});
  ASSERT_TRUE(created) << created.error().full_text();
  const std::string id = created->at("id");
  // Due since an hour ago.
  auto record = s.employee_file(id);
  // Cut to the whole minute, then an hour back: 14:37:42 gives 13:37:00. Without fractions the
  // text can be compared exactly with the stored lastRunAt below.
  const std::string due = format_rfc3339_z(std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) -
                                           std::chrono::hours(1));
  record["nextRunAt"] = due;
  // Overwrites the next run that creation worked out from the cron, so the employee is due at
  // whatever time the test runs. The temporary stream closes at the end of the statement, before
  // the pass reads the file.
  std::ofstream(s.employees_dir() / id / "employee.json") << record.dump();

  // Shares the server's user storage and dispatches through its state, so the pass sees the edited
  // record and its run lands in the same inbox.
  auto scheduler =
      std::make_shared<employee::EmployeeScheduler>(core(*s.api_).user_storage, make_employee_dispatcher(s.api_));
  s.server_->run(one_pass(scheduler));
  ASSERT_TRUE(s.wait_inbox(id, 1)) << "the scheduled run left no report";
  EXPECT_EQ(s.inbox(id)[0].at("kind"), "report");
  // The overdue instant itself is stamped, neither the cron's 09:05 nor the time of the pass.
  EXPECT_EQ(s.employee_file(id).at("lastRunAt"), due);
  auto turns = s.turn_bodies();
  ASSERT_FALSE(turns.empty());
  // Only the fixed start of the line is compared, because the time after it depends on the clock.
  EXPECT_NE(turns.front().dump().find("[定时触发] 触发时间："), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
