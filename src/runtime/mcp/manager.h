#pragma once
// The MCP servers of the signed-in account: each with its connection, status, last error and the names of
// its registered tools. Nothing connects by itself; connect_mcp_server connects and registers the tools. A
// ready server that ends by itself is started again (within a bound), so its tools stay callable.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "runtime/mcp/connection.h"
#include "runtime/registry/tool_registry.h"

namespace tarvo::runtime::mcp {

enum class McpServerStatus { Configured, Connecting, Ready, Failed, Disconnected };
std::string_view mcp_server_status_text(McpServerStatus status);

struct McpServerInfo {
  std::string name;
  std::string transport_type;
  std::string endpoint;
  std::vector<std::string> registered_tool_ids;
  std::optional<std::string> last_error;
  McpServerStatus status = McpServerStatus::Configured;
};

// {endpoint, lastError, name, registeredToolIds, status, transportType}; never the environment.
nlohmann::json mcp_server_info_json(const McpServerInfo& info);

// A server that ended by itself is started again at most this often in this window; past that it stays
// "failed", since a server that keeps dying would otherwise be started for ever.
inline constexpr std::size_t kMcpRestartsPerWindow = 3;
inline constexpr std::chrono::seconds kMcpRestartWindow{60};

class McpServerManager : public std::enable_shared_from_this<McpServerManager> {
 public:
  explicit McpServerManager(registry::SharedToolRegistry tool_registry)
      : tool_registry_(std::move(tool_registry)) {}

  async::Task<McpResult<void>> add_mcp_server(SharedMcpConnection connection);
  // Sorted by the names' bytes.
  async::Task<std::vector<McpServerInfo>> list_mcp_servers();
  async::Task<McpResult<McpServerInfo>> connect_mcp_server(std::string name);
  async::Task<McpResult<void>> disconnect_mcp_server(std::string name);
  async::Task<McpResult<void>> remove_mcp_server(std::string name);
  async::Task<McpResult<McpServerInfo>> update_mcp_server_state(std::string name, McpServerStatus status,
                                                                std::vector<std::string> tools,
                                                                std::optional<std::string> error);
  async::Task<McpResult<McpServerInfo>> mark_mcp_server_failed(std::string name, std::string message);
  // Adds every configuration in order; stops at the first that the manager refuses.
  async::Task<tl::expected<void, std::string>> restore_mcp_servers(
      std::vector<McpServerConfig> configs, ManagedRuntimeSwitch managed_runtime_enabled,
      SharedRuntimeResolver resolver);
  async::Task<void> close_all_mcp_servers();

  // Told every server's record after each change of its status (from whichever task changed it), so a
  // page can follow the servers without asking again. Set once, before the servers are used.
  void set_status_observer(std::function<void(const McpServerInfo&)> observer) {
    status_observer_ = std::move(observer);
  }

 private:
  struct Entry {
    McpServerConfig config;
    std::vector<std::string> registered_tool_ids;
    std::optional<std::string> last_error;
    SharedMcpConnection connection;
    McpServerStatus status = McpServerStatus::Configured;
    // When this server was last started again after ending by itself (a bounded number per window).
    std::vector<std::chrono::steady_clock::time_point> restarts;
  };
  static McpServerInfo info_of(const Entry& e);
  // Whether a server that ended by itself is started again now (under the write lock); counts the start.
  static bool take_restart(Entry& entry);
  async::Task<void> start_again(std::string name);
  // What a connect or disconnect starts from, read under the lock; an unknown server is an error.
  struct ServerHandles {
    SharedMcpConnection connection;
    std::vector<std::string> registered_tool_ids;
  };
  async::Task<McpResult<ServerHandles>> server_handles(std::string name);
  // A "ready" server whose process ended by itself becomes "failed" with the report of its end; one whose
  // connection was stopped under it (a cancelled call ends its server) becomes "disconnected". Either way
  // its tools are taken back, so the model is never offered a tool whose next call fails.
  async::Task<void> notice_ended_servers();
  void tell_status(const McpServerInfo& info) const {
    if (status_observer_) status_observer_(info);
  }
  static McpError not_registered(const std::string& name);

  registry::SharedToolRegistry tool_registry_;
  async::RwLock lock_;
  std::map<std::string, Entry> servers_;
  std::function<void(const McpServerInfo&)> status_observer_;
};

// `mcp_servers.json` in the user root when a user is signed in, else in the data home.
std::filesystem::path mcp_server_config_path(const std::optional<std::filesystem::path>& user_root,
                                             const std::filesystem::path& data_home);

}  // namespace tarvo::runtime::mcp
