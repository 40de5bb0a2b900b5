/*
 * Starts a run that is bound to fail and hands its event socket to the test.
 */
#include "employee_runs_fixture.h"

#include "common/async/block_on.h"

namespace tarvo::web_api::employee_test {

std::optional<EmployeeServer::FailingRun> EmployeeServer::start_failing_run(const std::string& id) {
  auto ws = event_socket();
  EXPECT_TRUE(ws) << ws.error().full_text();
  if (!ws) return std::nullopt;
  // In place before the dispatch, as the run may ask the model at once; it is not put back here.
  cloud_->set_gateway_mode(tarvo::test::GatewayMode::BadRequest400);
  auto started = server_->run(dispatch_employee_run(nlohmann::json{{"id", id}}, api_));
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return std::nullopt;
  return FailingRun{std::move(*ws), started->get<std::string>()};
}

}  // namespace tarvo::web_api::employee_test
