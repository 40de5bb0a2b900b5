#pragma once
// The resumable package download: one process-wide FIFO lock held through every attempt and wait, up to
// four attempts (waits 0, 2, 8 and 30 s before them) that continue a partial file with "Range: bytes=N-",
// the body written to the package file chunk by chunk, and the cache record rewritten at the start, after
// each transient failure and at the end. Only http and https addresses are fetched, redirects included.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_client.h"

namespace tarvo::updater {

struct DownloadArgs {
  std::string url;
  std::string version;
  std::uint64_t expected_size = 0;  // 0: no size given
  std::string etag;                 // recorded only, never sent
};

// Called with the bytes now in the package file and the size it must reach (0: unknown).
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;
// Waits between attempts; tests hand in one that records the waits instead of sleeping.
using Sleeper = std::function<async::Task<void>(std::chrono::seconds)>;
Sleeper real_sleeper();
// Sends a desktop event to the front end's windows; a failed emission is ignored by the caller.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The waits before attempts 0 to 3.
inline constexpr std::chrono::seconds kRetryWaits[] = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                       std::chrono::seconds(8), std::chrono::seconds(30)};

// The client all attempts of one download share: connect 30 s, keep-alive 30 s, a fresh connection for
// every attempt, no overall or read time limit.
net::HttpClientOptions download_client_options();

async::Task<Status> download_with_resume(std::filesystem::path cache_dir, DownloadArgs args,
                                         DownloadProgress progress, Sleeper sleep);

// One exchange from `start_offset`; restarts itself once from 0 when a Range request is not answered 206.
async::Task<Status> download_attempt(net::HttpClient client, std::filesystem::path package,
                                     std::uint64_t start_offset, std::filesystem::path cache_dir,
                                     DownloadArgs args, DownloadProgress progress);

// Downloads waiting for the one that runs.
std::size_t download_waiters();

// The desktop command: null, or the failure text after "updater:download-failed".
async::Task<Result<nlohmann::ordered_json>> updater_download(std::filesystem::path data_home,
                                                             DownloadArgs args, EventEmitter emit,
                                                             Sleeper sleep);

}  // namespace tarvo::updater
