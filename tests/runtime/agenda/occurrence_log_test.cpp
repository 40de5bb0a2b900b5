/*
 * Exercises the history of an agenda item's firings, kept as JSON lines in one file per UTC month,
 * and the step that records a scheduled firing on the item itself. The tests share a fixture whose
 * store lives in a temporary directory and already holds agenda-1. They append records or write
 * raw file text, then read the history back, which merges the month files so that a later line for
 * an id replaces an earlier one. A manual clock holds the current time still, so update stamps can
 * be compared exactly.
 */
#include "runtime/agenda/occurrence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agenda_test_items.h"
#include "common/async/manual_clock.h"
#include "runtime/agenda/agenda_store.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::agenda;
using tarvo::agenda_test::at;
using tarvo::agenda_test::daily;
using tarvo::agenda_test::one_shot;
using tarvo::testing::list_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;
namespace fs = std::filesystem;

// The fired, planned and started instants all get the same value; a test that needs them to differ
// changes the field afterwards. finished_at stays unset, which the line form writes as null.
Occurrence occurrence(std::string id, std::string_view fired_at,
                      OccurrenceStatus status = OccurrenceStatus::Running) {
  Occurrence o;
  o.id = std::move(id);
  o.agenda_item_id = "agenda-1";
  o.fired_at = at(fired_at);
  o.planned_fire_at = at(fired_at);
  o.started_at = at(fired_at);
  o.primary_employee_id = "emp-1";
  o.conversation_id = "conv-1";
  o.session_id = "conv-1";
  o.run_id = "run-1";
  o.status = status;
  return o;
}

class AgendaOccurrenceLog : public ::testing::Test {
 protected:
  // The history belongs to an item that exists.
  void SetUp() override { ASSERT_TRUE(insert_agenda_item(store_, one_shot("agenda-1"))); }
  fs::path folder() const { return store_.root() / "occurrences" / "agenda-1"; }
  // Renders each record as id:status in the order loaded, so one comparison covers order, merging
  // and status. A failed load gives an empty list too, but it has by then been reported as a test
  // failure, so an expected empty result cannot hide it.
  std::vector<std::string> ids(std::size_t limit = kAllOccurrences) {
    auto list = load_agenda_occurrences(store_, "agenda-1", limit);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list)
      for (const auto& o : *list) out.push_back(o.id + ":" + std::string(tarvo::enum_name(o.status)));
    return out;
  }

  TempDir user_root_;
  tarvo::async::ManualClock clock_{at("2026-05-10T00:00:00Z")};
  // Built from the directory and the clock, so it must stay declared after both: members are
  // initialised in declaration order.
  AgendaStore store_ = agenda_store_at(user_root_.path(), clock_);
};

TEST_F(AgendaOccurrenceLog, LineFormAndMonthFileByUtcFiredAt) {
  Occurrence o = occurrence("occ-1", "2026-01-31T23:30:00.5Z");
  // 07:30 at +08:00 is 23:30 UTC on the day before, so the line shows this instant as January 31.
  // It has no fraction and prints none, while the half second in fired_at prints as .500.
  o.planned_fire_at = at("2026-02-01T07:30:00+08:00");
  o.error_summary = "部分失败";
  o.trigger_source = TriggerSource::ManualRunNow;
  EXPECT_EQ(
      occurrence_line_text(o),
      R"({"id":"occ-1","agendaItemId":"agenda-1","firedAt":"2026-01-31T23:30:00.500Z",)"
      R"("plannedFireAt":"2026-01-31T23:30:00Z","startedAt":"2026-01-31T23:30:00.500Z","finishedAt":null,)"
      R"("primaryEmployeeId":"emp-1","conversationId":"conv-1","sessionId":"conv-1","runId":"run-1",)"
      R"("status":"running","errorSummary":"部分失败","triggerSource":"manual_run_now"})");
  ASSERT_TRUE(append_agenda_occurrence(store_, o));
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>{"2026-01.jsonl"});
  EXPECT_EQ(read_text_file(folder() / "2026-01.jsonl"), occurrence_line_text(o) + "\n");
  // The month is taken after conversion to UTC, so an instant dated February 1 in its own offset
  // still maps to the January file.
  EXPECT_EQ(occurrence_file_path(store_, "agenda-1", at("2026-02-01T07:30:00+08:00")),
            folder() / "2026-01.jsonl");

  // A carriage return left at the end of a line must not stop it from parsing. The comparison
  // below also shows that the half second survives the round trip.
  auto back = deserialize_Occurrence(occurrence_line_text(o) + "\r");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, o);
}

TEST_F(AgendaOccurrenceLog, LastLineOfEachIdWinsNewestFirstLimitAfterMerging) {
  // An item that has never fired has no folder yet, and that reads as an empty history, not as an
  // error.
  EXPECT_TRUE(ids().empty()) << "no folder";
  ASSERT_TRUE(append_agenda_occurrence(store_, occurrence("occ-a", "2026-01-05T00:00:00Z")));
  ASSERT_TRUE(append_agenda_occurrence(store_, occurrence("occ-b", "2026-03-05T00:00:00Z")));
  // February is appended after March, so the newest-first order expected below cannot come from
  // the order of appending.
  ASSERT_TRUE(append_agenda_occurrence(store_, occurrence("occ-c", "2026-02-05T00:00:00Z")));
  // The same id and fired_at put this second line into the January file after the first one. That
  // is how a run's end is recorded: by appending, with no line rewritten.
  Occurrence done = occurrence("occ-a", "2026-01-05T00:00:00Z", OccurrenceStatus::Succeeded);
  done.finished_at = at("2026-01-05T00:10:00Z");
  ASSERT_TRUE(append_agenda_occurrence(store_, done));
  // Ignored: another extension, the same name in capitals; read: a blank line between records.
  write_text_file(folder() / "2026-01.JSONL", "garbage");
  write_text_file(folder() / "notes.txt", "garbage");
  const std::string jan = read_text_file(folder() / "2026-01.jsonl");
  write_text_file(folder() / "2026-01.jsonl", "\n" + jan + "\n\n");

  // Four lines merge into three records. occ-a shows its later status but keeps its January place,
  // because the order follows fired_at and not the time of the last append.
  EXPECT_EQ(ids(), (std::vector<std::string>{"occ-b:running", "occ-c:running", "occ-a:succeeded"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"occ-b:running", "occ-c:running"}));
  // Zero is a real limit that gives nothing, and a limit above the number of records gives them
  // all.
  EXPECT_TRUE(ids(0).empty());
  EXPECT_EQ(ids(99).size(), 3u);
}

TEST_F(AgendaOccurrenceLog, OneBadLineFailsTheWholeRead) {
  ASSERT_TRUE(append_agenda_occurrence(store_, occurrence("occ-a", "2026-01-05T00:00:00Z")));
  const std::string good = read_text_file(folder() / "2026-01.jsonl");
  struct Case {
    const char* name;
    std::string extra;
    const char* message_part;
  };
  // Only a truly empty line is skipped when reading. Spaces or a lone carriage return still count
  // as a record and fail as JSON that ends too early. The third case also lacks finishedAt and
  // errorSummary, yet the error names triggerSource, so those two may be absent. The last case
  // fails on the value of status before any missing field is reported.
  const Case cases[] = {
      {"SpacesOnly", "   \n", "EOF while parsing"},
      {"LoneCr", "\r\n", "EOF while parsing"},
      {"NoTriggerSource",
       R"({"id":"x","agendaItemId":"agenda-1","firedAt":"2026-01-05T00:00:00Z",)"
       R"("plannedFireAt":"2026-01-05T00:00:00Z","startedAt":"2026-01-05T00:00:00Z",)"
       R"("primaryEmployeeId":"e","conversationId":"c","sessionId":"c","runId":"r","status":"failed"})"
       "\n",
       "missing field `triggerSource`"},
      {"StatusCapitalised",
       R"({"status":"Running"})"
       "\n",
       "unknown variant `Running`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the February file while January stays readable, so the failure shows that
    // no partial history is returned.
    write_text_file(folder() / "2026-02.jsonl", c.extra);
    auto list = load_agenda_occurrences(store_, "agenda-1");
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message().find(c.message_part), std::string::npos) << list.error().message();
  }
  EXPECT_EQ(read_text_file(folder() / "2026-01.jsonl"), good) << "reading never writes";
}

TEST_F(AgendaOccurrenceLog, StartingAnOccurrenceCountsItAndMovesTheNextFireTime) {
  EXPECT_EQ(start_schedule_occurrence(store_, "missing", clock_.wall_now()).error().message(),
            "agenda item not found: missing");
  AgendaItem paused = one_shot("paused");
  paused.status = AgendaStatus::Paused;
  ASSERT_TRUE(insert_agenda_item(store_, paused));
  // The stored text is kept to show that a refused start leaves the item's file as it was, byte
  // for byte.
  const std::string paused_text = read_text_file(store_.root() / "items" / "paused.json");
  EXPECT_EQ(start_schedule_occurrence(store_, "paused", clock_.wall_now()).error().message(),
            "agenda item not active: paused");
  EXPECT_EQ(read_text_file(store_.root() / "items" / "paused.json"), paused_text);

  ASSERT_TRUE(insert_agenda_item(store_, one_shot("once")));
  auto once = start_schedule_occurrence(store_, "once", at("2026-05-07T01:00:00Z"));
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(once->occurrence_count, 1u);
  EXPECT_FALSE(once->next_fire_at);
  // The stamp comes from the store's clock, May 10, and not from the firing instant of May 7
  // passed in.
  EXPECT_EQ(once->updated_at, AgendaTime(clock_.wall_now()));

  AgendaItem d = daily("d", "2026-05-01T01:00:00Z");
  // The item is due on May 7 but is started at midnight on May 10. The next time is searched from
  // the instant passed in, so May 8 and 9 are passed over and 01:00 on May 10 is the result.
  d.next_fire_at = AgendaTime(at("2026-05-07T01:00:00Z"));
  ASSERT_TRUE(insert_agenda_item(store_, d));
  auto fired = start_schedule_occurrence(store_, "d", at("2026-05-10T00:00:00Z"));
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->next_fire_at, AgendaTime(at("2026-05-10T01:00:00Z"))) << "missed instants are not fired";
  EXPECT_EQ(*load_agenda_item(store_, "d"), *fired);
}

}  // namespace
