/*
 * Builds the CardKit requests behind a streamed answer and turns the platform's replies into
 * results. Each request first awaits the streamer's token, then goes through one shared helper
 * that returns the raw status and body, which classify_feishu_response judges before anything is
 * read from them. Creation yields a card id, delivery puts that id into a chat message, and later
 * updates address the card by the id with a sequence number chosen by the caller. Nothing here
 * keeps or advances that number. Parameters are taken by value, so the streamer and the strings
 * outlive each suspension.
 */
#include "connector/im/feishu/card.h"

#include <chrono>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/open_api.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::connector::im::feishu {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::feishu::card";

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The replace handler turns invalid UTF-8 into U+FFFD. The default handler would throw, so one
// broken byte in an answer's text would abort the whole update.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Measured on the steady clock, so a change of the system time cannot distort it.
long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// One authorised JSON call; the answer's status and body, or the transport error.
async::Task<Result<std::pair<int, std::string>>> call(std::shared_ptr<FeishuCardStreamer> streamer,
                                                      net::HttpMethod method, std::string path,
                                                      std::string token, std::string body) {
  // Plain concatenation: the path must begin with a slash and already carry its query, if it has
  // one.
  auto request = net::HttpRequest::make(method, streamer->api_base + path);
  request.bearer(token);
  request.json(std::move(body));
  auto answer = co_await net::async_send(streamer->http, std::move(request));
  // Only a transport failure is an error here. An HTTP 4xx or 5xx comes back as a normal pair, so
  // each caller has to classify it.
  if (!answer) co_return fail(Error(answer.error()));
  co_return std::make_pair(answer->head.status, std::move(answer->body));
}

// Shared by the content and settings updates. The error's code stays empty when no token or no
// answer was obtained, and feishu_cardkit_flush relies on that to tell a platform it could not
// reach from one that refused with a code. `what` is a bare pointer read after the awaits, so it
// must outlive them, as the string literals passed here do.
async::Task<tl::expected<void, CardUpdateError>> update_call(std::shared_ptr<FeishuCardStreamer> streamer,
                                                             net::HttpMethod method, std::string path,
                                                             std::string body, const char* what) {
  auto token = co_await streamer->token();
  if (!token) co_return tl::unexpected(CardUpdateError{std::nullopt, Error("feishu token", token.error())});
  auto answer = co_await call(streamer, method, std::move(path), std::move(*token), std::move(body));
  if (!answer)
    co_return tl::unexpected(
        CardUpdateError{std::nullopt, Error(fmt::format("cardkit {} http", what), answer.error())});
  // The code is read from the raw body separately from the classification, and is still empty when
  // the body is not a JSON object, as with a bare 5xx page.
  if (auto ok = classify_feishu_response(answer->first, answer->second); !ok)
    co_return tl::unexpected(
        CardUpdateError{card_error_code(answer->second),
                        Error(fmt::format("cardkit {} classify: {}", what, ok.error().display()))});
  co_return tl::expected<void, CardUpdateError>{};
}

}  // namespace

// For session "s1" and turn "t1" the key is "s1\nt1"; without a turn it is just "s1".
std::string feishu_card_stream_key(const std::string& session_id, const std::string& turn) {
  return turn.empty() ? session_id : session_id + '\n' + turn;
}

bool feishu_card_stream_of(const std::string& key, const std::string& session_id) {
  // The character after the prefix decides: for session "s1", the keys "s1" and "s1\nt1" match,
  // while "s10" does not.
  return key.size() >= session_id.size() && key.compare(0, session_id.size(), session_id) == 0 &&
         (key.size() == session_id.size() || key[session_id.size()] == '\n');
}

// The single markdown element starts empty, and its id must equal the one passed to
// update_card_content, since updates address the element by it.
json feishu_streaming_card() {
  json per_platform_20 = {{"default", 20}, {"android", 20}, {"ios", 20}, {"pc", 20}};
  json per_platform_5 = {{"default", 5}, {"android", 5}, {"ios", 5}, {"pc", 5}};
  return json{
      {"schema", "2.0"},
      {"config",
       {{"streaming_mode", true},
        {"streaming_config",
         {{"print_frequency_ms", per_platform_20},
          {"print_step", per_platform_5},
          {"print_strategy", "fast"}}},
        {"summary",
         {{"content", "处理中..."},
          {"i18n_content", {{"zh_cn", "处理中..."}, {"en_us", "Processing..."}}}}}}},
      {"body",
       {{"elements",
         json::array({{{"tag", "markdown"}, {"content", ""}, {"element_id", kStreamingElementId}}})}}}};
}

std::optional<std::int64_t> card_error_code(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which the object check below
  // turns away too.
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("code");
  if (it == parsed.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. The parser stores
  // non-negative numbers as unsigned, so 230005 is handled here and -1 further down. A value of
  // 9223372036854775808 would wrap to a negative code, so it gives none.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// A non-null "data" decides the outcome alone. {"card_id":"a","data":{"card_id":"b"}} gives "b",
// {"card_id":"a","data":null} gives "a", and {"card_id":"a","data":{}} fails rather than falling
// back to "a".
Result<std::string> parse_card_create_answer(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  auto not_json = [&](std::string why) {
    return fail(
        Error("parse card_id from cardkit create", Error("cardkit create response not JSON", Error(why))));
  };
  if (parsed.is_discarded()) return not_json("the answer is not JSON");
  if (!parsed.is_object()) return not_json("the answer is not a JSON object");
  std::optional<std::string> id;
  if (auto top = parsed.find("card_id"); top != parsed.end() && !top->is_null()) {
    if (!top->is_string()) return not_json("invalid type: card_id is not a string");
    id = top->get<std::string>();
  }
  if (auto data = parsed.find("data"); data != parsed.end() && !data->is_null()) {
    if (!data->is_object()) return not_json("invalid type: data is not an object");
    auto inner = data->find("card_id");
    if (inner == data->end()) return not_json("missing field `card_id`");
    if (!inner->is_string()) return not_json("invalid type: data.card_id is not a string");
    id = inner->get<std::string>();
  }
  // Reached with no id when both places are absent or null, and with an empty one when the field
  // was "". An empty id would otherwise end up in the delivery and in the update paths.
  if (!id || id->empty())
    return fail(
        Error("parse card_id from cardkit create", Error("cardkit create returned empty card_id: " + body)));
  return *id;
}

// Lenient, unlike parse_card_create_answer: the send has already been accepted by the time this
// runs, so an unreadable answer gives an empty id instead of an error.
std::string parse_sent_message_id(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_object()) return {};
  auto id = data->find("message_id");
  return id != data->end() && id->is_string() ? id->get<std::string>() : std::string();
}

async::Task<Result<DeliveredCard>> create_and_deliver_card(json card,
                                                           std::shared_ptr<FeishuCardStreamer> streamer,
                                                           FeishuSessionTarget target, CardCreated on_created) {
  auto token = co_await streamer->token();
  if (!token) co_return fail(Error("feishu token", token.error()));
  // Started after the token is obtained, so the logged time covers the create request alone.
  auto started = Clock::now();
  json create = json::object();
  create["type"] = "card_json";
  // The card travels as JSON text inside a JSON string, so it is serialised twice: {"a":1} is sent
  // as "data":"{\"a\":1}".
  create["data"] = compact(card);
  // Arguments are named before the awaits: g++ 12 mishandles converted temporaries inside co_await.
  std::string create_path = "/open-apis/cardkit/v1/cards";
  std::string create_body = compact(create);
  auto created =
      co_await call(streamer, net::HttpMethod::post, std::move(create_path), *token, std::move(create_body));
  if (!created) co_return fail(Error("cardkit create http", created.error()));
  if (auto ok = classify_feishu_response(created->first, created->second); !ok)
    co_return fail("cardkit create classify: " + ok.error().display());
  auto card_id = parse_card_create_answer(created->second);
  if (!card_id) co_return fail(card_id.error());
  // The print settings in this text are literals, not read from the card. They need changing
  // together with feishu_streaming_card.
  TLOG_DEBUG(
      kTarget,
      "[feishu-cardkit-timing] create card={} elapsed_ms={} print_frequency_ms=20 print_step=5 strategy=fast",
      *card_id, elapsed_ms(started));

  // Runs to its end before delivery starts. If delivery then fails, the caller receives only the
  // error, so this callback is its one chance to learn the id of the card already created.
  if (on_created) co_await on_created(*card_id);
  // The id is passed as a copy because it is still needed for the result below.
  auto message_id = co_await deliver_card(streamer, std::move(target), *card_id);
  if (!message_id) co_return fail(message_id.error());
  co_return DeliveredCard{std::move(*card_id), std::move(*message_id)};
}

std::string feishu_card_delivery_key(const std::string& card_id) { return "card:" + card_id; }

// Can be called on its own to repeat a delivery, since it needs only the card's id and the target
// and fetches its own token.
async::Task<Result<std::string>> deliver_card(std::shared_ptr<FeishuCardStreamer> streamer,
                                              FeishuSessionTarget target, std::string card_id) {
  auto token = co_await streamer->token();
  if (!token) co_return fail(Error("feishu token", token.error()));
  auto started = Clock::now();
  json content = {{"type", "card"}, {"data", {{"card_id", card_id}}}};
  json deliver = json::object();
  deliver["receive_id"] = target.receive_id;
  deliver["msg_type"] = "interactive";
  // The message content is also a string holding JSON, not a nested object.
  deliver["content"] = compact(content);
  // Under a key of the card's own: a delivery made again (its first answer lost, or refused as too
  // frequent) shows the card once, and the answer names the message that carries it.
  deliver["uuid"] = feishu_send_uuid(feishu_card_delivery_key(card_id));
  // The type goes into the query and the id itself into the body, so both must come from the same
  // target. The type is appended without URL escaping.
  std::string deliver_path = "/open-apis/im/v1/messages?receive_id_type=" + target.receive_id_type;
  std::string deliver_body = compact(deliver);
  auto delivered = co_await call(streamer, net::HttpMethod::post, std::move(deliver_path), *token,
                                 std::move(deliver_body));
  if (!delivered) co_return fail(Error("cardkit deliver http", delivered.error()));
  if (auto ok = classify_feishu_response(delivered->first, delivered->second); !ok)
    co_return fail("cardkit deliver classify: " + ok.error().display());
  TLOG_DEBUG(kTarget, "[feishu-cardkit-timing] deliver card={} elapsed_ms={}", card_id, elapsed_ms(started));
  // Success may therefore carry an empty message id; callers must allow for that.
  co_return parse_sent_message_id(delivered->second);
}

// `content` is the element's whole text, not the newly added part: after "Hel", the next update
// sends "Hello". A lost update is thus made good by the next one.
async::Task<tl::expected<void, CardUpdateError>> update_card_content(
    std::shared_ptr<FeishuCardStreamer> streamer, std::string card_id, std::string element_id,
    std::string content, std::uint64_t sequence) {
  // Taken before the token is fetched, so this time includes any wait for it, unlike the create
  // and deliver timings.
  auto started = Clock::now();
  // Counted now because the text is moved into the body below.
  const auto chars = unicode::scalar_count(content);
  json body = json::object();
  // Fresh for each call, unlike the fixed key of a delivery, so a retry is a request of its own.
  body["uuid"] = new_uuid_v4_text();
  body["content"] = std::move(content);
  body["sequence"] = sequence;
  std::string path = "/open-apis/cardkit/v1/cards/" + card_id + "/elements/" + element_id + "/content";
  std::string text = compact(body);
  auto done =
      co_await update_call(streamer, net::HttpMethod::put, std::move(path), std::move(text), "content");
  // Failures are not logged here; they go back with their code, and the stream task logs them and
  // decides whether to retry.
  if (done)
    TLOG_DEBUG(kTarget, "[feishu-cardkit-timing] content card={} seq={} chars={} elapsed_ms={}", card_id,
               sequence, chars, elapsed_ms(started));
  co_return done;
}

// Draws on the same number series as the content updates: if the last text went out as 7, ending
// streaming mode must use 8 or higher.
async::Task<tl::expected<void, CardUpdateError>> update_card_settings(
    std::shared_ptr<FeishuCardStreamer> streamer, std::string card_id, bool streaming_mode,
    std::uint64_t sequence) {
  auto started = Clock::now();
  json body = json::object();
  // The settings are sent as text too, for example "{\"streaming_mode\":false}".
  body["settings"] = compact(json{{"streaming_mode", streaming_mode}});
  body["sequence"] = sequence;
  std::string path = "/open-apis/cardkit/v1/cards/" + card_id + "/settings";
  std::string text = compact(body);
  auto done =
      co_await update_call(streamer, net::HttpMethod::patch, std::move(path), std::move(text), "settings");
  if (done)
    TLOG_DEBUG(kTarget, "[feishu-cardkit-timing] settings card={} seq={} streaming_mode={} elapsed_ms={}",
               card_id, sequence, streaming_mode, elapsed_ms(started));
  co_return done;
}

// Returns a plain Status without the platform's code, so a caller cannot tell a frequency limit
// from a vanished card as it can with the two updates above.
async::Task<Status> cardkit_full_update(std::shared_ptr<FeishuCardStreamer> streamer, std::string card_id,
                                        json card) {
  auto token = co_await streamer->token();
  if (!token) co_return fail(Error("feishu token", token.error()));
  json body = json::object();
  body["card"] = {{"type", "card_json"}, {"data", compact(card)}};
  body["uuid"] = new_uuid_v4_text();
  // Fixed, whereas a card's numbers must increase: this call suits a card that has had no numbered
  // update yet.
  body["sequence"] = 1;
  std::string path = "/open-apis/cardkit/v1/cards/" + card_id;
  std::string text = compact(body);
  auto answer =
      co_await call(streamer, net::HttpMethod::put, std::move(path), std::move(*token), std::move(text));
  if (!answer) co_return fail(Error("cardkit full update http", answer.error()));
  if (auto ok = classify_feishu_response(answer->first, answer->second); !ok)
    co_return fail("cardkit full update classify: " + ok.error().debug());
  co_return Status{};
}

}  // namespace tarvo::connector::im::feishu
