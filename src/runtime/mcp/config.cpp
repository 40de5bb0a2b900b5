/*
 * Converts MCP server entries between JSON and McpServerConfig and keeps the list in a file.
 * Reading goes from bytes through UTF-8 and blank checks to the JSON reader, then entry by entry
 * through mcp_server_config_from_json, which parse_mcp_server_config shares. Writing encrypts a
 * copy of the list, turns it into text and replaces the file. On both paths environment values are
 * handed to the log redaction, in the form they have after decryption or before encryption.
 */
#include "runtime/mcp/config.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"
#include "logging/secret_values.h"
#include "storage/crypto.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::mcp {
namespace {

using ojson = nlohmann::ordered_json;

// The nested result has three outcomes: an error, an empty optional for null, and a map. {} gives
// an empty map rather than no map, and mcp_server_configs_text keeps that difference when writing.
tl::expected<std::optional<std::map<std::string, std::string>>, std::string> env_from_json(const ojson& v) {
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>{};
  if (!v.is_object()) return tl::unexpected<std::string>("invalid type for `env_vars`: expected a map or null");
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string())
      return tl::unexpected<std::string>("invalid type for `env_vars." + it.key() + "`: expected a string");
    out[it.key()] = it.value().get<std::string>();
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// `key` serves only the error message; the caller has already picked the value.
tl::expected<std::string, std::string> text_field(const ojson& v, const char* key) {
  if (!v.is_string()) return tl::unexpected<std::string>(std::string("invalid type for `") + key + "`: expected a string");
  return v.get<std::string>();
}

// Stored-secret form: "<24 hex>:<hex>".
bool looks_encrypted(std::string_view v) {
  // The first colon must be at index 24 with at least one character after it, so the shortest
  // match is 26 characters. A second colon or an uppercase digit fails the loop. A plain value may
  // match by chance; the reader then keeps it if decryption fails.
  auto colon = v.find(':');
  if (colon != 24 || v.size() <= 25) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == colon) continue;
    char c = v[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

tl::expected<McpServerConfig, std::string> mcp_server_config_from_json(const ojson& value) {
  McpServerConfig c;
  // The positional form needs all four places, with null for no environment:
  // ["files","stdio","run",null]. Three elements fail with "invalid length 3".
  if (value.is_array()) {
    if (value.size() != 4)
      return tl::unexpected<std::string>("invalid length " + std::to_string(value.size()) +
                                         ", expected struct McpServerConfig with 4 elements");
    auto n = text_field(value[0], "name");
    if (!n) return tl::unexpected(n.error());
    auto t = text_field(value[1], "transport_type");
    if (!t) return tl::unexpected(t.error());
    auto e = text_field(value[2], "endpoint");
    if (!e) return tl::unexpected(e.error());
    auto env = env_from_json(value[3]);
    if (!env) return tl::unexpected(env.error());
    return McpServerConfig{*n, *t, *e, *env};
  }
  if (!value.is_object()) return tl::unexpected<std::string>("invalid type: expected struct McpServerConfig");
  // Flags, rather than a test for empty strings, tell a missing field from an empty one: "name":
  // "" is accepted. env_vars needs no flag, since leaving it out means the same as null.
  bool has_name = false, has_type = false, has_endpoint = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "name") {
      auto v = text_field(it.value(), "name");
      if (!v) return tl::unexpected(v.error());
      c.name = *v, has_name = true;
    } else if (key == "transport_type") {
      auto v = text_field(it.value(), "transport_type");
      if (!v) return tl::unexpected(v.error());
      c.transport_type = *v, has_type = true;
    } else if (key == "endpoint") {
      auto v = text_field(it.value(), "endpoint");
      if (!v) return tl::unexpected(v.error());
      c.endpoint = *v, has_endpoint = true;
    } else if (key == "env_vars") {
      auto v = env_from_json(it.value());
      if (!v) return tl::unexpected(v.error());
      c.env_vars = *v;
    }
  }
  // Runs after the loop, so a wrong type anywhere in the object is reported before a missing
  // field.
  if (!has_name) return tl::unexpected<std::string>("missing field `name`");
  if (!has_type) return tl::unexpected<std::string>("missing field `transport_type`");
  if (!has_endpoint) return tl::unexpected<std::string>("missing field `endpoint`");
  return c;
}

tl::expected<McpServerConfig, std::string> parse_mcp_server_config(std::string_view text) {
  auto parsed = parse_json_ordered(text);
  if (!parsed) return tl::unexpected(parsed.error().message());
  return mcp_server_config_from_json(*parsed);
}

tl::expected<std::vector<McpServerConfig>, std::string> read_mcp_server_configs(
    const std::filesystem::path& path, const storage::SecureStorage* secrets) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::vector<McpServerConfig>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected<std::string>("Failed to read MCP config file: " + std::string(std::strerror(errno)));
  std::ostringstream buf;
  // Inserting an empty file's buffer sets the fail bit on `buf`, not on `in`, so an empty file
  // passes the check below and is handled as blank text.
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected<std::string>("Failed to read MCP config file: read error");
  std::string text = buf.str();
  if (!unicode::is_valid_utf8(text))
    return tl::unexpected<std::string>("Failed to read MCP config file: stream did not contain valid UTF-8");
  // A view into `text`, which has to stay alive and unchanged until parsing is done.
  std::string_view body = text;
  // Dropped before the blank test, because a file holding only the mark would otherwise not be
  // empty after trimming.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (unicode::trim(body).empty()) return std::vector<McpServerConfig>{};
  auto parsed = parse_json_ordered(body);
  if (!parsed) return tl::unexpected<std::string>("Failed to parse MCP config file: " + parsed.error().message());
  if (!parsed->is_array())
    return tl::unexpected<std::string>("Failed to parse MCP config file: invalid type: expected a sequence");
  std::vector<McpServerConfig> out;
  // One bad entry fails the whole list. The index in the message counts from 0, so the second
  // entry is "at entry 1".
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto c = mcp_server_config_from_json((*parsed)[i]);
    if (!c)
      return tl::unexpected<std::string>("Failed to parse MCP config file: " + c.error() + " at entry " +
                                         std::to_string(i));
    if (c->env_vars) {
      for (auto& [k, v] : *c->env_vars) {
        // Runs before the value is registered below, so that redaction learns the decrypted text
        // and not its stored form. Without `secrets`, a stored value stays in its encrypted form.
        if (secrets && looks_encrypted(v)) {
          if (auto plain = storage::decrypt_string(*secrets, v, storage::HoldPlaintext::kCallerJudges)) v = *plain;
        }
        // A server's environment carries its credentials beside its ordinary settings: only what is secret
        // is masked by value wherever a text holds it.
        logging::redact::remember_secret_setting(k, v);
      }
    }
    out.push_back(std::move(*c));
  }
  return out;
}

std::string mcp_server_configs_text(const std::vector<McpServerConfig>& configs) {
  ojson arr = ojson::array();
  for (const auto& c : configs) {
    // The ordered JSON type keeps insertion order, so these assignments fix the field order in the
    // file.
    ojson o = ojson::object();
    o["name"] = c.name;
    o["transport_type"] = c.transport_type;
    o["endpoint"] = c.endpoint;
    if (c.env_vars) {
      ojson env = ojson::object();
      for (const auto& [k, v] : *c.env_vars) env[k] = v;
      o["env_vars"] = std::move(env);
    } else {
      // Written as an explicit null, so every entry has the same four fields.
      o["env_vars"] = nullptr;
    }
    arr.push_back(std::move(o));
  }
  // Non-ASCII text is written as it is, not escaped. The strict handler throws on invalid UTF-8,
  // which the writer catches and returns as an error.
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

tl::expected<void, std::string> write_mcp_server_configs(const std::filesystem::path& path,
                                                         const std::vector<McpServerConfig>& configs,
                                                         const storage::SecureStorage* secrets) {
  // A bare file name has no parent to create. A folder that already exists is not an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected<std::string>("Failed to create MCP config directory: " + ec.message());
  }
  // Encryption overwrites values in this copy, so the caller's list keeps its plain text.
  std::vector<McpServerConfig> stored = configs;
  // Has to come before the encryption loop, after which `stored` no longer holds the plain values.
  for (const auto& c : stored)
    if (c.env_vars)
      for (const auto& [k, v] : *c.env_vars) logging::redact::remember_secret_setting(k, v);
  if (secrets) {
    for (auto& c : stored) {
      if (!c.env_vars) continue;
      for (auto& [k, v] : *c.env_vars) {
        auto enc = storage::encrypt_string(*secrets, v, storage::HoldPlaintext::kCallerJudges);
        // This return and the one for failed serialization both come before write_atomic, so the
        // existing file is left as it was.
        if (!enc) return tl::unexpected<std::string>("Failed to serialize MCP configs: " + enc.error().message());
        v = *enc;
      }
    }
  }
  std::string text;
  try {
    text = mcp_server_configs_text(stored);
  } catch (const std::exception& e) {
    return tl::unexpected<std::string>(std::string("Failed to serialize MCP configs: ") + e.what());
  }
  if (auto w = storage::write_atomic(path, text); !w)
    return tl::unexpected<std::string>("Failed to write MCP config file: " + w.error().message());
  return {};
}

}  // namespace tarvo::runtime::mcp
