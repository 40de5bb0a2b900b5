#include "support/im/wa_service_fixture.h"

#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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

struct WaServiceFixture::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<Script> scripts;
  Script then = Script::pair;
  mutable std::mutex mutex;
  std::vector<std::string> frames;
  int connections = 0;
  int current_fd = -1;  // the connection being served, shut down by the destructor
  std::uint16_t port = 0;
  std::thread thread;

  Script next_script() {
    std::lock_guard lock(mutex);
    const auto n = static_cast<std::size_t>(connections++);
    return n < scripts.size() ? scripts[n] : then;
  }
  void keep(std::string frame) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
  }

  // One connection at a time, in the fixture's own thread: the client reconnects only after the last ended.
  void serve() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;  // closed by the destructor
      {
        std::lock_guard lock(mutex);
        current_fd = socket.native_handle();
      }
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) ws.accept(ec);
      if (ec) continue;
      ws.binary(true);
      const auto script = next_script();
      if (script == Script::drop) {
        beast::get_lowest_layer(ws).close(ec);
        continue;
      }
      beast::flat_buffer buffer;
      ws.read(buffer, ec);  // the hello
      if (ec) continue;
      keep(beast::buffers_to_string(buffer.data()));
      if (script == Script::garbage) {
        ws.write(asio::buffer(std::string("\x0a\x02noise")), ec);
        ws.read(buffer, ec);  // until the client goes
        continue;
      }
      auto send = [&](const json& frame) { ws.write(asio::buffer(frame.dump()), ec); };
      send({{"type", "qr"}, {"code", "2@fixture-code"}, {"timeoutSeconds", 20}});
      send({{"type", "pairSuccess"}, {"jid", "15550001111@s.whatsapp.net"}, {"pushName", "Fixture"}});
      send({{"type", "connected"}});
      int id = 0;
      while (!ec) {
        buffer.clear();
        ws.read(buffer, ec);
        if (ec) break;
        auto text = beast::buffers_to_string(buffer.data());
        keep(text);
        auto command = json::parse(text, nullptr, false);
        if (!command.is_object() || !command.contains("ref")) continue;
        send({{"type", "ack"}, {"ref", command["ref"]}, {"id", "S" + std::to_string(++id)}});
      }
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
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

WaServiceFixture::~WaServiceFixture() {
  beast::error_code ec;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->current_fd >= 0) ::shutdown(impl_->current_fd, SHUT_RDWR);
  }
  // Shut down for reading, a blocking accept returns at once; later ones fail on the closed acceptor.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->acceptor.close(ec);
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
