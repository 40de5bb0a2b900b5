#include "runtime/mcp/connection.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/async_mutex.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "logging.h"
#include "platform/files.h"

namespace tarvo::runtime::mcp {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Answer = McpResult<json>;

// Lines of a tools/list answer can be long; the reader's own buffer is 8192 bytes.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
constexpr std::size_t kReadBufferBytes = 8192;

std::optional<std::string> serialize(const json& message, std::string& error) {
  try {
    std::string out;
    out.reserve(128);
    out = message.dump(-1, ' ', false, json::error_handler_t::strict);
    return out;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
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

json call_params(std::string name, json arguments) {
  json params = json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = std::move(name);
  return params;
}

json request_object(std::int64_t id, const std::string& method, json params) {
  json request = json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  return request;
}

// One running server: the child, its stdin, the reader of its stdout and the requests waiting for an
// answer. Both directions stay on the caller's side of the runtime: a request line goes straight into the
// pipe without waiting (the rare rest of a full pipe is finished by a blocking-pool task, lines kept whole
// and in order), and the answers are read by a coroutine on the I/O threads, which hands each to its
// waiting request at once. A hop to another thread per line would cost more than the server's own work.
struct Session : std::enable_shared_from_this<Session> {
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

  explicit Session(platform::Child c) : child(std::move(c)) { writer = child.stdin_pipe(); }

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
    if (!written) return fail(written.error());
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

  static Answer answer_of(const json& msg) {
    if (msg.contains("error")) {
      const json& e = msg["error"];
      if (e.is_object() && e.contains("message") && e["message"].is_string())
        return mcp_fail(McpError::tool_execution_failed(e["message"].get<std::string>()));
      return mcp_fail(McpError::tool_execution_failed("unknown MCP error"));
    }
    if (msg.contains("result")) return msg["result"];
    return mcp_fail(McpError::invalid_response("missing result field"));
  }

  void handle_line(std::string_view line) {
    std::string_view text = unicode::trim(line);
    if (text.empty()) {
      fail_all(McpError::not_responding(), false);
      return;
    }
    json msg;
    try {
      msg = json::parse(text);
    } catch (const std::exception& e) {
      fail_all(McpError::invalid_response(e.what()), false);
      return;
    }
    if (msg.is_object() && msg.contains("method")) {
      if (!msg.contains("id")) return;  // a notification
      json reply = {{"id", msg["id"]}, {"jsonrpc", "2.0"}};
      if (msg["method"] == "ping") reply["result"] = json::object();
      else reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      std::string err;
      if (auto bytes = serialize(reply, err)) (void)write_line(*bytes + "\n");
      return;
    }
    if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer()) {
      deliver(msg["id"].get<std::int64_t>(), answer_of(msg));
      return;
    }
    // An answer that names no request of ours (no id, a null id, or not an object): it can only be
    // meant for what is waiting now.
    if (msg.is_object()) {
      Answer a = answer_of(msg);
      fail_all(a ? McpError::invalid_response("missing result field") : a.error(), false);
    } else {
      fail_all(McpError::invalid_response("missing result field"), false);
    }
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
  static async::Task<void> read_loop(std::shared_ptr<Session> s) {
    std::array<char, kReadBufferBytes> chunk;
    std::string partial;  // the start of a line whose end has not arrived yet
    const int fd = s->out->native_handle();
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
          const std::string_view piece = data.substr(0, nl);
          if (partial.empty()) {
            if (piece.size() > kMaxLineBytes + 1) co_return s->fail_all(McpError::connection_failed(too_long_text()), true);
            s->take_line(piece);
          } else {
            partial.append(piece);
            if (partial.size() > kMaxLineBytes + 1) co_return s->fail_all(McpError::connection_failed(too_long_text()), true);
            std::string line = std::move(partial);
            partial.clear();
            s->take_line(line);
          }
        }
        partial.append(data);
        if (partial.size() > kMaxLineBytes + 1) co_return s->fail_all(McpError::connection_failed(too_long_text()), true);
        continue;
      }
      if (n == 0) {
        // The last line may lack its "\n".
        if (!partial.empty()) s->take_line(partial);
        co_return s->fail_all(McpError::not_responding(), true);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return s->fail_all(McpError::connection_failed(platform::os_error(errno).message()), true);
      auto [ec] = co_await s->out->async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable_t<async::Executor>{}));
      // Closed by stop(): the server is gone.
      if (ec) co_return s->fail_all(McpError::not_responding(), true);
    }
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
    asio::co_spawn(*strand, read_loop(shared_from_this()), asio::detached);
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
    // The reader holds the session too: stop the server here rather than when the last holder goes.
    if (s) s->stop();
  }

  async::Task<McpResult<void>> connect() override {
    if (initialized_.load()) co_return McpResult<void>{};
    auto guard = co_await connect_mutex_.lock();
    if (initialized_.load()) co_return McpResult<void>{};
    bool managed = switch_ && switch_->load();
    const async::Executor executor = co_await asio::this_coro::executor;
    auto launch = [config = config_, managed, resolver = resolver_,
                   executor]() -> tl::expected<std::shared_ptr<Session>, std::string> {
      auto child = launch_stdio_server(config, managed, resolver.get());
      if (!child) return tl::unexpected(child.error());
      auto s = std::make_shared<Session>(std::move(*child));
      if (auto started = s->start_reader(executor); !started) return tl::unexpected(started.error().message());
      return s;
    };
    auto launched = co_await async::run_blocking(std::move(launch));
    if (!launched) co_return mcp_fail(McpError::connection_failed(launched.error().message()));
    if (!*launched) co_return mcp_fail(McpError::connection_failed(launched->error()));
    std::shared_ptr<Session> stale;
    {
      std::lock_guard lock(slot_mutex_);
      stale = std::exchange(session_, **launched);
    }
    if (stale) co_await stop_session(std::move(stale));
    auto result = co_await send_request("initialize", initialize_params(), kMcpHandshakeLimit);
    if (!result) co_return mcp_fail(result.error());
    if (!result->is_object() || !result->contains("serverInfo"))
      co_return mcp_fail(McpError::invalid_response("initialize result missing serverInfo"));
    initialized_.store(true);
    co_return co_await write_message(initialized_notification());
  }

  async::Task<McpResult<std::vector<McpToolInfo>>> list_tools() override {
    {
      std::lock_guard lock(cache_mutex_);
      if (cache_) co_return *cache_;
    }
    auto result = co_await send_request("tools/list", json::object(), kMcpHandshakeLimit);
    if (!result) co_return mcp_fail(result.error());
    if (!result->is_object() || !result->contains("tools") || !(*result)["tools"].is_array())
      co_return mcp_fail(McpError::invalid_response("tools/list missing tools array"));
    std::vector<McpToolInfo> tools;
    for (const json& t : (*result)["tools"]) {
      McpToolInfo info;
      info.server_name = config_.name;
      if (t.is_object()) {
        if (t.contains("name") && t["name"].is_string()) info.name = t["name"].get<std::string>();
        if (t.contains("description") && t["description"].is_string())
          info.description = t["description"].get<std::string>();
        if (t.contains("inputSchema")) info.input_schema = t["inputSchema"];
      }
      tools.push_back(std::move(info));
    }
    {
      std::lock_guard lock(cache_mutex_);
      cache_ = tools;
    }
    co_return tools;
  }

  async::Task<McpResult<json>> call_tool(std::string name, json arguments) override {
    co_return co_await send_request("tools/call", call_params(std::move(name), std::move(arguments)), std::nullopt);
  }

  async::Task<McpResult<void>> disconnect() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(slot_mutex_);
      s.swap(session_);
      initialized_.store(false);
      std::lock_guard cache_lock(cache_mutex_);
      cache_.reset();
    }
    if (s) co_await stop_session(std::move(s));
    co_return McpResult<void>{};
  }

  bool is_connected() const override { return initialized_.load(); }
  std::string server_name() const override { return config_.name; }
  const McpServerConfig& config() const override { return config_; }

 private:
  static async::Task<void> stop_session(std::shared_ptr<Session> s) {
    auto work = [s] { s->stop(); };
    (void)co_await async::run_blocking(std::move(work));  // the stop has no outcome to read
  }

  std::shared_ptr<Session> current() {
    std::lock_guard lock(slot_mutex_);
    return session_;
  }

  async::Task<McpResult<void>> write_message(json message) {
    std::string err;
    auto bytes = serialize(message, err);
    if (!bytes) co_return mcp_fail(McpError::invalid_response(err));
    auto s = current();
    if (!s) co_return mcp_fail(McpError::not_connected());
    bytes->push_back('\n');
    if (auto written = s->write_line(*bytes); !written)
      co_return mcp_fail(McpError::connection_failed(written.error().message()));
    co_return McpResult<void>{};
  }

  async::Task<Answer> send_request(std::string method, json params, std::optional<std::chrono::seconds> limit) {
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
    auto written = co_await write_message(request_object(id, method, std::move(params)));
    if (!written) co_return mcp_fail(written.error());
    Result<Answer> got = fail("no answer");
    if (limit) got = co_await async::with_timeout(rx.receive(), *limit);
    else got = co_await rx.receive();
    if (!got) co_return mcp_fail(McpError::not_responding());
    co_return std::move(*got);
  }

  McpServerConfig config_;
  ManagedRuntimeSwitch switch_;
  SharedRuntimeResolver resolver_;
  std::atomic<bool> initialized_{false};
  std::atomic<std::int64_t> next_request_id_{1};
  std::mutex slot_mutex_;
  std::shared_ptr<Session> session_;
  std::mutex cache_mutex_;
  std::optional<std::vector<McpToolInfo>> cache_;
  async::AsyncMutex connect_mutex_;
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

async::Task<McpResult<void>> McpConnection::disconnect_on_cancel() { return disconnect(); }

SharedMcpConnection create_mcp_connection(McpServerConfig config, ManagedRuntimeSwitch managed_runtime_enabled,
                                          SharedRuntimeResolver resolver) {
  if (config.transport_type == "stdio")
    return std::make_shared<StdioMcpConnection>(std::move(config), std::move(managed_runtime_enabled),
                                                std::move(resolver));
  return std::make_shared<UnsupportedTransportConnection>(std::move(config));
}

std::string mcp_request_line(std::int64_t id, std::string_view method, const nlohmann::json& params) {
  return request_object(id, std::string(method), params).dump();
}

}  // namespace tarvo::runtime::mcp
