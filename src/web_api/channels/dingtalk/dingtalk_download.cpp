/*
 * Fetches the attachments of a DingTalk message one by one and turns each into a stored file with
 * a record for the turn. For each attachment the path runs from the download folder to the access
 * token, then to a temporary step that trades the download code for an address, and last to the
 * fetch and the store. The context carries credentials, client and token slot through all steps.
 * An error keeps the kind of the step it came from, and the batch call logs it and goes on.
 */
#include "web_api/channels/dingtalk/dingtalk_download.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "web_api/channels/channel_download.h"
#include "web_api/channels/feishu/feishu_download.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::dingtalk";
// Counts all tries of the file fetch, the first one included; the token and the address are asked
// for once per attachment.
constexpr int kAttempts = 3;

using Failure = tl::unexpected<DingtalkDownloadError>;
constexpr auto failure = download_failure<DingtalkDownloadError>;

async::Task<tl::expected<std::string, DingtalkDownloadError>> download_url(
    std::shared_ptr<DingtalkDownloadContext> context, std::string token, std::string download_code,
    std::string robot_code) {
  auto request = net::HttpRequest::post(context->api_base + "/v1.0/robot/messageFiles/download");
  request.headers.set("x-acs-dingtalk-access-token", token);
  request.json(nlohmann::json{{"downloadCode", download_code}, {"robotCode", robot_code}}.dump());
  request.timeout = std::chrono::seconds(10);
  auto answer = co_await net::async_send(context->client, std::move(request));
  if (!answer) co_return failure(DingtalkDownloadError::Kind::Network, Error(answer.error()));
  const int status = answer->head.status;
  // Only here are status and body kept, because display() prints them for GetUrl; the other kinds
  // carry an Error instead.
  if (status < 200 || status > 299) {
    DingtalkDownloadError e;
    e.kind = DingtalkDownloadError::Kind::GetUrl;
    e.status = static_cast<std::uint16_t>(status);
    e.body = std::move(answer->body);
    co_return Failure(std::move(e));
  }
  // With exceptions switched off, a body that is not JSON parses to a discarded value, which is no
  // object. Broken JSON, a missing downloadUrl and one that is not a string therefore all end in
  // the same Network error.
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("downloadUrl") || !parsed["downloadUrl"].is_string())
    co_return failure(DingtalkDownloadError::Kind::Network,
                      Error("error decoding response body: no downloadUrl"));
  co_return parsed["downloadUrl"].get<std::string>();
}

async::Task<tl::expected<DingtalkDownloadedFile, DingtalkDownloadError>> fetch_once(
    std::shared_ptr<DingtalkDownloadContext> context, std::string url, std::string safe_name) {
  auto request = net::HttpRequest::get(url);
  request.timeout = std::chrono::seconds(60);
  auto response = co_await net::async_send(context->client, std::move(request));
  if (!response) co_return failure(DingtalkDownloadError::Kind::Network, Error(response.error()));
  // An error page is not the file: it counts as a failed attempt.
  if (const int status = response->head.status; status < 200 || status > 299)
    co_return failure(DingtalkDownloadError::Kind::Network,
                      Error("HTTP status " + std::to_string(status) + " for the file"));
  // Type and size are read before the body is moved into the store; after the move the body no
  // longer tells the file's size.
  std::optional<std::string> content_type = declared_content_type(*response);
  const std::uint64_t size = response->body.size();
  auto stored = co_await store_download_off_io(context->downloads_dir, std::move(response->body),
                                               download_file_extension(safe_name));
  if (!stored) co_return failure(DingtalkDownloadError::Kind::Io, stored.error());
  co_return DingtalkDownloadedFile{std::move(*stored), std::move(safe_name), size, std::move(content_type)};
}

}  // namespace

std::shared_ptr<DingtalkDownloadContext> make_dingtalk_download_context(std::string app_key,
                                                                        std::string app_secret,
                                                                        std::filesystem::path downloads_dir,
                                                                        std::string api_base) {
  auto context = std::make_shared<DingtalkDownloadContext>();
  context->app_key = std::move(app_key);
  context->app_secret = std::move(app_secret);
  context->downloads_dir = std::move(downloads_dir);
  context->api_base = std::move(api_base);
  context->client = feishu_download_client();  // the same 60 s limit per exchange
  return context;
}

std::string DingtalkDownloadError::display() const {
  // Io leaves the switch for the return at the end, so the function has a return value on each
  // path. Without a default label, a compiler that warns about unhandled enum values can point
  // here when a kind is added.
  switch (kind) {
    case Kind::Token:
      return "token: " + error.full_text();
    case Kind::GetUrl:
      return "get url: status=" + std::to_string(status) + " body=" + body;
    case Kind::Network:
      return "network: " + error.full_text();
    case Kind::Io:
      break;
  }
  return "io: " + error.full_text();
}

async::Task<tl::expected<DingtalkDownloadedFile, DingtalkDownloadError>> download_dingtalk_attachment(
    std::shared_ptr<DingtalkDownloadContext> context, std::string download_code, std::string file_name,
    std::string robot_code) {
  std::string safe_name = feishu_download_file_name(file_name);
  // The folder comes before any request, so a folder that cannot be made fails as Io without
  // asking DingTalk for a token or an address.
  auto made = co_await make_download_dir_off_io(context->downloads_dir);
  if (!made) co_return failure(DingtalkDownloadError::Kind::Io, made.error());
  auto token = co_await connector::im::dingtalk::get_dingtalk_access_token(context->token, context->app_key,
                                                                           context->app_secret);
  if (!token) co_return failure(DingtalkDownloadError::Kind::Token, token.error());
  auto url = co_await download_url(context, *token, download_code, robot_code);
  if (!url) co_return tl::unexpected(std::move(url.error()));
  // Three tries with a pause between them, none after the last: at the default 500 ms that is at
  // most one second of pauses, on top of up to 60 seconds for each request. A failed store is
  // tried again too, since fetch_once covers both, and the last try's error is the one returned.
  // Each try gets its own copy of the name because fetch_once moves it into its result.
  for (int number = 1;; ++number) {
    auto got = co_await fetch_once(context, *url, safe_name);
    if (got || number == kAttempts) co_return got;
    co_await context->clock->sleep_for(context->retry_pause);
  }
}

async::Task<DingtalkDownloadOutcome> download_dingtalk_attachments(
    std::shared_ptr<DingtalkDownloadContext> context, std::string message_id, std::string robot_code,
    std::vector<connector::im::shared::ImInboundFile> attachments) {
  DingtalkDownloadOutcome outcome;
  for (auto& attachment : attachments) {
    auto got = co_await download_dingtalk_attachment(context, attachment.reference, attachment.file_name,
                                                     robot_code);
    // A failed attachment does not end the batch: if the second of three fails, the outcome holds
    // two records and one name in failed.
    if (!got) {
      TLOG_WARN(kTarget, "[im/dingtalk] attachment download failed message_id={} file_name={} error={}",
                message_id, attachment.file_name, got.error().display());
      outcome.failed.push_back(attachment.file_name);
      continue;
    }
    // The extension comes from the cleaned name, as it does for the stored file, while the outcome
    // lists the attachment under the name the message gave it.
    std::string extension = download_file_extension(got->safe_name);
    outcome.add(attachment.file_name,
                co_await stored_download_record(got->safe_name, got->path, got->size, attachment.is_file,
                                                std::move(extension), got->content_type));
  }
  co_return outcome;
}

}  // namespace tarvo::web_api
