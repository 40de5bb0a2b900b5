#pragma once
// Sending the application log and the telemetry lines to the cloud's diagnostics endpoint: the metrics
// lines read, the log cut into chunks of at most 256 KiB of whole lines, the events in groups of 500, and
// one request per chunk, all chunks of one session under one upload session id. The manual upload (on
// request) and the automatic upload (every 15 minutes) share these pieces.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "net/http_client.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::llm {
class SessionKeySource;
}

namespace tarvo::server::diagnostics {

inline constexpr std::size_t kAppLogChunkBytes = 262'144;
inline constexpr std::size_t kEventsPerChunk = 500;
inline constexpr std::chrono::seconds kChunkRequestLimit{30};
inline constexpr std::string_view kDiagnosticsAccountChangedText = "账号已切换，已取消旧账号的诊断日志上传";
inline constexpr std::string_view kNothingToUploadText =
    "没有可上传的日志（vostrand.log 与 metrics.jsonl 均为空）";

struct ParsedMetrics {
  std::vector<nlohmann::json> events;
  std::vector<std::string> bad_lines;  // "[BAD_METRICS_LINE] " + the line
};

// Lines at line feeds (a "\r" before one dropped; a last line without one counts); blank lines skipped;
// any JSON value is an event, every other line a bad line.
// `event_ends`, when given, gets for each event the byte position just after its line.
ParsedMetrics parse_metrics_jsonl(std::string_view text, std::vector<std::size_t>* event_ends = nullptr);
// The log text with the bad lines after it, each ending with a line feed (one is put before them when the
// log does not end with one).
std::string build_upload_text(std::string log_text, const std::vector<std::string>& bad_lines);
// Whole lines, at most kAppLogChunkBytes each (a longer line is a chunk alone); no empty chunk.
std::vector<std::string> chunk_app_log(std::string_view text);
std::vector<std::vector<nlohmann::json>> group_events(std::vector<nlohmann::json> events);
// Lines at line feeds that hold more than white space.
std::uint64_t count_non_blank_lines(std::string_view text);

struct DiagnosticsChunkRequest {
  std::string report_reason;
  std::string upload_session_id;
  std::uint64_t chunk_index = 0;
  std::uint64_t chunk_total = 0;
  std::string app_log;                 // sent only when not empty
  std::vector<nlohmann::json> events;  // sent only when not empty
};
// Compact, members in the wire's order; events written again with their keys ascending.
std::string diagnostics_chunk_text(const DiagnosticsChunkRequest& request);

// One session's chunks: the log chunks, then the event chunks.
struct DiagnosticsChunks {
  std::vector<std::string> app_log;
  std::vector<std::vector<nlohmann::json>> events;
  std::size_t total() const { return app_log.size() + events.size(); }
};
DiagnosticsChunks diagnostics_chunks(std::string_view log_text, std::string_view metrics_text,
                                     std::size_t* bad_lines = nullptr, std::size_t* events = nullptr);

// The session's own plain client: no device, version or trace headers, `limit` per request.
tl::expected<net::HttpClient, std::string> make_diagnostics_client(
    std::chrono::milliseconds limit = kChunkRequestLimit);

// One POST to <tenant>/v1/diagnostics: the reply's "sls_url" ("" without one), or "上传失败: ..." /
// "上传失败 chunk=<i> 状态=<code> <reason>: <body>".
async::Task<tl::expected<std::string, std::string>> upload_diagnostics_chunk(net::HttpClient client,
                                                                             std::string key,
                                                                             DiagnosticsChunkRequest request);

// Sends the chunks one after another under a new session id, stopping at the first failure. Each chunk's
// key comes from `keys`, bound to the account the upload began for: once it is no longer signed in, the
// next chunk is not sent and the upload fails with kDiagnosticsAccountChangedText.
struct DiagnosticsSession {
  std::string session_id;
  std::uint64_t sent = 0;
  std::string sls_url;  // the first non-empty one
};
async::Task<tl::expected<DiagnosticsSession, std::string>> send_diagnostics_session(
    std::shared_ptr<llm::SessionKeySource> keys, std::string report_reason, DiagnosticsChunks chunks);

// The account signed in now, taken once: its keys, bound to it, and its folder name (whose lines alone, with
// the machine's, go out under those keys).
struct UploadAccount {
  std::shared_ptr<llm::SessionKeySource> keys;
  std::string account;
};
// None when nobody is signed in.
async::Task<std::optional<UploadAccount>> signed_in_account_keys(
    std::shared_ptr<auth::AuthManager> auth);
// A bound key's failure as an upload says it: the account text, or "无法获取登录凭证: ...".
std::string diagnostics_key_failure(const std::string& message);

// The whole file as text; missing, unreadable or not UTF-8 is "".
std::string read_text_or_empty(const std::filesystem::path& path);

// Where the sources lie: the logger's folder (`<log root>/logs`, the daily files) and the telemetry file.
struct DiagnosticsSources {
  std::filesystem::path log_root;  // <profile>/.vostrand
  std::filesystem::path metrics_file;
};
// <profile>/.vostrand, and logs/metrics.jsonl of the registered data home (where the telemetry writes).
DiagnosticsSources default_diagnostics_sources();
// The logger's file of today's UTC day.
std::filesystem::path todays_log_file(
    const std::filesystem::path& log_root,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The manual upload, from the session key to the answer {session_id, chunks_uploaded, chunks_total,
// events_uploaded, app_log_lines_uploaded, bad_metrics_lines, sls_url}; the error is the answer's text.
async::Task<tl::expected<nlohmann::ordered_json, std::string>> upload_diagnostics_logs(
    std::shared_ptr<auth::AuthManager> auth, DiagnosticsSources sources);

}  // namespace tarvo::server::diagnostics
