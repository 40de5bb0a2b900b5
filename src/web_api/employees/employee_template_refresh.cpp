/*
 * Keeps a local cache of employee templates in step with the operations service's catalog and
 * lists what the cache holds. A refresh fetches the catalog, then takes its entries one after
 * another: each asks for the template's manifest, which decides whether the cached snapshot is
 * served or the package is downloaded and written. A failed catalog ends the refresh, while a
 * failed template is logged and skipped. Listing uses the disk alone and reads it on the calling
 * thread, unlike the refresh, which hands its cache reads and writes to run_blocking.
 */
#include "web_api/employees/employee_template_refresh.h"

#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/path_text.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "runtime/employee/template_fetch.h"
#include "runtime/employee/template_snapshot_cache.h"
#include "server/catalogs/expert_team_templates/expert_team_template.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace employee = runtime::employee;

namespace {

constexpr const char* kLogTarget = "app_lib::web_api";

// The operations service's answer envelope; `data` stays a raw value for the caller's reading.
struct OpsEnvelope {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // none when absent
};

// A strict read: a key given twice, a code beyond 32 bits or a message that is no text is no envelope.
std::optional<OpsEnvelope> decode_ops_envelope(std::string_view body) {
  auto value = parse_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  OpsEnvelope envelope;
  // A missing code or message keeps its default, so {} is a valid envelope with code 0, an empty
  // message and no data.
  if (auto it = value->find("code"); it != value->end()) {
    if (!it->is_number_integer()) return std::nullopt;
    const auto code = it->get<std::int64_t>();
    // Unsigned values need their own test, because reading a large one as signed wraps it:
    // 18446744073709551615 becomes -1 and would pass the range check below.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    envelope.code = static_cast<std::int32_t>(code);
  }
  if (auto it = value->find("message"); it != value->end()) {
    if (!it->is_string()) return std::nullopt;
    envelope.message = it->get<std::string>();
  }
  // A key holding null is kept as a JSON null, distinct from an absent key, which is why callers
  // test for both.
  if (auto it = value->find("data"); it != value->end()) envelope.data = std::move(*it);
  return envelope;
}

std::string ops_failure(const OpsEnvelope& envelope) {
  return "ops returned code=" + std::to_string(envelope.code) + " message=" + envelope.message;
}

// The body of a GET within the ops limit; the status text for the caller's own message when not 2xx.
struct OpsAnswer {
  int status = 0;
  std::string body;
};
// Fails only when no response came back. Any HTTP status, a 404 or 500 included, is returned as an
// answer, so callers must check it before reading the body.
async::Task<Result<OpsAnswer>> ops_get(net::HttpClient client, std::string url) {
  auto request = net::HttpRequest::get(url);
  request.timeout = kOpsRequestLimit;
  auto response = co_await net::async_send(client, std::move(request));
  if (!response) co_return fail(Error("GET " + url, response.error()));
  co_return OpsAnswer{response->status(), std::move(response->body)};
}

bool success_status(int status) { return status >= 200 && status <= 299; }

async::Task<Result<server::catalogs::expert_team_templates::RemoteManifest>> fetch_template_manifest(net::HttpClient client,
                                                                    std::string ops_base,
                                                                    std::string template_id) {
  // The id is encoded as a single path segment, so a slash inside it cannot add a level to the
  // URL.
  const std::string url =
      ops_base + "/api/public/employee-templates/" + percent_encode_segment(template_id) + "/manifest";
  auto answer = co_await ops_get(client, url);
  if (!answer) co_return fail(answer.error());
  if (!success_status(answer->status))
    co_return fail("manifest HTTP " + net::status_text(answer->status) + " from " + url);
  auto envelope = decode_ops_envelope(answer->body);
  std::optional<server::catalogs::expert_team_templates::RemoteManifest> manifest;
  // Data is decoded before the code is judged, so an envelope with data that does not decode is
  // reported as a decoding failure whatever its code. Null data leaves the manifest unset for the
  // checks below.
  if (envelope && envelope->data && !envelope->data->is_null()) {
    auto decoded = decode<server::catalogs::expert_team_templates::RemoteManifest>(*envelope->data);
    if (!decoded) co_return fail("decoding manifest envelope for " + template_id);
    manifest = std::move(*decoded);
  }
  if (!envelope) co_return fail("decoding manifest envelope for " + template_id);
  // A non-zero code is reported ahead of missing data, so the service's own message is not hidden
  // by the "empty data" text.
  if (envelope->code != 0) co_return fail(ops_failure(*envelope) + " for " + template_id);
  if (!manifest) co_return fail("empty data in manifest envelope for " + template_id);
  co_return std::move(*manifest);
}

async::Task<std::optional<employee::TemplateSnapshot>> load_cached(fs::path cache, std::string template_id,
                                                                   std::string version) {
  auto load = [cache, template_id, version] {
    return employee::load_template_snapshot(cache, template_id, version);
  };
  auto loaded = co_await async::run_blocking(std::move(load));
  // A failed blocking call reads as nothing cached; callers then return the reason that sent them
  // to the cache.
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

}  // namespace

async::Task<Result<std::vector<EmployeeTemplateCatalogEntry>>> fetch_employee_template_catalog(
    net::HttpClient client, std::string ops_base) {
  const std::string url = ops_base + "/api/public/employee-templates";
  auto answer = co_await ops_get(client, url);
  if (!answer) co_return fail(answer.error());
  if (!success_status(answer->status))
    co_return fail("catalog HTTP " + net::status_text(answer->status) + " from " + url);
  auto envelope = decode_ops_envelope(answer->body);
  if (!envelope) co_return fail("decoding catalog envelope");
  // With code 0, absent or null data is an empty catalog and not an error; any other value has to
  // be an array.
  const bool no_data = !envelope->data || envelope->data->is_null();
  if (!no_data && !envelope->data->is_array()) co_return fail("decoding catalog envelope");
  if (envelope->code != 0) co_return fail(ops_failure(*envelope));
  std::vector<EmployeeTemplateCatalogEntry> entries;
  if (no_data) co_return entries;
  for (const auto& element : *envelope->data) {
    // An unusable element is left out without failing the rest:
    // [{"template_id":"a","version":"1"},{"template_id":"b"}] yields the single entry a.
    if (!element.is_object()) continue;
    auto id = element.find("template_id");
    auto version = element.find("version");
    if (id == element.end() || version == element.end() || !id->is_string() || !version->is_string())
      continue;
    entries.push_back({id->get<std::string>(), version->get<std::string>()});
  }
  co_return entries;
}

async::Task<Result<EnsuredTemplate>> ensure_template_cached(net::HttpClient client, std::string ops_base,
                                                            fs::path cache, std::string template_id,
                                                            std::string version) {
  // The manifest is asked for even when the version may be cached, because it supplies the digest
  // that the cached copy is checked against.
  auto manifest = co_await fetch_template_manifest(client, ops_base, template_id);
  if (!manifest) {
    // The service being away is no reason to lose what the cache already serves.
    auto cached = co_await load_cached(cache, template_id, version);
    if (cached) co_return EnsuredTemplate{std::move(*cached), false};
    co_return fail(manifest.error());
  }
  // The manifest describes only the latest version. If the catalog asks for 1.2 while the manifest
  // says 1.3, a cached 1.2 is served, and without one the call fails rather than storing 1.3 under
  // the wrong request.
  if (manifest->latest_version != version) {
    auto cached = co_await load_cached(cache, template_id, version);
    if (cached) co_return EnsuredTemplate{std::move(*cached), false};
    co_return fail("cache miss for " + template_id + "@" + version + ", but OPS latest is " +
                   manifest->latest_version + "; fetching historical versions is not supported yet");
  }
  auto check = [cache, template_id, version,
                digest = manifest->package_sha256]() -> std::optional<employee::TemplateSnapshot> {
    // The version alone does not make the cached copy current; it is checked with the manifest's
    // digest too. A failed check, like a load that yields nothing, leads on to the download.
    if (!employee::is_template_snapshot_cached(cache, template_id, version, digest)) return std::nullopt;
    return employee::load_template_snapshot(cache, template_id, version);
  };
  auto current = co_await async::run_blocking(std::move(check));
  if (current && *current) co_return EnsuredTemplate{std::move(**current), false};

  auto fetched =
      co_await employee::fetch_template_snapshot(client, manifest->package_url, manifest->package_sha256);
  if (!fetched) co_return fail(fetched.error());
  // Shared so that the blocking write and this coroutine use one snapshot, which is still needed
  // for the return value after the write.
  auto snapshot = std::make_shared<const employee::TemplateSnapshot>(std::move(*fetched));
  auto write = [cache, snapshot] { return employee::write_template_snapshot(cache, *snapshot); };
  auto written = co_await async::run_blocking(std::move(write));
  // A snapshot that could not be written is not returned either, so a downloaded flag of true
  // means the cache write succeeded.
  if (!written) co_return fail(written.error());
  co_return EnsuredTemplate{*snapshot, true};
}

// Returns the number of templates downloaded, not the size of the catalog: with five entries,
// three served from the cache and one skipped, the result is 1.
async::Task<Result<std::uint64_t>> refresh_employee_templates(fs::path data_home, bool beta_build) {
  const fs::path cache = employee::employee_template_cache_root(data_home);
  auto built = net::HttpClient::build({});
  if (!built) co_return fail(Error(built.error().message()));
  net::HttpClient client = std::move(*built);
  const std::string ops_base = auth::resolve_cloud_base_urls(beta_build).ops;
  auto catalog = co_await fetch_employee_template_catalog(client, ops_base);
  if (!catalog) co_return fail(catalog.error());
  std::uint64_t written = 0;
  for (const auto& entry : *catalog) {
    // Each manifest resolves the base again: a development override changed meanwhile applies at once.
    const std::string base = auth::resolve_cloud_base_urls(beta_build).ops;
    auto ensured = co_await ensure_template_cached(client, base, cache, entry.template_id, entry.version);
    // One template's failure must not cost the others their update, so the loop goes on and the
    // entry is left out of the count.
    if (!ensured) {
      TLOG_WARN(kLogTarget, "[web-api] employee template refresh skipped {}@{}: {}", entry.template_id,
                entry.version, ensured.error().message());
      continue;
    }
    if (ensured->downloaded) ++written;
  }
  co_return written;
}

std::vector<employee::TemplateSnapshot> list_employee_templates(const fs::path& cache) {
  // Keyed by template id, which leaves one snapshot for each id and returns the list in id order.
  std::map<std::string, employee::TemplateSnapshot> by_id;
  std::error_code ec;
  fs::directory_iterator folders(cache, ec);
  // A cache folder that cannot be opened, for instance because it does not exist yet, gives an
  // empty list.
  if (ec) return {};
  for (fs::directory_iterator end; folders != end; folders.increment(ec)) {
    if (ec) break;
    // Errors on a single folder have their own codes, so they skip that folder without ending the
    // outer scan.
    std::error_code type_ec;
    if (!folders->is_directory(type_ec) || type_ec) continue;
    std::error_code list_ec;
    fs::directory_iterator files(folders->path(), list_ec);
    if (list_ec) continue;
    std::optional<employee::TemplateSnapshot> winner;
    for (; files != end; files.increment(list_ec)) {
      if (list_ec) break;
      if (files->path().extension() != ".json") continue;
      auto snapshot = employee::read_template_snapshot_file(files->path());
      if (!snapshot) continue;
      // The comparison is strict, so of two files with equal versions the one read first stays.
      // Files that cannot be read as a snapshot have already been passed over.
      if (!winner || employee::compare_template_versions(snapshot->version, winner->version) > 0)
        winner = std::move(*snapshot);
    }
    if (!winner) continue;
    // The key is the id inside the snapshot, not the folder's name, so two folders may meet here
    // and the higher version wins. The winner is copied in, not moved, because the comparison
    // below still reads it.
    auto [it, inserted] = by_id.try_emplace(winner->template_id, *winner);
    if (!inserted && employee::compare_template_versions(winner->version, it->second.version) > 0)
      it->second = std::move(*winner);
  }
  std::vector<employee::TemplateSnapshot> out;
  out.reserve(by_id.size());
  for (auto& [id, snapshot] : by_id) out.push_back(std::move(snapshot));
  return out;
}

}  // namespace tarvo::web_api
