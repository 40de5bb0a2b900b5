#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/download/connection_ahead.h"
#include "net/http_receive_batching.h"
#include "net/http_status.h"
#include "net/http_stream_handoff.h"
#include "net/http_transfer.h"
#include "net/loop_wake_timer.h"
#include "net/transfer_thread.h"
#include "net/missing_base_address.h"
#include "platform/proxy.h"
#include "platform/thread_latency.h"
#include "platform/thread_name.h"

namespace tarvo::net {

namespace {
// Exchanges handed to the engine and not yet delivered, over every client of the process.
std::atomic<int> g_in_flight{0};
}  // namespace

int transfers_in_flight() { return g_in_flight.load(); }

// The text of a request without its base address, set by the area that owns the addresses.
namespace {
struct MissingBaseText {
  std::mutex mutex;
  std::string text = "no base address is configured";
};
MissingBaseText& missing_base() {
  static MissingBaseText m;
  return m;
}
std::string missing_base_address_text() {
  auto& m = missing_base();
  std::lock_guard lock(m.mutex);
  return m.text;
}
}  // namespace

void set_missing_base_address_text(std::string text) {
  auto& m = missing_base();
  std::lock_guard lock(m.mutex);
  m.text = std::move(text);
}

namespace detail {

thread_local std::vector<curl_socket_t> t_open_sockets;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string os_error_text(long err) {
  if (err == 0) return {};
  return fmt::format("{} (os error {})", std::strerror(static_cast<int>(err)), err);
}

// Replaces any occurrence of the URL or its path in a library text, so no error text carries it.
std::string scrub(std::string text, const std::string& url) {
  auto erase_all = [&](std::string_view what) {
    if (what.size() < 2) return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
      text.replace(pos, what.size(), "<url>");
      pos += 5;
    }
  };
  erase_all(url);
  auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    auto path = url.find('/', scheme + 3);
    if (path != std::string::npos && url.size() - path > 1) erase_all(std::string_view(url).substr(path));
  }
  return text;
}

// Adds the certificates named by SSL_CERT_FILE / SSL_CERT_DIR to the system store curl already loaded.
// The transfer's sockets are opened close-on-exec, so no child process of ours inherits a connection.
// `user` (non-null): the transfer, which may take a connection opened ahead to this address.
curl_socket_t open_close_on_exec_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t && t->ahead) {
    const int taken = t->ahead->take_if_made_to(&address->addr, static_cast<socklen_t>(address->addrlen));
    t->ahead.reset();
    if (taken >= 0) {
      t->ahead_fd = taken;
      t_open_sockets.push_back(taken);
      return taken;
    }
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  t_open_sockets.push_back(fd);
  return fd;
}

// A connection taken from ahead is made already: curl goes on to its request.
int on_socket_options(void* user, curl_socket_t fd, curlsocktype) {
  const auto* t = static_cast<const Transfer*>(user);
  return t && fd == t->ahead_fd ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

int close_socket(void*, curl_socket_t fd) {
  std::erase(t_open_sockets, fd);
  return ::close(fd);
}

CURLcode add_env_trust(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) X509_STORE_load_file(store, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) X509_STORE_load_path(store, dir);
  return CURLE_OK;
}

}  // namespace

// Finished easy handles are kept for the next transfer: making one allocates and initialises several
// kilobytes, which shows on every small request. curl_easy_reset clears every option, so a recycled
// handle carries nothing of its last transfer but curl's own caches.
class EasyPool {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        CURL* e = free_.back();
        free_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKeep) {
        free_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  static constexpr std::size_t kKeep = 16;
  std::mutex mutex_;
  std::vector<CURL*> free_;
};

EasyPool& easy_pool() {
  static EasyPool* pool = new EasyPool();  // never destroyed, like the transfer engine
  return *pool;
}

void recycle_easy(CURL* e) { easy_pool().give(e); }


// A transfer loop: one curl multi handle (and so one connection cache), with DNS and TLS sessions shared
// through one curl share object by every loop. The process's transfer engine is one such loop driven by its
// own thread; it is made on first use and never destroyed nor joined: nothing ever waits for it, so the last
// client can go away on any thread (an Asio I/O thread, or inside one of this thread's own callbacks) at no
// cost. Driven by its own thread rather than by curl_multi_socket_action on the Asio runtime, because
// blocking callers (send(), open_stream() from the blocking pool and plain threads) use the same engine and
// must not depend on a runtime running.
//
// A streamed exchange whose reader runs on a context of one thread (the runtime's lane) may instead be
// driven by a loop of that context: its sockets are watched by the context's own reactor and read by
// curl_multi_socket_action on that thread, so its bytes reach the reader without waking a second thread
// (under load each such wake may wait behind other programs for a CPU). That loop lives as long as its
// context; the context's end aborts what it still drives.
// The socket descriptors of this process that lack close-on-exec.
std::set<int> inheritable_sockets() {
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(entry.path(), lec);
    if (lec || !target.string().starts_with("socket:")) continue;
    const int fd = std::atoi(entry.path().filename().c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

// curl_multi_init opens its wake-up socket pair without close-on-exec and keeps it to itself: the pair is
// found as the sockets that appeared during the call, and marked, so no child process inherits it.
CURLM* new_multi() {
  const std::set<int> before = inheritable_sockets();
  CURLM* multi = curl_multi_init();
  for (const int fd : inheritable_sockets())
    if (!before.contains(fd)) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return multi;
}

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop() {
    global_init();
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Loop::lock_share);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Loop::unlock_share);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    multi_ = new_multi();
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
  }
  // A loop driven by `io`'s thread, sharing `share` (the engine's caches).
  Loop(boost::asio::io_context& io, CURLSH* share) : io_(&io), share_(share), timer_(io) {
    global_init();
    multi_ = new_multi();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    }
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool usable() const { return multi_ != nullptr; }
  CURLSH* share() const { return share_; }

  void add(std::shared_ptr<Transfer> t) {
    if (!io_) start();
    post({Command::add, std::move(t), {}, 0});
  }
  void abort(std::shared_ptr<Transfer> t, HttpError why) {
    post({Command::abort, std::move(t), std::move(why), 0});
  }
  void resume(std::shared_ptr<Transfer> t) { post({Command::resume, std::move(t), {}, 0}); }
  // Ends every unfinished transfer of one client, with a `cancelled` error.
  void abort_owner(std::uint64_t owner) { post({Command::abort_owner, nullptr, HttpError::cancelled(), owner}); }

  // A context's loop at the context's end (its thread no longer runs it): every transfer still driven ends
  // as cancelled, and later commands find the loop closed.
  void close();

 private:
  struct Command {
    enum Kind { add, abort, resume, abort_owner } kind;
    std::shared_ptr<Transfer> transfer;
    HttpError why;
    std::uint64_t owner;
  };

  // A socket curl asked a context's loop to watch.
  struct Watch {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    int want = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false, writing = false;
    bool gone = false;
  };

  void start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void post(Command c);

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Loop*>(user)->share_locks_[static_cast<std::size_t>(data) % kShareLocks].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Loop*>(user)->share_locks_[static_cast<std::size_t>(data) % kShareLocks].unlock();
  }

  void run();
  std::vector<Command> take_commands();
  void run_commands(std::vector<Command>& batch);
  void after_curl();
  void wake_readers();
  // Stops receiving for the transfers whose read-ahead filled in the last curl call.
  void stop_paused_receives();
  static bool fills_on(Transfer& t);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error);
  static void deliver(Transfer& t, std::optional<HttpError> error);
  HttpError classify(Transfer& t, CURLcode code);
  long next_wait_ms(Clock::time_point now);
  // When the first batching transfer's wait for a sender that stopped ends; none while none batches.
  std::optional<Clock::time_point> batch_wait_due() const;
  void check_deadlines(Clock::time_point now);

  // ---- a context's loop ----
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* socketp);
  void watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int bits);
  void on_commands();
  void on_timer();
  void arm_timer();
  template <class Action>
  void drive(Action action);
  void run_due_now();

  static constexpr std::size_t kShareLocks = 8;
  boost::asio::io_context* io_ = nullptr;  // set for a context's loop
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex share_locks_[kShareLocks];
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool started_ = false;
  bool drain_posted_ = false;  // a context's loop: a handler that takes the commands is queued
  bool closed_ = false;        // a context's loop after its context's end
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // ---- a context's loop, on its thread ----
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<curl_socket_t> asked_;  // sockets curl asked to be watched during the current call
  std::optional<boost::asio::steady_timer> timer_;
  Clock::time_point timer_due_ = Clock::time_point::max();  // when the armed timer fires; max: not armed
};

const std::shared_ptr<Loop>& shared_loop() {
  static auto* loop = new std::shared_ptr<Loop>(std::make_shared<Loop>());  // never destroyed: see Loop
  return *loop;
}

// The loop of one context, made on its first streamed exchange and closed at the context's end.
class ContextLoop : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  // Only ever made by context_loop(), on an io_context.
  explicit ContextLoop(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        loop(std::make_shared<Loop>(static_cast<boost::asio::io_context&>(context), shared_loop()->share())) {}
  void shutdown() override { loop->close(); }
  std::shared_ptr<Loop> loop;
};
boost::asio::execution_context::id ContextLoop::id;

std::shared_ptr<Loop> context_loop(boost::asio::io_context& io) {
  return boost::asio::use_service<ContextLoop>(io).loop;
}

void close_context_loop(boost::asio::execution_context& context) {
  if (boost::asio::has_service<ContextLoop>(context)) boost::asio::use_service<ContextLoop>(context).loop->close();
}

thread_local boost::asio::io_context* t_stream_driver = nullptr;

std::uint64_t next_engine_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// One client's settings over the shared loop (and the contexts' loops its streams were driven by). Its end
// aborts what it left unfinished; it never waits.
class Engine {
 public:
  explicit Engine(HttpClientOptions o) : options(std::move(o)), id(next_engine_id()) {}
  // A client whose exchanges have all ended (the usual case) goes without waking the engine's thread.
  ~Engine() {
    if (unfinished->load() <= 0) return;
    shared_loop()->abort_owner(id);
    std::lock_guard lock(mutex);
    for (auto& weak : other_loops)
      if (auto loop = weak.lock()) loop->abort_owner(id);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // `t->loop` is set: the shared loop, or a context's loop.
  void submit(std::shared_ptr<Transfer> t) {
    t->owner = id;
    t->owner_unfinished = unfinished;
    if (t->loop != shared_loop()) {
      std::lock_guard lock(mutex);
      bool known = false;
      for (auto& weak : other_loops) known = known || weak.lock() == t->loop;
      if (!known) {
        std::erase_if(other_loops, [](const std::weak_ptr<Loop>& w) { return w.expired(); });
        other_loops.push_back(t->loop);
      }
    }
    unfinished->fetch_add(1);
    g_in_flight.fetch_add(1);
    auto loop = t->loop;
    loop->add(std::move(t));
  }
  HttpClientOptions options;
  std::uint64_t id;
  std::shared_ptr<std::atomic<int>> unfinished = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex;
  std::vector<std::weak_ptr<Loop>> other_loops;  // contexts' loops this client's streams used
};

// ---------------------------------------------------------------- curl callbacks

namespace {

HttpError timeout_error(HttpStage stage) {
  if (stage == HttpStage::body)
    return HttpError(HttpErrorKind::timeout, stage, "request or response body error",
                     {"operation timed out"});
  if (stage == HttpStage::connect)
    return HttpError(HttpErrorKind::timeout, stage, "error sending request",
                     {"error trying to connect", "operation timed out"});
  return HttpError(HttpErrorKind::timeout, stage, "error sending request", {"operation timed out"});
}

HttpError too_large_error(std::uint64_t limit) {
  return HttpError(HttpErrorKind::too_large, HttpStage::body, "response body too large",
                   {fmt::format("the body exceeds the limit of {} bytes", limit)});
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_followed_redirect(const Transfer& t, const HttpResponseHead& h) {
  if (!t.follow_redirects) return false;
  int s = h.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && h.headers.contains("Location");
}

size_t on_header_unguarded(Transfer& t, char* data, size_t size, size_t n) {
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.pending = HttpResponseHead{};
    t.pending_started = true;
    auto sp = line.find(' ');
    t.pending.http_version = std::string(line.substr(5, sp == std::string_view::npos ? 0 : sp - 5));
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int code = 0;
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        code = code * 10 + (rest[i] - '0');
      t.pending.status = code;
    }
    return len;
  }
  if (!t.pending_started) return len;
  auto content = trim(line);
  if (!content.empty()) {
    auto colon = content.find(':');
    if (colon != std::string_view::npos)
      t.pending.headers.add(std::string(trim(content.substr(0, colon))),
                            std::string(trim(content.substr(colon + 1))));
    return len;
  }
  // The blank line: one head is complete. Interim and followed heads are not the answer.
  t.pending_started = false;
  if ((t.pending.status >= 100 && t.pending.status < 200) || is_followed_redirect(t, t.pending)) return len;
  HttpResponseHead head = std::move(t.pending);
  t.ahead.reset();  // a connection made ahead that curl did not need (it had one to reuse) goes now
  char* effective = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    head.url = effective;
  if (t.max_body) {
    if (auto declared = head.content_length(); declared && *declared > *t.max_body) {
      t.abort_error = too_large_error(*t.max_body);
      return 0;
    }
  }
  for (const auto& layer : t.layers) layer->on_response(head);
  t.last_data = Clock::now();
  if (!head.headers.get("Transfer-Encoding"))
    if (auto declared = head.content_length()) t.body_end = t.received + *declared;
  t.body_start = t.received;
  std::function<void(HttpResult<HttpResponseHead>)> on_head;
  {
    std::lock_guard lock(t.mutex);
    t.head_ready = true;
    t.head = head;
    on_head = std::move(t.on_head);
    t.on_head = nullptr;
  }
  if (on_head) on_head(std::move(head));
  return len;
}

// The transfers that received bytes during the current curl call, on the engine's thread: their readers
// are woken once that call returns, so the receives of one read from the socket (several chunks of a
// chunked body) cost the reader one wake-up, not one each.
thread_local std::vector<CURL*> t_readers_to_wake;
// Readers whose wake waits for the bytes already on their socket (Loop::fills_on), until the next curl call.
thread_local std::vector<CURL*> t_readers_held;
// The transfers whose read-ahead filled during the current curl call: they stop receiving once it returns.
thread_local std::vector<CURL*> t_transfers_to_pause;

size_t on_write_unguarded(Transfer& t, char* data, size_t size, size_t n) {
  const size_t len = size * n;
  if (len == 0) return 0;
  if (t.max_body && t.received + len > *t.max_body) {
    t.abort_error = too_large_error(*t.max_body);
    return 0;
  }
  if (!t.streaming) {
    t.received += len;
    t.last_data = Clock::now();
    t.body.append(data, len);
    return len;
  }
  bool pausing = false, pause_due_now = false, buffer_filled = false;
  if (hand_off_receive(t, data, len, pausing, pause_due_now, buffer_filled) == Receive::Refused)
    return CURL_WRITEFUNC_PAUSE;
  // One curl call can take several MiB from a sender far ahead: a reader waiting for a whole buffer gets
  // it as soon as it is full, not once the call returns. A throwing reader fails this transfer (guarded).
  if (buffer_filled) wake_reader_now(t);
  // The transfer stops reading once the curl call returns.
  if (pause_due_now) t_transfers_to_pause.push_back(t.easy);
  t.received += len;
  t.last_receive = len;
  t.last_data = Clock::now();
  if (t.batch_receives) tune_batching(t, len, pausing);
  if (!std::exchange(t.wake_due, true)) t_readers_to_wake.push_back(t.easy);
  return len;
}

size_t on_read_unguarded(Transfer& t, char* buffer, size_t size, size_t n) {
  std::uint64_t want = std::min<std::uint64_t>(size * n, t.upload_total - t.upload_done);
  if (want == 0) return 0;
  size_t got = std::fread(buffer, 1, static_cast<size_t>(want), t.upload);
  if (got == 0) {
    t.abort_error = HttpError(HttpErrorKind::send, HttpStage::send, "error sending request",
                              {"the body file is shorter than its declared length"});
    return CURL_READFUNC_ABORT;
  }
  t.upload_done += got;
  if (t.on_upload_chunk) t.on_upload_chunk(t.upload_done, t.upload_total);
  return got;
}

size_t on_read_bytes_unguarded(Transfer& t, char* buffer, size_t size, size_t n) {
  const std::uint64_t left = t.request_body.size() - t.body_sent;
  std::uint64_t want = std::min<std::uint64_t>(size * n, left);
  if (want == 0) return 0;
  if (!t.last_byte_free.load()) {
    if (left == 1) {
      if (!std::exchange(t.gate_called, true)) {
        std::weak_ptr<Transfer> weak = t.self;
        t.before_last_byte([weak] {
          auto held = weak.lock();
          if (!held) return;
          held->last_byte_free.store(true);
          auto loop = held->loop;  // the loop that drives it
          loop->resume(std::move(held));
        });
      }
      // A gate that opened at once lets the byte go now; else the resume wakes this transfer.
      if (!t.last_byte_free.load()) return CURL_READFUNC_PAUSE;
    } else {
      want = std::min<std::uint64_t>(want, left - 1);
    }
  }
  std::memcpy(buffer, t.request_body.data() + t.body_sent, static_cast<size_t>(want));
  t.body_sent += want;
  return static_cast<size_t>(want);
}

int on_seek_bytes(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.request_body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t.body_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// No exception may cross curl's C frames: one thrown by a hook, a body consumer or a progress callback
// becomes this transfer's error (and only this transfer's).
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void fail_from_exception(Transfer& t, std::exception_ptr e, bool head_seen) {
  const std::string what = exception_text(e);
  if (head_seen) {
    t.abort_error = HttpError(HttpErrorKind::read, HttpStage::body, "request or response body error",
                              {"a consumer of the answer failed", what});
  } else {
    t.abort_error = HttpError(HttpErrorKind::send, HttpStage::send, "error sending request",
                              {"a hook of the exchange failed", what});
  }
}

// One of curl's data callbacks around its body: `head_seen` says which error an exception becomes, and
// `refused` is what tells curl to stop.
template <size_t (*Unguarded)(Transfer&, char*, size_t, size_t), bool head_seen, size_t refused>
size_t guarded(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return Unguarded(t, data, size, n);
  } catch (...) {
    fail_from_exception(t, std::current_exception(), head_seen);
    return refused;
  }
}

constexpr auto on_header = guarded<on_header_unguarded, false, 0>;
constexpr auto on_write = guarded<on_write_unguarded, true, 0>;
constexpr auto on_read = guarded<on_read_unguarded, false, CURL_READFUNC_ABORT>;
constexpr auto on_read_bytes = guarded<on_read_bytes_unguarded, false, CURL_READFUNC_ABORT>;

}  // namespace

// ---------------------------------------------------------------- the loop

namespace {
thread_local bool t_transfer_thread = false;
}  // namespace

bool on_transfer_thread() { return t_transfer_thread; }

std::vector<Loop::Command> Loop::take_commands() {
  std::vector<Command> batch;
  std::lock_guard lock(mutex_);
  batch.swap(commands_);
  drain_posted_ = false;
  return batch;
}

void Loop::run_commands(std::vector<Command>& batch) {
  for (auto& c : batch) {
    auto& t = c.transfer;
    switch (c.kind) {
      case Command::add:
        // A token cancelled before this point never reaches curl; later cancels come as abort commands.
        if (t->cancel && t->cancel->is_cancelled()) {
          deliver(*t, HttpError::cancelled());
          break;
        }
        t->started = t->last_data = Clock::now();
        if (share_) curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          deliver(*t, HttpError(HttpErrorKind::builder, HttpStage::build, "builder error",
                                {"the transfer could not be started"}));
          break;
        }
        active_[t->easy] = t;
        break;
      case Command::abort:
        if (t->easy && active_.count(t->easy)) finish(t, std::move(c.why));
        break;
      case Command::resume:
        if (t->easy && active_.count(t->easy)) {
          t->last_data = Clock::now();
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        break;
      case Command::abort_owner: {
        std::vector<std::shared_ptr<Transfer>> mine;
        for (auto& [easy, tr] : active_)
          if (tr->owner == c.owner) mine.push_back(tr);
        for (auto& tr : mine) finish(tr, c.why);
        break;
      }
    }
  }
  wake_readers();  // bytes a resumed transfer delivered at once
  stop_paused_receives();
}

// What follows every call into curl: readers woken, ended transfers delivered, deadlines checked.
void Loop::after_curl() {
  if (!t_readers_held.empty()) {
    t_readers_to_wake.insert(t_readers_to_wake.end(), t_readers_held.begin(), t_readers_held.end());
    t_readers_held.clear();
  }
  wake_readers();
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto t = it->second;
    CURLcode code = msg->data.result;
    if (code == CURLE_OK) {
      finish(t, std::nullopt);
    } else {
      finish(t, classify(*t, code));
    }
  }
  stop_paused_receives();
  check_deadlines(Clock::now());
}

void Loop::stop_paused_receives() {
  if (t_transfers_to_pause.empty()) return;
  std::vector<CURL*> due;
  due.swap(t_transfers_to_pause);
  for (CURL* easy : due) {
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    Transfer& t = *it->second;
    bool still_paused = false;
    {
      std::lock_guard lock(t.mutex);
      t.pause_due = false;
      still_paused = t.paused;
    }
    // A reader that caught up meanwhile has queued its resume, which comes after this either way.
    if (still_paused) curl_easy_pause(easy, CURLPAUSE_RECV);
  }
  due.clear();
  if (t_transfers_to_pause.empty()) t_transfers_to_pause.swap(due);  // keep the capacity
}

void Loop::run() {
  platform::set_thread_name("http-engine");
  t_transfer_thread = true;
  // Every received chunk waits for this thread to wake: on a busy machine it asks to get a CPU sooner.
  platform::prefer_short_time_slices();
  LoopWakeTimer batch_wake;
  for (;;) {
    auto batch = take_commands();
    run_commands(batch);
    int running = 0;
    curl_multi_perform(multi_, &running);
    after_curl();
    long wait = next_wait_ms(Clock::now());
    curl_waitfd extra{};
    const bool timed = batch_wake.arm(batch_wait_due(), extra);
    curl_multi_poll(multi_, timed ? &extra : nullptr, timed ? 1 : 0, static_cast<int>(wait), nullptr);
    batch_wake.clear();
  }
}

void Loop::post(Command c) {
  if (!io_) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_);
    return;
  }
  bool closed = false, drain = false;
  const Command::Kind c_kind = c.kind;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (!closed) {
      commands_.push_back(std::move(c));
      drain = !std::exchange(drain_posted_, true);
    }
  }
  if (closed) {
    // The context has ended and with it every transfer it drove; one that comes now never starts.
    if (c.kind == Command::add) deliver(*c.transfer, HttpError::cancelled());
    return;
  }
  // An exchange started on the loop's own thread outside a curl call (a route that drives its own
  // download) starts in this turn: its request leaves at once, not after whatever the thread does before
  // it comes back to its queue.
  if (drain && c_kind == Command::add && !t_transfer_thread &&
      io_->get_executor().running_in_this_thread()) {
    on_commands();
    return;
  }
  // The queued handler holds the loop: a context that ends with it queued destroys it unrun.
  if (drain) boost::asio::post(*io_, [self = shared_from_this()] { self->on_commands(); });
}

// ---- a context's loop: every call below runs on the context's thread ----

namespace {
bool readable_now(curl_socket_t fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}
}  // namespace

// Marks the thread as driving transfers while curl runs and its callbacks hand results on (as the engine's
// thread always is): code that must never wait for a loop on the loop's own thread asks for it.
template <class Action>
void Loop::drive(Action action) {
  const bool was = std::exchange(t_transfer_thread, true);
  struct Restore {
    bool was;
    ~Restore() { t_transfer_thread = was; }
  } restore{was};
  action();
  run_due_now();
  after_curl();
  arm_timer();
}

// What curl asked for during the call just made and can have at once, it gets in the same turn: a new
// transfer's start (curl asks to be called again without a wait), a connect on this machine that completed
// while curl set it up, a request whose answer is already there. Each would otherwise wait for a timer's or
// the reactor's next turn, behind whatever else the thread has queued, before the request leaves. The
// reactor's own waits stay armed, so nothing depends on this.
void Loop::run_due_now() {
  for (int round = 0; round < 8; ++round) {
    // A transfer whose read-ahead just filled stops receiving first (after_curl), as between on_ready's rounds.
    if (!t_transfers_to_pause.empty()) break;
    int running = 0;
    long due = -1;
    bool acted = false;
    if (curl_multi_timeout(multi_, &due) == CURLM_OK && due == 0) {
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      acted = true;
    }
    std::vector<curl_socket_t> asked;
    asked.swap(asked_);
    for (const curl_socket_t fd : asked) {
      auto it = watches_.find(fd);
      if (it == watches_.end() || it->second->gone) continue;
      pollfd p{fd, 0, 0};
      if (it->second->want & CURL_POLL_IN) p.events |= POLLIN;
      if (it->second->want & CURL_POLL_OUT) p.events |= POLLOUT;
      if (::poll(&p, 1, 0) <= 0) continue;
      int bits = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
      if (p.revents & (POLLOUT | POLLERR)) bits |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
      if (bits == 0) continue;
      curl_multi_socket_action(multi_, fd, bits, &running);
      acted = true;
    }
    if (!acted) break;
  }
  asked_.clear();
}

void Loop::on_commands() {
  drive([this] {
    auto batch = take_commands();
    run_commands(batch);
  });
}

int Loop::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  static_cast<Loop*>(user)->watch(fd, what);
  return 0;
}

void Loop::watch(curl_socket_t fd, int what) {
  auto it = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return;
    auto w = it->second;
    watches_.erase(it);
    w->gone = true;
    // curl closes the socket itself: the descriptor lets go of it (its waits end as aborted) first.
    (void)w->descriptor->release();
    return;
  }
  std::shared_ptr<Watch> w;
  if (it != watches_.end()) {
    w = it->second;
  } else {
    w = std::make_shared<Watch>();
    w->fd = fd;
    try {
      w->descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(*io_, fd);
    } catch (const boost::system::system_error& e) {
      std::fprintf(stderr, "[http] a socket cannot be watched: %s\n", e.what());
      return;  // its transfer then waits for its deadline
    }
    watches_.emplace(fd, w);
  }
  w->want = what;
  if (std::find(asked_.begin(), asked_.end(), fd) == asked_.end()) asked_.push_back(fd);
  arm(w);
}

void Loop::arm(const std::shared_ptr<Watch>& w) {
  using boost::asio::posix::descriptor_base;
  std::weak_ptr<Loop> weak = weak_from_this();
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->descriptor->async_wait(descriptor_base::wait_read, [weak, w](const boost::system::error_code& ec) {
      w->reading = false;
      auto self = weak.lock();
      if (ec || w->gone || !self) return;
      self->on_ready(w, CURL_CSELECT_IN);
    });
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->descriptor->async_wait(descriptor_base::wait_write, [weak, w](const boost::system::error_code& ec) {
      w->writing = false;
      auto self = weak.lock();
      if (ec || w->gone || !self) return;
      self->on_ready(w, CURL_CSELECT_OUT);
    });
  }
}

void Loop::on_ready(const std::shared_ptr<Watch>& w, int bits) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  drive([&] {
    auto batch = take_commands();  // an abort queued meanwhile goes first
    run_commands(batch);
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, bits, &running);
    // The reactor reports a socket once per change (edge-triggered): bytes curl left unread (a read that
    // filled its buffer) would otherwise wait for the next arrival. Rarely more than one round; a paused
    // transfer no longer asks for its socket, so this ends. Readers with a whole buffer are woken between
    // the rounds: a sender far ahead would otherwise hold them for every round's receives.
    for (int round = 0; round < 8 && (bits & CURL_CSELECT_IN) && !w->gone && (w->want & CURL_POLL_IN) &&
                        t_transfers_to_pause.empty() && readable_now(w->fd);
         ++round) {
      wake_readers();
      curl_multi_socket_action(multi_, w->fd, CURL_CSELECT_IN, &running);
    }
  });
  // Waits again for what curl still wants of the socket (curl read or wrote until it would block).
  if (!w->gone) arm(w);
}

void Loop::on_timer() {
  timer_due_ = Clock::time_point::max();
  drive([this] {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  });
}

// One timer for curl's own timeouts and the transfers' deadlines. It is moved only to fire sooner: a
// deadline that moved later (a stream's idle time after each chunk) lets it fire early once and re-arm.
void Loop::arm_timer() {
  if (!timer_) return;
  if (active_.empty()) return;  // an idle loop sleeps until a command comes
  const auto now = Clock::now();
  auto due = now + milliseconds(next_wait_ms(now));
  // A batching transfer's wait for its paused sender ends when it is due, not on the next whole
  // millisecond: the bytes that came before the pause are held no longer than that.
  if (const auto batch_due = batch_wait_due()) due = std::min(due, std::max(now, *batch_due));
  if (due >= timer_due_) return;
  timer_due_ = due;
  timer_->expires_at(due);
  std::weak_ptr<Loop> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;  // moved sooner, or the context ended
    if (auto self = weak.lock()) self->on_timer();
  });
}

void Loop::close() {
  std::vector<Command> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(commands_);
  }
  const bool was = std::exchange(t_transfer_thread, true);
  for (auto& c : dropped) {
    if (c.kind == Command::add) deliver(*c.transfer, HttpError::cancelled());
  }
  std::vector<std::shared_ptr<Transfer>> left;
  for (auto& [easy, t] : active_) left.push_back(t);
  for (auto& t : left) finish(t, HttpError::cancelled());
  if (multi_) curl_multi_cleanup(multi_);  // closes the cached connections (their sockets leave watches_)
  multi_ = nullptr;
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    (void)w->descriptor->release();
  }
  watches_.clear();
  timer_.reset();
  t_transfer_thread = was;
}

void Loop::wake_readers() {
  if (t_readers_to_wake.empty()) return;
  std::vector<CURL*> due;
  due.swap(t_readers_to_wake);
  for (CURL* easy : due) {
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;  // a throwing waiter below ends the transfer: keep it alive meanwhile
    if (fills_on(*t)) {
      t_readers_held.push_back(easy);  // still due: looked at again after the next curl call
      continue;
    }
    t->held_rounds = 0;
    t->wake_due = false;
    std::function<void()> waiter;
    {
      std::lock_guard lock(t->mutex);
      waiter = std::move(t->chunk_waiter);
      t->chunk_waiter = nullptr;
    }
    t->cv.notify_all();
    if (!waiter) continue;
    try {
      waiter();
    } catch (...) {
      // As if it had thrown inside curl's write callback: this transfer fails, and only this one.
      fail_from_exception(*t, std::current_exception(), true);
      finish(t, *t->abort_error);
    }
  }
  due.clear();
  if (t_readers_to_wake.empty()) t_readers_to_wake.swap(due);  // keep the capacity
}

// A bulk body whose last buffer still has room for another receive, with more bytes already waiting on
// its socket: the next curl call takes them into the same buffer, so its reader is woken once for a whole
// buffer instead of once per receive while the sender is ahead. Nothing waits for bytes still to come,
// nor for a whole buffer already waiting behind the one being filled: a socket with nothing waiting (the
// sender behind), a full buffer, a paused transfer or a few rounds held wake the reader at once.
bool Loop::fills_on(Transfer& t) {
  constexpr int kMostHeldRounds = 8;
  if (t.held_rounds >= kMostHeldRounds) return false;
  {
    std::lock_guard lock(t.mutex);
    if (t.paused || t.chunks.size() != 1 || t.last_receive < kBulkReceive) return false;
    const std::string& back = t.chunks.back();
    if (back.capacity() < stream_piece_bytes(t) || back.capacity() - back.size() < t.last_receive)
      return false;
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
    return false;
  if (!readable_now(fd)) return false;
  ++t.held_rounds;
  return true;
}

void Loop::check_deadlines(Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Transfer>, HttpError>> expired;
  for (auto& [easy, t] : active_) {
    bool head_ready, paused;
    {
      std::lock_guard lock(t->mutex);
      head_ready = t->head_ready;
      paused = t->paused;
    }
    if (!head_ready && t->head_timeout && now - t->started >= *t->head_timeout) {
      expired.emplace_back(t, timeout_error(HttpStage::send));
    } else if (head_ready && !paused && t->idle_timeout && now - t->last_data >= *t->idle_timeout) {
      expired.emplace_back(t, timeout_error(HttpStage::body));
    }
    if (t->batch_socket != CURL_SOCKET_BAD && now - t->last_data >= kBatchWait) end_batching(*t);
  }
  for (auto& [t, e] : expired) finish(t, std::move(e));
}

std::optional<Clock::time_point> Loop::batch_wait_due() const {
  std::optional<Clock::time_point> due;
  for (const auto& [easy, t] : active_)
    if (t->batch_socket != CURL_SOCKET_BAD)
      due = std::min(due.value_or(Clock::time_point::max()), t->last_data + kBatchWait);
  return due;
}

long Loop::next_wait_ms(Clock::time_point now) {
  long wait = 1000;
  long curl_wait = -1;
  curl_multi_timeout(multi_, &curl_wait);
  if (curl_wait >= 0) wait = std::min(wait, curl_wait);
  for (auto& [easy, t] : active_) {
    std::optional<Clock::time_point> due;
    bool head_ready;
    {
      std::lock_guard lock(t->mutex);
      head_ready = t->head_ready;
    }
    if (!head_ready && t->head_timeout) due = t->started + *t->head_timeout;
    if (head_ready && t->idle_timeout) due = t->last_data + *t->idle_timeout;
    if (t->batch_socket != CURL_SOCKET_BAD)
      due = std::min(due.value_or(Clock::time_point::max()), t->last_data + kBatchWait);
    if (due) {
      auto left = std::chrono::duration_cast<milliseconds>(*due - now).count() + 1;
      wait = std::min(wait, std::max(0L, static_cast<long>(left)));
    }
  }
  return wait;
}

void Loop::finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
  if (!error && !t->streaming && !t->head_ready) {
    // A head the header callback did not see as final (no blank line): take what curl reports.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    std::lock_guard lock(t->mutex);
    t->head = std::move(t->pending);
    t->head.status = static_cast<int>(code);
    t->head_ready = true;
  }
  end_batching(*t);  // the connection may serve another exchange
  curl_multi_remove_handle(multi_, t->easy);
  active_.erase(t->easy);
  t->release();
  deliver(*t, std::move(error));
}

void Loop::deliver(Transfer& t, std::optional<HttpError> error) {
  // Declared first, so destroyed last: the process-wide count drops only once the completions below
  // have run and are gone, so zero means the engine holds nothing of anyone's (a test may end its runtime).
  struct InFlightRelease {
    bool counted;
    ~InFlightRelease() {
      if (counted) g_in_flight.fetch_sub(1);
    }
  } in_flight_release{t.owner_unfinished != nullptr};
  if (error) error->with_url(t.url);
  std::function<void(HttpResult<HttpResponse>)> on_done;
  std::function<void(HttpResult<HttpResponseHead>)> on_head;
  std::function<void()> waiter;
  HttpResponseHead head;
  std::vector<std::string> spare;  // freed outside the lock
  {
    std::lock_guard lock(t.mutex);
    t.finished = true;
    t.error = error;
    spare.swap(t.spare);
    on_done = std::move(t.on_done);
    t.on_done = nullptr;
    on_head = std::move(t.on_head);
    t.on_head = nullptr;
    waiter = std::move(t.chunk_waiter);
    t.chunk_waiter = nullptr;
    head = t.head;
  }
  t.cv.notify_all();
  for (auto& buffer : spare) detail::keep_between_transfers(std::move(buffer));
  t.cancel_registration.reset();
  if (t.owner_unfinished) t.owner_unfinished->fetch_sub(1);
  // The transfer is over, so a throwing completion cannot fail it any more; it must not end the engine's
  // thread (and with it every client's exchanges) either. Completions hand results on and do not throw.
  auto guarded = [](auto&& fn) {
    try {
      fn();
    } catch (...) {
      std::fprintf(stderr, "[http] a completion callback threw: %s\n",
                   exception_text(std::current_exception()).c_str());
    }
  };
  if (on_done) {
    guarded([&] {
      if (error) {
        on_done(tl::unexpected(std::move(*error)));
      } else {
        on_done(HttpResponse{std::move(head), std::move(t.body)});
      }
    });
  }
  if (on_head) {
    // The transfer ended before a final head: an error, or an answer curl completed without one.
    guarded([&] {
      if (error) {
        on_head(tl::unexpected(*error));
      } else {
        on_head(head);
      }
    });
  }
  if (waiter) guarded(waiter);
}

HttpError Loop::classify(Transfer& t, CURLcode code) {
  if (t.abort_error) return *t.abort_error;
  bool head_ready;
  {
    std::lock_guard lock(t.mutex);
    head_ready = t.head_ready;
  }
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  long connect_code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  const std::string detail = scrub(t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(code), t.url);
  const std::string os_text = os_error_text(os_errno);
  auto connect = [&](std::string cause) {
    return HttpError(HttpErrorKind::connect, HttpStage::connect, "error sending request",
                     {"error trying to connect", std::move(cause)});
  };
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (t.url.empty() || t.url.front() == '/')
        return HttpError(HttpErrorKind::connect, HttpStage::connect, missing_base_address_text());
      return HttpError(HttpErrorKind::builder, HttpStage::build, "builder error", {"the URL is not usable"});
    case CURLE_COULDNT_RESOLVE_HOST:
      return connect("dns error: failed to lookup address information");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return connect("dns error: failed to lookup the proxy's address");
    case CURLE_COULDNT_CONNECT:
      return connect(os_text.empty() ? "tcp connect error" : "tcp connect error: " + os_text);
    case CURLE_PROXY:
      return connect("proxy error: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return connect("tls handshake error: " + detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError(HttpErrorKind::redirect, HttpStage::send, "error following redirect",
                       {"too many redirects"});
    case CURLE_OPERATION_TIMEDOUT:
      if (head_ready) return timeout_error(HttpStage::body);
      return timeout_error(connect_time == 0 ? HttpStage::connect : HttpStage::send);
    case CURLE_FILESIZE_EXCEEDED:
      return too_large_error(t.max_body.value_or(0));
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpError::decode(detail);
    case CURLE_WEIRD_SERVER_REPLY:
      // An answer, not a fault of the network: its head is no HTTP (a NUL in it, a bad status line).
      return HttpError::malformed(detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::cancelled();
    default:
      break;
  }
  if (connect_code >= 300)
    return connect(fmt::format("unsuccessful tunnel ({})", status_text(static_cast<int>(connect_code))));
  if (connect_time == 0 && !head_ready && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR))
    return connect(os_text.empty() ? detail : "connection error: " + os_text);
  std::string cause = os_text.empty() ? detail : "connection error: " + os_text;
  if (!head_ready) {
    if (code == CURLE_GOT_NOTHING) cause = "connection closed before message completed";
    return HttpError(HttpErrorKind::send, HttpStage::send, "error sending request", {std::move(cause)});
  }
  if (code == CURLE_PARTIAL_FILE) cause = "end of file before message length reached";
  return HttpError(HttpErrorKind::read, HttpStage::body, "request or response body error",
                   {"error reading a body from connection", std::move(cause)});
}

}  // namespace detail

using detail::Engine;
using detail::Transfer;

// ---------------------------------------------------------------- HttpClient

HttpClient::HttpClient(HttpClientOptions options) : engine_(std::make_shared<Engine>(std::move(options))) {}

HttpResult<HttpClient> HttpClient::build(HttpClientOptions options) {
  if (options.proxy.mode == ProxyConfig::Mode::explicit_) {
    auto& u = options.proxy.url;
    auto scheme_end = u.find("://");
    std::string scheme = scheme_end == std::string::npos ? std::string() : u.substr(0, scheme_end);
    static const char* known[] = {"http", "https", "socks5", "socks5h", "socks4", "socks4a"};
    bool ok = scheme_end != std::string::npos && u.size() > scheme_end + 3;
    ok = ok && std::any_of(std::begin(known), std::end(known), [&](const char* k) { return scheme == k; });
    if (!ok)
      return tl::unexpected(HttpError(HttpErrorKind::builder, HttpStage::build, "builder error",
                                      {"the proxy URL is not usable"}));
  }
  if (options.max_redirects < 0)
    return tl::unexpected(HttpError(HttpErrorKind::builder, HttpStage::build, "builder error",
                                    {"the redirect limit is negative"}));
  return HttpClient(std::move(options));
}

const HttpClientOptions& HttpClient::options() const { return engine_->options; }

HttpClient HttpClient::with_layer(std::shared_ptr<HttpLayer> layer) const {
  auto layers = layers_;
  layers.push_back(std::move(layer));
  return HttpClient(engine_, std::move(layers));
}

namespace {
long to_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(1, d.count())); }

HttpError builder_error(std::string cause) {
  return HttpError(HttpErrorKind::builder, HttpStage::build, "builder error", {std::move(cause)});
}

struct Prepared {
  std::shared_ptr<Transfer> transfer;
  std::optional<HttpError> error;
};
}  // namespace

std::shared_ptr<Transfer> HttpClient::prepare(HttpRequest& req, bool streaming) const {
  for (const auto& layer : layers_) layer->on_request(req);
  const auto& o = engine_->options;
  detail::global_init();
  auto t = std::make_shared<Transfer>();
  t->url = req.url;
  t->streaming = streaming;
  t->layers = layers_;
  t->follow_redirects = o.follow_redirects;
  t->head_timeout = req.head_timeout ? req.head_timeout : o.head_timeout;
  t->idle_timeout = req.idle_timeout ? req.idle_timeout : o.idle_timeout;
  t->max_body = req.max_body_bytes
                    ? req.max_body_bytes
                    : (streaming ? std::nullopt : std::optional<std::uint64_t>(o.max_body_bytes));
  if (req.method == HttpMethod::head) t->max_body.reset();  // a HEAD answer declares a length it never sends
  t->high_water = std::max<std::size_t>(o.stream_buffer_bytes, 16 * 1024);
  t->join_chunks = o.join_waiting_chunks;
  t->batch_receives = streaming && o.batch_receives;
  t->cancel = req.cancel;

  CURL* e = detail::shared_loop()->usable() ? detail::easy_pool().take() : nullptr;
  if (!e) {
    t->abort_error = builder_error("the transfer could not be created");
    return t;
  }
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, detail::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A streamed body's receives are small enough to stay in the core's first-level cache, so copying each
  // on into the reader's large buffer is nearly free; at 256 KiB that copy went through the outer caches
  // and a relayed body came at two thirds of the speed. Small whole answers keep curl's default.
  // Batched receives take what waits in a few large receives instead.
  if (streaming)
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, t->batch_receives ? detail::kBatchedReceive : 32L * 1024);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &detail::add_env_trust);
  if (detail::t_connection_ahead && *detail::t_connection_ahead)
    t->ahead = std::exchange(*detail::t_connection_ahead, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::open_close_on_exec_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA,
                   t->ahead ? static_cast<void*>(t.get()) : nullptr);
  if (t->ahead) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &detail::on_socket_options);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
  }
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &detail::close_socket);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*o.connect_timeout));
  if (auto total = req.timeout ? req.timeout : o.timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*total));
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (!o.reuse_connections) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (o.tcp_keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive->count()));
  }

  // The proxy is always set explicitly, so curl never consults the environment on its own.
  std::string proxy;
  switch (o.proxy.mode) {
    case ProxyConfig::Mode::none:
      break;
    case ProxyConfig::Mode::explicit_:
      proxy = o.proxy.url;
      break;
    case ProxyConfig::Mode::system:
      proxy = o.proxy.current_system_settings().proxy_for_url(req.url).value_or("");
      break;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
  if (!proxy.empty() && o.proxy_tunnel_always) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);

  // Method and body.
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  std::string content_type;
  switch (req.method) {
    case HttpMethod::get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::head:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
    default:
      break;
  }
  bool body_by_post = has_body || req.method == HttpMethod::post || req.method == HttpMethod::put ||
                      req.method == HttpMethod::patch;
  if (req.method == HttpMethod::head) body_by_post = false;
  if (body_by_post) {
    if (auto* bytes = std::get_if<BytesBody>(&req.body)) {
      t->request_body = std::move(bytes->data);
      content_type = bytes->content_type;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      if (req.before_last_byte && !t->request_body.empty()) {
        t->before_last_byte = std::move(req.before_last_byte);
        t->self = t;
        curl_easy_setopt(e, CURLOPT_READFUNCTION, detail::on_read_bytes);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, detail::on_seek_bytes);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      }
    } else if (auto* file = std::get_if<FileBody>(&req.body)) {
      t->upload = std::fopen(file->path.c_str(), "rb");
      if (!t->upload) {
        t->abort_error = builder_error("the body file cannot be opened");
      }
      t->upload_total = file->content_length;
      t->on_upload_chunk = std::move(file->on_chunk);
      content_type = file->content_type;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(file->content_length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, detail::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    } else if (auto* mp = std::get_if<MultipartBody>(&req.body)) {
      t->mime = curl_mime_init(e);
      for (auto& part : mp->parts) {
        curl_mimepart* p = curl_mime_addpart(t->mime);
        curl_mime_name(p, part.name.c_str());
        if (!part.path.empty()) {
          if (curl_mime_filedata(p, part.path.c_str()) != CURLE_OK)
            t->abort_error = builder_error("a multipart file cannot be read");
        } else {
          curl_mime_data(p, part.value.data(), part.value.size());
        }
        if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
        if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  }
  if (req.method != HttpMethod::get && req.method != HttpMethod::head && req.method != HttpMethod::post) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(req.method)).c_str());
  } else if (req.method == HttpMethod::get && body_by_post) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }

  // Headers: the request's own, the body's type unless given, and nothing curl would add on its own.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers.fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!req.headers.contains("Content-Type") && body_by_post && !t->mime) {
    std::string line = content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + content_type;
    list = curl_slist_append(list, line.c_str());
  }
  if (!req.headers.contains("Expect")) list = curl_slist_append(list, "Expect:");
  t->header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return t;
}

namespace {
void arm_cancel(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t) {
  if (!t->cancel) return;
  (void)engine;
  std::weak_ptr<Transfer> weak_t = t;
  t->cancel_registration = t->cancel->on_cancel([weak_t] {
    if (auto tr = weak_t.lock()) tr->loop->abort(tr, HttpError::cancelled());
  });
}

// Why a prepared transfer must not start (its request could not be built, or it is already cancelled), with
// its URL; none when it may start.
std::optional<HttpError> early_error(Transfer& t) {
  if (!t.abort_error && t.cancel && t.cancel->is_cancelled()) t.abort_error = HttpError::cancelled();
  if (!t.abort_error) return std::nullopt;
  HttpError e = *t.abort_error;
  e.with_url(t.url);
  return e;
}

// Hands `done` the error of a transfer that cannot start; false when it can.
template <class T>
bool refused_early(Transfer& t, std::function<void(HttpResult<T>)>& done) {
  auto e = early_error(t);
  if (!e) return false;
  done(tl::unexpected(std::move(*e)));
  return true;
}
}  // namespace

HttpAbortHandle HttpClient::send_async(HttpRequest request,
                                       std::function<void(HttpResult<HttpResponse>)> done) const {
  auto t = prepare(request, false);
  HttpAbortHandle handle(engine_, t);
  if (refused_early(*t, done)) return handle;
  t->loop = detail::shared_loop();
  t->on_done = std::move(done);
  arm_cancel(engine_, t);  // before submitting: the registration is then never touched by two threads
  engine_->submit(t);
  return handle;
}

HttpAbortHandle HttpClient::open_stream_async(HttpRequest request,
                                              std::function<void(HttpResult<HttpStream>)> done) const {
  std::shared_ptr<detail::Loop> loop =
      detail::t_stream_driver ? detail::context_loop(*detail::t_stream_driver) : detail::shared_loop();
  auto t = prepare(request, true);
  HttpAbortHandle handle(engine_, t);
  if (!t->abort_error && !loop->usable()) t->abort_error = builder_error("the transfer could not be created");
  if (refused_early(*t, done)) return handle;
  t->loop = std::move(loop);
  std::weak_ptr<Transfer> weak_t = t;
  auto engine = engine_;
  t->on_head = [engine, weak_t, done = std::move(done)](HttpResult<HttpResponseHead> head) {
    auto tr = weak_t.lock();
    if (!head) {
      done(tl::unexpected(std::move(head.error())));
      return;
    }
    done(HttpStream(engine, std::move(tr), std::move(*head)));
  };
  arm_cancel(engine_, t);
  engine_->submit(t);
  return handle;
}

HttpResult<HttpResponse> HttpClient::send(HttpRequest request) const {
  std::promise<HttpResult<HttpResponse>> promise;
  auto future = promise.get_future();
  send_async(std::move(request), [&promise](HttpResult<HttpResponse> r) { promise.set_value(std::move(r)); });
  return future.get();
}

HttpResult<HttpStream> HttpClient::open_stream(HttpRequest request) const {
  std::promise<HttpResult<HttpStream>> promise;
  auto future = promise.get_future();
  open_stream_async(std::move(request),
                    [&promise](HttpResult<HttpStream> r) { promise.set_value(std::move(r)); });
  return future.get();
}

void HttpAbortHandle::abort() const {
  auto t = transfer_.lock();
  if (t && t->loop) t->loop->abort(t, HttpError::cancelled());
}

HttpAbortHandle HttpStream::abort_handle() const {
  HttpAbortHandle handle(engine_, transfer_);
  return handle;
}

// ---------------------------------------------------------------- HttpStream

HttpStream::HttpStream(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, HttpResponseHead head)
    : engine_(std::move(engine)), transfer_(std::move(t)), head_(std::move(head)) {}

HttpStream::HttpStream(HttpStream&&) noexcept = default;

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    cancel();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

HttpStream::~HttpStream() { cancel(); }

void HttpStream::cancel() {
  if (!transfer_ || !engine_) return;
  {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->finished) return;
  }
  transfer_->loop->abort(transfer_, HttpError::cancelled());
}


HttpResult<std::optional<std::string>> HttpStream::next_chunk() {
  if (!transfer_) return std::optional<std::string>();
  bool resume = false;
  std::optional<HttpResult<std::optional<std::string>>> got;
  std::vector<std::string> more;
  {
    std::unique_lock lock(transfer_->mutex);
    transfer_->cv.wait(lock, [&] {
      got = detail::take_locked(*transfer_, resume, more);
      return got.has_value();
    });
  }
  if (resume) transfer_->loop->resume(transfer_);
  detail::join_taken(*got, more);
  return std::move(*got);
}

void HttpStream::next_chunk_async(std::function<void(HttpResult<std::optional<std::string>>)> done) {
  if (!transfer_) {
    done(std::optional<std::string>());
    return;
  }
  auto t = transfer_;
  auto engine = engine_;
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [t, engine, done = std::move(done),
              attempt_weak = std::weak_ptr<std::function<void()>>(attempt)] {
    bool resume = false;
    std::optional<HttpResult<std::optional<std::string>>> got;
    std::vector<std::string> more;
    {
      std::lock_guard lock(t->mutex);
      got = detail::take_locked(*t, resume, more);
      if (!got) {
        // Wait for the next chunk or the end; the waiter keeps this attempt alive.
        auto self = attempt_weak.lock();
        t->chunk_waiter = [self] { (*self)(); };
        return;
      }
    }
    if (resume) t->loop->resume(t);
    detail::join_taken(*got, more);
    done(std::move(*got));
  };
  auto keep = attempt;  // alive through the first call
  (*keep)();
}

void HttpStream::give_back(std::string buffer) {
  if (!transfer_) return;
  detail::keep_spare(*transfer_, std::move(buffer));
}

HttpResult<std::string> HttpStream::read_all(std::uint64_t limit) {
  std::string out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return tl::unexpected(std::move(chunk.error()));
    if (!*chunk) return out;
    if (out.size() + (*chunk)->size() > limit) {
      cancel();
      return tl::unexpected(detail::too_large_error(limit).with_url(head_.url));
    }
    out += **chunk;
  }
}

}  // namespace tarvo::net
