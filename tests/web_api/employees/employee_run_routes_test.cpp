// The employee run routes on the real server: a run given now with a real chat turn, the busy answer
// while it works, two runs asked at once, cancel, and each route's input and origin refusals.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "employee_runs_fixture.h"
#include "../web_api_program.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "runtime/employee/employee_ops.h"

namespace tarvo::web_api::employee_test {
namespace {

using nlohmann::json;

class EmployeeRunRoutes : public tarvo::testing::FreshHomeTest {};

json body_of(const net::HttpResponse& r) { return json::parse(r.body); }

TEST_F(EmployeeRunRoutes, ARunAnswersItsConversationShowsBusyAndEndsWithOneReport) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  s.hold_next_turn();
  auto posted = s.post("/api/v1/employees/" + id + "/runs", "{}");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  const std::string conversation = body_of(posted).at("conversationId");
  EXPECT_EQ(conversation.size(), 36u);

  auto active = s.get("/api/v1/employees/" + id + "/active-run");
  ASSERT_EQ(active.head.status, 200);
  auto run = body_of(active);
  EXPECT_EQ(run.at("employeeId"), id);
  EXPECT_EQ(run.at("conversationId"), conversation);
  EXPECT_EQ(run.at("triggerKind"), "on_demand");
  EXPECT_EQ(run.at("startedAt").get<std::string>().back(), 'Z');

  auto second = s.post("/api/v1/employees/" + id + "/runs", R"({"promptOverride":null,"attachments":[]})");
  EXPECT_EQ(second.head.status, 422);
  EXPECT_EQ(body_of(second), (json{{"error", "该员工正在处理中"}}));

  s.cloud_->release_gateway_gate();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return s.get("/api/v1/employees/" + id + "/active-run").body == "null"; }))
      << "the run never ended";
  ASSERT_TRUE(s.wait_inbox(id, 1));
  auto lines = s.inbox(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("kind"), "report");
  EXPECT_EQ(lines[0].at("conversationId"), conversation);
  EXPECT_EQ(lines[0].at("summary"), "报告内容");
}

TEST_F(EmployeeRunRoutes, TwoRunsAskedAtOnceStartOne) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  s.hold_next_turn();
  const std::string url = s.server_->url("/api/v1/employees/" + id + "/runs");
  auto ask = [url]() -> int {
    net::HttpClientOptions o;
    o.proxy = net::ProxyConfig::none();
    o.timeout = std::chrono::seconds(60);
    net::HttpClient client(o);
    auto request = net::HttpRequest::post(url);
    request.json(R"({"promptOverride":"写周报"})");
    auto r = client.send(std::move(request));
    return r ? r->head.status : -1;
  };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  std::vector<int> statuses{a.get(), b.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 422}));
  s.cloud_->release_gateway_gate();
  ASSERT_TRUE(s.wait_inbox(id, 1));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return s.get("/api/v1/employees/" + id + "/active-run").body == "null"; }));
  EXPECT_EQ(s.inbox(id).size(), 1u);
  EXPECT_EQ(s.turn_bodies().size(), 1u) << "two turns reached the model";
}

TEST_F(EmployeeRunRoutes, CancelStopsTheActiveRun) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  EXPECT_EQ(s.post("/api/v1/employees/" + id + "/runs/cancel", "").body, "false");
  s.hold_next_turn();
  auto posted = s.post("/api/v1/employees/" + id + "/runs", "{}");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !s.turn_bodies().empty(); })) << "the turn never reached the model";
  auto cancelled = s.post("/api/v1/employees/" + id + "/runs/cancel", "");
  EXPECT_EQ(cancelled.head.status, 200);
  EXPECT_EQ(cancelled.body, "true");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return s.get("/api/v1/employees/" + id + "/active-run").body == "null"; }))
      << "the cancelled run never ended";
  EXPECT_TRUE(s.wait_inbox(id, 1));
}

TEST_F(EmployeeRunRoutes, InputAndOriginRefusals) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;  // the whole body; empty: not compared
  };
  const std::vector<std::pair<std::string, std::string>> foreign{{"Origin", "http://evil.example"}};
  const std::vector<Case> cases = {
      {"GET", "/api/v1/employees/emp-idle/active-run", "", {}, 200, "null"},
      {"POST", "/api/v1/employees/emp-idle/runs/cancel", "", {}, 200, "false"},
      {"POST", "/api/v1/employees/%2E%2E/runs", "{}", {}, 422, R"({"error":"云端记录 ID 不安全"})"},
      {"POST", "/api/v1/employees/" + id + "/runs", R"({"attachments":"x"})", foreign, 422, ""},
      {"POST", "/api/v1/employees/" + id + "/runs", R"({"promptOverride":3})", {}, 422, ""},
      {"GET", "/api/v1/employees/" + id + "/active-run", "", foreign, 403, ""},
      {"POST", "/api/v1/employees/" + id + "/runs", "{}", foreign, 403, ""},
      {"POST", "/api/v1/employees/" + id + "/runs/cancel", "", foreign, 403, ""},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? s.get(c.path, c.headers) : s.post(c.path, c.body, c.headers);
    EXPECT_EQ(r.head.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.path;
    }
  }
  EXPECT_EQ(s.conversation_count(), 0u);
}

// The console program itself: signed in on the loopback cloud, an employee given work answers its
// conversation, shows busy and leaves one report.
TEST_F(EmployeeRunRoutes, TheConsoleProgramRunsAnEmployee) {
  tarvo::test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  tarvo::testing::TempDir home, data, xdg;
  auto laid = platform::Command("sh")
                  .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                         (xdg.path() / "vostrand-runtimes").string(), "1.0.0"})
                  .output();
  ASSERT_TRUE(laid && laid->status.success());
  test::WebApiProgram program(home.path(), data.path(), std::nullopt,
                              {{"TARVO_CLOUD_TENANT_URL", cloud.base_url()},
                               {"TARVO_CLOUD_OPS_URL", cloud.base_url()},
                               {"XDG_DATA_HOME", xdg.path().string()}});
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(program.url(path));
    r.json(body);
    return program.send(std::move(r));
  };
  auto in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
  ASSERT_EQ(in.status(), 200) << in.text();
  auto marker = json::parse(tarvo::testing::read_text_file(data.path() / "global" / "auth" / "active_account.json"));
  const std::string scope = marker.at("scopeKey");

  // The employee is written where the program reads it, as the record routes would write it.
  storage::CurrentUserStorage storage(data.path());
  const auto tenant = std::stoll(scope.substr(2, scope.find("__") - 2));
  const auto user = std::stoll(scope.substr(scope.find("__u_") + 4));
  ASSERT_TRUE(storage.activate(tenant, user));
  json request{{"name", "小王"}, {"role", "r"}, {"description", "d"}, {"avatar", "a"}, {"templateId", nullptr},
               {"cron", nullptr}, {"systemPromptExtra", nullptr}, {"defaultSkillId", nullptr}};
  auto created = runtime::employee::create_employee(storage, json{{"request", request}});
  ASSERT_TRUE(created) << created.error().full_text();
  const std::string id = created->at("id");
  const fs::path inbox = storage.require_paths()->user_root / "employees" / id / "inbox.jsonl";

  tarvo::test::GatewayScript held;
  held.events = answer_events("程序里的报告");
  held.gate_before = 0;
  held.streamed_only = true;
  cloud.queue_gateway_script(held);
  auto run = post("/api/v1/employees/" + id + "/runs", "{}");
  ASSERT_EQ(run.status(), 200) << run.text();
  const std::string conversation = json::parse(run.text()).at("conversationId");
  auto active = json::parse(program.get("/api/v1/employees/" + id + "/active-run").text());
  EXPECT_EQ(active.value("triggerKind", ""), "on_demand");
  EXPECT_EQ(active.value("conversationId", ""), conversation);
  auto busy = post("/api/v1/employees/" + id + "/runs", "{}");
  EXPECT_EQ(busy.status(), 422);
  EXPECT_EQ(busy.text(), R"({"error":"该员工正在处理中"})");
  cloud.release_gateway_gate();
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return program.get("/api/v1/employees/" + id + "/active-run").text() == "null";
  })) << "the run never ended";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fs::exists(inbox); }));
  auto line = json::parse(tarvo::testing::read_text_file(inbox));
  EXPECT_EQ(line.at("kind"), "report");
  EXPECT_EQ(line.at("summary"), "程序里的报告");
  EXPECT_EQ(line.at("conversationId"), conversation);
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
