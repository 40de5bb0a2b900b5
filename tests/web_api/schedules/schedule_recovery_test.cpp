// Firings and employee runs that the end of the process cut off: closed on the next start (and by the
// occurrence listing) from the conversation's answer where there is one, otherwise as failed with the
// interruption text; the one-shot item completes, and nothing is started again.
#include "web_api/schedules/schedule_recovery.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../runs/crash_program.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/employee/run_mark.h"
#include "schedule_fixture.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::runs_test {
namespace {

namespace agenda = runtime::agenda;
using namespace std::chrono_literals;
using runtime::employee::kInterruptedRunText;

class InterruptedFiring : public tarvo::testing::FreshHomeTest {};

// A "running" line of `item`'s firing, begun at `started`.
agenda::Occurrence firing(const std::string& item, const std::string& conversation, agenda::UtcTime started,
                          agenda::TriggerSource trigger = agenda::TriggerSource::Scheduled) {
  agenda::Occurrence o;
  o.id = "occ-" + item;
  o.agenda_item_id = item;
  o.fired_at = o.planned_fire_at = o.started_at = started;
  o.conversation_id = o.session_id = conversation;
  o.run_id = "run-" + item;
  o.trigger_source = trigger;
  return o;
}

// Three one-shots and a recurring item, each with a firing that was running when the last process died,
// and one firing of this process: the answered one succeeds, the others fail with the interruption text,
// the one-shots complete, the recurring one stays on its next fire time, and the live one is left alone.
TEST_F(InterruptedFiring, FiringsOfAnEarlierLifeAreClosedOnceAndTheirItemsSettle) {
  ScheduleFixture f;
  const auto started = std::chrono::system_clock::now();
  const auto before = started - 10min;
  for (const char* id : {"answered", "silent", "manual", "live"}) {
    auto item = schedule_item(id, -1h);
    item.occurrence_count = 1;
    f.insert(item);
  }
  auto daily = schedule_item("daily", 1h);
  daily.rule = agenda::RecurrenceRule{};
  daily.rule->freq = agenda::RecurrenceFreq::Daily;
  daily.occurrence_count = 1;
  f.insert(daily);
  {
    auto store = core(*f.h_.api()).store_resolver->file_store();
    ASSERT_TRUE(store->ensure_conversation("c-answered", "t"));
    storage::file_store::StoredMessage answer;
    answer.id = "m1";
    answer.conversation_id = "c-answered";
    answer.role = "assistant";
    answer.content = {{"text", "日报已写好"}};
    answer.created_at = "2026-03-01T01:00:00Z";
    ASSERT_TRUE(store->append_message(answer));
  }
  for (const auto& o : {firing("answered", "c-answered", before), firing("silent", "c-silent", before),
                        firing("manual", "c-manual", before, agenda::TriggerSource::ManualRunNow),
                        firing("daily", "c-daily", before), firing("live", "c-live", started + 1s)})
    ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), o));

  const auto root = conversation_store_root(*f.h_.api());
  ASSERT_TRUE(root);
  auto closed = close_interrupted_firings(f.store(), *root, started);
  ASSERT_TRUE(closed) << closed.error().full_text();
  EXPECT_EQ(*closed, 4u);

  struct Row {
    const char* item;
    agenda::OccurrenceStatus status;
    std::optional<std::string> summary;
    agenda::AgendaStatus item_status;
  } rows[] = {
      {"answered", agenda::OccurrenceStatus::Succeeded, std::nullopt, agenda::AgendaStatus::Completed},
      {"silent", agenda::OccurrenceStatus::Failed, kInterruptedRunText, agenda::AgendaStatus::Completed},
      {"manual", agenda::OccurrenceStatus::Failed, kInterruptedRunText, agenda::AgendaStatus::Active},
      {"daily", agenda::OccurrenceStatus::Failed, kInterruptedRunText, agenda::AgendaStatus::Active},
      {"live", agenda::OccurrenceStatus::Running, std::nullopt, agenda::AgendaStatus::Active},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.item);
    auto lines = f.lines(row.item);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, row.status);
    EXPECT_EQ(lines[0].error_summary, row.summary);
    EXPECT_EQ(lines[0].finished_at.has_value(), row.status != agenda::OccurrenceStatus::Running);
    EXPECT_EQ(f.item(row.item).status, row.item_status);
  }
  EXPECT_TRUE(f.item("daily").next_fire_at) << "a recurring item keeps its next fire time";
  EXPECT_EQ(f.raw_lines("silent").size(), 2u);

  // A second start closes nothing more.
  EXPECT_EQ(close_interrupted_firings(f.store(), *root, started).value_or(99), 0u);
  EXPECT_EQ(f.raw_lines("silent").size(), 2u);
  EXPECT_EQ(f.raw_lines("live").size(), 1u);
}

// The occurrence listing no longer hides a firing that an earlier process left without an answer: it shows
// it closed as failed (a firing of this process without an answer is still only hidden).
TEST_F(InterruptedFiring, TheListingShowsAFiringOfAnEarlierLifeAsFailed) {
  ScheduleFixture f;
  f.seed("agenda-1");
  ASSERT_TRUE(agenda::append_agenda_occurrence(f.store(), firing("agenda-1", "c-gone", process_started_at() - 1h)));
  auto r = f.h_.get("/api/v1/schedules/agenda-1/occurrences");
  ASSERT_EQ(r.head.status, 200) << r.body;
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0].at("status"), "failed");
  EXPECT_EQ(list[0].at("errorSummary"), kInterruptedRunText);
  EXPECT_FALSE(list[0].at("finishedAt").is_null());
  EXPECT_EQ(nlohmann::json::parse(f.h_.get("/api/v1/schedules/agenda-1/occurrences").body), list);
  EXPECT_EQ(f.raw_lines("agenda-1").size(), 2u) << "closed once";
}

// The streamed turn requests the loopback gateway has received.
std::size_t streamed_turns(web_api::test::LoopbackCloudProgram& cloud) {
  std::size_t n = 0;
  for (const auto& body : cloud.gateway_bodies())
    if (body.is_object() && body.value("stream", false)) ++n;
  return n;
}

// The real program killed while a scheduled one-shot's turn streams: the next start closes the firing as
// failed and completes the item, and the turn is not sent again.
TEST_F(InterruptedFiring, AOneShotKilledMidRunIsClosedOnTheNextStart) {
  web_api::test::LoopbackCloudProgram cloud;
  web_api::test::ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string id = new_daily_report(lives);
  ASSERT_FALSE(id.empty());
  // Due at once: the runner's first pass of the next start fires it.
  const nlohmann::json moved{{"startAt", format_rfc3339_z(std::chrono::system_clock::now() - 20s)}};
  ASSERT_EQ(lives.call(net::HttpMethod::patch, "/schedules/" + id, moved.dump()).status(), 200);
  lives.kill();

  cloud.queue_slow_answer(200, 250ms);  // still streaming when the program is killed
  lives.start();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return streamed_turns(cloud) == 1; }, 60s)) << "the firing never ran";
  lives.kill();

  lives.start();
  nlohmann::json listed;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = lives.call(net::HttpMethod::get, "/schedules/" + id + "/occurrences");
    listed = nlohmann::json::parse(r.text(), nullptr, false);
    return r.status() == 200 && listed.is_array() && listed.size() == 1 && listed[0].at("status") != "running";
  }, 60s)) << "not closed: " << listed.dump();
  EXPECT_EQ(listed[0].at("status"), "failed");
  EXPECT_EQ(listed[0].at("errorSummary"), kInterruptedRunText);
  EXPECT_EQ(listed[0].at("triggerSource"), "scheduled");
  nlohmann::json item;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    item = nlohmann::json::parse(lives.call(net::HttpMethod::get, "/schedules/" + id).text(), nullptr, false);
    return item.is_object() && item.value("status", "") == "completed";
  }, 30s)) << item.dump();
  EXPECT_EQ(item.at("occurrenceCount"), 1);
  EXPECT_TRUE(item.at("nextFireAt").is_null());
  EXPECT_EQ(streamed_turns(cloud), 1u) << "the firing ran again";
  lives.kill();
}

// The real program killed while a cron employee run streams: the next start writes the run's "error" entry
// into the inbox, once, and the employee's next run stays on its cron.
TEST_F(InterruptedFiring, ACronEmployeeRunKilledMidRunGetsItsErrorEntryOnTheNextStart) {
  web_api::test::LoopbackCloudProgram cloud;
  web_api::test::ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string id = new_organizer(lives);
  ASSERT_FALSE(id.empty());
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const fs::path folder = conversations->parent_path() / "employees" / id;
  lives.kill();
  // A cron whose fire time passed while the program was down: the scheduler's first pass runs it.
  auto record = nlohmann::json::parse(tarvo::testing::read_text_file(folder / "employee.json"));
  record["cron"] = "0 3 * * *";
  record["cronEnabled"] = true;
  record["nextRunAt"] = format_rfc3339_z(std::chrono::system_clock::now() - 20s);
  tarvo::testing::write_text_file(folder / "employee.json", record.dump());

  cloud.queue_slow_answer(200, 250ms);
  lives.start();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return streamed_turns(cloud) == 1 && fs::exists(folder / "run.json"); },
                                      60s))
      << "the cron run never ran";
  lives.kill();

  lives.start();
  const auto inbox = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream lines(tarvo::testing::read_text_file(folder / "inbox.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !inbox().empty() && !fs::exists(folder / "run.json"); }, 60s))
      << "no entry for the cut-off run";
  const auto entries = inbox();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("kind"), "error");
  EXPECT_EQ(entries[0].at("title"), "写手 任务失败");
  EXPECT_EQ(entries[0].at("summary"), kInterruptedRunText);
  EXPECT_TRUE(entries[0].at("conversationId").is_string());
  const auto after = nlohmann::json::parse(tarvo::testing::read_text_file(folder / "employee.json"));
  EXPECT_GT(parse_rfc3339(after.at("nextRunAt").get<std::string>()).value(), std::chrono::system_clock::now())
      << "the next run is the cron's next time";
  EXPECT_EQ(streamed_turns(cloud), 1u) << "the run was started again";
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
