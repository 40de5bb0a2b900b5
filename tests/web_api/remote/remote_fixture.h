#pragma once
// What the remote-access tests share: a stand-in for the tunnel program (a shell script that answers
// "--version" and, when started as a tunnel, prints the banner and public address a real one prints on
// its error output), a built web root, and the web server on loopback with the remote-access routes bound
// to that stand-in. The tunnel service itself is stood in for by the test client, which sends to
// 127.0.0.1 with the public Host header and the Cloudflare headers the service adds.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/remote_access/remote_access_assertion.h"
#include "web_api/remote_access/remote_access_routes.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;

enum class StandIn {
  Tunnel,            // prints the banner and the address between bars, then keeps running
  Silent,            // prints nothing and keeps running
  ExitAtOnce,        // ends without printing
  WrongHost,         // prints an address on another domain
  WithPath,          // prints a quick-tunnel address with a path
  ExitAfterAddress,  // prints the address, then ends
  VersionFails,      // "--version" exits with 1
  HangingProbe,      // "--version" never ends
};

// A new empty folder inside the test program's own temporary home.
inline fs::path fresh_dir(const std::string& name) {
  static int counter = 0;
  const fs::path dir = tarvo::testing::program_test_home().root() / (name + "-" + std::to_string(++counter));
  fs::create_directories(dir);
  return dir;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the stand-in into `dir` (its launches are recorded in `dir`/launches, its pid in `dir`/pid).
inline fs::path write_standin(const fs::path& dir, StandIn kind) {
  fs::create_directories(dir);
  const fs::path script = dir / "cloudflared-standin";
  const std::string d = dir.string();
  std::string version = "echo 'cloudflared version 2024.1.0 (test)'; exit 0";
  if (kind == StandIn::VersionFails) version = "exit 1";
  if (kind == StandIn::HangingProbe) version = "exec sleep 600";
  std::string body;
  const std::string banner =
      "echo '2026-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...' >&2\n"
      "echo '2026-01-01T00:00:00Z INF +----------------------------------------------+' >&2\n";
  switch (kind) {
    case StandIn::Tunnel:
    case StandIn::VersionFails:
    case StandIn::HangingProbe:
      body =
          banner +
          "echo \"2026-01-01T00:00:00Z INF |  https://tunnel-$$.trycloudflare.com  |\" >&2\nexec sleep 600\n";
      break;
    case StandIn::Silent:
      body = "exec sleep 600\n";
      break;
    case StandIn::ExitAtOnce:
      body = "exit 0\n";
      break;
    case StandIn::WrongHost:
      body = banner + "echo 'INF |  https://tunnel.example.com  |' >&2\nexec sleep 600\n";
      break;
    case StandIn::WithPath:
      body = banner + "echo 'INF |  https://tunnel-x.trycloudflare.com/admin  |' >&2\nexec sleep 600\n";
      break;
    case StandIn::ExitAfterAddress:
      body = banner + "echo \"INF |  https://tunnel-$$.trycloudflare.com  |\" >&2\nexit 0\n";
      break;
  }
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "if [ \"$1\" = \"--version\" ]; then " << version << "; fi\n"
      << "echo \"$*\" >> '" << d << "/launches'\n"
      << "echo $$ > '" << d << "/pid'\n"
      << body;
  out.close();
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return script;
}

// The launches recorded by a stand-in, one argument line each.
inline std::vector<std::string> standin_launches(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_text(dir / "launches"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline int standin_pid(const fs::path& dir) {
  const std::string text = read_text(dir / "pid");
  return text.empty() ? 0 : std::stoi(text);
}

// The process no longer exists (not even as a zombie waiting to be reaped).
inline bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The process has ended: gone, or a zombie its parent has not reaped yet.
inline bool process_ended(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline fs::path make_web_root(const fs::path& dir) {
  fs::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<!doctype html><title>tarvo</title>";
  std::ofstream(dir / "assets" / "app.js") << "console.log(1)";
  return dir;
}

// Settings that probe only the given stand-in (no program of the machine is ever started).
inline QuickTunnelSettings standin_settings(std::optional<std::string> program) {
  QuickTunnelSettings settings;
  settings.program_override = [program] { return program; };
  settings.fixed_candidates = {};
  return settings;
}

struct RemoteServerOptions {
  std::optional<fs::path> web_root;
  std::optional<RemoteAccessState> fixed;
  QuickTunnelSettings tunnel = standin_settings(std::nullopt);
  std::shared_ptr<AccessAssertionVerifier> assertions;
  std::function<void(WebApiState&)> prepare_api;
};

// A server over a bare state with the remote-access routes installed (defined apart, so the tests need no
// coroutine headers).
std::unique_ptr<TestWebServer> start_remote_server(RemoteServerOptions o);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the tunnel service forwards it: the public Host and the Cloudflare headers.
inline HeaderList tunnelled(const std::string& public_host, const std::string& client_ip = "203.0.113.7") {
  return {{"Host", public_host}, {"cf-connecting-ip", client_ip}, {"cf-ray", "8a1b2c3d4e5f-AMS"}};
}

inline net::HttpResponse send_json(const TestWebServer& server, net::HttpMethod method,
                                   const std::string& path, const std::string& body,
                                   HeaderList headers = {}) {
  auto request = net::HttpRequest::make(method, server.url(path));
  request.json(body);
  for (auto& [k, v] : headers) request.header(k, v);
  return server.send(std::move(request));
}

// "__Host-tarvo-remote=<id>" from a Set-Cookie value.
inline std::string cookie_pair(const std::string& set_cookie) {
  return set_cookie.substr(0, set_cookie.find(';'));
}

}  // namespace tarvo::web_api::test
