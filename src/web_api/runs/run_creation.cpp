#include "web_api/runs/run_creation.h"

#include <utility>

#include "common/async/task.h"
#include "web_api/remote_access/remote_access_gate.h"
#include "web_api/runs/run_routes.h"
#include "web_api/http/extractors.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> post_conversations_runs(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request,
                                                         RouteInputs<BodyOf<CreateRunRequest>, 1> in) {
  auto& [conversation_id] = in.params;
  auto& body = in.input;
  const bool remote_access = is_remote_request(request.headers, *state);
  if (!state->api)
    co_return api_json_response(*state, request.headers, tl::unexpected(service_stopped_error()));

  // The typed request goes to the run whole.
  RunBody run{std::move(conversation_id), std::move(body), remote_access, std::nullopt};
  auto created = co_await create_conversation_run(state->api, std::move(run));
  co_return api_json_response(*state, request.headers, created);
}

}  // namespace tarvo::web_api
