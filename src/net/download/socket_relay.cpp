#include "net/download/socket_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>

#include "common/async/task.h"
#include "net/http_server.h"
#include "net/wait_ready.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable_t<async::Executor>{});

// A body at least this large, to a peer on this machine, gets a send buffer of kLocalBulkSendBuffer.
constexpr std::uint64_t kLocalBulkBody = 1u << 20;
constexpr int kLocalBulkSendBuffer = 4 << 20;

}  // namespace

// A fresh connection's send buffer starts at a few KiB and the kernel grows it over the first
// milliseconds of a large body, each write meanwhile waiting for room. To a page on this machine nothing
// is gained by starting small: the buffer takes several pieces at once from the first write (the system
// may cap it lower). A peer elsewhere keeps the kernel's own sizing, which follows its link.
void widen_local_send_buffer(beast::tcp_stream& stream, const std::optional<std::uint64_t>& length) {
  widen_local_send_buffer(stream, length, kLocalBulkSendBuffer);
}

void widen_local_send_buffer(beast::tcp_stream& stream, const std::optional<std::uint64_t>& length, int bytes) {
  if (length && *length < kLocalBulkBody) return;
  boost::system::error_code ec;
  const auto here = stream.socket().local_endpoint(ec);
  if (ec || !here.address().is_loopback()) return;
  const auto there = stream.socket().remote_endpoint(ec);
  if (ec || !there.address().is_loopback()) return;
  stream.socket().set_option(asio::socket_base::send_buffer_size(bytes), ec);
}

namespace {

// A socket body is relayed through one buffer of this size: read from the peer as far as it fills, then
// written out whole before the next read, on the one thread (no hand-off between a reader and a writer).
constexpr std::size_t kSocketBodyBuffer = 1u << 20;
// A local peer's socket wakes the relay once this much waits (or the body's rest, when less is left): a
// wake per quarter MiB instead of one per segment that arrives.
constexpr int kSocketBodyLowMark = 256 * 1024;
// How long a wait for the low mark lasts before the bytes that came go on without it: a local peer's bulk
// fills it in a tenth of that.
constexpr std::chrono::microseconds kLowMarkWait{500};
// The page's send buffer for such a relay (on this machine): room for two of its buffers, so a read and a
// write go on side by side, and no further ahead of the page than its reads find in the cache.
constexpr int kSocketBodySendBuffer = 2 << 20;

// Relay buffers kept between bodies: a fresh one costs a page fault for every 4 KiB its first read writes.
class RelayBuffers {
 public:
  static std::unique_ptr<char[]> take() {
    RelayBuffers& kept = instance();
    std::lock_guard lock(kept.mutex_);
    if (kept.buffers_.empty()) return std::make_unique_for_overwrite<char[]>(kSocketBodyBuffer);
    auto buffer = std::move(kept.buffers_.back());
    kept.buffers_.pop_back();
    return buffer;
  }
  static void keep(std::unique_ptr<char[]> buffer) {
    RelayBuffers& kept = instance();
    std::lock_guard lock(kept.mutex_);
    if (kept.buffers_.size() < 4) kept.buffers_.push_back(std::move(buffer));
  }

 private:
  static RelayBuffers& instance() {
    static auto* kept = new RelayBuffers;  // never destroyed: a body may end while the program exits
    return *kept;
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> buffers_;
};

void set_relay_low_mark(int fd, int bytes) { (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

using detail::wait_ready;

// The body's first bytes that go out with a head handed over alone: a small first write reaches the page
// sooner than a large one would, and the relay's own reads take the rest in bulk.
constexpr std::size_t kFirstBodyBytes = 16 * 1024;

// The first bytes on `fd` (at most `capacity`) when they come within a moment; 0 when none came by then,
// or the peer closed or failed (the relay's own read then tells which).
std::size_t first_bytes_soon(int fd, char* buffer, std::size_t capacity) {
  const auto until = std::chrono::steady_clock::now() + kLocalPeerWatch;
  for (;;) {
    const auto n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
    if (std::chrono::steady_clock::now() >= until) return 0;
  }
}

}  // namespace

// Writes a body whose rest is on a peer's socket: its pieces read before, then the socket's bytes relayed
// by this thread alone, each read straight into the buffer that is written from (a reader of its own
// would copy every byte once more, and its thread would hand each buffer over to this one). Only what
// either side cannot take at once waits: the page's socket under the write limit, the peer's without one
// (its connection's idle watch shuts the socket down after the idle time, which ends the wait). A
// rest that does not make up `length`, or a peer that ends early, is an error.
async::Task<boost::system::error_code> relay_socket_body(beast::tcp_stream& stream, HttpSocketBody rest,
                                                        std::uint64_t length, std::chrono::milliseconds write_timeout,
                                                        std::string head, std::function<void(std::string)> recycle) {
  std::uint64_t before = 0;
  for (const std::string& piece : rest.before) before += piece.size();
  if (before + rest.remaining != length) co_return asio::error::message_size;
  const auto allowed = [&rest] { return !rest.still_allowed || rest.still_allowed(); };
  const bool local = peer_is_local(rest.fd);
  struct Kept {
    std::unique_ptr<char[]> buffer = RelayBuffers::take();
    ~Kept() { RelayBuffers::keep(std::move(buffer)); }
  } kept;
  char* const buffer = kept.buffer.get();
  // A head handed over before any of its body came: from a peer on this machine the first bytes follow
  // within microseconds, and they go out with the head.
  std::size_t first = 0;
  if (rest.before.empty() && local && rest.remaining > 0)
    first = first_bytes_soon(rest.fd, buffer,
                             static_cast<std::size_t>(std::min<std::uint64_t>(rest.remaining, kFirstBodyBytes)));
  if ((!rest.before.empty() || first > 0) && !allowed()) co_return asio::error::connection_aborted;
  // The head and the bytes that came with the peer's head leave in one gathered write: written apart, the
  // page wakes for a head alone and again for the body, and the body's first byte waits for that second
  // turn of both sides.
  {
    std::vector<asio::const_buffer> gathered;
    gathered.reserve(rest.before.size() + 2);
    if (!head.empty()) gathered.push_back(asio::buffer(head));
    for (const std::string& piece : rest.before)
      if (!piece.empty()) gathered.push_back(asio::buffer(piece));
    if (first > 0) gathered.push_back(asio::buffer(buffer, first));
    beast::buffers_suffix<std::vector<asio::const_buffer>> unsent(gathered);
    boost::system::error_code ec;
    unsent.consume(stream.socket().write_some(unsent, ec));
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (beast::buffer_bytes(unsent) > 0) {
      stream.expires_after(write_timeout);
      auto [wec, n] = co_await asio::async_write(stream, unsent, kRelayTuple);
      (void)n;
      if (wec) co_return wec;
    }
    if (recycle)
      for (std::string& piece : rest.before)
        if (!piece.empty()) recycle(std::move(piece));
  }
  // Widened once the head and the first bytes are on their way: the call costs them nothing then.
  widen_local_send_buffer(stream, length, kSocketBodySendBuffer);
  stream.expires_never();
  asio::posix::stream_descriptor from(co_await asio::this_coro::executor, rest.release());
  const int up = from.native_handle();
  const int to = stream.socket().native_handle();
  const auto os_error = [] { return boost::system::error_code(errno, boost::system::system_category()); };
  std::uint64_t left = rest.remaining - first;
  if (local) set_local_relay_receive_buffer(up);  // where the connection was made without it
  // The low mark is raised for a local peer's bulk while more than it is still to come (a mark above
  // that would wait for bytes that never come), and dropped for a while when the peer stops sending.
  constexpr auto low = static_cast<std::uint64_t>(kSocketBodyLowMark);
  bool marked = false;
  const auto mark = [&](bool on) {
    if (on == marked) return;
    set_relay_low_mark(up, on ? kSocketBodyLowMark : 1);
    marked = on;
  };
  // A head that went out with no body bytes beside it: the first ones go as soon as any come, not once a
  // low mark's worth did or its wait ran out; the mark goes up with the next read.
  bool body_begun = first > 0 || !rest.before.empty();
  mark(body_begun && local && left > low);
  std::size_t pending = 0, offset = 0;
  while (left > 0 || pending > 0) {
    if (pending == 0) {
      if (left <= low) mark(false);
      // A read that finds fewer bytes than the low mark takes them all the same.
      const auto n = ::recv(up, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, kSocketBodyBuffer)),
                            MSG_DONTWAIT);
      if (n == 0) co_return asio::error::eof;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error();
        if (!marked) {
          auto [ec] = co_await from.async_wait(asio::posix::stream_descriptor::wait_read, kRelayTuple);
          if (ec) co_return ec;
        } else if (auto ec = co_await wait_ready(from, asio::posix::stream_descriptor::wait_read, kLowMarkWait)) {
          // A peer that stopped short of the mark: what it sent goes on now, not when it sends the rest.
          if (ec != asio::error::timed_out) co_return ec;
          mark(false);
        }
        continue;
      }
      // The body's first bytes, or a bulk read again after a pause: the low mark goes (back) up.
      if (local && !marked && (!body_begun || static_cast<std::uint64_t>(n) >= low) &&
          left - static_cast<std::uint64_t>(n) > low)
        mark(true);
      body_begun = true;
      left -= static_cast<std::uint64_t>(n);
      pending = static_cast<std::size_t>(n);
      offset = 0;
      if (!allowed()) co_return asio::error::connection_aborted;
    }
    const auto n = ::send(to, buffer + offset, pending, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      pending -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error();
    if (auto ec = co_await wait_ready(stream.socket(), tcp::socket::wait_write, write_timeout)) co_return ec;
  }
  // The connection may carry the next request: it waits for that request's answer from its first byte.
  mark(false);
  boost::system::error_code closed;
  from.close(closed);  // its descriptor leaves the reactor before the connection is another exchange's
  if (rest.ended_whole) rest.ended_whole();
  co_return boost::system::error_code{};
}

async::Task<std::optional<boost::system::error_code>> relay_offered_body(beast::tcp_stream* page,
                                                                        const ServerResponse* answer,
                                                                        std::string* head,
                                                                        std::chrono::milliseconds write_timeout,
                                                                        bool write_at_once) {
  const ServerResponse& res = *answer;
  if (!res.body_socket || !res.body_length || !write_at_once) co_return std::nullopt;
  // The rest comes with the bytes that came beside the peer's head, and the page's head goes out with them.
  std::optional<HttpSocketBody> rest = co_await res.body_socket();
  if (!rest) co_return std::nullopt;
  co_return co_await relay_socket_body(*page, std::move(*rest), *res.body_length, write_timeout, std::move(*head),
                                       res.body_recycle);
}

}  // namespace tarvo::net
