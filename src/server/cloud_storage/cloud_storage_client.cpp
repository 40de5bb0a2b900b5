/*
 * Sends an account's requests to the cloud storage service and turns the answers into JSON or
 * errors. A session binds one tenant and user to a key source and a shared key cell, so a key
 * renewed through one copy of the session is seen by the others. For each try the account is
 * checked, the key read from the cell, the path normalised, the client and headers built, the
 * request sent and the answer decoded. A first 401 renews the key and repeats the request once.
 * Since the account can change at an await, its ids are compared again at each of these stages
 * instead of being trusted from the session's making.
 */
#include "server/cloud_storage/cloud_storage_client.h"
#include "common/not_signed_in.h"
#include "server/cloud_storage/cloud_answer.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/rw_lock.h"
#include "common/async/task.h"
#include "common/path_text.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/logging_http_trace.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "platform/os_name.h"

namespace tarvo::server::cloud_storage {

using nlohmann::json;

// Sessions are passed by value and share this cell by pointer; that is how a renewal reaches a
// request built later from another copy.
struct SessionKeyCell {
  async::RwLock lock;
  std::string key;  // guarded by `lock`
};

// A message "busy" with status 503 reads "busy（HTTP 503）".
std::string GatewayHttpError::text() const { return message + "（HTTP " + std::to_string(status) + "）"; }

namespace {

CloudError account_changed() { return CloudError::message(std::string(kAccountChangedText)); }

// Only the message text is carried over; `session_fault` marks the failure as one of the login,
// not of the request.
CloudError from_auth(const Error& e) {
  CloudError error = CloudError::from(Error(e.message()));
  error.session_fault = true;
  return error;
}

// A bound key source's failure: the account changed text when its account is no longer signed in, else
// the session's fault as the login gave it.
CloudError from_bound_keys(const Error& e) {
  // The two cases are told apart by the message text alone, so it must arrive here unaltered: with
  // a prefix added, a switched account would be reported as a session fault.
  if (e.message() == llm::kOwnerSignedOutText) return account_changed();
  return from_auth(e);
}

// The part of a path before its first "?".
std::string_view before_query(std::string_view path) {
  // "/a/b?next=/../c" gives "/a/b".
  const auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

}  // namespace

// The ids read here are compared again in cloud_storage_session_for, so a switch between the two
// reads ends as a changed account, not as a session for someone else.
async::Task<CloudResult<CloudStorageSession>> cloud_storage_session(std::shared_ptr<auth::AuthManager> auth) {
  auto first = co_await auth->current_account_ids();
  if (!first) co_return tl::unexpected(CloudError::message(kNotSignedInText));
  co_return co_await cloud_storage_session_for(std::move(auth), first->first, first->second);
}

// Makes a session only while the given account is the one signed in. The key is fetched at once,
// so a login failure shows here and the cell is filled before anyone reads it.
async::Task<CloudResult<CloudStorageSession>> cloud_storage_session_for(
    std::shared_ptr<auth::AuthManager> auth, std::int64_t tenant_id, std::int64_t user_id) {
  // Nobody signed in now is a switch too: the work was begun for an account that is gone.
  auto now = co_await auth->current_account_ids();
  if (!now || now->first != tenant_id || now->second != user_id) co_return tl::unexpected(account_changed());
  CloudStorageSession session;
  session.keys = llm::account_session_keys(auth, tenant_id, user_id);
  auto key = co_await session.keys->get_session_key();
  if (!key) co_return tl::unexpected(from_bound_keys(key.error()));
  session.device_id = auth->device_id();
  session.auth = auth;
  session.key_cell = std::make_shared<SessionKeyCell>();
  session.key_cell->key = std::move(*key);
  session.tenant_id = tenant_id;
  session.user_id = user_id;
  co_return session;
}

// Compares both ids, and nobody signed in counts as a change. The answer holds only for the moment
// of the check, so callers ask again after awaiting anything that takes time.
async::Task<CloudResult<void>> ensure_session_account_unchanged(CloudStorageSession session) {
  auto now = co_await session.auth->current_account_ids();
  if (!now || now->first != session.tenant_id || now->second != session.user_id)
    co_return tl::unexpected(account_changed());
  co_return CloudResult<void>{};
}

// Returns a copy made while the read guard is held, so a renewal writing the cell cannot change
// the text under the reader.
async::Task<std::string> session_key(CloudStorageSession session) {
  auto guard = co_await session.key_cell->lock.read();
  co_return session.key_cell->key;
}

// Puts a path under `root_text` and refuses what could lead out of it. With root "/r", the paths
// "/r/items" and "/r?x=1" stay as they are, "items" and "//items" become "/r/items", and an empty
// path becomes "/r/".
Result<std::string> normalize_cloud_api_path(std::string_view root_text, std::string_view path,
                                             std::string_view invalid_text) {
  std::string normalized;
  const std::string root(root_text);
  // The "/" or "?" after the root is part of the test: with root "/r", "/rest" is not under it and
  // becomes "/r/rest".
  if (path == root || path.starts_with(root + "/") || path.starts_with(root + "?")) {
    normalized = std::string(path);
  } else {
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    normalized = root + "/" + std::string(path.substr(start));
  }
  // Only the part before the query is tested, so a query may hold percent escapes. In the path
  // they are refused altogether, because "%2e%2e" would otherwise pass the segment test below as
  // an ordinary name.
  const std::string_view head = before_query(normalized);
  if (head.find('\\') != std::string_view::npos || head.find('%') != std::string_view::npos)
    return fail(std::string(invalid_text));
  std::size_t at = 0;
  // `<=` lets the last segment be examined even when it is empty; then `at` becomes size + 1 and
  // the loop ends. "/r/.." splits into "", "r" and "..", and the third is refused. Empty segments
  // are allowed.
  while (at <= head.size()) {
    auto slash = head.find('/', at);
    if (slash == std::string_view::npos) slash = head.size();
    const auto segment = head.substr(at, slash - at);
    if (segment == "." || segment == "..") return fail(std::string(invalid_text));
    at = slash + 1;
  }
  return normalized;
}

Result<std::string> normalize_cloud_storage_path(std::string_view path) {
  return normalize_cloud_api_path(kApiRoot, path, kInvalidPathText);
}

// Expects a path already normalised: the match is exact once the query is cut off, so a bare
// "uploads/init" or a trailing slash does not count.
bool carries_device_name(std::string_view normalized_path) {
  const auto head = before_query(normalized_path);
  return head == "/v1/cloud-storage/uploads/init" || head == "/v1/cloud-storage/devices/touch" ||
         head == "/v1/cloud-storage/execution-leases";
}

// Without a `device_model` its header is left out, not sent empty.
void add_cloud_device_headers(net::HttpRequest& request, std::string_view key, std::string_view device_id,
                              std::optional<std::string_view> device_model) {
  // Authorization is masked wherever headers are logged (net::is_sensitive_header).
  request.headers.add("Authorization", "Bearer " + std::string(key));
  request.headers.add("X-Tarvo-Device-Id", std::string(device_id));
  request.headers.add("X-Tarvo-Platform", std::string(platform::kOsName));
  if (device_model) request.headers.add("X-Tarvo-Device-Model", std::string(*device_model));
  request.headers.add("X-Tarvo-App-Version", std::string(kProgramVersion));
}

// Awaits nothing and does not look at the account; build_cloud_storage_request does that first. A
// bad path fails here, before any client is built.
Result<PreparedCloudRequest> prepare_cloud_storage_request(std::string_view key, std::string_view device_id,
                                                           net::HttpMethod method, std::string_view path,
                                                           bool streaming) {
  auto normalized = normalize_cloud_storage_path(path);
  if (!normalized) return fail(normalized.error());
  const std::string url = auth::resolve_cloud_base_urls(is_beta_version()).tenant + *normalized;

  net::HttpClientOptions options;
  const CloudRequestTimeouts limits;
  options.connect_timeout = limits.connect;
  // A streamed body may rightly take longer than any fixed total, so only the connect timeout is
  // set for it here; the deadlines for its head and chunks are up to the caller.
  if (!streaming) {
    options.timeout = limits.total;
    options.idle_timeout = limits.read;
  } else {
    // A few large buffers of read-ahead, so the connection keeps receiving while one is written out.
    options.stream_buffer_bytes = 4u << 20;
    options.batch_receives = true;
  }
  auto built = net::HttpClient::build(options);
  if (!built) return fail("cloud-storage HTTP client configuration must be valid");
  PreparedCloudRequest prepared;
  // The client is shared so that a response whose body is still being read can keep it alive after
  // this request is handed over.
  prepared.client = std::make_shared<net::HttpClient>(logging::build_traced_http_client(*built));

  net::HttpRequest request = net::HttpRequest::make(method, url);
  add_cloud_device_headers(request, key, device_id, kDeviceModel);
  if (carries_device_name(*normalized))
    request.headers.add("X-Tarvo-Device-Name", cloud_storage_device_name());
  prepared.request = std::move(request);
  return prepared;
}

// The account is checked before the key is read, so a session left over from a switched account
// fails without its key going out.
async::Task<CloudResult<PreparedCloudRequest>> build_cloud_storage_request(CloudStorageSession session,
                                                                           net::HttpMethod method,
                                                                           std::string path) {
  auto same = co_await ensure_session_account_unchanged(session);
  if (!same) co_return tl::unexpected(same.error());
  const std::string key = co_await session_key(session);
  auto prepared = prepare_cloud_storage_request(key, session.device_id, method, path, false);
  if (!prepared) co_return tl::unexpected(CloudError::from(prepared.error()));
  co_return std::move(*prepared);
}

// Replaces the key in the shared cell. On any failure the cell keeps its former key.
async::Task<CloudResult<void>> refresh_cloud_storage_session_key(CloudStorageSession session) {
  auto before = co_await ensure_session_account_unchanged(session);
  if (!before) co_return before;
  // A session made by hand (tests) has no bound keys: it is bound here, to its own account.
  auto keys = session.keys ? session.keys
                           : llm::account_session_keys(session.auth, session.tenant_id, session.user_id);
  // The refused key is dropped before a new one is asked for; the other way round, the refused one
  // could come back.
  co_await keys->invalidate_session_key();
  auto key = co_await keys->get_session_key();
  if (!key) co_return tl::unexpected(from_bound_keys(key.error()));
  // Fetching the key can take long enough for the account to change, so the check is repeated
  // before the new key is stored.
  auto after = co_await ensure_session_account_unchanged(session);
  if (!after) co_return after;
  // The write lock is taken only now, with the new key in hand, so readers in session_key are not
  // held up while the key is fetched.
  auto guard = co_await session.key_cell->lock.write();
  session.key_cell->key = std::move(*key);
  co_return CloudResult<void>{};
}

namespace {

// One request built and sent, and after a 401 one renewal and one repeat; `body` sets the body of each try.
template <class SetBody>
async::Task<CloudResult<nlohmann::json>> send_with_one_renewal(CloudStorageSession session,
                                                               net::HttpMethod method, std::string path,
                                                               SetBody set_body) {
  // At most two sends: attempt 0 answered 401 renews and goes round again; attempt 1 answered 401
  // falls through to the decoder and becomes an error like other statuses.
  for (int attempt = 0;; ++attempt) {
    // The request is built anew for each try: the first was moved into the send, and only a new
    // one carries the renewed key from the cell.
    auto prepared = co_await build_cloud_storage_request(session, method, path);
    if (!prepared) co_return tl::unexpected(prepared.error());
    set_body(prepared->request, attempt);
    auto answer = co_await net::async_send(*prepared->client, std::move(prepared->request));
    // A transport failure is returned at once and never repeated here; only a 401 leads to a
    // second send.
    if (!answer) co_return tl::unexpected(CloudError::from_http(answer.error()));
    if (answer->status() == 401 && attempt == 0) {
      auto renewed = co_await refresh_cloud_storage_session_key(session);
      if (!renewed) co_return tl::unexpected(renewed.error());
      continue;
    }
    co_return decode_cloud_storage_response(*answer);
  }
}

}  // namespace

// The body is turned into text once, before the first try, so both tries send the same bytes. No
// body differs from a JSON null, which is sent as "null".
async::Task<CloudResult<nlohmann::json>> send_cloud_storage_request(CloudStorageSession session,
                                                                    net::HttpMethod method, std::string path,
                                                                    std::optional<nlohmann::json> body) {
  std::optional<std::string> text;
  if (body) text = body->dump();
  auto set_body = [text](net::HttpRequest& request, int) {
    if (text) request.json(*text);
  };
  co_return co_await send_with_one_renewal(std::move(session), method, std::move(path), set_body);
}

// The text is sent as given, without being parsed, so it must already be valid JSON.
async::Task<CloudResult<nlohmann::json>> send_cloud_storage_json_text(CloudStorageSession session,
                                                                      net::HttpMethod method,
                                                                      std::string path,
                                                                      std::string body_text) {
  auto set_body = [text = std::move(body_text)](net::HttpRequest& request, int) { request.json(text); };
  co_return co_await send_with_one_renewal(std::move(session), method, std::move(path), set_body);
}

async::Task<CloudResult<nlohmann::json>> upload_item_content(CloudStorageSession session, std::string path,
                                                             std::string bytes) {
  // The first try sends a copy, so the caller's buffer is still there for the repeat after a 401.
  auto shared = std::make_shared<std::string>(std::move(bytes));
  // The lambda holds a pointer, so copying it does not copy the bytes. The second try empties the
  // buffer, which is right only because send_with_one_renewal never makes a third.
  auto set_body = [shared](net::HttpRequest& request, int attempt) {
    request.bytes(attempt == 0 ? *shared : std::move(*shared), "application/octet-stream");
  };
  co_return co_await send_with_one_renewal(std::move(session), net::HttpMethod::put, std::move(path),
                                           set_body);
}

// `bytes_for_try` is called with 0 and, after a renewal, with 1. It must produce the whole body
// each time, since nothing is kept from the first try.
async::Task<CloudResult<nlohmann::json>> upload_item_content_made(
    CloudStorageSession session, std::string path, std::function<std::string(int)> bytes_for_try) {
  auto set_body = [make = std::move(bytes_for_try)](net::HttpRequest& request, int attempt) {
    request.bytes(make(attempt), "application/octet-stream");
  };
  co_return co_await send_with_one_renewal(std::move(session), net::HttpMethod::put, std::move(path),
                                           set_body);
}

// The status is judged before the body, so an error answer is never read as data.
// {"data":{"id":7}} gives {"id":7}, while [1,2] or an object without "data" is returned whole.
CloudResult<nlohmann::json> decode_cloud_storage_response(const net::HttpResponse& response,
                                                          std::string_view fallback) {
  if (response.status() == 204) return json(nullptr);
  if (!response.is_success())
    return tl::unexpected(CloudError::from(read_cloud_storage_error(response.head, response.body, fallback)));
  // An empty body says nothing, as a 204 does; a body that does not parse is no answer of the service
  // (a portal page, a proxy's notice, a body cut short) and is never taken for an empty one.
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return json(nullptr);
  // With `false` as the third argument the parser throws nothing and returns a discarded value for
  // malformed text.
  json value = json::parse(response.body, nullptr, false);
  if (value.is_discarded())
    return tl::unexpected(CloudError::unreadable_answer(
        describe_unreadable_body(response.body, response.headers().get("Content-Type").value_or(""))));
  if (value.is_object()) {
    auto it = value.find("data");
    if (it != value.end()) return json(std::move(*it));
  }
  return value;
}

// Always yields an error, however poor the body: the status is kept, and fields that cannot be
// read stay empty or take the fallback.
GatewayHttpError read_cloud_storage_error(const net::HttpResponseHead& head, std::string_view body,
                                          std::string_view fallback) {
  GatewayHttpError error;
  error.status = static_cast<std::uint16_t>(head.status);
  if (auto id = head.headers.get("X-Zuvon-Request-ID"); id && unicode::visible_ascii_or_tab(*id))
    error.request_id = *id;
  json value = json::parse(body, nullptr, false);
  // With null in place of an unparsable body, the lookups below find nothing and the message
  // becomes `fallback`.
  if (value.is_discarded()) value = nullptr;
  const json* found = nullptr;
  // Presence decides, not type: "type" is consulted only when "code" is absent, and a code that is
  // not a string leaves `error.code` empty.
  if (value.contains(json::json_pointer("/error/code"))) {
    found = &value.at(json::json_pointer("/error/code"));
  } else if (value.contains(json::json_pointer("/error/type"))) {
    found = &value.at(json::json_pointer("/error/type"));
  }
  if (found && found->is_string()) error.code = found->get<std::string>();
  const auto message_ptr = json::json_pointer("/error/message");
  if (value.contains(message_ptr) && value.at(message_ptr).is_string()) {
    error.message = value.at(message_ptr).get<std::string>();
  } else if (!value.contains(message_ptr) && value.is_object() && value.contains("error") &&
             value["error"].is_string()) {
    error.message = value["error"].get<std::string>();
  } else {
    error.message = std::string(fallback);
  }
  return error;
}

// Control characters are dropped first, then the ends trimmed, then the length cut, so the limit
// counts only what is kept. A missing name, invalid UTF-8, an empty result or a localhost name
// gives kDeviceModel.
std::string clean_cloud_storage_device_name(std::optional<std::string_view> raw) {
  std::string chosen(kDeviceModel);
  if (raw && unicode::is_valid_utf8(*raw)) {
    std::string kept;
    std::size_t pos = 0;
    while (pos < raw->size()) {
      const std::size_t start = pos;
      const char32_t c = unicode::next_scalar(*raw, pos);
      // Drops the C0 controls, DEL and the C1 controls. `pos` has already moved past the
      // character, so `continue` cannot loop on it.
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
      kept.append(raw->substr(start, pos - start));
    }
    const std::string trimmed(unicode::trim(kept));
    std::string lower;
    // The lowered copy serves only the comparison, so "LocalHost" is refused but "MyPC" keeps its
    // case.
    for (char c : trimmed) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!trimmed.empty() && lower != "localhost" && lower != "localhost.localdomain") {
      std::string first;
      std::size_t at = 0, count = 0;
      // Counts whole characters, not bytes, so a multi-byte one is never split: 100 characters of
      // three bytes each keep all 300 bytes.
      while (at < trimmed.size() && count < 100) {
        const std::size_t start = at;
        (void)unicode::next_scalar(trimmed, at);
        first.append(trimmed, start, at - start);
        ++count;
      }
      chosen = std::move(first);
    }
  }
  return percent_encode_segment(chosen);
}

// Computed on the first call and kept for the life of the process, so the reference stays valid
// and a later change of host name is not noticed.
const std::string& cloud_storage_device_name() {
  static const std::string name = [] {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return clean_cloud_storage_device_name(std::nullopt);
    // POSIX does not say whether a truncated name ends in a null, and the string_view below needs
    // one to find its length.
    buffer[HOST_NAME_MAX] = '\0';
    return clean_cloud_storage_device_name(std::string_view(buffer));
  }();
  return name;
}

}  // namespace tarvo::server::cloud_storage
