#include "runtime/managed_runtimes/manager.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/environment.h"
#include "runtime/managed_runtimes/checksum.h"
#include "runtime/managed_runtimes/command_env.h"
#include "runtime/managed_runtimes/installer.h"
#include "runtime/managed_runtimes/resolver.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDiagTarget = "runtime";
constexpr std::string_view kDefaultCdnBase = "https://cdn.vostrand.com";

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string trimmed(const std::optional<std::string>& value) {
  if (!value || !unicode::is_valid_utf8(*value)) return {};
  return std::string(unicode::trim(*value));
}

json commands_json(const std::vector<std::string>& v) { return json(v); }

}  // namespace

RuntimeManifestConfig runtime_manifest_config_from_env() {
  return runtime_manifest_config_from(platform::env_var("VOSTRAND_RUNTIME_MANIFEST_URL"),
                                      platform::env_var("TARVO_RUNTIME_CDN_BASE_URL"));
}

RuntimeManifestConfig runtime_manifest_config_from(const std::optional<std::string>& manifest_url,
                                                   const std::optional<std::string>& cdn_base_url) {
  RuntimeManifestConfig config;
  std::string url = trimmed(manifest_url);
  if (url.empty()) {
    std::string base = trimmed(cdn_base_url);
    if (base.empty()) base = kDefaultCdnBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + std::string(kDefaultRuntimeManifestPath);
  }
  config.source = {RuntimeManifestSource::Kind::Url, url};
  return config;
}

void record_runtime_diagnostic(const ManagedRuntimeManager& manager, const std::string& event, RuntimeEventLevel level,
                               bool ok, json payload, const std::optional<std::string>& error) {
  const fs::path home = storage::registered_data_home_dir();
  if (home.empty() || home == ".") return;
  const auto& layout = manager.layout();
  if (payload.is_object()) {
    std::error_code ec;
    const fs::path pointer = runtime_current_pointer_name(layout);
    auto current = read_runtime_current_pointer(layout);
    const std::optional<std::string> version = current ? *current : std::nullopt;
    std::optional<fs::path> dir;
    if (version)
      if (auto d = runtime_version_field(layout, *version)) dir = *d;
    payload["currentPointerExists"] = fs::is_regular_file(fs::symlink_status(pointer, ec));
    payload["currentPointerValid"] = version.has_value();
    payload["currentVersion"] = version ? json(*version) : json(nullptr);
    payload["versionsDirectoryExists"] = fs::is_directory(runtime_versions_dir(layout), ec);
    payload["currentVersionDirectoryExists"] = dir && fs::is_directory(*dir, ec);
    payload["managedCliCommandsInCurrent"] = dir ? commands_json(list_managed_cli_commands(*dir)) : json::array();
    payload["processId"] = static_cast<std::uint64_t>(::getpid());
  }
  const std::string text = payload.dump();
  switch (level) {
    case RuntimeEventLevel::info:
      TLOG_INFO(kDiagTarget, "[runtime-diagnostic] event={} ok={} payload={}", event, ok ? "true" : "false", text);
      break;
    case RuntimeEventLevel::warn:
      TLOG_WARN(kDiagTarget, "[runtime-diagnostic] event={} ok={} payload={}", event, ok ? "true" : "false", text);
      break;
    case RuntimeEventLevel::error:
      TLOG_ERROR(kDiagTarget, "[runtime-diagnostic] event={} ok={} payload={} error={}", event, ok ? "true" : "false",
                 text, error.value_or(""));
      break;
  }
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry.level = level == RuntimeEventLevel::info   ? logging::telemetry::DiagnosticLevel::info
                : level == RuntimeEventLevel::warn ? logging::telemetry::DiagnosticLevel::warn
                                                   : logging::telemetry::DiagnosticLevel::error;
  entry.ok = ok;
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  if (error) entry.error = logging::telemetry::redact_secrets(*error);
  logging::telemetry::record_diagnostic(home, std::move(entry));
}

tl::expected<void, RuntimeInstallError> smoke_test_runtime_install(RuntimePlatform platform, const fs::path& version_dir) {
  auto paths = managed_runtime_paths(version_dir);
  if (!paths) return tl::unexpected(RuntimeInstallError::smoke_test_failed(paths.error().message()));
  const std::vector<RuntimeVersionProbe> probes = {
      {"node", paths->node}, {"npm", paths->npm}, {"npx", paths->npx},   {"python", paths->python},
      {"uv", paths->uv},     {"uvx", paths->uvx}, {"cloudflared", version_dir / runtime_relative_paths(platform).cloudflared}};
  auto r = build_command_env(std::chrono::seconds(5), probes);
  if (!r) return tl::unexpected(RuntimeInstallError::smoke_test_failed(r.error().message()));
  return {};
}

tl::expected<RuntimeInstallOutcome, RuntimeManagerError> install_managed_runtime(const ManagedRuntimeManager& manager,
                                                                                const FetchedRuntimeArtifact& artifact,
                                                                                bool force) {
  const auto& layout = manager.layout();
  const std::string& version = artifact.bundle_version;
  const RuntimePlatform platform = resolve_runtime_platform(layout.platform);
  std::error_code ec;
  bool existed = false;
  std::vector<std::string> before;
  if (auto t = runtime_version_field(layout, version)) {
    existed = fs::is_directory(*t, ec);
    before = list_managed_cli_commands(*t);
  }
  const auto start = std::chrono::steady_clock::now();
  const json base = {{"bundleVersion", version},
                     {"force", force},
                     {"targetVersionExisted", existed},
                     {"sameVersionReplacement", force && existed},
                     {"managedCliCommandsBefore", before}};
  record_runtime_diagnostic(manager, "runtime.install.started", RuntimeEventLevel::info, true, base);

  auto failed = [&](RuntimeManagerError e) -> tl::expected<RuntimeInstallOutcome, RuntimeManagerError> {
    json p = base;
    p["installSucceeded"] = false;
    p["durationMs"] = ms_since(start);
    record_runtime_diagnostic(manager, "runtime.install.completed", RuntimeEventLevel::error, false, p, e.message());
    return tl::unexpected(std::move(e));
  };

  if (auto v = verify_sha256(artifact.archive_path, artifact.sha256); !v)
    return failed(RuntimeInstallError::io(v.error()));

  auto target_r = runtime_version_field(layout, version);
  if (!target_r) return failed(RuntimeInstallError::invalid_path(version));
  const fs::path target = *target_r;
  if (!target.has_filename()) return failed(RuntimeInstallError::invalid_path(version));
  const fs::path staged = runtime_staging_dir(layout) / target.filename();
  const fs::path pointer = runtime_current_pointer_name(layout);
  for (const fs::path* p : {&target, &staged, &pointer})
    if (auto r = ensure_inside_runtime_bundle(layout, *p); !r) return failed(r.error());

  bool skipped = false;
  std::optional<fs::path> backup;
  if (!force) {
    auto current = is_current_runtime_install(version, target, pointer);
    if (!current) return failed(current.error());
    if (*current) {
      if (auto v = verify_runtime_payload(platform, target); !v) return failed(v.error());
      skipped = true;
    }
  }
  if (!skipped) {
    for (const fs::path& d : {layout.bundle_dir(), runtime_downloads_dir(layout), runtime_staging_dir(layout),
                              runtime_versions_dir(layout)}) {
      fs::create_directories(d, ec);
      if (ec) return failed(RuntimeInstallError::io(ec.message()));
    }
    const auto st = fs::symlink_status(staged, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) return failed(RuntimeInstallError::io("staging path is not a directory: " + staged.string()));
      fs::remove_all(staged, ec);
      if (ec) return failed(RuntimeInstallError::io(ec.message()));
    }
    fs::create_directories(staged, ec);
    if (ec) return failed(RuntimeInstallError::io(ec.message()));

    auto fill = [&]() -> tl::expected<void, RuntimeInstallError> {
      if (auto r = extract_runtime_archive(artifact.archive_path, staged); !r) return r;
      if (auto r = write_install_record(layout, staged, version); !r) return r;
      if (auto r = ensure_runtime_package_dirs(platform, staged); !r) return r;
      if (auto r = verify_runtime_payload(platform, staged); !r) return r;
      // The smoke test runs on every platform here: the payload answers "--version" on all of them.
      return smoke_test_runtime_install(platform, staged);
    };
    if (auto r = fill(); !r) {
      std::error_code ignored;
      fs::remove_all(staged, ignored);
      return failed(r.error());
    }
    auto swapped = swap_runtime_version_dir(layout, staged, target);
    if (!swapped) return failed(swapped.error());
    backup = *swapped;
    if (auto w = write_runtime_current_pointer(layout, pointer, version); !w) {
      std::error_code ignored;
      fs::remove_all(target, ignored);
      if (backup) fs::rename(*backup, target, ignored);
      return failed(w.error());
    }
    if (backup) {
      std::error_code ignored;
      fs::remove_all(*backup, ignored);
    }
  }
  const auto after = list_managed_cli_commands(target);
  std::vector<std::string> removed;
  for (const auto& c : before)
    if (std::find(after.begin(), after.end(), c) == after.end()) removed.push_back(c);
  json p = base;
  p["skipped"] = skipped;
  p["currentPointerUpdated"] = !skipped;
  p["managedCliCommandsAfter"] = after;
  p["managedCliCommandsRemoved"] = removed;
  p["installSucceeded"] = true;
  p["durationMs"] = ms_since(start);
  record_runtime_diagnostic(manager, "runtime.install.completed", RuntimeEventLevel::info, true, p);
  return RuntimeInstallOutcome{version, target, skipped};
}

namespace {

FetchResult<FetchedRuntimeArtifact> fetch_from_file(const ManagedRuntimeManager& manager, const RuntimeManifestConfig& c) {
  std::ifstream in(c.source.value, std::ios::binary);
  if (!in) return tl::unexpected(RuntimeArtifactFetchError::io(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!unicode::is_valid_utf8(text)) return tl::unexpected(RuntimeArtifactFetchError::io("stream did not contain valid UTF-8"));
  auto manifest = deserialize_RuntimeManifest(text);
  if (!manifest) return tl::unexpected(RuntimeArtifactFetchError::manifest(manifest.error().message()));
  auto artifact = platform_artifact(manifest->runtimes, c.runtime_name, c.platform);
  if (!artifact) return tl::unexpected(RuntimeArtifactFetchError::manifest(artifact.error().message()));
  const fs::path downloads = runtime_downloads_dir(manager.layout());
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return tl::unexpected(RuntimeArtifactFetchError::io(ec.message()));
  const std::string& url = (*artifact)->url;
  if (url.size() >= 7 && url.compare(0, 7, "file://") == 0) {
    auto copy = copy_local_artifact(url, downloads);
    if (!copy) return tl::unexpected(copy.error());
    return FetchedRuntimeArtifact{manifest->bundle_version, (*artifact)->sha256, *copy};
  }
  if (is_trusted_artifact_url(url))
    return tl::unexpected(RuntimeArtifactFetchError::unsupported_source("artifact url requires async binary download: " + url));
  return tl::unexpected(RuntimeArtifactFetchError::untrusted_url(url));
}

}  // namespace

tl::expected<RuntimeInstallOutcome, RuntimeManagerError> install_from_manifest(const ManagedRuntimeManager& manager,
                                                                              bool force,
                                                                              const RuntimeDownloadOptions& options) {
  if (!manager.manifest_config()) return tl::unexpected(RuntimeManagerError::manifest_not_configured());
  const auto& c = *manager.manifest_config();
  const bool is_url = c.source.kind == RuntimeManifestSource::Kind::Url;
  const json started = {{"sourceKind", is_url ? "url" : "file"},
                        {"runtimeName", c.runtime_name},
                        {"platform", runtime_platform_name(c.platform)},
                        {"force", force}};
  const auto start = std::chrono::steady_clock::now();
  record_runtime_diagnostic(manager, "runtime.manifest_fetch.started", RuntimeEventLevel::info, true, started);
  auto fetched = is_url ? fetch_runtime_artifact(c.source.value, c.runtime_name, c.platform,
                                                 runtime_downloads_dir(manager.layout()), options)
                        : fetch_from_file(manager, c);
  json completed = started;
  completed["durationMs"] = ms_since(start);
  completed["fetchSucceeded"] = fetched.has_value();
  completed["bundleVersion"] = fetched ? json(fetched->bundle_version) : json(nullptr);
  if (!fetched) {
    const std::string message = fetched.error().message();
    record_runtime_diagnostic(manager, "runtime.manifest_fetch.completed", RuntimeEventLevel::error, false, completed,
                              message);
    return tl::unexpected(RuntimeManagerError(fetched.error()));
  }
  record_runtime_diagnostic(manager, "runtime.manifest_fetch.completed", RuntimeEventLevel::info, true, completed);
  return install_managed_runtime(manager, *fetched, force);
}

}  // namespace tarvo::runtime::managed_runtimes
