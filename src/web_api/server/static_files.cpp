/*
 * Serves the web app's files from a configured root folder and answers the health check. A
 * requested path is first judged by its text, then resolved and read through run_blocking, where
 * the real location must still lie under the root. Refusals and read failures end in the same bare
 * 404, so the client does not learn which it was. A path without an extension that matches no file
 * can get index.html instead, which lets the app handle its own routes.
 */
#include "web_api/server/static_files.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "common/async/run_blocking.h"
#include "common/json.h"
#include "web_api/server/api_error.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

net::ServerResponse not_found() {
  net::ServerResponse r;
  r.status = 404;
  return r;
}

// "C:" and "c:x" both match. On Windows, joining the root with such a path can replace the root
// instead of extending it.
bool is_drive_component(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

// Whether `inner` lies in `root`, both canonical, compared component by component.
bool is_within(const fs::path& root, const fs::path& inner) {
  // With root /srv/web, the path /srv/web2/a is refused because "web2" differs from "web"; a plain
  // text prefix test would accept it. The root itself counts as inside.
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *r != *i) return false;
  return true;
}

// The path here is the one chosen under the root before links were resolved, so the content type
// follows the requested name and not a link's target.
struct Served {
  fs::path file;
  std::string bytes;
};

// Resolves and reads on a blocking thread: nullopt for every refusal or failure.
std::optional<Served> read_web_file(const fs::path& root, const std::string& relative, bool fallback_allowed) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = root / relative;
  fs::path chosen;
  if (fs::is_regular_file(candidate, ec)) {
    chosen = candidate;
  } else if (fallback_allowed) {
    chosen = root / "index.html";
  } else {
    return std::nullopt;
  }
  // Resolves symbolic links before the containment test: a link inside the root that points
  // outside gets an outside path here and is refused. The type is tested again because the
  // index.html fallback has not been checked yet.
  const fs::path real = fs::canonical(chosen, ec);
  if (ec || !is_within(canonical_root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return Served{chosen, std::move(bytes)};
}

}  // namespace

std::string_view app_version() { return TARVO_VERSION; }

std::string_view web_content_type(const fs::path& file) {
  // The extension comes with its dot, which substr(1) removes; a name ending in a bare dot gives
  // an empty text and so the default type. The comparisons below are case-sensitive.
  const std::string ext = file.has_extension() ? file.extension().string().substr(1) : std::string();
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

async::Task<net::ServerResponse> serve_web_file(std::shared_ptr<const WebServerState> state,
                                                std::string requested_path) {
  if (!state->web_root) co_return not_found();
  // Windows treats a backslash as a separator, but the loop below splits at '/' alone and would
  // see "a\..\b" as one harmless name.
  if (requested_path.find('\\') != std::string::npos) co_return not_found();
  // A NUL would cut the name short at the system call.
  if (requested_path.find('\0') != std::string::npos) co_return not_found();
  // Leading slashes are dropped next, because joining the root with an absolute path would discard
  // the root.
  std::string_view rest = requested_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  bool first = true;
  // Whole components are compared: "a/../b" is refused at its second component, while "a..b"
  // passes as an ordinary name. The drive test applies to the first component alone.
  for (std::string_view r = rest; !r.empty();) {
    auto slash = r.find('/');
    auto component = r.substr(0, slash);
    if (component == ".." || (first && is_drive_component(component))) co_return not_found();
    first = false;
    if (slash == std::string_view::npos) break;
    r.remove_prefix(slash + 1);
  }
  // g++ 12 miscompiles conditional temporaries inside coroutines: plain assignments only.
  std::string relative(rest);
  if (relative.empty()) relative = "index.html";
  // "runs/42" may fall back to the app page, but a missing "app.js" gives 404, so the browser does
  // not receive HTML where it expects a script.
  const bool fallback = !fs::path(relative).has_extension() && !requested_path.starts_with("api/");
  fs::path root = *state->web_root;
  auto read = [root, relative, fallback]() -> Result<std::optional<Served>> {
    return read_web_file(root, relative, fallback);
  };
  auto served = co_await async::run_blocking(std::move(read));
  // The outer result covers a failure of the blocking call itself, the inner optional a refused or
  // unreadable file.
  if (!served || !*served) co_return not_found();
  net::ServerResponse r;
  r.status = 200;
  r.headers.add("content-type", std::string(web_content_type((*served)->file)));
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("referrer-policy", "no-referrer");
  r.headers.add("content-security-policy", std::string(kContentSecurityPolicy));
  // Browsers may store the page but must revalidate it before reuse, so a changed page is noticed.
  // The test uses the served file, so it also covers the fallback.
  if ((*served)->file.extension() == ".html") r.headers.add("cache-control", "no-cache");
  r.body = std::move((*served)->bytes);
  co_return r;
}

net::ServerResponse get_health(const WebServerState& state, const net::HttpHeaders& request_headers) {
  if (!is_trusted_origin(request_headers, state))
    return error_message_response(403, state, request_headers, "origin forbidden");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["status"] = "ok";
  body["transport"] = "http";
  body["version"] = std::string(app_version());
  auto r = cors_status_response(200, state, request_headers, to_json_text(body));
  // cors_status_response leaves the type unset, so it is added here.
  r.headers.set("content-type", "application/json");
  return r;
}

}  // namespace tarvo::web_api
