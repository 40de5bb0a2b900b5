/*
 * Answers front-end requests in two stages. serve_web_file first judges the requested path as
 * plain text and reduces it to a relative name, then hands the disk work to read_web_file through
 * run_blocking, so the coroutine itself opens no file. read_web_file resolves links, compares the
 * result with the canonical root and returns the bytes along with the facts the headers depend on.
 * A refusal at either stage ends in the same bare 404, which doesn't tell the client which check
 * failed. The health answer touches no disk and depends only on the origin check.
 */
#include "web_api/http/static_files.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "common/async/run_blocking.h"
#include "common/json.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

net::ServerResponse not_found() {
  net::ServerResponse r;
  r.status = 404;
  return r;
}

// Matches "C:" as well as "c:rest": on Windows, joining such a name to the root replaces the root
// instead of extending it.
bool is_drive_component(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

// Whether `inner` lies in `root`, both canonical, compared component by component.
bool is_within(const fs::path& root, const fs::path& inner) {
  // Components, not characters: with root /srv/web, the file /srv/web2/a shares the text prefix
  // but differs at "web2". The root itself counts as inside.
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *r != *i) return false;
  return true;
}

struct Served {
  // The path as chosen, before links are resolved, so the content type follows the requested name
  // and not a link's target.
  fs::path file;
  std::string bytes;
  bool has_gzip = false;  // a "<name>.gz" lies beside the file
  bool gzipped = false;   // `bytes` are that sibling's
};

// Binary mode keeps Windows from translating line endings. An empty file gives an empty string,
// which is distinct from nullopt.
std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Resolves and reads on a blocking thread: nullopt for every refusal or failure.
std::optional<Served> read_web_file(const fs::path& root, const std::string& relative, bool fallback_allowed,
                                    bool gzip_accepted) {
  std::error_code ec;
  // Both sides of is_within have to be canonical: a root that is itself reached through a link
  // would otherwise not match its own files. A root that doesn't exist fails here.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = root / relative;
  fs::path chosen;
  // A directory or a lookup error counts as "no regular file", so a name that matches a folder
  // also goes to the fallback.
  if (fs::is_regular_file(candidate, ec)) {
    chosen = candidate;
  } else if (fallback_allowed) {
    chosen = root / "index.html";
  } else {
    return std::nullopt;
  }
  // Links are followed here, so a link inside the root to a file outside it yields a path that
  // is_within refuses. The index.html of the fallback passes through the same check.
  const fs::path real = fs::canonical(chosen, ec);
  if (ec || !is_within(canonical_root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  // The compressed sibling is held to the same rules as the file: a regular file inside the root.
  fs::path sibling = real;
  sibling += ".gz";
  std::optional<fs::path> gz;
  if (fs::is_regular_file(sibling, ec)) {
    const fs::path real_gz = fs::canonical(sibling, ec);
    if (!ec && is_within(canonical_root, real_gz) && fs::is_regular_file(real_gz, ec)) gz = real_gz;
  }
  if (gz && gzip_accepted) {
    // An unreadable sibling is no failure: control goes on to the plain file, still reported with
    // has_gzip set.
    if (auto bytes = read_whole(*gz)) return Served{chosen, std::move(*bytes), true, true};
  }
  auto bytes = read_whole(real);
  if (!bytes) return std::nullopt;
  return Served{chosen, std::move(*bytes), gz.has_value(), false};
}

}  // namespace

std::string_view app_version() { return TARVO_VERSION; }

bool accepts_gzip(std::string_view accept_encoding) {
  // Kept apart until the whole list is read, because an explicit gzip entry outranks "*" wherever
  // it stands: "gzip;q=0, *" leaves gzip false and any true, and the result is false.
  std::optional<bool> gzip, any;
  for (std::string_view rest = accept_encoding; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = lower_trimmed(item.substr(0, semi));
    bool allowed = true;
    for (std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
         !params.empty();) {
      auto next = params.find(';');
      std::string param = lower_trimmed(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (!param.starts_with("q=")) continue;
      // A weight of zero ("0", "0.", "0.000") refuses the coding; anything else lets it through.
      std::string_view q = std::string_view(param).substr(2);
      // "0.5" contains a 5 and passes, while "0.000" is nothing but zeros and dots. An empty
      // weight doesn't start with 0, so it passes too.
      allowed = !(q.starts_with('0') && q.find_first_not_of("0.", 0) == std::string_view::npos);
    }
    // The two spellings are joined by "or": "gzip;q=0, x-gzip" ends up true.
    if (coding == "gzip" || coding == "x-gzip") gzip = gzip.value_or(false) || allowed;
    else if (coding == "*") any = allowed;
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

std::string_view web_content_type(const fs::path& file) {
  // substr(1) on an empty extension would throw, hence the test. A name ending in a dot gives an
  // empty `ext` and the default type.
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
                                                std::string requested_path, bool gzip_accepted) {
  if (!state->web_root) co_return not_found();
  if (requested_path.find('\\') != std::string::npos) co_return not_found();
  // A NUL would cut the name short at the system call.
  if (requested_path.find('\0') != std::string::npos) co_return not_found();
  // Leading slashes have to go, since joining an absolute path to the root would discard the root.
  std::string_view rest = requested_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  bool first = true;
  for (std::string_view r = rest; !r.empty();) {
    auto slash = r.find('/');
    auto component = r.substr(0, slash);
    // Whole components are compared, so "a..b" passes. A drive matters only in first place, where
    // the join would replace the root.
    if (component == ".." || (first && is_drive_component(component))) co_return not_found();
    first = false;
    if (slash == std::string_view::npos) break;
    r.remove_prefix(slash + 1);
  }
  // g++ 12 miscompiles conditional temporaries inside coroutines: plain assignments only.
  std::string relative(rest);
  if (relative.empty()) relative = "index.html";
  // Only the last component's extension counts: "v1.2/settings" may fall back, while a missing
  // "app.js" stays a 404 instead of returning a page as a script.
  const bool fallback = !fs::path(relative).has_extension() && !requested_path.starts_with("api/");
  fs::path root = *state->web_root;
  // Captures copies, so the blocking thread reads nothing from the coroutine's frame.
  auto read = [root, relative, fallback, gzip_accepted]() -> Result<std::optional<Served>> {
    return read_web_file(root, relative, fallback, gzip_accepted);
  };
  auto served = co_await async::run_blocking(std::move(read));
  // The outer test catches a failed run, the inner one a refusal by read_web_file.
  if (!served || !*served) co_return not_found();
  net::ServerResponse r;
  r.status = 200;
  r.headers.add("content-type", std::string(web_content_type((*served)->file)));
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("referrer-policy", "no-referrer");
  r.headers.add("content-security-policy", std::string(kContentSecurityPolicy));
  // Holds for the fallback too, whose file is index.html. A browser may store the page but has to
  // revalidate it before reuse.
  if ((*served)->file.extension() == ".html") r.headers.add("cache-control", "no-cache");
  if ((*served)->has_gzip) r.headers.add("vary", "accept-encoding");
  if ((*served)->gzipped) r.headers.add("content-encoding", "gzip");
  r.body = std::move((*served)->bytes);
  co_return r;
}

net::ServerResponse get_health(const WebServerState& state, const net::HttpHeaders& request_headers) {
  if (!is_trusted_origin(request_headers, state))
    return error_message_response(403, state, request_headers, "origin forbidden");
  // The body never changes while the program runs: rendered once, copied per answer.
  static const std::string body = [] {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["status"] = "ok";
    value["transport"] = "http";
    value["version"] = std::string(app_version());
    return to_json_text(value);
  }();
  auto r = cors_status_response(200, state, request_headers, body);
  r.headers.set("content-type", "application/json");
  return r;
}

}  // namespace tarvo::web_api
