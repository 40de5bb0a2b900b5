#pragma once
// What the schedule suites share: the fixture classes (one per suite, as the live-server tests need a
// fresh home), a scripted lease service and a harness with a signed-in agenda.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../live_web_server.h"
#include "../runs/runs_fixture.h"
#include "agent_runtime/headless_event_sink.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/task_fwd.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_store.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::web_api::runs_test {

class ScheduleExecution : public tarvo::testing::FreshHomeTest {};
class ScheduleCompletion : public tarvo::testing::FreshHomeTest {};
class ScheduleRoutes : public tarvo::testing::FreshHomeTest {};
class ScheduleOccurrenceRoutes : public tarvo::testing::FreshHomeTest {};

using test::ScriptedLeases;

// A one-shot item starting `from_now` ahead (or behind).
inline runtime::agenda::AgendaItem schedule_item(const std::string& id, std::chrono::seconds from_now) {
  namespace agenda = runtime::agenda;
  agenda::AgendaItem item;
  item.id = id;
  item.title = "日报";
  item.prompt = "写日报";
  item.organizer_employee_id = "emp-1";
  item.participants.push_back(agenda::Participant{"emp-1"});
  item.timezone = "UTC";
  const auto now = std::chrono::system_clock::now();
  item.start_at = now + from_now;
  if (from_now.count() >= 0) item.next_fire_at = agenda::AgendaTime(now + from_now);
  item.created_at = now;
  item.updated_at = now;
  return item;
}

// Writes the DingTalk channel's stored configuration of the user.
// The members a case gives, over a complete stored DingTalk record (text that is no JSON object as it is).
inline void write_dingtalk_config(const std::filesystem::path& user_root, const std::string& text) {
  const auto dir = user_root / "channels" / "dingtalk";
  std::filesystem::create_directories(dir);
  nlohmann::json given = nlohmann::json::parse(text, nullptr, false);
  if (given.is_discarded() || !given.is_object()) {
    std::ofstream(dir / "config.json") << text;
    return;
  }
  nlohmann::json record = {
      {"schemaVersion", 1},
      {"platform", "dingtalk"},
      {"configured", true},
      {"enabled", true},
      {"credentials",
       {{"appKey", "app-key"}, {"appSecretEncrypted", "secret"}, {"appSecretStorage", "plaintextFallback"}}},
      {"bot", {{"robotCode", "app-key"}, {"robotCodeSource", "registration"}}},
      {"registration", {{"source", "RERI_ROVE"}}},
      {"metadata", {{"createdAt", "2026-12-01T00:00:00+00:00"}, {"updatedAt", "2026-12-01T00:00:00+00:00"}}}};
  for (const char* part : {"bot", "registration"})
    if (given.contains(part)) record[part].update(given[part]);
  if (given.contains("enabled")) record["enabled"] = given["enabled"];
  std::ofstream(dir / "config.json") << record.dump();
}

namespace agenda = runtime::agenda;
using namespace std::chrono_literals;

// A signed-in harness whose scripted turns never reach a model, with the user's agenda.
class ScheduleFixture {
 public:
  ScheduleFixture() : root_(h_.user_storage()->require_paths()->user_root) {}

  // A one-shot item an hour from now.
  agenda::AgendaItem seed(const std::string& id, agenda::AgendaStatus status = agenda::AgendaStatus::Active) {
    agenda::AgendaItem item;
    item.id = id;
    item.title = "日报";
    item.prompt = "写日报";
    item.organizer_employee_id = "emp-1";
    item.participants.push_back(agenda::Participant{"emp-1"});
    item.timezone = "UTC";
    const auto now = std::chrono::system_clock::now();
    item.start_at = now + 1h;
    item.next_fire_at = agenda::AgendaTime(now + 1h);
    item.status = status;
    item.created_at = now;
    item.updated_at = now;
    auto inserted = agenda::insert_agenda_item(store(), item);
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().full_text());
    return inserted ? *inserted : item;
  }
  agenda::AgendaItem insert(const agenda::AgendaItem& item) {
    auto inserted = agenda::insert_agenda_item(store(), item);
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().full_text());
    return inserted ? *inserted : item;
  }
  nlohmann::json patch(const std::string& path, const std::string& body, int* status) {
    auto request = net::HttpRequest::patch(h_.server().url(path));
    request.json(body);
    auto r = h_.server().send(std::move(request));
    *status = r.head.status;
    auto parsed = nlohmann::json::parse(r.body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(r.body) : parsed;  // a plain-text rejection as a string
  }
  agenda::AgendaStore store() const { return agenda::agenda_store_at(root_); }
  std::vector<agenda::Occurrence> lines(const std::string& id) {
    auto got = agenda::load_agenda_occurrences(store(), id, agenda::kAllOccurrences);
    return got ? *got : std::vector<agenda::Occurrence>{};
  }
  agenda::AgendaItem item(const std::string& id) { return *agenda::load_agenda_item(store(), id); }
  std::size_t conversation_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(h_.conversations_dir(), ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->is_directory()) ++n;
    return n;
  }
  // The turn's stream as its page would see it, recorded by the runtime's event sink: once the stream has
  // closed, the conversation's held turn ends with that close in its answer.
  void emit(const std::string& name, nlohmann::json payload) {
    namespace ev = runtime::events::event;
    const std::string conversation = payload.value("conversationId", "");
    std::optional<runtime::events::RuntimeEvent> event;
    if (name == "streaming:error") event = ev::StreamError{payload.value("error", "")};
    if (name == "streaming:done") event = ev::StreamDone{};
    if (name == "turn:completed") {
      const std::string o = payload.value("outcome", "");
      runtime::events::TurnOutcome outcome = runtime::events::turn_outcome::Success{};
      if (o == "Cancelled") outcome = runtime::events::turn_outcome::Cancelled{};
      if (o == "MaxIterationsReached")
        outcome = runtime::events::turn_outcome::MaxIterationsReached{payload.value("iterations", std::uint64_t{0})};
      ev::TurnCompleted completed;
      completed.outcome = outcome;
      event = completed;
    }
    if (!event) return;
    if (!sink_run_.contains(conversation)) {
      sink_.reset_run(conversation);
      sink_run_.insert(conversation);
    }
    sink_.apply(runtime::events::build_runtime_event_envelope(conversation, conversation, std::move(*event)));
    const agent_runtime::HeadlessRunRecord record = sink_.read_run(conversation);
    if (!record.stream_closed) return;
    bool held = false;
    {
      std::lock_guard lock(h_.turns().mutex);
      agent_runtime::apply_stream_close(h_.turns().closes[conversation], record);
      for (const auto& seen : h_.turns().seen) held = held || seen.conversation_id == conversation;
    }
    if (held && h_.turns().every_gate) h_.turns().every_gate->notify_one();
  }
  // Turns wait until their stream closes (emit).
  void hold_turns() { h_.turns().every_gate = std::make_shared<async::Notify>(); }
  // Every line of the item's month files, in file order.
  std::vector<nlohmann::json> raw_lines(const std::string& id) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(store().root() / "occurrences" / id, ec); !ec && it != fs::directory_iterator();
         ++it)
      if (it->path().extension() == ".jsonl") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& file : files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!line.empty() && !parsed.is_discarded()) out.push_back(std::move(parsed));
      }
    }
    return out;
  }
  // Waits for the firing's final line.
  std::optional<agenda::Occurrence> final_line(const std::string& id) {
    std::vector<agenda::Occurrence> got;
    if (!tarvo::test::wait_until([&] {
          got = lines(id);
          return !got.empty() && got.front().status != agenda::OccurrenceStatus::Running;
        }))
      return std::nullopt;
    return got.front();
  }
  // The running line's conversation.
  std::string running_conversation(const std::string& id) {
    auto got = lines(id);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    EXPECT_EQ(got.front().status, agenda::OccurrenceStatus::Running);
    EXPECT_TRUE(fs::exists(h_.conversations_dir() / got.front().conversation_id)) << "no conversation folder";
    return got.front().conversation_id;
  }

  RunsHarness h_;
  agent_runtime::HeadlessEventSink sink_;
  std::set<std::string> sink_run_;
  fs::path root_;
};

// A new employee through the running program's route, to organize its schedules; its id.
template <class Lives>
std::string new_organizer(Lives& lives) {
  const nlohmann::json writer{{"name", "写手"}, {"role", "撰稿"}, {"description", "写周报"}, {"avatar", "a.png"}};
  auto created = lives.call(net::HttpMethod::post, "/employees", writer.dump());
  EXPECT_EQ(created.status(), 200) << created.text();
  auto body = nlohmann::json::parse(created.text(), nullptr, false);
  return body.is_object() ? body.value("id", "") : std::string();
}

// A one-shot "日报" an hour ahead, organized by a new employee, through the running program's route; its id.
template <class Lives>
std::string new_daily_report(Lives& lives) {
  const nlohmann::json create{{"title", "日报"},
                              {"prompt", "写日报"},
                              {"organizerEmployeeId", new_organizer(lives)},
                              {"startAt", format_rfc3339_z(std::chrono::system_clock::now() + std::chrono::hours(1))}};
  auto created = lives.call(net::HttpMethod::post, "/schedules", create.dump());
  EXPECT_EQ(created.status(), 200) << created.text();
  auto body = nlohmann::json::parse(created.text(), nullptr, false);
  return body.is_object() ? body.value("id", "") : std::string();
}

}  // namespace tarvo::web_api::runs_test
