// An employee or a schedule deleted while its run still streams stays deleted: the run ends without writing
// its report or its history back (no employees/<id>/inbox.jsonl, no agenda/occurrences/<id>/), and the
// deleted schedule lists no occurrences, also when an older version left its folder behind.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/time_text.h"
#include "employee_runs_fixture.h"
#include "runtime/agenda/agenda_store.h"

namespace tarvo::web_api::employee_test {
namespace {

using nlohmann::json;
namespace agenda = runtime::agenda;

// Adds nothing of its own: each test builds an EmployeeServer over root() and acts between the
// start of a run and its end.
class DeletedItemsStayGone : public tarvo::testing::FreshHomeTest {};

net::HttpResponse del(EmployeeServer& s, const std::string& path) {
  return s.server_->send(net::HttpRequest::del(s.server_->url(path)));
}

// True once the server has recorded a turn's request. A body left by an earlier turn would satisfy
// it at once, so it suits a test whose server has made a single run.
bool turn_reached_model(EmployeeServer& s) {
  return tarvo::test::wait_until([&] { return !s.turn_bodies().empty(); });
}

TEST_F(DeletedItemsStayGone, AnEmployeeDeletedWhileItsRunStreamsIsNotBroughtBack) {
  EmployeeServer s(root());
  // The lease counters are how the test learns that the run has ended: with the employee deleted
  // there is no inbox to wait on.
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string id = s.employee("小王");
  // Has to come before the dispatch, so that the turn stays open until release_gateway_gate() and
  // the deletion falls inside the run.
  s.hold_next_turn();
  auto started = s.server_->run(dispatch_employee_run(json{{"id", id}}, s.api_));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(turn_reached_model(s)) << "the run's turn never reached the model";

  auto deleted = del(s, "/api/v1/employees/" + id);
  ASSERT_EQ(deleted.head.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "true");
  // Checked while the turn is still held. Without it, the check after the run could not tell a
  // folder that was written back from one that was never removed.
  ASSERT_FALSE(fs::exists(s.employees_dir() / id));

  s.cloud_->release_gateway_gate();
  // The lease is completed last, after the report was (not) written.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return leases->completed.load() == 1; }))
      << "the run never ended";
  EXPECT_FALSE(fs::exists(s.employees_dir() / id)) << "the ended run brought the employee's folder back";
  EXPECT_EQ(s.get("/api/v1/employees/" + id).head.status, 422);
}

TEST_F(DeletedItemsStayGone, AScheduleDeletedWhileItFiresKeepsNoHistory) {
  EmployeeServer s(root());
  auto leases = s.script_leases(LeaseAcquisition::Acquired);
  const std::string organizer = s.employee("小王");
  const auto store = agenda::agenda_store_at(s.user_root());
  agenda::AgendaItem item;
  item.id = "agenda-doomed";
  item.title = "日报";
  item.prompt = "写日报";
  item.organizer_employee_id = organizer;
  item.participants.push_back(agenda::Participant{organizer});
  item.timezone = "UTC";
  const auto now = std::chrono::system_clock::now();
  // An hour ahead, so the item does not come due by itself during the test and the firing started
  // by hand below is the one observed.
  item.start_at = now + std::chrono::hours(1);
  item.next_fire_at = item.start_at;
  item.created_at = now;
  item.updated_at = now;
  ASSERT_TRUE(agenda::insert_agenda_item(store, item));
  s.hold_next_turn();
  // Fires the item directly with its planned time, so no clock has to reach that hour. It returns
  // while the turn is held, which leaves the firing open for the deletion.
  auto fired = s.server_->run(
      execute_schedule_run(s.api_, item, *item.next_fire_at, now, agenda::ScheduleTrigger::Scheduled));
  ASSERT_TRUE(fired) << fired.error().message;
  ASSERT_TRUE(turn_reached_model(s)) << "the firing's turn never reached the model";
  // The folder must exist before the deletion; otherwise its absence at the end would prove
  // nothing about the firing's last write.
  const fs::path history = agenda::occurrence_dir_path(store.root(), item.id);
  ASSERT_TRUE(fs::exists(history)) << "the firing wrote no running line";

  auto deleted = del(s, "/api/v1/schedules/" + item.id);
  ASSERT_EQ(deleted.head.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "true");
  ASSERT_FALSE(fs::exists(history));

  s.cloud_->release_gateway_gate();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return leases->completed.load() == 1; }))
      << "the firing never ended";
  EXPECT_FALSE(fs::exists(history)) << "the ended firing brought the occurrence folder back";
  // The end of a firing could touch both the history and the item, so both paths are checked.
  EXPECT_FALSE(fs::exists(agenda::agenda_item_path(store.root(), item.id))) << "the item came back";
  auto listed = s.get("/api/v1/schedules/" + item.id + "/occurrences");
  ASSERT_EQ(listed.head.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body), json::array());
}

TEST_F(DeletedItemsStayGone, AHistoryLeftBehindIsNotListedNorClosed) {
  EmployeeServer s(root());
  const auto store = agenda::agenda_store_at(s.user_root());
  // What an older version left: the folder of a deleted item, its firing still "running".
  const fs::path left = agenda::occurrence_dir_path(store.root(), "agenda-gone");
  fs::create_directories(left);
  // An unfinished firing: status "running" with a null finishedAt, the state a listing might
  // otherwise close by appending a final line.
  const json line{{"id", "occ-1"},
                  {"agendaItemId", "agenda-gone"},
                  {"firedAt", "2026-03-02T09:00:00Z"},
                  {"plannedFireAt", "2026-03-02T09:00:00Z"},
                  {"startedAt", "2026-03-02T09:00:00Z"},
                  {"finishedAt", nullptr},
                  {"status", "running"},
                  {"primaryEmployeeId", "emp-1"},
                  {"conversationId", "conv-gone"},
                  {"sessionId", "conv-gone"},
                  {"runId", "run-1"},
                  {"triggerSource", "scheduled"},
                  {"errorSummary", nullptr}};
  // The file is named for the month of firedAt: 2026-03-02 goes to 2026-03.jsonl. The temporary
  // stream closes at the end of the statement, so the line is on disk before the request.
  std::ofstream(left / "2026-03.jsonl") << line.dump() << "\n";
  // Rules out a false pass: a line that could not be parsed would also give an empty list.
  ASSERT_TRUE(agenda::deserialize_Occurrence(line.dump())) << "the line is no occurrence";
  auto listed = s.get("/api/v1/schedules/agenda-gone/occurrences");
  ASSERT_EQ(listed.head.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body), json::array());
  std::ifstream in(left / "2026-03.jsonl");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the whole text, final newline included, catches a rewritten line as well as an
  // appended one.
  EXPECT_EQ(text, line.dump() + "\n") << "something was appended to a deleted item's history";
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
