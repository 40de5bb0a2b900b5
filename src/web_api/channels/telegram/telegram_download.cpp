/*
 * Turns the file id of an inbound Telegram message into a file on disk and an attachment record.
 * download_telegram_attachment drives it: fetch_telegram_file asks getFile for the path, downloads
 * the bytes with a few attempts, and hands them to store_telegram_download on a blocking thread.
 * Errors travel up as typed values and become a log line and an empty result only at the outermost
 * call. The one lasting state is the download folder, where a name built from the content's digest
 * lets a repeated file be recognised.
 */
#include "web_api/channels/telegram/telegram_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/percent_coding.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "connector/im/shared/im_attachments.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "platform/url.h"
#include "storage/fs_atomic.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace im = connector::im;
using namespace connector::im::telegram;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::telegram";

// Sorts the status of a failed download into the API's error kinds. The kind matters beyond the
// text: fetch_telegram_file decides by it whether another attempt follows.
TelegramApiError status_error(int status, std::string body, const net::HttpResponse& response) {
  using K = TelegramApiErrorKind;
  switch (status) {
    case 400:
      return {K::BadRequest, std::move(body)};
    case 401:
      return {K::Unauthorized, std::move(body)};
    case 403:
      return {K::Forbidden, std::move(body)};
    case 429: {
      TelegramApiError e{K::TooManyRequests, {}};
      // A fixed second, not read from the response, and the body is not kept for this kind.
      e.retry_after = std::chrono::seconds(1);
      return e;
    }
    default:
      break;
  }
  if (status >= 500 && status <= 599) return {K::ServerError, std::move(body)};
  // Codes without a kind of their own, such as 404, end here, so the status goes into the text
  // beside the body.
  return {K::TransportConnected, fmt::format("download status={} body={}", response.status_text(), body)};
}

}  // namespace

std::optional<TelegramApiError> check_telegram_download_address(const std::string& url) {
  auto parts = platform::parse_url(url);
  if (!parts)
    return TelegramApiError{TelegramApiErrorKind::TransportConnected, "invalid url: " + parts.error()};
  // The host must be equal as a whole: a subdomain of it is refused too.
  if (parts->host != kTelegramApiHost) {
    const std::string host = parts->host.empty() ? "None" : "Some(\"" + parts->host + "\")";
    return TelegramApiError{TelegramApiErrorKind::TransportConnected,
                            "SSRF rejected: host " + host + " not allowed"};
  }
  if (parts->scheme != "https")
    return TelegramApiError{TelegramApiErrorKind::TransportConnected,
                            "SSRF rejected: scheme " + parts->scheme + " not allowed"};
  return std::nullopt;
}

namespace {

// Returns success only after fsync and close have both succeeded, so the rename that follows in
// store_telegram_download gives the final name to bytes already flushed.
Status write_synced(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error(std::strerror(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than asked: with 10 bytes and 4 taken, the next call starts at
  // offset 4 with 6 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(Error(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error(std::strerror(e)));
  }
  // close can still report a write error, so its result counts as well.
  if (::close(fd) != 0) return fail(Error(std::strerror(errno)));
  return {};
}

}  // namespace

std::string TelegramDownloadError::text() const {
  switch (kind) {
    case Kind::Api:
      return "api: " + telegram_api_error_text(api);
    case Kind::Io:
      return "io: " + io;
    case Kind::MissingFilePath:
      return "file_path missing in getFile response";
  }
  return io;
}

// The limit counts characters, not bytes, so a multi-byte character is kept whole or left out.
std::string sanitize_download_file_name(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < name.size() && count < 200) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_scalar(name, pos);
    // The result is joined to a folder path, where a separator would lead into another directory:
    // "a/b.txt" becomes "a_b.txt".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\')
      out.push_back('_');
    else
      out.append(name.substr(start, pos - start));
    ++count;
  }
  // Trimming serves this test alone; a name that has other characters keeps its outer spaces.
  if (unicode::trim(out).empty()) return "file.bin";
  return out;
}

std::optional<std::string> download_mime_type(std::string_view name) {
  return connector::im::shared::download_mime_type(download_file_extension(name));
}

std::string percent_encode_unreserved(std::string_view text) { return percent_encode(text); }

async::Task<TelegramResult<TgFile>> telegram_get_file(std::shared_ptr<TelegramApi> api, std::string file_id) {
  auto client = co_await api->client();
  // Encoded because a "&" or "+" inside the id would otherwise change the meaning of the query.
  auto request =
      net::HttpRequest::get(api->method_url("getFile") + "?file_id=" + percent_encode_unreserved(file_id));
  auto response = co_await net::async_send(std::move(client), std::move(request));
  if (!response) co_return tl::unexpected(classify_transport_error(response.error()));
  co_return read_envelope<TgFile>(*response);
}

// Does blocking file work, so coroutines reach it through run_blocking. The same bytes under the
// same cleaned name give the same path, which makes a repeated call return the file already there.
Result<DownloadedTelegramFile> store_telegram_download(const fs::path& folder, const std::string& bytes,
                                                       std::string_view file_name,
                                                       const std::optional<std::string>& mime_hint) {
  DownloadedTelegramFile out;
  out.digest = sha256_hex(std::string_view(bytes));
  out.size = bytes.size();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()));
  out.name = sanitize_download_file_name(file_name);
  // A hint that is not blank wins over the extension: an inbound image called "a.png" is recorded
  // as image/jpeg, the hint download_telegram_attachment gives for images.
  out.mime = mime_hint && !unicode::trim(*mime_hint).empty() ? mime_hint : download_mime_type(out.name);
  // The digest prefix keeps different contents with one name apart; the same content under two
  // names is stored twice.
  const std::string stored = out.digest.substr(0, 16) + "-" + out.name;
  out.path = folder / stored;
  (void)fs::symlink_status(out.path, ec);
  // ec is set for a missing name too, so an error here means going on to write the file. A link
  // counts as present without being followed.
  if (!ec) return out;  // the same content under the same name is there already
  const fs::path temporary = storage::atomic_temporary_path(out.path);
  if (Status written = write_synced(temporary, bytes); !written) return fail(written.error());
  // The rename puts the finished file in place in one step, so a reader of the final name does not
  // meet a half-written one.
  fs::rename(temporary, out.path, ec);
  if (ec) return fail(Error(ec.message()));
  return out;
}

// getFile is asked once, before the loop; its failure ends the call. The attempts cover the
// download alone.
async::Task<tl::expected<DownloadedTelegramFile, TelegramDownloadError>> fetch_telegram_file(
    TelegramDownloadContext context, std::string file_id, std::string file_name,
    std::optional<std::string> mime_hint) {
  using Failure = TelegramDownloadError;
  auto file = co_await telegram_get_file(context.api, file_id);
  if (!file) co_return tl::unexpected(Failure{Failure::Kind::Api, file.error(), {}});
  if (!file->file_path) co_return tl::unexpected(Failure{Failure::Kind::MissingFilePath, {}, {}});
  const std::string url = context.api->file_url(*file->file_path);
  TelegramApiError last;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    // No pause before the first attempt: three failed ones wait twice, 500 ms each, one second in
    // all.
    if (attempt > 0) co_await async::sleep_for(kDownloadPause);
    // Another base, such as a loopback server, has a host the check would refuse, so the check
    // applies to the default base only.
    if (context.api->uses_default_base()) {
      if (auto refused = check_telegram_download_address(url)) {
        last = *refused;
        continue;
      }
    }
    auto client = co_await context.api->client();
    auto response = co_await net::async_send(std::move(client), net::HttpRequest::get(url));
    if (!response) {
      last = classify_transport_error(response.error());
      continue;
    }
    const int status = response->head.status;
    if (status >= 200 && status <= 299) {
      std::string bytes = std::move(response->body);
      // The closure owns the bytes and copies of the rest, because it runs outside this coroutine.
      auto store = [folder = context.folder, bytes = std::move(bytes), file_name, mime_hint] {
        return store_telegram_download(folder, bytes, file_name, mime_hint);
      };
      auto stored = co_await async::run_blocking(std::move(store));
      // A failed store ends the call at once, since another download would not cure a disk error.
      if (!stored) co_return tl::unexpected(Failure{Failure::Kind::Io, {}, stored.error().full_text()});
      co_return std::move(*stored);
    }
    last = status_error(status, response->text(), *response);
    const auto kind = last.kind;
    // These three refuse the request itself, and the next attempt would send the same one. Rate
    // limits, server errors and other statuses go round again.
    if (kind == TelegramApiErrorKind::BadRequest || kind == TelegramApiErrorKind::Unauthorized ||
        kind == TelegramApiErrorKind::Forbidden)
      break;
  }
  co_return tl::unexpected(Failure{Failure::Kind::Api, last, {}});
}

async::Task<std::optional<runtime::chat::ChatAttachmentRef>> download_telegram_attachment(
    TelegramDownloadContext context, std::string file_id, std::string file_name, bool is_image) {
  std::optional<std::string> hint;
  if (is_image) hint = "image/jpeg";
  auto fetched = co_await fetch_telegram_file(std::move(context), file_id, file_name, hint);
  // One lost file does not stop the message: the inbound step gets none and adds the file's name
  // to its list of failed ones.
  if (!fetched) {
    TLOG_WARN(kTarget, "[im/telegram] attachment download failed file_name={} error={}", file_name,
              fetched.error().text());
    co_return std::nullopt;
  }
  const std::string label = is_image ? std::string("image") : download_file_extension(fetched->path.string());
  co_return im::shared::build_im_attachment(fetched->digest, fetched->name, fetched->path.string(), fetched->size,
                                    !is_image, label, fetched->mime);
}

}  // namespace tarvo::web_api
