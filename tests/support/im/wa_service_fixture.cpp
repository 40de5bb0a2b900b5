#include "support/im/wa_service_fixture.h"

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One served connection. Everything here runs on the fixture's thread; writes go out one at a time in the
// order they were queued, beside the one read the session keeps waiting.
struct Connection {
  Connection(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls) {}
  websocket::stream<beast::ssl_stream<tcp::socket>> ws;
  std::deque<std::string> out;
  bool writing = false;
  bool drop_when_sent = false;  // shut the socket once the queue is out
  bool held = false;            // a QR code shown, its pairing waiting for release
  bool resume_held = false;     // a saved session's login waiting for release_resumes()
  bool paired = false;          // connected: pushed frames may go out
  WaServiceFixture::Script script = WaServiceFixture::Script::pair;

  void shut() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
  }
};

void pump(std::shared_ptr<Connection> c) {
  if (c->out.empty()) {
    c->writing = false;
    if (c->drop_when_sent) c->shut();
    return;
  }
  c->writing = true;
  c->ws.async_write(asio::buffer(c->out.front()), [c](beast::error_code ec, std::size_t) {
    c->out.pop_front();
    if (ec) {
      c->out.clear();
      c->writing = false;
      return;
    }
    pump(c);
  });
}

// Frames already written out (a test's own, acknowledgements held back) go out as they are.
void queue_text(const std::shared_ptr<Connection>& c, std::string frame) {
  c->out.push_back(std::move(frame));
  if (!c->writing) pump(c);
}

void queue(const std::shared_ptr<Connection>& c, const json& frame) { queue_text(c, frame.dump()); }

// Frames are built outside the coroutines: g++ 12 miscompiles braced JSON initialisers inside them.
json qr_frame() { return {{"type", "qr"}, {"code", "2@fixture-code"}, {"timeoutSeconds", 20}}; }
json ack_frame(const json& ref, const std::string& id) {
  return {{"type", "ack"}, {"ref", ref}, {"id", id}};
}
json refusal_frame(const json& ref, const char* error) {
  return {{"type", "ack"}, {"ref", ref}, {"error", error}};
}
// The chat a send or an edit goes to; empty for any other command.
std::string command_chat(const json& command) {
  const std::string type = command.value("type", "");
  if (type == "send" && command.contains("to") && command["to"].is_string()) return command["to"];
  if (type == "edit" && command.contains("chat") && command["chat"].is_string()) return command["chat"];
  return {};
}

}  // namespace

struct WaServiceFixture::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<Script> scripts;
  Script then = Script::pair;
  mutable std::mutex mutex;  // guards what the test thread reads below
  std::vector<std::string> frames;
  std::vector<std::string> refused;
  std::set<std::string> blocked;
  // Per chat, its text messages as shown: (message id, text), edits applied.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> shown;
  int acked = 0;  // message ids over every connection
  std::set<std::string> taken_ids;  // every message id the service gave
  std::vector<std::string> scripted_refusals;  // the answers the next sends and edits get, in order
  std::vector<std::string> foreign_edits;      // edits naming an id the service never gave
  int connections = 0;
  int qr_codes = 0;
  bool hold = false;
  bool hold_resume = false;
  bool down = false;
  int unreachable = 0;
  std::shared_ptr<Connection> current;  // the connection being served (fixture thread only)
  std::string hold_ack_text;                // guarded by `mutex`, as the two below
  std::vector<std::string> held_acks;
  std::string hold_reading_text;
  bool reading_held = false;
  asio::steady_timer reading_release{io};  // the held read waits on it (fixture thread only)
  std::uint16_t port = 0;
  std::thread thread;

  Script next_script() {
    std::lock_guard lock(mutex);
    const auto n = static_cast<std::size_t>(connections++);
    return n < scripts.size() ? scripts[n] : then;
  }
  // Under `mutex`: a taken text send or edit changes what its chat shows.
  void show(const json& command, const std::string& chat, const std::string& id) {
    if (chat.empty() || !command.contains("message") || !command["message"].is_object()) return;
    const json& message = command["message"];
    if (message.value("kind", "") != "text") return;
    auto& texts = shown[chat];
    if (command.value("type", "") == "send") {
      texts.emplace_back(id, message.value("text", ""));
      return;
    }
    const std::string edited = command.value("id", "");
    for (auto& [shown_id, text] : texts)
      if (shown_id == edited) text = message.value("text", "");
  }
  void keep(std::string frame) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
  }

  void finish_pairing(const std::shared_ptr<Connection>& c, bool resumed) {
    c->held = false;
    if (!resumed)
      queue(c, {{"type", "pairSuccess"}, {"jid", "15550001111@s.whatsapp.net"}, {"pushName", "Fixture"}});
    queue(c, {{"type", "connected"}});
    c->paired = true;
    if (c->script == Script::pair_then_drop) c->drop_when_sent = true;
  }

  // Runs `work` on the fixture's thread and waits for it.
  void on_fixture_thread(std::function<void()> work) {
    std::promise<void> done;
    asio::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // One connection at a time: the client reconnects only after the last ended.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;  // closed by the destructor
      bool unreachable = false;
      {
        std::lock_guard lock(mutex);
        unreachable = down;
        if (down) ++this->unreachable;
      }
      if (unreachable) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        continue;
      }
      auto c = std::make_shared<Connection>(std::move(socket), tls);
      co_await session(c);
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
      if (current == c) current.reset();
    }
  }

  // One whole command, read piece by piece so that a hold can stop after its first bytes; false once the
  // connection ended.
  asio::awaitable<bool> read_command(std::shared_ptr<Connection> c, beast::flat_buffer& buffer) {
    do {
      auto [ec, n] = co_await c->ws.async_read_some(buffer, 0, kTuple);
      if (ec) co_return false;
      bool hold = false;
      {
        std::lock_guard lock(mutex);
        hold = !hold_reading_text.empty() &&
               beast::buffers_to_string(buffer.data()).find(hold_reading_text) != std::string::npos;
        if (hold) {
          hold_reading_text.clear();
          reading_held = true;
        }
      }
      if (hold) {
        reading_release.expires_at(asio::steady_timer::time_point::max());
        (void)co_await reading_release.async_wait(kTuple);
      }
    } while (!c->ws.is_message_done());
    co_return true;
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> c) {
    current = c;  // from the start, so the fixture's end can shut even a handshake down
    {
      auto [ec] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    {
      auto [ec] = co_await c->ws.async_accept(kTuple);
      if (ec) co_return;
    }
    c->ws.binary(true);
    const auto script = next_script();
    c->script = script;
    if (script == Script::drop) {
      c->shut();
      co_return;
    }
    beast::flat_buffer buffer;
    {
      auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);  // the hello
      if (ec) co_return;
    }
    const auto hello_text = beast::buffers_to_string(buffer.data());
    keep(hello_text);
    if (script == Script::garbage) {
      const std::string noise("\x0a\x02noise");
      (void)co_await c->ws.async_write(asio::buffer(noise), kTuple);
      buffer.clear();
      (void)co_await c->ws.async_read(buffer, kTuple);  // until the client goes
      co_return;
    }
    const auto hello = json::parse(hello_text, nullptr, false);
    const bool resumes = hello.is_object() && hello.contains("jid") && hello["jid"].is_string();
    if (resumes) {
      bool held = false;
      {
        std::lock_guard lock(mutex);
        held = hold_resume;
      }
      if (held)
        c->resume_held = true;
      else
        finish_pairing(c, true);
    } else {
      queue(c, qr_frame());
      bool held = false;
      {
        std::lock_guard lock(mutex);
        ++qr_codes;
        held = hold;
      }
      if (held)
        c->held = true;
      else
        finish_pairing(c, false);
    }
    for (;;) {
      buffer.clear();
      if (!co_await read_command(c, buffer)) co_return;
      auto text = beast::buffers_to_string(buffer.data());
      keep(text);
      auto command = json::parse(text, nullptr, false);
      if (!command.is_object() || !command.contains("ref")) continue;
      const std::string chat = command_chat(command);
      if (!c->paired) {
        queue(c, refusal_frame(command["ref"], kWaNotLoggedInError));
        continue;
      }
      bool refuse = false;
      const char* refusal = kWaChatForbiddenError;
      std::string scripted_refusal;
      std::string id;
      {
        std::lock_guard lock(mutex);
        refuse = !chat.empty() && blocked.contains(chat);
        const std::string type = command.value("type", "");
        // The service gives every message its id (a send naming one of its own is given the service's all the
        // same), and an edit must name one it gave in that chat.
        const bool unknown_edit = type == "edit" && !taken_ids.contains(command.value("id", ""));
        if (!refuse && !scripted_refusals.empty()) {
          refuse = true;
          scripted_refusal = scripted_refusals.front();
          scripted_refusals.erase(scripted_refusals.begin());
          refusal = scripted_refusal.c_str();
        }
        if (!refuse && unknown_edit) {
          refuse = true;
          refusal = kWaMessageNotFoundError;
          if (type == "edit") foreign_edits.push_back(text);
        }
        if (refuse) {
          if (!unknown_edit || !scripted_refusal.empty()) refused.push_back(text);
        } else {
          id = "S" + std::to_string(++acked);
          taken_ids.insert(id);
          show(command, chat, id);
        }
      }
      bool ack_held = false;
      if (!refuse) {
        std::lock_guard lock(mutex);
        ack_held = !hold_ack_text.empty() && text.find(hold_ack_text) != std::string::npos;
        if (ack_held) {
          hold_ack_text.clear();
          held_acks.push_back(ack_frame(command["ref"], id).dump());
        }
      }
      if (refuse)
        queue(c, refusal_frame(command["ref"], refusal));
      else if (!ack_held)
        queue(c, ack_frame(command["ref"], id));
    }
  }
};

WaServiceFixture::WaServiceFixture(TestCertificates certs, std::vector<Script> scripts, Script then)
    : impl_(std::make_unique<Impl>()) {
  impl_->scripts = std::move(scripts);
  impl_->then = then;
  impl_->tls.use_certificate_chain_file(certs.server_cert.string());
  impl_->tls.use_private_key_file(certs.server_key.string(), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The acceptor closed and the connection shut, every pending operation ends and the thread's run returns.
WaServiceFixture::~WaServiceFixture() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->reading_release.cancel();
    if (impl->current) impl->current->shut();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WaServiceFixture::hold_pairing() {
  std::lock_guard lock(impl_->mutex);
  impl_->hold = true;
}
void WaServiceFixture::release_pairing() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = false;
  }
  impl_->on_fixture_thread([impl = impl_.get()] {
    if (impl->current && impl->current->held) impl->finish_pairing(impl->current, false);
  });
}
void WaServiceFixture::hold_resumes() {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_resume = true;
}
void WaServiceFixture::release_resumes() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hold_resume = false;
  }
  impl_->on_fixture_thread([impl = impl_.get()] {
    if (impl->current && impl->current->resume_held) {
      impl->current->resume_held = false;
      impl->finish_pairing(impl->current, true);
    }
  });
}
void WaServiceFixture::block_chat(const std::string& jid, bool blocked) {
  std::lock_guard lock(impl_->mutex);
  if (blocked)
    impl_->blocked.insert(jid);
  else
    impl_->blocked.erase(jid);
}
std::vector<std::string> WaServiceFixture::chat_texts(const std::string& jid) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  if (auto it = impl_->shown.find(jid); it != impl_->shown.end())
    for (const auto& [id, text] : it->second) out.push_back(text);
  return out;
}
void WaServiceFixture::answer_next(std::vector<std::string> errors) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted_refusals.insert(impl_->scripted_refusals.end(), errors.begin(), errors.end());
}
std::vector<std::string> WaServiceFixture::foreign_edits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->foreign_edits;
}
std::vector<std::string> WaServiceFixture::refused_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}
void WaServiceFixture::set_down(bool down) {
  std::lock_guard lock(impl_->mutex);
  impl_->down = down;
}
int WaServiceFixture::unreachable_attempts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unreachable;
}
void WaServiceFixture::drop_connection() {
  impl_->on_fixture_thread([impl = impl_.get()] {
    if (impl->current) impl->current->shut();
  });
}
bool WaServiceFixture::log_out() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = true;
  }
  bool told = false;
  impl_->on_fixture_thread([&, impl = impl_.get()] {
    auto c = impl->current;
    if (!c || !c->paired) return;
    c->paired = false;
    c->drop_when_sent = true;
    queue(c, json{{"type", "loggedOut"}, {"onConnect", false}, {"reasonCode", 401}});
    told = true;
  });
  return told;
}
bool WaServiceFixture::push(const std::string& frame) {
  bool sent = false;
  impl_->on_fixture_thread([&, impl = impl_.get()] {
    if (!impl->current || !impl->current->paired) return;
    queue_text(impl->current, frame);
    sent = true;
  });
  return sent;
}
void WaServiceFixture::hold_ack_of(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_ack_text = text;
}
void WaServiceFixture::release_acks() {
  impl_->on_fixture_thread([impl = impl_.get()] {
    std::vector<std::string> acks;
    {
      std::lock_guard lock(impl->mutex);
      acks.swap(impl->held_acks);
    }
    if (!impl->current) return;
    for (auto& ack : acks) queue_text(impl->current, std::move(ack));
  });
}
int WaServiceFixture::acks_held() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->held_acks.size());
}
void WaServiceFixture::hold_reading_at(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_reading_text = text;
}
bool WaServiceFixture::reading_held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reading_held;
}
void WaServiceFixture::release_reading() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->reading_held = false;
  }
  impl_->on_fixture_thread([impl = impl_.get()] { impl->reading_release.cancel(); });
}

int WaServiceFixture::qr_codes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->qr_codes;
}

std::uint16_t WaServiceFixture::port() const { return impl_->port; }
std::string WaServiceFixture::url() const { return "wss://localhost:" + std::to_string(port()) + "/ws/chat"; }
int WaServiceFixture::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}
std::vector<std::string> WaServiceFixture::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

}  // namespace tarvo::test
