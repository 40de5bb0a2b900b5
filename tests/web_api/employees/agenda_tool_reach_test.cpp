// The agenda tools reach the model only in turns run as a digital employee: an employee's on-demand run
// creates and lists its own item through them (the schedules route then lists it), while a plain chat's
// model request names none of the six.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "employee_runs_fixture.h"

namespace tarvo::web_api::employee_test {
namespace {

using nlohmann::json;

constexpr const char* kAgendaTools[] = {"create_agenda_item", "list_agenda_items", "update_agenda_item",
                                        "cancel_agenda_item", "skip_occurrence",   "list_agenda_occurrences"};

class AgendaToolReach : public tarvo::testing::FreshHomeTest {};

// One streamed model step that calls `tool` with `arguments`.
tarvo::test::GatewayScript tool_call_step(const std::string& call_id, const std::string& tool,
                                          const json& arguments) {
  tarvo::test::GatewayScript step;
  step.streamed_only = true;
  step.events = {{"tool_call.completed",
                  json{{"tool_call", {{"id", call_id}, {"name", tool}, {"arguments", arguments}}}}.dump()},
                 {"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
  return step;
}

tarvo::test::GatewayScript answer_step(const std::string& text) {
  tarvo::test::GatewayScript step;
  step.streamed_only = true;
  step.events = answer_events(text);
  return step;
}

std::vector<std::string> offered_agenda_tools(const json& body) {
  std::vector<std::string> out;
  for (const auto& tool : body.value("tools", json::array()))
    for (const char* name : kAgendaTools)
      if (tool.value("name", "") == name) out.push_back(name);
  return out;
}

TEST_F(AgendaToolReach, AnEmployeesRunStoresItsItemAndTellsTheModelItsId) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  s.cloud_->queue_gateway_script(tool_call_step("call-create", "create_agenda_item",
                                                json{{"title", "周报提醒"},
                                                     {"prompt", "整理本周进展并发给我"},
                                                     {"start_at", "2099-05-07T09:00:00+08:00"}}));
  s.cloud_->queue_gateway_script(tool_call_step("call-list", "list_agenda_items", json::object()));
  s.cloud_->queue_gateway_script(answer_step("提醒已经设置好。"));

  auto posted = s.post("/api/v1/employees/" + id + "/runs", "{}");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return s.get("/api/v1/employees/" + id + "/active-run").body == "null";
  })) << "the run never ended";

  // The item is the employee's own, and the schedules route lists it.
  auto listed = s.get("/api/v1/schedules");
  ASSERT_EQ(listed.head.status, 200) << listed.body;
  const json items = json::parse(listed.body);
  ASSERT_EQ(items.size(), 1u) << items.dump();
  const json& item = items[0];
  EXPECT_EQ(item.at("title"), "周报提醒");
  EXPECT_EQ(item.at("prompt"), "整理本周进展并发给我");
  EXPECT_EQ(item.at("organizerEmployeeId"), id);
  EXPECT_EQ(item.at("startAt"), "2099-05-07T01:00:00Z");
  const std::string item_id = item.at("id");

  // Every step was offered all six; the model heard the stored item's id from both tools.
  const auto bodies = s.turn_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& body : bodies)
    EXPECT_EQ(offered_agenda_tools(body).size(), 6u) << body.value("tools", json::array()).dump();
  const std::string after_create = bodies[1].dump();
  EXPECT_NE(after_create.find(item_id), std::string::npos) << after_create;
  EXPECT_EQ(after_create.find("unknown tool"), std::string::npos) << after_create;
  const std::string after_list = bodies[2].dump();
  EXPECT_NE(after_list.rfind(item_id), after_list.find(item_id))
      << "the listing names the item too: " << after_list;
}

// A schedule's firing runs as its organizer and is offered all six; a plain chat none of them.
TEST_F(AgendaToolReach, OnlyTurnsRunAsAnEmployeeAreOfferedTheSix) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  struct Case {
    const char* what;
    std::function<std::function<bool()>()> start;  // starts the run; answers whether it has ended
    std::size_t offered;
  };
  const Case cases[] = {
      {"a plain chat",
       [&] {
         auto created = s.post("/api/v1/conversations", "{}");
         EXPECT_EQ(created.head.status, 200) << created.body;
         const std::string conversation = json::parse(created.body).at("id");
         auto posted = s.post("/api/v1/conversations/" + conversation + "/runs", R"({"content":"提醒我明天开会"})");
         EXPECT_EQ(posted.head.status, 200) << posted.body;
         const std::string run_id = json::parse(posted.body).value("runId", "");
         return std::function<bool()>([&s, run_id] { return s.wait_run_end(run_id); });
       },
       0},
      {"the employee's schedule firing",
       [&] {
         auto created = s.post("/api/v1/schedules", json{{"title", "日报"},
                                                         {"prompt", "写日报"},
                                                         {"organizerEmployeeId", id},
                                                         {"startAt", "2099-05-07T01:00:00Z"}}
                                                        .dump());
         EXPECT_EQ(created.head.status, 200) << created.body;
         const std::string item = json::parse(created.body).at("id");
         auto fired = s.post("/api/v1/schedules/" + item + "/runs", "");
         EXPECT_EQ(fired.head.status, 200) << fired.body;
         // The firing's last line leaves "running" once its run has ended.
         return std::function<bool()>([&s, item] {
           return tarvo::test::wait_until([&] {
             const json lines = json::parse(s.get("/api/v1/schedules/" + item + "/occurrences").body);
             return lines.is_array() && !lines.empty() && lines.back().value("status", "running") != "running";
           });
         });
       },
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = s.turn_bodies().size();
    s.cloud_->queue_gateway_script(answer_step("好的"));
    const auto ended = c.start();
    ASSERT_TRUE(tarvo::test::wait_until([&] { return s.turn_bodies().size() > before; })) << "no model request";
    const json body = s.turn_bodies()[before];
    EXPECT_FALSE(body.value("tools", json::array()).empty()) << "the turn has its other tools";
    EXPECT_EQ(offered_agenda_tools(body).size(), c.offered) << body.value("tools", json::array()).dump();
    ASSERT_TRUE(ended()) << "the run never ended";
  }
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
