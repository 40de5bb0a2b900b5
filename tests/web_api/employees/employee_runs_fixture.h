#pragma once
// A signed-in server with the real start-up over the loopback cloud fixture (account API and the scripted
// model gateway), a ready managed-runtime tree and employees made with the employee store, for the
// employee dispatch, its run task and its routes. The execution leases are scripted: each answer as told,
// with a stop signal the test fires as a failed renewal would.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../live_web_server.h"
#include "common/async/task_fwd.h"
#include "runtime/employee/employee_ops.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/host_services.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::web_api::employee_test {

namespace fs = std::filesystem;

using test::ScriptedLeases;

// The model's answer as the gateway streams it.
inline std::vector<tarvo::test::GatewayEvent> answer_events(const std::string& text) {
  return {
      {"response.started",
       R"({"response_id":"resp-1","route":{"logical_model":"default-chat","provider":"fixture","api":"responses","model":"fixture-model","endpoint_id":"ep-1"}})"},
      {"content.delta", nlohmann::json{{"delta", text}}.dump()},
      {"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"},
  };
}

// Signed in as the cloud fixture's "alice" from the start.
class EmployeeServer : public test::LiveWebServer {
 public:
  explicit EmployeeServer(const fs::path& root) : LiveWebServer(root) { sign_in(); }
  ~EmployeeServer() {
    // Whatever turn still waits on the gateway may end.
    for (int i = 0; i < 4; ++i) cloud_->release_gateway_gate();
  }

  std::shared_ptr<ScriptedLeases> script_leases(LeaseAcquisition kind) {
    auto leases = std::make_shared<ScriptedLeases>(kind);
    host_services(*api_).execution_leases = leases;
    return leases;
  }

  // A new employee through the store; its id.
  std::string employee(const std::string& name, const std::string& lifecycle = "active") {
    nlohmann::json request{{"name", name},         {"role", "analyst"},         {"description", "d"},
                           {"avatar", "a"},         {"templateId", nullptr},     {"cron", nullptr},
                           {"systemPromptExtra", nullptr}, {"defaultSkillId", nullptr}, {"lifecycle", lifecycle}};
    auto created = runtime::employee::create_employee(*core(*api_).user_storage, nlohmann::json{{"request", request}});
    EXPECT_TRUE(created) << (created ? "" : created.error().full_text());
    return created ? created->at("id").get<std::string>() : std::string();
  }
  fs::path employees_dir() const { return user_root() / "employees"; }
  nlohmann::json employee_file(const std::string& id) const {
    std::ifstream in(employees_dir() / id / "employee.json");
    return nlohmann::json::parse(in);
  }
  std::vector<nlohmann::json> inbox(const std::string& id) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(employees_dir() / id / "inbox.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Waits for the employee's inbox to hold `count` lines.
  bool wait_inbox(const std::string& id, std::size_t count) {
    return tarvo::test::wait_until([&] { return inbox(id).size() >= count; });
  }
  fs::path conversations_root() const { return core(*api_).store_resolver->file_store()->root() / "conversations"; }
  fs::path conversation_dir(const std::string& id) const { return conversations_root() / id; }
  nlohmann::json conv_json(const std::string& id) const {
    std::ifstream in(conversation_dir(id) / "conv.json");
    return nlohmann::json::parse(in);
  }
  std::size_t conversation_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(conversations_root(), ec); !ec && it != fs::directory_iterator();
         ++it)
      if (it->is_directory()) ++n;
    return n;
  }
  // The streamed turn requests the gateway received (a title request is not streamed).
  std::vector<nlohmann::json> turn_bodies() const {
    std::vector<nlohmann::json> out;
    for (auto& b : cloud_->gateway_bodies())
      if (b.is_object() && b.value("stream", false)) out.push_back(b);
    return out;
  }
  // An employee run whose model request is refused (400), dispatched with the page's event socket open
  // first: the socket and the run's conversation, none when either could not start.
  struct FailingRun {
    net::WsClient socket;
    std::string conversation;
  };
  std::optional<FailingRun> start_failing_run(const std::string& id);
  // The next streamed answer waits for release_gateway_gate().
  void hold_next_turn() {
    tarvo::test::GatewayScript held;
    held.events = answer_events("报告内容");
    held.gate_before = 0;
    held.streamed_only = true;
    cloud_->queue_gateway_script(held);
  }
};

}  // namespace tarvo::web_api::employee_test
