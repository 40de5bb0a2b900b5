#include "runtime/mcp/connection.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/async/async_mutex.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "logging.h"

namespace tarvo::runtime::mcp {
namespace {

using json = nlohmann::json;
using Answer = McpResult<json>;

// Lines of a tools/list answer can be long; the reader's own buffer is 8192 bytes.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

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

// One running server: the child, its stdin, the thread that reads its stdout and the requests waiting
// for an answer.
struct Session {
  platform::Child child;
  std::mutex write_mutex;
  platform::PipeWriter* writer = nullptr;
  std::thread reader;
  std::mutex pending_mutex;
  std::map<std::int64_t, async::OneshotSender<Answer>> pending;
  std::optional<McpError> ended;  // set once the stream ended: every later request fails with it
  bool stopped = false;

  explicit Session(platform::Child c) : child(std::move(c)) { writer = child.stdin_pipe(); }

  Status write_line(const std::string& bytes) {
    std::lock_guard lock(write_mutex);
    if (!writer || !writer->is_open()) return fail("broken pipe");
    if (auto s = writer->write_all(bytes); !s) return s;
    return writer->write_all("\n");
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

  void handle_line(std::string line) {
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
      if (auto bytes = serialize(reply, err)) (void)write_line(*bytes);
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

  void start_reader() {
    auto out = child.take_stdout();
    reader = std::thread([this, pipe = std::move(*out)]() mutable {
      for (;;) {
        auto line = pipe.read_line(kMaxLineBytes);
        if (!line) {
          fail_all(McpError::connection_failed(line.error().message()), true);
          break;
        }
        if (!*line) {
          fail_all(McpError::not_responding(), true);
          break;
        }
        if (!unicode::is_valid_utf8(**line)) {
          fail_all(McpError::connection_failed("stream did not contain valid UTF-8"), false);
          continue;
        }
        handle_line(std::move(**line));
      }
      pipe.close();
    });
  }

  // Blocking: kills the whole process group, reaps the child and joins the reader.
  void stop() {
    if (stopped) return;
    stopped = true;
    (void)child.kill_tree();
    (void)child.wait();
    if (reader.joinable()) reader.join();
    std::lock_guard lock(write_mutex);
    if (writer) writer->close();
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
  }

  async::Task<McpResult<void>> connect() override {
    if (initialized_.load()) co_return McpResult<void>{};
    auto guard = co_await connect_mutex_.lock();
    if (initialized_.load()) co_return McpResult<void>{};
    bool managed = switch_ && switch_->load();
    auto launch = [config = config_, managed, resolver = resolver_]() -> tl::expected<std::shared_ptr<Session>, std::string> {
      auto child = launch_stdio_server(config, managed, resolver.get());
      if (!child) return tl::unexpected(child.error());
      auto s = std::make_shared<Session>(std::move(*child));
      s->start_reader();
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
    co_await async::run_blocking(std::move(work));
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
    auto work = [s, b = std::move(*bytes)] { return s->write_line(b); };
    auto written = co_await async::run_blocking(std::move(work));
    if (!written) co_return mcp_fail(McpError::connection_failed(written.error().message()));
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
