// Every road that writes an agenda item goes through the store that keeps the instant a firing was due:
// archiving an item's organizer (its items become orphaned) in the seconds between the fire time and the
// minute pass, then making the item active again before that pass, still fires it once at that instant, as
// pausing and resuming it does.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "runtime/agenda/agenda_ops.h"
#include "runtime/agenda/agenda_runner.h"
#include "schedule_fixture.h"

namespace tarvo::web_api::runs_test {
namespace {

using namespace std::chrono_literals;

class StoreWritersThroughOwner : public tarvo::testing::FreshHomeTest {};

agenda::AgendaItem daily_due_at(const std::string& id, const std::string& organizer, agenda::UtcTime fire) {
  agenda::AgendaItem item;
  item.id = id;
  item.title = "日报";
  item.prompt = "写日报";
  item.organizer_employee_id = organizer;
  item.participants.push_back(agenda::Participant{organizer, fire - 24h * 30});
  item.timezone = "Asia/Shanghai";
  item.start_at = fire - 48h;
  item.rule = agenda::RecurrenceRule{agenda::RecurrenceFreq::Daily, 1, agenda::EndCondition::never(), {}, {}};
  item.occurrence_count = 2;
  item.next_fire_at = agenda::AgendaTime(fire);
  item.created_at = fire - 24h * 30;
  item.updated_at = fire - 24h * 30;
  return item;
}

TEST_F(StoreWritersThroughOwner, ArchivingTheOrganizerInTheGapKeepsTheDueFiringForTheResume) {
  // The archive road reads the system clock: the fire time is five seconds before the real instant.
  const agenda::UtcTime fire = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 5s;
  ScheduleFixture f;
  async::ManualClock clock(fire + 5s);
  core(*f.h_.api()).edit_clock = &clock;
  auto patch = [&](const std::string& id, const char* body) {
    int status = 0;
    auto answer = f.patch("/api/v1/schedules/" + id, body, &status);
    EXPECT_EQ(status, 200) << id << " " << body << ": " << answer.dump();
  };
  // The control: paused and resumed in the gap by the schedule routes.
  f.insert(daily_due_at("paused-then-resumed", "emp-2", fire));
  patch("paused-then-resumed", R"({"status":"paused"})");
  patch("paused-then-resumed", R"({"status":"active"})");
  // The road under test: its organizer archived, then the item made active again.
  f.insert(daily_due_at("organizer-archived", "emp-1", fire));
  agenda::orphan_agenda_items_for_employee(*f.h_.user_storage(), "emp-1");
  EXPECT_EQ(f.item("organizer-archived").status, agenda::AgendaStatus::Orphaned);
  patch("organizer-archived", R"({"status":"active"})");

  clock.set_wall(fire + 20s);
  auto due = agenda::collect_due_agenda_items(f.root_, fire + 20s, clock);
  ASSERT_TRUE(due) << due.error().full_text();
  std::vector<std::pair<std::string, agenda::UtcTime>> picked;
  for (const auto& item : *due) picked.emplace_back(item.id, item.next_fire_at->value);
  std::sort(picked.begin(), picked.end());
  const std::vector<std::pair<std::string, agenda::UtcTime>> want{{"organizer-archived", fire},
                                                                  {"paused-then-resumed", fire}};
  EXPECT_EQ(picked, want);
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
