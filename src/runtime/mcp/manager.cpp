#include "runtime/mcp/manager.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "platform/memory.h"
#include "runtime/mcp/mcp_tool_registration.h"

namespace tarvo::runtime::mcp {

std::string_view mcp_server_status_text(McpServerStatus status) {
  switch (status) {
    case McpServerStatus::Configured:
      return "configured";
    case McpServerStatus::Connecting:
      return "connecting";
    case McpServerStatus::Ready:
      return "ready";
    case McpServerStatus::Failed:
      return "failed";
    case McpServerStatus::Disconnected:
      return "disconnected";
  }
  return "configured";
}

nlohmann::json mcp_server_info_json(const McpServerInfo& info) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = info.name;
  out["transportType"] = info.transport_type;
  out["endpoint"] = info.endpoint;
  out["status"] = std::string(mcp_server_status_text(info.status));
  out["registeredToolIds"] = info.registered_tool_ids;
  out["lastError"] = info.last_error ? nlohmann::json(*info.last_error) : nlohmann::json(nullptr);
  return out;
}

McpServerInfo McpServerManager::info_of(const Entry& e) {
  return {e.config.name, e.config.transport_type, e.config.endpoint, e.registered_tool_ids, e.last_error,
          e.status};
}

McpError McpServerManager::not_registered(const std::string& name) {
  return McpError::connection_failed("MCP server '" + name + "' not registered");
}

async::Task<McpResult<void>> McpServerManager::add_mcp_server(SharedMcpConnection connection) {
  auto w = co_await lock_.write();
  std::string name = connection->server_name();
  if (servers_.contains(name)) co_return mcp_fail(McpError::already_connected());
  // A server that ends by itself is shown "failed" and its tools are taken back at once, not only at the
  // next listing (when the manager is shared; the manager outlives no process it started).
  if (auto self = weak_from_this(); !self.expired()) {
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    connection->set_end_observer([self, executor] {
      if (auto manager = self.lock())
        (void)async::spawn(executor,
                           [manager]() -> async::Task<void> { co_await manager->notice_ended_servers(); });
    });
  }
  Entry e;
  e.config = connection->config();
  e.connection = std::move(connection);
  servers_.emplace(std::move(name), std::move(e));
  co_return McpResult<void>{};
}

async::Task<void> McpServerManager::notice_ended_servers() {
  struct Ended {
    std::string name;
    SharedMcpConnection connection;
    std::vector<std::string> tools;
    std::optional<std::string> text;  // none: stopped under it, not ended by itself
    bool cancelled = false;           // stopped under a cancelled call
  };
  std::vector<Ended> ended;
  {
    auto r = co_await lock_.read();
    for (const auto& [name, e] : servers_) {
      if (e.status != McpServerStatus::Ready || e.connection->is_connected()) continue;
      // Its report comes shortly and tells again (or the next listing sees it): not taken for a stop.
      if (e.connection->end_report_pending()) continue;
      std::optional<std::string> text;
      if (auto report = e.connection->ended_report()) text = McpError::connection_failed(*report).text();
      ended.push_back(
          {name, e.connection, e.registered_tool_ids, std::move(text), e.connection->stopped_for_cancel()});
    }
  }
  for (auto& x : ended) {
    if (x.text)
      TLOG_WARN("app_lib::runtime::mcp::manager", "MCP server '{}' ended: {}", x.name, *x.text);
    else
      TLOG_INFO("app_lib::runtime::mcp::manager", "MCP server '{}' was stopped by a cancelled call", x.name);
    co_await unregister_runtime_tools(tool_registry_, x.tools);
    std::optional<McpServerInfo> changed;
    bool restart = false;
    {
      auto w = co_await lock_.write();
      auto it = servers_.find(x.name);
      // Only the entry as it was seen: a connect that began meanwhile owns its state.
      if (it == servers_.end() || it->second.connection != x.connection ||
          it->second.status != McpServerStatus::Ready)
        continue;
      // A stop under a cancelled call was the user's, not the server's fault: it counts against no bound.
      restart = x.text ? take_restart(it->second) : x.cancelled;
      it->second.status = x.text ? McpServerStatus::Failed : McpServerStatus::Disconnected;
      it->second.last_error = std::move(x.text);
      it->second.registered_tool_ids.clear();
      changed = info_of(it->second);
    }
    tell_status(*changed);
    // A server that ended by itself, or was stopped under a cancelled call, is started again at once, so
    // the model's next call finds its tools instead of an unknown name; one that keeps ending stays
    // "failed" with why, for the user to see.
    if (!restart) continue;
    // Apart from the listing that noticed the end: a start may take up to the handshake limit.
    if (auto self = weak_from_this().lock()) {
      const async::Executor executor = co_await boost::asio::this_coro::executor;
      (void)async::spawn(executor,
                         [self, name = x.name]() -> async::Task<void> { co_await self->start_again(name); });
    } else {
      co_await start_again(x.name);
    }
  }
}

async::Task<void> McpServerManager::start_again(std::string name) {
  TLOG_INFO("app_lib::runtime::mcp::manager", "MCP server '{}' is started again after it ended", name);
  auto again = co_await connect_mcp_server(name);
  if (again && again->status != McpServerStatus::Ready)
    TLOG_WARN("app_lib::runtime::mcp::manager", "MCP server '{}' could not be started again: {}", name,
              again->last_error.value_or(""));
}

bool McpServerManager::take_restart(Entry& entry) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(entry.restarts, [&](auto at) { return now - at >= kMcpRestartWindow; });
  if (entry.restarts.size() >= kMcpRestartsPerWindow) return false;
  entry.restarts.push_back(now);
  return true;
}

async::Task<std::vector<McpServerInfo>> McpServerManager::list_mcp_servers() {
  co_await notice_ended_servers();
  auto r = co_await lock_.read();
  std::vector<McpServerInfo> out;
  for (const auto& [name, e] : servers_) out.push_back(info_of(e));  // std::map: byte order of the names
  co_return out;
}

async::Task<McpResult<McpServerInfo>> McpServerManager::update_mcp_server_state(
    std::string name, McpServerStatus status, std::vector<std::string> tools,
    std::optional<std::string> error) {
  McpServerInfo info;
  {
    auto w = co_await lock_.write();
    auto it = servers_.find(name);
    if (it == servers_.end()) co_return mcp_fail(not_registered(name));
    it->second.status = status;
    it->second.last_error = std::move(error);
    it->second.registered_tool_ids = std::move(tools);
    info = info_of(it->second);
  }
  tell_status(info);
  co_return info;
}

async::Task<McpResult<McpServerInfo>> McpServerManager::mark_mcp_server_failed(std::string name,
                                                                               std::string message) {
  std::vector<std::string> registered;
  {
    auto r = co_await lock_.read();
    if (auto it = servers_.find(name); it != servers_.end()) registered = it->second.registered_tool_ids;
  }
  if (!registered.empty()) co_await unregister_runtime_tools(tool_registry_, registered);
  co_return co_await update_mcp_server_state(name, McpServerStatus::Failed, {}, std::move(message));
}

async::Task<McpResult<McpServerManager::ServerHandles>> McpServerManager::server_handles(std::string name) {
  auto r = co_await lock_.read();
  auto it = servers_.find(name);
  if (it == servers_.end()) co_return mcp_fail(not_registered(name));
  co_return ServerHandles{it->second.connection, it->second.registered_tool_ids};
}

async::Task<McpResult<McpServerInfo>> McpServerManager::connect_mcp_server(std::string name) {
  auto handles = co_await server_handles(name);
  if (!handles) co_return tl::unexpected(std::move(handles.error()));
  auto [connection, registered] = std::move(*handles);
  auto connecting =
      co_await update_mcp_server_state(name, McpServerStatus::Connecting, registered, std::nullopt);
  if (!connecting) co_return mcp_fail(connecting.error());
  if (!registered.empty()) {
    co_await unregister_runtime_tools(tool_registry_, registered);
    auto w = co_await lock_.write();
    if (auto it = servers_.find(name); it != servers_.end()) it->second.registered_tool_ids.clear();
  }
  if (!connection->is_connected()) {
    auto c = co_await connection->connect();
    if (!c) co_return co_await mark_mcp_server_failed(name, c.error().text());
  }
  auto listed = co_await connection->list_tools();
  if (!listed) co_return co_await mark_mcp_server_failed(name, listed.error().text());
  if (listed->empty())
    co_return co_await mark_mcp_server_failed(name,
                                              "MCP server '" + name + "' connected but returned no tools");
  auto names = co_await register_mcp_server_tools(tool_registry_, connection);
  if (!names) {
    if (connection->is_connected()) {
      auto d = co_await connection->disconnect();
      if (!d)
        TLOG_WARN("app_lib::runtime::mcp::manager",
                  "Failed to disconnect MCP server '{}' after tool registration rejection: {}", name,
                  d.error().text());
    }
    co_return co_await mark_mcp_server_failed(name, names.error());
  }
  co_return co_await update_mcp_server_state(name, McpServerStatus::Ready, std::move(*names), std::nullopt);
}

async::Task<McpResult<void>> McpServerManager::disconnect_mcp_server(std::string name) {
  auto handles = co_await server_handles(name);
  if (!handles) co_return tl::unexpected(std::move(handles.error()));
  auto [connection, registered] = std::move(*handles);
  co_await unregister_runtime_tools(tool_registry_, registered);
  McpResult<void> result;
  if (connection->is_connected()) result = co_await connection->disconnect();
  std::optional<McpServerInfo> changed;
  {
    auto w = co_await lock_.write();
    if (auto it = servers_.find(name); it != servers_.end()) {
      it->second.registered_tool_ids.clear();
      it->second.status = McpServerStatus::Disconnected;
      it->second.last_error.reset();
      changed = info_of(it->second);
    }
  }
  if (changed) tell_status(*changed);
  co_return result;
}

async::Task<McpResult<void>> McpServerManager::remove_mcp_server(std::string name) {
  Entry removed;
  {
    auto w = co_await lock_.write();
    auto it = servers_.find(name);
    if (it == servers_.end()) co_return mcp_fail(not_registered(name));
    removed = std::move(it->second);
    servers_.erase(it);
  }
  co_await unregister_runtime_tools(tool_registry_, removed.registered_tool_ids);
  // Stopped whether or not the handshake finished: a half-started server must not outlive its entry.
  auto stopped = co_await removed.connection->disconnect();
  // Let go of the connection (and through it the last of the tool list) before the pages go back.
  removed.connection.reset();
  std::vector<std::string>().swap(removed.registered_tool_ids);
  // A large tool list was parsed, held and copied on several threads: the allocator keeps those pages
  // mapped after the last copy is freed, so the program stays at its peak unless they are handed back.
  (void)co_await async::run_blocking([] {
    platform::return_free_memory();
    return true;
  });
  co_return stopped;
}

async::Task<tl::expected<void, std::string>> McpServerManager::restore_mcp_servers(
    std::vector<McpServerConfig> configs, ManagedRuntimeSwitch managed_runtime_enabled,
    SharedRuntimeResolver resolver) {
  for (auto& config : configs) {
    auto added =
        co_await add_mcp_server(create_mcp_connection(std::move(config), managed_runtime_enabled, resolver));
    if (!added) co_return tl::unexpected<std::string>(added.error().text());
  }
  co_return tl::expected<void, std::string>{};
}

async::Task<void> McpServerManager::close_all_mcp_servers() {
  auto listed = co_await list_mcp_servers();
  for (const auto& server : listed) {
    auto removed = co_await remove_mcp_server(server.name);
    if (!removed)
      TLOG_WARN("app_lib::web_api", "[web-api] close MCP server {} failed: {}", server.name,
                removed.error().text());
  }
}

std::filesystem::path mcp_server_config_path(const std::optional<std::filesystem::path>& user_root,
                                             const std::filesystem::path& data_home) {
  return (user_root ? *user_root : data_home) / "mcp_servers.json";
}

}  // namespace tarvo::runtime::mcp
