// The agenda tools reach the model only in turns run as a digital employee: an employee's on-demand run
// creates and lists its own item through them (the schedules route then lists it), while a plain chat's
// model request names none of the six.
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

TEST_F(AgendaToolReach, APlainChatIsOfferedNoneOfTheSix) {
  EmployeeServer s(root());
  s.cloud_->queue_gateway_script(answer_step("你好"));
  auto created = s.post("/api/v1/conversations", "{}");
  ASSERT_EQ(created.head.status, 200) << created.body;
  const std::string conversation = json::parse(created.body).at("id");
  auto posted = s.post("/api/v1/conversations/" + conversation + "/runs", R"({"content":"提醒我明天开会"})");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  const std::string run_id = json::parse(posted.body).at("runId");
  ASSERT_TRUE(s.wait_run_end(run_id)) << "the run never ended";

  const auto bodies = s.turn_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].value("tools", json::array()).empty()) << "the chat has its other tools";
  EXPECT_EQ(offered_agenda_tools(bodies[0]), std::vector<std::string>{})
      << bodies[0].value("tools", json::array()).dump();
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
