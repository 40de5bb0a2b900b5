/*
 * Plays the server end of a DingTalk stream over a plain WebSocket on loopback. One thread runs
 * the io context, which accepts connections and gives each its own session coroutine that records
 * what the client sends. Test threads read those records under the mutex, or wait on the condition
 * variable until enough have come. The socket to push on is touched on the io thread alone, so a
 * push is posted there instead of being written by the caller.
 */
#include "support/im/dingtalk_stream_fixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a closed socket ends a
// coroutine quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Socket = websocket::stream<beast::tcp_stream>;
}  // namespace

struct DingtalkStreamFixture::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  std::vector<std::string> targets;
  int pings = 0;
  std::shared_ptr<Socket> current;  // io thread only

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Socket> ws) {
    beast::flat_buffer head;
    beast::http::request<beast::http::string_body> upgrade;
    // The upgrade request is read by hand so that its target can be recorded; async_accept then
    // answers this parsed request instead of reading one itself.
    auto [hec, hn] = co_await beast::http::async_read(beast::get_lowest_layer(*ws), head, upgrade, kTuple);
    if (hec) co_return;
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard lock(mutex);
        ++pings;
      }
      changed.notify_all();
    });
    auto [aec] = co_await ws->async_accept(upgrade, kTuple);
    if (aec) co_return;
    {
      std::lock_guard lock(mutex);
      targets.emplace_back(upgrade.target());
    }
    changed.notify_all();
    // No suspension lies between the notify above and this line, so a push posted once
    // wait_for_connections() has seen this connection finds it set.
    current = ws;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      {
        std::lock_guard lock(mutex);
        received.push_back(beast::buffers_to_string(buffer.data()));
      }
      changed.notify_all();
    }
    // A newer connection may have taken over; it must stay the push target when an older one ends.
    if (current == ws) current.reset();
  }

  template <class P>
  bool wait(std::chrono::milliseconds limit, P done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

DingtalkStreamFixture::DingtalkStreamFixture() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Spawned before the thread starts, as run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

DingtalkStreamFixture::~DingtalkStreamFixture() {
  // The pending accept keeps run() going, so join() would hang without this stop.
  impl_->io.stop();
  impl_->thread.join();
}

std::string DingtalkStreamFixture::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/connect";
}

void DingtalkStreamFixture::push_text(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)] {
    if (!impl->current) return;
    beast::error_code ec;
    impl->current->text(true);
    impl->current->write(asio::buffer(text), ec);
  });
}

std::vector<std::string> DingtalkStreamFixture::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> DingtalkStreamFixture::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

int DingtalkStreamFixture::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

bool DingtalkStreamFixture::wait_for_received(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->received.size() >= n; });
}

bool DingtalkStreamFixture::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->targets.size() >= n; });
}

}  // namespace tarvo::test
