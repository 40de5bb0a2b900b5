/*
 * Creates a share on the service, uploads the package to the address it returns, publishes it, and
 * deletes it again if a later step fails. upload_and_publish_share drives the sequence; the init
 * and publish steps do their own HTTP calls and also tell whether the service may have acted on a
 * request whose answer was lost. That knowledge decides between a plain failure, asking again and
 * a clean-up. Repeated init calls send the same request id, which is how a share behind a lost
 * answer is found. The cancel token is tested after each awaited request, before its answer is
 * looked at.
 */
#include "sharing/share_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <limits>
#include <utility>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "platform/files.h"
#include "platform/url.h"
#include "sharing/share_file_checks.h"

namespace tarvo::sharing {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ShareStepError step_error(std::string message, bool may_exist) {
  return ShareStepError{std::move(message), may_exist};
}

// Without a limit no timeout is set here, so the request keeps what the client gives it.
net::HttpRequest share_request(const ShareApiClient& api, net::HttpMethod method, std::string url,
                               std::optional<std::chrono::milliseconds> limit) {
  auto request = net::HttpRequest::make(method, std::move(url));
  request.bearer(api.session_key);
  if (limit) request.with_timeout(*limit);
  return request;
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent optional member becomes an empty string, which callers read as missing. A member that
// is present must be a string: null fails, even for an optional one.
Result<std::string> text_member(const json& object, const char* key, bool required) {
  const json* value = member(object, key);
  if (!value) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!value->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return value->get<std::string>();
}

// Lets an address without a port equal one that spells out the usual port, as https with and
// without 443. Other schemes give 0.
std::uint16_t default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

void spawn_detached(async::Executor executor, async::Task<void> task) {
  // Nothing waits for these: the handle is dropped and the task runs to its end.
  (void)async::spawn(std::move(executor), std::move(task));
}

// One publish attempt's outcome.
struct PublishAttempt {
  // `item` is set on success alone. When `retry` is set `failure` is empty, as a further attempt
  // follows.
  std::optional<ConversationShareItem> item;
  std::optional<std::string> failure;
  bool retry = false;
  bool cancelled = false;
  bool uncertain = false;  // the service may have carried the publish out
};

// `last` turns what would be a retry into a failure with its text, so the final attempt ends with
// an item, a failure or a cancellation. The arguments are taken by value because the coroutine
// needs them across its suspension.
async::Task<PublishAttempt> publish_once(ShareApiClient api, std::string share_id, std::string body,
                                         bool last, CancelToken cancel) {
  PublishAttempt out;
  if (cancel.is_cancelled()) {
    out.cancelled = true;
    co_return out;
  }
  auto request =
      share_request(api, net::HttpMethod::post,
                    api.base + "/v1/conversation-shares/" + share_id + "/complete", api.limits.publish);
  request.json(std::move(body));
  request.with_cancel(cancel);
  net::HttpClient client = api.client;
  auto answer = co_await net::async_send(std::move(client), std::move(request));
  // Tested before the answer, so a publish that succeeded while the user cancelled still counts as
  // cancelled, and the caller goes on to delete the share.
  if (cancel.is_cancelled()) {
    out.cancelled = true;
    co_return out;
  }
  if (!answer) {
    // No answer does not mean no effect: the request may have reached the service before the
    // connection failed.
    out.uncertain = true;
    if (last) out.failure = "发布分享失败：" + answer.error().message();
    out.retry = !last;
    co_return out;
  }
  if (!answer->is_success()) {
    // A 5xx leaves the outcome open and is worth another attempt; any other error status is taken
    // as a definite refusal and ends at once.
    const bool server_error = answer->status() >= 500 && answer->status() <= 599;
    out.uncertain = server_error;
    if (server_error && !last) {
      out.retry = true;
      co_return out;
    }
    out.failure = "发布分享失败：HTTP " + net::status_text(answer->status()) + " " + answer->text();
    co_return out;
  }
  auto parsed = parse_json(answer->body);
  Result<ConversationShareItem> item =
      parsed ? deserialize_ConversationShareItem(share_api_data_field(*parsed)) : fail(parsed.error());
  if (!item) {
    // The service reported success, but its answer holds no usable item, so the share may be
    // published already.
    out.uncertain = true;
    if (last) out.failure = item.error().message();
    out.retry = !last;
    co_return out;
  }
  out.item = std::move(*item);
  co_return out;
}

}  // namespace

// Just `shareId` is required. The upload address and token may be absent, as an answer can carry a
// finished `item` instead; upload_and_publish_share checks which of the two it got.
Result<InitShareResponse> decode_init_share_response(const json& answer) {
  const json& data = share_api_data_field(answer);
  if (!data.is_object()) return fail("invalid type: expected an object");
  InitShareResponse out;
  auto id = text_member(data, "shareId", true);
  if (!id) return fail(id.error());
  out.share_id = std::move(*id);
  auto url = text_member(data, "uploadUrl", false);
  if (!url) return fail(url.error());
  out.upload_url = std::move(*url);
  auto token = text_member(data, "uploadToken", false);
  if (!token) return fail(token.error());
  out.upload_token = std::move(*token);
  // A null `uploadHeaders` or `item` counts as absent, but a header value that is not a string
  // fails the whole answer.
  if (const json* headers = member(data, "uploadHeaders"); headers && !headers->is_null()) {
    if (!headers->is_object()) return fail("invalid type for `uploadHeaders`: expected an object");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return fail("invalid type for `uploadHeaders." + name + "`: expected a string");
      out.upload_headers.emplace(name, value.get<std::string>());
    }
  }
  if (const json* item = member(data, "item"); item && !item->is_null()) {
    auto decoded = deserialize_ConversationShareItem(*item);
    if (!decoded) return fail(decoded.error());
    out.item = std::move(*decoded);
  }
  return out;
}

ShareInitRequest share_init_request(std::string request_id, std::string conversation_id, std::string title,
                                    const SharePackageResult& package) {
  return ShareInitRequest{std::move(request_id),      std::move(conversation_id), std::move(title),
                          package.package_size_bytes, package.package_sha256,     package.message_count,
                          package.asset_count};
}

std::string share_init_body(const ShareInitRequest& r) {
  return ordered_json{{"clientRequestId", r.request_id},
                      {"clientConversationId", r.conversation_id},
                      {"title", r.title},
                      {"snapshotSchemaVersion", 1},
                      {"packageSizeBytes", r.package_size_bytes},
                      {"packageSha256", r.package_sha256},
                      {"messageCount", r.message_count},
                      {"assetCount", r.asset_count}}
      .dump();
}

async::Task<ShareStep<InitShareResponse>> init_share_upload(ShareApiClient api, ShareInitRequest request,
                                                            CancelToken cancel) {
  // Once set it stays set: if attempt 1 gets no answer and attempt 2 gets HTTP 400, the error
  // still says a share may exist, because attempt 1 could have created it.
  bool may_exist = false;
  for (int attempt = 1; attempt <= kShareInitAttempts; ++attempt) {
    const bool last = attempt == kShareInitAttempts;
    // Cancellation reports false even after a request went out; the caller tests the token itself
    // and starts the clean-up on that ground.
    if (cancel.is_cancelled()) co_return tl::unexpected(step_error(kShareCancelled, false));
    auto post =
        share_request(api, net::HttpMethod::post, api.base + "/v1/conversation-shares/init", api.limits.init);
    post.json(share_init_body(request));
    post.with_cancel(cancel);
    net::HttpClient client = api.client;
    auto answer = co_await net::async_send(std::move(client), std::move(post));
    if (cancel.is_cancelled()) co_return tl::unexpected(step_error(kShareCancelled, false));
    if (!answer) {
      may_exist = true;
      if (last) co_return tl::unexpected(step_error("创建分享上传失败：" + answer.error().message(), true));
      continue;
    }
    // An error status is final here, 5xx included; a lost or unreadable answer is what leads to
    // another attempt.
    if (!answer->is_success())
      co_return tl::unexpected(step_error(
          "创建分享上传失败：HTTP " + net::status_text(answer->status()) + " " + answer->text(), may_exist));
    auto parsed = parse_json(answer->body);
    Result<InitShareResponse> decoded = parsed ? decode_init_share_response(*parsed) : fail(parsed.error());
    if (!decoded) {
      may_exist = true;
      if (last) co_return tl::unexpected(step_error(decoded.error().message(), true));
      continue;
    }
    co_return std::move(*decoded);
  }
  // Reached just when the attempt count is below 1, since the last attempt returns on every path.
  co_return tl::unexpected(step_error("创建分享上传失败", may_exist));
}

// The answer is dropped, so a failed deletion goes unnoticed by the caller. Arguments are owned by
// the coroutine, which may outlive whoever started it.
async::Task<void> delete_share_quietly(ShareApiClient api, std::string share_id) {
  auto request = share_request(api, net::HttpMethod::del, api.base + "/v1/conversation-shares/" + share_id,
                               api.limits.cleanup);
  net::HttpClient client = api.client;
  (void)co_await net::async_send(std::move(client), std::move(request));
}

// Repeats the init to learn the id that a lost answer kept back, then deletes that share. It takes
// a fresh token because the user's may already be cancelled, which would stop the init before it
// sends anything.
async::Task<void> settle_and_delete_share(ShareApiClient api, ShareInitRequest request) {
  auto answer = co_await init_share_upload(api, std::move(request), CancelToken());
  if (answer && !answer->share_id.empty()) co_await delete_share_quietly(std::move(api), answer->share_id);
}

async::Task<void> delete_share_in_background(ShareApiClient api, std::string share_id) {
  co_await delete_share_quietly(std::move(api), std::move(share_id));
}

// Compares scheme, host and effective port, but not the path. The upload carries the session key,
// so an address on another origin must be turned down before the request is sent.
Status is_trusted_upload_url(std::string_view upload_url, std::string_view base_url) {
  auto upload = platform::parse_url(upload_url);
  if (!upload) return fail("服务端返回的分享上传地址无效：" + upload.error());
  auto base = platform::parse_url(base_url);
  if (!base) return fail("租户服务地址无效：" + base.error());
  const auto port_of = [](const platform::UrlParts& u) { return u.port.value_or(default_port(u.scheme)); };
  if (upload->scheme != base->scheme || upload->host != base->host || port_of(*upload) != port_of(*base))
    return fail("服务端返回了不受信任的分享上传地址");
  return {};
}

// Turning a finished item into a failure matters: in upload_and_publish_share it is what leads a
// cancelled share into the clean-up.
Result<ConversationShareItem> finish_unless_cancelled(ConversationShareItem item, const CancelToken& cancel) {
  if (cancel.is_cancelled()) return fail(kShareCancelled);
  return item;
}

ShareStepError publish_failed_error(bool share_may_exist) {
  return step_error("发布分享失败", share_may_exist);
}

// Rounds down and caps at 100: 3 of 200 gives 1, 250 of 200 gives 100. The product saturates at
// the maximum instead of wrapping, which would make a huge upload fall back to a small percentage.
std::uint64_t ShareUploadBody::percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 100;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = sent > kMax / 100 ? kMax : sent * 100;
  return std::min<std::uint64_t>(100, product / total);
}

void ShareUploadBody::sent(std::uint64_t bytes) {
  // fetch_add returns the value before the addition, hence the second `+ bytes`.
  const std::uint64_t now = sent_.fetch_add(bytes) + bytes;
  const auto pct = static_cast<std::int64_t>(percent(now, total_));
  std::int64_t seen = highest_.load();
  // Among concurrent callers the one that raises `highest_` sends the report. A failed exchange
  // reloads `seen`, so the loop ends once another caller has recorded this percentage or a higher
  // one.
  while (pct > seen) {
    if (highest_.compare_exchange_weak(seen, pct)) {
      emit_share_progress(emitter_, request_id_, conversation_id_, "uploading", now, total_);
      return;
    }
  }
}

async::Task<Result<ConversationShareItem>> upload_and_publish_share(
    ShareApiClient api, SharePackageResult package, std::string request_id, std::string conversation_id,
    std::string title, ShareProgressEmitter progress, CancelToken cancel) {
  // Fetched up front for the detached clean-ups, which run on after this coroutine has returned.
  auto executor = co_await boost::asio::this_coro::executor;
  // Built once and reused for the create, the clean-up and the later query, so that all of them
  // carry the same request id.
  const ShareInitRequest init_request = share_init_request(request_id, conversation_id, title, package);
  // 1. Create.
  auto created = co_await init_share_upload(api, init_request, cancel);
  if (!created) {
    // The init may have created a share whose id is unknown here; finding and deleting it runs
    // detached, so the error returns without waiting.
    if (created.error().share_may_exist || cancel.is_cancelled())
      spawn_detached(executor, settle_and_delete_share(api, init_request));
    co_return fail(created.error().message);
  }
  const std::string share_id = created->share_id;
  // Placeholder failure; each branch below replaces it.
  Result<ConversationShareItem> result = fail(std::string());
  bool uncertain = false;
  // 2-10 as one block, so that every failure reaches the clean-up below.
  if (created->item) {
    // The create answer already holds the finished share, so nothing is uploaded.
    result = finish_unless_cancelled(*created->item, cancel);
  } else if (created->share_id.empty() || created->upload_url.empty() || created->upload_token.empty()) {
    result = fail("服务端返回的分享上传信息不完整");
  } else if (cancel.is_cancelled()) {
    result = fail(kShareCancelled);
  } else {
    emit_share_progress(progress, request_id, conversation_id, "uploading", 0, package.package_size_bytes);
    // The file must be readable before the service is sent anything of it.
    const int fd = ::open(package.package_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<std::string> failure;
    if (fd < 0) {
      failure = platform::os_error(package.package_path.string(), errno).message();
    } else {
      ::close(fd);
      // Must come before the PUT is built, as that request carries the session key to this
      // address.
      if (auto trusted = is_trusted_upload_url(created->upload_url, api.base); !trusted)
        failure = trusted.error().message();
    }
    if (!failure) {
      // 8. Upload: Content-Length, the service's headers, then the bearer; no time limit.
      auto counter = std::make_shared<ShareUploadBody>(package.package_size_bytes, progress, request_id,
                                                       conversation_id);
      auto put = net::HttpRequest::put(created->upload_url);
      put.header("Content-Length", std::to_string(package.package_size_bytes));
      for (const auto& [name, value] : created->upload_headers) put.header(name, value);
      put.bearer(api.session_key);
      // The client reports running totals while the counter wants increments: 65536 then 131072
      // becomes 65536 twice. `done` must not go down, or the unsigned difference would wrap. The
      // shared pointer keeps the counter alive as long as the request's callback.
      put.file(package.package_path, package.package_size_bytes, {},
               [counter, last = std::uint64_t(0)](std::uint64_t done, std::uint64_t) mutable {
                 counter->sent(done - last);
                 last = done;
               });
      put.with_cancel(cancel);
      net::HttpClient client = api.client;
      auto uploaded = co_await net::async_send(std::move(client), std::move(put));
      // Tested first so that a send broken off by the user gives the cancellation text and not a
      // network error.
      if (cancel.is_cancelled()) {
        failure = kShareCancelled;
      } else if (!uploaded) {
        failure = "上传分享包失败：" + uploaded.error().message();
      } else if (!uploaded->is_success()) {
        failure = "上传分享包失败：HTTP " + net::status_text(uploaded->status());
      }
    }
    if (failure) {
      result = fail(*failure);
    } else {
      // 9-10. Publish, retried once.
      emit_share_progress(progress, request_id, conversation_id, "publishing", package.package_size_bytes,
                          package.package_size_bytes);
      const std::string body = ordered_json{
          {"uploadToken", created->upload_token},
          {"packageSha256",
           package.package_sha256}}.dump();
      PublishAttempt attempt;
      for (int n = 0; n < kSharePublishAttempts; ++n) {
        attempt = co_await publish_once(api, share_id, body, n + 1 == kSharePublishAttempts, cancel);
        // Collected over the attempts: if the first gets no answer and the second a 4xx, the first
        // may still have published the share, so the query below is needed.
        uncertain = uncertain || attempt.uncertain;
        if (!attempt.retry) break;
      }
      if (attempt.cancelled) {
        uncertain = false;
        result = fail(kShareCancelled);
      } else if (attempt.item) {
        result = finish_unless_cancelled(std::move(*attempt.item), cancel);
      } else {
        // An attempt that ends the loop without item or cancellation has set its failure text; the
        // fallback covers a loop that never ran.
        result = fail(attempt.failure.value_or(publish_failed_error(uncertain).message));
        // 11. A publish that may have taken effect: ask again under the same request id.
        if (uncertain && !cancel.is_cancelled()) {
          auto again = co_await init_share_upload(api, init_request, cancel);
          // Any answer other than an active item leaves the publish failure in place, and the
          // share is then deleted below.
          if (again && again->item && unicode::ascii_lower(again->item->status) == "active")
            result = finish_unless_cancelled(*again->item, cancel);
        }
      }
    }
  }
  // 12. Clean-up of a share that was created but not completed.
  if (!result && !share_id.empty()) {
    // After a cancellation the deletion runs detached so the user is not kept waiting; otherwise
    // it is awaited, so the attempt is over before the failure is returned. Neither changes
    // `result`.
    if (cancel.is_cancelled()) {
      spawn_detached(executor, delete_share_in_background(api, share_id));
    } else {
      co_await delete_share_quietly(api, share_id);
    }
  }
  co_return result;
}

}  // namespace tarvo::sharing
