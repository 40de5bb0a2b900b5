// A failed employee run tells the page once: "streaming:error", "streaming:done" and "agent:idle" for its
// conversation, one each and in that order: the run task's own, while the turn's closing error and the run
// road's notice stay off the page.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/timeout.h"
#include "employee_runs_fixture.h"
#include "web_api/account_owner.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api::employee_test {
namespace {

using nlohmann::json;

class EmployeeRunFailure : public tarvo::testing::FreshHomeTest {};

constexpr const char* kSentinel = "test:after-the-run";

TEST_F(EmployeeRunFailure, ThePageHearsEachEndEventOnceInOrder) {
  EmployeeServer s(root());
  const std::string id = s.employee("小王");
  auto run = s.start_failing_run(id);
  ASSERT_TRUE(run);
  auto* ws = &run->socket;
  const std::string conversation = run->conversation;

  // The run is over once its registry entry is gone (after its events); a marker sent then closes the
  // stretch of the socket that can hold them.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return !find_active_employee_run(*run_slots(*s.api_).active_employee_runs, active_account_owner(core(*s.api_)), id);
  })) << "the run never ended";
  core(*s.api_).host_events.emit(kSentinel, json::object());

  std::vector<std::string> ends;
  bool marked = false;
  for (int i = 0; i < 2000 && !marked; ++i) {
    auto m = s.server_->run(async::with_timeout(ws->read(), std::chrono::seconds(30)));
    ASSERT_TRUE(m && *m) << "the event socket ended before the marker, after: " << json(ends).dump();
    auto frame = json::parse((*m)->data);
    const std::string type = frame.at("type");
    if (type == kSentinel) marked = true;
    if (type != "streaming:error" && type != "streaming:done" && type != "agent:idle") continue;
    const json& payload = frame.contains("payload") ? frame.at("payload") : frame;
    if (payload.value("conversationId", "") == conversation) ends.push_back(type);
  }
  ASSERT_TRUE(marked);
  EXPECT_EQ(ends, (std::vector<std::string>{"streaming:error", "streaming:done", "agent:idle"}));
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
