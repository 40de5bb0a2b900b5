#include "web_api/channels/feishu/feishu_download.h"

#include <system_error>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/file_name.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "web_api/channels/channel_download.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";
constexpr int kAttempts = 3;

using Failure = tl::unexpected<FeishuDownloadError>;
constexpr auto failure = download_failure<FeishuDownloadError>;

async::Task<tl::expected<FeishuSavedResource, FeishuDownloadError>> attempt(
    std::shared_ptr<FeishuResourceDownloader> downloader, std::string url, std::string token,
    std::string extension) {
  auto request = net::HttpRequest::get(url);
  request.bearer(token);
  request.timeout = std::chrono::seconds(60);
  auto response = co_await net::async_send(downloader->client, std::move(request));
  if (!response) co_return failure(FeishuDownloadError::Kind::Transport, Error(response.error()));
  int status = response->head.status;
  if (status < 200 || status > 299) {
    FeishuDownloadError e;
    e.kind = FeishuDownloadError::Kind::Status;
    e.status = static_cast<std::uint16_t>(status);
    e.body = std::move(response->body);
    co_return Failure(std::move(e));
  }
  std::optional<std::string> content_type = declared_content_type(*response);
  auto stored =
      co_await store_download_off_io(downloader->download_dir, std::move(response->body), extension);
  if (!stored) co_return failure(FeishuDownloadError::Kind::Io, stored.error());
  co_return FeishuSavedResource{std::move(*stored), std::move(content_type)};
}

}  // namespace

net::HttpClient feishu_download_client() {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  return net::HttpClient(options);
}

bool FeishuDownloadError::retried() const {
  switch (kind) {
    case Kind::Transport:
      return true;
    case Kind::Status:
      return status == 408 || status == 425 || status == 429 || status >= 500;
    default:
      return false;
  }
}

std::string FeishuDownloadError::display() const {
  switch (kind) {
    case Kind::Token:
      return "feishu token: " + error.full_text();
    case Kind::Status:
      return "feishu resource status " + net::status_text(status) + ": " + body;
    case Kind::Transport:
      return "feishu resource request: " + error.full_text();
    default:
      return "feishu resource save: " + error.full_text();
  }
}

std::string feishu_download_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || !unicode::is_valid_utf8(last)) return "attachment.bin";
  std::string trimmed(unicode::trim(last));
  if (trimmed.empty() || !validate_file_name(trimmed)) return "attachment.bin";
  return trimmed;
}

async::Task<tl::expected<FeishuSavedResource, FeishuDownloadError>> download_feishu_resource(
    std::shared_ptr<FeishuResourceDownloader> downloader, std::string message_id,
    connector::im::shared::ImInboundFile attachment) {
  std::string extension = download_file_extension(feishu_download_file_name(attachment.file_name));
  auto made = co_await make_download_dir_off_io(downloader->download_dir);
  if (!made) co_return failure(FeishuDownloadError::Kind::Io, made.error());
  auto token = co_await downloader->token();
  if (!token) co_return failure(FeishuDownloadError::Kind::Token, token.error());
  std::string url = downloader->api_base + "/open-apis/im/v1/messages/" + message_id + "/resources/" +
                    attachment.reference + "?type=" + (attachment.is_file ? "file" : "image");
  for (int number = 1;; ++number) {
    auto got = co_await attempt(downloader, url, *token, extension);
    if (got || !got.error().retried() || number == kAttempts) co_return got;
    TLOG_WARN(kTarget, "[feishu/download] attempt {}/{} retryable error msg_id={} file_key={} err={}", number,
              kAttempts, message_id, attachment.reference, got.error().display());
    co_await downloader->clock->sleep_for(downloader->retry_pause);
  }
}

async::Task<FeishuDownloadOutcome> download_feishu_attachments(
    std::shared_ptr<FeishuResourceDownloader> downloader, std::string message_id,
    std::vector<connector::im::shared::ImInboundFile> attachments) {
  FeishuDownloadOutcome outcome;
  for (auto& attachment : attachments) {
    auto got = co_await download_feishu_resource(downloader, message_id, attachment);
    if (!got) {
      TLOG_WARN(kTarget, "[im/feishu] attachment download failed message_id={} file_name={} error={}",
                message_id, attachment.file_name, got.error().display());
      outcome.failed.push_back(attachment.file_name);
      continue;
    }
    std::string extension = download_file_extension(got->path.string());
    outcome.add(attachment.file_name,
                co_await stored_download_record(attachment.file_name, got->path, std::nullopt,
                                                attachment.is_file, std::move(extension), got->content_type));
  }
  co_return outcome;
}

}  // namespace tarvo::web_api
