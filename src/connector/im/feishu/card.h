#pragma once
// The CardKit streaming card a streamed Feishu answer grows in: its JSON, and the calls that create it,
// deliver it into the chat, replace the text of its streaming element and end its streaming mode. Every
// call carries the app's tenant token and goes through the streamer's one HTTP client.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/oneshot.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_connector.h"
#include "net/http_client.h"

namespace tarvo::connector::im::feishu {

struct FeishuSessionTarget;

inline constexpr const char* kStreamingElementId = "streaming_content";

namespace card_stream {
// Told whether the card's end reached the chat (its last text and the end of streaming mode taken by the
// platform); dropped unsent when the stream task ended without it.
using Ended = std::shared_ptr<async::OneshotSender<bool>>;
struct Chunk {
  std::string text;
  bool final = false;
  Ended ended;
  // The card's whole text from now on, in place of what it showed (a card finished by a later connector).
  bool whole = false;
};
struct Fail {
  Ended ended;
};
}  // namespace card_stream
using CardStreamMessage = std::variant<card_stream::Chunk, card_stream::Fail>;

// What the road keeps on file of a session's streaming card, so that a later run of the program finishes it:
// the card, the message it was delivered in, and the highest update number this run may use for it (the
// platform takes a card's numbers only increasing; a later run goes on above it).
struct FeishuCardNote {
  std::string card_id;
  std::string message_id;
  std::uint64_t sequence = 0;
};
// Update numbers are put on file this many at a time: one write of the file per block of updates.
inline constexpr std::uint64_t kCardSequenceBlock = 100;
// Told (and awaited) as a session's card comes into being and as its update numbers pass the block on file;
// `finished` once its end (the answer or the failure text, streaming mode off) reached the chat.
using FeishuCardListener =
    std::function<async::Task<void>(std::string session_id, FeishuCardNote note, bool finished)>;

// Told (and awaited) of the sends that change a card kept on file, each naming the card by the id CardKit's
// create returned (the id its updates go to): its streamed updates (one edit record, from its first update)
// and its finish (the whole answer put into it, or the failure text), open before the send goes and
// completed from the platform's answer. A finish still open after a stop is made again in place by that id.
using FeishuDeliveryListener = std::function<async::Task<void>(std::string session_id, std::string card_id,
                                                               shared::DeliveryRecord record)>;

// The key of a card stream in FeishuCardStreamer: the session's, and its turn's when it has one.
std::string feishu_card_stream_key(const std::string& session_id, const std::string& turn);
// Whether `key` is a card stream of `session_id` (of any turn, or of none).
bool feishu_card_stream_of(const std::string& key, const std::string& session_id);

// Shared by the connector and every card's stream task; at most one open card per session and turn.
struct FeishuCardStreamer {
  std::function<async::Task<Result<std::string>>()> token;
  std::string api_base;
  net::HttpClient http;
  async::Clock* clock = &async::system_clock();
  async::AsyncMutex streams_mutex;
  // By feishu_card_stream_key.
  std::map<std::string, async::Sender<CardStreamMessage>> streams;  // guarded by streams_mutex
  // Per stream key, the answer of the last end (final or failure) handed to its stream task, until awaited.
  std::map<std::string, async::OneshotReceiver<bool>> endings;  // guarded by streams_mutex
  // The stream keys whose open card was taken over from an earlier run of the program: their end is
  // awaited by the send that finishes it.
  std::set<std::string> adopted;  // guarded by streams_mutex
  // The sessions whose card end Feishu did not take for now (no answer, a 5xx, limits it kept up), not for
  // good (the card gone, the bot out of the chat): taken by the send that awaited the end, to try again later.
  std::set<std::string> ends_refused_for_now;  // guarded by streams_mutex
  // None: nothing of the cards is kept on file.
  FeishuCardListener card_listener;
  FeishuDeliveryListener delivery_listener;
};

// {"schema":"2.0","config":{streaming…},"body":{"elements":[{"tag":"markdown","content":"",
// "element_id":"streaming_content"}]}}
nlohmann::json feishu_streaming_card();

struct CardUpdateError {
  std::optional<std::int64_t> code;
  Error error;
};

// The integer "code" of a JSON object body, when it fits a signed 64-bit value.
std::optional<std::int64_t> card_error_code(const std::string& body);
// The card id of a create answer: inside "data" when present, else at the top level.
Result<std::string> parse_card_create_answer(const std::string& body);

// A card delivered into a chat: its id and the id of the message that carries it.
struct DeliveredCard {
  std::string card_id;
  std::string message_id;
};
// The "data"."message_id" of a message send's answer; empty when it has none.
std::string parse_sent_message_id(const std::string& body);

// Awaited with the new card's id before it is delivered: what must be on record before the chat can show it.
using CardCreated = std::function<async::Task<void>(std::string card_id)>;
async::Task<Result<DeliveredCard>> create_and_deliver_card(nlohmann::json card,
                                                           std::shared_ptr<FeishuCardStreamer> streamer,
                                                           FeishuSessionTarget target, CardCreated on_created = {});
// The key a card's delivery goes under (its message's uuid): the same for every delivery of that card.
std::string feishu_card_delivery_key(const std::string& card_id);
// Delivers the card into the chat as a message under that key; the id of the message that carries it (the
// one the platform took first, when a delivery of it went before).
async::Task<Result<std::string>> deliver_card(std::shared_ptr<FeishuCardStreamer> streamer,
                                              FeishuSessionTarget target, std::string card_id);
async::Task<tl::expected<void, CardUpdateError>> update_card_content(
    std::shared_ptr<FeishuCardStreamer> streamer, std::string card_id, std::string element_id,
    std::string content, std::uint64_t sequence);
async::Task<tl::expected<void, CardUpdateError>> update_card_settings(
    std::shared_ptr<FeishuCardStreamer> streamer, std::string card_id, bool streaming_mode,
    std::uint64_t sequence);

// PUT /open-apis/cardkit/v1/cards/<id> with {"card":{"data":<the card's JSON text>,"type":"card_json"},
// "sequence":1,"uuid":<fresh>}: the card in the chat is replaced whole.
async::Task<Status> cardkit_full_update(std::shared_ptr<FeishuCardStreamer> streamer, std::string card_id,
                                        nlohmann::json card);

}  // namespace tarvo::connector::im::feishu
