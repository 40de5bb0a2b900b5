/*
 * Turns HTTP requests into changes to the bot's setup, the pairing codes and the allowlist, and
 * answers them in JSON. Two stores lie behind the handlers: the stored config in the channels
 * directory, and the pairing store reached through the running worker. A handler first takes its
 * own hold on the API state and answers with an error when there is none. A person gets in by
 * stages: a code is created, a Telegram user becomes attached to it, and approval writes that user
 * to the allowlist. Storing a token rewrites the config under the channel's lock and only then
 * starts the channel.
 */
#include "web_api/channels/telegram/telegram_routes.h"

#include <algorithm>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "platform/environment.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace tg = connector::im::telegram;

namespace {

using Answer = ApiResult<nlohmann::json>;

// An absent text becomes an explicit null, so the key stays in the object and clients read one
// shape for users with and without a username.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The token of the bot a user pasted (trimmed and checked for its shape first), asked of the Bot API.
async::Task<ApiResult<tg::TgUser>> get_me(std::string token, std::string base) {
  // Checked before a client exists, so a malformed token costs no network call and gets its own
  // message without the prefix the later failures carry.
  if (auto malformed = tg::telegram_token_shape_error(token))
    co_return tl::unexpected(unprocessable_error(*malformed));
  auto api = tg::build_telegram_api_client(std::move(token), std::move(base));
  if (!api) co_return tl::unexpected(unprocessable_error("token 验证失败：" + api.error().message()));
  auto me = co_await tg::telegram_call<nlohmann::json>(*api, "getMe", nlohmann::ordered_json::object());
  if (!me)
    co_return tl::unexpected(
        unprocessable_error("token 验证失败：" + tg::telegram_api_error_text(me.error())));
  // A reply that came back but does not decode as a user counts as a failed check too, so callers
  // get either a complete user or an error.
  auto user = tarvo::decode<tg::TgUser>(*me);
  if (!user) co_return tl::unexpected(unprocessable_error("token 验证失败：" + user.error().message()));
  co_return *user;
}

// Loads, changes and saves the config as one unit, so the caller must hold the channel's config
// lock. It also blocks on storage, which is why it is a plain function handed to run_blocking.
Status store_telegram_bot_config(const ImChannelsContext& context, const std::string& token,
                                 const std::string& bot_id, const std::string& username,
                                 const std::string& first_name) {
  // From here on the checked values are used, not the raw arguments. The first name has no such
  // check and is stored as given, so it may be empty.
  auto trimmed = require_non_empty_field(token, "bot_token");
  if (!trimmed) return fail(trimmed.error());
  auto id = require_non_empty_field(bot_id, "bot_id");
  if (!id) return fail(id.error());
  auto name = require_non_empty_field(username, "bot_username");
  if (!name) return fail(name.error());
  // The pair returned here is what goes into the credentials below; the plain token is not put in
  // the config.
  auto secret = im::shared::protect_channel_secret(context.master_key.get(), *trimmed);
  if (!secret) return fail(secret.error());
  // Taken once, so a first setup gets the same created_at and updated_at.
  const std::string now = tg::telegram_utc_text(std::chrono::system_clock::now());
  // Two different misses: an error means the config could not be loaded, and returning here keeps
  // the save below from replacing it; an empty value means nothing has been stored yet.
  auto stored = im::telegram::load_telegram_stored_config(context.channels_dir);
  if (!stored) return fail(stored.error());
  // Starts from defaults, and only the allowlist and the creation time carry over. Users already
  // let in therefore survive a token change, while a field added to the config later is reset
  // unless it is copied here too.
  im::telegram::TelegramStoredConfig config;
  if (*stored) {
    config.allowlist = (*stored)->allowlist;
    config.metadata.created_at = (*stored)->metadata.created_at;
  } else {
    config.metadata.created_at = now;
  }
  config.metadata.updated_at = now;
  config.enabled = true;
  config.configured = true;
  config.credentials = {secret->first, secret->second};
  config.bot = {*id, *name, first_name};
  return im::telegram::save_telegram_stored_config(context.channels_dir, config);
}

// Shared by the approve answer and the user list, so both describe a user with the same keys.
nlohmann::json paired_user_view(std::int64_t user_id, const std::string& first_name,
                                const std::optional<std::string>& username) {
  return nlohmann::json{
      {"firstName", first_name}, {"userId", user_id}, {"username", optional_text(username)}};
}

net::ServerResponse answer(const WebServerState& state, const net::ServerRequest& request,
                           const Answer& result) {
  return api_json_response(state, request.headers, result);
}

}  // namespace

std::string telegram_deep_link_base_url() {
  auto set = platform::env_var("TARVO_TELEGRAM_DEEP_LINK_BASE_URL");
  // A variable set to an empty text counts as unset. The loop below strips every trailing slash,
  // so "host/x//" gives "host/x" and the link builder can add its own single slash.
  std::string base = set && !set->empty() ? *set : std::string(kTelegramDefaultDeepLinkBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

async::Task<net::ServerResponse> post_channels_telegram_config(
    std::shared_ptr<WebServerState> server, net::ServerRequest request,
    RouteInputs<BodyOf<TelegramConfigRequest>, 0> in) {
  // This shared_ptr copy keeps the state alive across the awaits below, even if the server lets go
  // of its own.
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  // A pasted token often brings a space or a line break along: it is used and stored without them.
  const std::string token(tg::trim_white_space(in.input.token));
  auto me = co_await get_me(token, telegram_api_base(*state));
  if (!me) co_return answer(*server, request, tl::unexpected(me.error()));
  const std::string username(me->username ? unicode::trim(*me->username) : std::string_view());
  // Refused before anything is written, so the earlier config stays in force. Only absence is
  // caught here; a blank username goes on to the non-empty check in the store step.
  if (!me->username)
    co_return answer(*server, request,
                     tl::unexpected(unprocessable_error("bot 缺少 username，请在 BotFather 里设置")));
  auto context = im_channels_context(*state);
  if (!context) co_return answer(*server, request, tl::unexpected(context.error()));
  const ImChannelsContext ctx = *context;
  {
    // Held until the write has finished, so no other holder of this lock can change the config
    // between its load and its save. The enclosing braces release it before the channel is
    // started.
    auto guard = co_await channel_config_lock(*state, connector::im::telegram::kTelegramPlatform).lock();
    // The closure owns copies of all it needs, since it runs away from this coroutine's own thread
    // of work.
    auto store = [ctx, token, id = std::to_string(me->id), username,
                  first = me->first_name] {
      return store_telegram_bot_config(ctx, token, id, username, first);
    };
    if (Status stored = co_await async::run_blocking(std::move(store)); !stored)
      co_return answer(*server, request, tl::unexpected(unprocessable_error(stored.error().message())));
  }
  // Comes after the save so that the channel starts with the new token in place. If the start
  // fails, this handler answers with the error and does not roll the stored config back.
  auto started = co_await start_platform_channel(state, connector::im::telegram::kTelegramPlatform);
  if (!started) co_return answer(*server, request, tl::unexpected(started.error()));
  co_return answer(*server, request, telegram_channel_status_response(*state, ctx));
}

async::Task<net::ServerResponse> post_channels_telegram_pairing(std::shared_ptr<WebServerState> server,
                                                                net::ServerRequest request) {
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  auto worker = co_await require_telegram_worker(state);
  if (!worker) co_return answer(*server, request, tl::unexpected(worker.error()));
  tg::PairingStore store = (*worker)->pairings();
  auto pairing = co_await store.create_pairing();
  if (!pairing)
    co_return answer(*server, request, tl::unexpected(unprocessable_error(pairing.error().message())));
  const std::string bot = (*worker)->bot_username();
  // With bot "demo_bot" and code "abc" the link ends in "/demo_bot?start=abc", and Telegram hands
  // the bot "/start abc" when the user opens it. The code goes in unescaped, so it must keep to
  // characters a start parameter accepts.
  nlohmann::json body{{"botUsername", bot},
                      {"code", pairing->code},
                      {"deepLink", telegram_deep_link_base_url() + "/" + bot + "?start=" + pairing->code},
                      {"expiresInSeconds", tg::kPairingLifetime.count()}};
  co_return answer(*server, request, body);
}

async::Task<net::ServerResponse> get_channels_telegram_pairings_pending(
    std::shared_ptr<WebServerState> server, net::ServerRequest request) {
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  auto worker = co_await require_telegram_worker(state);
  if (!worker) co_return answer(*server, request, tl::unexpected(worker.error()));
  tg::PairingStore store = (*worker)->pairings();
  auto pairings = co_await store.list_pairings();
  // Codes nobody has opened yet have no user to approve. They must go before the sort and the loop
  // below, which both dereference the pairer without a check.
  std::erase_if(pairings, [](const tg::PendingPairing& p) { return !p.pairer; });
  // Latest request first: one attached at 10:05 precedes one from 10:00. Equal times keep the
  // order the store gave.
  std::stable_sort(pairings.begin(), pairings.end(), [](const auto& a, const auto& b) {
    return a.pairer->attached_at > b.pairer->attached_at;
  });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : pairings)
    list.push_back({{"code", p.code},
                    {"firstName", p.pairer->first_name},
                    {"requestedAt", tg::telegram_utc_text(p.pairer->attached_at)},
                    {"userId", p.pairer->user_id},
                    {"username", optional_text(p.pairer->username)}});
  co_return answer(*server, request, list);
}

async::Task<net::ServerResponse> post_channels_telegram_pairings_approve(
    std::shared_ptr<WebServerState> server, net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  auto worker = co_await require_telegram_worker(state);
  if (!worker) co_return answer(*server, request, tl::unexpected(worker.error()));
  auto context = im_channels_context(*state);
  if (!context) co_return answer(*server, request, tl::unexpected(context.error()));
  tg::PairingStore store = (*worker)->pairings();
  auto pairing = co_await store.take_pairing(in.params[0]);
  if (!pairing)
    co_return answer(*server, request,
                     tl::unexpected(unprocessable_error("pairing code not found or expired")));
  // The code exists, but no Telegram user has used it, so there is nobody to put on the allowlist.
  if (!pairing->pairer)
    co_return answer(*server, request,
                     tl::unexpected(unprocessable_error("pairing code has no pairer attached")));
  const tg::Pairer pairer = *pairing->pairer;
  // The time recorded is that of the approval, not of the user's request.
  im::telegram::AllowlistEntry entry{pairer.user_id, pairer.first_name, pairer.username,
                           tg::telegram_utc_text(std::chrono::system_clock::now())};
  // The greeting below goes out only once the user is on the allowlist. Its result is dropped on
  // purpose: a failed send does not undo the approval or change the answer.
  if (Status added = co_await add_telegram_allowlist_user(state, context->channels_dir, entry); !added)
    co_return answer(*server, request, tl::unexpected(unprocessable_error(added.error().message())));
  (void)co_await tg::telegram_send_with_retry((*worker)->api(), pairer.chat_id, kTelegramGreeting);
  co_return answer(*server, request, paired_user_view(pairer.user_id, pairer.first_name, pairer.username));
}

// Whether the code was pending is not reported: the answer is null either way, so repeating the
// request is harmless.
async::Task<net::ServerResponse> delete_channels_telegram_pairings_by_code(
    std::shared_ptr<WebServerState> server, net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  auto worker = co_await require_telegram_worker(state);
  if (!worker) co_return answer(*server, request, tl::unexpected(worker.error()));
  tg::PairingStore store = (*worker)->pairings();
  co_await store.remove_pairing(in.params[0]);
  co_return answer(*server, request, nlohmann::json(nullptr));
}

// Reads the stored config and not the worker, so the list is available while the channel is not
// running.
async::Task<net::ServerResponse> get_channels_telegram_pairings_users(std::shared_ptr<WebServerState> server,
                                                                      net::ServerRequest request) {
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  auto context = im_channels_context(*state);
  if (!context) co_return answer(*server, request, tl::unexpected(context.error()));
  auto load = [dir = context->channels_dir] { return im::telegram::load_telegram_stored_config(dir); };
  auto config = co_await async::run_blocking(std::move(load));
  if (!config)
    co_return answer(*server, request, tl::unexpected(unprocessable_error(config.error().message())));
  nlohmann::json list = nlohmann::json::array();
  // No stored config yields an empty array, not an error.
  if (*config)
    for (const auto& e : (*config)->allowlist)
      list.push_back(paired_user_view(e.user_id, e.first_name, e.username));
  co_return answer(*server, request, list);
}

async::Task<net::ServerResponse> delete_channels_telegram_users_by_user_id(
    std::shared_ptr<WebServerState> server, net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  auto state = server->api;
  if (!state) co_return answer(*server, request, tl::unexpected(service_stopped_error()));
  // Parsed before the worker is asked for, so a bad id is reported as such even when the channel
  // is down.
  auto user_id = tg::parse_telegram_i64(in.params[0]);
  if (!user_id)
    co_return answer(*server, request, tl::unexpected(unprocessable_error("缺少或无效的 userId 参数")));
  auto worker = co_await require_telegram_worker(state);
  if (!worker) co_return answer(*server, request, tl::unexpected(worker.error()));
  auto context = im_channels_context(*state);
  if (!context) co_return answer(*server, request, tl::unexpected(context.error()));
  // The lock is handed down, not taken here; it is the one the token handler holds, which keeps a
  // removal and a token change from overwriting each other. The farewell follows only a successful
  // removal, and its failure is ignored. It is addressed to the user id because in a private
  // Telegram chat the chat id equals the user id.
  if (Status removed = co_await tg::remove_telegram_allowlist_user(
          context->channels_dir, *user_id, &channel_config_lock(*state, connector::im::telegram::kTelegramPlatform));
      !removed)
    co_return answer(*server, request, tl::unexpected(unprocessable_error(removed.error().message())));
  (void)co_await tg::telegram_send_with_retry((*worker)->api(), *user_id, kTelegramFarewell);
  co_return answer(*server, request, telegram_channel_status_response(*state, *context));
}

}  // namespace tarvo::web_api
