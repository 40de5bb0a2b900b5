/*
 * Serves scripted HTTP answers on loopback from blocking sockets. The accept loop starts a thread
 * per connection; that thread reads a request, logs it, looks up the handler and passes it an
 * exchange which writes the answer. The connection carries another request when the answer was
 * whole and the client wants to keep it. One mutex guards the state the threads share, while
 * handlers and the answer gate run outside it, so they may call back into the server. Stopping
 * shuts the descriptors down first to wake blocked threads, then joins them. A small multipart
 * parser for checking uploads sits at the end.
 */
#include "support/http_test_server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "net/http_status.h"
#include "support/test_home.h"

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// State shared by the test's thread, the accept thread and the connection threads. The mutex
// guards the members from `stopping` down to `sockets`; `port` is written before the accept thread
// starts and can be read without it.
struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  std::condition_variable request_cv;  // a request was logged
  bool stopping = false;
  struct Route {
    std::string method, path;
    TestHandler handler;
  };
  std::vector<Route> routes;
  AnswerGate gate;
  std::vector<TestRequest> log;
  std::vector<TestRequest> cut_off;
  std::size_t accepted = 0;
  // Finished threads stay here until stop() joins them, so the list grows with each accepted
  // connection.
  std::vector<std::thread> connection_threads;
  // Shared with the connection threads so that stop() can shut the descriptors down. Closed
  // sockets stay in the list, which is why stop() checks is_open() first.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  void accept_loop();
  // Closes a connection's socket under the lock, so stop() never touches a descriptor number reused since.
  void close_socket(tcp::socket& socket, bool reset) {
    std::lock_guard lock(mutex);
    boost::system::error_code ec;
    // A second close does nothing: a handler may have ended the connection before serve() closes
    // it as well.
    if (!socket.is_open()) return;
    if (reset) {
      // Lingering for zero seconds makes the close drop unsent data and send RST instead of FIN.
      socket.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    socket.close(ec);
  }
  void serve(std::shared_ptr<tcp::socket> socket);
  // Only tells respond() whether to hold its answer back. The verdict itself comes later from
  // refusal(), with the gate set at that moment.
  bool gated() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(gate);
  }
  // The gate's verdict, asked outside the lock (a gate may write files and take its own locks).
  std::optional<std::string> refusal(const TestRequest& r, int status) {
    // A copy, so that set_answer_gate() can replace the gate while this one is still running.
    AnswerGate current;
    {
      std::lock_guard lock(mutex);
      current = gate;
    }
    return current ? current(r, status) : std::nullopt;
  }
  // Returns a copy that runs without the lock; an empty function means that no route matched,
  // which serve() turns into a 404.
  TestHandler find(const TestRequest& r) {
    std::lock_guard lock(mutex);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      bool method_ok = it->method == "*" || it->method == r.method;
      bool path_ok = it->path == r.path ||
                     (!it->path.empty() && it->path.back() == '*' &&
                      r.path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1)));
      if (method_ok && path_ok) return it->handler;
    }
    return {};
  }
};

namespace {

// `extra` holds complete header lines, each with its own CRLF, because the blank line that ends
// the head follows it directly.
std::string head_text(int status, const net::HttpHeaders& headers, std::string_view extra) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", net::status_text(status));
  for (const auto& [k, v] : headers.fields()) out += fmt::format("{}: {}\r\n", k, v);
  out += extra;
  out += "\r\n";
  return out;
}

// The answer to one request, living on serve()'s stack while the handler runs. `open_` says that
// bytes can still be written, `complete_` that the client can tell where the answer ends; serve()
// reuses the connection only when both hold. The socket is borrowed from serve().
class Exchange final : public TestExchange {
 public:
  Exchange(HttpTestServer::Impl& server, tcp::socket& socket, TestRequest request)
      : server_(server), socket_(socket) {
    request_ = std::move(request);
  }

  bool responded() const { return responded_; }
  bool open() const { return open_ && complete_; }

  // A Content-Length given by the handler is kept as it is, even if it differs from the body's
  // size, and no second one is added. HEAD gets the length the body would have, without the body.
  void respond(int status, std::string_view body, const net::HttpHeaders& headers) override {
    responded_ = true;
    bool is_head = request_.method == "HEAD";
    std::string out =
        head_text(status, headers,
                  headers.contains("Content-Length") ? std::string()
                                                     : fmt::format("Content-Length: {}\r\n", body.size()));
    if (!is_head) out += body;
    // With a gate the whole answer waits until the handler has returned: a handler answering under its
    // own lock must not hold it while the gate reads what the handler changed.
    if (server_.gated()) {
      deferred_.emplace(status, std::move(out));
      return;
    }
    send(out);
  }
  // The answer held back for the gate, sent (or refused) once the handler is done.
  void finish() {
    // Nothing is held back after a streamed answer, a reset or close, or an answer sent without a
    // gate.
    if (!deferred_) return;
    auto [status, out] = std::move(*deferred_);
    deferred_.reset();
    if (auto refused = server_.refusal(request_, status)) {
      respond_refused(*refused);
      return;
    }
    send(out);
  }
  // A stream cannot wait for the handler to return, so the gate is asked here, inside the
  // handler's call. The handler must therefore not hold a lock that the gate takes. After a
  // refusal the exchange is no longer open and later chunks are dropped.
  bool begin_chunked(int status, const net::HttpHeaders& headers) override {
    responded_ = true;
    if (auto refused = server_.refusal(request_, status)) {
      respond_refused(*refused);
      return false;
    }
    // Stays false until end_chunked(): a handler that returns in mid-stream gets its connection
    // closed, and the client sees a cut stream.
    complete_ = false;
    return send(head_text(status, headers, "Transfer-Encoding: chunked\r\n"));
  }
  bool chunk(std::string_view data) override {
    // An empty chunk would be written as "0", CRLF, CRLF, which is the end marker of the whole
    // stream.
    if (data.empty()) return open_;
    // The size is in hexadecimal: 26 bytes go out as "1a", CRLF, the data, CRLF.
    return send(fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n");
  }
  bool end_chunked() override {
    bool ok = send("0\r\n\r\n");
    complete_ = ok;
    return ok;
  }
  bool begin_fixed(int status, std::uint64_t content_length, const net::HttpHeaders& headers) override {
    responded_ = true;
    if (auto refused = server_.refusal(request_, status)) {
      respond_refused(*refused);
      return false;
    }
    // The declared length is the handler's business: the connection carries the next request only once
    // exactly that many bytes followed, as a server that keeps connections does.
    fixed_left_ = content_length;
    // With a declared length of zero the head alone is the whole answer.
    complete_ = content_length == 0;
    return send(head_text(status, headers, fmt::format("Content-Length: {}\r\n", content_length)));
  }
  bool write_raw(std::string_view bytes) override {
    if (fixed_left_) {
      // With 10 declared, writes of 4 and 6 leave 6 and then 0, and the answer is complete. Writes
      // of 4 and 7 clear the counter instead: the bytes still go out, but the connection ends
      // after the handler.
      if (bytes.size() > *fixed_left_) fixed_left_.reset();  // more than declared: never whole again
      else *fixed_left_ -= bytes.size();
      complete_ = fixed_left_ && *fixed_left_ == 0;
    }
    return send(bytes);
  }
  void reset() override {
    // Counts as an answer, so serve() does not add its 500 to a connection that was ended on
    // purpose.
    responded_ = true;
    open_ = false;
    server_.close_socket(socket_, true);
  }
  void close() override {
    responded_ = true;
    open_ = false;
    server_.close_socket(socket_, false);
  }
  bool pause(std::chrono::milliseconds d) override {
    // Waiting releases the mutex, so other connections go on meanwhile. If the server is already
    // stopping, this returns false at once.
    std::unique_lock lock(server_.mutex);
    return !server_.stop_cv.wait_for(lock, d, [&] { return server_.stopping; });
  }
  bool peer_gone() override {
    if (!open_) return true;
    char byte = 0;
    // Peeking leaves the byte in place for the next read of a request. Zero means that the client
    // sent FIN, and EAGAIN that it is merely silent. Unread bytes count as a client still present,
    // even if a FIN follows them.
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  // The gate's 503 in place of the handler's answer; the connection ends after it, so whatever the handler
  // goes on writing reaches nobody.
  void respond_refused(const std::string& text) {
    send(head_text(503, {}, fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n",
                                        text.size())) +
         text);
    open_ = false;
    server_.close_socket(socket_, false);
  }

  // Blocks until all bytes are written or the connection fails. The first failure is remembered,
  // so the later writes of a handler return false without touching the socket.
  bool send(std::string_view bytes) {
    if (!open_) return false;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) open_ = false;
    return open_;
  }

  HttpTestServer::Impl& server_;
  tcp::socket& socket_;
  std::optional<std::pair<int, std::string>> deferred_;
  bool responded_ = false;
  bool open_ = true;
  bool complete_ = true;
  std::optional<std::uint64_t> fixed_left_;  // a declared length's bytes still to write
};

}  // namespace

void HttpTestServer::Impl::accept_loop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io);
    boost::system::error_code ec;
    acceptor.accept(*socket, ec);
    // Held until the thread is stored, so a connection racing with stop() is either in the lists
    // stop() walks or dropped here.
    std::lock_guard lock(mutex);
    // Checked before the error, since stop() wakes the accept by making it fail; with the order
    // reversed the loop would go on accepting.
    if (stopping) return;
    if (ec) continue;
    // Each write leaves at once, as from the servers the fixtures stand for: a streamed answer's small
    // chunks are not held back waiting for the client's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket->set_option(tcp::no_delay(true), nodelay_ec);
    ++accepted;
    sockets.push_back(socket);
    connection_threads.emplace_back([this, socket] { serve(socket); });
    ::tarvo::testing::name_fixture_thread(connection_threads.back(), "fx-http-conn");
  }
}

namespace {
// Moves the body out of `msg`, leaving its head intact for the keep-alive check in serve().
// Repeated headers are added one by one, not merged.
TestRequest test_request(http::request<http::string_body>& msg, const std::string& peer) {
  TestRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  // "/a?x=1" gives path "/a" and query "x=1". Without "?" the position is npos and the path is the
  // whole target.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.peer = peer;
  return r;
}
}  // namespace

void HttpTestServer::Impl::serve(std::shared_ptr<tcp::socket> socket) {
  // Outlives the single request: bytes read past the end of one belong to the next and are parsed
  // from here.
  beast::flat_buffer buffer;
  std::string peer;
  {
    boost::system::error_code ec;
    auto ep = socket->remote_endpoint(ec);
    if (!ec) peer = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  for (;;) {
    // A parser takes a single message, hence a new one for each round.
    http::request_parser<http::string_body> parser;
    // 512 MiB for the body and 1 MiB for the head. Going over either shows up as a read error and
    // ends the connection.
    parser.body_limit(512ull << 20);
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    // The head is read on its own so that an Expect header can be answered before the body. An
    // error here is often just an idle client leaving or stop() shutting the socket down, so it is
    // not kept as a cut-off request.
    http::read_header(*socket, buffer, parser, ec);
    if (ec) {
      close_socket(*socket, false);
      return;
    }
    auto& req_head = parser.get();
    if (beast::iequals(req_head[http::field::expect], "100-continue")) {
      // A client that sent this header may hold its body back until it sees the interim answer.
      asio::write(*socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    if (!ec) http::read(*socket, buffer, parser, ec);
    if (ec) {
      // A request whose client went before its last byte: like the real server, nothing acts on it, but
      // what came is kept for a test to tell such a cut from a request that never left.
      {
        std::lock_guard lock(mutex);
        cut_off.push_back(test_request(parser.get(), peer));
      }
      close_socket(*socket, false);
      return;
    }
    auto msg = parser.release();
    TestRequest r = test_request(msg, peer);
    bool keep_alive = msg.keep_alive();
    {
      std::lock_guard lock(mutex);
      // Logged before the handler runs, so wait_for_requests() can return while the request is
      // still unanswered.
      log.push_back(r);
    }
    request_cv.notify_all();
    auto handler = find(r);
    Exchange exchange(*this, *socket, r);
    // The calls go through the base class because the default arguments of respond() are declared
    // there and not on the override.
    TestExchange& ex = exchange;
    if (handler) {
      handler(ex.request(), ex);
    } else {
      ex.respond(404, "no route");
    }
    // Must come before finish(): with a gate set, this 500 is itself held back and sent there.
    if (!exchange.responded()) ex.respond(500, "the handler gave no answer");
    exchange.finish();
    if (!exchange.open() || !keep_alive) {
      close_socket(*socket, false);
      return;
    }
  }
}

HttpTestServer::HttpTestServer() : HttpTestServer(0) {}

HttpTestServer::HttpTestServer(std::uint16_t preferred_port) : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), preferred_port);
  impl_->acceptor.open(ep.protocol());
  // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code taken;
  // Any error on the preferred port leads to the second bind, which lets the system choose and
  // throws if that fails too.
  impl_->acceptor.bind(ep, taken);
  if (taken) impl_->acceptor.bind(tcp::endpoint(ep.address(), 0));
  impl_->acceptor.listen();
  // Read back from the socket, since a bind to port 0 leaves the choice to the system.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  ::tarvo::testing::name_fixture_thread(impl_->accept_thread, "fx-http-accept");
}

HttpTestServer::~HttpTestServer() { stop(); }

// The first call does the work and later ones return at once. A handler must not call it, as it
// would have to join its own thread.
void HttpTestServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Unblock the accept and every read: shutdown on the descriptors, the threads close them.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& s : impl_->sockets) {
      if (s->is_open()) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
  }
  impl_->stop_cv.notify_all();
  // Joined first: after this no connection thread can be added, so the swap below gets them all.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->connection_threads);
  }
  // Joined without the lock, because a connection thread needs it in close_socket() before it can
  // end.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpTestServer::route(std::string method, std::string path, TestHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpTestServer::set_answer_gate(AnswerGate gate) {
  std::lock_guard lock(impl_->mutex);
  impl_->gate = std::move(gate);
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

// `path` is appended as it is, so it has to begin with "/".
std::string HttpTestServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

std::vector<TestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<TestRequest> HttpTestServer::cut_off_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cut_off;
}

bool HttpTestServer::wait_for_requests(const std::function<bool(const std::vector<TestRequest>&)>& done,
                                       std::chrono::milliseconds limit) const {
  // The condition is checked at once, then again whenever a request is logged, so requests that
  // came earlier count too.
  std::unique_lock lock(impl_->mutex);
  return impl_->request_cv.wait_for(lock, limit, [&] { return done(impl_->log); });
}

std::size_t HttpTestServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

TestHandler HttpTestServer::text(int status, std::string body, std::string content_type) {
  return [=](const TestRequest&, TestExchange& ex) {
    ex.respond(status, body, {{"Content-Type", content_type}});
  };
}

TestHandler HttpTestServer::echo() {
  return [](const TestRequest& r, TestExchange& ex) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : r.headers.fields()) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Repeated headers are joined in order: "A: 1" and "a: 2" come back as "a": "1, 2".
      if (headers.contains(name)) {
        headers[name] = headers[name].get<std::string>() + ", " + v;
      } else {
        headers[name] = v;
      }
    }
    nlohmann::json out = {{"method", r.method}, {"target", r.target}, {"headers", headers}};
    // Bytes that are not UTF-8 would not survive JSON: such bodies come back as their length.
    try {
      out["body"] = r.body;
      // dump() is what throws on bytes that are not UTF-8. It runs before respond(), so nothing
      // has been sent when the fallback answers.
      auto text = out.dump();
      ex.respond(200, text, {{"Content-Type", "application/json"}});
    } catch (const nlohmann::json::exception&) {
      out["body"] = nullptr;
      out["body_size"] = r.body.size();
      ex.respond(200, out.dump(), {{"Content-Type", "application/json"}});
    }
  };
}

TestHandler HttpTestServer::redirect(std::string location, int status) {
  return [=](const TestRequest&, TestExchange& ex) { ex.respond(status, "", {{"Location", location}}); };
}

// A malformed body gives an empty list even if some parts were read before the fault; parts are
// returned only once the closing delimiter is reached.
std::vector<MultipartField> parse_multipart(std::string_view body, std::string_view content_type) {
  std::vector<MultipartField> out;
  auto b = content_type.find("boundary=");
  if (b == std::string_view::npos) return {};
  std::string boundary(content_type.substr(b + 9));
  // Later parameters are cut off before the quotes are removed: a boundary written as "ab" in
  // quotes and followed by "; charset=x" ends up as ab.
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  auto pos = body.find(delim);
  if (pos == std::string_view::npos) return {};
  pos += delim.size();
  for (;;) {
    // After a delimiter, "--" closes the body and CRLF opens a part; anything else is malformed.
    if (body.substr(pos, 2) == "--") return out;
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    auto head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter, so it is not part of the value.
    // Searching for both together also lets a value contain the boundary text in mid-line.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return {};
    MultipartField f;
    f.value = std::string(body.substr(head_end + 4, next - head_end - 4));
    std::size_t i = 0;
    while (i < head.size()) {
      auto e = head.find("\r\n", i);
      auto line = head.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
      i = e == std::string_view::npos ? head.size() : e + 2;
      // Lower-cased only to recognise the header's name; values are taken from the original line.
      auto lower = std::string(line);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto param = [&](std::string_view key) -> std::optional<std::string> {
        // The leading "; " keeps "name" from matching inside "filename". In `; name="a"` the match
        // is at 0, the key at 2, and the value starts at 2 + 4 + 2 = 8.
        auto k = line.find("; " + std::string(key) + "=\"");
        if (k == std::string_view::npos) return std::nullopt;
        k += 2;
        auto start = k + key.size() + 2;
        auto end = line.find('"', start);
        return std::string(line.substr(start, end - start));
      };
      if (lower.starts_with("content-disposition:")) {
        f.name = param("name").value_or("");
        // Stays empty for a plain field, which tells it apart from an uploaded file.
        f.file_name = param("filename");
      } else if (lower.starts_with("content-type:")) {
        auto v = line.substr(13);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        f.content_type = std::string(v);
      }
    }
    out.push_back(std::move(f));
    // Just past the delimiter, where the loop expects "--" or CRLF again.
    pos = next + 2 + delim.size();
  }
}

}  // namespace tarvo::test
