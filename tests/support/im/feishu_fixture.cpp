/*
 * Plays the Feishu platform on loopback: an HTTP server answers the endpoint, token, message,
 * resource and card calls, and a WebSocket served by its own io thread carries binary protobuf
 * frames. The client first asks the endpoint route for the WebSocket address, then connects there
 * and receives what the push methods post. Scripted answers, card state and records live in one
 * Impl, shared by HTTP handlers, the io thread and test threads under one mutex, with a condition
 * variable for waiting. The current socket is the exception: it belongs to the io thread, so
 * pushes and closes are posted to it.
 */
#include "support/im/feishu_fixture.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "feishu_pbbp2.pb.h"

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// Failures arrive as an error code in the tuple, not as an exception, so the coroutines can end on
// a closed socket with a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Socket = websocket::stream<beast::tcp_stream>;
// The platform's answer to a send into a chat the bot is not in.
constexpr const char* kBotNotInChat = R"({"code":230002,"msg":"Bot/User can NOT be out of the chat."})";
// A card update numbered not above the card's last one, and a streaming text update of a card whose
// streaming mode is off.
constexpr std::int64_t kSequenceNotAbove = 300317;
constexpr std::int64_t kStreamingClosed = 300309;
}  // namespace

// Compares keys exactly, case included. With a repeated key the first one wins.
std::optional<std::string> FeishuTestFrame::header(const std::string& key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// The numbers and headers are set on each frame, zero or not. The four strings below are set only
// when they hold something, so an empty one is left out of the encoded bytes.
std::string encode_feishu_test_frame(const FeishuTestFrame& frame) {
  feishu::Frame pb;
  pb.set_seqid(frame.seq_id);
  pb.set_logid(frame.log_id);
  pb.set_service(frame.service);
  pb.set_method(frame.method);
  for (const auto& [k, v] : frame.headers) {
    auto* h = pb.add_headers();
    h->set_key(k);
    h->set_value(v);
  }
  if (!frame.payload_encoding.empty()) pb.set_payload_encoding(frame.payload_encoding);
  if (!frame.payload_type.empty()) pb.set_payload_type(frame.payload_type);
  if (!frame.payload.empty()) pb.set_payload(frame.payload);
  if (!frame.log_id_new.empty()) pb.set_logidnew(frame.log_id_new);
  return pb.SerializeAsString();
}

// Gives nullopt for bytes that do not parse as a Frame. A field the sender left out reads as its
// default here, so the result does not tell it from one sent with that value.
std::optional<FeishuTestFrame> decode_feishu_test_frame(const std::string& bytes) {
  feishu::Frame pb;
  if (!pb.ParseFromString(bytes)) return std::nullopt;
  FeishuTestFrame out;
  out.seq_id = pb.seqid();
  out.log_id = pb.logid();
  out.service = pb.service();
  out.method = pb.method();
  for (const auto& h : pb.headers()) out.headers.emplace_back(h.key(), h.value());
  out.payload_encoding = pb.payload_encoding();
  out.payload_type = pb.payload_type();
  out.payload = pb.payload();
  out.log_id_new = pb.logidnew();
  return out;
}

// The HTTP handlers copy what they need under `mutex` and let go of it before they wait out a
// hold; a handler that kept it while held would block the very setter that releases it.
struct FeishuFixture::Impl {
  HttpTestServer http;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // guarded by `mutex`
  EndpointReply standing = EndpointReply::Ok;
  // Each entry answers one endpoint request, oldest first; `standing` answers once this is empty.
  std::deque<EndpointReply> queued;
  // Without a value the endpoint answer leaves "ClientConfig" out altogether.
  std::optional<nlohmann::json> client_config = nlohmann::json{{"PingInterval", 120}};
  // Keyed "<message id>/<resource key>"; the last answer of a queue is kept and repeats.
  std::map<std::string, std::deque<Resource>> resources;
  std::string token = "t-fixture";
  int token_status = 200;
  // When not empty, sent as it is in place of the token JSON.
  std::string token_body;
  int cards_created = 0;
  // One code is used up by each card update that reaches the check; 0 means no scripted refusal.
  std::deque<std::int64_t> update_codes;
  std::set<std::string> left_chats;                    // chats the bot was removed from
  std::map<std::string, std::string> card_chats;       // card id -> the chat its message went to
  std::map<std::string, std::int64_t> card_sequences;  // card id -> the last update number it took
  std::set<std::string> cards_not_streaming;           // cards whose streaming mode is off
  bool hold_ends = false;
  bool hold_deliveries = false;  // guarded by `mutex`, as the count below
  int deliveries_held = 0;
  std::string hold_texts_holding;  // a text message holding this is taken, its answer held
  int texts_held = 0;
  std::map<std::string, std::string> sent_uuids;  // uuid -> the message id it was sent as
  int message_status = 200;
  // An outage: every message send and CardKit call answered 503 and nothing taken; those calls, by method,
  // path and body, so that what the platform took leaves them out.
  bool down = false;
  std::map<std::string, int> answered_down_calls;
  std::string message_body;
  std::vector<nlohmann::json> messages;
  std::vector<WsReceived> received;
  std::vector<std::string> pongs;
  std::size_t pings = 0;
  // Numbers of the connections on which a Close frame came in, counted from 1 as `connections`
  // gives them.
  std::vector<int> closed_by_client;
  int connections = 0;
  std::shared_ptr<Socket> current;  // io thread only

  void notify() { changed.notify_all(); }

  // Must run on the io thread. Without a connection the bytes are dropped, and a write error is
  // swallowed, since the session's read loop ends by itself when the socket breaks.
  void write(const std::shared_ptr<Socket>& ws, const std::string& bytes) {
    if (!ws) return;
    beast::error_code ec;
    ws->binary(true);
    ws->write(asio::buffer(bytes), ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Socket> ws) {
    // The control callback is installed before the handshake, but the connection gets its number
    // only after it. The shared slot lets the callback see the number once it is known.
    auto number_slot = std::make_shared<int>(0);
    ws->control_callback([this, number_slot](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mutex);
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::close) closed_by_client.push_back(*number_slot);
      changed.notify_all();
    });
    auto [aec] = co_await ws->async_accept(kTuple);
    if (aec) co_return;
    int number;
    {
      std::lock_guard lock(mutex);
      // Failed handshakes do not count: the first connection that completes one is number 1.
      number = *number_slot = ++connections;
    }
    notify();
    current = ws;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      WsReceived got{number, beast::buffers_to_string(buffer.data()), std::nullopt,
                     std::chrono::steady_clock::now()};
      // Bytes that are no valid frame are recorded too, with `frame` left empty, so a test can
      // still look at them.
      got.frame = decode_feishu_test_frame(got.bytes);
      {
        std::lock_guard lock(mutex);
        received.push_back(std::move(got));
      }
      notify();
    }
    // Only the latest connection is the push target; an older session that ends after a reconnect
    // must not clear the newer one.
    if (current == ws) current.reset();
  }

  template <class P>
  bool wait(std::chrono::milliseconds limit, P done) const {
    // `done` runs with the mutex held, so it has to read the fields directly. A fixture getter
    // would lock the same mutex again and deadlock.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }

  std::string ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws?device_id=fixture";
  }

  // With Http401 queued and Ok standing, the first request gets the 401 and the next one the
  // WebSocket address. The reply is chosen under the lock and sent after it.
  void answer_endpoint(TestExchange& exchange) {
    EndpointReply reply;
    std::optional<nlohmann::json> config;
    {
      std::lock_guard lock(mutex);
      if (!queued.empty()) {
        reply = queued.front();
        queued.pop_front();
      } else {
        reply = standing;
      }
      config = client_config;
    }
    net::HttpHeaders json_type;
    json_type.set("Content-Type", "application/json");
    switch (reply) {
      case EndpointReply::Ok: {
        // The address names the port the acceptor really got, so the client connects back to this
        // same fixture.
        nlohmann::json data = {{"URL", ws_url()}};
        if (config) data["ClientConfig"] = *config;
        exchange.respond(200, nlohmann::json{{"code", 0}, {"msg", "ok"}, {"data", data}}.dump(), json_type);
        break;
      }
      case EndpointReply::Http401:
        exchange.respond(401, R"({"code":401,"msg":"unauthorized"})", json_type);
        break;
      // HTTP 200 with a nonzero code: the failure shows only in the body, so a client that looks
      // at the status alone would take it for success.
      case EndpointReply::Code1:
        exchange.respond(200, R"({"code":1,"msg":"system busy","data":null})", json_type);
        break;
      case EndpointReply::Code99991663:
        exchange.respond(200, R"({"code":99991663,"msg":"app secret invalid","data":null})", json_type);
        break;
      // Status 200 with a body that does not parse and no JSON content type set here.
      case EndpointReply::NotJson:
        exchange.respond(200, "<html>busy</html>");
        break;
    }
    notify();
  }

  void answer_resource(const TestRequest& request, TestExchange& exchange) {
    // /open-apis/im/v1/messages/<message>/resources/<key>
    const std::string prefix = "/open-apis/im/v1/messages/";
    // The route only matches paths below the prefix, so the cut is in range.
    std::string rest = request.path.substr(prefix.size());
    auto slash = rest.find("/resources/");
    if (slash == std::string::npos) {
      exchange.respond(404, R"({"code":230001,"msg":"not found"})");
      return;
    }
    // 11 is the length of "/resources/". A path ending in om_1/resources/img_2 gives slash = 4 and
    // the key "om_1/img_2", the form script_resource() stores.
    std::string key = rest.substr(0, slash) + "/" + rest.substr(slash + 11);
    std::optional<Resource> answer;
    {
      std::lock_guard lock(mutex);
      auto it = resources.find(key);
      if (it != resources.end() && !it->second.empty()) {
        answer = it->second.front();
        // The last answer is not popped. Scripted as 500 then 200, the first fetch gets 500 and
        // each later one 200.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (!answer) {
      exchange.respond(404, R"({"code":230001,"msg":"not found"})");
      return;
    }
    net::HttpHeaders headers;
    headers.set("Content-Type", answer->content_type);
    exchange.respond(answer->status, answer->body, headers);
  }

  // While down: 503 with nothing taken. True when it answered so.
  bool answered_down(TestExchange& exchange) {
    {
      std::lock_guard lock(mutex);
      if (!down) return false;
      const TestRequest& r = exchange.request();
      // Counted per identical call, because the HTTP server records refused calls as well and
      // card_requests() has to take out just as many.
      ++answered_down_calls[r.method + " " + r.path + " " + r.body];
    }
    exchange.respond(503, "<html>503 Service Unavailable</html>");
    return true;
  }

  // The order matters: an outage takes nothing, a repeated uuid is answered without a new message,
  // and after that the send is recorded before its status is chosen. Holds come last and delay the
  // answer, not the record.
  void answer_message(const TestRequest& request, TestExchange& exchange) {
    if (answered_down(exchange)) return;
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // A body that is no JSON is kept as a JSON string, so it still shows up in sent_messages();
    // the is_object() checks below keep it from being read as a message.
    if (body.is_discarded()) body = request.body;
    const std::string prefix = "receive_id_type=";
    // The id type travels in the query, so it is copied into the record: "receive_id_type=chat_id"
    // adds "receive_id_type": "chat_id". It must be the first parameter, and everything after the
    // prefix is taken.
    if (body.is_object() && request.query.rfind(prefix, 0) == 0)
      body["receive_id_type"] = request.query.substr(prefix.size());
    int status;
    std::string answer;
    const std::string uuid = body.is_object() && body.contains("uuid") && body["uuid"].is_string()
                                 ? body["uuid"].get<std::string>()
                                 : std::string();
    std::optional<std::string> sent_before;
    {
      std::lock_guard lock(mutex);
      // As the platform does: a uuid it sent a message under within the hour sends none again, and the
      // answer names the message it was.
      if (auto seen = sent_uuids.find(uuid); !uuid.empty() && seen != sent_uuids.end()) sent_before = seen->second;
    }
    // Returns before the message is recorded or held, so a retry under the same uuid leaves
    // sent_messages() as long as it was.
    if (sent_before) {
      const std::string again =
          nlohmann::json{{"code", 0}, {"msg", "success"}, {"data", {{"message_id", *sent_before}}}}.dump();
      net::HttpHeaders json_type;
      json_type.set("Content-Type", "application/json");
      exchange.respond(200, again, json_type);
      return;
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before the checks below, so a send refused with a scripted status or for a chat
      // the bot left is in sent_messages() too.
      messages.push_back(body);
      status = message_status;
      answer = message_body;
      const std::string chat = body.is_object() ? body.value("receive_id", "") : "";
      if (left_chats.contains(chat)) {
        status = 400;
        answer = kBotNotInChat;
      } else if (body.is_object() && body.value("msg_type", "") == "interactive") {
        // The content is JSON inside a string: {"data":{"card_id":"card_1"}} ties card_1 to this
        // chat, which lets answer_card() refuse its updates once the bot leaves.
        const auto content = nlohmann::json::parse(body.value("content", ""), nullptr, false);
        const auto card = content.is_object()
                              ? content.value(nlohmann::json::json_pointer("/data/card_id"), "")
                              : std::string();
        if (!card.empty()) card_chats[card] = chat;
      }
      // Still empty when no body was scripted and the bot is in the chat. The id counts every
      // recorded message, refused ones included, so the third record gives om_sent_3.
      if (answer.empty()) {
        const std::string id = "om_sent_" + std::to_string(messages.size());
        answer = nlohmann::json{{"code", 0}, {"msg", "success"}, {"data", {{"message_id", id}}}}.dump();
        // Only a 2xx answer makes the uuid count as sent; after a scripted 500 the same uuid is
        // taken as a new send.
        if (!uuid.empty() && status / 100 == 2) sent_uuids.emplace(uuid, id);
      }
    }
    // Signalled before the holds, so wait_for_sent_messages() returns while the answer is still
    // being kept back.
    notify();
    // A text holding what is held for: taken (the chat shows it), its answer held.
    bool text_held = false;
    {
      std::lock_guard lock(mutex);
      text_held = body.is_object() && body.value("msg_type", "") == "text" && !hold_texts_holding.empty() &&
                  body.value("content", "").find(hold_texts_holding) != std::string::npos;
      // A running total: releasing a text does not lower it.
      if (text_held) ++texts_held;
    }
    // Ends when the client hangs up, when pause() returns false, or when the text to hold for is
    // cleared. Changing it to another non-empty text does not release a message already held.
    while (text_held && !exchange.peer_gone() && exchange.pause(std::chrono::milliseconds(20))) {
      std::lock_guard lock(mutex);
      text_held = !hold_texts_holding.empty();
    }
    // A card delivery taken (the chat shows it) whose answer waits while deliveries are held.
    const bool card = body.is_object() && body.value("msg_type", "") == "interactive";
    bool held = false;
    {
      std::lock_guard lock(mutex);
      // Decided once on arrival: a delivery that came before the hold was set is answered without
      // waiting.
      held = card && hold_deliveries;
      if (held) ++deliveries_held;
    }
    // The lock is taken anew on each round and not kept over the pause, so
    // hold_card_deliveries(false) can get in; the handler sees it within about 20 ms.
    while (held && !exchange.peer_gone() && exchange.pause(std::chrono::milliseconds(20))) {
      std::lock_guard lock(mutex);
      held = hold_deliveries;
    }
    net::HttpHeaders json_type;
    json_type.set("Content-Type", "application/json");
    exchange.respond(status, answer, json_type);
  }

  // POST creates a card, any other method updates one. Updates pass the checks in a fixed order:
  // chat left, scripted code, sequence number, streaming mode. The first that fails gives the
  // answer, and only an update that passes them all changes the card's state.
  void answer_card(const TestRequest& request, TestExchange& exchange) {
    if (answered_down(exchange)) return;
    net::HttpHeaders json_type;
    json_type.set("Content-Type", "application/json");
    if (request.method == "POST") {
      // The card's streaming mode as its JSON sets it.
      const auto create = nlohmann::json::parse(request.body, nullptr, false);
      const auto card = create.is_object() && create.contains("data") && create["data"].is_string()
                            ? nlohmann::json::parse(create["data"].get<std::string>(), nullptr, false)
                            : nlohmann::json();
      // "data" is itself a JSON string. If it does not parse or lacks the setting, the card counts
      // as not streaming, and its content updates are refused until a settings call turns
      // streaming on.
      const bool streaming =
          card.is_object() && card.value(nlohmann::json::json_pointer("/config/streaming_mode"), false);
      int n;
      {
        std::lock_guard lock(mutex);
        // Ids count up from card_1 and are not reused within a fixture.
        n = ++cards_created;
        if (!streaming) cards_not_streaming.insert("card_" + std::to_string(n));
      }
      exchange.respond(
          200, nlohmann::json{{"code", 0}, {"data", {{"card_id", "card_" + std::to_string(n)}}}}.dump(),
          json_type);
      return;
    }
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    const bool settings = request.method == "PATCH" && request.path.ends_with("/settings");
    const bool content = request.method == "PUT" && request.path.ends_with("/content");
    std::optional<bool> streaming_mode;
    // The settings come as JSON in a string too: "{\"streaming_mode\":false}" gives false.
    // Anything else leaves streaming_mode without a value, so the card's mode stays as it is.
    if (settings && body.is_object() && body.contains("settings") && body["settings"].is_string()) {
      const auto parsed = nlohmann::json::parse(body["settings"].get<std::string>(), nullptr, false);
      if (parsed.is_object() && parsed.contains("streaming_mode") && parsed["streaming_mode"].is_boolean())
        streaming_mode = parsed["streaming_mode"].get<bool>();
    }
    std::int64_t code = 0;
    bool held = false;
    {
      std::lock_guard lock(mutex);
      // /open-apis/cardkit/v1/cards/<card>/...: a card in a chat the bot has left is refused there.
      const std::string prefix = "/open-apis/cardkit/v1/cards/";
      // A path ending in cards/card_1/settings gives "card_1". With no further slash find()
      // returns npos, and substr() then simply runs to the end of the path.
      const std::string card =
          request.path.substr(prefix.size(), request.path.find('/', prefix.size()) - prefix.size());
      // A card whose delivery was not seen here has no chat and skips this check. A refusal at
      // this point uses up neither a scripted code nor a sequence number.
      auto chat = card_chats.find(card);
      if (chat != card_chats.end() && left_chats.contains(chat->second)) {
        exchange.respond(400, kBotNotInChat, json_type);
        return;
      }
      // With 0 and then 5 queued, the first update goes through the usual checks and the second is
      // refused with code 5.
      if (!update_codes.empty()) {
        code = update_codes.front();
        update_codes.pop_front();
      }
      if (code == 0 && body.is_object() && body.contains("sequence") &&
          body["sequence"].is_number_integer()) {
        // Numbers must rise but may skip: after 5, another 5 is refused and 8 is taken. A card's
        // first number can be any integer.
        const std::int64_t sequence = body["sequence"].get<std::int64_t>();
        auto last = card_sequences.find(card);
        if (last != card_sequences.end() && sequence <= last->second) code = kSequenceNotAbove;
      }
      // Only content updates need streaming mode; settings and other updates pass without it.
      if (code == 0 && content && cards_not_streaming.contains(card)) code = kStreamingClosed;
      // A refused update leaves the stored number alone, so the client may send the same number
      // again.
      if (code == 0) {
        if (body.is_object() && body.contains("sequence") && body["sequence"].is_number_integer())
          card_sequences[card] = body["sequence"].get<std::int64_t>();
        if (streaming_mode && *streaming_mode) cards_not_streaming.erase(card);
        // Turning streaming off is what counts as the card's end, and only this update can be
        // held. The state has already changed by the time the answer waits.
        if (streaming_mode && !*streaming_mode) {
          cards_not_streaming.insert(card);
          held = hold_ends;
        }
      }
    }
    notify();
    // Taken, but the answer waits: the client cannot tell whether the card's end went.
    while (held && !exchange.peer_gone() && exchange.pause(std::chrono::milliseconds(20))) {
      // Locked afresh on each round, so that hold_card_ends(false) can take the mutex and let all
      // waiting ends go.
      std::lock_guard lock(mutex);
      held = hold_ends;
    }
    // A refusal shows twice, as HTTP 400 and as the nonzero code in the body.
    exchange.respond(code == 0 ? 200 : 400,
                     nlohmann::json{{"code", code}, {"msg", code ? "failed" : "ok"}}.dump(), json_type);
  }

  // The status applies to both forms of the answer: with a status of 500 and no scripted body, the
  // token JSON still goes out, under 500.
  void answer_token(TestExchange& exchange) {
    std::string token_copy, body;
    int status;
    {
      std::lock_guard lock(mutex);
      token_copy = token;
      status = token_status;
      body = token_body;
    }
    if (body.empty())
      body = nlohmann::json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token_copy}, {"expire", 7200}}
                 .dump();
    net::HttpHeaders json_type;
    json_type.set("Content-Type", "application/json");
    exchange.respond(status, body, json_type);
  }
};

FeishuFixture::FeishuFixture() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // The accept loop has to be queued before the thread starts: run() returns as soon as there is
  // no work, and nobody would then serve the socket.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
  auto* impl = impl_.get();
  impl->http.route("POST", "/callback/ws/endpoint",
                   [impl](const TestRequest&, TestExchange& exchange) { impl->answer_endpoint(exchange); });
  impl->http.route("GET", "/open-apis/im/v1/messages/*",
                   [impl](const TestRequest& request, TestExchange& exchange) {
                     impl->answer_resource(request, exchange);
                   });
  impl->http.route("POST", "/open-apis/im/v1/messages",
                   [impl](const TestRequest& request, TestExchange& exchange) {
                     impl->answer_message(request, exchange);
                   });
  // Any method, with or without more path, so the creating POST and all updates of a card end up
  // in answer_card().
  impl->http.route(
      "*", "/open-apis/cardkit/v1/cards*",
      [impl](const TestRequest& request, TestExchange& exchange) { impl->answer_card(request, exchange); });
  impl->http.route("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                   [impl](const TestRequest&, TestExchange& exchange) { impl->answer_token(exchange); });
}

// The HTTP side stops first, since its handlers use this Impl and its acceptor. The io context
// must be stopped before the join, because the pending accept would keep run() going forever.
FeishuFixture::~FeishuFixture() {
  impl_->http.stop();
  impl_->io.stop();
  impl_->thread.join();
}

std::string FeishuFixture::api_base() const { return impl_->http.url(""); }
std::string FeishuFixture::ws_url() const { return impl_->ws_url(); }
HttpTestServer& FeishuFixture::http() { return impl_->http; }

void FeishuFixture::set_endpoint_reply(EndpointReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->standing = reply;
}

void FeishuFixture::queue_endpoint_reply(EndpointReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.push_back(reply);
}

void FeishuFixture::set_client_config(std::optional<nlohmann::json> config) {
  std::lock_guard lock(impl_->mutex);
  impl_->client_config = std::move(config);
}

std::vector<TestRequest> FeishuFixture::endpoint_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : impl_->http.requests())
    if (r.path == "/callback/ws/endpoint") out.push_back(std::move(r));
  return out;
}

// Waits on the HTTP server's own record rather than on `changed`, as that record is where these
// requests are counted.
bool FeishuFixture::wait_for_endpoint_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->http.wait_for_requests(
      [n](const std::vector<TestRequest>& all) {
        std::size_t count = 0;
        for (const auto& r : all)
          if (r.path == "/callback/ws/endpoint") ++count;
        return count >= n;
      },
      limit);
}

void FeishuFixture::script_resource(const std::string& message_id, const std::string& key,
                                    std::vector<Resource> answers) {
  // Replaces what was scripted for this resource before, including answers not yet used. An empty
  // list makes it answer 404 again.
  std::lock_guard lock(impl_->mutex);
  impl_->resources[message_id + "/" + key] = std::deque<Resource>(answers.begin(), answers.end());
}

void FeishuFixture::set_tenant_token(std::string token, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
  impl_->token_status = status;
  impl_->token_body = std::move(body);
}

// Cards keep their chat while the bot is away, so adding it again makes their updates work as
// before.
void FeishuFixture::set_bot_in_chat(const std::string& chat_id, bool in_chat) {
  std::lock_guard lock(impl_->mutex);
  if (in_chat)
    impl_->left_chats.erase(chat_id);
  else
    impl_->left_chats.insert(chat_id);
}

// Passing false lets every waiting delivery go. The held handlers poll the flag; the notify wakes
// only threads waiting on `changed`.
void FeishuFixture::hold_card_deliveries(bool held) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_deliveries = held;
  impl_->notify();
}

// An empty text ends the hold and releases all texts waiting.
void FeishuFixture::hold_texts_holding(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_texts_holding = std::move(text);
  impl_->notify();
}

int FeishuFixture::texts_held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->texts_held;
}

// Counts deliveries held so far, not those waiting now, so it keeps its value after a release.
int FeishuFixture::card_deliveries_held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->deliveries_held;
}

void FeishuFixture::hold_card_ends(bool held) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_ends = held;
  impl_->notify();
}

void FeishuFixture::queue_card_update_codes(std::vector<std::int64_t> codes) {
  std::lock_guard lock(impl_->mutex);
  // Appended after codes not yet used, so repeated calls build one sequence.
  impl_->update_codes.insert(impl_->update_codes.end(), codes.begin(), codes.end());
}

namespace {
// Searches the raw body for the quoted word instead of parsing it, so a body that is no valid JSON
// can be checked too.
bool is_card_request(const TestRequest& r) {
  return r.path.rfind("/open-apis/cardkit/", 0) == 0 ||
         (r.path == "/open-apis/im/v1/messages" && r.body.find("\"interactive\"") != std::string::npos);
}
}  // namespace

std::vector<TestRequest> FeishuFixture::card_requests() const {
  // Copied under the lock, which is let go before the HTTP record is read.
  std::map<std::string, int> refused;
  {
    std::lock_guard lock(impl_->mutex);
    refused = impl_->answered_down_calls;
  }
  std::vector<TestRequest> out;
  for (auto& r : impl_->http.requests()) {
    if (!is_card_request(r)) continue;
    // A call an outage refused came before any the same that was taken.
    if (int& left = refused[r.method + " " + r.path + " " + r.body]; left > 0) {
      // If the same call came three times and an outage refused two, the count starts at 2: the
      // first two are skipped and the third is returned.
      --left;
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Counts calls refused in an outage as well, so card_requests() may return fewer than `n` after
// this succeeds.
bool FeishuFixture::wait_for_card_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->http.wait_for_requests(
      [n](const std::vector<TestRequest>& all) {
        std::size_t count = 0;
        for (const auto& r : all)
          if (is_card_request(r)) ++count;
        return count >= n;
      },
      limit);
}

// Only message sends and card calls look at this flag; the endpoint, token, resource and WebSocket
// sides go on as usual.
void FeishuFixture::set_down(bool down) {
  std::lock_guard lock(impl_->mutex);
  impl_->down = down;
}

// Stays in force until set again. With an empty body the usual success JSON is built and sent
// under the given status.
void FeishuFixture::set_message_reply(int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->message_status = status;
  impl_->message_body = std::move(body);
}

// Holds refused sends too, but neither those made while down nor repeats of a uuid already sent.
std::vector<nlohmann::json> FeishuFixture::sent_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

bool FeishuFixture::wait_for_sent_messages(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->messages.size() >= n; });
}

void FeishuFixture::push_frame(const FeishuTestFrame& frame) { push_binary(encode_feishu_test_frame(frame)); }

// Posted because `current` may be read only on the io thread. The connection is looked up when the
// post runs, and with none open the bytes are dropped.
void FeishuFixture::push_binary(std::string bytes) {
  asio::post(impl_->io,
             [impl = impl_.get(), bytes = std::move(bytes)] { impl->write(impl->current, bytes); });
}

// The client's Pong shows up in ws_pongs() with its payload. A control frame carries at most 125
// bytes, so the payload must not be longer.
void FeishuFixture::push_ping(std::string payload) {
  asio::post(impl_->io, [impl = impl_.get(), payload = std::move(payload)] {
    if (!impl->current) return;
    beast::error_code ec;
    impl->current->ping(websocket::ping_data(payload.data(), payload.size()), ec);
  });
}

// Closes with a WebSocket Close frame, so the client sees an orderly end; drop_ws() is for a
// broken one.
void FeishuFixture::close_ws() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (!impl->current) return;
    beast::error_code ec;
    impl->current->close(websocket::close_reason(), ec);
  });
}

// Cuts the TCP connection without a Close frame, as a network failure would. The session's read
// then fails and clears `current`.
void FeishuFixture::drop_ws() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (!impl->current) return;
    beast::error_code ec;
    beast::get_lowest_layer(*impl->current).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*impl->current).socket().close(ec);
  });
}

// Counts completed handshakes, ended connections included, so a reconnect raises it from 1 to 2.
int FeishuFixture::ws_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<FeishuFixture::WsReceived> FeishuFixture::ws_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> FeishuFixture::ws_pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

std::size_t FeishuFixture::ws_pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

// `connection` is the number in order of completed handshakes, starting at 1.
bool FeishuFixture::ws_closed_by_client(int connection) const {
  std::lock_guard lock(impl_->mutex);
  for (int c : impl_->closed_by_client)
    if (c == connection) return true;
  return false;
}

bool FeishuFixture::wait_for_ws(std::function<bool()> done, std::chrono::milliseconds limit) const {
  // `done` takes the fixture's own getters, which lock: poll it between notifications.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Called without the mutex and before the deadline check, so it runs at least once even with a
    // limit of zero.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    // A change signalled between done() and this lock would be missed; the 20 ms cap makes sure
    // the condition is looked at again.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool FeishuFixture::wait_for_ws_frames(std::size_t n, std::chrono::milliseconds limit) const {
  // Messages that did not decode count as well.
  return impl_->wait(limit, [&] { return impl_->received.size() >= n; });
}

bool FeishuFixture::wait_for_ws_connections(int n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->connections >= n; });
}

// Only the sequence id, the message_id header and the payload differ from call to call; the rest
// is fixed.
FeishuTestFrame feishu_message_frame(std::uint64_t seq_id, const nlohmann::json& event,
                                     const std::string& message_id) {
  FeishuTestFrame frame;
  frame.seq_id = seq_id;
  frame.log_id = 7;
  frame.service = 1;
  frame.method = 1;
  frame.headers = {{"type", "event"}, {"message_id", message_id}, {"sum", "1"}, {"seq", "0"}};
  frame.payload = event.dump();
  return frame;
}

nlohmann::json feishu_message_event(const std::string& message_id, const std::string& chat_type,
                                    const std::string& chat_id, const std::string& open_id,
                                    const std::string& message_type, const nlohmann::json& content,
                                    std::optional<std::string> create_time) {
  // The content is dumped into a string, as the client has to parse it a second time:
  // {"text":"hi"} becomes "{\"text\":\"hi\"}".
  nlohmann::json message = {{"message_id", message_id},
                            {"chat_type", chat_type},
                            {"chat_id", chat_id},
                            {"message_type", message_type},
                            {"content", content.dump()}};
  // Without a value the key is missing altogether, not null.
  if (create_time) message["create_time"] = *create_time;
  // The event id follows from the message id, om_1 giving ev-om_1, so building the same message
  // twice gives the same event id, as for a repeated delivery.
  return {{"schema", "2.0"},
          {"header", {{"event_id", "ev-" + message_id}, {"event_type", "im.message.receive_v1"}}},
          {"event", {{"sender", {{"sender_id", {{"open_id", open_id}}}}}, {"message", message}}}};
}

}  // namespace tarvo::test
