#include "llm/gate_log.h"

#include "logging/log_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "common/time_text.h"
#include "llm/gate_log_events.h"
#include "logging/logging.h"
#include "platform/thread_name.h"
#include "storage/tarvo_home.h"

namespace tarvo::llm {

namespace {

constexpr const char* kLogTarget = "app_lib::llm::gate_log";

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<nlohmann::json> member_of(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  return *it;
}

}  // namespace

void GateRequestRegistry::register_request(const std::string& request_id, const std::string& url,
                                           const nlohmann::json& body, std::int64_t now_ms) {
  GateRequestContext context;
  context.url = url;
  context.conversation_id = member_of(body, "conversation_id");
  context.run_id = member_of(body, "run_id");
  context.trace_id = member_of(body, "trace_id");
  context.created_at_ms = now_ms;
  // The account the request is made for: an export or upload of another account leaves its records out.
  context.account = logging::current_log_account();
  auto shared = std::make_shared<const GateRequestContext>(std::move(context));
  std::lock_guard lock(mutex_);
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    if (now_ms - it->second->created_at_ms > kGateContextMaxAgeMs)
      it = contexts_.erase(it);
    else
      ++it;
  }
  contexts_[request_id] = std::move(shared);
}

void GateRequestRegistry::set_gateway_request_id(const std::string& request_id,
                                                 std::optional<nlohmann::json> value) {
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(request_id);
  if (it == contexts_.end()) return;
  auto next = std::make_shared<GateRequestContext>(*it->second);
  next->gateway_request_id = std::move(value);
  it->second = std::move(next);
}

void GateRequestRegistry::set_route(const std::string& request_id, GateRoute route) {
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(request_id);
  if (it == contexts_.end()) return;
  auto c = std::make_shared<GateRequestContext>(*it->second);
  c->response_id = std::move(route.response_id);
  c->logical_model = std::move(route.logical_model);
  c->route_provider = std::move(route.route_provider);
  c->route_api = std::move(route.route_api);
  c->route_model = std::move(route.route_model);
  c->endpoint_id = std::move(route.endpoint_id);
  it->second = std::move(c);
}

void GateRequestRegistry::forget(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  contexts_.erase(request_id);
}

std::optional<GateRequestContext> GateRequestRegistry::find(const std::string& request_id) const {
  auto c = share(request_id);
  if (!c) return std::nullopt;
  return *c;
}

std::shared_ptr<const GateRequestContext> GateRequestRegistry::share(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(request_id);
  if (it == contexts_.end()) return nullptr;
  return it->second;
}

std::size_t GateRequestRegistry::size() const {
  std::lock_guard lock(mutex_);
  return contexts_.size();
}

GateRequestRegistry& gate_registry() {
  static GateRequestRegistry registry;
  return registry;
}

std::string new_gate_request_id() {
  static std::atomic<std::uint64_t> sequence{0};
  const auto seq = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("gate-{}-{}", unix_ms_now(), seq);
}

Result<std::filesystem::path> gate_log_path() {
  auto home = storage::try_data_home_dir();
  if (!home) return fail(home.error());
  return *home / "logs" / "gate.log";
}

void register_gate_request(const std::string& request_id, const std::string& url,
                           const nlohmann::json& body) {
  gate_registry().register_request(request_id, url, body, unix_ms_now());
}
void set_gate_gateway_request_id(const std::string& request_id, std::optional<nlohmann::json> value) {
  gate_registry().set_gateway_request_id(request_id, std::move(value));
}
void set_gate_route(const std::string& request_id, GateRoute route) {
  gate_registry().set_route(request_id, std::move(route));
}
void forget_gate_request(const std::string& request_id) { gate_registry().forget(request_id); }

namespace {

// The record of `event` at `at`, with the request's context as it was then (none: not registered).
nlohmann::json assemble_gate_record(std::chrono::system_clock::time_point at, const std::string& event,
                                    const std::string& request_id, const GateRequestContext* c,
                                    nlohmann::json payload) {
  nlohmann::json record = nlohmann::json::object();
  record["ts"] = format_rfc3339_millis_z(at);
  record["event"] = event;
  record["request_id"] = request_id;
  if (c) {
    if (!c->account.empty()) record["account"] = c->account;
    record["desktop_provider"] = c->provider;
    record["url"] = c->url;
    const auto put = [&](const char* key, const std::optional<nlohmann::json>& v) {
      if (v) record[key] = *v;
    };
    put("conversation_id", c->conversation_id);
    put("run_id", c->run_id);
    put("trace_id", c->trace_id);
    put("gateway_request_id", c->gateway_request_id);
    put("response_id", c->response_id);
    put("logical_model", c->logical_model);
    put("route_provider", c->route_provider);
    put("route_api", c->route_api);
    put("route_model", c->route_model);
    put("endpoint_id", c->endpoint_id);
  }
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) record[it.key()] = std::move(it.value());
  } else {
    record["payload"] = std::move(payload);
  }
  return record;
}

}  // namespace

nlohmann::json build_gate_record(const std::string& event, const std::string& request_id,
                                 nlohmann::json payload) {
  const auto at = std::chrono::system_clock::now();
  const auto context = gate_registry().share(request_id);
  return assemble_gate_record(at, event, request_id, context.get(), std::move(payload));
}

Status append_gate_record(const std::filesystem::path& path, const nlohmann::json& record) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return fail(Error::os(std::strerror(err), err));
  }
  std::string line;
  try {
    line = to_json_text(record);
  } catch (...) {
    line = "{}";
  }
  line += '\n';
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (written < 0) return fail(Error::os(std::strerror(err), err));
  if (static_cast<std::size_t>(written) != line.size()) return fail("short write");
  return {};
}

namespace {

// What a record will take once written, without writing it: its texts and keys plus a little per value.
std::size_t estimated_bytes(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += estimated_bytes(item) + 1;
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + estimated_bytes(it.value());
      return n;
    }
    default:
      return 8;
  }
}

// A chunk's record as its reader queued it: the writer summarises the chunk and assembles the record.
struct ChunkRecord {
  std::chrono::system_clock::time_point at;
  std::string request_id;
  std::shared_ptr<const GateRequestContext> context;
  std::string bytes;
};

// The one writer of gate.log: records are queued by the callers (often coroutines on I/O threads) and
// encoded and written by this thread, which keeps the file open. Before each batch it checks that the path
// still names the open file (the folder may have been removed or replaced, or the data home changed), and
// opens it again when not, so a lost file comes back with the next record. The queue is bounded: a record
// that does not fit is dropped and counted, never waited for, so a turn never waits for the disk. The file
// is rotated by size, keeping a few generations. A streamed answer queues a record per chunk, a chunk every
// few milliseconds: the writer is woken for the first record after a quiet spell only, then gathers what
// follows for a moment before each write, so a stream costs the thread that reads it no wake-up of another
// thread per chunk (under load each such wake took a CPU from the stream's own road). A flush, or a queue
// filling up, ends the gathering at once.
class GateLogWriter {
 public:
  void push(std::filesystem::path path, nlohmann::json record) {
    const std::size_t bytes = estimated_bytes(record);
    push_item(Item{std::move(path), std::move(record), bytes, std::nullopt});
  }
  void push_chunk(std::filesystem::path path, ChunkRecord chunk) {
    // The chunk's text is held until written; its record is a few hundred bytes of counts and context.
    const std::size_t bytes = chunk.bytes.size() + chunk.request_id.size() + 512;
    push_item(Item{std::move(path), nullptr, bytes, std::move(chunk)});
  }

 private:
  struct Item {
    std::filesystem::path path;
    nlohmann::json record;
    std::size_t bytes = 0;
    std::optional<ChunkRecord> chunk;  // set: `record` is assembled by the writer
  };

  void push_item(Item item) {
    const std::size_t bytes = item.bytes;
    bool first_drop = false;
    bool wake = false;
    std::size_t max_bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        started_ = true;
        // Never joined: records queued at exit are best effort, like every log line.
        std::thread([this] {
          platform::set_thread_name("gate-log");
          run();
        }).detach();
      }
      max_bytes = limits_.max_queued_bytes;
      if (queue_.size() >= limits_.max_queued_records || bytes > limits_.max_queued_bytes ||
          queued_bytes_ > limits_.max_queued_bytes - bytes) {
        first_drop = unreported_drops_++ == 0;
        ++dropped_total_;
      } else {
        queued_bytes_ += bytes;
        queue_.push_back(std::move(item));
      }
      wake = waiting_idle_ || first_drop || filling_locked();
    }
    if (first_drop)
      TLOG_WARN(kLogTarget, "[gate-log] queue full, dropping records (record_bytes={} max_queued_bytes={})", bytes,
                max_bytes);
    if (wake) wake_.notify_one();
  }

 public:
  void flush() {
    std::unique_lock lock(mutex_);
    hurry_ = true;
    wake_.notify_one();
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  void set_limits(GateLogLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
  }
  GateLogLimits limits_snapshot() {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_total_;
  }

 private:
  // Under the mutex: a queue past a quarter of its bounds is written without waiting for the gathering.
  bool filling_locked() const {
    return queue_.size() >= limits_.max_queued_records / 4 || queued_bytes_ >= limits_.max_queued_bytes / 4;
  }

  void run() {
    std::unique_lock lock(mutex_);
    bool gathering = false;  // a batch was just written: what follows soon is gathered before the next
    for (;;) {
      if (gathering) {
        wake_.wait_for(lock, kGatherFor, [&] { return hurry_ || unreported_drops_ > 0 || filling_locked(); });
        if (queue_.empty() && unreported_drops_ == 0) {
          gathering = false;  // a quiet spell: the next record wakes the writer
          hurry_ = false;
          continue;
        }
      } else {
        waiting_idle_ = true;
        wake_.wait(lock, [&] { return !queue_.empty() || unreported_drops_ > 0; });
        waiting_idle_ = false;
      }
      gathering = true;
      std::deque<Item> batch;
      batch.swap(queue_);
      const auto drops = std::exchange(unreported_drops_, 0);
      const auto limits = limits_;
      busy_ = true;
      lock.unlock();
      if (drops > 0) TLOG_WARN(kLogTarget, "[gate-log] dropped {} records while the queue was full", drops);
      for (auto& item : batch) {
        std::string line;
        try {
          if (item.chunk) {
            auto& c = *item.chunk;
            item.record = assemble_gate_record(c.at, "gateway.response_chunk", c.request_id, c.context.get(),
                                               gate_chunk_summary(c.bytes));
          }
          line = to_json_text(item.record);
        } catch (...) {
          line = "{}";
        }
        line += '\n';
        item.record = nullptr;
        if (auto st = write_line(item.path, line, limits); !st)
          TLOG_WARN(kLogTarget, "[gate-log] failed to append {}: {}", item.path.string(), st.error().message());
        std::lock_guard hold(mutex_);
        queued_bytes_ -= item.bytes;
      }
      batch.clear();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Status open_file(const std::filesystem::path& path) {
    close_file();
    // Only the logs folder is made again: a data home that was removed under the writer stays removed
    // (records queued before its removal must not bring it back).
    std::error_code ec;
    std::filesystem::create_directory(path.parent_path(), ec);
    if (ec) return fail(Error::os(ec.message(), ec.value()));
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int err = errno;
      return fail(Error::os(std::strerror(err), err));
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
    open_path_ = path;
    return {};
  }

  bool still_open_at(const std::filesystem::path& path) const {
    if (fd_ < 0 || path != open_path_) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  // gate.log becomes gate.log.1, each older generation moves up one, and the oldest kept one goes.
  void rotate(const std::filesystem::path& path, const GateLogLimits& limits) {
    close_file();
    std::error_code ec;
    const auto generation = [&](int n) { return std::filesystem::path(path.string() + "." + std::to_string(n)); };
    if (limits.kept_generations == 0) {
      std::filesystem::remove(path, ec);
      return;
    }
    std::filesystem::remove(generation(limits.kept_generations), ec);
    for (int n = limits.kept_generations - 1; n >= 1; --n) std::filesystem::rename(generation(n), generation(n + 1), ec);
    std::filesystem::rename(path, generation(1), ec);
    if (ec) TLOG_WARN(kLogTarget, "[gate-log] failed to rotate {}: {}", path.string(), ec.message());
  }

  Status write_line(const std::filesystem::path& path, const std::string& line, const GateLogLimits& limits) {
    if (!still_open_at(path)) {
      if (auto st = open_file(path); !st) return st;
    }
    // A line never splits: a file that already holds something and would pass the size moves aside first.
    if (size_ > 0 && size_ + line.size() > limits.rotate_bytes) {
      rotate(path, limits);
      if (auto st = open_file(path); !st) return st;
    }
    const ssize_t written = ::write(fd_, line.data(), line.size());
    const int err = errno;
    if (written < 0) {
      close_file();
      return fail(Error::os(std::strerror(err), err));
    }
    size_ += static_cast<std::uint64_t>(written);
    if (static_cast<std::size_t>(written) != line.size()) return fail("short write");
    return {};
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t unreported_drops_ = 0;
  std::uint64_t dropped_total_ = 0;
  GateLogLimits limits_;
  bool busy_ = false;
  bool started_ = false;
  bool waiting_idle_ = false;  // the writer waits for a first record, without a deadline
  bool hurry_ = false;         // a flush waits: no gathering until the queue is empty
  static constexpr std::chrono::milliseconds kGatherFor{20};
  // Touched by the writer thread only.
  int fd_ = -1;
  std::filesystem::path open_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t size_ = 0;
};

GateLogWriter& gate_writer() {
  static GateLogWriter* writer = new GateLogWriter();  // never destroyed: its thread may still run at exit
  return *writer;
}

}  // namespace

void flush_gate_log() { gate_writer().flush(); }

void set_gate_log_limits(GateLogLimits limits) { gate_writer().set_limits(limits); }
GateLogLimits gate_log_limits() { return gate_writer().limits_snapshot(); }
std::uint64_t gate_log_dropped_records() { return gate_writer().dropped(); }

void append_gate_record_or_warn(nlohmann::json record) {
  auto path = gate_log_path();
  if (!path) {
    TLOG_WARN(kLogTarget, "[gate-log] failed to append {}: {}", "gate.log", path.error().message());
    return;
  }
  // Encoded by the writer: a whole request body is not turned into text on the caller's thread.
  gate_writer().push(std::move(*path), std::move(record));
}

void write_gate_event(const std::string& event, const std::string& request_id, nlohmann::json payload) {
  append_gate_record_or_warn(build_gate_record(event, request_id, std::move(payload)));
}

void write_gate_chunk_event(const std::string& request_id, std::string_view chunk) {
  auto path = gate_log_path();
  if (!path) {
    TLOG_WARN(kLogTarget, "[gate-log] failed to append {}: {}", "gate.log", path.error().message());
    return;
  }
  gate_writer().push_chunk(std::move(*path),
                           ChunkRecord{std::chrono::system_clock::now(), request_id,
                                       gate_registry().share(request_id), std::string(chunk)});
}

}  // namespace tarvo::llm
