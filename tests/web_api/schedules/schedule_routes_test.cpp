// Schedule firings as chat turns: run now through the route, the lease and conflict refusals, the
// watcher's final line, and the cancel and restore routes, against the real server and its run entry.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "schedule_fixture.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "common/async/task.h"
#include "runtime/agenda/agenda_store.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/schedules/schedule_execution.h"
#include "web_api/schedules/schedule_stop.h"

namespace tarvo::web_api::runs_test {
namespace {

namespace agenda = runtime::agenda;
using namespace std::chrono_literals;

// Walks one manual firing from the route to its last stored line. The test plays the chat runtime:
// it takes the conversation id from the running firing, then emits the turn's end for it, and the
// watcher turns that event into the final line.
TEST_F(ScheduleExecution, RunNowStartsAManualTurnAndTheFiringSucceeds) {
  ScheduleFixture f;
  f.hold_turns();
  auto seeded = f.seed("agenda-1");
  auto r = f.h_.post_json("/api/v1/schedules/agenda-1/runs", "");
  ASSERT_EQ(r.head.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  const std::string occurrence_id = body.at("occurrenceId");
  // rfind with start position 0 can only match at the very front, so this is a prefix check; a
  // miss gives npos, not 0.
  EXPECT_EQ(occurrence_id.rfind("occ-", 0), 0u);

  const std::string conversation = f.running_conversation("agenda-1");
  auto first = f.lines("agenda-1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, occurrence_id);
  EXPECT_EQ(first[0].trigger_source, agenda::TriggerSource::ManualRunNow);

  // Another conversation's end is sent first, with the opposite outcome. A watcher that ignored
  // conversationId would close the firing as failed here, before the real event arrives.
  f.emit("turn:completed", {{"conversationId", "someone-else"}, {"outcome", "Cancelled"}});
  f.emit("turn:completed", {{"conversationId", conversation}, {"outcome", "Success"}});
  auto last = f.final_line("agenda-1");
  ASSERT_TRUE(last) << "no final line";
  EXPECT_EQ(last->status, agenda::OccurrenceStatus::Succeeded);
  EXPECT_EQ(last->id, occurrence_id);
  EXPECT_FALSE(last->error_summary);
  EXPECT_TRUE(last->finished_at);
  // A manual run leaves the item's bookkeeping alone.
  auto after = f.item("agenda-1");
  EXPECT_EQ(after.occurrence_count, seeded.occurrence_count);
  EXPECT_EQ(after.status, agenda::AgendaStatus::Active);
  EXPECT_EQ(after.next_fire_at, seeded.next_fire_at);
  // The history keeps a line for each state of a firing instead of rewriting one, so a finished
  // firing leaves two raw lines with the same id, oldest first.
  auto raw = f.raw_lines("agenda-1");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].at("status"), "running");
  EXPECT_EQ(raw[1].at("status"), "succeeded");
  EXPECT_EQ(raw[1].at("triggerSource"), "manual_run_now");
}

// Fixes the exact prompt: the title in corner brackets, the words for the trigger, a blank line,
// then the item's own prompt unchanged. The live turn test searches the model request for the
// manual wording, so a change of text has to be made in both places.
TEST_F(ScheduleExecution, ThePromptNamesTheTitleAndTheTrigger) {
  agenda::AgendaItem item;
  item.title = "日报";
  item.prompt = "写日报";
  EXPECT_EQ(plain_schedule_prompt(item, agenda::ScheduleTrigger::Manual), "定时任务「日报」手动触发。\n\n写日报");
  EXPECT_EQ(plain_schedule_prompt(item, agenda::ScheduleTrigger::Scheduled), "定时任务「日报」定时触发。\n\n写日报");
}

// Each refusal has to come before any side effect: no new conversation and no occurrence line, or
// the history would show a firing that never ran.
TEST_F(ScheduleExecution, LeaseAndConflictRefusalsStartNothing) {
  struct Case {
    std::optional<LeaseAcquisition> lease;  // none: the conflict marker
    int status;
    // Only the lease refusals carry a machine-readable code. The conflict refusal has just the
    // message, and the key must be absent from the body.
    std::optional<std::string> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {LeaseAcquisition::Held, 409, "execution_lease_held", "当前由另一台设备执行"},
      {LeaseAcquisition::ScheduledTimeTooFar, 400, "scheduled_time_too_far",
       "设备时间与服务器时间偏差过大，请校准系统时间后重试"},
      {std::nullopt, 422, std::nullopt, "冲突副本已暂停，解决冲突后才能执行"},
  };
  // A new fixture for each row keeps one row's scripted lease or marker file from deciding the
  // next row's answer.
  for (const auto& c : cases) {
    ScheduleFixture f;
    f.seed("agenda-1");
    if (c.lease) {
      host_services(*f.h_.api()).execution_leases = std::make_shared<ScriptedLeases>(*c.lease);
    } else {
      // A conflicted item is marked by a file named after the SHA-256 hex of its id. The folder
      // has to be created first, because ofstream does not create missing directories.
      auto dir = f.root_ / "cloud-storage" / "execution-conflicts" / "schedule";
      fs::create_directories(dir);
      std::ofstream(dir / (sha256_hex("agenda-1") + ".disabled")) << "";
    }
    // Counted after seeding and before the request, so that the later comparison measures the
    // refused run alone.
    const auto before = f.conversation_count();
    auto r = f.h_.post_json("/api/v1/schedules/agenda-1/runs", "");
    EXPECT_EQ(r.head.status, c.status) << c.message;
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at("error"), c.message);
    if (c.code)
      EXPECT_EQ(body.at("code"), *c.code);
    else
      EXPECT_FALSE(body.contains("code"));
    EXPECT_EQ(f.conversation_count(), before) << c.message;
    EXPECT_TRUE(f.lines("agenda-1").empty()) << c.message;
  }
}

// When the lease says the firing is already completed, the run must not happen again, yet the item
// still has to move past it. Here the count rises by one and the item becomes Completed, with no
// turn and no local occurrence line.
TEST_F(ScheduleExecution, AnAlreadyCompletedFiringMovesTheItemOnWithoutAConversation) {
  ScheduleFixture f;
  auto seeded = f.seed("agenda-1");
  host_services(*f.h_.api()).execution_leases = std::make_shared<ScriptedLeases>(LeaseAcquisition::AlreadyCompleted);
  const auto now = std::chrono::system_clock::now();
  // Calls the run entry directly because the runs route fires with the manual trigger, which
  // leaves the count and next fire time untouched; the Scheduled trigger is what moves the item
  // on.
  auto result = f.h_.server().run(execute_schedule_run(f.h_.api(), seeded, *seeded.next_fire_at, now + 2h,
                                                       agenda::ScheduleTrigger::Scheduled));
  ASSERT_TRUE(result) << result.error().message;
  // Success with an empty string is how the caller learns that no conversation was started.
  EXPECT_EQ(*result, "");
  EXPECT_TRUE(f.lines("agenda-1").empty());
  EXPECT_EQ(f.h_.turns().count(), 0u);
  auto after = f.item("agenda-1");
  EXPECT_EQ(after.occurrence_count, seeded.occurrence_count + 1);
  EXPECT_EQ(after.status, agenda::AgendaStatus::Completed);
}

// The running line is written before the item's status is refused, so the refusal has to append a
// failed line as well; otherwise the history would go on showing the firing as running. The same
// text goes to the caller and into errorSummary.
TEST_F(ScheduleExecution, APausedItemGetsARunningThenAFailedLine) {
  ScheduleFixture f;
  auto seeded = f.seed("agenda-1", agenda::AgendaStatus::Paused);
  const auto now = std::chrono::system_clock::now();
  auto result = f.h_.server().run(
      execute_schedule_run(f.h_.api(), seeded, *seeded.next_fire_at, now, agenda::ScheduleTrigger::Scheduled));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "agenda item not active: agenda-1");
  auto got = f.raw_lines("agenda-1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("status"), "running");
  EXPECT_EQ(got[1].at("status"), "failed");
  EXPECT_EQ(got[1].at("errorSummary"), "agenda item not active: agenda-1");
  EXPECT_EQ(f.h_.turns().count(), 0u);
}

TEST_F(ScheduleCompletion, TurnFailureTextsFollowTheOutcome) {
  struct Case {
    nlohmann::json payload;
    // No value means the payload reports no failure. That covers success and also payloads that
    // can't be read as an outcome, such as an array or a numeric outcome.
    std::optional<std::string> text;
  };
  // Blank messages fall back to the fixed text, but a message with content is kept with its
  // surrounding spaces. An iteration count shows only when usable: 25 is put in the text, while -1
  // or a missing count drops the bracketed part. An outcome without its own text is appended by
  // name, as with Paused.
  const std::vector<Case> cases = {
      {nlohmann::json::array(), std::nullopt},
      {{{"outcome", "Success"}}, std::nullopt},
      {{{"outcome", 3}}, std::nullopt},
      {{{"outcome", "Cancelled"}}, "任务已取消"},
      {{{"outcome", "ExecutionError"}, {"message", " 炸了 "}}, " 炸了 "},
      {{{"outcome", "ExecutionError"}, {"message", "  "}}, "任务执行失败"},
      {{{"outcome", "BudgetExceeded"}, {"reason", "token 用尽"}}, "token 用尽"},
      {{{"outcome", "BudgetExceeded"}}, "任务超出执行预算"},
      {{{"outcome", "MaxIterationsReached"}, {"iterations", 25}}, "任务达到最大迭代次数（25 次）"},
      {{{"outcome", "MaxIterationsReached"}, {"iterations", -1}}, "任务达到最大迭代次数"},
      {{{"outcome", "MaxIterationsReached"}}, "任务达到最大迭代次数"},
      {{{"outcome", "Paused"}}, "任务异常结束：Paused"},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_failure_text(c.payload), c.text) << c.payload.dump();
}

// Runs scheduled firings to their end under different event sequences, checking the final line,
// the lease and the item together.
TEST_F(ScheduleCompletion, TheRecordedStreamingErrorWinsAndAScheduledOneShotCompletes) {
  struct Case {
    std::vector<std::pair<std::string, nlohmann::json>> events;  // conversationId added
    agenda::OccurrenceStatus status;
    std::optional<std::string> summary;
  };
  // In the first row the opening streaming:done must not settle the firing, or the error after it
  // would be lost. In the second the earlier error beats the cancellation, so the summary is its
  // text and not the one for a cancelled turn.
  const std::vector<Case> cases = {
      {{{"streaming:done", {}}, {"streaming:error", {{"error", "模型不可用"}}}, {"streaming:done", {}}},
       agenda::OccurrenceStatus::Failed, "模型不可用"},
      {{{"streaming:error", {{"error", "断线"}}}, {"turn:completed", {{"outcome", "Cancelled"}}}},
       agenda::OccurrenceStatus::Failed, "断线"},
      {{{"turn:completed", {{"outcome", "MaxIterationsReached"}, {"iterations", 25}}}},
       agenda::OccurrenceStatus::Failed, "任务达到最大迭代次数（25 次）"},
      {{{"turn:completed", {{"outcome", "Success"}}}}, agenda::OccurrenceStatus::Succeeded, std::nullopt},
  };
  for (const auto& c : cases) {
    ScheduleFixture f;
    f.hold_turns();
    auto leases = std::make_shared<ScriptedLeases>(LeaseAcquisition::Acquired);
    host_services(*f.h_.api()).execution_leases = leases;
    auto seeded = f.seed("agenda-1");
    const auto now = std::chrono::system_clock::now();
    auto result = f.h_.server().run(
        execute_schedule_run(f.h_.api(), seeded, *seeded.next_fire_at, now, agenda::ScheduleTrigger::Scheduled));
    ASSERT_TRUE(result) << result.error().message;
    const std::string conversation = f.running_conversation("agenda-1");
    // The pair is copied on purpose: the cases are const and the conversation id is known only
    // once the run has started. A payload given as {} is a JSON null, which becomes an object when
    // the key is assigned.
    for (auto [name, payload] : c.events) {
      payload["conversationId"] = conversation;
      f.emit(name, payload);
    }
    auto last = f.final_line("agenda-1");
    ASSERT_TRUE(last) << "no final line";
    EXPECT_EQ(last->status, c.status);
    EXPECT_EQ(last->error_summary, c.summary);
    EXPECT_EQ(last->trigger_source, agenda::TriggerSource::Scheduled);
    // The release may follow the final line, so it is polled for. The completed count is then read
    // once without waiting, which relies on the lease being completed before it is released.
    // Failed firings complete their lease too.
    EXPECT_TRUE(tarvo::test::wait_until([&] { return leases->released.load() == 1; })) << "the lease was kept";
    EXPECT_EQ(leases->completed.load(), 1);
    // The firing was counted before the run, and the one-shot item is done after its final line.
    auto after = f.item("agenda-1");
    EXPECT_EQ(after.occurrence_count, seeded.occurrence_count + 1);
    EXPECT_EQ(after.status, agenda::AgendaStatus::Completed);
    // However many events a row sends, the firing ends with one running and one final line; a
    // further event must not append a third.
    EXPECT_EQ(f.raw_lines("agenda-1").size(), 2u);
  }
}

// The steps share one item and depend on their order: restore is refused while the item is active,
// cancel clears the next fire time, and restore then works it out again.
TEST_F(ScheduleRoutes, CancelRestoreAndReadFollowTheItem) {
  ScheduleFixture f;
  f.seed("agenda-1");
  auto refused = f.h_.post_json("/api/v1/schedules/agenda-1/restore", "");
  EXPECT_EQ(refused.head.status, 422);
  EXPECT_EQ(nlohmann::json::parse(refused.body).at("error"), "item is not cancelled, cannot restore");

  auto cancelled = f.h_.post_json("/api/v1/schedules/agenda-1/cancel", "");
  ASSERT_EQ(cancelled.head.status, 200) << cancelled.body;
  auto c = nlohmann::json::parse(cancelled.body);
  EXPECT_EQ(c.at("status"), "cancelled");
  EXPECT_TRUE(c.at("nextFireAt").is_null());

  auto restored = f.h_.post_json("/api/v1/schedules/agenda-1/restore", "");
  ASSERT_EQ(restored.head.status, 200) << restored.body;
  auto r = nlohmann::json::parse(restored.body);
  EXPECT_EQ(r.at("status"), "active");
  EXPECT_FALSE(r.at("nextFireAt").is_null());  // the start is still ahead

  auto read = f.h_.get("/api/v1/schedules/agenda-1");
  ASSERT_EQ(read.head.status, 200);
  EXPECT_EQ(nlohmann::json::parse(read.body).at("status"), "active");

  // Deleting the item must also remove its conflict marker. The marker depends only on the id, so
  // one left behind would go on blocking runs for that id.
  auto marker = f.root_ / "cloud-storage" / "execution-conflicts" / "schedule" / (sha256_hex("agenda-1") + ".disabled");
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "";
  auto deleted = f.h_.del("/api/v1/schedules/agenda-1");
  ASSERT_EQ(deleted.head.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "true");
  EXPECT_FALSE(fs::exists(marker));
  // Deleting again is no error: the body changes from true to false to say that there was nothing
  // left to remove.
  EXPECT_EQ(f.h_.del("/api/v1/schedules/agenda-1").body, "false");

  auto missing = f.h_.post_json("/api/v1/schedules/agenda-none/runs", "");
  EXPECT_EQ(missing.head.status, 422);
  EXPECT_EQ(nlohmann::json::parse(missing.body).at("error"), "agenda item not found: agenda-none");
}

// The order follows the latest change, not the insertion: agenda-1 was seeded first, but
// cancelling it updates it and puts it ahead of agenda-2.
TEST_F(ScheduleRoutes, TheListFiltersAndPutsTheNewestFirst) {
  ScheduleFixture f;
  f.seed("agenda-1");
  f.seed("agenda-2");
  auto cancelled = f.h_.post_json("/api/v1/schedules/agenda-1/cancel", "");  // now the newest
  ASSERT_EQ(cancelled.head.status, 200);
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> ids;
  };
  // With no statusIn, cancelled items are listed too. An unknown status is refused instead of
  // matching nothing, and employeeId must match in full, so the prefix emp- finds no item.
  const std::vector<Case> cases = {
      {"", 200, {"agenda-1", "agenda-2"}},
      {"?statusIn=active", 200, {"agenda-2"}},
      {"?statusIn=done", 422, {}},
      {"?employeeId=emp-1", 200, {"agenda-1", "agenda-2"}},
      {"?employeeId=emp-", 200, {}},
      {"?search=%E6%97%A5%E6%8A%A5", 200, {"agenda-1", "agenda-2"}},
      {"?search=weekly", 200, {}},
  };
  for (const auto& c : cases) {
    auto r = f.h_.get("/api/v1/schedules" + c.query);
    ASSERT_EQ(r.head.status, c.status) << c.query << " " << r.body;
    auto body = nlohmann::json::parse(r.body);
    if (c.status != 200) {
      // A refusal is an object with an error that names the bad value, not an array of items, so
      // the id comparison below is skipped.
      EXPECT_NE(body.at("error").get<std::string>().find("done"), std::string::npos) << r.body;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& item : body) ids.push_back(item.at("id"));
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

// Uses the bare harness, since this server must start signed out. No item is seeded either, so the
// expected answer shows that sign-in is reported ahead of a missing item.
TEST_F(ScheduleRoutes, SignedOutEveryRouteAnswersNotSignedIn) {
  RunsHarness h(HarnessOptions{.runtime_ready = false, .signed_in = false});
  for (const char* path : {"/api/v1/schedules/agenda-1/cancel", "/api/v1/schedules/agenda-1/restore",
                           "/api/v1/schedules/agenda-1/runs"}) {
    auto r = h.post_json(path, "");
    EXPECT_EQ(r.head.status, 422) << path;
    EXPECT_EQ(nlohmann::json::parse(r.body).at("error"), "未登录") << path;
  }
}

TEST_F(ScheduleOccurrenceRoutes, SkipUnskipAndTheLimitedHistory) {
  ScheduleFixture f;
  agenda::AgendaItem daily = f.seed("agenda-1");
  // Adding a rule turns the seeded one-shot item into a repeating one, so that skipping a single
  // occurrence has a meaning.
  daily.rule = agenda::RecurrenceRule{};
  ASSERT_TRUE(agenda::apply_agenda_item_update(f.store(), daily));
  // The skip names an occurrence by its instant, so the text is made from the item's own next fire
  // time.
  const std::string at = format_rfc3339_z(*daily.next_fire_at);

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;  // empty: success
    std::size_t skips;
  };
  // The rows act on the same item, so their order matters. The bad time leaves 0 skips, the first
  // skip makes 1, the same instant sent in array form stays at 1 because duplicates are not added,
  // and unskip returns to 0.
  const std::vector<Case> cases = {
      {"skip", nlohmann::json{{"at", "tomorrow"}}.dump(), 422, "缺少或无效的 at 参数", 0},
      {"skip", nlohmann::json{{"at", at}}.dump(), 200, "", 1},
      {"skip", nlohmann::json::array({at}).dump(), 200, "", 1},
      {"unskip", nlohmann::json{{"at", at}}.dump(), 200, "", 0},
  };
  for (const auto& c : cases) {
    auto r = f.h_.post_json("/api/v1/schedules/agenda-1/occurrences/" + c.path, c.body);
    ASSERT_EQ(r.head.status, c.status) << c.path << " " << c.body << " " << r.body;
    auto body = nlohmann::json::parse(r.body);
    if (!c.error.empty()) {
      EXPECT_EQ(body.at("error"), c.error);
    } else {
      EXPECT_EQ(body.at("skipDates").size(), c.skips) << c.path << " " << r.body;
    }
    // Reads the item back from the store, so a change that appeared only in the response would
    // fail, and so would a refused request that still wrote something.
    EXPECT_EQ(f.item("agenda-1").skip_dates.size(), c.skips) << c.path;
  }

  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {
    agenda::Occurrence o;
    o.id = "occ-" + std::to_string(i);
    o.agenda_item_id = "agenda-1";
    // One second between firings gives the list a definite order: occ-2 is the newest and has to
    // come first.
    o.fired_at = now + std::chrono::seconds(i);
    o.planned_fire_at = o.fired_at;
    o.started_at = o.fired_at;
    o.finished_at = o.fired_at;
    o.conversation_id = "c" + std::to_string(i);
    o.status = agenda::OccurrenceStatus::Succeeded;
    ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), o));
  }
  struct ListCase {
    std::string query;
    int status;
    std::vector<std::string> ids;
  };
  // A limit keeps the newest entries. Zero is a valid limit that returns nothing, not a request
  // for the whole history; negative and non-numeric values get 400.
  const std::vector<ListCase> lists = {
      {"", 200, {"occ-2", "occ-1", "occ-0"}},
      {"?limit=2", 200, {"occ-2", "occ-1"}},
      {"?limit=0", 200, {}},
      {"?limit=-1", 400, {}},
      {"?limit=x", 400, {}},
  };
  for (const auto& c : lists) {
    auto r = f.h_.get("/api/v1/schedules/agenda-1/occurrences" + c.query);
    ASSERT_EQ(r.head.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) continue;
    std::vector<std::string> ids;
    for (const auto& o : nlohmann::json::parse(r.body)) ids.push_back(o.at("id"));
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // An unknown item has an empty history here, unlike the runs route, which answers 422 for it.
  auto none = f.h_.get("/api/v1/schedules/agenda-none/occurrences");
  ASSERT_EQ(none.head.status, 200);
  EXPECT_EQ(none.body, "[]");
}

// Stopping a conversation closes its running firings across all items, and must leave alone other
// conversations and firings that have already ended.
TEST(ScheduleStop, OnlyTheConversationsRunningFiringsFailWithOneFinishTime) {
  ScheduleFixture f;
  f.seed("agenda-1");
  f.seed("agenda-2");
  const auto now = std::chrono::system_clock::now();
  // A failed ASSERT returns only from this lambda, which therefore has to return void; the test
  // itself would carry on.
  auto line = [&](const std::string& id, const std::string& item, const std::string& conversation,
                  agenda::OccurrenceStatus status) {
    agenda::Occurrence o;
    o.id = id;
    o.agenda_item_id = item;
    o.fired_at = now;
    o.planned_fire_at = now;
    o.started_at = now;
    o.conversation_id = conversation;
    o.session_id = conversation;
    o.run_id = "r-" + id;
    o.status = status;
    ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), o));
  };
  // Stopping c1 should close occ-a and occ-b only: occ-c belongs to c2 and occ-d has already
  // succeeded.
  line("occ-a", "agenda-1", "c1", agenda::OccurrenceStatus::Running);
  line("occ-b", "agenda-2", "c1", agenda::OccurrenceStatus::Running);
  line("occ-c", "agenda-2", "c2", agenda::OccurrenceStatus::Running);
  line("occ-d", "agenda-2", "c1", agenda::OccurrenceStatus::Succeeded);

  // A conversationId that is not a string is refused before anything is written, so agenda-1 still
  // has its single line.
  auto bad = f.h_.server().run(stop_conversation_agenda_occurrences(f.h_.api(), nlohmann::json{{"conversationId", 7}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "缺少或无效的 conversationId 参数");
  EXPECT_EQ(f.raw_lines("agenda-1").size(), 1u);

  auto done = f.h_.server().run(stop_conversation_agenda_occurrences(f.h_.api(), nlohmann::json{{"conversationId", "c1"}}));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is_null());
  auto one = f.raw_lines("agenda-1");
  auto two = f.raw_lines("agenda-2");
  ASSERT_EQ(one.size(), 2u);
  // agenda-2 goes from three lines to four, so index 3 is the line the stop added, for occ-b.
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(one[1].at("id"), "occ-a");
  EXPECT_EQ(one[1].at("status"), "failed");
  EXPECT_EQ(one[1].at("errorSummary"), "用户停止任务");
  EXPECT_EQ(two[3].at("id"), "occ-b");
  EXPECT_EQ(two[3].at("status"), "failed");
  EXPECT_EQ(two[3].at("errorSummary"), "用户停止任务");
  // Both items get the same finish time, so the stop has to read the clock once and not once for
  // each firing.
  EXPECT_EQ(one[1].at("finishedAt"), two[3].at("finishedAt"));
}

}  // namespace
}  // namespace tarvo::web_api::runs_test

namespace tarvo::web_api::runs_test {
namespace {

// Shows which files the stop reads by placing unparsable text in different spots: if the file is
// read, the whole cleanup is given up; if it is passed over, the running firing is closed as
// usual.
TEST(ScheduleStop, OnlyLowerCaseMonthFilesInItemFoldersAreReadAndABadLineClosesNothing) {
  struct Case {
    std::string name;
    std::string stray_path;  // relative to the occurrences folder
    std::string stray_text;
    // 1 means the stray file was ignored and occ-a was closed; 0 means it was read and nothing was
    // written.
    std::size_t failed_lines;
  };
  const std::vector<Case> cases = {
      {"a capital extension is not read", "agenda-1/2026-01.JSONL", "not json\n", 1},
      {"a file beside the item folders is not read", "2026-01.jsonl", "not json\n", 1},
      {"an unparsable line stops the cleanup before any write", "agenda-1/2020-01.jsonl", "not json\n", 0},
  };
  for (const auto& c : cases) {
    ScheduleFixture f;
    f.seed("agenda-1");
    // No status is set here, so the first two rows rely on a new occurrence counting as running by
    // default.
    agenda::Occurrence o;
    o.id = "occ-a";
    o.agenda_item_id = "agenda-1";
    o.fired_at = std::chrono::system_clock::now();
    o.planned_fire_at = o.fired_at;
    o.started_at = o.fired_at;
    o.conversation_id = "c1";
    o.session_id = "c1";
    o.run_id = "r";
    ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), o));
    const auto stray = f.store().root() / "occurrences" / c.stray_path;
    fs::create_directories(stray.parent_path());
    std::ofstream(stray) << c.stray_text;
    auto done = f.h_.server().run(stop_conversation_agenda_occurrences(f.h_.api(), nlohmann::json{{"conversationId", "c1"}}));
    // The call succeeds with null even when the bad line stops the cleanup, so only the count of
    // failed lines below tells the rows apart.
    ASSERT_TRUE(done) << c.name;
    EXPECT_TRUE(done->is_null()) << c.name;
    std::size_t failed = 0;
    for (const auto& line : f.raw_lines("agenda-1"))
      if (line.value("status", "") == "failed") ++failed;
    EXPECT_EQ(failed, c.failed_lines) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
