#pragma once
// The console program's normal mode: the start of the standalone web API. It prepares the profile's logs
// folder, logging and the saved log level, reads its settings from the environment in a fixed order (the
// first bad one ends the start before a runtime, socket or stored state exists), then binds 127.0.0.1 and
// serves until SIGINT or SIGTERM.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::app {

// One environment variable as the operating system holds it (any bytes); none when unset. The start
// reads through one of these so tests can hand it an environment without changing the process's.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

// What the start hands to the server.
struct StandaloneSettings {
  std::uint16_t port = 18891;
  // web_origin exactly as read; remote_access validated or none; bound_addr "127.0.0.1:<port>".
  web_api::WebServerConfig config;
  std::optional<std::filesystem::path> web_root;
};

// A boolean variable: unset gives `default_value`; otherwise the value trimmed and ASCII lower-cased must
// be 1/true/yes/on or 0/false/no/off, else "<name> must be a boolean flag". A value that is not UTF-8
// fails with "environment variable was not valid unicode: " and the value quoted.
Result<bool> parse_env_flag(const EnvLookup& env, const std::string& name, bool default_value);
Result<bool> parse_env_flag(const std::string& name, bool default_value);

// TARVO_WEB_API_PORT's value (none: unset or not UTF-8, the default): an optional "+", then decimal
// digits only, 0 to 65535.
Result<std::uint16_t> parse_web_api_port(const std::optional<std::string>& value);
// TARVO_WEB_API_ORIGIN's value as a browser parses it: an absolute URL with the scheme http and the host
// 127.0.0.1 (127.1 and a capital scheme count). The text itself is what the server compares later.
Status check_web_api_origin(const std::string& origin);

// The settings in the order the start checks them: port, origin, the remote-access flag, the three remote
// values (read only when it is on), then the web root (which must hold a regular file index.html).
Result<StandaloneSettings> read_standalone_settings(const EnvLookup& env);

// What the start says of a port another program listens on.
std::string port_in_use_text(std::uint16_t port);

// Binds 127.0.0.1 on the configured port (the deepest listen queue) and serves the web API there until SIGINT
// or SIGTERM; a port in use is told by port_in_use_text, another bind error is the operating system's text.
async::Task<Status> serve_standalone_web_api(web_api::WebServerConfig config,
                                             std::optional<std::filesystem::path> web_root);

// The whole start and then the server, on the calling thread. Success after a graceful end.
Status run_standalone_web_api();

// run_standalone_web_api for the program's entry: a failure becomes the one stderr line
// "[web-api] failed to start: <error: causes>" and status 1.
int web_api_main();

}  // namespace tarvo::app
