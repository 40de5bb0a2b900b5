/*
 * Asks the update service for one channel's manifest and turns the reply into an offer, nothing,
 * or an error text. check_update_channel does the fetch and the judging; updater_check runs it for
 * stable, then for beta when asked, and turns the combined answer into JSON. No state is shared
 * between calls, so each one depends only on its arguments.
 */
#include "updater/fetch.h"

#include "common/async/task.h"
#include "common/json.h"
#include "common/program_version.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "platform/url.h"

namespace tarvo::updater {
namespace {

constexpr const char* kTarget = "app_lib::updater";
constexpr std::uint64_t kManifestLimit = 4u << 20;

}  // namespace

CheckTarget program_check_target() {
  // A build version that does not parse becomes 0.0.0, which ranks below a release such as 0.0.1.
  auto running = parse_semver(strip_version_prefix(kProgramVersion));
  return CheckTarget{updater_base_url(), running.value_or(SemVer{})};
}

async::Task<ChannelAnswer> check_update_channel(CheckTarget target, UpdateChannel channel) {
  const std::string url = manifest_url(target.base_url, channel);
  const auto parsed = platform::parse_url(url);
  if (!parsed) co_return fail(Error(parsed.error()));
  // The check sets no limit of its own: no request time limit, no headers beyond Accept.
  net::HttpClient client;
  auto request = net::HttpRequest::get(url).header("Accept", "application/json");
  request.max_body_bytes = kManifestLimit;
  auto answer = co_await net::async_send(client, std::move(request));
  if (!answer) {
    TLOG_ERROR(kTarget, "failed to check for updates: {}", answer.error().full_text());
    co_return fail(Error(answer.error().full_text()));
  }
  if (!answer->is_success()) {
    TLOG_ERROR(kTarget, "update endpoint did not respond with a successful status code");
    co_return fail(Error("Could not fetch a valid release JSON from the remote"));
  }
  // 204 passes the success test above but carries no body, so it must be answered before the JSON
  // parsing, which would report an error instead of "nothing newer".
  if (answer->status() == 204) co_return std::optional<AvailableUpdate>{};
  auto manifest = parse_json(answer->body);
  if (!manifest) co_return fail(Error("error decoding response body", manifest.error()));
  auto offer =
      read_manifest_offer(*manifest, kPlatformKeys, target.running, std::string(channel_name(channel)));
  if (!offer) TLOG_ERROR(kTarget, "failed to deserialize update response: {}", offer.error().full_text());
  co_return offer;
}

async::Task<Result<nlohmann::ordered_json>> updater_check(CheckTarget target, UpdateChannel channel) {
  ChannelAnswer answer = co_await check_update_channel(target, UpdateChannel::Stable);
  if (channel == UpdateChannel::Beta) {
    // One after the other, never together.
    ChannelAnswer beta = co_await check_update_channel(target, UpdateChannel::Beta);
    // Both answers are handed over whole, errors included, so a failed stable check does not keep
    // the beta check from running.
    answer = choose_beta_answer(answer, beta);
  }
  // Two layers are opened in order: the outer one tells failure from success, the inner one tells
  // an offer from none.
  if (!answer) co_return fail(answer.error());
  if (!*answer) co_return nlohmann::ordered_json(nullptr);
  co_return serialize_available_update(**answer);
}

}  // namespace tarvo::updater
