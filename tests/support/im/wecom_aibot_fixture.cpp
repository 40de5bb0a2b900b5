/*
 * Runs a WebSocket server on one background thread that records the frames a client sends and
 * answers them from scripted settings. The constructor binds the port and starts the thread;
 * accept_loop hands each socket to a session coroutine, which reads, records and acknowledges
 * until a read fails. Test threads and the io thread share the settings and records under one
 * mutex, and a condition variable wakes the waiting calls. Pushes, manual acknowledgements and
 * drops are posted to the io thread, which owns the sockets.
 */
#include "support/im/wecom_aibot_fixture.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// An awaited operation returns its error code as the first tuple element instead of throwing, so a
// peer that hangs up simply ends a loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Socket = websocket::stream<beast::tcp_stream>;

// Leaves errmsg out when none is given: "r1" with code 0 gives
// {"errcode":0,"headers":{"req_id":"r1"}}.
nlohmann::json ack_frame(const std::string& req_id, std::int32_t errcode,
                         const std::optional<std::string>& errmsg) {
  nlohmann::json frame = {{"headers", {{"req_id", req_id}}}, {"errcode", errcode}};
  if (errmsg) frame["errmsg"] = *errmsg;
  return frame;
}
}  // namespace

struct WecomAibotFixture::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards the settings and records from subscribe down to connections; mutable so that the const
  // queries can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  SubscribeReply subscribe = SubscribeReply::Accept;
  std::int32_t refuse_code = 40001;
  std::string refuse_msg = "bad";
  bool answer_pings = true;
  bool auto_ack = true;
  bool down = false;
  std::optional<Refusal> refusal;
  std::vector<Received> received;
  std::map<std::string, std::chrono::steady_clock::time_point> acked;
  // Numbers are only added, so wait_for_close also succeeds for a connection that ended before the
  // call.
  std::vector<int> closed;
  int connections = 0;
  std::shared_ptr<Socket> current;  // io thread only

  // io thread only: the fixture's writes are small and go out one after another.
  void write(const std::shared_ptr<Socket>& ws, const std::string& text) {
    if (!ws) return;
    beast::error_code ec;
    ws->text(true);
    // Blocks the io thread until the frame is out, so no other handler can start a second write in
    // between. The error is not reported here; a lost connection shows up in the session's read.
    ws->write(asio::buffer(text), ec);
  }
  void write_ack(const std::shared_ptr<Socket>& ws, const std::string& req_id, std::int32_t code,
                 const std::optional<std::string>& msg) {
    write(ws, ack_frame(req_id, code, msg).dump());
    {
      // Locked only after the write, so test threads are not held up by network output, and the
      // recorded time is not earlier than the send.
      std::lock_guard lock(mutex);
      acked[req_id] = std::chrono::steady_clock::now();
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each socket gets its own coroutine, so an older connection goes on being served while the
      // next one is accepted.
      asio::co_spawn(io, session(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Socket> ws) {
    bool unreachable = false;
    {
      std::lock_guard lock(mutex);
      // Read once per connection: set_down(true) leaves sessions already past this point running,
      // and drop() is needed to end the latest.
      unreachable = down;
    }
    // Such a connection gets no number, so it shows up neither in connections nor in closed.
    if (unreachable) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws).socket().close(ec);
      co_return;
    }
    auto [aec] = co_await ws->async_accept(kTuple);
    if (aec) co_return;
    int number;
    {
      std::lock_guard lock(mutex);
      number = ++connections;
    }
    // The newest handshake takes over pushes, manual acknowledgements and drops. An older session
    // still answers its own frames through its own ws.
    current = ws;
    for (;;) {
      // A new buffer for each frame, because async_read appends and the previous text would
      // otherwise run into the next.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      Received got{number, beast::buffers_to_string(buffer.data()), nullptr,
                   std::chrono::steady_clock::now()};
      got.frame = nlohmann::json::parse(got.text, nullptr, false);
      // Parsing without exceptions marks bad text as discarded; null is what the is_object checks
      // and the tests see instead.
      if (got.frame.is_discarded()) got.frame = nullptr;
      std::string cmd = got.frame.is_object() ? got.frame.value("cmd", "") : "";
      std::string req_id =
          got.frame.is_object() ? got.frame.value(nlohmann::json::json_pointer("/headers/req_id"), "") : "";
      const bool reply = cmd == "aibot_respond_msg" || cmd == "aibot_send_msg";
      SubscribeReply sub;
      bool pings, acks;
      std::int32_t code;
      std::string msg;
      std::optional<Refusal> refused;
      {
        // The frame is recorded and the settings are copied under one lock, so a test that sees
        // the frame and then changes a setting does not change the answer to that frame.
        std::lock_guard lock(mutex);
        if (reply) refused = refusal;
        got.refused = refused.has_value();
        received.push_back(std::move(got));
        sub = subscribe;
        pings = answer_pings;
        acks = auto_ack;
        code = refuse_code;
        msg = refuse_msg;
      }
      // Waiters wake before the acknowledgement is written, so acked_at may still be empty right
      // after wait_for_cmd returns.
      changed.notify_all();
      // With Refuse and the default settings the client gets errcode 40001 and "bad"; with Accept
      // it gets 0 and "ok".
      if (cmd == "aibot_subscribe" && sub != SubscribeReply::Silent)
        write_ack(ws, req_id, sub == SubscribeReply::Accept ? 0 : code,
                  sub == SubscribeReply::Accept ? std::optional<std::string>("ok")
                                                : std::optional<std::string>(msg));
      else if (cmd == "ping" && pings)
        write_ack(ws, req_id, 0, std::nullopt);
      else if (reply && refused)
        write_ack(ws, req_id, refused->errcode, refused->errmsg);
      else if (reply && acks)
        write_ack(ws, req_id, 0, std::nullopt);
    }
    {
      std::lock_guard lock(mutex);
      closed.push_back(number);
    }
    changed.notify_all();
    // If connection 2 took over before connection 1 ended, clearing current here would cut pushes
    // off from the live connection 2.
    if (current == ws) current.reset();
  }

  // Returns before f has run; work posted from one thread runs in the order it was posted.
  template <class F>
  void on_io(F f) {
    asio::post(io, std::move(f));
  }

  // The predicate runs with the mutex held, so it must read the fields directly: calling a method
  // that locks, such as received(), would deadlock.
  template <class P>
  bool wait(std::chrono::milliseconds limit, P done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

WecomAibotFixture::WecomAibotFixture() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Queued before the thread starts, since io.run() returns at once when there is no work; the
  // pending accept then keeps it running.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WecomAibotFixture::~WecomAibotFixture() {
  // The pending accept would keep run() from returning, so stop comes before join, and the thread
  // has ended before the Impl it uses is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string WecomAibotFixture::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

// The code and text are used only with Refuse, and the change applies to subscribe frames that
// arrive later.
void WecomAibotFixture::set_subscribe_reply(SubscribeReply reply, std::int32_t errcode, std::string errmsg) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscribe = reply;
  impl_->refuse_code = errcode;
  impl_->refuse_msg = std::move(errmsg);
}

void WecomAibotFixture::set_answer_pings(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_pings = answer;
}

void WecomAibotFixture::set_auto_ack(bool ack) {
  std::lock_guard lock(impl_->mutex);
  impl_->auto_ack = ack;
}

void WecomAibotFixture::set_down(bool down) {
  std::lock_guard lock(impl_->mutex);
  impl_->down = down;
}

void WecomAibotFixture::refuse_replies(std::optional<Refusal> refusal) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::move(refusal);
}

void WecomAibotFixture::push_text(std::string text) {
  // The text goes out as given, so a test can send something that is not JSON. The latest
  // connection is looked up when the handler runs, not when the push is called.
  impl_->on_io([impl = impl_.get(), text = std::move(text)] { impl->write(impl->current, text); });
}

void WecomAibotFixture::push_message_callback(std::string req_id, nlohmann::json body) {
  push_text(nlohmann::json{{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", req_id}}}, {"body", body}}
                .dump());
}

void WecomAibotFixture::push_disconnected_event(std::string req_id) {
  push_text(nlohmann::json{{"cmd", "aibot_event_callback"},
                           {"headers", {{"req_id", req_id}}},
                           {"body", {{"event", {{"eventtype", "disconnected_event"}}}}}}
                .dump());
}

// Meant for req_ids the session left unanswered, as with auto_ack off. It goes to the latest
// connection, even when the request came in on an earlier one.
void WecomAibotFixture::ack(std::string req_id, std::int32_t errcode, std::optional<std::string> errmsg) {
  impl_->on_io([impl = impl_.get(), req_id = std::move(req_id), errcode, errmsg = std::move(errmsg)] {
    impl->write_ack(impl->current, req_id, errcode, errmsg);
  });
}

void WecomAibotFixture::drop() {
  impl_->on_io([impl = impl_.get()] {
    if (!impl->current) return;
    beast::error_code ec;
    // Closing the socket makes the session's pending read fail; the session then records the close
    // and clears current.
    beast::get_lowest_layer(*impl->current).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*impl->current).socket().close(ec);
  });
}

std::vector<WecomAibotFixture::Received> WecomAibotFixture::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<WecomAibotFixture::Received> WecomAibotFixture::received_with_cmd(const std::string& cmd) const {
  std::vector<Received> out;
  // received() returns a copy, so moving elements out of it leaves the fixture's record whole.
  for (auto& r : received())
    if (r.frame.is_object() && r.frame.value("cmd", "") == cmd) out.push_back(std::move(r));
  return out;
}

std::optional<std::chrono::steady_clock::time_point> WecomAibotFixture::acked_at(
    const std::string& req_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->acked.find(req_id);
  if (it == impl_->acked.end()) return std::nullopt;
  return it->second;
}

int WecomAibotFixture::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Counts over every connection since the fixture started: with one such frame already recorded, n
// = 2 waits for just one more.
bool WecomAibotFixture::wait_for_cmd(const std::string& cmd, std::size_t n,
                                     std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->received)
      if (r.frame.is_object() && r.frame.value("cmd", "") == cmd) ++count;
    return count >= n;
  });
}

bool WecomAibotFixture::wait_for_close(int connection, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] {
    for (int c : impl_->closed)
      if (c == connection) return true;
    return false;
  });
}

// The content sits under a key named after msgtype: "text" with {"content":"hi"} gives
// "msgtype":"text" and "text":{"content":"hi"}. A group_chat value switches chattype to "group"
// and becomes the chatid.
nlohmann::json wecom_callback_body(std::string msgid, std::string user, std::string msgtype,
                                   nlohmann::json content, std::optional<std::string> group_chat) {
  nlohmann::json body = {{"msgid", msgid},
                         {"aibotid", "b1"},
                         {"chattype", group_chat ? "group" : "single"},
                         {"from", {{"userid", user}}},
                         {"msgtype", msgtype}};
  if (group_chat) body["chatid"] = *group_chat;
  body[msgtype] = std::move(content);
  return body;
}

}  // namespace tarvo::test
