#include "web_api/employees/employee_template_routes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/program_version.h"
#include "runtime/employee/template_store.h"
#include "web_api/api_core.h"
#include "web_api/employees/employee_template_refresh.h"
#include "web_api/jobs/job_routes.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_employee_templates(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request) {
  // Reading and parsing every cached file is file work: off the I/O thread, the answer's text with it.
  auto list =
      [cache = runtime::employee::employee_template_cache_root(boot_data_home_or_default(state->api.get()))] {
        nlohmann::ordered_json answer = nlohmann::ordered_json::array();
        for (const auto& snapshot : list_employee_templates(cache)) answer.push_back(encode(snapshot));
        return to_json_text(answer);
      };
  auto text = co_await async::run_blocking(std::move(list));
  co_return api_json_text_response(*state, request.headers, std::move(text).map_error(api_error_from_json));
}

async::Task<JobOutcome> refresh_employee_templates_job(std::shared_ptr<WebApiState> state) {
  auto written = co_await refresh_employee_templates(boot_data_home_or_default(*state), is_beta_version());
  if (!written) co_return tl::unexpected(written.error().message());
  co_return nlohmann::json(*written);
}

async::Task<net::ServerResponse> post_employee_templates_sync(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request) {
  auto run = [](std::shared_ptr<WebApiState> api) -> JobWork { return [api] { return refresh_employee_templates_job(api); }; };
  co_return co_await start_job_response(std::move(state), std::move(request), kEmployeeTemplateSyncJobKind, std::move(run));
}

}  // namespace tarvo::web_api
