#pragma once
// Starting a stdio MCP server: the endpoint split into words like a shell would (without expansion), the
// managed-runtime placeholders "${vostrand.<name>}" replaced, the environment composed in a fixed order.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.h"
#include "runtime/mcp/config.h"

namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeResolver;
}

namespace tarvo::runtime::mcp {

using SharedRuntimeResolver = std::shared_ptr<const managed_runtimes::ManagedRuntimeResolver>;
// Read once per launch without a lock; shared by every connection the manager makes.
using ManagedRuntimeSwitch = std::shared_ptr<std::atomic<bool>>;

tl::expected<std::vector<std::string>, std::string> split_stdio_command(std::string_view endpoint);
tl::expected<std::string, std::string> expand_runtime_placeholders(std::string_view word,
                                                                   const managed_runtimes::ManagedRuntimeResolver* resolver);

// The program and its arguments after splitting and expansion, and the environment changes in order.
struct StdioLaunchPlan {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};
tl::expected<StdioLaunchPlan, std::string> plan_stdio_launch(const McpServerConfig& config, bool managed_runtime_enabled,
                                                              const managed_runtimes::ManagedRuntimeResolver* resolver);

// Starts the child with stdin, stdout and stderr piped, in its own process group under a keeper that holds
// every process it starts (they end with the stop and with this program); the error is the text of the
// failed step.
tl::expected<platform::Child, std::string> launch_stdio_server(const McpServerConfig& config,
                                                               bool managed_runtime_enabled,
                                                               const managed_runtimes::ManagedRuntimeResolver* resolver);

}  // namespace tarvo::runtime::mcp
