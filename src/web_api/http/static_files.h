#pragma once
// The built front end served from the web root (with the single-page application fallback for client-side
// routes), and the liveness probe /api/health.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "net/http_server.h"

namespace tarvo::web_api {

struct WebServerState;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* https://*; frame-src 'self' http://127.0.0.1:* "
    "https://*; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data: "
    "blob: http://127.0.0.1:* https:; font-src 'self' data:; worker-src 'self' blob:; media-src 'self' data: "
    "blob:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// The content type of a served file by its extension, compared exactly ("JS" is not "js").
std::string_view web_content_type(const std::filesystem::path& file);

// 200 with the file of the web root that `requested_path` (percent-decoded, without the leading "/") names,
// index.html for "" and for extension-less paths outside "api/" that name no file; 404 with an empty body
// for everything else (no web root, backslashes, ".." or drive components, links leading out of the root,
// unreadable files). When `gzip_accepted` and a regular file "<name>.gz" lies beside the chosen one (inside
// the root), its bytes are sent instead with "content-encoding: gzip"; either way a file with such a
// sibling is answered with "vary: accept-encoding", so caches keep the two apart.
async::Task<net::ServerResponse> serve_web_file(std::shared_ptr<const WebServerState> state,
                                                std::string requested_path, bool gzip_accepted = false);

// Whether an Accept-Encoding value (all of the header's lines, comma-joined) lets gzip through: "gzip",
// "x-gzip" or "*" with a weight above zero, unless gzip itself is weighted zero.
bool accepts_gzip(std::string_view accept_encoding);

// {"status":"ok","transport":"http","version":...} with Vary and the CORS headers of an allowed Origin;
// 403 "origin forbidden" for an Origin that is not trusted.
net::ServerResponse get_health(const WebServerState& state, const net::HttpHeaders& request_headers);

// The version text the health answer names: the build's.
std::string_view app_version();

}  // namespace tarvo::web_api
