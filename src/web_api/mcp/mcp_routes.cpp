#include "web_api/mcp/mcp_routes.h"

#include <nlohmann/json.hpp>


#include "common/async/run_blocking.h"
#include "common/unicode.h"
#include "runtime/mcp/manager.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"
#include "storage/fs_atomic.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {
namespace {

using runtime::mcp::McpServerConfig;
using StatePtr = std::shared_ptr<WebServerState>;
using Answer = ApiResult<nlohmann::json>;

std::filesystem::path config_path(const WebApiState& api) {
  std::optional<std::filesystem::path> user_root;
  if (core(api).user_storage)
    if (auto p = core(api).user_storage->paths()) user_root = p->user_root;
  return runtime::mcp::mcp_server_config_path(user_root, core(api).boot.data_home);
}

const storage::SecureStorage* secrets(const WebApiState& api) { return core(api).boot.master_key.get(); }

// Read, change and write of the file are serialised per process, so concurrent adds and removes each
// find their own change afterwards.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// The file's list read, changed and written back under the lock; a change that refuses writes nothing.
template <class Change>
tl::expected<void, std::string> change_mcp_server_configs(const std::filesystem::path& path,
                                                          const storage::SecureStorage* keys, Change change) {
  std::lock_guard lock(file_mutex());
  auto list = runtime::mcp::read_mcp_server_configs(path, keys);
  if (!list) return tl::unexpected(list.error());
  if (tl::expected<void, std::string> changed = change(*list); !changed) return changed;
  return runtime::mcp::write_mcp_server_configs(path, *list, keys);
}

tl::expected<void, std::string> add_mcp_server_config(const std::filesystem::path& path,
                                                      const McpServerConfig& config,
                                                      const storage::SecureStorage* keys) {
  return change_mcp_server_configs(
      path, keys, [&](std::vector<McpServerConfig>& list) -> tl::expected<void, std::string> {
        for (const auto& c : list)
          if (c.name == config.name) return tl::unexpected("MCP server '" + config.name + "' already exists");
        list.push_back(config);
        return {};
      });
}

tl::expected<void, std::string> remove_mcp_server_config(const std::filesystem::path& path, const std::string& name,
                                                         const storage::SecureStorage* keys) {
  return change_mcp_server_configs(
      path, keys, [&](std::vector<McpServerConfig>& list) -> tl::expected<void, std::string> {
        auto before = list.size();
        std::erase_if(list, [&](const McpServerConfig& c) { return c.name == name; });
        if (list.size() == before) return tl::unexpected("MCP server '" + name + "' not found");
        return {};
      });
}

// The failed answer of a config-file change run off the I/O thread: the join's error, else the change's
// own text; none when the file was written.
std::optional<Answer> config_change_failure(const Result<tl::expected<void, std::string>>& done) {
  if (!done) return Answer(tl::unexpected(api_error_from_join(done.error())));
  if (!*done) return Answer(tl::unexpected(api_error_from_string(done->error())));
  return std::nullopt;
}

Answer not_ready() { return tl::unexpected(unprocessable_error("MCP servers are unavailable")); }

}  // namespace

async::Task<net::ServerResponse> get_mcp_servers(StatePtr state, net::ServerRequest request) {
  if (!state->api || !host_services(*state->api).mcp_servers)
    co_return api_json_response(*state, request.headers, not_ready());
  auto listed = co_await host_services(*state->api).mcp_servers->list_mcp_servers();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& info : listed) out.push_back(runtime::mcp::mcp_server_info_json(info));
  co_return api_json_response(*state, request.headers, Answer(std::move(out)));
}

std::optional<net::ServerResponse> refuse_invalid_mcp_body(const WebServerState& state,
                                                           const net::ServerRequest& request) {
  if (!request.body_too_large && nlohmann::json::accept(request.body)) return std::nullopt;
  return api_json_response(state, request.headers,
                           Answer(tl::unexpected(unprocessable_error("request body is not valid JSON"))));
}

async::Task<net::ServerResponse> post_mcp_servers(StatePtr state, net::ServerRequest request) {
  if (!state->api || !host_services(*state->api).mcp_servers)
    co_return api_json_response(*state, request.headers, not_ready());
  auto config = runtime::mcp::parse_mcp_server_config(request.body);
  if (!config)
    co_return api_json_response(*state, request.headers, Answer(tl::unexpected(api_error_from_string(config.error()))));
  if (unicode::trim(config->name).empty() || unicode::trim(config->transport_type).empty() ||
      unicode::trim(config->endpoint).empty())
    co_return api_json_response(*state, request.headers,
                                Answer(tl::unexpected(unprocessable_error("MCP 名称、传输方式和地址不能为空"))));
  auto api = state->api;
  auto path = config_path(*api);
  auto add = [path, c = *config, api] { return add_mcp_server_config(path, c, secrets(*api)); };
  if (auto failed = config_change_failure(co_await async::run_blocking(std::move(add))))
    co_return api_json_response(*state, request.headers, *failed);
  auto connection = runtime::mcp::create_mcp_connection(*config, runtime_slots(*api).managed_runtime_enabled,
                                                        runtime_slots(*api).runtime_resolver);
  auto in_manager = co_await host_services(*api).mcp_servers->add_mcp_server(connection);
  if (!in_manager) {
    auto undo = [path, name = config->name, api] { (void)remove_mcp_server_config(path, name, secrets(*api)); };
    (void)co_await async::run_blocking(std::move(undo));
    co_return api_json_response(*state, request.headers,
                                Answer(tl::unexpected(unprocessable_error(in_manager.error().text()))));
  }
  co_return api_json_response(*state, request.headers, Answer(nullptr));
}

async::Task<net::ServerResponse> delete_mcp_servers_by_server_name(StatePtr state, net::ServerRequest request, McpServerInput in) {
  auto& [name] = in.params;
  if (!state->api || !host_services(*state->api).mcp_servers)
    co_return api_json_response(*state, request.headers, not_ready());
  auto api = state->api;
  auto removed = co_await host_services(*api).mcp_servers->remove_mcp_server(name);
  if (!removed)
    co_return api_json_response(*state, request.headers, Answer(tl::unexpected(unprocessable_error(removed.error().text()))));
  auto path = config_path(*api);
  auto drop = [path, n = name, api] { return remove_mcp_server_config(path, n, secrets(*api)); };
  if (auto failed = config_change_failure(co_await async::run_blocking(std::move(drop))))
    co_return api_json_response(*state, request.headers, *failed);
  co_return api_json_response(*state, request.headers, Answer(nullptr));
}

async::Task<net::ServerResponse> post_mcp_servers_connection(StatePtr state, net::ServerRequest request, McpServerInput in) {
  auto& [name] = in.params;
  if (!state->api || !host_services(*state->api).mcp_servers)
    co_return api_json_response(*state, request.headers, not_ready());
  auto info = co_await host_services(*state->api).mcp_servers->connect_mcp_server(name);
  if (!info)
    co_return api_json_response(*state, request.headers, Answer(tl::unexpected(unprocessable_error(info.error().text()))));
  co_return api_json_response(*state, request.headers, Answer(runtime::mcp::mcp_server_info_json(*info)));
}

async::Task<net::ServerResponse> delete_mcp_servers_connection(StatePtr state, net::ServerRequest request, McpServerInput in) {
  auto& [name] = in.params;
  if (!state->api || !host_services(*state->api).mcp_servers)
    co_return api_json_response(*state, request.headers, not_ready());
  auto done = co_await host_services(*state->api).mcp_servers->disconnect_mcp_server(name);
  if (!done)
    co_return api_json_response(*state, request.headers, Answer(tl::unexpected(unprocessable_error(done.error().text()))));
  co_return api_json_response(*state, request.headers, Answer(nullptr));
}

async::Task<Status> restore_configured_mcp_servers(std::shared_ptr<WebApiState> api) {
  if (!api || !host_services(*api).mcp_servers) co_return Status();
  const std::filesystem::path path = config_path(*api);
  auto read = [path, keys = core(*api).boot.master_key] {
    auto list = runtime::mcp::read_mcp_server_configs(path, keys.get());
    return list ? Result<std::vector<runtime::mcp::McpServerConfig>>(std::move(*list))
                : Result<std::vector<runtime::mcp::McpServerConfig>>(fail(list.error()));
  };
  auto configs = co_await async::run_blocking(std::move(read));
  if (!configs) co_return fail(configs.error().message());
  auto restored = co_await host_services(*api).mcp_servers->restore_mcp_servers(
      std::move(*configs), runtime_slots(*api).managed_runtime_enabled, runtime_slots(*api).runtime_resolver);
  if (!restored) co_return fail(restored.error());
  co_return Status();
}

}  // namespace tarvo::web_api
