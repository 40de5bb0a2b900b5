// Two devices of one account against the loopback cloud, the first one down at the due instant: the
// second fires the schedules and edits one, the first starts again and both sync. A firing is no edit: no
// preserved copy of any schedule on either device; the firing count, the completion and the next fire time
// are what fired, the same on both; and the first device, told by the lease that the firing was had, never
// runs it, however often they sync afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json_record.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_store.h"
#include "support/wait.h"
#include "web_api/cloud/two_device_sync.h"

namespace tarvo::web_api::test {
namespace {

using namespace device_routes;
using namespace std::chrono_literals;
namespace agenda = runtime::agenda;

class FiringStateConverges : public TwoDeviceSync {
 protected:
  agenda::AgendaStore store_of(const tarvo::testing::TempDir& data) const {
    return agenda::agenda_store_at(user_root(data));
  }
  // The schedules a device lists, by id.
  std::map<std::string, json> listed(WebApiProgram& p) {
    auto r = send(p, "GET", "/api/v1/schedules");
    EXPECT_EQ(r.status(), 200) << r.text();
    std::map<std::string, json> out;
    for (const auto& item : json_of(r)) out[item["id"].get<std::string>()] = item;
    return out;
  }
};

agenda::AgendaItem due_item(const std::string& id, agenda::UtcTime due,
                            std::optional<agenda::RecurrenceRule> rule) {
  agenda::AgendaItem item;
  item.id = id;
  item.title = "日程 " + id;
  item.prompt = "写一句话";
  item.organizer_employee_id = "emp-1";
  item.participants.push_back(agenda::Participant{"emp-1", due - 24h});
  item.timezone = "UTC";
  item.start_at = due;
  item.rule = std::move(rule);
  item.next_fire_at = agenda::AgendaTime(due);
  item.created_at = due - 24h;
  item.updated_at = due - 24h;
  return item;
}

TEST_F(FiringStateConverges, OneDeviceDownAtTheDueInstantBothShowWhatFiredAndNeitherDoublesIt) {
  // Far enough ahead that both devices have the schedules and are stopped before it comes.
  const agenda::UtcTime due =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 45s;
  const agenda::RecurrenceRule daily{agenda::RecurrenceFreq::Daily, 1, agenda::EndCondition::never(), {}, {}};
  agenda::RecurrenceRule once_daily = daily;
  once_daily.end_condition = agenda::EndCondition::count(1);
  const std::vector<agenda::AgendaItem> items{due_item("fs-daily", due, daily),
                                              due_item("fs-count", due, once_daily),
                                              due_item("fs-once", due, std::nullopt)};
  for (const auto& item : items) ASSERT_TRUE(agenda::insert_agenda_item(store_of(data_a_), item));
  EXPECT_EQ(sync(*a_)["uploadedItemCount"], 3) << "the schedules reach the cloud";
  EXPECT_EQ(sync(*b_)["downloadedItemCount"], 3);
  ASSERT_TRUE(a_->interrupt());
  a_.reset();
  ASSERT_TRUE(b_->interrupt());
  b_.reset();
  ASSERT_LT(std::chrono::system_clock::now(), due) << "the devices were still up at the due instant";

  // The due instant passes with both down; the second device starts and its first pass fires all three.
  std::this_thread::sleep_until(due + 1s);  // the due instant itself is what this waits for
  b_ = start(home_b_, data_b_);
  const auto settled = [&](const tarvo::testing::TempDir& data, const std::string& id) {
    auto occurrences = agenda::load_agenda_occurrences(store_of(data), id);
    return occurrences && occurrences->size() == 1 &&
           occurrences->front().status != agenda::OccurrenceStatus::Running;
  };
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        for (const auto& item : items)
          if (!settled(data_b_, item.id)) return false;
        return true;
      },
      120s))
      << "the second device did not fire and close the due schedules";
  ASSERT_EQ(send(*b_, "PATCH", "/api/v1/schedules/fs-daily", R"({"title":"日报（另一台设备改）"})").status(),
            200);
  sync(*b_);

  // The first device starts: its own pass finds the firing had (the lease says so) or its sync brings it.
  a_ = start(home_a_, data_a_);
  // Its pass may be recording the firing meanwhile: then the sync puts the cloud's version off, as it should.
  const auto [first_status, first] = try_sync(*a_);
  EXPECT_TRUE(first_status == 200 || first_status == 422) << first.dump();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        for (const auto& item : items) {
          auto here = agenda::load_agenda_item(store_of(data_a_), item.id);
          if (!here || (here->next_fire_at && here->next_fire_at->value <= due)) return false;
        }
        return true;
      },
      60s))
      << "the first device still has the due firing before it";
  // The pass may still be writing the completion it learnt: a sync meanwhile puts the cloud's version off.
  for (int round = 0; round < 3; ++round) {
    for (auto* program : {b_.get(), a_.get()}) {
      const auto [status, body] = try_sync(*program);
      EXPECT_TRUE(status == 200 || status == 422) << body.dump();
    }
  }

  const auto on_a = listed(*a_);
  const auto on_b = listed(*b_);
  ASSERT_EQ(on_a.size(), 3u) << "a preserved copy was made on the first device";
  ASSERT_EQ(on_b.size(), 3u) << "a preserved copy was made on the second device";
  for (const auto& item : items) {
    SCOPED_TRACE(item.id);
    const json& a = on_a.at(item.id);
    const json& b = on_b.at(item.id);
    EXPECT_EQ(a["title"].get<std::string>().find("保留副本"), std::string::npos) << a.dump();
    EXPECT_EQ(a["occurrenceCount"], 1) << a.dump();
    EXPECT_EQ(b["occurrenceCount"], 1) << b.dump();
    for (const char* member : {"status", "nextFireAt", "title", "skipDates", "rule"})
      EXPECT_EQ(a[member], b[member]) << member << "\nA: " << a.dump() << "\nB: " << b.dump();
    // It ran once, on the second device.
    EXPECT_TRUE(settled(data_b_, item.id));
    auto ran_here = agenda::load_agenda_occurrences(store_of(data_a_), item.id);
    ASSERT_TRUE(ran_here);
    EXPECT_TRUE(ran_here->empty()) << "the first device ran a firing the second had: "
                                   << (ran_here->empty() ? std::string() : to_json_text(ran_here->front()));
  }
  EXPECT_EQ(on_a.at("fs-once")["status"], "completed");
  EXPECT_EQ(on_a.at("fs-count")["status"], "completed");
  EXPECT_EQ(on_a.at("fs-daily")["status"], "active");
  EXPECT_EQ(on_a.at("fs-daily")["title"], "日报（另一台设备改）");
  auto next = parse_rfc3339(on_a.at("fs-daily")["nextFireAt"].get<std::string>());
  ASSERT_TRUE(next) << on_a.at("fs-daily").dump();
  EXPECT_EQ(*next, due + 24h) << "the next day, as the firing left it";

  // Later syncs each way change nothing: the count is never rolled back and nothing moves.
  for (int round = 0; round < 3; ++round) {
    for (auto* program : {a_.get(), b_.get()}) {
      const json quiet = sync(*program);
      EXPECT_EQ(quiet.value("conflictItemCount", 0), 0) << quiet.dump();
    }
  }
  for (auto* program : {a_.get(), b_.get()})
    for (const auto& [id, item] : listed(*program)) EXPECT_EQ(item["occurrenceCount"], 1) << id;
  std::size_t schedules = 0;
  for (const auto& item : live_items()) schedules += item["category"] == "schedule";
  EXPECT_EQ(schedules, 3u) << "the cloud keeps a copy of a schedule";
}

}  // namespace
}  // namespace tarvo::web_api::test
