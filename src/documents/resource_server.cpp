/*
 * Answers preview requests by turning a token and a relative path into file bytes with restrictive
 * headers. The route handler decodes both parameters and passes them to serve_preview_resource,
 * which asks the registry for the target and then checks the path text. A folder target is
 * resolved on disk and must stay below its root, while a single-file target only compares names.
 * Resolving and reading go through run_blocking, away from the coroutine. The loopback server
 * wraps this in a router and runs until its stop signal.
 */
#include "documents/resource_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "documents/preview_capabilities.h"
#include "logging/logging.h"
#include "net/router.h"
#include "platform/files.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::runtime::preview::resource_server";

net::ServerResponse not_found() {
  net::ServerResponse response;
  response.status = 404;
  return response;
}

// Splits at both separators and keeps empty parts: "a//b" gives "a", "", "b". The loop runs one
// step past the end to add the last part, so even an empty path yields one part and front() is
// valid. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Takes the last extension without its dot, in lower case: "page.HTML" gives "html", "a.tar.gz"
// gives "gz", and a name without an extension gives an empty string.
std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return unicode::ascii_lower(ext);
}

// A canonical path below `root`, compared component by component.
bool is_within(const fs::path& root, const fs::path& candidate) {
  // Comparing whole components keeps /srv/ab out of /srv/a, which a plain string prefix test would
  // let in. The root itself passes here; the regular-file test in resolve_in_directory refuses it.
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

std::optional<fs::path> resolve_in_directory(const fs::path& root, const std::string& relative) {
  std::string joined = relative;
  // Backslashes become separators here because the path check splits at them too; both steps must
  // see the same components.
  std::replace(joined.begin(), joined.end(), '\\', '/');
  std::error_code ec;
  // An absolute right-hand side would replace `root` in this join, which is why
  // preview_relative_path_allowed must have refused a leading separator first. Canonicalising
  // follows links, so a link inside the folder that leads elsewhere fails the is_within test.
  fs::path canonical = fs::canonical(root / joined, ec);
  if (ec || !is_within(root, canonical)) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return canonical;
}

// Ends when the stop is sent or its sender is dropped.
async::Task<void> wait_for_stop(std::shared_ptr<async::OneshotReceiver<bool>> stop) {
  (void)co_await stop->receive();
}

}  // namespace

std::string_view preview_content_type(std::string_view extension) {
  const std::string ext = unicode::ascii_lower(extension);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  for (const auto& [known, type] : kTypes)
    if (known == ext) return type;
  // An extension not in the table, such as "txt", or none at all gets the generic binary type.
  return "application/octet-stream";
}

bool preview_relative_path_allowed(std::string_view path) {
  if (path.empty()) return false;
  const auto parts = split_components(path);
  // A leading separator is a root (and two of them a UNC prefix).
  if (parts.front().empty()) return false;
  const std::string_view first = parts.front();
  // Refuses a drive prefix such as "C:/x" or "c:x"; "1:x" passes, since a drive is a letter.
  if (first.size() >= 2 && first[1] == ':' &&
      ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z')))
    return false;
  // Only a whole ".." component counts: "a..b" passes, while "a/../b" is refused even though it
  // would stay inside the folder.
  return std::none_of(parts.begin(), parts.end(), [](std::string_view part) { return part == ".."; });
}

async::Task<net::ServerResponse> serve_preview_resource(std::shared_ptr<PreviewCapabilityRegistry> registry,
                                                        std::string method, std::string capability,
                                                        std::string path) {
  if (!registry) co_return not_found();
  // The lookup runs before the path check, so a known token moves to the back of the eviction
  // order even when the path is then refused.
  auto target = lookup_preview_capability(*registry, capability);
  if (!target || !preview_relative_path_allowed(path)) co_return not_found();

  fs::path file;
  if (const auto* folder = std::get_if<PreviewCapabilityTarget::Directory>(&target->value)) {
    // Root and path are captured by value, so the blocking work holds no reference into this
    // coroutine.
    auto resolve = [root = folder->root, path] { return resolve_in_directory(root, path); };
    auto resolved = co_await async::run_blocking(std::move(resolve));
    // There are two layers: the outer one tells whether the blocking call gave a result, the inner
    // one whether the path resolved to a file.
    if (!resolved || !*resolved) co_return not_found();
    file = std::move(**resolved);
  } else {
    const auto& single = std::get<PreviewCapabilityTarget::File>(target->value);
    // The requested path is only compared here and takes no part in opening the file.
    if (path != single.name) co_return not_found();
    file = single.path;
  }

  auto read = [file] { return platform::read_file_bytes(file); };
  auto bytes = co_await async::run_blocking(std::move(read));
  if (!bytes) co_return not_found();

  // The extension comes from the resolved file, not from the request: a link "a.txt" to "b.html"
  // is typed and sandboxed as HTML.
  const std::string extension = extension_of(file);
  net::ServerResponse response;
  response.status = 200;
  response.headers.set("content-type", std::string(preview_content_type(extension)));
  response.headers.set("cache-control", "no-store");
  // A sandboxed page has an opaque origin, so its own fonts and module scripts count as
  // cross-origin and need this header to load.
  response.headers.set("access-control-allow-origin", "*");
  response.headers.set("x-content-type-options", "nosniff");
  // Served from the API's own origin, a page's scripts would pass its origin check; the sandbox gives the
  // page an opaque origin while its scripts and relative resources keep working.
  if (extension == "htm" || extension == "html" || extension == "svg")
    response.headers.set("content-security-policy", "sandbox allow-scripts");
  // The file is read for HEAD as well, so an unreadable file gives 404 for both methods.
  if (method != "HEAD") response.body = std::move(*bytes);
  co_return response;
}

async::Task<void> run_preview_resource_server(async::OneshotReceiver<bool> stop, net::TcpListener listener,
                                              std::shared_ptr<PreviewCapabilityRegistry> registry) {
  net::Router router;
  // The lambda is no coroutine itself: it returns the task, whose by-value parameters keep the
  // registry and strings alive after the request is gone.
  auto serve = [registry](net::ServerRequest request) -> async::Task<net::ServerResponse> {
    std::string capability;
    std::string path;
    for (const auto& [name, value] : request.params) {
      // Decoding comes before the path check, so "%2e%2e" is judged as "..". A missing parameter
      // stays empty, and an empty path is refused.
      if (name == "capability") capability = net::percent_decode(value);
      if (name == "path") path = net::percent_decode(value);
    }
    return serve_preview_resource(registry, std::move(request.method), std::move(capability),
                                  std::move(path));
  };
  if (auto bound = router.route(kLoopbackPreviewRoute, "GET", serve); !bound) {
    TLOG_ERROR(kTarget, "[local-preview] failed to initialize loopback listener: {}",
               bound.error().full_text());
    co_return;
  }
  // std::function needs a copyable callable; the shared pointer provides that, with all copies
  // waiting on one receiver.
  auto receiver = std::make_shared<async::OneshotReceiver<bool>>(std::move(stop));
  std::function<async::Task<void>()> until = [receiver] { return wait_for_stop(receiver); };
  // On loopback every account of the machine reaches the port: only the user's own programs are served.
  net::HttpServerOptions options;
  // The address must be read before the listener is moved into serve_http.
  const auto address = listener.local_address();
  options.own_account_peers_only =
      address && (address->starts_with("127.") || address->starts_with("[::1]:"));
  auto served = co_await net::serve_http(std::move(listener), router.handler(), std::move(until), options);
  if (!served)
    TLOG_ERROR(kTarget, "[local-preview] server stopped unexpectedly: {}", served.error().full_text());
}

}  // namespace tarvo::documents
