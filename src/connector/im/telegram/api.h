#pragma once
// The system's access to the Telegram Bot API: how a method is called (token in the path, compact JSON
// POST, one shared client cloned per request), how every answer is read (the envelope decides, never the
// HTTP status) and how failures are reported. No error text made here ever holds the token or an address.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/json.h"
#include "common/json_record.h"
#include "connector/im/telegram/tg_types.h"
#include "net/http_client.h"
#include "net/http_message.h"

namespace tarvo::connector::im::telegram {

inline constexpr std::string_view kTelegramDefaultBaseUrl = "https://api.telegram.org";
inline constexpr std::string_view kTelegramApiHost = "api.telegram.org";
inline constexpr std::chrono::seconds kTelegramRequestTimeout{35};
// The longest retry_after hint obeyed; a longer one waits this long and goes on with the normal back-off.
inline constexpr std::chrono::seconds kTelegramRetryAfterCap{300};
// Every outbound call is tried this often in all when it meets a 5xx or a network error.
inline constexpr std::size_t kTelegramSendAttempts = 3;
// A rate limit names when to come back, so a storm of them is waited out for longer before a call gives
// up (an answer's end lost to a storm would leave its preview a fragment).
inline constexpr std::size_t kTelegramRateLimitedAttempts = 10;
inline constexpr std::chrono::milliseconds kTelegramRetryBasePause{500};

// TARVO_TELEGRAM_API_BASE_URL, else the public Bot API host; no trailing slash.
std::string telegram_api_base_url();

struct TelegramApi {
  std::string bot_token;
  std::string base_url;
  std::chrono::milliseconds request_timeout = kTelegramRequestTimeout;

  // The shared client: cloned out under the read lock for one request, replaced under the write lock.
  async::Task<net::HttpClient> client();
  async::Task<void> replace_client(net::HttpClient fresh);

  std::string method_url(std::string_view method) const;
  std::string file_url(std::string_view file_path) const;
  bool uses_default_base() const { return base_url == kTelegramDefaultBaseUrl; }

  async::RwLock slot_lock;
  net::HttpClient http;  // guarded by slot_lock

  // A 429's retry_after holds back every later call to that chat, not only the retry of the refused one:
  // per chat, the moment before which nothing goes to it. Its waits are on `clock`.
  async::Clock* clock = &async::system_clock();
  std::mutex pause_mutex;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> chat_paused_until;  // guarded by pause_mutex
};

// The client of one bot: through the system proxy for the public host, direct for any other base.
Result<net::HttpClient> build_telegram_http_client(const std::string& base_url,
                                                   std::chrono::milliseconds timeout);
Result<std::shared_ptr<TelegramApi>> build_telegram_api_client(
    std::string bot_token, std::string base_url = telegram_api_base_url());

enum class TelegramApiErrorKind {
  Unauthorized,
  TooManyRequests,
  BadRequest,
  Forbidden,
  TransportConnect,
  TransportConnected,
  FileTooBig,
  IoError,
  ServerError,
};

struct TelegramApiError {
  TelegramApiErrorKind kind = TelegramApiErrorKind::TransportConnected;
  std::string text;  // the description, or the transport/parse text
  std::chrono::seconds retry_after{0};
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
};

std::string telegram_api_error_text(const TelegramApiError& error);

template <class T>
using TelegramResult = tl::expected<T, TelegramApiError>;

enum class TelegramSendErrorKind { Unauthorized, Forbidden, Transport };
struct TelegramSendError {
  TelegramSendErrorKind kind = TelegramSendErrorKind::Transport;
  std::string text;
  // The Bot API refused this message itself (a 400): sent again it is refused again.
  bool refused = false;
};
TelegramSendError to_send_error(const TelegramApiError& error);

TelegramApiError classify_transport_error(const net::HttpError& error);

struct EnvelopeParams {
  std::optional<std::uint64_t> retry_after;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("EnvelopeParams", field("retry_after", &EnvelopeParams::retry_after));
  }
};

template <class T>
struct Envelope {
  bool ok = false;
  std::optional<T> result;
  std::optional<std::string> description;
  std::optional<std::int64_t> error_code;
  std::optional<EnvelopeParams> parameters;
  static auto json_record() {
    using tarvo::field;
    using E = Envelope;
    return tarvo::record("Envelope", field("ok", &E::ok), field("result", &E::result),
                         field("description", &E::description), field("error_code", &E::error_code),
                         field("parameters", &E::parameters));
  }
};

// The error an `ok` false envelope stands for.
TelegramApiError envelope_failure(std::int64_t error_code, std::string description,
                                  const std::optional<EnvelopeParams>& parameters);
// "parse telegram envelope status=<502 Bad Gateway> bytes=<size>", with " err=<e>" before the size when
// given.
TelegramApiError unreadable_envelope(const net::HttpResponse& response, const std::string* parse_error);

// Reads a Bot API answer. `with_parse_error` adds the reader's message to an unreadable answer's text
// (the long poll's form).
template <class T>
TelegramResult<T> read_envelope(const net::HttpResponse& response, bool with_parse_error = false) {
  auto body = response.text();
  auto envelope = tarvo::from_json_text<Envelope<T>>(body);
  if (!envelope) {
    auto message = envelope.error().full_text();
    return tl::unexpected(unreadable_envelope(response, with_parse_error ? &message : nullptr));
  }
  if (envelope->ok) {
    if (!envelope->result)
      return tl::unexpected(
          TelegramApiError{TelegramApiErrorKind::TransportConnected, "ok=true but result missing"});
    return std::move(*envelope->result);
  }
  return tl::unexpected(envelope_failure(envelope->error_code.value_or(0), envelope->description.value_or(""),
                                         envelope->parameters));
}

// The answer to a send (sendMessage, sendDocument): a 2xx answer that does not refuse (ok false) is a
// delivered message whatever else its body holds, so nothing is sent twice; the sent message's id and chat
// are read where the body has them (id 0 when it has none).
TelegramResult<TgMessage> read_sent_message(const net::HttpResponse& response);

// A getUpdates answer read update by update: the readable ones, and the ones passed over (their id when
// they have a readable one, their size; never their text).
struct UnreadableUpdate {
  std::optional<std::int64_t> update_id;
  std::size_t bytes = 0;
  std::string reason;
};
struct TelegramUpdateBatch {
  std::vector<TgUpdate> updates;
  std::vector<UnreadableUpdate> skipped;
};
TelegramResult<TelegramUpdateBatch> read_update_batch(const net::HttpResponse& response);

// A 5xx or a network failure, which a repeat after a pause may get past.
bool is_telegram_transient(const TelegramApiError& error);
// The pause before attempt `attempt` + 1 of an outbound call that failed with `error` (attempts count
// from 1), or none when the call is not repeated: refused outright, or the attempts are spent.
std::optional<std::chrono::milliseconds> telegram_retry_pause(const TelegramApiError& error,
                                                              std::size_t attempt);

// POSTs a compact JSON body to a method and reads the answer's result as T.
async::Task<TelegramResult<net::HttpResponse>> telegram_post_json(std::shared_ptr<TelegramApi> api,
                                                                  std::string method,
                                                                  nlohmann::ordered_json body);
template <class T>
async::Task<TelegramResult<T>> telegram_call(std::shared_ptr<TelegramApi> api, std::string method,
                                             nlohmann::ordered_json body);

async::Task<TelegramResult<bool>> telegram_send_chat_action(std::shared_ptr<TelegramApi> api,
                                                            std::int64_t chat_id, std::string action);
async::Task<TelegramResult<TgMessage>> telegram_send_message(
    std::shared_ptr<TelegramApi> api, std::int64_t chat_id, std::string text,
    std::optional<std::string> parse_mode = std::nullopt, std::optional<std::int64_t> reply_to = std::nullopt);
async::Task<TelegramResult<void>> telegram_edit_message_text(
    std::shared_ptr<TelegramApi> api, std::int64_t chat_id, std::int64_t message_id, std::string text,
    std::optional<std::string> parse_mode = std::nullopt);
async::Task<TelegramResult<void>> telegram_delete_message(std::shared_ptr<TelegramApi> api,
                                                          std::int64_t chat_id, std::int64_t message_id);
async::Task<TelegramResult<void>> telegram_edit_message_reply_markup(std::shared_ptr<TelegramApi> api,
                                                                     std::int64_t chat_id,
                                                                     std::int64_t message_id);
// Logs its own failure ("[telegram-approval] answerCallbackQuery failed ...") and never fails the caller.
async::Task<void> answer_callback_query(std::shared_ptr<TelegramApi> api, std::string callback_query_id,
                                        std::string text, bool show_alert);

// Plain text, no parse mode, quoting `reply_to` when given; repeated after a rate limit, a 5xx or a network
// failure (telegram_retry_pause).
async::Task<tl::expected<void, TelegramSendError>> telegram_send_with_retry(
    std::shared_ptr<TelegramApi> api, std::int64_t chat_id, std::string text,
    std::optional<std::int64_t> reply_to = std::nullopt);

bool is_telegram_parse_error(std::string_view description);
// Whether a refusal says the message a send quotes is gone (deleted by the user, or never there): the send
// goes once more without the quote.
bool is_telegram_reply_missing(std::string_view description);
// sendMessage, sent once more without its quote when the platform no longer finds the quoted message.
async::Task<TelegramResult<TgMessage>> telegram_send_message_or_unquoted(
    std::shared_ptr<TelegramApi> api, std::int64_t chat_id, std::string text,
    std::optional<std::string> parse_mode, std::optional<std::int64_t> reply_to);

// Reads the stored configuration on every call: no file means nobody is allowed.
Result<bool> is_telegram_user_allowed(const std::filesystem::path& channels_dir, std::int64_t user_id);
// The same on the blocking pool, a failing read counting as not allowed (how the loop and replies ask).
async::Task<bool> telegram_user_allowed(std::filesystem::path channels_dir, std::int64_t user_id);

// Small texts the Telegram files share: RFC 3339 in UTC written "+00:00" with the shortest exact fraction,
// and a text without its leading and trailing white space.
std::string telegram_utc_text(std::chrono::system_clock::time_point t);
// Why a (trimmed) bot token cannot be one, in Chinese for the user; none when it has the Bot API's shape:
// the bot's number, a colon, then letters, digits, "_" or "-".
std::optional<std::string> telegram_token_shape_error(std::string_view token);
std::string_view trim_white_space(std::string_view s);

}  // namespace tarvo::connector::im::telegram
