/*
 * Talks to the conversation-share endpoints over HTTP. share_api_client gathers base, key and
 * client into one ShareApiClient; the remote calls take that value, build and check a URL, and
 * await a request sent through a copy of its client. Transport errors and unwanted statuses come
 * back as failure text behind a prefix naming the operation. stop_share and remove_share_record
 * run through one deletion helper, while the cancellation has its own loop because it retries. No
 * state is kept between calls.
 */
#include "sharing/share_api.h"
#include "common/not_signed_in.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/clock.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/percent_coding.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "logging/logging_http_trace.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "platform/url.h"

namespace tarvo::sharing {

namespace {

// The calls append "/v1/..." directly, so a slash left on the base would be doubled in the URL.
// "host//" becomes "host"; a text of slashes alone becomes empty.
std::string trim_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The request with the bearer key and its time limit.
net::HttpRequest request_for(const ShareApiClient& api, net::HttpMethod method, std::string url,
                             std::chrono::milliseconds limit) {
  auto request = net::HttpRequest::make(method, std::move(url));
  request.bearer(api.session_key);
  request.with_timeout(limit);
  return request;
}

// Parsing serves only as validation: on success the text is returned as it came in, not in a
// parsed or normalised form.
Result<std::string> checked_url(std::string url) {
  auto parsed = platform::parse_url(url);
  if (!parsed) return fail(parsed.error());
  return url;
}

// A DELETE whose answer body is not read; `accept_404` makes 404 a success.
async::Task<Status> delete_share_resource(ShareApiClient api, std::string share_id, std::string suffix,
                                          std::string failure, bool accept_404) {
  // The id is put into the path without percent-encoding, so it has to pass this check before the
  // URL is built. A rejected id costs no request.
  if (!is_valid_share_id(share_id)) co_return fail("分享 ID 无效");
  auto url = checked_url(api.base + "/v1/conversation-shares/" + share_id + suffix);
  if (!url) co_return fail(url.error());
  auto request = request_for(api, net::HttpMethod::del, std::move(*url), kShareCallTimeout);
  net::HttpClient client = api.client;
  // The coroutine suspends here and still needs `failure` and `accept_404` afterwards; taking the
  // parameters by value keeps them alive in its frame.
  auto answer = co_await net::async_send(std::move(client), std::move(request));
  if (!answer) co_return fail(failure + answer.error().message());
  // With `accept_404` a share the service no longer knows counts as done; without it the same 404
  // falls through to the failure text below.
  if (answer->is_success() || (accept_404 && answer->status() == 404)) co_return Status();
  co_return fail(failure + "HTTP " + net::status_text(answer->status()));
}

}  // namespace

// Meant for a single value: the caller writes the parameter name and "=" itself, as list_shares
// does.
std::string form_encode(std::string_view value) {
  return percent_encode(value, {.keep = is_form_plain, .space_as_plus = true});
}

async::Task<Result<ShareApiClient>> share_api_client(std::shared_ptr<auth::AuthManager> auth) {
  if (!auth) co_return fail(kNotSignedInText);
  auto key = co_await auth->get_session_key();
  if (!key) co_return fail(key.error().message());
  // The fields are filled by position. Base and session key are both strings, so swapping them
  // would still compile and send the key as part of the URL.
  ShareApiClient api{trim_slashes(auth::resolve_cloud_base_urls(is_beta_version()).tenant), std::move(*key),
                     logging::build_traced_http_client(net::HttpClient()), ShareCallLimits{}};
  co_return api;
}

async::Task<Result<std::vector<ConversationShareItem>>> list_shares(ShareApiClient api,
                                                                    std::optional<std::string> filter) {
  std::string url = api.base + "/v1/conversation-shares";
  // Trimming only decides whether there is a filter: "  " adds no query, while " a " goes out as
  // "+a+".
  if (filter && !unicode::trim(*filter).empty()) url += "?clientConversationId=" + form_encode(*filter);
  auto checked = checked_url(std::move(url));
  if (!checked) co_return fail(checked.error());
  auto request = request_for(api, net::HttpMethod::get, std::move(*checked), kShareCallTimeout);
  net::HttpClient client = api.client;
  auto answer = co_await net::async_send(std::move(client), std::move(request));
  if (!answer) co_return fail("加载分享记录失败：" + answer.error().message());
  if (!answer->is_success()) co_return fail("加载分享记录失败：HTTP " + net::status_text(answer->status()));
  auto body = parse_json(answer->body);
  if (!body) co_return fail(body.error());
  // `data` and `items` refer to JSON rather than copying it, so `body` has to stay alive until the
  // decoding below is done.
  const nlohmann::json& data = share_api_data_field(*body);
  const nlohmann::json* items = &data;
  // {"items": [...]} is narrowed to the inner list; a bare array, or an object without "items",
  // goes to the decoder as it stands.
  if (data.is_object()) {
    if (auto it = data.find("items"); it != data.end()) items = &*it;
  }
  auto decoded = tarvo::decode<std::vector<ConversationShareItem>>(*items);
  if (!decoded) co_return fail(decoded.error());
  co_return std::move(*decoded);
}

// The empty suffix addresses the share itself. Since 404 is accepted, stopping a share again still
// succeeds when the service answers that it is gone.
async::Task<Status> stop_share(ShareApiClient api, std::string share_id) {
  std::string suffix;
  std::string failure = "停止分享失败：";
  co_return co_await delete_share_resource(std::move(api), std::move(share_id), std::move(suffix),
                                           std::move(failure), true);
}

async::Task<Status> remove_share_record(ShareApiClient api, std::string share_id) {
  std::string suffix = "/record";
  std::string failure = "移除分享记录失败：";
  co_return co_await delete_share_resource(std::move(api), std::move(share_id), std::move(suffix),
                                           std::move(failure), false);
}

// Filled by position, so the values must follow the record's field order. The sizes are bytes: 200
// x 1048576 = 209715200 and 100 x 1048576 = 104857600.
ConversationShareCapabilities share_capabilities_fallback() {
  return ConversationShareCapabilities{false, 209715200, 104857600, 100};
}

// Each failure carries the prefix, those of the URL and the body included; list_shares passes
// these two on bare.
async::Task<Result<ConversationShareCapabilities>> fetch_share_capabilities(ShareApiClient api) {
  constexpr const char* kFailure = "获取分享能力失败：";
  auto url = checked_url(api.base + "/v1/conversation-shares/capabilities");
  if (!url) co_return fail(kFailure + url.error().message());
  auto request = request_for(api, net::HttpMethod::get, std::move(*url), kShareCapabilitiesTimeout);
  net::HttpClient client = api.client;
  auto answer = co_await net::async_send(std::move(client), std::move(request));
  if (!answer) co_return fail(kFailure + answer.error().message());
  // A service without sharing answers 404: sharing is off, with the limits the draft shows.
  if (answer->status() == 404) co_return share_capabilities_fallback();
  // Has to follow the 404 case: 404 is no success either, so testing this first would turn the
  // fallback into an error.
  if (!answer->is_success())
    co_return fail(std::string(kFailure) + "HTTP " + net::status_text(answer->status()));
  auto body = parse_json(answer->body);
  if (!body) co_return fail(kFailure + body.error().message());
  auto caps = tarvo::decode<ConversationShareCapabilities>(share_api_data_field(*body));
  if (!caps) co_return fail(kFailure + caps.error().message());
  co_return std::move(*caps);
}

ShareRetrySleep real_share_retry_sleep() {
  // The lambda captures nothing and its coroutine owns `d`, so a started wait does not depend on
  // the function object staying alive.
  return [](std::chrono::milliseconds d) -> async::Task<void> {
    async::Clock& clock = async::system_clock();
    co_await clock.sleep_for(d);
  };
}

// Tries until one answer is a success. Other statuses, 404 included, count as failed attempts, and
// `last` keeps only the newest failure for the final text.
async::Task<Status> cancel_remote_share_request(ShareApiClient api, std::string request_id,
                                                ShareRetrySleep sleep) {
  constexpr const char* kFailure = "撤销分享请求失败：";
  std::optional<std::string> last;
  for (int attempt = 1; attempt <= kShareRequestCancelAttempts; ++attempt) {
    auto url = checked_url(api.base + "/v1/conversation-shares/requests/" + request_id);
    if (!url) {
      last = kFailure + url.error().message();
    } else {
      auto request = request_for(api, net::HttpMethod::del, std::move(*url), kShareRequestCancelTimeout);
      net::HttpClient client = api.client;
      auto answer = co_await net::async_send(std::move(client), std::move(request));
      if (answer && answer->is_success()) co_return Status();
      last = answer ? std::string(kFailure) + "HTTP " + net::status_text(answer->status())
                    : kFailure + answer.error().message();
    }
    // The pauses are 150 ms and 300 ms; the third failure returns without waiting. An empty
    // `sleep` skips the pauses, as calling an empty std::function would throw.
    if (attempt < kShareRequestCancelAttempts && sleep) {
      const std::chrono::milliseconds pause(150 * attempt);
      co_await sleep(pause);
    }
  }
  // A failed attempt sets `last`, so the bare text is used only if the loop never runs, which
  // would take an attempt count below 1.
  co_return fail(last.value_or("撤销分享请求失败"));
}

}  // namespace tarvo::sharing
