#include "runtime/mcp/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"

namespace tarvo::runtime::mcp {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Answer = McpResult<json>;

// Lines of a tools/list answer can be long; the reader's own buffer is 8192 bytes.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
constexpr std::size_t kReadBufferBytes = 8192;
// Parsing or writing a message this long takes milliseconds (tens in a checked build): past it the work
// goes to the blocking pool, so one large answer does not hold an I/O thread that serves every connection.
constexpr std::size_t kInlineJsonBytes = 32 * 1024;
// How long a call waits for its answer after a line that is none before it fails.
constexpr std::chrono::milliseconds kStrayLineGrace{1000};

// Whether a value's text is surely shorter than `limit`: counts its strings and keys, stopping early.
bool json_is_small(const json& value, std::size_t limit) {
  std::size_t seen = 0;
  auto visit = [&](auto&& self, const json& v) -> bool {
    if (v.is_string())
      seen += v.get_ref<const std::string&>().size() + 2;
    else if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        seen += it.key().size() + 4;
        if (seen >= limit || !self(self, *it)) return false;
      }
    } else if (v.is_array()) {
      for (const auto& item : v)
        if (!self(self, item)) return false;
    } else
      seen += 24;  // numbers, booleans and null are short
    return seen < limit;
  };
  return visit(visit, value);
}

std::optional<std::string> serialize(const json& message, std::string& error) {
  try {
    return message.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// A request line written straight from its parts (keys in byte order: id, jsonrpc, method, params), so a
// call's arguments are serialised once and never copied into a request tree first.
std::string request_line_text(std::int64_t id, std::string_view method, std::string_view params_text) {
  std::string line;
  line.reserve(48 + method.size() + params_text.size());
  line.append("{\"id\":").append(std::to_string(id)).append(",\"jsonrpc\":\"2.0\",\"method\":");
  line.append(json(std::string(method)).dump()).append(",\"params\":").append(params_text).append("}\n");
  return line;
}

// {"arguments":...,"name":...} without building the object.
std::optional<std::string> call_params_text(const std::string& name, const json& arguments,
                                            std::string& error) {
  auto args = serialize(arguments, error);
  if (!args) return std::nullopt;
  auto quoted = serialize(json(name), error);
  if (!quoted) return std::nullopt;
  std::string out;
  out.reserve(args->size() + quoted->size() + 24);
  out.append("{\"arguments\":").append(*args).append(",\"name\":").append(*quoted).append("}");
  return out;
}

json initialize_params() {
  json client = json::object();
  client["name"] = std::string(kMcpClientName);
  client["version"] = std::string(kMcpClientVersion);
  json params = json::object();
  params["capabilities"] = json::object();
  params["clientInfo"] = std::move(client);
  params["protocolVersion"] = std::string(kMcpProtocolVersion);
  return params;
}

json initialized_notification() {
  json n = json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "notifications/initialized";
  return n;
}

// One running server: the child, its stdin, the reader of its stdout and the requests waiting for an
// answer. Both directions stay on the caller's side of the runtime: a request line goes straight into the
// pipe without waiting (the rare rest of a full pipe is finished by a blocking-pool task, lines kept whole
// and in order), and the answers are read by a coroutine on the I/O threads, which hands each to its
// waiting request at once. A hop to another thread per line would cost more than the server's own work.
struct Session : std::enable_shared_from_this<Session> {
  std::string server;  // the configuration's name, for the log
  platform::Child child;
  std::mutex write_mutex;
  platform::PipeWriter* writer = nullptr;
  std::string backlog;    // bytes that did not fit into the pipe, written by the drain task in order
  bool draining = false;  // a drain task runs: later lines queue behind the backlog
  std::optional<asio::strand<async::Executor>> strand;  // the reader's; the descriptor is used only on it
  std::optional<asio::posix::stream_descriptor> out;
  std::mutex pending_mutex;
  std::map<std::int64_t, async::OneshotSender<Answer>> pending;
  std::optional<McpError> ended;  // set once the stream ended: every later request fails with it
  std::atomic<bool> stopped{false};
  // The server ended on its own (its output closed or the process exited): the connection is gone.
  std::atomic<bool> dead{false};
  std::atomic<bool> write_broke{false};  // a write to its stdin failed: it is probably on its way out
  // The handshake's answer came: from now on a line that is no JSON-RPC message, written while requests
  // wait, is the server's answer gone wrong, not a start-up banner.
  std::atomic<bool> handshaken{false};
  std::optional<asio::posix::stream_descriptor> err;         // its stderr, read on the strand
  std::optional<asio::posix::stream_descriptor> exit_watch;  // readable once the process has exited
  // What the report of a server that ended by itself is made of; guarded by report_mutex.
  std::mutex report_mutex;
  std::condition_variable report_cv;
  std::deque<std::string> stderr_tail;
  bool stderr_done = false;
  bool reporting = false;
  std::optional<std::string> report;
  std::function<void()> on_report;  // run once the report is there (off the I/O threads)

  Session(std::string name, platform::Child c) : server(std::move(name)), child(std::move(c)) {
    writer = child.stdin_pipe();
  }

  // One whole line (with its "\n"). Never waits: what the pipe does not take now is written later, before
  // any later line.
  Status write_line(std::string_view bytes) {
    std::lock_guard lock(write_mutex);
    if (!writer || !writer->is_open()) return fail("broken pipe");
    if (draining) {
      backlog.append(bytes);
      return {};
    }
    auto written = writer->try_write(bytes);
    if (!written) {
      write_broke.store(true);
      return fail(written.error());
    }
    if (*written == bytes.size()) return {};
    backlog.assign(bytes.substr(*written));
    draining = true;
    async::Runtime::current().post_blocking([self = shared_from_this()] { self->drain(); });
    return {};
  }

  // Writes the backlog as the pipe takes it; ends when it is empty, the pipe broke or the session stopped.
  void drain() {
    for (;;) {
      int fd = -1;
      {
        std::lock_guard lock(write_mutex);
        if (backlog.empty() || !writer || !writer->is_open()) {
          backlog.clear();
          draining = false;
          return;
        }
        auto written = writer->try_write(backlog);
        if (!written) {
          // The reader sees the stream end and fails what waits.
          backlog.clear();
          draining = false;
          return;
        }
        backlog.erase(0, *written);
        if (backlog.empty()) {
          draining = false;
          return;
        }
        fd = static_cast<int>(writer->native_handle().value);
      }
      // Bounded, so that a stopped session is noticed even when the descriptor number was reused.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    }
  }

  void fail_all(const McpError& error, bool end) {
    std::map<std::int64_t, async::OneshotSender<Answer>> waiting;
    {
      std::lock_guard lock(pending_mutex);
      waiting.swap(pending);
      if (end && !ended) ended = error;
    }
    for (auto& [id, tx] : waiting) (void)tx.send(mcp_fail(error));
  }

  bool has_pending() {
    std::lock_guard lock(pending_mutex);
    return !pending.empty();
  }

  void deliver(std::int64_t id, Answer answer) {
    std::optional<async::OneshotSender<Answer>> tx;
    {
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      tx.emplace(std::move(it->second));
      pending.erase(it);
    }
    (void)tx->send(std::move(answer));
  }

  static Answer answer_of(json& msg) { return mcp_answer_of(msg); }

  std::vector<std::int64_t> pending_ids() {
    std::lock_guard lock(pending_mutex);
    std::vector<std::int64_t> ids;
    for (const auto& [id, tx] : pending) ids.push_back(id);
    return ids;
  }

  // The requests among `ids` still waiting after the grace fail with `error`; when none waits any more the
  // line was a log line after all, and it is only logged.
  static async::Task<void> fail_after_grace(std::weak_ptr<Session> weak, std::vector<std::int64_t> ids,
                                            McpError error, std::string line) {
    co_await async::sleep_for(kStrayLineGrace);
    auto s = weak.lock();
    if (!s) co_return;
    std::vector<async::OneshotSender<Answer>> waiting;
    {
      std::lock_guard lock(s->pending_mutex);
      for (auto id : ids)
        if (auto it = s->pending.find(id); it != s->pending.end()) {
          waiting.push_back(std::move(it->second));
          s->pending.erase(it);
        }
    }
    if (waiting.empty()) {
      TLOG_INFO("app_lib::runtime::mcp", "[mcp] server '{}' wrote a line that is not JSON-RPC, skipped: {}",
                s->server, line);
      co_return;
    }
    TLOG_WARN("app_lib::runtime::mcp", "[mcp] server '{}' answered with a line that is not JSON-RPC: {}",
              s->server, line);
    for (auto& tx : waiting) (void)tx.send(mcp_fail(error));
  }

  void handle_line(std::string_view line) {
    std::string_view text = unicode::trim(line);
    // An empty line between a server's log lines answers nothing either.
    if (text.empty()) return;
    json msg = json::parse(text, nullptr, false);
    if (!is_json_rpc_message(msg)) {
      // During a call the line can only be its answer gone wrong, and no answer will follow: the waiting
      // requests fail now rather than hold their turns until the user gives up.
      // A log line that a server's buffered output lets through together with (or just ahead of) the
      // answer is no answer gone wrong, so the answer gets a moment to follow before they fail.
      if (handshaken.load() && has_pending()) {
        if (auto ids = pending_ids(); !ids.empty() && strand)
          asio::co_spawn(*strand,
                         fail_after_grace(weak_from_this(), std::move(ids), mcp_stray_line_error(text, msg),
                                          unicode::to_valid_utf8_lossy(text.substr(0, 200))),
                         asio::detached);
        return;
      }
      // A start-up banner or a log line between calls is no answer: a server that prints one still works.
      TLOG_INFO("app_lib::runtime::mcp", "[mcp] server '{}' wrote a line that is not JSON-RPC, skipped: {}",
                server, unicode::to_valid_utf8_lossy(text.substr(0, 200)));
      return;
    }
    if (msg.contains("method")) {
      auto reply = mcp_reply_to_server_request(msg);
      if (!reply) return;  // a notification
      std::string err;
      if (auto bytes = serialize(*reply, err)) (void)write_line(*bytes + "\n");
      return;
    }
    if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
      const auto request = id->get<std::int64_t>();
      deliver(request, answer_of(msg));
      return;
    }
    // An answer that names no request of ours (no id or a null id): it can only be meant for what is
    // waiting now.
    Answer a = answer_of(msg);
    fail_all(a ? McpError::invalid_response("missing result field") : a.error(), false);
  }

  // One line without its "\n" (and a "\r" before it).
  void take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::is_valid_utf8(line)) {
      fail_all(McpError::connection_failed("stream did not contain valid UTF-8"), false);
      return;
    }
    handle_line(line);
  }

  static std::string too_long_text() { return fmt::format("line exceeds {} bytes", kMaxLineBytes); }

  // Reads stdout through an 8192-byte buffer until the stream ends, the session stops or a line is too long.
  // The read is left to the reactor (tried at once, else done when the pipe is readable): waiting for
  // readiness first and reading after re-arms the descriptor with a system call per answer.
  static async::Task<void> read_loop(std::shared_ptr<Session> s) {
    std::array<char, kReadBufferBytes> chunk;
    std::string partial;  // the start of a line whose end has not arrived yet
    for (;;) {
      auto [ec, n] = co_await s->out->async_read_some(
          asio::buffer(chunk), asio::as_tuple(asio::use_awaitable_t<async::Executor>{}));
      if (!ec) {
        std::string_view data(chunk.data(), n);
        for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
          const std::string_view piece = data.substr(0, nl);
          if (partial.empty()) {
            if (piece.size() > kMaxLineBytes + 1)
              co_return s->fail_all(McpError::connection_failed(too_long_text()), true);
            s->take_line(piece);  // within one read buffer: short enough to handle here
          } else {
            partial.append(piece);
            if (partial.size() > kMaxLineBytes + 1)
              co_return s->fail_all(McpError::connection_failed(too_long_text()), true);
            std::string line = std::move(partial);
            partial.clear();
            // Lines are handled in order: the next read waits for this one. The work owns what it reads: a
            // loop aborted meanwhile resumes at once while the line is still being handled.
            if (line.size() > kInlineJsonBytes) {
              auto take = [s, line = std::move(line)] { s->take_line(line); };
              (void)co_await async::run_blocking(std::move(take));
            } else {
              s->take_line(line);
            }
          }
        }
        partial.append(data);
        if (partial.size() > kMaxLineBytes + 1)
          co_return s->fail_all(McpError::connection_failed(too_long_text()), true);
        continue;
      }
      if (ec == asio::error::eof) {
        // The last line may lack its "\n".
        if (!partial.empty()) s->take_line(partial);
        // Known as ended before the waiting calls hear of it, so that they tell an exit from a silence.
        s->ended_by_itself();
        co_return s->fail_all(McpError::not_responding(), true);
      }
      // Closed by stop(): the server is gone.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return s->fail_all(McpError::not_responding(), true);
      co_return s->fail_all(McpError::connection_failed(ec.message()), true);
    }
  }

  static constexpr std::size_t kTailLines = 8;
  static constexpr std::size_t kTailLineBytes = 400;

  void keep_stderr_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (unicode::trim(line).empty()) return;
    std::string kept = unicode::to_valid_utf8_lossy(line.substr(0, kTailLineBytes));
    TLOG_DEBUG("app_lib::runtime::mcp", "[mcp] server '{}' stderr: {}", server, kept);
    std::lock_guard lock(report_mutex);
    stderr_tail.push_back(std::move(kept));
    if (stderr_tail.size() > kTailLines) stderr_tail.pop_front();
  }

  // Keeps the last lines of the server's stderr for the report of its end.
  static async::Task<void> stderr_loop(std::shared_ptr<Session> s) {
    std::array<char, kReadBufferBytes> chunk;
    std::string partial;
    const int fd = s->err->native_handle();
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
          partial.append(data.substr(0, nl));
          s->keep_stderr_line(partial);
          partial.clear();
        }
        // Only the start of an overlong line is kept.
        partial.append(
            data.substr(0, std::min(data.size(), kTailLineBytes - std::min(partial.size(), kTailLineBytes))));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await s->err->async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable_t<async::Executor>{}));
        if (!ec) continue;
      }
      break;
    }
    if (!partial.empty()) s->keep_stderr_line(partial);
    {
      std::lock_guard lock(s->report_mutex);
      s->stderr_done = true;
    }
    s->report_cv.notify_all();
  }

  // Waits on the strand for the process's exit and treats it as the end of the server.
  static async::Task<void> exit_loop(std::shared_ptr<Session> s) {
    auto [ec] = co_await s->exit_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable_t<async::Executor>{}));
    if (ec) co_return;
    s->fail_all(McpError::not_responding(), true);
    s->ended_by_itself();
  }

  // The server went away without being asked: later calls fail at once, and the report of its end (exit
  // status and the last stderr lines) is put together off the I/O threads.
  void ended_by_itself() {
    if (stopped.load() || dead.exchange(true)) return;
    {
      std::lock_guard lock(report_mutex);
      if (reporting) return;
      reporting = true;
    }
    async::Runtime::current().post_blocking([self = shared_from_this()] { self->make_report(); });
  }

  // Blocking. Its output closed: the process normally exits at once; what still runs after a while is
  // stopped. Its stderr ends with it (bounded, since a grandchild may hold it open).
  void make_report() {
    auto status = child.wait_for(std::chrono::seconds(2));
    std::optional<platform::ExitStatus> exit;
    if (status && *status) exit = **status;
    {
      std::unique_lock lock(report_mutex);
      report_cv.wait_for(lock, std::chrono::seconds(2), [&] { return stderr_done; });
      std::string text;
      if (!exit)
        text = "MCP server closed its output";
      else if (exit->signal)
        text = fmt::format("MCP server was ended by signal {}", *exit->signal);
      else
        text = fmt::format("MCP server exited with code {}", exit->code);
      if (!stderr_tail.empty()) {
        text += "; last stderr lines:";
        for (const auto& line : stderr_tail) text += "\n" + line;
      }
      report = std::move(text);
    }
    report_cv.notify_all();
    std::function<void()> tell;
    {
      std::lock_guard lock(report_mutex);
      tell = on_report;
    }
    if (tell) tell();
  }

  // Blocking: makes the report here unless the end was noticed already (then waits for it, bounded).
  std::optional<std::string> report_now() {
    dead.store(true);
    bool already = false;
    {
      std::lock_guard lock(report_mutex);
      already = std::exchange(reporting, true);
    }
    if (already) return wait_report(std::chrono::seconds(5));
    make_report();
    return report_text();
  }

  std::optional<std::string> report_text() {
    std::lock_guard lock(report_mutex);
    return report;
  }

  // Blocking: the report of a server that ended by itself, once it is made (bounded).
  std::optional<std::string> wait_report(std::chrono::milliseconds limit) {
    std::unique_lock lock(report_mutex);
    report_cv.wait_for(lock, limit, [&] { return report.has_value(); });
    return report;
  }

  Status start_reader(async::Executor executor) {
    auto pipe = child.take_stdout();
    if (!pipe) return fail("the server's stdout is not piped");
    const int fd = static_cast<int>(pipe->release().value);
    strand.emplace(asio::make_strand(executor));
    out.emplace(*strand, fd);
    boost::system::error_code ec;
    out->native_non_blocking(true, ec);
    if (ec) return fail(ec.message());
    if (auto e = child.take_stderr()) {
      err.emplace(*strand, static_cast<int>(e->release().value));
      err->native_non_blocking(true, ec);
      if (ec) return fail(ec.message());
    }
    if (const int pidfd = static_cast<int>(child.exit_handle().value); pidfd >= 0) {
      // A descriptor of its own: the child keeps the pidfd it waits on.
      if (const int watch = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0); watch >= 0)
        exit_watch.emplace(*strand, watch);
    }
    if (!err) stderr_done = true;  // before any reader runs
    asio::co_spawn(*strand, read_loop(shared_from_this()), asio::detached);
    if (err) asio::co_spawn(*strand, stderr_loop(shared_from_this()), asio::detached);
    if (exit_watch) asio::co_spawn(*strand, exit_loop(shared_from_this()), asio::detached);
    return {};
  }

  // Blocking: kills the whole process group and reaps the child, then has the reader stop (it may still
  // be reading what the server wrote last; it fails what waits once it sees the end).
  void stop() {
    if (stopped.exchange(true)) return;
    (void)child.kill_tree();
    (void)child.wait();
    {
      std::lock_guard lock(write_mutex);
      if (writer) writer->close();
    }
    if (auto self = weak_from_this().lock(); self && strand) {
      asio::post(*strand, [self] {
        boost::system::error_code ec;
        if (self->out) self->out->close(ec);
        if (self->err) self->err->close(ec);
        if (self->exit_watch) self->exit_watch->close(ec);
      });
    }
  }

  ~Session() { stop(); }
};

class StdioMcpConnection final : public McpConnection {
 public:
  StdioMcpConnection(McpServerConfig config, ManagedRuntimeSwitch sw, SharedRuntimeResolver resolver)
      : config_(std::move(config)), switch_(std::move(sw)), resolver_(std::move(resolver)) {}

  ~StdioMcpConnection() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(slot_mutex_);
      s.swap(session_);
    }
    // The reader holds the session too: stop the server here rather than when the last holder goes. The
    // reaping waits for the child, so a connection dropped on an I/O thread leaves it to the blocking pool.
    if (!s) return;
    if (async::Runtime::on_io_thread())
      async::Runtime::current().post_blocking([s] { s->stop(); });
    else
      s->stop();
  }

  async::Task<McpResult<void>> connect() override {
    if (is_connected()) co_return McpResult<void>{};
    auto guard = co_await connect_mutex_.lock();
    if (is_connected()) co_return McpResult<void>{};
    // A server that ended by itself is started again; its cached tools went with it.
    if (initialized_.load()) co_await drop_session();
    stopped_for_cancel_.store(false);
    bool managed = switch_ && switch_->load();
    const async::Executor executor = co_await asio::this_coro::executor;
    auto launch = [config = config_, managed, resolver = resolver_,
                   executor]() -> tl::expected<std::shared_ptr<Session>, std::string> {
      auto child = launch_stdio_server(config, managed, resolver.get());
      if (!child) return tl::unexpected(child.error());
      auto s = std::make_shared<Session>(config.name, std::move(*child));
      if (auto started = s->start_reader(executor); !started)
        return tl::unexpected(started.error().message());
      return s;
    };
    auto launched = co_await async::run_blocking(std::move(launch));
    if (!launched) co_return mcp_fail(McpError::connection_failed(launched.error().message()));
    if (!*launched) co_return mcp_fail(McpError::connection_failed(launched->error()));
    {
      std::lock_guard lock(observer_mutex_);
      std::lock_guard report_lock((**launched)->report_mutex);
      (**launched)->on_report = end_observer_;
    }
    std::shared_ptr<Session> stale;
    {
      std::lock_guard lock(slot_mutex_);
      stale = std::exchange(session_, **launched);
    }
    if (stale) co_await stop_session(std::move(stale));
    auto result = co_await send_request("initialize", initialize_params(), kMcpHandshakeLimit);
    if (!result) co_return co_await failed_start(result.error());
    if (!result->is_object() || !result->contains("serverInfo"))
      co_return co_await failed_start(McpError::invalid_response("initialize result missing serverInfo"));
    if (auto s = current()) s->handshaken.store(true);
    initialized_.store(true);
    std::string err;
    auto note = serialize(initialized_notification(), err);
    if (!note) co_return mcp_fail(McpError::invalid_response(err));
    note->push_back('\n');
    co_return write_line(std::move(*note));
  }

  void set_end_observer(std::function<void()> observer) override {
    std::lock_guard lock(observer_mutex_);
    end_observer_ = std::move(observer);
  }

  // Read in the slot, not from a copy: a session swapped out meanwhile (the server started again) must not
  // have its last hold, and so the wait for its process, here on an I/O thread.
  std::optional<std::string> ended_report() const override {
    std::lock_guard lock(slot_mutex_);
    if (!session_ || !session_->dead.load()) return std::nullopt;
    return session_->report_text();
  }

  bool end_report_pending() const override {
    std::lock_guard lock(slot_mutex_);
    return session_ && session_->dead.load() && !session_->stopped.load() && !session_->report_text();
  }

  async::Task<McpResult<std::vector<McpToolInfo>>> list_tools() override {
    {
      std::lock_guard lock(cache_mutex_);
      if (cache_) co_return *cache_;
    }
    auto result = co_await send_request("tools/list", json::object(), kMcpHandshakeLimit);
    if (!result) co_return mcp_fail(result.error());
    auto listed = mcp_tools_of(std::move(*result), config_.name);
    if (!listed) co_return mcp_fail(listed.error());
    std::vector<McpToolInfo> tools = std::move(*listed);
    {
      std::lock_guard lock(cache_mutex_);
      cache_ = tools;
    }
    co_return tools;
  }

  static constexpr std::chrono::milliseconds kReportPoll{20};

  // A hold of a session that a restart may have replaced can be its last, whose stop waits for the
  // process: let it go on the blocking pool then, not on an I/O thread.
  void release_session(std::shared_ptr<Session> s) const {
    bool current_one = false;
    {
      std::lock_guard lock(slot_mutex_);
      current_one = session_ == s;
    }
    if (!current_one && async::Runtime::on_io_thread())
      async::Runtime::current().post_blocking([s = std::move(s)] {});
  }

  async::Task<McpResult<json>> call_tool(std::string name, json arguments) override {
    std::string err;
    std::optional<std::string> params;
    if (json_is_small(arguments, kInlineJsonBytes))
      params = call_params_text(name, arguments, err);
    else {
      auto blocking_work = [name, arguments = std::move(arguments)] {
        std::string error;
        auto text = call_params_text(name, arguments, error);
        return std::make_pair(std::move(text), std::move(error));
      };
      auto done = co_await async::run_blocking(std::move(blocking_work));
      if (!done) co_return mcp_fail(McpError::connection_failed(done.error().message()));
      params = std::move(done->first);
      err = std::move(done->second);
    }
    if (!params) co_return mcp_fail(McpError::invalid_response(err));
    // Held through the call, so that how its server ended can be read after a restart replaced it.
    auto s = current();
    auto answer = co_await send_request_text("tools/call", std::move(*params), std::nullopt);
    if (!s) co_return answer;
    if (answer) {
      release_session(std::move(s));
      co_return answer;
    }
    // The server exited under the call (it is marked dead before the waiting calls fail): say so, with
    // its exit and last stderr lines, which are put together a moment after the end.
    const bool by_itself = s->dead.load();
    std::optional<std::string> report;
    for (auto waited = std::chrono::milliseconds(0); by_itself && waited < kMcpExitReportWait;
         waited += kReportPoll) {
      if ((report = s->report_text())) break;
      co_await async::sleep_for(kReportPoll);
    }
    release_session(std::move(s));
    if (!by_itself) co_return answer;
    std::string detail = report ? *report : answer.error().text();
    co_return mcp_fail(McpError::server_exited(std::move(detail)));
  }

  async::Task<McpResult<void>> disconnect() override {
    co_await drop_session();
    co_return McpResult<void>{};
  }

  // The default stop, then the same notice as a server that ended by itself: its manager learns at once
  // that the server's tools can no longer be called.
  async::Task<McpResult<void>> disconnect_on_cancel() override {
    auto stopped = co_await disconnect();
    stopped_for_cancel_.store(true);
    std::function<void()> observer;
    {
      std::lock_guard lock(observer_mutex_);
      observer = end_observer_;
    }
    if (observer) observer();
    co_return stopped;
  }

  bool stopped_for_cancel() const override { return stopped_for_cancel_.load(); }

  bool is_connected() const override {
    if (!initialized_.load()) return false;
    std::lock_guard lock(slot_mutex_);
    return session_ && !session_->dead.load();
  }
  std::string server_name() const override { return config_.name; }
  const McpServerConfig& config() const override { return config_; }

 private:
  // A handshake that failed leaves no process behind: the child is ended and reaped. When the server
  // ended by itself, its exit status and last stderr lines say why, in place of the bare pipe error.
  async::Task<McpResult<void>> failed_start(McpError error) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(slot_mutex_);
      s.swap(session_);
    }
    if (!s) co_return mcp_fail(std::move(error));
    auto finish = [s]() -> std::optional<std::string> {
      bool ended = s->dead.load();
      // A pipe that broke under the first request: the server is on its way out, and its exit says why.
      if (!ended && s->write_broke.load()) {
        auto status = s->child.wait_for(std::chrono::seconds(2));
        ended = status && *status;
      }
      std::optional<std::string> report;
      if (ended) report = s->report_now();
      s->stop();
      return report;
    };
    auto report = co_await async::run_blocking(std::move(finish));
    if (report && *report) co_return mcp_fail(McpError::connection_failed(**report));
    co_return mcp_fail(std::move(error));
  }

  static async::Task<void> stop_session(std::shared_ptr<Session> s) {
    auto work = [s] { s->stop(); };
    (void)co_await async::run_blocking(std::move(work));  // the stop has no outcome to read
  }

  std::shared_ptr<Session> current() const {
    std::lock_guard lock(slot_mutex_);
    return session_;
  }

  // The session out of its slot, with the handshake and the tools cached from it, and its server stopped.
  async::Task<void> drop_session() {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(slot_mutex_);
      s.swap(session_);
      initialized_.store(false);
      std::lock_guard cache_lock(cache_mutex_);
      cache_.reset();
    }
    if (s) co_await stop_session(std::move(s));
  }

  // One whole line with its "\n"; never waits (see Session::write_line).
  McpResult<void> write_line(std::string line) {
    auto s = current();
    if (!s) return mcp_fail(McpError::not_connected());
    if (auto written = s->write_line(line); !written)
      return mcp_fail(McpError::connection_failed(written.error().message()));
    return McpResult<void>{};
  }

  async::Task<Answer> send_request(std::string method, json params,
                                   std::optional<std::chrono::seconds> limit) {
    std::string err;
    auto text = serialize(params, err);
    if (!text) co_return mcp_fail(McpError::invalid_response(err));
    co_return co_await send_request_text(std::move(method), std::move(*text), limit);
  }

  // `params_text`: the params already serialised.
  async::Task<Answer> send_request_text(std::string method, std::string params_text,
                                        std::optional<std::chrono::seconds> limit) {
    if (!initialized_.load() && method != "initialize") co_return mcp_fail(McpError::not_connected());
    std::int64_t id = next_request_id_.fetch_add(1);
    auto s = current();
    if (!s) co_return mcp_fail(McpError::not_connected());
    auto [tx, rx] = async::make_oneshot<Answer>();
    {
      std::lock_guard lock(s->pending_mutex);
      if (s->ended) co_return mcp_fail(*s->ended);
      s->pending.emplace(id, std::move(tx));
    }
    // Whichever way this request ends (answer, failure, time limit, abandoned by its caller), its slot goes.
    struct Forget {
      std::shared_ptr<Session> s;
      std::int64_t id;
      ~Forget() {
        std::lock_guard lock(s->pending_mutex);
        s->pending.erase(id);
      }
    } forget{s, id};
    if (auto written = s->write_line(request_line_text(id, method, params_text)); !written)
      co_return mcp_fail(McpError::connection_failed(written.error().message()));
    Result<Answer> got = fail("no answer");
    if (limit)
      got = co_await async::with_timeout(rx.receive(), *limit);
    else
      got = co_await rx.receive();
    if (!got) co_return mcp_fail(McpError::not_responding());
    co_return std::move(*got);
  }

  McpServerConfig config_;
  ManagedRuntimeSwitch switch_;
  SharedRuntimeResolver resolver_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> stopped_for_cancel_{false};
  std::atomic<std::int64_t> next_request_id_{1};
  mutable std::mutex slot_mutex_;
  std::shared_ptr<Session> session_;
  std::mutex cache_mutex_;
  std::optional<std::vector<McpToolInfo>> cache_;
  async::AsyncMutex connect_mutex_;
  std::mutex observer_mutex_;
  std::function<void()> end_observer_;
};

class UnsupportedTransportConnection final : public McpConnection {
 public:
  explicit UnsupportedTransportConnection(McpServerConfig config) : config_(std::move(config)) {}
  async::Task<McpResult<void>> connect() override { co_return mcp_fail(refusal()); }
  async::Task<McpResult<std::vector<McpToolInfo>>> list_tools() override { co_return mcp_fail(refusal()); }
  async::Task<McpResult<json>> call_tool(std::string, json) override { co_return mcp_fail(refusal()); }
  async::Task<McpResult<void>> disconnect() override { co_return McpResult<void>{}; }
  bool is_connected() const override { return false; }
  std::string server_name() const override { return config_.name; }
  const McpServerConfig& config() const override { return config_; }

 private:
  McpError refusal() const { return McpError::unsupported_transport(config_.transport_type); }
  McpServerConfig config_;
};

}  // namespace

McpError mcp_stray_line_error(std::string_view line, const json& parsed) {
  const std::string excerpt = unicode::to_valid_utf8_lossy(unicode::trim(line).substr(0, 120));
  if (!parsed.is_discarded())
    return McpError::invalid_response("MCP 服务器在调用进行中输出了一行不是 JSON-RPC 消息的内容：" + excerpt);
  std::string why;
  try {
    const json again = json::parse(line);  // throws: only its message is wanted
  } catch (const json::exception& e) {
    why = e.what();
  }
  return McpError::invalid_response("MCP 服务器在调用进行中输出了一行不是 JSON 的内容（" + why + "）：" +
                                    excerpt);
}

bool is_json_rpc_message(const json& msg) {
  return !msg.is_discarded() && msg.is_object() &&
         (msg.contains("id") || msg.contains("method") || msg.contains("result") || msg.contains("error"));
}

std::optional<json> mcp_reply_to_server_request(const json& msg) {
  if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) return std::nullopt;
  json reply = {{"id", msg["id"]}, {"jsonrpc", "2.0"}};
  if (msg["method"] == "ping")
    reply["result"] = json::object();
  else
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  return reply;
}

McpResult<json> mcp_answer_of(json& msg) {
  if (auto e = msg.find("error"); e != msg.end()) {
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        return mcp_fail(McpError::tool_execution_failed(m->get<std::string>()));
    }
    return mcp_fail(McpError::tool_execution_failed("unknown MCP error"));
  }
  // Taken out of the message rather than copied: a tools/list answer can be large.
  if (auto r = msg.find("result"); r != msg.end()) return std::move(*r);
  return mcp_fail(McpError::invalid_response("missing result field"));
}

McpResult<std::vector<McpToolInfo>> mcp_tools_of(json result, const std::string& server_name) {
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
    return mcp_fail(McpError::invalid_response("tools/list missing tools array"));
  json& listed = result["tools"];
  std::vector<McpToolInfo> tools;
  tools.reserve(listed.size());
  for (json& t : listed) {
    McpToolInfo info;
    info.server_name = server_name;
    if (t.is_object()) {
      if (auto n = t.find("name"); n != t.end() && n->is_string()) info.name = n->get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string())
        info.description = d->get<std::string>();
      // Moved, not copied: a server's schemas can run to megabytes.
      if (auto s = t.find("inputSchema"); s != t.end()) info.input_schema = SharedJson(std::move(*s));
    }
    tools.push_back(std::move(info));
  }
  return tools;
}

async::Task<McpResult<void>> McpConnection::disconnect_on_cancel() { return disconnect(); }

SharedMcpConnection create_mcp_connection(McpServerConfig config,
                                          ManagedRuntimeSwitch managed_runtime_enabled,
                                          SharedRuntimeResolver resolver) {
  if (config.transport_type == "stdio")
    return std::make_shared<StdioMcpConnection>(std::move(config), std::move(managed_runtime_enabled),
                                                std::move(resolver));
  return std::make_shared<UnsupportedTransportConnection>(std::move(config));
}

std::string mcp_request_line(std::int64_t id, std::string_view method, const nlohmann::json& params) {
  std::string line = request_line_text(id, method, params.dump());
  line.pop_back();
  return line;
}

}  // namespace tarvo::runtime::mcp
