#pragma once
// The one client of the cloud-storage API (the tenant service's /v1/cloud-storage resources): the session a
// unit of work captures for one signed-in account, the path rules, the bearer key and device headers, the
// single repeat after a refused key, and the reading of answers and of the error envelope.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_error.h"
#include "net/http_message.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::net {
class HttpClient;
}
namespace tarvo::llm {
class SessionKeySource;
}

namespace tarvo::server::cloud_storage {

inline constexpr std::string_view kApiRoot = "/v1/cloud-storage";
inline constexpr std::string_view kInvalidPathText = "云端存储请求路径无效";
inline constexpr std::string_view kAccountChangedText = "账号已切换，已取消旧账号的云同步请求";
inline constexpr std::string_view kFallbackErrorText = "云端存储请求失败";
inline constexpr std::string_view kDeviceModel = "Linux 电脑";
// A 2xx answer whose body is not what the step reads (not JSON, cut short, a member missing or of
// another type): what the user reads, the raw detail kept behind it.
inline constexpr std::string_view kUnreadableAnswerText = "云端返回了无法识别的内容，请稍后重试";

// A non-2xx answer of the cloud-storage service.
struct GatewayHttpError {
  std::uint16_t status = 0;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> request_id;
  // message + "（HTTP " + status + "）"
  std::string text() const;
  bool operator==(const GatewayHttpError&) const = default;
};
using CloudStorageHttpError = GatewayHttpError;

// What a cloud-storage call fails with: the service's answer, or any other failure (transport, path,
// account, session key, local file work). `error` always holds the text form.
struct CloudError {
  Error error;
  std::optional<GatewayHttpError> gateway;
  // The cloud could not be reached (connect, send, receive): a network fault, not an answer.
  bool unreachable = false;
  // The session key could not be had or renewed: no request of this session can succeed.
  bool session_fault = false;
  // The cloud answered 2xx with a body the step cannot read: a failure of that step, never an empty
  // listing, a default or a success.
  bool unreadable = false;

  static CloudError from(Error e) { return CloudError{std::move(e), std::nullopt}; }
  static CloudError from_transport(Error e) { return CloudError{std::move(e), std::nullopt, true}; }
  // A failed exchange, judged by what failed (never by its text): a cloud that could not be reached or
  // that broke the connection off is unreachable; the text and its causes are kept for the details.
  static CloudError from_http(const net::HttpError& e) {
    return CloudError{Error(e), std::nullopt, e.is_unreachable()};
  }
  static CloudError from(GatewayHttpError g) {
    Error e(g.text());
    return CloudError{std::move(e), std::move(g)};
  }
  static CloudError message(std::string text) { return from(Error(std::move(text))); }
  // kUnreadableAnswerText with `detail` (what was wrong, and how the body began) as its cause.
  static CloudError unreadable_answer(std::string detail) {
    CloudError out{Error(std::string(kUnreadableAnswerText), Error(std::move(detail))), std::nullopt};
    out.unreadable = true;
    return out;
  }
  const std::string& text() const { return error.message(); }
};

template <class T>
using CloudResult = tl::expected<T, CloudError>;

struct SessionKeyCell;

// One unit of work's tie to one account; copies share the key cell, so a key renewed by one request is
// used by every later request of the same session. Keys are had and renewed through `keys`, bound to the
// session's account: a renewal after that account signed out fails instead of taking the next one's key.
struct CloudStorageSession {
  std::string device_id;
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<SessionKeyCell> key_cell;
  std::shared_ptr<llm::SessionKeySource> keys;
  std::int64_t tenant_id = 0;
  std::int64_t user_id = 0;
};

// Time-outs of a request; tests shorten them.
struct CloudRequestTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{120'000};
  std::chrono::milliseconds read{120'000};
};

// A request ready to send: the client built for it alone and the request.
struct PreparedCloudRequest {
  std::shared_ptr<net::HttpClient> client;
  net::HttpRequest request;
};

// The session of the account signed in now ("未登录" when none).
async::Task<CloudResult<CloudStorageSession>> cloud_storage_session(std::shared_ptr<auth::AuthManager> auth);
// The session of the given account, for work begun for it (a sync cycle's captured account): the account
// changed text when another account, or nobody, is signed in now.
async::Task<CloudResult<CloudStorageSession>> cloud_storage_session_for(
    std::shared_ptr<auth::AuthManager> auth, std::int64_t tenant_id, std::int64_t user_id);
async::Task<CloudResult<void>> ensure_session_account_unchanged(CloudStorageSession session);
// The session's current key (copied under the cell's read lock).
async::Task<std::string> session_key(CloudStorageSession session);

// "/v1/cloud-storage/" + the path without leading "/" (a path already under the root is kept), or the path
// error when the part before "?" holds "\\", "%" or a "."/".." segment.
Result<std::string> normalize_cloud_storage_path(std::string_view path);
// The same rule under another API root, refused with `invalid_text`.
Result<std::string> normalize_cloud_api_path(std::string_view root, std::string_view path,
                                             std::string_view invalid_text);
// Whether the normalised path before "?" is one of the three that carry the device name.
bool carries_device_name(std::string_view normalized_path);

// The bearer key and the device headers every cloud client sends: Authorization, X-Tarvo-Device-Id,
// X-Tarvo-Platform, the device model when given, and X-Tarvo-App-Version.
void add_cloud_device_headers(net::HttpRequest& request, std::string_view session_key,
                              std::string_view device_id,
                              std::optional<std::string_view> device_model = std::nullopt);

// The request with its own client: connect 10 s and, unless streaming, total and read 120 s.
Result<PreparedCloudRequest> prepare_cloud_storage_request(std::string_view session_key,
                                                           std::string_view device_id, net::HttpMethod method,
                                                           std::string_view path, bool streaming);
async::Task<CloudResult<PreparedCloudRequest>> build_cloud_storage_request(CloudStorageSession session,
                                                                           net::HttpMethod method,
                                                                           std::string path);
async::Task<CloudResult<nlohmann::json>> send_cloud_storage_request(CloudStorageSession session,
                                                                    net::HttpMethod method, std::string path,
                                                                    std::optional<nlohmann::json> body);
// The same with a JSON body already written out, for a peer that reads the members in a given order.
async::Task<CloudResult<nlohmann::json>> send_cloud_storage_json_text(CloudStorageSession session,
                                                                      net::HttpMethod method,
                                                                      std::string path,
                                                                      std::string body_text);
// PUT of raw bytes ("application/octet-stream"), with the same repeat after a 401.
async::Task<CloudResult<nlohmann::json>> upload_item_content(CloudStorageSession session, std::string path,
                                                             std::string bytes);
// The same, the bytes of each try made by `bytes_for_try` (0, then 1 for the repeat), so a large body is
// held once: the first try can take the caller's buffer, the repeat reads it again.
async::Task<CloudResult<nlohmann::json>> upload_item_content_made(
    CloudStorageSession session, std::string path, std::function<std::string(int)> bytes_for_try);
async::Task<CloudResult<void>> refresh_cloud_storage_session_key(CloudStorageSession session);

// A 2xx answer's value ("data" unwrapped; 204 and an empty body are null); a body that is not JSON, or is
// cut short, is the unreadable answer. Else the error envelope, whose message is `fallback` when the body
// gives none.
CloudResult<nlohmann::json> decode_cloud_storage_response(const net::HttpResponse& response,
                                                          std::string_view fallback = kFallbackErrorText);
// From the answer head and its whole body.
GatewayHttpError read_cloud_storage_error(const net::HttpResponseHead& head, std::string_view body,
                                          std::string_view fallback = kFallbackErrorText);

// The host name cleaned up (controls removed, trimmed, "localhost" and empty give the fallback, at most
// 100 characters), percent-encoded; computed once per process from gethostname.
const std::string& cloud_storage_device_name();
// The same rule over a given raw name (none: unset).
std::string clean_cloud_storage_device_name(std::optional<std::string_view> raw);

}  // namespace tarvo::server::cloud_storage
