// What happens to a firing after its start: the DingTalk texts in the prompt, a refused run start, a lost
// lease, a cancelled run, and the recovery of firings left "running" from their conversation.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/time_text.h"
#include "schedule_fixture.h"
#include "runtime/employee/employee_ops.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"
#include "web_api/schedules/dingtalk_delivery.h"
#include "web_api/schedules/schedule_recovery.h"

namespace tarvo::web_api::runs_test {
namespace {

// A firing as it stands right after its start: planned, fired and started at one instant, with the
// session id equal to the conversation id and no finish time. The item id is fixed to "agenda-1"
// and trigger_source keeps its default, so a test that needs another item or a manual firing
// changes the returned value before storing it.
agenda::Occurrence running_occurrence(const std::string& id, const std::string& conversation,
                                      std::chrono::system_clock::time_point fired) {
  agenda::Occurrence o;
  o.id = id;
  o.agenda_item_id = "agenda-1";
  o.fired_at = fired;
  o.planned_fire_at = fired;
  o.started_at = fired;
  o.conversation_id = conversation;
  o.session_id = conversation;
  o.run_id = "r-" + id;
  o.status = agenda::OccurrenceStatus::Running;
  return o;
}

// The conversation with the given messages, through the user's real conversation store.
void write_conversation(ScheduleFixture& f, const std::string& id, const std::vector<nlohmann::json>& messages) {
  // The ASSERT macros here only leave this helper. The calling test runs on after a failed write,
  // so read the first reported failure first.
  auto store = core(*f.h_.api()).store_resolver->file_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_conversation(id, "t"));
  int n = 0;
  // Taken by value, so the ids and the default time added below stay out of the caller's list.
  // Numbering starts at 0 on each call: a second call for "c-busy" uses "c-busy-m0" again.
  for (nlohmann::json m : messages) {
    m["id"] = id + "-m" + std::to_string(n);
    m["conversationId"] = id;
    if (!m.contains("createdAt")) m["createdAt"] = "2026-03-01T01:00:00Z";
    auto parsed = tarvo::decode<storage::file_store::StoredMessage>(m);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The counter advances only here, after both uses, so the JSON and the decoded record carry
    // the same id, such as "c-done-m0" for the first message.
    parsed->id = id + "-m" + std::to_string(n++);
    parsed->conversation_id = id;
    ASSERT_TRUE(store->append_message(*parsed));
  }
}

// A delivery problem does not stop the firing. With the channel enabled the prompt ends in the
// sending instructions and the history has no summary; with it disabled the prompt ends in a
// status note, and the firing still succeeds but carries the problem in error_summary. A summary
// therefore does not imply a failed status.
TEST_F(ScheduleExecution, TheDeliveryTextsGoIntoThePromptAndAProblemIntoTheHistory) {
  // A fragment without outer braces, so that each case can put its own "enabled" flag in front of
  // it.
  const std::string bound = R"("registration":{"corpId":"ding01","userId":"u1"},"bot":{"robotCode":"rc1"})";
  struct Case {
    std::string config;
    std::string appendix;
    std::optional<std::string> summary;
  };
  // Must hold the same three values as the fragment above, since the expected text is built from
  // this target and the actual one from the written config.
  const DingtalkDeliveryTarget target{"ding01", "u1", "rc1"};
  const std::vector<Case> cases = {
      {R"({"enabled":true,)" + bound + "}", dingtalk_delivery_instructions(target), std::nullopt},
      {R"({"enabled":false,)" + bound + "}", dingtalk_delivery_status_note("钉钉频道已停用，请先前往 IM 频道启用"),
       "AI 任务已继续执行，但钉钉推送未执行：钉钉频道已停用，请先前往 IM 频道启用"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the turn count at 1 and the final line free of the
    // previous case's firing.
    ScheduleFixture f;
    f.hold_turns();
    // Written before the run is requested, because the prompt asserted below already depends on
    // it.
    write_dingtalk_config(f.root_, c.config);
    auto leases = std::make_shared<ScriptedLeases>(LeaseAcquisition::NotRequired);
    host_services(*f.h_.api()).execution_leases = leases;
    auto item = schedule_item("agenda-1", 1h);
    item.dingtalk_delivery_enabled = true;
    f.insert(item);
    auto r = f.h_.post_json("/api/v1/schedules/agenda-1/runs", "");
    ASSERT_EQ(r.head.status, 200) << r.body;
    EXPECT_FALSE(leases->asked_with_instant.load()) << "a manual run names no scheduled instant";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return f.h_.turns().count() == 1; })) << "no turn";
    const std::string text = f.h_.turns().requests().front().text;
    EXPECT_EQ(text, "定时任务「日报」手动触发。\n\n写日报" + c.appendix);
    // Looked up while the firing is still running; the completion event below needs this id to
    // reach the right conversation.
    const std::string conversation = f.running_conversation("agenda-1");
    f.emit("turn:completed", {{"conversationId", conversation}, {"outcome", "Success"}});
    auto last = f.final_line("agenda-1");
    ASSERT_TRUE(last) << "no final line";
    EXPECT_EQ(last->status, agenda::OccurrenceStatus::Succeeded);
    EXPECT_EQ(last->error_summary, c.summary);
  }
  // The appendix's shape: two line breaks first, none last, the command with the three values.
  const std::string appendix = dingtalk_delivery_instructions(target);
  // rfind with position 0 tries only the very start, so this is a "starts with" check and not a
  // search through the text.
  EXPECT_EQ(appendix.rfind("\n\n[钉钉机器人发送要求]\n", 0), 0u);
  EXPECT_NE(appendix.back(), '\n');
  EXPECT_NE(appendix.find("dws.cmd chat message send-by-bot --profile \"ding01:u1\" --robot-code \"rc1\" --users \"u1\""),
            std::string::npos);
  // The doubled backslashes make the needle contain a backslash followed by a letter, as the
  // prompt shows it, not real line breaks.
  EXPECT_NE(appendix.find("禁止在普通双引号中使用 \\n 或 \\r\\n 字面量"), std::string::npos);
}

// With an employee record behind the organizer, the run sends the text of schedule_prompt instead
// of the plain one. The expected text comes from the same function, so the comparison proves the
// wiring; the searches after it check the content itself.
TEST_F(ScheduleExecution, AnOrganizerWithARecordGetsItsDispatchPrompt) {
  ScheduleFixture f;
  auto created = runtime::employee::create_employee(
      *f.h_.user_storage(),
      {{"request", {{"name", "小助手"}, {"role", "秘书"}, {"description", "写日报"}, {"avatar", "a"}, {"cron", nullptr}}}});
  ASSERT_TRUE(created) << created.error().message();
  auto item = schedule_item("agenda-1", 1h);
  // The id is assigned on creation, so it is read from the result and given to both the organizer
  // and the first participant.
  item.organizer_employee_id = created->at("id");
  item.participants[0].employee_id = item.organizer_employee_id;
  f.insert(item);
  auto r = f.h_.post_json("/api/v1/schedules/agenda-1/runs", "");
  ASSERT_EQ(r.head.status, 200) << r.body;
  ASSERT_TRUE(tarvo::test::wait_until([&] { return f.h_.turns().count() == 1; })) << "no turn";
  const std::string text = f.h_.turns().requests().front().text;
  auto expected = schedule_prompt(*f.h_.api(), f.item("agenda-1"), agenda::ScheduleTrigger::Manual,
                                  f.root_ / "employees");
  ASSERT_TRUE(expected) << expected.error().message;
  EXPECT_EQ(text, *expected);
  // Without this check the test would also pass if schedule_prompt had fallen back to the plain
  // text, since both sides would then agree.
  EXPECT_NE(text, plain_schedule_prompt(item, agenda::ScheduleTrigger::Manual));
  EXPECT_NE(text.find("小助手"), std::string::npos) << text;
  EXPECT_NE(text.find("定时任务「日报」手动触发"), std::string::npos) << text;
  EXPECT_NE(text.find("写日报"), std::string::npos) << text;
}

// A one-shot is used up even when its run cannot start: the firing is counted and closed as
// failed, the item completes, and the lease is reported completed and released. It builds its own
// harness because it needs a runtime that is not ready.
TEST_F(ScheduleExecution, ARefusedRunStartClosesTheFiringAndCompletesTheOneShot) {
  // Without a ready managed runtime the run start is refused.
  RunsHarness h(HarnessOptions{.runtime_ready = false, .signed_in = true});
  auto store = agenda::agenda_store_at(h.user_storage()->require_paths()->user_root);
  auto item = schedule_item("agenda-1", 1h);
  ASSERT_TRUE(agenda::insert_agenda_item(store, item));
  auto leases = std::make_shared<ScriptedLeases>(LeaseAcquisition::Acquired);
  host_services(*h.api()).execution_leases = leases;
  // Called directly rather than through the manual route, so that the item's next fire time goes
  // along as the scheduled instant and the lease is requested with it.
  auto result = h.server().run(execute_schedule_run(h.api(), item, *item.next_fire_at, std::chrono::system_clock::now(),
                                                    agenda::ScheduleTrigger::Scheduled));
  ASSERT_FALSE(result) << "the run started";
  EXPECT_TRUE(leases->asked_with_instant.load());
  auto lines = agenda::load_agenda_occurrences(store, "agenda-1", agenda::kAllOccurrences);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().status, agenda::OccurrenceStatus::Failed);
  // The history keeps the very message the caller receives, so the two cannot drift apart.
  EXPECT_EQ(lines->front().error_summary, result.error().message);
  auto after = agenda::load_agenda_item(store, "agenda-1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, agenda::AgendaStatus::Completed);
  EXPECT_EQ(after->occurrence_count, 1u);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return leases->released.load() == 1; })) << "the lease was kept";
  // The item recorded the firing: the cloud hears it completed, so no other device fires that instant again.
  EXPECT_EQ(leases->completed.load(), 1);
}

// Losing the lease fails the firing and completes the one-shot here, yet the cloud gets no
// completion report, unlike the refused start, which does report one.
TEST_F(ScheduleCompletion, ALostLeaseStopsTheTurnAndRecordsItWithoutACompletionReport) {
  ScheduleFixture f;
  auto leases = std::make_shared<ScriptedLeases>(LeaseAcquisition::Acquired);
  host_services(*f.h_.api()).execution_leases = leases;
  auto seeded = f.seed("agenda-1");
  auto result = f.h_.server().run(execute_schedule_run(f.h_.api(), seeded, *seeded.next_fire_at,
                                                       std::chrono::system_clock::now(), agenda::ScheduleTrigger::Scheduled));
  ASSERT_TRUE(result) << result.error().message;
  (void)f.running_conversation("agenda-1");
  // Has to come after the wait for the running conversation, so that the loss meets a firing under
  // way and not one still starting.
  leases->lose();
  auto last = f.final_line("agenda-1");
  ASSERT_TRUE(last) << "no final line";
  EXPECT_EQ(last->status, agenda::OccurrenceStatus::Failed);
  EXPECT_EQ(last->error_summary, "执行租约续期失败，任务已安全停止");
  EXPECT_TRUE(tarvo::test::wait_until([&] { return leases->released.load() == 1; })) << "the lease was kept";
  // Read after the release has been seen: a zero taken earlier could just mean that the wind-up
  // had not got that far.
  EXPECT_EQ(leases->completed.load(), 0);
  EXPECT_EQ(f.item("agenda-1").status, agenda::AgendaStatus::Completed);
  // One "running" line and one final line: stopping the turn must not close the firing a second
  // time.
  EXPECT_EQ(f.raw_lines("agenda-1").size(), 2u);
}

TEST_F(ScheduleExecution, CancellingTheScheduleRunClosesItsFiring) {
  ScheduleFixture f;
  f.seed("agenda-1");
  // The turn waits on a gate, so the run is still going when it is cancelled.
  f.h_.turns().every_gate = std::make_shared<async::Notify>();
  auto r = f.h_.post_json("/api/v1/schedules/agenda-1/runs", "");
  ASSERT_EQ(r.head.status, 200) << r.body;
  const std::string conversation = f.running_conversation("agenda-1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return f.h_.turns().count() == 1; })) << "no turn";
  auto book = run_slots(*f.h_.api()).run_book;
  // The run id is found through the conversation, the one key this test shares with the run book.
  // The coroutine reads its captures from the lambda object, so find_run must stay alive until the
  // coroutine has finished.
  auto find_run = [book, conversation]() -> async::Task<std::string> {
    // Held for the whole walk, because the server may change the records while the test reads
    // them.
    auto guard = co_await book->records_mutex.lock();
    for (const auto& [id, record] : book->records)
      if (record.conversation_id == conversation) co_return id;
    co_return std::string();
  };
  const std::string run_id = f.h_.server().run(find_run());
  ASSERT_FALSE(run_id.empty()) << "no run record";
  auto cancelled = f.h_.post_json("/api/v1/runs/" + run_id + "/cancel", "");
  EXPECT_EQ(cancelled.head.status, 200) << cancelled.body;
  std::vector<nlohmann::json> raw;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    raw = f.raw_lines("agenda-1");
    // The history is append-only here: entry 0 is the "running" line and entry 1 the closing one,
    // which is why two lines are awaited before raw[1] is read.
    return raw.size() >= 2;
  })) << "no failed line after cancel: " << cancelled.head.status << " " << cancelled.body;
  EXPECT_EQ(raw[1].at("status"), "failed");
  EXPECT_EQ(raw[1].at("errorSummary"), "用户停止任务");
  // Lets the held turn go once the checks are done, so it is not left waiting on the gate.
  f.h_.turns().every_gate->notify_one();
}

// Calls the recovery function on message lists alone, without a server. It returns the closed
// firing, or nothing when no message counts as a final answer.
TEST_F(ScheduleOccurrenceRoutes, RecoveryReadsTheLatestFinalAnswer) {
  const agenda::Occurrence o = running_occurrence("occ-1", "c1", std::chrono::system_clock::now());
  auto assistant = [](nlohmann::json extra) {
    nlohmann::json m{{"role", "assistant"}, {"content", {{"text", "完成"}}}, {"createdAt", "2026-03-01 09:00:00+08:00"}};
    // update replaces whole top-level keys: a case that passes "content" drops the default text
    // instead of merging with it.
    if (extra.is_object()) m.update(extra);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<nlohmann::json> messages;
    std::optional<agenda::OccurrenceStatus> status;  // none: not recovered
    std::optional<std::string> summary;
  };
  // Messages with tool calls or only blanks, the ideographic space included, are no answer, and
  // the search goes back past them to an earlier one. An error without a usable message gets the
  // general failure text. Mind the braces: {{{"id", "t"}}} is an array with one object, while one
  // pair fewer would make it a plain object.
  const std::vector<Case> cases = {
      {"a final answer", {assistant(nlohmann::json::object())}, agenda::OccurrenceStatus::Succeeded, std::nullopt},
      {"its error without a message", {assistant({{"error", {{"kind", "x"}}}})}, agenda::OccurrenceStatus::Failed,
       "任务执行失败"},
      {"its error with a message", {assistant({{"error", {{"message", "断网"}}}})}, agenda::OccurrenceStatus::Failed, "断网"},
      {"its error as text", {assistant({{"error", "x"}})}, agenda::OccurrenceStatus::Failed, "任务执行失败"},
      {"still calling tools", {assistant({{"toolCalls", {{{"id", "t"}}}}})}, std::nullopt, std::nullopt},
      {"only blanks", {assistant({{"content", {{"text", " \n\u3000"}}}})}, std::nullopt, std::nullopt},
      {"an earlier answer behind tool calls",
       {assistant(nlohmann::json::object()), assistant({{"toolCalls", {{{"id", "t"}}}}}), {{"role", "user"}, {"content", {{"text", "q"}}}}},
       agenda::OccurrenceStatus::Succeeded, std::nullopt},
      {"no assistant", {{{"role", "user"}, {"content", {{"text", "q"}}}}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = recover_occurrence_from_messages(o, c.messages);
    // Checked first, as the lines below dereference both optionals; cases that expect no recovery
    // end at the continue.
    ASSERT_EQ(got.has_value(), c.status.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->status, *c.status) << c.name;
    EXPECT_EQ(got->error_summary, c.summary) << c.name;
    EXPECT_EQ(got->id, o.id) << c.name;
    // The finish time comes from the answer, not from the clock: 09:00 at +08:00 is 01:00 UTC.
    EXPECT_EQ(format_rfc3339_z(*got->finished_at), "2026-03-01T01:00:00Z") << c.name;
  }
}

// Three firings stored as "running" get three outcomes from one listing: answered means closed as
// succeeded, unanswered means left out of the reply, and a conversation with an active run stays
// "running".
TEST_F(ScheduleOccurrenceRoutes, StaleFiringsAreRecoveredOrHiddenAndActiveOnesLeftAlone) {
  ScheduleFixture f;
  f.seed("agenda-1");
  const auto now = std::chrono::system_clock::now();
  const nlohmann::json answer{{"role", "assistant"}, {"content", {{"text", "完成"}}}, {"createdAt", format_rfc3339_z(now)}};
  const nlohmann::json calling{{"role", "assistant"}, {"content", {{"text", "…"}}}, {"toolCalls", {{{"id", "t"}}}},
                               {"createdAt", format_rfc3339_z(now)}};
  write_conversation(f, "c-done", {answer});
  write_conversation(f, "c-busy", {calling});
  // This conversation has an answer too, so only its entry among the active runs keeps the firing
  // from being closed.
  write_conversation(f, "c-live", {answer});
  // The offsets fix the order of the reply, newest first: done at +3 s, busy at +2 s, live at +1
  // s.
  for (auto [id, conversation, offset] : std::vector<std::tuple<std::string, std::string, int>>{
           {"occ-done", "c-done", 3}, {"occ-busy", "c-busy", 2}, {"occ-live", "c-live", 1}})
    ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), running_occurrence(id, conversation, now + std::chrono::seconds(offset))));
  {
    // The block ends before the request, which releases the write lock; the listing has to consult
    // the same table.
    auto runs = agent_slots(*f.h_.api()).active_runs;
    auto guard = runs->lock.try_write();
    ASSERT_TRUE(guard);
    runs->runs["c-live"] = "run-live";
  }
  auto r = f.h_.get("/api/v1/schedules/agenda-1/occurrences");
  ASSERT_EQ(r.head.status, 200) << r.body;
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 2u) << r.body;
  EXPECT_EQ(list[0].at("id"), "occ-done");
  EXPECT_EQ(list[0].at("status"), "succeeded");
  EXPECT_EQ(list[1].at("id"), "occ-live");
  EXPECT_EQ(list[1].at("status"), "running");
  EXPECT_EQ(f.raw_lines("agenda-1").size(), 4u);  // one line appended, for the recovered one

  // Once the busy conversation has its answer, the next listing brings that firing back.
  write_conversation(f, "c-busy", {answer});
  auto again = nlohmann::json::parse(f.h_.get("/api/v1/schedules/agenda-1/occurrences").body);
  ASSERT_EQ(again.size(), 3u);
  // Back between the other two, since its +2 s start decides its place and not the time of its
  // recovery.
  EXPECT_EQ(again[1].at("id"), "occ-busy");
  EXPECT_EQ(again[1].at("status"), "succeeded");
}

// Listing the schedules also settles one-shots that have already fired. agenda-1 completes because
// its scheduled firing has an answer; agenda-2 stays active because its firing has none.
TEST_F(ScheduleRoutes, TheListSettlesAFinishedOneShotByItsScheduledFiring) {
  ScheduleFixture f;
  const auto now = std::chrono::system_clock::now();
  auto item = schedule_item("agenda-1", -1h);
  // A past fire time with a count of 1 is a one-shot that has fired but was never marked
  // completed.
  item.occurrence_count = 1;
  f.insert(item);
  auto waiting = schedule_item("agenda-2", -1h);
  waiting.occurrence_count = 1;
  f.insert(waiting);
  write_conversation(f, "c-done", {{{"role", "assistant"}, {"content", {{"text", "完成"}}}}});
  write_conversation(f, "c-open", {{{"role", "user"}, {"content", {{"text", "q"}}}}});
  ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), running_occurrence("occ-s", "c-done", now - 1h)));
  // Newer than the scheduled firing and unanswered: if the newest firing decided, agenda-1 would
  // wrongly stay active.
  auto manual = running_occurrence("occ-m", "c-open", now);
  manual.trigger_source = agenda::TriggerSource::ManualRunNow;
  ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), manual));
  auto open = running_occurrence("occ-o", "c-open", now - 1h);
  // The helper always writes "agenda-1", so the owner is replaced before the line is stored.
  open.agenda_item_id = "agenda-2";
  ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), open));

  auto r = f.h_.get("/api/v1/schedules");
  ASSERT_EQ(r.head.status, 200) << r.body;
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "agenda-1");  // completed just now: the newest change
  EXPECT_EQ(list[0].at("status"), "completed");
  EXPECT_EQ(list[1].at("status"), "active");
  // Reads the stored item, which shows that the new status was saved and not just put into the
  // reply.
  EXPECT_EQ(f.item("agenda-1").status, agenda::AgendaStatus::Completed);
  auto lines = f.lines("agenda-1");
  // Searched by id because the item's history also holds the manual firing.
  auto settled = std::find_if(lines.begin(), lines.end(), [](const auto& o) { return o.id == "occ-s"; });
  ASSERT_NE(settled, lines.end());
  EXPECT_EQ(settled->status, agenda::OccurrenceStatus::Succeeded);
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
