#pragma once
// HttpClient: the one HTTP client of the system (libcurl underneath, not visible here).
//
// Every client of the process runs its exchanges on one shared transfer engine: one curl multi handle
// driven by one transfer thread, with one connection cache and shared DNS and TLS-session caches, so a new
// HttpClient object costs neither a thread nor a connection, and a second request to the same host reuses
// the connection. A client's settings (proxy, timeouts, headers, layers) stay its own: curl reuses a
// connection only for a request with the same proxy and TLS settings. Dropping the last copy of a client
// (and its streams) aborts its unfinished exchanges; nothing waits for them. Every form of a call runs the
// exchange on the transfer thread:
//   - send(): blocking, the whole answer in memory;
//   - open_stream(): blocking until the answer head, then the body chunk by chunk (SSE, downloads);
//   - send_async()/open_stream_async(): callback forms; net/http_client_async.h has the coroutine forms.
// Failures are HttpError values; their texts never contain the URL.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_error.h"
#include "net/http_message.h"
#include "net/proxy.h"

namespace tarvo::net {

// Exchanges under way on the process's transfer engine. Its thread reads the environment (proxy and
// certificate variables) only while one is.
int transfers_in_flight();

namespace detail {
struct Transfer;
class Engine;
// Whether the caller is the transfer engine's own thread.
bool on_transfer_thread();
}  // namespace detail

// A request hook. on_request runs on the thread that sends (so it sees that thread's context) and may add
// or replace headers; on_response sees every answer head (whatever its status) before the caller does,
// on the client's transfer thread. Transport errors pass hooks by. Hooks must be thread-safe.
class HttpLayer {
 public:
  virtual ~HttpLayer() = default;
  virtual void on_request(HttpRequest& request) = 0;
  virtual void on_response(const HttpResponseHead& head) { (void)head; }
};

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // unset: libcurl's default (300 s)
  std::optional<std::chrono::milliseconds> timeout;          // the whole exchange; unset: none
  std::optional<std::chrono::milliseconds> head_timeout;     // until the answer head; unset: none
  std::optional<std::chrono::milliseconds> idle_timeout;     // between body chunks; unset: none
  bool follow_redirects = true;
  int max_redirects = 10;
  ProxyConfig proxy = ProxyConfig::system();
  // Use CONNECT through an HTTP proxy for plain http:// targets too (https:// always tunnels).
  bool proxy_tunnel_always = false;
  std::string user_agent;  // empty: no User-Agent header
  // Limit of an answer read whole by send(); streams are unlimited unless the request sets a limit.
  std::uint64_t max_body_bytes = 512ull << 20;
  bool reuse_connections = true;  // false: a fresh connection for every exchange
  std::optional<std::chrono::seconds> tcp_keepalive;
  // A stream pauses its transfer while this much is received but not yet taken by the reader.
  std::size_t stream_buffer_bytes = 1u << 20;
  // The reader takes every byte waiting for it as one chunk (up to 1 MiB), so a reader woken late takes
  // them in one piece: for bulk bodies (downloads). Off, each receive is its own chunk, as readers that
  // log or pace chunk by chunk need.
  bool join_waiting_chunks = false;
  // For bulk bodies (downloads): once a stream's body comes in bulk, its transfer is woken only when half a
  // MiB waits on its socket (or a few milliseconds pass without a byte) and takes it in large receives,
  // instead of waking for every segment that arrives; the last MiB of a declared length comes as it
  // arrives. Live streams that must pass each event on at once leave it off.
  bool batch_receives = false;
};

// Aborts an asynchronous exchange; the exchange's callback then gets a `cancelled` error.
class HttpAbortHandle {
 public:
  HttpAbortHandle() = default;
  void abort() const;

 private:
  friend class HttpClient;
  friend class HttpStream;
  HttpAbortHandle(std::weak_ptr<detail::Engine> engine, std::weak_ptr<detail::Transfer> transfer)
      : engine_(std::move(engine)), transfer_(std::move(transfer)) {}
  std::weak_ptr<detail::Engine> engine_;
  std::weak_ptr<detail::Transfer> transfer_;
};

// The body of an answer, chunk by chunk. Dropping the stream aborts an unfinished transfer.
class HttpStream {
 public:
  HttpStream() = default;
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  const HttpResponseHead& head() const { return head_; }
  int status() const { return head_.status; }

  // The next chunk (never empty); nullopt once the body is complete. Blocks until one of these.
  HttpResult<std::optional<std::string>> next_chunk();
  // `done` runs once, on the transfer thread or at once on this thread.
  void next_chunk_async(std::function<void(HttpResult<std::optional<std::string>>)> done);
  // Hands a chunk this stream gave out back once its bytes are used, so that the transfer fills it again
  // instead of allocating another; only large (bulk) buffers are kept, a few at most. Any thread.
  void give_back(std::string buffer);
  // The rest of the body (up to `limit` bytes; more fails as too_large).
  HttpResult<std::string> read_all(std::uint64_t limit = 512ull << 20);
  // Aborts the transfer; a waiting reader gets a `cancelled` error.
  void cancel();
  // Aborts the transfer like cancel(), but stays safe to call after the stream is gone.
  HttpAbortHandle abort_handle() const;

 private:
  friend class HttpClient;
  HttpStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> t,
             HttpResponseHead head);
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  HttpResponseHead head_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Like the constructor, but checks the settings first (an unusable proxy URL fails as `builder`).
  static HttpResult<HttpClient> build(HttpClientOptions options);

  HttpResult<HttpResponse> send(HttpRequest request) const;
  HttpResult<HttpStream> open_stream(HttpRequest request) const;

  // `done` runs once on the transfer thread (keep it short: hand the result on).
  HttpAbortHandle send_async(HttpRequest request, std::function<void(HttpResult<HttpResponse>)> done) const;
  HttpAbortHandle open_stream_async(HttpRequest request,
                                    std::function<void(HttpResult<HttpStream>)> done) const;

  // A client that sends exactly like this one (same thread, connections and settings) through one more hook,
  // which runs after the hooks already present.
  HttpClient with_layer(std::shared_ptr<HttpLayer> layer) const;

  const HttpClientOptions& options() const;
  // Its hooks, in the order they run (an exchange made beside the client runs them too).
  const std::vector<std::shared_ptr<HttpLayer>>& layers() const { return layers_; }

 private:
  HttpClient(std::shared_ptr<detail::Engine> engine, std::vector<std::shared_ptr<HttpLayer>> layers)
      : engine_(std::move(engine)), layers_(std::move(layers)) {}
  std::shared_ptr<detail::Transfer> prepare(HttpRequest& request, bool streaming) const;

  std::shared_ptr<detail::Engine> engine_;
  std::vector<std::shared_ptr<HttpLayer>> layers_;
};

}  // namespace tarvo::net
