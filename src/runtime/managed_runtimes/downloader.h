#pragma once
// Puts the archive of one runtime bundle on disk: fetches the manifest, picks the artifact, then copies a
// "file://" artifact or downloads an HTTPS one into the downloads folder with resume (a ".part" file and a
// ".part.meta.json" record beside it), retries with back-off, a shared cancel flag and progress notices.
// Blocking: run it on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/manifest.h"

namespace tarvo::net {
class HttpClient;
}

namespace tarvo::runtime::managed_runtimes {

struct RuntimeDownloadProgress {
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t downloaded_bytes = 0;
  bool resumed = false;
  std::uint8_t attempt = 1;
  std::uint8_t max_attempts = 1;
};

class RuntimeDownloadReporter {
 public:
  virtual ~RuntimeDownloadReporter() = default;
  virtual void on_progress(const RuntimeDownloadProgress& progress) = 0;
  virtual void on_retry(std::uint8_t attempt, std::uint8_t max_attempts, const std::string& error) = 0;
};

struct RuntimeDownloadOptions {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RuntimeDownloadReporter> reporter;
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_delay_ms = 5000;
  std::uint8_t max_attempts = 3;
  // A transfer that receives nothing for this long fails as a network error (and is retried).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The back-off wait; tests replace it to see the waits without spending them.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct FetchedRuntimeArtifact {
  std::string bundle_version;
  std::string sha256;
  std::filesystem::path archive_path;
};

struct RuntimeDownloadError {
  enum class Kind { Network, Io, InvalidStatus, Cancelled, RetriesExhausted };
  Kind kind;
  std::string text;
  int status = 0;
  std::string message() const;
};

template <class T>
using FetchResult = tl::expected<T, RuntimeArtifactFetchError>;

FetchResult<FetchedRuntimeArtifact> fetch_runtime_artifact(const std::string& manifest_url, const std::string& runtime,
                                                           RuntimePlatform platform,
                                                           const std::filesystem::path& downloads_dir,
                                                           const RuntimeDownloadOptions& options);
FetchResult<std::filesystem::path> copy_local_artifact(const std::string& url, const std::filesystem::path& downloads_dir);
FetchResult<std::filesystem::path> download_runtime_artifact(const std::string& url,
                                                             const std::filesystem::path& downloads_dir,
                                                             const RuntimeDownloadOptions& options);
tl::expected<std::filesystem::path, RuntimeDownloadError> download_with_retries(const net::HttpClient& client,
                                                                                const std::string& url,
                                                                                const std::filesystem::path& destination,
                                                                                const RuntimeDownloadOptions& options);
// D + ".part" and D + ".part.meta.json".
std::filesystem::path partial_download_path(const std::filesystem::path& destination);
std::filesystem::path partial_record_path(const std::filesystem::path& destination);

}  // namespace tarvo::runtime::managed_runtimes
