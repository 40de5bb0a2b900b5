#include "runtime/managed_runtimes/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/files.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;

std::string RuntimeDownloadError::message() const {
  switch (kind) {
    case Kind::Network: return "runtime download network error: " + text;
    case Kind::Io: return "runtime download io error: " + text;
    case Kind::InvalidStatus: return "runtime download returned invalid status: " + std::to_string(status);
    case Kind::Cancelled: return "runtime download cancelled";
    case Kind::RetriesExhausted: return "runtime download retries exhausted: " + text;
  }
  return text;
}

namespace {

using DownloadResult = tl::expected<fs::path, RuntimeDownloadError>;

RuntimeDownloadError dl(RuntimeDownloadError::Kind k, std::string t = {}, int status = 0) { return {k, std::move(t), status}; }
RuntimeDownloadError dl_io(const std::string& t) { return dl(RuntimeDownloadError::Kind::Io, t); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string record_text(const std::string& url, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json j;
  j["url"] = url;
  j["downloadedBytes"] = downloaded;
  j["totalBytes"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  return j.dump(2);
}

tl::expected<void, std::string> write_record(const fs::path& record, const std::string& url, std::uint64_t downloaded,
                                             std::optional<std::uint64_t> total) {
  const std::string text = record_text(url, downloaded, total);
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int e = errno;
  ::close(fd);
  if (!ok) return tl::unexpected(std::string(std::strerror(e)));
  return {};
}

constexpr std::uint64_t kRecordStride = 1u << 20;

bool cancelled(const RuntimeDownloadOptions& o) { return o.cancel_flag && o.cancel_flag->load(); }

DownloadResult download_attempt(const net::HttpClient& client, const std::string& url, const fs::path& destination,
                                const fs::path& partial, const fs::path& record, std::uint8_t attempt,
                                std::uint8_t max_attempts, const RuntimeDownloadOptions& options) {
  std::error_code ec;
  std::uint64_t offset = 0;
  if (fs::exists(partial, ec)) {
    offset = fs::file_size(partial, ec);
    if (ec) return tl::unexpected(dl_io(ec.message()));
  }
  auto req = net::HttpRequest::get(url);
  if (offset > 0) req.header("Range", "bytes=" + std::to_string(offset) + "-");
  req.idle_timeout = options.idle_timeout;
  req.head_timeout = options.idle_timeout;
  auto stream = client.open_stream(std::move(req));
  if (!stream) return tl::unexpected(dl(RuntimeDownloadError::Kind::Network, stream.error().full_text()));
  const int status = stream->status();
  if (status < 200 || status > 299) return tl::unexpected(dl(RuntimeDownloadError::Kind::InvalidStatus, {}, status));
  bool resumed = false;
  if (offset > 0) {
    resumed = status == 206;
    if (!resumed) {
      fs::remove(partial, ec);
      offset = 0;
    }
  }
  std::optional<std::uint64_t> total;
  if (auto len = stream->head().content_length()) total = saturating_add(*len, offset);
  if (auto r = write_record(record, url, offset, total); !r) return tl::unexpected(dl_io(r.error()));
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return tl::unexpected(dl_io(std::strerror(errno)));
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::uint64_t downloaded = offset;
  // The record is rewritten once per kRecordStride bytes rather than per chunk (rewriting a small file some
  // ten thousand times makes the file system flush it each time), and always when the attempt stops early,
  // so it never lags behind the partial file that a later attempt resumes from.
  std::uint64_t recorded = offset;
  platform::WriteBehind write_behind(offset);
  // Rewritten in place on a descriptor kept open: truncating and refilling the file each time costs the file
  // system a journal entry per rewrite. The text only grows as the count does; a shorter one is cut to size.
  struct RecordFile {
    int fd = -1;
    std::size_t size = 0;
    ~RecordFile() {
      if (fd >= 0) ::close(fd);
    }
  } record_file;
  auto record_now = [&]() -> tl::expected<void, std::string> {
    recorded = downloaded;
    if (record_file.fd < 0) {
      if (auto r = write_record(record, url, downloaded, total); !r) return r;
      record_file.fd = ::open(record.c_str(), O_WRONLY | O_CLOEXEC);
      record_file.size = record_text(url, downloaded, total).size();
      return {};
    }
    const std::string text = record_text(url, downloaded, total);
    if (::pwrite(record_file.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return tl::unexpected(std::string(std::strerror(errno)));
    if (text.size() < record_file.size && ::ftruncate(record_file.fd, static_cast<off_t>(text.size())) != 0)
      return tl::unexpected(std::string(std::strerror(errno)));
    record_file.size = text.size();
    return {};
  };
  for (;;) {
    auto chunk = stream->next_chunk();
    // The whole body is here: finish the file even when the caller has gone, for a partial file holding the
    // whole artifact cannot be resumed (its Range request is refused with 416) and would fail the next install.
    if (chunk && !*chunk) break;
    if (cancelled(options)) {
      if (auto flushed = write_behind.settle(); !flushed)
        return tl::unexpected(dl_io(flushed.error().message()));
      if (::fdatasync(fd) != 0) return tl::unexpected(dl_io(std::strerror(errno)));
      if (auto r = record_now(); !r) return tl::unexpected(dl_io(r.error()));
      return tl::unexpected(dl(RuntimeDownloadError::Kind::Cancelled));
    }
    if (!chunk) {
      (void)record_now();
      return tl::unexpected(dl(RuntimeDownloadError::Kind::Network, chunk.error().full_text()));
    }
    const std::string& bytes = **chunk;
    if (const int e = platform::write_fully(fd, bytes); e != 0)
      return tl::unexpected(dl_io(std::strerror(e)));
    downloaded = saturating_add(downloaded, bytes.size());
    // The disk keeps pace with the network, so the closing fdatasync finds a window left, not the file.
    write_behind.wrote(fd, downloaded);
    if (downloaded - recorded >= kRecordStride)
      if (auto r = record_now(); !r) return tl::unexpected(dl_io(r.error()));
    if (options.reporter) options.reporter->on_progress({total, downloaded, resumed, attempt, max_attempts});
  }
  if (auto flushed = write_behind.settle(); !flushed) return tl::unexpected(dl_io(flushed.error().message()));
  if (::fdatasync(fd) != 0) return tl::unexpected(dl_io(std::strerror(errno)));
  ::close(fd);
  fd = -1;
  fs::rename(partial, destination, ec);
  if (ec) return tl::unexpected(dl_io(ec.message()));
  fs::remove(record, ec);
  return destination;
}

}  // namespace

fs::path partial_download_path(const fs::path& d) {
  fs::path p = d;
  p += ".part";
  return p;
}
fs::path partial_record_path(const fs::path& d) {
  fs::path p = d;
  p += ".part.meta.json";
  return p;
}

DownloadResult download_with_retries(const net::HttpClient& client, const std::string& url, const fs::path& destination,
                                     const RuntimeDownloadOptions& options) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return tl::unexpected(dl_io(ec.message()));
  }
  const fs::path partial = partial_download_path(destination), record = partial_record_path(destination);
  const std::uint8_t max = options.max_attempts == 0 ? 1 : options.max_attempts;
  std::string last_error;
  for (std::uint8_t attempt = 1; attempt <= max; ++attempt) {
    if (cancelled(options)) return tl::unexpected(dl(RuntimeDownloadError::Kind::Cancelled));
    auto r = download_attempt(client, url, destination, partial, record, attempt, max, options);
    if (r) return r;
    const auto& e = r.error();
    if ((e.kind == RuntimeDownloadError::Kind::InvalidStatus && e.status < 500) ||
        e.kind == RuntimeDownloadError::Kind::Cancelled)
      return r;
    last_error = e.message();
    if (attempt == max) break;
    if (options.reporter) options.reporter->on_retry(static_cast<std::uint8_t>(attempt + 1), max, last_error);
    std::uint64_t wait = options.max_delay_ms;
    const unsigned shift = attempt - 1u;
    if (shift < 64 && options.base_delay_ms <= (std::numeric_limits<std::uint64_t>::max() >> shift))
      wait = std::min(options.base_delay_ms << shift, options.max_delay_ms);
    const auto d = std::chrono::milliseconds(wait);
    if (options.sleep) {
      options.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  return tl::unexpected(
      dl(RuntimeDownloadError::Kind::RetriesExhausted, last_error.empty() ? "unknown error" : last_error));
}

FetchResult<fs::path> copy_local_artifact(const std::string& url, const fs::path& downloads_dir) {
  if (url.size() < 7 || url.compare(0, 7, "file://") != 0)
    return tl::unexpected(RuntimeArtifactFetchError::unsupported_source(url));
  const std::string path = url.substr(7);
  const fs::path source(path);
  if (!is_absolute_local_path(path) || !source.has_filename())
    return tl::unexpected(RuntimeArtifactFetchError::untrusted_url(url));
  std::error_code ec;
  const fs::path copy = downloads_dir / source.filename();
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(RuntimeArtifactFetchError::io(ec.message()));
  return copy;
}

FetchResult<fs::path> download_runtime_artifact(const std::string& url, const fs::path& downloads_dir,
                                                const RuntimeDownloadOptions& options) {
  if (!is_trusted_artifact_url(url)) return tl::unexpected(RuntimeArtifactFetchError::untrusted_url(url));
  std::error_code ec;
  fs::create_directories(downloads_dir, ec);
  if (ec) return tl::unexpected(RuntimeArtifactFetchError::io(ec.message()));
  const std::string name = url.substr(url.rfind('/') + 1);
  if (name.empty() || name.find('\\') != std::string::npos || name == "." || name == "..")
    return tl::unexpected(RuntimeArtifactFetchError::untrusted_url(url));
  // A deeper stream buffer keeps the connection from pausing while the partial file is written.
  net::HttpClientOptions client_options;
  client_options.stream_buffer_bytes = 4u << 20;
  client_options.join_waiting_chunks = true;  // written to the file in as few pieces as arrive
  net::HttpClient client(client_options);
  auto r = download_with_retries(client, url, downloads_dir / name, options);
  if (!r) return tl::unexpected(RuntimeArtifactFetchError::network(r.error().message()));
  return *r;
}

FetchResult<FetchedRuntimeArtifact> fetch_runtime_artifact(const std::string& manifest_url, const std::string& runtime,
                                                           RuntimePlatform platform, const fs::path& downloads_dir,
                                                           const RuntimeDownloadOptions& options) {
  if (!is_trusted_artifact_url(manifest_url)) return tl::unexpected(RuntimeArtifactFetchError::untrusted_url(manifest_url));
  net::HttpClient client;
  auto req = net::HttpRequest::get(manifest_url);
  req.idle_timeout = options.idle_timeout;
  req.head_timeout = options.idle_timeout;
  auto resp = client.send(std::move(req));
  if (!resp) return tl::unexpected(RuntimeArtifactFetchError::network(resp.error().full_text()));
  if (resp->status() >= 400 && resp->status() <= 599) {
    auto e = resp->error_for_status();
    return tl::unexpected(RuntimeArtifactFetchError::network(e ? resp->status_text() : e.error().full_text()));
  }
  auto manifest = deserialize_RuntimeManifest(resp->text());
  if (!manifest) return tl::unexpected(RuntimeArtifactFetchError::manifest(manifest.error().message()));
  auto artifact = platform_artifact(manifest->runtimes, runtime, platform);
  if (!artifact) return tl::unexpected(RuntimeArtifactFetchError::manifest(artifact.error().message()));
  std::error_code ec;
  fs::create_directories(downloads_dir, ec);
  if (ec) return tl::unexpected(RuntimeArtifactFetchError::io(ec.message()));
  const std::string& url = (*artifact)->url;
  FetchResult<fs::path> archive;
  if (url.size() > 6 && url.compare(0, 7, "file://") == 0) {
    archive = copy_local_artifact(url, downloads_dir);
  } else if (is_trusted_artifact_url(url)) {
    archive = download_runtime_artifact(url, downloads_dir, options);
  } else {
    return tl::unexpected(RuntimeArtifactFetchError::untrusted_url(url));
  }
  if (!archive) return tl::unexpected(archive.error());
  return FetchedRuntimeArtifact{manifest->bundle_version, (*artifact)->sha256, *archive};
}

}  // namespace tarvo::runtime::managed_runtimes
