#pragma once
// The employee run routes: whether an employee is working (GET .../active-run), give it work now
// (POST .../runs) and stop what its active run's conversation is doing (POST .../runs/cancel).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct EmployeeRunRequest {
  std::optional<std::string> prompt_override;
  std::vector<nlohmann::json> attachments;
  static auto json_record() {
    using tarvo::field;
    using R = EmployeeRunRequest;
    return tarvo::record("EmployeeRunRequest", field("promptOverride", &R::prompt_override),
                         field("attachments", &R::attachments).or_default());
  }
};

InputRouteHandler<NoInput, 1> get_employees_active_run;
InputRouteHandler<BodyOf<EmployeeRunRequest>, 1> post_employees_runs;
InputRouteHandler<NoInput, 1> post_employees_runs_cancel;

}  // namespace tarvo::web_api
