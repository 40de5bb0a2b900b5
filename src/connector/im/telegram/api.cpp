/*
 * Calls Telegram's Bot API and turns the answers into typed results. telegram_call is the common
 * path: it waits out the chat's pause, posts the JSON, reads the envelope and, after a 429, notes
 * a new pause. The send, edit and delete functions build a body and go through it. Failures become
 * a TelegramApiError, whose kind lets telegram_send_with_retry choose between a pause and giving
 * up with a TelegramSendError. Reading update batches, the allowlist and the token's shape is done
 * here too.
 */
#include "connector/im/telegram/api.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "connector/im/shared/answer_classes.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_proxy.h"
#include "connector/im/telegram/answer_classes.h"
#include "connector/im/telegram/stored_config.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "platform/environment.h"

namespace tarvo::connector::im::telegram {

namespace {
constexpr const char* kTarget = "app_lib::connector::im::telegram";
}

std::string telegram_api_base_url() {
  auto set = platform::env_var("TARVO_TELEGRAM_API_BASE_URL");
  // A variable that is set but empty counts as unset. Trailing slashes are cut below because
  // method_url and file_url add their own.
  std::string base = set && !set->empty() ? *set : std::string(kTelegramDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Hands out a copy taken under the read lock, so the lock is free again while the request runs and
// replace_client need not wait for the answer.
async::Task<net::HttpClient> TelegramApi::client() {
  auto guard = co_await slot_lock.read();
  net::HttpClient copy = http;
  co_return copy;
}

async::Task<void> TelegramApi::replace_client(net::HttpClient fresh) {
  // Waits for readers still copying the client; requests that already have their copy go on with
  // it.
  auto guard = co_await slot_lock.write();
  http = std::move(fresh);
}

// The result holds the bot token in its path, so it must stay out of logs and error texts.
std::string TelegramApi::method_url(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", base_url, bot_token, method);
}

// file_path is joined as given, with nothing escaped: "photos/a.jpg" ends up as
// /file/botTOKEN/photos/a.jpg after the base.
std::string TelegramApi::file_url(std::string_view file_path) const {
  return fmt::format("{}/file/bot{}/{}", base_url, bot_token, file_path);
}

Result<net::HttpClient> build_telegram_http_client(const std::string& base_url,
                                                   std::chrono::milliseconds timeout) {
  // The comparison is of the exact text: the default base gets the shared IM client for the API's
  // host, and any other base gets a client that uses no proxy.
  if (base_url == kTelegramDefaultBaseUrl) return im::shared::build_im_http_client(timeout, kTelegramApiHost);
  net::HttpClientOptions options;
  options.timeout = timeout;
  options.proxy = net::ProxyConfig::none();
  auto client = net::HttpClient::build(std::move(options));
  if (!client) return fail(Error(client.error().full_text()));
  return std::move(*client);
}

Result<std::shared_ptr<TelegramApi>> build_telegram_api_client(std::string bot_token, std::string base_url) {
  // Built first, while base_url still has its text; it is moved into the api object further down.
  auto http = build_telegram_http_client(base_url, kTelegramRequestTimeout);
  if (!http) return fail(http.error());
  auto api = std::make_shared<TelegramApi>();
  api->bot_token = std::move(bot_token);
  api->base_url = std::move(base_url);
  api->http = std::move(*http);
  return api;
}

std::string telegram_api_error_text(const TelegramApiError& e) {
  switch (e.kind) {
    case TelegramApiErrorKind::Unauthorized:
      return "invalid token / unauthorized: " + e.text;
    case TelegramApiErrorKind::TooManyRequests:
      // Zero is written as "0ns" and any other wait in whole seconds, so 30 gives "rate limited;
      // retry after 30s".
      return e.retry_after.count() == 0 ? std::string("rate limited; retry after 0ns")
                                        : fmt::format("rate limited; retry after {}s", e.retry_after.count());
    case TelegramApiErrorKind::BadRequest:
      return "bad request: " + e.text;
    case TelegramApiErrorKind::Forbidden:
      return "forbidden: " + e.text;
    case TelegramApiErrorKind::TransportConnect:
      return "http connect: " + e.text;
    case TelegramApiErrorKind::TransportConnected:
      return "http connected-then-broke: " + e.text;
    case TelegramApiErrorKind::FileTooBig:
      return fmt::format("file too big: {} bytes (limit {})", e.size, e.limit);
    case TelegramApiErrorKind::IoError:
      return "io: " + e.text;
    case TelegramApiErrorKind::ServerError:
      return "server error: " + e.text;
  }
  // Reached for a value outside the listed kinds.
  return e.text;
}

// Unauthorized and Forbidden keep their kind and bare text. The rest become Transport with the
// full wording, and the third value marks a bad request among them.
TelegramSendError to_send_error(const TelegramApiError& e) {
  switch (e.kind) {
    case TelegramApiErrorKind::Unauthorized:
      return {TelegramSendErrorKind::Unauthorized, e.text};
    case TelegramApiErrorKind::Forbidden:
      return {TelegramSendErrorKind::Forbidden, e.text};
    default:
      return {TelegramSendErrorKind::Transport, telegram_api_error_text(e),
              e.kind == TelegramApiErrorKind::BadRequest};
  }
}

TelegramApiError classify_transport_error(const net::HttpError& error) {
  // The client's texts never hold the request address (the token travels in its path).
  auto text = error.full_text();
  // The text is searched as well, so a failure that is_connect does not flag still counts as a
  // failed connection when its wording says so.
  bool connect = error.is_connect() || text.find("Connection refused") != std::string::npos ||
                 text.find("connect error") != std::string::npos;
  return {connect ? TelegramApiErrorKind::TransportConnect : TelegramApiErrorKind::TransportConnected,
          std::move(text)};
}

// Chooses the kind from the class of error_code, not from the HTTP status. 403 gives Forbidden and
// 502 gives ServerError; a code without a rule, such as 409, falls through to TransportConnected,
// which is_telegram_transient counts as worth repeating.
TelegramApiError envelope_failure(std::int64_t error_code, std::string description,
                                  const std::optional<EnvelopeParams>& parameters) {
  using K = TelegramApiErrorKind;
  switch (telegram_error_code_class(error_code)) {
    case shared::AnswerClass::RefusedMessage:
      return {K::BadRequest, std::move(description)};
    case shared::AnswerClass::SignInAgain:
      return {K::Unauthorized, std::move(description)};
    case shared::AnswerClass::RefusedChannel:
      return {K::Forbidden, std::move(description)};
    case shared::AnswerClass::RetryLater: {
      // The class RetryLater covers both 429 and the 5xx codes, but just the 429 carries a wait.
      if (error_code != 429) return {K::ServerError, std::move(description)};
      TelegramApiError e{K::TooManyRequests, {}};
      // Without a hint the wait is one second. The minimum below is taken in unsigned 64 bits
      // before the cast, so a huge hint ends at the cap and not as a negative wait.
      auto secs = parameters && parameters->retry_after ? *parameters->retry_after : 1;
      // A hint beyond any sensible wait would park the channel until a restart: at most the cap, after
      // which the caller's normal back-off goes on.
      e.retry_after = std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(kTelegramRetryAfterCap.count()))));
      return e;
    }
    default:
      break;
  }
  return {K::TransportConnected, fmt::format("unknown error_code={} desc={}", error_code, description)};
}

// parse_error may be null, and the text then leaves the cause out. The kind is TransportConnected,
// so the retry rules treat an unreadable answer as a passing failure.
TelegramApiError unreadable_envelope(const net::HttpResponse& response, const std::string* parse_error) {
  // The size, never the body: an answer holds the users' message texts and pairing codes.
  const std::size_t bytes = response.text().size();
  if (parse_error)
    return {TelegramApiErrorKind::TransportConnected,
            fmt::format("parse telegram envelope status={} err={} bytes={}", response.status_text(),
                        *parse_error, bytes)};
  return {TelegramApiErrorKind::TransportConnected,
          fmt::format("parse telegram envelope status={} bytes={}", response.status_text(), bytes)};
}

// Keeps a message the API has taken from being sent twice. If the answer does not fit TgMessage it
// is read again as loose JSON: ok=false gives the API's own error, a status other than success
// gives the strict error, and a success counts as sent. An unreadable-envelope error for an
// accepted message would be transient, and telegram_send_with_retry would post the text again.
TelegramResult<TgMessage> read_sent_message(const net::HttpResponse& response) {
  auto strict = read_envelope<TgMessage>(response);
  if (strict) return strict;
  auto loose = tarvo::from_json_text<Envelope<nlohmann::json>>(response.text());
  // A refusal without an error_code goes on as code 0, which ends as "unknown error_code=0".
  if (loose && !loose->ok)
    return tl::unexpected(
        envelope_failure(loose->error_code.value_or(0), loose->description.value_or(""), loose->parameters));
  if (!response.is_success()) return strict;
  // Ids that are absent or not integers stay at TgMessage's defaults, so a caller that wants to
  // edit or delete by message_id cannot count on having one.
  TgMessage sent;
  if (loose && loose->result && loose->result->is_object()) {
    const auto& result = *loose->result;
    if (auto id = result.find("message_id"); id != result.end() && id->is_number_integer())
      sent.message_id = id->get<std::int64_t>();
    if (auto chat = result.find("chat"); chat != result.end() && chat->is_object())
      if (auto id = chat->find("id"); id != chat->end() && id->is_number_integer())
        sent.chat.id = id->get<std::int64_t>();
  }
  // The size, never the body: it holds the user's text.
  TLOG_WARN(kTarget,
            "[telegram-api] send answered {} with a body not fully readable, counted as sent bytes={}",
            response.status_text(), response.text().size());
  return sent;
}

// The envelope must be readable and its result an array, else the whole batch fails. Inside the
// array each element is decoded on its own and goes to `updates` or `skipped`, both in the order
// received.
TelegramResult<TelegramUpdateBatch> read_update_batch(const net::HttpResponse& response) {
  auto envelope = read_envelope<nlohmann::json>(response, true);
  if (!envelope) return tl::unexpected(std::move(envelope.error()));
  if (!envelope->is_array()) {
    std::string not_array = "result is not an array";
    return tl::unexpected(unreadable_envelope(response, &not_array));
  }
  TelegramUpdateBatch batch;
  for (const auto& element : *envelope) {
    auto update = tarvo::decode<TgUpdate>(element);
    if (update) {
      batch.updates.push_back(std::move(*update));
      continue;
    }
    // One update the typed record cannot hold is passed over, never the whole batch: its id (when it
    // has a readable one) still moves the offset past it.
    UnreadableUpdate skipped;
    // The size of the element written out again, which can differ from the bytes received if their
    // spacing did.
    skipped.bytes = element.dump().size();
    skipped.reason = update.error().full_text();
    if (element.is_object() && element.contains("update_id")) {
      const auto& id = element["update_id"];
      if (id.is_number_integer()) {
        skipped.update_id = id.get<std::int64_t>();
      } else if (id.is_string()) {
        std::int64_t value = 0;
        const std::string text = id.get<std::string>();
        // An id sent as text counts if the whole string is a number: "123" gives 123, while "12a",
        // " 12" and an empty string set no id.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) skipped.update_id = value;
      }
    }
    batch.skipped.push_back(std::move(skipped));
  }
  return batch;
}

// Makes one POST, with no pause and no retry. A response with an error status is returned like any
// other, for the caller to read its envelope; a request that got no response becomes an error
// here.
async::Task<TelegramResult<net::HttpResponse>> telegram_post_json(std::shared_ptr<TelegramApi> api,
                                                                  std::string method,
                                                                  nlohmann::ordered_json body) {
  auto client = co_await api->client();
  auto request = net::HttpRequest::post(api->method_url(method));
  request.body = net::BytesBody{body.dump(), "application/json"};
  auto response = co_await net::async_send(std::move(client), std::move(request));
  if (!response) co_return tl::unexpected(classify_transport_error(response.error()));
  co_return std::move(*response);
}

namespace {

// The per-chat pause applies to bodies with an integer chat_id. One without it, such as that of
// answerCallbackQuery, neither waits nor records a pause.
std::optional<std::int64_t> call_chat(const nlohmann::ordered_json& body) {
  auto it = body.find("chat_id");
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Until the chat's pause (a 429's retry_after) has passed.
async::Task<void> wait_chat_pause(std::shared_ptr<TelegramApi> api, std::int64_t chat) {
  // Looks again after each sleep, because another call may have moved the pause further out
  // meanwhile. The mutex is released before the sleep, so calls for other chats can go on.
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> until;
    {
      std::lock_guard lock(api->pause_mutex);
      auto it = api->chat_paused_until.find(chat);
      if (it != api->chat_paused_until.end()) {
        // A pause found to have passed is erased, so its entry does not stay in the map.
        if (it->second > api->clock->now())
          until = it->second;
        else
          api->chat_paused_until.erase(it);
      }
    }
    if (!until) co_return;
    co_await api->clock->sleep_until(*until);
  }
}

void note_chat_pause(TelegramApi& api, std::int64_t chat, std::chrono::seconds retry_after) {
  const auto until = api.clock->now() + std::min(retry_after, kTelegramRetryAfterCap);
  std::lock_guard lock(api.pause_mutex);
  auto& paused = api.chat_paused_until[chat];
  // The later end wins: a wait of 5 seconds noted just after one of 30 must not shorten it.
  paused = std::max(paused, until);
}

}  // namespace

// The result type chooses the reader: TgMessage goes through read_sent_message, which can count a
// partly readable answer as sent, and the other types must fit their envelope.
template <class T>
async::Task<TelegramResult<T>> telegram_call(std::shared_ptr<TelegramApi> api, std::string method,
                                             nlohmann::ordered_json body) {
  // Read before the body is moved into the post; the chat is needed again after the answer.
  const std::optional<std::int64_t> chat = call_chat(body);
  if (chat) co_await wait_chat_pause(api, *chat);
  auto response = co_await telegram_post_json(api, std::move(method), std::move(body));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  TelegramResult<T> result = [&] {
    if constexpr (std::is_same_v<T, TgMessage>)
      return read_sent_message(*response);
    else
      return read_envelope<T>(*response);
  }();
  // The pause is noted but not waited for here: this call returns its 429, and the chat's next
  // call does the waiting.
  if (!result && chat && result.error().kind == TelegramApiErrorKind::TooManyRequests)
    note_chat_pause(*api, *chat, result.error().retry_after);
  co_return result;
}
// The template's body is in this source file, so a result type used from another one needs an
// explicit instantiation here or it will not link.
template async::Task<TelegramResult<bool>> telegram_call<bool>(std::shared_ptr<TelegramApi>, std::string,
                                                               nlohmann::ordered_json);
template async::Task<TelegramResult<TgMessage>> telegram_call<TgMessage>(std::shared_ptr<TelegramApi>,
                                                                         std::string, nlohmann::ordered_json);
template async::Task<TelegramResult<nlohmann::json>> telegram_call<nlohmann::json>(
    std::shared_ptr<TelegramApi>, std::string, nlohmann::ordered_json);

// Shares the chat's pause with its messages: the action waits for it, and a 429 to an action also
// delays the next message.
async::Task<TelegramResult<bool>> telegram_send_chat_action(std::shared_ptr<TelegramApi> api,
                                                            std::int64_t chat_id, std::string action) {
  nlohmann::ordered_json body;
  body["chat_id"] = chat_id;
  body["action"] = std::move(action);
  co_return co_await telegram_call<bool>(std::move(api), "sendChatAction", std::move(body));
}

// Makes a single attempt and leaves absent options out of the body instead of sending null.
// Retries are added by telegram_send_with_retry, and the fallback for a missing quote by
// telegram_send_message_or_unquoted.
async::Task<TelegramResult<TgMessage>> telegram_send_message(std::shared_ptr<TelegramApi> api,
                                                             std::int64_t chat_id, std::string text,
                                                             std::optional<std::string> parse_mode,
                                                             std::optional<std::int64_t> reply_to) {
  nlohmann::ordered_json body;
  body["chat_id"] = chat_id;
  body["text"] = std::move(text);
  if (parse_mode) body["parse_mode"] = *parse_mode;
  if (reply_to) body["reply_to_message_id"] = *reply_to;
  co_return co_await telegram_call<TgMessage>(std::move(api), "sendMessage", std::move(body));
}

async::Task<TelegramResult<void>> telegram_edit_message_text(std::shared_ptr<TelegramApi> api,
                                                             std::int64_t chat_id, std::int64_t message_id,
                                                             std::string text,
                                                             std::optional<std::string> parse_mode) {
  nlohmann::ordered_json body;
  body["chat_id"] = chat_id;
  body["message_id"] = message_id;
  body["text"] = std::move(text);
  if (parse_mode) body["parse_mode"] = *parse_mode;
  // Read as plain JSON and dropped, because the Bot API answers an edit with either the message or
  // true, and both must count as success.
  auto r = co_await telegram_call<nlohmann::json>(std::move(api), "editMessageText", std::move(body));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return TelegramResult<void>{};
}

async::Task<TelegramResult<void>> telegram_delete_message(std::shared_ptr<TelegramApi> api,
                                                          std::int64_t chat_id, std::int64_t message_id) {
  nlohmann::ordered_json body;
  body["chat_id"] = chat_id;
  body["message_id"] = message_id;
  // An ok envelope is the success; the bool inside it is not passed on.
  auto r = co_await telegram_call<bool>(std::move(api), "deleteMessage", std::move(body));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return TelegramResult<void>{};
}

// Sends no reply_markup member, which the Bot API takes as a request to remove the message's
// inline keyboard.
async::Task<TelegramResult<void>> telegram_edit_message_reply_markup(std::shared_ptr<TelegramApi> api,
                                                                     std::int64_t chat_id,
                                                                     std::int64_t message_id) {
  nlohmann::ordered_json body;
  body["chat_id"] = chat_id;
  body["message_id"] = message_id;
  auto r = co_await telegram_call<nlohmann::json>(std::move(api), "editMessageReplyMarkup", std::move(body));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return TelegramResult<void>{};
}

// A failure is logged and goes no further, so the caller cannot tell whether the user saw the
// answer.
async::Task<void> answer_callback_query(std::shared_ptr<TelegramApi> api, std::string callback_query_id,
                                        std::string text, bool show_alert) {
  nlohmann::ordered_json body;
  // Copied, not moved, because the warning below still names the id.
  body["callback_query_id"] = callback_query_id;
  body["text"] = std::move(text);
  body["show_alert"] = show_alert;
  auto r = co_await telegram_call<bool>(std::move(api), "answerCallbackQuery", std::move(body));
  if (!r)
    TLOG_WARN(kTarget, "[telegram-approval] answerCallbackQuery failed id={} error={}", callback_query_id,
              telegram_api_error_text(r.error()));
}

// Repeats a send until it succeeds or telegram_retry_pause gives no further pause. After a 429 the
// sleep here runs alongside the pause noted for the chat, and telegram_call still waits for
// whatever remains if another call has extended that pause.
async::Task<tl::expected<void, TelegramSendError>> telegram_send_with_retry(
    std::shared_ptr<TelegramApi> api, std::int64_t chat_id, std::string text,
    std::optional<std::int64_t> reply_to) {
  // A quote the user deleted is dropped rather than losing the text.
  auto first = co_await telegram_send_message_or_unquoted(api, chat_id, text, std::nullopt, reply_to);
  // `attempt` is the number of tries that have failed so far, starting at 1. A try that also drops
  // the quote makes two posts but counts once.
  for (std::size_t attempt = 1;; ++attempt) {
    if (first) co_return tl::expected<void, TelegramSendError>{};
    auto pause = telegram_retry_pause(first.error(), attempt);
    if (!pause) co_return tl::unexpected(to_send_error(first.error()));
    co_await async::sleep_for(*pause, *api->clock);
    first = co_await telegram_send_message_or_unquoted(api, chat_id, text, std::nullopt, reply_to);
  }
}

// Failures a repeat may get past. Rate limits are not among them, since telegram_retry_pause
// handles those first and with a limit of their own.
bool is_telegram_transient(const TelegramApiError& e) {
  return e.kind == TelegramApiErrorKind::ServerError || e.kind == TelegramApiErrorKind::TransportConnect ||
         e.kind == TelegramApiErrorKind::TransportConnected;
}

// No value means give up. Both limits are compared with the same count, so a 429 that follows
// server errors has fewer tries left. The doubling stops at 16 times the base, reached at attempt
// 5. Attempts count from 1; a 0 would wrap in attempt - 1 and get the longest pause.
std::optional<std::chrono::milliseconds> telegram_retry_pause(const TelegramApiError& e,
                                                              std::size_t attempt) {
  if (e.kind == TelegramApiErrorKind::TooManyRequests) {
    if (attempt >= kTelegramRateLimitedAttempts) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(e.retry_after);
  }
  if (attempt >= kTelegramSendAttempts) return std::nullopt;
  if (!is_telegram_transient(e)) return std::nullopt;
  // 0.5 s, 1 s, 2 s ...: the Bot API asks callers to back off after a 5xx rather than hammer it.
  return kTelegramRetryBasePause * (1 << std::min<std::size_t>(attempt - 1, 4));
}

// Goes by the wording, because the code 400 alone does not tell a missing quote from another
// malformed request.
bool is_telegram_reply_missing(std::string_view description) {
  const std::string lower = unicode::ascii_lower(description);
  return lower.find("replied message not found") != std::string::npos ||
         lower.find("message to be replied not found") != std::string::npos;
}

async::Task<TelegramResult<TgMessage>> telegram_send_message_or_unquoted(
    std::shared_ptr<TelegramApi> api, std::int64_t chat_id, std::string text,
    std::optional<std::string> parse_mode, std::optional<std::int64_t> reply_to) {
  // Passes copies, since the second send may still need the text and parse mode.
  auto sent = co_await telegram_send_message(api, chat_id, text, parse_mode, reply_to);
  // A second send needs both a quote and a refusal that names it. As that refusal means the first
  // message was not accepted, the text cannot appear twice.
  if (sent || !reply_to || sent.error().kind != TelegramApiErrorKind::BadRequest ||
      !is_telegram_reply_missing(sent.error().text))
    co_return sent;
  TLOG_WARN(kTarget, "[telegram-sender] event=send_reply_missing_retry");
  co_return co_await telegram_send_message(std::move(api), chat_id, std::move(text), std::move(parse_mode),
                                           std::nullopt);
}

// A substring match without regard to ASCII case: "Can't parse entities" matches through "parse".
bool is_telegram_parse_error(std::string_view description) {
  std::string lower(description);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"parse", "entity", "html", "tag"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Gives an error if the configuration cannot be loaded, and false if there is none or the user is
// not listed. The record is loaded on each call, so an edited allowlist counts from the next
// check. It blocks, so coroutines go through telegram_user_allowed.
Result<bool> is_telegram_user_allowed(const std::filesystem::path& channels_dir, std::int64_t user_id) {
  auto config = im::telegram::load_telegram_stored_config(channels_dir);
  if (!config) return fail(config.error());
  if (!*config) return false;
  const auto& list = (*config)->allowlist;
  return std::any_of(list.begin(), list.end(),
                     [&](const im::telegram::AllowlistEntry& e) { return e.user_id == user_id; });
}

async::Task<bool> telegram_user_allowed(std::filesystem::path channels_dir, std::int64_t user_id) {
  auto check = [channels_dir, user_id]() -> Result<bool> {
    return is_telegram_user_allowed(channels_dir, user_id);
  };
  auto allowed = co_await async::run_blocking(std::move(check));
  // A failed load counts as not allowed, so an unreadable configuration admits nobody.
  co_return allowed&&* allowed;
}

std::string telegram_utc_text(std::chrono::system_clock::time_point t) {
  auto text = format_rfc3339_z(t);
  // The same instant with its offset spelled out: a text ending in "10:00:00Z" then ends in
  // "10:00:00+00:00".
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// No value means the shape fits; otherwise the text is the message to show. This looks at
// characters alone and does not ask Telegram whether the token is valid.
std::optional<std::string> telegram_token_shape_error(std::string_view token) {
  if (token.empty()) return std::string("请输入 Bot Token（在 BotFather 里创建机器人后获得）");
  // The first colon splits the token. A second one falls into the right half, where it is not
  // allowed, so "1:a:b" is refused.
  const auto colon = token.find(':');
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto secret_chars = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
             c == '-';
    });
  };
  // The npos test must stay: without it "123" would pass, because substr(0, npos) and substr(npos
  // + 1), which wraps to 0, both give the whole text.
  if (colon == std::string_view::npos || !digits(token.substr(0, colon)) ||
      !secret_chars(token.substr(colon + 1)))
    return std::string(
        "token 格式不正确：应为 BotFather 给出的“数字:字母数字串”（例如 123456:ABC-def），"
        "请检查是否多复制了空格、换行或引号");
  return std::nullopt;
}

// Returns a view into the caller's text, which must outlive it; a text of blanks alone gives an
// empty view. Just these six ASCII characters are cut, so a full-width space stays.
std::string_view trim_white_space(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarvo::connector::im::telegram
