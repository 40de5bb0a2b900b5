#include "web_api/workplace_directory/workplace_directory_routes.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/program_version.h"
#include "llm/gateway_auth.h"
#include "server/catalogs/workplace_directory/workplace_directory_answer.h"
#include "web_api/api_core.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

// `lang` as text; `forceRefresh` only "true" or "false". Refusals come before the origin check.
tl::expected<WorkplaceDirectoryQuery, Rejection> directory_query(const net::ServerRequest& request) {
  auto object = query_object(request);
  if (!object) return tl::unexpected(object.error());
  WorkplaceDirectoryQuery query;
  if (auto it = object->find("lang"); it != object->end()) query.lang = it->get<std::string>();
  if (auto it = object->find("forceRefresh"); it != object->end()) {
    const std::string text = it->get<std::string>();
    if (text == "true") {
      query.force_refresh = true;
    } else if (text != "false") {
      return tl::unexpected(
          extract_detail::query_failure("forceRefresh: provided string was not `true` or `false`"));
    }
  }
  return query;
}

async::Task<net::ServerResponse> get_workplace_directory(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request, DirectoryInput in) {
  const WorkplaceDirectoryQuery& query = in.input;

  server::catalogs::workplace_directory::WorkplaceDirectorySource source;
  source.data_home = boot_data_home_or_default(state->api.get());
  if (state->api) source.auth = core(*state->api).boot.auth;
  // Bound to the account asking now, so a refresh left running after the answer never takes the next one's.
  if (source.auth) {
    if (auto owner = co_await source.auth->current_account_ids(); owner)
      source.keys = llm::account_session_keys(source.auth, owner->first, owner->second);
  }
  source.beta_build = is_beta_version();
  std::string lang = server::catalogs::workplace_directory::workplace_directory_language(query.lang);
  server::catalogs::workplace_directory::DirectoryClock now = [] { return std::chrono::system_clock::now(); };
  auto loaded =
      co_await server::catalogs::workplace_directory::answer_workplace_directory(std::move(source), std::move(lang), query.force_refresh, now);
  if (!loaded)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error(loaded.error())));
  // A large catalog's tree and text are CPU work: off the I/O thread, the answer's body with them.
  auto write = [catalog = std::make_shared<const server::catalogs::workplace_directory::WorkplaceDirectoryResponse>(std::move(*loaded))] {
    return to_json_text(server::catalogs::workplace_directory::workplace_directory_value(*catalog));
  };
  auto text = co_await async::run_blocking(std::move(write));
  co_return api_json_text_response(*state, request.headers,
                                   std::move(text).map_error(api_error_from_general_error));
}

}  // namespace tarvo::web_api
