#pragma once
// gate.log: one JSON line per event of every request to the maker's gateway, in the data home's `logs`
// folder. Records carry the context the process-wide registry keeps per request id (url, ids, route), have
// their keys in ascending byte order at every depth, and are encoded and appended with one write each by one
// writer thread that keeps the file open (callers only queue them, so no I/O thread waits for the disk or
// encodes a whole request body), so lines of concurrent requests never interleave. The queue is bounded and
// the file rotated by size.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::llm {

inline constexpr std::int64_t kGateContextMaxAgeMs = 1799999;

struct GateRequestContext {
  std::string provider = "tarvo-v2";
  std::string url;
  std::optional<nlohmann::json> conversation_id;
  std::optional<nlohmann::json> run_id;
  std::optional<nlohmann::json> trace_id;
  std::optional<nlohmann::json> gateway_request_id;
  std::optional<nlohmann::json> response_id;
  std::optional<nlohmann::json> logical_model;
  std::optional<nlohmann::json> route_provider;
  std::optional<nlohmann::json> route_api;
  std::optional<nlohmann::json> route_model;
  std::optional<nlohmann::json> endpoint_id;
  std::int64_t created_at_ms = 0;
  std::string account;  // the account the request was made for ("" for none)
};

struct GateRoute {
  std::optional<nlohmann::json> response_id;
  std::optional<nlohmann::json> logical_model;
  std::optional<nlohmann::json> route_provider;
  std::optional<nlohmann::json> route_api;
  std::optional<nlohmann::json> route_model;
  std::optional<nlohmann::json> endpoint_id;
};

// Request contexts by gate request id. The lock is held only around map operations, never during I/O.
class GateRequestRegistry {
 public:
  // Purges contexts older than kGateContextMaxAgeMs, then stores a new one (replacing the same id).
  void register_request(const std::string& request_id, const std::string& url, const nlohmann::json& body,
                        std::int64_t now_ms);
  void set_gateway_request_id(const std::string& request_id, std::optional<nlohmann::json> value);
  void set_route(const std::string& request_id, GateRoute route);
  void forget(const std::string& request_id);
  std::optional<GateRequestContext> find(const std::string& request_id) const;
  // The context as it is now, shared: a change later replaces the registry's copy, never this one.
  std::shared_ptr<const GateRequestContext> share(const std::string& request_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const GateRequestContext>> contexts_;
};

// The process-wide registry.
GateRequestRegistry& gate_registry();

// "gate-<unix ms>-<seq>", seq counting from 1 in the process.
std::string new_gate_request_id();

// data home / "logs" / "gate.log".
Result<std::filesystem::path> gate_log_path();

void register_gate_request(const std::string& request_id, const std::string& url, const nlohmann::json& body);
void set_gate_gateway_request_id(const std::string& request_id, std::optional<nlohmann::json> value);
void set_gate_route(const std::string& request_id, GateRoute route);
void forget_gate_request(const std::string& request_id);

// ts, event, request_id, the context's members (when registered), then the payload merged in (a payload
// that is not an object goes under "payload").
nlohmann::json build_gate_record(const std::string& event, const std::string& request_id,
                                 nlohmann::json payload);

// Creates the folder, opens for appending, writes the line and its line feed at once.
Status append_gate_record(const std::filesystem::path& path, const nlohmann::json& record);

// Builds and queues for the writer; a failure only warns "[gate-log] failed to append <path>: <error>".
void write_gate_event(const std::string& event, const std::string& request_id, nlohmann::json payload);
// "gateway.response_chunk" for one chunk of a streamed answer (its payload is gate_chunk_summary's). The
// caller copies the chunk and shares the request's context as it is now; the writer thread summarises the
// chunk and assembles the record, so a stream's reader (the thread that goes on to write the event
// sockets' frames) spends no time per chunk on its record.
void write_gate_chunk_event(const std::string& request_id, std::string_view chunk);
// Queues an already built record with the same warning on failure.
void append_gate_record_or_warn(nlohmann::json record);

// How much the writer holds and keeps. A record that does not fit in the queue is dropped with a warning
// ("[gate-log] queue full, ...", then "[gate-log] dropped <n> records ..." once the writer catches up); a
// file that would pass `rotate_bytes` becomes gate.log.1 (older ones move up, `kept_generations` are kept).
struct GateLogLimits {
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  std::size_t max_queued_records = 16 * 1024;
  std::uint64_t rotate_bytes = 20 * 1024 * 1024;
  int kept_generations = 3;
};
void set_gate_log_limits(GateLogLimits limits);
GateLogLimits gate_log_limits();
// Records dropped since the process started.
std::uint64_t gate_log_dropped_records();
// Waits until every record queued so far is written (or has failed with its warning). Blocks: for tests
// and shutdown, never from a coroutine.
void flush_gate_log();

}  // namespace tarvo::llm
