/*
 * Turns log and telemetry text into numbered JSON requests and posts them one at a time. Text goes
 * through parsing, where unreadable telemetry lines are moved into the log text, then through
 * cutting and grouping into a DiagnosticsChunks, which send_diagnostics_session flattens into
 * requests and sends in order. The manual upload at the end ties these steps together: account and
 * key first, then file reading on a blocking worker, then the session. Failures travel as
 * tl::expected error texts up to the caller, and no step retries.
 */
#include "server/diagnostics/diagnostics_upload.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/log_account.h"
#include "logging/log_redact.h"
#include "logging/log_writer.h"
#include "logging/logging.h"
#include "logging/secret_values.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "platform/known_folders.h"
#include "platform/os_name.h"
#include "storage/current_user_storage.h"
#include "storage/tarvo_home.h"

namespace tarvo::server::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "app_lib::diagnostics";
constexpr std::string_view kBadLinePrefix = "[BAD_METRICS_LINE] ";
// Milliseconds in a UTC day, 24 * 60 * 60 * 1000, the divisor that turns a clock time into a day
// number.
constexpr std::int64_t kMsPerDay = 86'400'000;

// The text cut after each line feed; the last piece is the rest when it has none.
template <class F>
void for_each_piece(std::string_view text, F f) {
  // The pieces are views into `text` and keep their line feed, so put together they give back
  // every byte. "a\nb" yields "a\n" and "b"; "a\n" yields just "a\n", with no empty piece after
  // it; empty text yields none.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    f(text.substr(start, end - start));
    start = end;
  }
}

// The line feed goes first, then one carriage return, so "x\r\n" becomes "x". A last line without
// a line feed still loses a trailing "\r".
std::string_view without_line_end(std::string_view piece) {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

bool blank(std::string_view line) { return unicode::trim(line).empty(); }

}  // namespace

// Bad lines are kept as text instead of being dropped, so that build_upload_text can send them
// with the log. Blank lines land in neither list.
ParsedMetrics parse_metrics_jsonl(std::string_view text, std::vector<std::size_t>* event_ends) {
  ParsedMetrics out;
  for_each_piece(text, [&](std::string_view piece) {
    const std::string_view line = without_line_end(piece);
    if (blank(line)) return;
    // With exceptions turned off, a malformed line gives a discarded value, so one broken line
    // does not end the loop.
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded()) {
      out.bad_lines.push_back(std::string(kBadLinePrefix) + std::string(line));
    } else {
      out.events.push_back(std::move(value));
      // The piece is a view into `text`, so the pointer difference is a byte offset that counts
      // the line feed. For "{}\n\nx\n5" the events are {} and 5 and the ends 3 and 7: blank and
      // bad lines push nothing, which keeps this list parallel to `events`.
      if (event_ends)
        event_ends->push_back(static_cast<std::size_t>(piece.data() + piece.size() - text.data()));
    }
  });
  return out;
}

std::string build_upload_text(std::string log_text, const std::vector<std::string>& bad_lines) {
  if (bad_lines.empty()) return log_text;
  // Without this line feed the first bad line would run on from an unfinished last log line, and
  // both would be read as one.
  if (!log_text.empty() && log_text.back() != '\n') log_text += '\n';
  for (const auto& line : bad_lines) {
    log_text += line;
    log_text += '\n';
  }
  return log_text;
}

// Lines are gathered in `current` until the next one would pass the limit. Lines of 200,000 and
// 62,144 bytes fill a chunk to exactly 262,144; one more byte starts the next. Sizes are those of
// the raw text, before masking and JSON escaping, so a request body can be larger.
std::vector<std::string> chunk_app_log(std::string_view text) {
  std::vector<std::string> chunks;
  std::string current;
  for_each_piece(text, [&](std::string_view piece) {
    if (piece.size() > kAppLogChunkBytes) {
      // What was gathered so far is flushed before the oversized line, otherwise the chunks would
      // leave the log's order.
      if (!current.empty()) chunks.push_back(std::exchange(current, {}));
      chunks.emplace_back(piece);
    } else if (current.size() + piece.size() > kAppLogChunkBytes) {
      // `current` cannot be empty here: the piece alone fits the limit, so only earlier text can
      // push the sum over it.
      chunks.push_back(std::exchange(current, std::string(piece)));
    } else {
      current.append(piece);
    }
  });
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// Keeps the order and moves the events out. 1,200 events give groups of 500, 500 and 200; no
// events give no group.
std::vector<std::vector<json>> group_events(std::vector<json> events) {
  std::vector<std::vector<json>> groups;
  for (std::size_t i = 0; i < events.size(); i += kEventsPerChunk) {
    const std::size_t end = std::min(events.size(), i + kEventsPerChunk);
    groups.emplace_back(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return groups;
}

std::uint64_t count_non_blank_lines(std::string_view text) {
  std::uint64_t n = 0;
  for_each_piece(text, [&](std::string_view piece) { n += blank(without_line_end(piece)) ? 0 : 1; });
  return n;
}

// The order of the assignments is the order on the wire, since ordered_json keeps insertion order.
// The log text is masked before it is put in the body, and the finished body is masked once more
// as a whole, which also covers the events. Invalid UTF-8 is replaced while dumping instead of
// throwing.
std::string diagnostics_chunk_text(const DiagnosticsChunkRequest& r) {
  ordered_json body = ordered_json::object();
  body["client_version"] = std::string(kProgramVersion);
  body["os"] = std::string(platform::kOsName);
  body["report_reason"] = r.report_reason;
  body["upload_session_id"] = r.upload_session_id;
  body["chunk_index"] = r.chunk_index;
  body["chunk_total"] = r.chunk_total;
  // The log files may hold lines written before the redactor knew a form: masked again on the way out.
  if (!r.app_log.empty()) body["app_log"] = logging::redact::redact_secrets(r.app_log);
  if (!r.events.empty()) {
    ordered_json events = ordered_json::array();
    // Plain json values keep their keys ascending when written again.
    for (const auto& e : r.events) events.push_back(ordered_json::parse(e.dump()));
    body["events"] = std::move(events);
  }
  // No secret the program holds leaves the machine, in whatever spelling a line or an event carries it.
  return logging::redact::mask_remembered_secrets(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

DiagnosticsChunks diagnostics_chunks(std::string_view log_text, std::string_view metrics_text,
                                     std::size_t* bad_lines, std::size_t* events) {
  // The counts are taken before the events are moved into groups, since afterwards the list no
  // longer holds them.
  ParsedMetrics metrics = parse_metrics_jsonl(metrics_text);
  if (bad_lines) *bad_lines = metrics.bad_lines.size();
  if (events) *events = metrics.events.size();
  DiagnosticsChunks out;
  out.app_log = chunk_app_log(build_upload_text(std::string(log_text), metrics.bad_lines));
  out.events = group_events(std::move(metrics.events));
  return out;
}

tl::expected<net::HttpClient, std::string> make_diagnostics_client(std::chrono::milliseconds limit) {
  net::HttpClientOptions options;
  options.timeout = limit;
  auto client = net::HttpClient::build(options);
  if (!client) return tl::unexpected("初始化 HTTP 客户端失败: " + client.error().message());
  return std::move(*client);
}

// The parameters are taken by value because the coroutine suspends during the send and must own
// what it uses.
async::Task<tl::expected<std::string, std::string>> upload_diagnostics_chunk(
    net::HttpClient client, std::string key, DiagnosticsChunkRequest request) {
  const std::string url = auth::resolve_cloud_base_urls(is_beta_version()).tenant + "/v1/diagnostics";
  auto http = net::HttpRequest::post(url);
  // Authorization is masked wherever headers are logged.
  http.headers.add("Authorization", "Bearer " + key);
  http.json(diagnostics_chunk_text(request));
  auto answer = co_await net::async_send(std::move(client), std::move(http));
  if (!answer) co_return tl::unexpected("上传失败: " + answer.error().full_text());
  const std::string body = answer->text();
  const int status = answer->status();
  // The status alone decides success. Any code outside 200 to 299 is an error that carries the
  // chunk's index and the reply body.
  if (status < 200 || status > 299)
    co_return tl::unexpected("上传失败 chunk=" + std::to_string(request.chunk_index) +
                             " 状态=" + std::to_string(status) + " " +
                             std::string(net::reason_phrase(status)) + ": " + body);
  // A 2xx reply that is not JSON, not an object or has no string under "sls_url" still counts as
  // sent, with an empty result.
  json reply = json::parse(body, nullptr, false);
  if (reply.is_object()) {
    auto it = reply.find("sls_url");
    if (it != reply.end() && it->is_string()) co_return it->get<std::string>();
  }
  co_return std::string();
}

async::Task<std::optional<UploadAccount>> signed_in_account_keys(std::shared_ptr<auth::AuthManager> auth) {
  if (!auth) co_return std::nullopt;
  auto ids = co_await auth->current_account_ids();
  if (!ids) co_return std::nullopt;
  UploadAccount out;
  // Folder name and keys come from the same pair of ids, so the lines picked later and the key
  // they go out under belong to one account.
  out.account = storage::user_folder_name(storage::UserKey{ids->first, ids->second});
  out.keys = llm::account_session_keys(std::move(auth), ids->first, ids->second);
  co_return out;
}

// The failure is recognised by comparing its text with kOwnerSignedOutText, so a caller must pass
// the message unchanged, without a prefix.
std::string diagnostics_key_failure(const std::string& message) {
  if (message == llm::kOwnerSignedOutText) return std::string(kDiagnosticsAccountChangedText);
  return "无法获取登录凭证: " + message;
}

// Log chunks and event groups share one run of indexes: two log chunks and one group go out as 0,
// 1 and 2 with a total of 3. With no chunks nothing is sent and the session returns with `sent` at
// 0. On a failure only the error text comes back, not how many chunks had already gone out.
async::Task<tl::expected<DiagnosticsSession, std::string>> send_diagnostics_session(
    std::shared_ptr<llm::SessionKeySource> keys, std::string report_reason, DiagnosticsChunks chunks) {
  auto client = make_diagnostics_client();
  if (!client) co_return tl::unexpected(client.error());
  DiagnosticsSession session;
  session.session_id = new_uuid_v4_text();
  const std::uint64_t total = chunks.total();
  std::vector<DiagnosticsChunkRequest> requests;
  for (auto& text : chunks.app_log) {
    DiagnosticsChunkRequest r;
    r.app_log = std::move(text);
    requests.push_back(std::move(r));
  }
  for (auto& group : chunks.events) {
    DiagnosticsChunkRequest r;
    r.events = std::move(group);
    requests.push_back(std::move(r));
  }
  for (auto& request : requests) {
    request.report_reason = report_reason;
    request.upload_session_id = session.session_id;
    // `sent` grows only after a success, so it is both the count so far and the zero-based index
    // of the next chunk.
    request.chunk_index = session.sent;
    request.chunk_total = total;
    // Asked again for every chunk: a sign-out or a switch since the last one stops the upload here.
    auto key = co_await keys->get_session_key();
    if (!key) co_return tl::unexpected(diagnostics_key_failure(key.error().message()));
    auto sent = co_await upload_diagnostics_chunk(*client, std::move(*key), std::move(request));
    if (!sent) co_return tl::unexpected(sent.error());
    ++session.sent;
    if (session.sls_url.empty() && !sent->empty()) session.sls_url = *sent;
  }
  co_return session;
}

std::string read_text_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // One read of the size found, then whatever was appended since.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // When the size cannot be had, the buffer starts empty and the append below reads the whole
  // file.
  std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Fewer bytes than the size found may arrive if the file shrank; the unread zero bytes are cut
  // off.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return {};
  in.clear();
  text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // One malformed sequence empties the whole result, not just its line.
  if (in.bad() || !unicode::is_valid_utf8(text)) return {};
  return text;
}

DiagnosticsSources default_diagnostics_sources() {
  DiagnosticsSources out;
  out.log_root = platform::user_profile_dir() / ".vostrand";
  out.metrics_file = storage::registered_data_home_dir() / "logs" / "metrics.jsonl";
  return out;
}

fs::path todays_log_file(const fs::path& log_root, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds down for times before 1970 too, where plain division would round toward zero: -1 ms
  // gives day -1, not 0, and -86,400,000 ms also gives -1.
  const std::int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  return log_root / "logs" / logging::daily_log_file_name(day);
}

async::Task<tl::expected<ordered_json, std::string>> upload_diagnostics_logs(
    std::shared_ptr<auth::AuthManager> auth, DiagnosticsSources sources) {
  if (!auth) co_return tl::unexpected(std::string("无法获取登录凭证: 未登录"));
  // The account is taken once: its key and its lines, whoever signs in while the upload is on its way.
  auto owner = co_await signed_in_account_keys(auth);
  if (!owner || !owner->keys) co_return tl::unexpected(std::string("无法获取登录凭证: 未登录"));
  auto keys = owner->keys;
  const std::string account = owner->account;
  // A key is had first, so a login that cannot give one is told before anything is read.
  auto key = co_await keys->get_session_key();
  // This key is only a check and is not passed on; send_diagnostics_session asks for its own
  // before each chunk.
  if (!key) co_return tl::unexpected(diagnostics_key_failure(key.error().message()));

  // Read whole and cut, off the I/O thread.
  struct Prepared {
    DiagnosticsChunks chunks;
    std::size_t bad_lines = 0;
    std::size_t events = 0;
    std::uint64_t log_lines = 0;
  };
  // Only the lines of this account and of no account go out under its key.
  auto prepare = [sources, account] {
    // The lambda owns copies of the sources and the account, and touches nothing else of the
    // coroutine while it runs on another thread.
    Prepared p;
    const std::string log_text =
        logging::keep_log_lines_for_account(read_text_or_empty(todays_log_file(sources.log_root)), account);
    const std::string metrics_text =
        logging::keep_json_lines_for_account(read_text_or_empty(sources.metrics_file), account);
    p.chunks = diagnostics_chunks(log_text, metrics_text, &p.bad_lines, &p.events);
    // Counted on the filtered log before bad metrics lines are added, so those show up only in
    // `bad_metrics_lines`.
    p.log_lines = count_non_blank_lines(log_text);
    return p;
  };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared) co_return tl::unexpected(prepared.error().message());
  // Taken before the chunks are moved into the session, since it is needed again for the answer.
  const std::uint64_t total = prepared->chunks.total();
  if (total == 0) co_return tl::unexpected(std::string(kNothingToUploadText));

  auto session = co_await send_diagnostics_session(keys, "user_upload", std::move(prepared->chunks));
  if (!session) co_return tl::unexpected(session.error());
  if (!session->sls_url.empty())
    TLOG_INFO(kTarget, "[diagnostics] upload complete session={} sls_url={}", session->session_id,
              session->sls_url);
  // Reached only when every chunk went out, so `chunks_uploaded` equals `chunks_total` here.
  ordered_json out = ordered_json::object();
  out["session_id"] = session->session_id;
  out["chunks_uploaded"] = session->sent;
  out["chunks_total"] = total;
  out["events_uploaded"] = prepared->events;
  out["app_log_lines_uploaded"] = prepared->log_lines;
  out["bad_metrics_lines"] = prepared->bad_lines;
  out["sls_url"] = session->sls_url;
  co_return out;
}

}  // namespace tarvo::server::diagnostics
