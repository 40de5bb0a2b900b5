// Schedule firings through the real start-up and chat runtime: a signed-in account on the loopback cloud
// fixture (account API and the gateway's model stream), a ready managed-runtime tree, the real agent
// runtime and turn. Run now reaches the model and the firing's final line follows the turn.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../runs/crash_program.h"
#include "common/time_text.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "schedule_fixture.h"
#include "runtime/agenda/agenda_store.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::web_api::runs_test {
namespace {

namespace agenda = runtime::agenda;
using namespace std::chrono_literals;

// The live server with the user's agenda.
class LiveServer : public test::LiveWebServer {
 public:
  using LiveWebServer::LiveWebServer;
  agenda::AgendaStore store() { return agenda::agenda_store_at(user_root()); }
  // A one-shot item an hour ahead.
  agenda::AgendaItem seed(const std::string& id) {
    agenda::AgendaItem item;
    item.id = id;
    item.title = "日报";
    item.prompt = "写日报";
    item.organizer_employee_id = "emp-none";
    item.participants.push_back(agenda::Participant{"emp-none"});
    item.timezone = "UTC";
    const auto now = std::chrono::system_clock::now();
    item.start_at = now + 1h;
    item.next_fire_at = agenda::AgendaTime(now + 1h);
    item.created_at = now;
    item.updated_at = now;
    auto inserted = agenda::insert_agenda_item(store(), item);
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().full_text());
    return inserted ? *inserted : item;
  }
  std::vector<nlohmann::json> raw_lines(const std::string& id) {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(store().root() / "occurrences" / id, ec); !ec && it != fs::directory_iterator();
         ++it) {
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
};

TEST_F(ScheduleExecution, RunNowReachesTheModelAndTheFiringSucceeds) {
  LiveServer s(root());
  s.sign_in();
  const auto seeded = s.seed("agenda-live");
  auto r = s.post("/api/v1/schedules/agenda-live/runs", "");
  ASSERT_EQ(r.head.status, 200) << r.body;
  const std::string occurrence_id = nlohmann::json::parse(r.body).at("occurrenceId");
  EXPECT_EQ(occurrence_id.rfind("occ-", 0), 0u);
  ASSERT_TRUE(s.cloud_->wait_for_gateway_requests(1, 30s)) << "the schedule's turn never reached the model";
  std::vector<nlohmann::json> lines;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    lines = s.raw_lines("agenda-live");
    return lines.size() >= 2;
  }, 30s)) << "no final line";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("status"), "running");
  EXPECT_EQ(lines[1].at("status"), "succeeded") << lines[1].dump();
  for (const auto& line : lines) {
    EXPECT_EQ(line.at("id"), occurrence_id);
    EXPECT_EQ(line.at("triggerSource"), "manual_run_now");
  }
  // The model was asked with the schedule's prompt.
  const auto bodies = s.cloud_->gateway_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.front().dump().find("定时任务「日报」手动触发"), std::string::npos);
  auto item = agenda::load_agenda_item(s.store(), "agenda-live");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->occurrence_count, seeded.occurrence_count);
  EXPECT_EQ(item->status, agenda::AgendaStatus::Active);
}

}  // namespace
}  // namespace tarvo::web_api::runs_test

namespace tarvo::web_api::runs_test {
namespace {

// The program itself, killed during a schedule's turn and started again on the same home: the queued
// message runs again in the new life, and the firing, whose watcher died with the old one, is recovered
// from the conversation's final answer when its history is listed.
TEST_F(ScheduleExecution, AFiringCutOffByARestartIsRecoveredFromItsConversation) {
  web_api::test::LoopbackCloudProgram cloud;
  web_api::test::ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string id = new_daily_report(lives);
  ASSERT_FALSE(id.empty());
  cloud.queue_slow_answer(40, 250ms);  // still streaming when the program is killed
  auto run = lives.call(net::HttpMethod::post, "/schedules/" + id + "/runs", "");
  ASSERT_EQ(run.status(), 200) << run.text();
  const std::string occurrence_id = nlohmann::json::parse(run.text()).at("occurrenceId");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !cloud.gateway_bodies().empty(); }, 30s))
      << "the turn never reached the model";
  auto running = nlohmann::json::parse(lives.call(net::HttpMethod::get, "/schedules/" + id + "/occurrences").text());
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0].at("status"), "running");  // its run is active: left alone
  const std::string conversation = running[0].at("conversationId");
  lives.kill();
  // The turn had stored its answer when the program died, before its watcher wrote the final line.
  {
    auto dir = lives.conversations_dir();
    ASSERT_TRUE(dir);
    auto store = storage::file_store::FileStore::open(dir->parent_path());
    ASSERT_TRUE(store) << store.error().full_text();
    storage::file_store::StoredMessage answer;
    answer.id = "answer-1";
    answer.conversation_id = conversation;
    answer.role = "assistant";
    answer.content = {{"text", "日报已写好"}};
    answer.created_at = "2026-12-29T09:30:00+08:00";
    ASSERT_TRUE((*store)->append_message(answer));
  }

  lives.start();
  lives.sign_in();
  nlohmann::json listed;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = lives.call(net::HttpMethod::get, "/schedules/" + id + "/occurrences");
    listed = nlohmann::json::parse(r.text(), nullptr, false);
    return r.status() == 200 && listed.is_array() && listed.size() == 1 && listed[0].at("status") != "running";
  }, 90s)) << "not recovered: " << listed.dump();
  EXPECT_EQ(listed[0].at("id"), occurrence_id);
  EXPECT_EQ(listed[0].at("status"), "succeeded");
  EXPECT_EQ(listed[0].at("triggerSource"), "manual_run_now");
  EXPECT_EQ(listed[0].at("finishedAt"), "2026-12-29T01:30:00Z");
  auto item = nlohmann::json::parse(lives.call(net::HttpMethod::get, "/schedules/" + id).text());
  EXPECT_EQ(item.at("occurrenceCount"), 0);
  lives.kill();
}

// An item that fell due while the program was down fires once when it starts again: the runner's first
// pass counts the firing and moves the item on before the turn starts, and the turn's end completes it.
TEST_F(ScheduleExecution, AnItemDueDuringTheDowntimeFiresOnceAfterTheRestart) {
  web_api::test::LoopbackCloudProgram cloud;
  web_api::test::ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string id = new_daily_report(lives);
  ASSERT_FALSE(id.empty());
  // Moved to a moment that has just passed: due at once, which the running program's runner would only
  // see on its next pass, a minute on.
  const nlohmann::json moved{{"startAt", format_rfc3339_z(std::chrono::system_clock::now() - 20s)}};
  auto patched = lives.call(net::HttpMethod::patch, "/schedules/" + id, moved.dump());
  ASSERT_EQ(patched.status(), 200) << patched.text();
  ASSERT_FALSE(nlohmann::json::parse(patched.text()).at("nextFireAt").is_null()) << patched.text();
  lives.kill();

  lives.start();
  nlohmann::json item;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = lives.call(net::HttpMethod::get, "/schedules/" + id);
    item = nlohmann::json::parse(r.text(), nullptr, false);
    return r.status() == 200 && item.is_object() && item.at("status") == "completed";
  }, 60s)) << "the overdue item did not fire and complete: " << item.dump();
  EXPECT_EQ(item.at("occurrenceCount"), 1);
  EXPECT_TRUE(item.at("nextFireAt").is_null());
  auto listed = nlohmann::json::parse(lives.call(net::HttpMethod::get, "/schedules/" + id + "/occurrences").text());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("status"), "succeeded");
  EXPECT_EQ(listed[0].at("triggerSource"), "scheduled");
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
