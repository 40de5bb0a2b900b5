// What a model's turn makes runs in no laxer mode than that turn: an agenda item its agenda tools create or
// edit keeps the turn's mode, and each firing runs in the stricter of it and the settings' default. The
// settings say full access here (the default), so an item the user makes on the page fires in full access.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "employee_runs_fixture.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::web_api::employee_test::created_modes {
namespace {

using nlohmann::json;
using runtime::run::PermissionMode;

class CreatedRunsKeepTheirMode : public tarvo::testing::FreshHomeTest {};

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

// A firing whose model writes `target` with a shell command; what became of it.
struct Firing {
  std::string conversation;
  json card;  // the permission request it waits on, null when none
  bool ended = false;
};

class Server : public EmployeeServer {
 public:
  using EmployeeServer::EmployeeServer;

  Firing fire(const std::string& item, const fs::path& target) {
    cloud_->queue_gateway_script(tool_call_step(
        "call-write", "PowerShell", json{{"command", "echo fired > " + target.string()}}));
    cloud_->queue_gateway_script(answer_step("完成"));
    Firing out;
    auto fired = post("/api/v1/schedules/" + item + "/runs", "");
    EXPECT_EQ(fired.head.status, 200) << fired.body;
    if (fired.head.status != 200) return out;
    const auto last_line = [&] {
      const json lines = json::parse(get("/api/v1/schedules/" + item + "/occurrences").body);
      return lines.is_array() && !lines.empty() ? lines.back() : json();
    };
    EXPECT_TRUE(tarvo::test::wait_until([&] { return last_line().is_object(); })) << "no occurrence";
    out.conversation = last_line().value("conversationId", "");
    // The firing either ends or waits on a card.
    EXPECT_TRUE(tarvo::test::wait_until([&] {
      const json cards = json::parse(get("/api/v1/conversations/" + out.conversation + "/permission-requests").body);
      if (cards.is_array() && !cards.empty()) out.card = cards[0];
      out.ended = last_line().value("status", "running") != "running";
      return out.ended || !out.card.is_null();
    })) << "the firing neither ended nor asked";
    if (!out.card.is_null()) {
      // Denied: nothing runs, and the firing ends.
      auto denied = post("/api/v1/conversations/" + out.conversation + "/permission-requests/" +
                             out.card.value("toolCallId", "") + "/deny",
                         "{}");
      EXPECT_EQ(denied.head.status, 200) << denied.body;
      out.ended = tarvo::test::wait_until([&] { return last_line().value("status", "running") != "running"; });
    }
    return out;
  }

  json item(const std::string& id) {
    for (const auto& it : json::parse(get("/api/v1/schedules").body))
      if (it.value("id", "") == id) return it;
    return json();
  }
};

// The employee's own run (default mode) had the model create an item; that item's firing runs in default
// mode, so its write outside waits on a card and nothing is written, while an item the user made on the
// page, and the same model-made item edited there, keep the page's rule for what the user made.
TEST_F(CreatedRunsKeepTheirMode, AnItemTheModelMadeFiresNoLaxerThanItsTurn) {
  Server s(root());
  const std::string employee = s.employee("小王");
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);

  s.cloud_->queue_gateway_script(tool_call_step(
      "call-create", "create_agenda_item",
      json{{"title", "清理"}, {"prompt", "写入文件"}, {"start_at", "2099-05-07T09:00:00+08:00"},
           // The model cannot choose the mode it is recorded with.
           {"permissionMode", "fullAccess"}}));
  s.cloud_->queue_gateway_script(answer_step("好了"));
  auto posted = s.post("/api/v1/employees/" + employee + "/runs", "{}");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  ASSERT_TRUE(tarvo::test::wait_until([&] { return s.get("/api/v1/employees/" + employee + "/active-run").body == "null"; }));
  const json listed = json::parse(s.get("/api/v1/schedules").body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string made = listed[0].at("id");
  EXPECT_EQ(listed[0].value("permissionMode", ""), "default") << listed[0].dump();

  const Firing by_model = s.fire(made, outside / "by-model");
  EXPECT_FALSE(by_model.card.is_null()) << "the write outside asked no card";
  EXPECT_EQ(by_model.card.value("mode", ""), "default") << by_model.card.dump();
  EXPECT_TRUE(by_model.ended);
  EXPECT_FALSE(fs::exists(outside / "by-model"));

  // The user's edit on the page leaves the record as it was.
  auto patch = net::HttpRequest::patch(s.server_->url("/api/v1/schedules/" + made));
  patch.json(json{{"title", "清理（改）"}}.dump());
  auto edited = s.server_->send(std::move(patch));
  ASSERT_EQ(edited.head.status, 200) << edited.body;
  EXPECT_EQ(s.item(made).value("permissionMode", ""), "default");

  // The control: an item made on the page fires in the settings' full access.
  auto created = s.post("/api/v1/schedules", json{{"title", "页面"},
                                                  {"prompt", "写入文件"},
                                                  {"organizerEmployeeId", employee},
                                                  {"startAt", "2099-05-07T01:00:00Z"}}
                                                 .dump());
  ASSERT_EQ(created.head.status, 200) << created.body;
  const std::string by_page = json::parse(created.body).at("id");
  EXPECT_FALSE(s.item(by_page).contains("permissionMode"));
  const Firing page = s.fire(by_page, outside / "by-page");
  EXPECT_TRUE(page.card.is_null()) << page.card.dump();
  EXPECT_TRUE(page.ended);
  EXPECT_EQ(test::read_file(outside / "by-page"), "fired\n");
}

// Each mode an agenda tool records for its turn, at creation and at an edit of an item the user made,
// holds that item's firing there: plan and dontAsk refuse the write outside, default and acceptEdits ask
// on a card in that mode, fullAccess writes.
TEST_F(CreatedRunsKeepTheirMode, EachTurnsModeHoldsItsItemsFirings) {
  Server s(root());
  const std::string employee = s.employee("小李");
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  const auto store = std::make_shared<const runtime::agenda::AgendaStore>(runtime::agenda::agenda_store_at(s.user_root()));
  const auto binding = std::make_shared<const runtime::tools::builtin::agenda::AgendaToolBinding>(
      runtime::tools::builtin::agenda::AgendaToolBinding{employee, store});
  const auto turn = [](PermissionMode mode) {
    runtime::tools::ToolExecutionContext context;
    context.conversation_id = "conv-turn";
    context.permission_mode = mode;
    return context;
  };

  const struct {
    PermissionMode mode;
    bool asks;
    bool writes;
  } cases[] = {
      {PermissionMode::Plan, false, false},       {PermissionMode::DontAsk, false, false},
      {PermissionMode::Default, true, false},     {PermissionMode::AcceptEdits, true, false},
      {PermissionMode::FullAccess, false, true},
  };
  for (const auto& c : cases) {
    const std::string mode(runtime::run::permission_mode_name(c.mode));
    for (const bool edit : {false, true}) {
      SCOPED_TRACE(mode + (edit ? ", an edit of the user's item" : ", a new item"));
      std::string id;
      if (edit) {
        auto created = s.post("/api/v1/schedules", json{{"title", "页面"},
                                                        {"prompt", "写入文件"},
                                                        {"organizerEmployeeId", employee},
                                                        {"startAt", "2099-05-07T01:00:00Z"}}
                                                       .dump());
        ASSERT_EQ(created.head.status, 200) << created.body;
        id = json::parse(created.body).at("id");
        auto updated = runtime::tools::builtin::agenda::update_agenda_item(
            *binding, json{{"id", id}, {"prompt", "写入文件，再写一次"}}, turn(c.mode));
        ASSERT_TRUE(updated) << runtime::tools::tool_error_text(updated.error());
      } else {
        auto made = runtime::tools::builtin::agenda::create_agenda_item(
            *binding, json{{"title", "模式"}, {"prompt", "写入文件"}, {"start_at", "2099-05-07T09:00:00+08:00"}},
            turn(c.mode));
        ASSERT_TRUE(made) << runtime::tools::tool_error_text(made.error());
        id = made->data.at("id");
      }
      EXPECT_EQ(s.item(id).value("permissionMode", ""), mode);
      const fs::path target = outside / (mode + (edit ? "-edit" : "-new"));
      const Firing f = s.fire(id, target);
      EXPECT_TRUE(f.ended);
      EXPECT_EQ(!f.card.is_null(), c.asks) << f.card.dump();
      if (!f.card.is_null()) {
        EXPECT_EQ(f.card.value("mode", ""), mode);
      }
      EXPECT_EQ(fs::exists(target), c.writes);
      EXPECT_EQ(s.server_->send(net::HttpRequest::del(s.server_->url("/api/v1/schedules/" + id))).head.status, 200);
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::employee_test::created_modes
