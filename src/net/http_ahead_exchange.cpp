#include "net/http_ahead_exchange.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/connection_ahead.h"
#include "net/url_part.h"
#include "net/wait_ready.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

struct HttpAheadLink::State : std::enable_shared_from_this<State> {
  State(const async::Executor& ex, int fd, std::optional<std::chrono::milliseconds> idle)
      : timer(ex), fd(fd), idle(idle) {}
  ~State() { ::close(fd); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void shut_down() {
    if (!shut.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }

  // Looks at the socket a few times per idle time: one the peer left quiet that long is shut down.
  void watch_idle() {
    if (!idle || shut) return;
    timer.expires_after(std::clamp<std::chrono::milliseconds>(*idle / 4, 10ms, 1000ms));
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      const auto self = weak.lock();
      if (!self || self->shut) return;
      const auto quiet = socket_quiet_for(self->fd);
      if (quiet && *quiet >= *self->idle) {
        self->shut_down();
        return;
      }
      self->watch_idle();
    });
  }

  asio::steady_timer timer;
  const int fd;
  const std::optional<std::chrono::milliseconds> idle;
  std::atomic<bool> shut{false};
};

HttpAheadLink::~HttpAheadLink() = default;

void HttpAheadLink::abort() { state_->shut_down(); }

namespace {

using Outcome = HttpResult<std::optional<HttpAheadAnswer>>;

constexpr std::size_t kHeadLimit = 64 * 1024;
// The longest error body read on the connection (an envelope is a few hundred bytes); a longer one is
// curl's to read.
constexpr std::uint64_t kErrorBodyLimit = 1u << 20;

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The request's bytes as curl would write them (its Host and Accept unless the request sets its own, the
// client's User-Agent, then the request's fields); none for a URL or field this road does not send.
std::optional<std::string> request_bytes(const HttpRequest& request, const HttpClientOptions& options) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::string scheme, host, port, path, query;
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
    scheme = detail::url_part(url, CURLUPART_SCHEME);
    host = detail::url_part(url, CURLUPART_HOST);
    port = detail::url_part(url, CURLUPART_PORT);
    path = detail::url_part(url, CURLUPART_PATH);
    query = detail::url_part(url, CURLUPART_QUERY);
  }
  curl_url_cleanup(url);
  if (scheme != "http" || host.empty() || path.empty() || has_line_break(path) || has_line_break(query))
    return std::nullopt;
  std::string text = "GET " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
  if (!request.headers.contains("Host")) text += "Host: " + host + (port.empty() ? "" : ":" + port) + "\r\n";
  if (!options.user_agent.empty() && !request.headers.contains("User-Agent")) {
    if (has_line_break(options.user_agent)) return std::nullopt;
    text += "User-Agent: " + options.user_agent + "\r\n";
  }
  if (!request.headers.contains("Accept")) text += "Accept: */*\r\n";
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
      return std::nullopt;
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  return text;
}

bool proxied(const HttpRequest& request, const HttpClientOptions& options) {
  switch (options.proxy.mode) {
    case ProxyConfig::Mode::none:
      return false;
    case ProxyConfig::Mode::explicit_:
      return !options.proxy.url.empty();
    case ProxyConfig::Mode::system:
      return !options.proxy.current_system_settings().proxy_for_url(request.url).value_or("").empty();
  }
  return true;
}

HttpError head_timeout_error() {
  return HttpError(HttpErrorKind::timeout, HttpStage::send, "error sending request", {"operation timed out"});
}

}  // namespace

async::Task<Outcome> get_on_connection_ahead(HttpClient client, HttpRequest request,
                                             std::shared_ptr<ConnectionAhead> ahead) {
  const HttpClientOptions& options = client.options();
  if (!ahead || request.method != HttpMethod::get || !std::holds_alternative<std::monostate>(request.body) ||
      request.cancel || request.timeout || options.timeout || request.before_last_byte || proxied(request, options))
    co_return Outcome(std::nullopt);
  for (const auto& layer : client.layers()) layer->on_request(request);
  const auto bytes = request_bytes(request, options);
  if (!bytes) co_return Outcome(std::nullopt);
  const int fd = ahead->take_if_made();
  if (fd < 0) co_return Outcome(std::nullopt);
  const auto ex = co_await asio::this_coro::executor;
  const auto idle = request.idle_timeout ? request.idle_timeout : options.idle_timeout;
  auto state = std::make_shared<HttpAheadLink::State>(ex, fd, idle);
  // A new connection's send buffer takes a request this small whole; anything less leaves it to curl.
  if (::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(bytes->size()))
    co_return Outcome(std::nullopt);

  const auto head_limit = request.head_timeout ? request.head_timeout : options.head_timeout;
  const auto started = std::chrono::steady_clock::now();
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimit);
  parser.eager(false);
  std::string got;
  std::size_t used = 0;
  char buffer[16 * 1024];
  // The peer on this machine usually answers within a moment: watched for that long before a wait.
  const auto watch_until = started + kLocalPeerWatch;
  while (!parser.is_header_done()) {
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) co_return Outcome(std::nullopt);  // closed before its head: curl's road asks again
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Outcome(std::nullopt);
      const auto now = std::chrono::steady_clock::now();
      if (now < watch_until) continue;
      const auto left = head_limit ? *head_limit - std::chrono::duration_cast<std::chrono::milliseconds>(now - started)
                                   : std::chrono::milliseconds(std::chrono::hours(24));
      if (left <= 0ms) co_return Outcome(tl::unexpected(head_timeout_error()));
      // Watched through the reactor for this wait only; the descriptor stays the link's (never closed here,
      // an abort of this task included).
      struct Borrowed {
        asio::posix::stream_descriptor io;
        ~Borrowed() { (void)io.release(); }
      } watched{asio::posix::stream_descriptor(ex, fd)};
      const auto ec = co_await detail::wait_ready(watched.io, asio::posix::stream_descriptor::wait_read, left);
      if (ec == asio::error::timed_out) co_return Outcome(tl::unexpected(head_timeout_error()));
      if (ec) co_return Outcome(std::nullopt);
      continue;
    }
    got.append(buffer, static_cast<std::size_t>(n));
    boost::system::error_code ec;
    used += parser.put(asio::buffer(got.data() + used, got.size() - used), ec);
    if (ec == http::error::need_more) continue;
    // The peer's answer, only not a well-formed one: asking again would get the same.
    if (ec && !parser.is_header_done()) co_return Outcome(tl::unexpected(HttpError::malformed(ec.message())));
  }

  const auto& message = parser.get();
  const int status = message.result_int();
  const auto length = parser.content_length();
  HttpAheadAnswer answer;
  answer.head.status = status;
  answer.head.http_version = "1.1";
  answer.head.url = request.url;
  for (const auto& field : message) answer.head.headers.add(std::string(field.name_string()), std::string(field.value()));
  // An error answer of a declared length is read whole here, on the same connection: its envelope is the
  // caller's answer, and asking again would only ask twice.
  if (message.version() == 11 && status >= 400 && !parser.chunked() && length && *length <= kErrorBodyLimit) {
    std::string body = got.substr(used, static_cast<std::size_t>(std::min<std::uint64_t>(got.size() - used, *length)));
    while (body.size() < *length) {
      const auto n = ::recv(fd, buffer, std::min(sizeof buffer, static_cast<std::size_t>(*length - body.size())),
                            MSG_DONTWAIT);
      if (n == 0) break;  // cut short: the envelope is read from what came
      if (n > 0) {
        body.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      const auto now = std::chrono::steady_clock::now();
      const auto left = head_limit ? *head_limit - std::chrono::duration_cast<std::chrono::milliseconds>(now - started)
                                   : std::chrono::milliseconds(std::chrono::hours(24));
      if (left <= 0ms) co_return Outcome(tl::unexpected(head_timeout_error()));
      struct Borrowed {
        asio::posix::stream_descriptor io;
        ~Borrowed() { (void)io.release(); }
      } watched{asio::posix::stream_descriptor(ex, fd)};
      const auto ec = co_await detail::wait_ready(watched.io, asio::posix::stream_descriptor::wait_read, left);
      if (ec == asio::error::timed_out) co_return Outcome(tl::unexpected(head_timeout_error()));
      if (ec) break;
    }
    answer.body.remaining = 0;
    answer.body.before.push_back(std::move(body));
    for (const auto& layer : client.layers()) layer->on_response(answer.head);
    answer.link = std::make_shared<HttpAheadLink>(std::move(state));
    co_return Outcome(std::move(answer));
  }
  // Otherwise only a body a relay takes by its socket; any other answer is curl's to read.
  if (message.version() != 11 || status < 200 || status > 299 || status == 204 || parser.chunked() || !length)
    co_return Outcome(std::nullopt);
  const std::size_t came = std::min<std::uint64_t>(got.size() - used, *length);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return Outcome(std::nullopt);
  answer.body.fd = own;
  answer.body.remaining = *length - came;
  if (came > 0) answer.body.before.push_back(got.substr(used, came));
  for (const auto& layer : client.layers()) layer->on_response(answer.head);
  state->watch_idle();
  answer.link = std::make_shared<HttpAheadLink>(std::move(state));
  co_return Outcome(std::move(answer));
}

}  // namespace tarvo::net
