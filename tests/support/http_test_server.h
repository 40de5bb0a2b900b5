#pragma once
// HttpTestServer: a small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests and for the
// fixture servers built on it. Each connection runs on its own thread; handlers script the answer with a
// TestExchange: whole answers, chunked streams with pauses, a declared length, a connection reset or close.
// Handlers may block (pauses end early when the server stops).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.h"

namespace tarvo::test {

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  net::HttpHeaders headers;
  std::string body;
  std::string peer;  // "127.0.0.1:port" of the client

  std::string header(std::string_view name) const { return headers.get(name).value_or(""); }
};

class TestExchange {
 public:
  virtual ~TestExchange() = default;
  const TestRequest& request() const { return request_; }

  // A whole answer with Content-Length.
  virtual void respond(int status, std::string_view body = {}, const net::HttpHeaders& headers = {}) = 0;
  // A chunked answer: the head, then chunks; false when the client has gone.
  virtual bool begin_chunked(int status, const net::HttpHeaders& headers = {}) = 0;
  virtual bool chunk(std::string_view data) = 0;
  virtual bool end_chunked() = 0;
  // A head declaring `content_length` (sent as is, e.g. far more than will follow), then raw bytes.
  virtual bool begin_fixed(int status, std::uint64_t content_length,
                           const net::HttpHeaders& headers = {}) = 0;
  virtual bool write_raw(std::string_view bytes) = 0;
  // Ends the connection abruptly (TCP reset) or cleanly (FIN).
  virtual void reset() = 0;
  virtual void close() = 0;
  // Waits, ending early (false) when the server stops.
  virtual bool pause(std::chrono::milliseconds d) = 0;
  // Whether the client has closed its end (or the connection is gone): a long poll held for it would be
  // answered to nobody.
  virtual bool peer_gone() = 0;

 protected:
  TestRequest request_;
};

using TestHandler = std::function<void(const TestRequest&, TestExchange&)>;
// Asked before the head of any answer leaves, with the status the handler chose: none lets it go as is;
// a text turns it into a 503 carrying that text (what the answer would have confirmed did not hold).
using AnswerGate = std::function<std::optional<std::string>(const TestRequest&, int status)>;

class HttpTestServer {
 public:
  HttpTestServer();
  // On `preferred_port` when it is free, else on a port the system chooses (0: always that).
  explicit HttpTestServer(std::uint16_t preferred_port);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // `method` "*" matches every method; a `path` ending in "*" matches every path with that prefix.
  // Later routes win over earlier ones. Unrouted requests get 404.
  void route(std::string method, std::string path, TestHandler handler);
  // One gate for every answer of this server (replacing an earlier one); called on the connection's thread.
  void set_answer_gate(AnswerGate gate);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Every request received so far, in order.
  std::vector<TestRequest> requests() const;
  // Requests whose head came but whose client closed before the rest: never handled, their body as far as
  // it came.
  std::vector<TestRequest> cut_off_requests() const;
  // Waits until `done(requests so far)` holds (called under the server's lock: keep it short) or `limit`
  // passes; false on the deadline.
  bool wait_for_requests(const std::function<bool(const std::vector<TestRequest>&)>& done,
                         std::chrono::milliseconds limit) const;
  std::size_t connections_accepted() const;
  // Stops accepting, ends every connection and joins every thread (the destructor does it too).
  void stop();

  // Canned handlers.
  static TestHandler text(int status, std::string body,
                          std::string content_type = "text/plain; charset=utf-8");
  // Answers 200 with a JSON object {"method","target","headers":{lower-case name: value, ...},"body"}.
  static TestHandler echo();
  static TestHandler redirect(std::string location, int status = 302);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct MultipartField {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string value;
};
// The parts of a multipart/form-data body (boundary from `content_type`); empty when malformed.
std::vector<MultipartField> parse_multipart(std::string_view body, std::string_view content_type);

}  // namespace tarvo::test
