#include "updater/download.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "platform/url.h"
#include "updater/cache.h"
#include "updater/transient.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::updater";

// Shared by every download of the process, whatever its version; waiters are served in arrival order.
async::AsyncMutex& download_lock() {
  static async::AsyncMutex lock;
  return lock;
}

std::uint64_t size_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

CacheMeta record(const DownloadArgs& args, std::uint64_t expected, std::uint64_t downloaded, bool complete) {
  return CacheMeta{args.version, args.url, expected, downloaded, complete, args.etag};
}

async::Task<Status> write_meta(fs::path cache_dir, CacheMeta meta) {
  auto write = [cache_dir = std::move(cache_dir), meta = std::move(meta)] {
    return write_cache_meta(cache_dir, meta);
  };
  co_return co_await async::run_blocking(std::move(write));
}

// The package file's size, 0 when it cannot be read.
async::Task<std::uint64_t> size_of_file(fs::path path) {
  auto stat = [path = std::move(path)] { return size_on_disk(path); };
  auto size = co_await async::run_blocking(std::move(stat));
  co_return size.value_or(0);
}

// An optional length as the log lines write it: "Some(1234)" or "None".
std::string optional_text(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// The first byte a "bytes A-B/T" Content-Range names; none when the header is absent or unreadable.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& header) {
  if (!header || header->rfind("bytes ", 0) != 0) return std::nullopt;
  const auto dash = header->find('-', 6);
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 6; i < dash; ++i) {
    const char c = (*header)[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::shared_ptr<std::FILE>;

Error errno_error() {
  const int code = errno;
  return Error::os(std::error_code(code, std::generic_category()).message(), code);
}

// Only http and https are fetched; anything else fails before a file is written.
Status check_scheme(const std::string& url) {
  const auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return fail(Error("unsupported package address scheme `" + scheme + "`: only http and https"));
  auto parts = platform::parse_url(url);
  if (!parts) return fail(Error("invalid package address: " + parts.error()));
  if (parts->scheme != "http" && parts->scheme != "https")
    return fail(Error("unsupported package address scheme `" + parts->scheme + "`: only http and https"));
  return {};
}

}  // namespace

Sleeper real_sleeper() {
  return [](std::chrono::seconds wait) -> async::Task<void> { co_await async::sleep_for(wait); };
}

std::size_t download_waiters() { return download_lock().waiting(); }

net::HttpClientOptions download_client_options() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(30);
  options.reuse_connections = false;
  options.join_waiting_chunks = true;
  return options;
}

async::Task<Status> download_attempt(net::HttpClient client, fs::path package, std::uint64_t start_offset,
                                     fs::path cache_dir, DownloadArgs args, DownloadProgress progress) {
  auto request = net::HttpRequest::get(args.url);
  if (start_offset > 0) request.header("Range", fmt::format("bytes={}-", start_offset));
  auto stream = co_await net::async_open_stream(client, std::move(request));
  if (!stream) co_return fail(Error("send http request", stream.error()));
  const int status = stream->status();
  const auto content_length = stream->head().content_length();
  TLOG_INFO(kTarget, "[updater] response: status={} content-length={} start={}", status,
            optional_text(content_length), start_offset);
  if (start_offset == 0) {
    if (status < 200 || status > 299) co_return fail(Error(fmt::format("http {}", status)));
  } else if (status != 206) {
    // Only a success answer's length tells the whole size: a 416's length is that of its error page.
    if (status >= 200 && status <= 299 && content_length && start_offset >= *content_length) {
      TLOG_INFO(kTarget,
                "[updater] server returned 200 but local file already has {} bytes (full={}), treating as "
                "complete",
                start_offset, *content_length);
      progress(start_offset, *content_length);
      co_return Status{};
    }
    TLOG_WARN(kTarget, "[updater] server returned {} (not 206) with Range request — restarting from 0",
              status);
    stream->cancel();
    auto remove = [package] {
      std::error_code ec;
      fs::remove(package, ec);  // a failed deletion is ignored: the restart truncates the file anyway
    };
    (void)co_await async::run_blocking(std::move(remove));
    co_return co_await download_attempt(std::move(client), std::move(package), 0, std::move(cache_dir),
                                        std::move(args), std::move(progress));
  }
  const auto first =
      status == 206 ? content_range_start(stream->head().headers.get("Content-Range")) : std::nullopt;
  if (first && *first != start_offset) {
    // Appending bytes that start elsewhere would corrupt the package.
    co_return fail(
        Error(fmt::format("content-range starts at byte {}, not at the requested {}", *first, start_offset)));
  }
  auto open = [package, start_offset]() -> Result<File> {
    std::FILE* f = std::fopen(package.c_str(), start_offset > 0 ? "ab" : "wb");
    if (!f) return fail(errno_error());
    return File(f, FileCloser{});
  };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) co_return fail(Error("open package file", opened.error()));
  File file = std::move(*opened);
  const std::uint64_t total = status == 206 ? (content_length ? *content_length + start_offset : 0)
                                            : content_length.value_or(args.expected_size);
  if (total != 0) (void)co_await write_meta(cache_dir, record(args, total, start_offset, false));
  std::uint64_t downloaded = start_offset;
  progress(downloaded, total);
  for (;;) {
    auto chunk = co_await net::async_next_chunk(*stream);
    if (!chunk) co_return fail(Error("read chunk", chunk.error()));
    if (!*chunk) break;
    const std::uint64_t length = (*chunk)->size();
    // Each chunk reaches the file before the next is read: after a cut the next attempt resumes from the
    // file's length, and bytes still in this handle's buffer would be missing from it, then appended
    // behind the resumed ones when the handle is finally closed.
    auto write = [file, bytes = std::move(**chunk)]() -> Status {
      if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fflush(file.get()) != 0)
        return fail(errno_error());
      return {};
    };
    auto written = co_await async::run_blocking(std::move(write));
    if (!written) co_return fail(Error("write chunk to file", written.error()));
    downloaded += length;
    progress(downloaded, total);
  }
  auto close = [file = std::move(file), package]() mutable -> Result<std::uint64_t> {
    const bool flushed = std::fflush(file.get()) == 0;
    file.reset();
    if (!flushed) return fail(Error("write chunk to file", errno_error()));
    return size_on_disk(package);
  };
  auto closed = co_await async::run_blocking(std::move(close));
  if (!closed) co_return fail(closed.error());
  if (total != 0 && *closed != total)
    co_return fail(Error(fmt::format("size mismatch: expected {} actual {}", total, *closed)));
  co_return Status{};
}

async::Task<Status> download_with_resume(fs::path cache_dir, DownloadArgs args, DownloadProgress progress,
                                         Sleeper sleep) {
  auto guard = co_await download_lock().lock();
  TLOG_INFO(kTarget, "[updater] download_with_resume acquired lock for version={}", args.version);
  Status scheme = check_scheme(args.url);
  if (!scheme) co_return scheme;
  auto package = cached_package_path(cache_dir, args.version);
  auto prepare = [cache_dir, package, expected = args.expected_size]() -> Result<std::uint64_t> {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return fail(Error("create updater cache dir", Error::os(ec.message(), ec.value())));
    if (!package) return std::uint64_t{0};
    std::uint64_t existing = fs::exists(*package, ec) ? size_on_disk(*package) : 0;
    if (expected != 0 && existing > expected) {
      fs::remove(*package, ec);  // ignored: the download from 0 truncates it
      existing = 0;
    }
    return existing;
  };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  if (!package)
    co_return fail(Error("the version `" + args.version + "` names no package file in the updater cache"));
  std::uint64_t offset = *prepared;
  if (args.expected_size != 0 && offset == args.expected_size) {
    TLOG_INFO(kTarget, "[updater] file already complete on disk ({} bytes), skipping download", offset);
    progress(offset, args.expected_size);
    co_return co_await write_meta(cache_dir, record(args, args.expected_size, offset, true));
  }
  auto client = net::HttpClient::build(download_client_options());
  if (!client) co_return fail(Error("build the package download's HTTP client", client.error()));
  (void)co_await write_meta(cache_dir, record(args, args.expected_size, offset, false));  // best effort
  Error last_error;
  for (std::size_t k = 0; k < std::size(kRetryWaits); ++k) {
    if (kRetryWaits[k].count() > 0) {
      TLOG_INFO(kTarget, "[updater] sleeping {}s before retry attempt {}", kRetryWaits[k].count(), k);
      co_await sleep(kRetryWaits[k]);
    }
    TLOG_INFO(kTarget, "[updater] download attempt {} starting from byte {}", k, offset);
    auto attempt = co_await download_attempt(*client, *package, offset, cache_dir, args, progress);
    if (attempt) {
      const std::uint64_t size = co_await size_of_file(*package);
      TLOG_INFO(kTarget, "[updater] download complete: {} bytes", size);
      co_return co_await write_meta(
          cache_dir, record(args, args.expected_size != 0 ? args.expected_size : size, size, true));
    }
    TLOG_WARN(kTarget, "[updater] download attempt {} failed at byte {}: {}", k, offset,
              attempt.error().full_text());
    if (!is_transient_download_error(attempt.error())) {
      TLOG_WARN(kTarget, "[updater] error is NOT transient, giving up");
      co_return attempt;
    }
    // The next request starts exactly where the file ends, since its answer is appended.
    const std::uint64_t next = co_await size_of_file(*package);
    TLOG_INFO(kTarget, "[updater] resuming next attempt from byte {} (was {})", next, offset);
    offset = next;
    (void)co_await write_meta(cache_dir, record(args, args.expected_size, offset, false));  // best effort
    last_error = attempt.error();
  }
  co_return fail(last_error);
}

async::Task<Result<nlohmann::ordered_json>> updater_download(fs::path data_home, DownloadArgs args,
                                                             EventEmitter emit, Sleeper sleep) {
  const std::string version = args.version;
  auto progress = [emit, version](std::uint64_t downloaded, std::uint64_t total) {
    nlohmann::ordered_json payload;
    payload["version"] = version;
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    emit("updater:download-progress", payload);
  };
  auto done = co_await download_with_resume(updater_cache_dir(data_home), std::move(args), progress,
                                            std::move(sleep));
  if (done) co_return nlohmann::ordered_json(nullptr);
  const std::string text = done.error().full_text();
  nlohmann::ordered_json payload;
  payload["version"] = version;
  payload["error"] = text;
  emit("updater:download-failed", payload);
  co_return fail(Error(text));
}

}  // namespace tarvo::updater
