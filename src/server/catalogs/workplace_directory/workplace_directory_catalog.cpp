#include "server/catalogs/workplace_directory/workplace_directory_catalog.h"
#include "common/not_signed_in.h"

#include <cstdlib>
#include <utility>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/path_text.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "platform/file_times.h"
#include "runtime/employee/store_files.h"
#include "runtime/employee/template_fetch.h"
#include "runtime/employee/template_snapshot_cache.h"
#include "runtime/employee/template_store.h"
#include "server/catalogs/expert_team_templates/expert_team_catalog.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::server::catalogs::workplace_directory {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "app_lib::server::workplace_directory";
constexpr const char* kTag = "[workplace_directory_catalog]";

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

bool same_digest(std::string_view actual, std::string_view expected) {
  return unicode::ascii_lower(actual) == unicode::ascii_lower(expected);
}

// The catalog's cache write, each step named in its failure.
Status write_directory_cache(const fs::path& cache_dir, const std::string& lang,
                             const WorkplaceDirectoryResponse& catalog) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail("creating " + cache_dir.string());
  const fs::path file = workplace_directory_cache_file(cache_dir, lang);
  if (auto written = storage::write_atomic(file, workplace_directory_pretty_text(catalog)); !written)
    return fail("writing " + file.string());
  return {};
}

// An expert-team file may stay: no digest is listed, or its bytes still match.
bool expert_team_file_current(const fs::path& file, const std::string& digest) {
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec))) return false;
  if (blank(digest)) return true;
  auto bytes = storage::read_file_bytes(file);
  return bytes && same_digest(sha256_hex(*bytes), digest);
}

// The checks of a downloaded expert-team manifest and its store. Blocking (hashing, parsing, fsync).
Status store_expert_team_manifest(const fs::path& target, const WorkplaceDirectoryItem& item,
                                  const std::string& body) {
  if (auto matched = expert_team_templates::check_manifest_digest(body, item.manifest_url, item.manifest_sha256); !matched)
    return matched;
  if (auto parsed = parse_json(body); !parsed)
    return fail("parsing expert team snapshot from " + item.manifest_url);
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail(runtime::employee::invalid_cache_path_error(target));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("creating " + folder.string());
  if (auto written = storage::write_atomic(target, body); !written) return fail("writing " + target.string());
  return {};
}

// The rest of an answer's body; nothing when a chunk cannot be read.
async::Task<std::optional<std::string>> read_body(net::HttpStream& stream) {
  std::string body;
  while (true) {
    auto chunk = co_await net::async_next_chunk(stream);
    if (!chunk) co_return std::nullopt;
    if (!*chunk) break;
    body += **chunk;
  }
  co_return body;
}

async::Task<Status> prefetch_expert_team(net::HttpClient client, fs::path data_home,
                                         WorkplaceDirectoryItem item, std::chrono::milliseconds limit) {
  // Named by safe_path_segment, as the expert-team catalog names them, so both read and fill one file.
  const fs::path target = expert_team_templates::expert_team_template_cache_path(expert_team_templates::expert_team_templates_cache_dir(data_home),
                                                          item.resource_id, item.version);
  auto check = [target, digest = item.manifest_sha256] { return expert_team_file_current(target, digest); };
  auto current = co_await async::run_blocking(std::move(check));
  if (current && *current) co_return Status{};

  auto request = net::HttpRequest::get(item.manifest_url);
  request.timeout = limit;
  auto stream = co_await net::async_open_stream(client, std::move(request));
  if (!stream) co_return fail("GET " + item.manifest_url);
  if (!stream->head().is_success())
    co_return fail("manifest HTTP " + net::status_text(stream->status()) + " from " + item.manifest_url);
  auto read = co_await read_body(*stream);
  if (!read) co_return fail("reading body from " + item.manifest_url);
  auto body = std::make_shared<const std::string>(std::move(*read));
  auto store = [target, item, body] { return store_expert_team_manifest(target, item, *body); };
  Status stored = co_await async::run_blocking(std::move(store));
  co_return stored;
}

async::Task<Status> prefetch_employee(net::HttpClient client, fs::path data_home, WorkplaceDirectoryItem item,
                                      std::chrono::milliseconds limit) {
  const fs::path cache_root = runtime::employee::employee_template_cache_root(data_home);
  auto check = [cache_root, item] {
    return runtime::employee::is_template_snapshot_cached(cache_root, item.resource_id, item.version,
                                                          item.manifest_sha256);
  };
  auto cached = co_await async::run_blocking(std::move(check));
  if (cached && *cached) co_return Status{};

  auto snapshot = co_await runtime::employee::fetch_template_snapshot(client, item.manifest_url,
                                                                      item.manifest_sha256, limit);
  if (!snapshot) co_return fail(snapshot.error().message());
  if (snapshot->template_id != item.resource_id || snapshot->version != item.version)
    co_return fail("employee snapshot identity mismatch: directory " + item.resource_id + "@" + item.version +
                   ", snapshot " + snapshot->template_id + "@" + snapshot->version);
  auto write = [cache_root, snap = std::move(*snapshot)] {
    return runtime::employee::write_template_snapshot(cache_root, snap);
  };
  auto written = co_await async::run_blocking(std::move(write));
  if (!written) co_return fail(written.error().message());
  co_return Status{};
}

// One listed item into its snapshot cache; failures are logged and never end the load.
async::Task<void> prefetch_item(net::HttpClient client, fs::path data_home, WorkplaceDirectoryItem item,
                                std::chrono::milliseconds limit) {
  const bool expert = item.resource_type == "expert_team_template";
  const bool employee = item.resource_type == "employee_template";
  if (!expert && !employee) co_return;
  if (blank(item.resource_id) || blank(item.version) || blank(item.manifest_url)) co_return;
  const std::string label = item.resource_type + " " + item.resource_id + "@" + item.version;
  // Two statements, not a conditional expression around two awaits (g++ 12 mishandles that).
  Status done;
  if (expert) {
    done = co_await prefetch_expert_team(client, data_home, std::move(item), limit);
  } else {
    done = co_await prefetch_employee(client, data_home, std::move(item), limit);
  }
  if (!done)
    TLOG_WARN(kLogTarget, "{} snapshot cache failed for {}: {}", kTag, label, done.error().message());
}

// Either of the two steps of a load that a fallback may follow: the catalog, or the error text.
async::Task<DirectoryLoad> fetch_catalog(net::HttpClient client, WorkplaceDirectorySource source,
                                         std::string lang) {
  if (!source.auth) co_return tl::unexpected(std::string(kNotSignedInText));
  std::string key;
  if (source.keys) {
    auto bound = co_await source.keys->get_session_key();
    if (!bound) co_return tl::unexpected(bound.error().message());
    key = std::move(*bound);
  } else {
    auto current = co_await source.auth->get_session_key();
    if (!current) co_return tl::unexpected(current.error().message());
    key = std::move(*current);
  }

  const std::string url = workplace_directory_request_url(workplace_directory_base_url(source), lang);
  auto request = net::HttpRequest::get(url);
  request.bearer(key);
  request.timeout = source.request_limit;
  auto stream = co_await net::async_open_stream(client, std::move(request));
  if (!stream) co_return tl::unexpected("GET " + url);
  auto read = co_await read_body(*stream);
  if (!stream->head().is_success()) {
    // An error body that cannot be read counts as empty.
    const std::string text = read ? net::decode_text(*read, stream->head().charset()) : std::string();
    co_return tl::unexpected("API error (" + net::status_text(stream->status()) + "): " + text);
  }
  if (!read) co_return tl::unexpected("decoding workplace directory from " + url);

  auto body = std::make_shared<const std::string>(std::move(*read));
  auto decode = [body] { return decode_workplace_directory_bytes(*body); };
  auto catalog = co_await async::run_blocking(std::move(decode));
  if (!catalog) co_return tl::unexpected("decoding workplace directory from " + url);
  co_return std::move(*catalog);
}

}  // namespace

std::optional<std::string> tenant_base_from_environment() {
  const char* value = std::getenv("ZUVON_TENANT_BASE_URL");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string workplace_directory_base_url(const WorkplaceDirectorySource& source) {
  std::optional<std::string> override_base =
      source.tenant_base_override ? source.tenant_base_override() : std::nullopt;
  std::string base = override_base ? *override_base : auth::resolve_cloud_base_urls(source.beta_build).tenant;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string workplace_directory_request_url(std::string_view base, std::string_view lang) {
  return std::string(base) + "/v1/workplace-directory?types=employee_template,expert_team_template&lang=" +
         percent_encode_segment(lang);
}

fs::path workplace_directory_cache_dir(const fs::path& data_home) {
  return data_home / "workplace-directory-cache";
}

fs::path workplace_directory_cache_file(const fs::path& cache_dir, std::string_view lang) {
  return cache_dir / (percent_encode_segment(lang) + ".json");
}

std::optional<WorkplaceDirectoryResponse> read_cached_workplace_directory(const fs::path& cache_dir,
                                                                          std::string_view lang) {
  auto text = runtime::employee::read_utf8_file(workplace_directory_cache_file(cache_dir, lang));
  if (!text) return std::nullopt;
  auto catalog = decode_workplace_directory_text(*text);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

std::optional<std::chrono::system_clock::time_point> directory_cache_modified(const fs::path& file) {
  return platform::last_write_time(file);
}

bool is_directory_cache_fresh(std::chrono::system_clock::time_point modified,
                              std::chrono::system_clock::time_point now) {
  return modified <= now && now - modified < kDirectoryCacheFreshFor;
}

DirectoryLoad fall_back_to_cached_directory(const fs::path& cache_dir, const std::string& lang,
                                            const std::string& error) {
  auto cached = read_cached_workplace_directory(cache_dir, lang);
  if (!cached) return tl::unexpected(error);
  TLOG_WARN(kLogTarget, "{} remote load failed, using cached directory: {}", kTag, error);
  return std::move(*cached);
}

async::Task<DirectoryLoad> load_workplace_directory_catalog(WorkplaceDirectorySource source, std::string lang,
                                                            bool use_cache_on_failure) {
  const fs::path cache_dir = workplace_directory_cache_dir(source.data_home);
  // One client for this load and its downloads, without a client-wide limit.
  net::HttpClient client;
  auto fetched = co_await fetch_catalog(client, source, lang);
  if (!fetched) {
    if (!use_cache_on_failure) co_return tl::unexpected(fetched.error());
    auto fallback = [cache_dir, lang, error = fetched.error()] {
      return fall_back_to_cached_directory(cache_dir, lang, error);
    };
    auto answered = co_await async::run_blocking(std::move(fallback));
    if (!answered) co_return tl::unexpected(fetched.error());
    co_return std::move(*answered);
  }

  auto write = [cache_dir, lang, catalog = std::make_shared<const WorkplaceDirectoryResponse>(*fetched)] {
    return write_directory_cache(cache_dir, lang, *catalog);
  };
  Status written = co_await async::run_blocking(std::move(write));
  if (!written) TLOG_WARN(kLogTarget, "{} cache write failed: {}", kTag, written.error().message());

  for (const auto& item : fetched->items)
    co_await prefetch_item(client, source.data_home, item, source.snapshot_limit);
  co_return std::move(*fetched);
}

bool RefreshingDirectoryLanguages::insert(const std::string& lang) {
  std::lock_guard lock(mutex_);
  return languages_.insert(lang).second;
}

void RefreshingDirectoryLanguages::remove(const std::string& lang) {
  std::lock_guard lock(mutex_);
  languages_.erase(lang);
}

bool RefreshingDirectoryLanguages::contains(const std::string& lang) const {
  std::lock_guard lock(mutex_);
  return languages_.count(lang) != 0;
}

RefreshingDirectoryLanguages& refreshing_directory_languages() {
  static RefreshingDirectoryLanguages* set =
      new RefreshingDirectoryLanguages();  // lives as long as the process
  return *set;
}

async::Task<void> refresh_workplace_directory_task(WorkplaceDirectorySource source, std::string lang) {
  // The language leaves the set however the load ends, an abort included.
  struct Leave {
    std::string lang;
    ~Leave() { refreshing_directory_languages().remove(lang); }
  } leave{lang};
  auto loaded = co_await load_workplace_directory_catalog(std::move(source), lang, true);
  if (!loaded) TLOG_WARN(kLogTarget, "{} background refresh failed: {}", kTag, loaded.error());
}

}  // namespace tarvo::server::catalogs::workplace_directory
