/*
 * Keeps a folder of expert team templates in step with a cloud listing and reads the stored
 * snapshots back. A refresh needs a session key, fetches the listing, and then handles its items
 * one after the other: check the cached file, download if needed, verify, and replace the file.
 * Hashing, parsing and file work during a refresh run through run_blocking, while the coroutine
 * itself only waits for the network. The two sides share nothing but the files on disk, so listing
 * works without an account and shows whatever earlier refreshes left there.
 */
#include "server/catalogs/expert_team_templates/expert_team_catalog.h"
#include "common/not_signed_in.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "runtime/employee/store_files.h"
#include "runtime/employee/template_store.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::server::catalogs::expert_team_templates {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "app_lib::server::expert_team_templates";

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

bool same_digest(std::string_view actual, std::string_view expected) {
  // Hex digests may be written in either case, so "AB12" and "ab12" are equal here.
  return unicode::ascii_lower(actual) == unicode::ascii_lower(expected);
}

// True when the cached file may stay: no digest is listed, or the file's bytes still match it.
bool cached_file_current(const fs::path& file, const std::string& digest) {
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow a link. If the status cannot be
  // read, the file counts as absent and will be downloaded.
  if (!fs::exists(fs::symlink_status(file, ec))) return false;
  // With no digest to compare, presence is enough: such a version is not downloaded again while
  // its file exists.
  if (blank(digest)) return true;
  auto bytes = storage::read_file_bytes(file);
  return bytes && same_digest(sha256_hex(*bytes), digest);
}

// The checks of a downloaded body and its store, off the I/O thread (hashing, parsing, file work).
Status store_download(const fs::path& cache_root, const DesktopResourceItem& item, const std::string& body) {
  // Both checks come before any file work, so a rejected body leaves an already cached file as it
  // was.
  if (auto matched = check_manifest_digest(body, item.manifest_url, item.manifest_sha256); !matched)
    return matched;
  // This proves only that the body is JSON, not that it has the fields of a snapshot. A file of
  // another shape is stored and later skipped with a warning by list_expert_team_templates.
  if (auto parsed = parse_json(body); !parsed)
    return fail(Error("parsing expert team snapshot from " + item.manifest_url, parsed.error()));
  const fs::path target = expert_team_template_cache_path(cache_root, item.resource_id, item.version);
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail(runtime::employee::invalid_cache_path_error(target));
  std::error_code ec;
  // The writer below creates no folder, so the team's folder must exist first; one that is already
  // there is no error.
  fs::create_directories(folder, ec);
  if (ec) return fail(Error("creating " + folder.string(), Error::os(ec.message(), ec.value())));
  if (auto written = write_expert_team_template_file(target, body); !written)
    return fail(Error("writing " + target.string(), written.error()));
  return {};
}

// One listed version: kept (false), downloaded and stored (true), or the item's failure.
async::Task<Result<bool>> refresh_item(net::HttpClient client, fs::path cache_root, DesktopResourceItem item,
                                       std::chrono::milliseconds limit) {
  // Named before the await: g++ 12 mishandles a capturing lambda temporary inside a co_await.
  auto check = [cache_root, item] {
    return cached_file_current(expert_team_template_cache_path(cache_root, item.resource_id, item.version),
                               item.manifest_sha256);
  };
  auto current = co_await async::run_blocking(std::move(check));
  // Only a definite yes skips the download. If the check itself failed, the item is fetched as
  // though it were missing.
  if (current && *current) co_return false;

  auto request = net::HttpRequest::get(item.manifest_url);
  request.timeout = limit;
  auto stream = co_await net::async_open_stream(client, std::move(request));
  if (!stream) co_return fail(Error("GET " + item.manifest_url, stream.error()));
  const int status = stream->status();
  if (status < 200 || status > 299)
    co_return fail("manifest HTTP " + net::status_text(status) + " from " + item.manifest_url);
  std::string body;
  while (true) {
    auto chunk = co_await net::async_next_chunk(*stream);
    if (!chunk) co_return fail(Error("reading body from " + item.manifest_url, chunk.error()));
    // A chunk has three outcomes: an error, which discards what was read so far, an empty optional
    // at the end of the body, or more bytes to append.
    if (!*chunk) break;
    body += **chunk;
  }
  auto shared_body = std::make_shared<const std::string>(std::move(body));
  // Captures the body through a shared pointer, so copying the closure does not copy the download.
  auto store = [cache_root, item, shared_body] { return store_download(cache_root, item, *shared_body); };
  Status stored = co_await async::run_blocking(std::move(store));
  if (!stored) co_return fail(stored.error());
  co_return true;
}

}  // namespace

Status check_manifest_digest(std::string_view body, const std::string& manifest_url,
                             const std::string& manifest_sha256) {
  if (manifest_sha256.empty()) return {};
  // Hashes the bytes as received; parsing and writing them out again could change spacing or key
  // order and so the digest.
  const std::string actual = sha256_hex(body);
  if (!same_digest(actual, manifest_sha256))
    return fail("sha256 mismatch for " + manifest_url + ": expected " + manifest_sha256 + ", got " + actual);
  return {};
}

fs::path expert_team_templates_cache_dir(const fs::path& data_home) {
  return data_home / "expert-team-templates-cache";
}

fs::path expert_team_template_cache_path(const fs::path& cache_root, std::string_view resource_id,
                                         std::string_view version) {
  // The cache check and the store both take their path from here, so they agree on the file.
  // ".json" is appended rather than set with replace_extension, which would turn a version "1.2"
  // into "1.json".
  return cache_root / runtime::employee::safe_path_segment(resource_id) /
         (runtime::employee::safe_path_segment(version) + ".json");
}

Status write_expert_team_template_file(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  // += extends the file name, where / would add a path component. The temporary file thus lies
  // beside its target, and its extension ".tmp" keeps the listing from picking up a half-written
  // one.
  temporary += ".tmp";
  return storage::write_replacing(target, temporary, bytes);
}

std::vector<ExpertTeamTemplateSnapshot> list_expert_team_templates(const fs::path& cache_root) {
  std::vector<ExpertTeamTemplateSnapshot> out;
  std::error_code ec;
  fs::directory_iterator teams(cache_root, ec);
  if (ec) return out;
  for (fs::directory_iterator end; teams != end; teams.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Links to folders are not followed: only what the cache itself holds is listed.
    if (!fs::is_directory(teams->symlink_status(type_ec))) continue;
    // A separate error code for each team folder: one that cannot be opened or read to the end
    // does not stop the scan of the others.
    std::error_code list_ec;
    fs::directory_iterator files(teams->path(), list_ec);
    if (list_ec) continue;
    for (fs::directory_iterator files_end; files != files_end; files.increment(list_ec)) {
      if (list_ec) break;
      const fs::path file = files->path();
      if (file.extension() != ".json") continue;
      auto text = runtime::employee::read_utf8_file(file);
      if (!text) {
        TLOG_WARN(kLogTarget, "[expert_team_template_catalog] reading {}", file.string());
        continue;
      }
      auto snapshot = deserialize_ExpertTeamTemplateSnapshot(*text);
      if (!snapshot) {
        TLOG_WARN(kLogTarget, "[expert_team_template_catalog] parsing {}", file.string());
        continue;
      }
      out.push_back(std::move(*snapshot));
    }
  }
  // Directory order is unspecified, so sorting gives callers a steady order. Versions compare as
  // text, not as numbers: "10" comes before "9".
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.team_id, a.version) < std::tie(b.team_id, b.version);
  });
  return out;
}

async::Task<Result<std::uint32_t>> refresh_expert_team_templates(ExpertTeamSyncOptions options) {
  if (!options.auth) co_return fail(kNotSignedInText);
  auto key = co_await options.auth->get_session_key();
  // Ends the refresh before any request is sent, and passes on the key's own message without a
  // prefix.
  if (!key) co_return fail(key.error().message());

  net::HttpClient client;
  const std::string url = auth::resolve_cloud_base_urls(options.beta_build).tenant +
                          "/v1/desktop-resources?types=expert_team_template";
  auto request = net::HttpRequest::get(url);
  request.bearer(*key);
  request.timeout = options.listing_limit;
  auto response = co_await net::async_send(client, std::move(request));
  if (!response) co_return fail("Network error: " + response.error().message());
  if (!response->is_success())
    co_return fail("API error (" + response->status_text() + "): " + response->text());

  // The body is moved out only now, after the error branch above has had its chance to quote it.
  // From here on `response` no longer holds the text.
  auto body = std::make_shared<const std::string>(std::move(response->body));
  auto decode_listing = [body] { return deserialize_DesktopResourceResponse(*body); };
  auto listing = co_await async::run_blocking(std::move(decode_listing));
  if (!listing) co_return fail(Error("error decoding response body", listing.error()));

  std::uint32_t count = 0;
  const fs::path cache_root = expert_team_templates_cache_dir(options.data_home);
  for (auto& item : listing->data) {
    // An item lacking an id, a version or an address has no cache path or nothing to fetch; it is
    // passed over without a warning.
    if (blank(item.resource_id) || blank(item.version) || blank(item.manifest_url)) continue;
    // Built before the item is moved into refresh_item, because the warning below still needs the
    // name.
    const std::string label = item.resource_id + "@" + item.version;
    auto stored = co_await refresh_item(client, cache_root, std::move(item), options.download_limit);
    // A failure costs only this item. The count rises just for files written: with five items,
    // three of them current and one failing, the result is 1.
    if (!stored)
      TLOG_WARN(kLogTarget, "[expert_team_template_refresh] {}: {}", label, stored.error().message());
    else if (*stored)
      ++count;
  }
  co_return count;
}

}  // namespace tarvo::server::catalogs::expert_team_templates
