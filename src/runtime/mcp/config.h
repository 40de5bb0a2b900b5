#pragma once
// The configured MCP servers and the file that keeps them, `mcp_servers.json`: one JSON array of entries
// {name, transport_type, endpoint, env_vars}. Environment values are stored encrypted when a key is given,
// since they often hold API tokens; plain values still read.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::runtime::mcp {

struct McpServerConfig {
  std::string name;
  std::string transport_type;
  std::string endpoint;
  std::optional<std::map<std::string, std::string>> env_vars;

  bool operator==(const McpServerConfig&) const = default;
};

// One entry from a JSON value: an object (other keys skipped, a key twice is refused by the strict reader
// before this) or an array of exactly four elements in field order. The error names the problem.
tl::expected<McpServerConfig, std::string> mcp_server_config_from_json(const nlohmann::ordered_json& value);
// Parses a request body or one entry's text with the same rules; the error is the reader's description.
tl::expected<McpServerConfig, std::string> parse_mcp_server_config(std::string_view text);

// The list in file order; a missing, blank or BOM-only file is an empty list. With `secrets`, values in
// the stored-secret form are decrypted (a value that does not decrypt is kept as written).
tl::expected<std::vector<McpServerConfig>, std::string> read_mcp_server_configs(
    const std::filesystem::path& path, const storage::SecureStorage* secrets = nullptr);
// Replaces the file atomically. With `secrets`, every environment value is written encrypted.
tl::expected<void, std::string> write_mcp_server_configs(const std::filesystem::path& path,
                                                         const std::vector<McpServerConfig>& configs,
                                                         const storage::SecureStorage* secrets = nullptr);
// The written form, for tests and the writer: 2-space indentation, no line break after "]".
std::string mcp_server_configs_text(const std::vector<McpServerConfig>& configs);

}  // namespace tarvo::runtime::mcp
