#pragma once
// Requests and answers of the HTTP client (net/http_client.h). Plain values: build a request, hand it to
// the client, read the answer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cancel_token.h"
#include "net/http_error.h"
#include "net/http_headers.h"

namespace tarvo::net {

enum class HttpMethod { get, head, post, put, patch, del, options };
std::string_view method_name(HttpMethod m);

// A body sent as one block of bytes (JSON, raw, form-encoded).
struct BytesBody {
  std::string data;
  std::string content_type;  // empty: no Content-Type is sent
};

// One part of a multipart/form-data body: a text field, or a file given by its bytes or by a path.
struct MultipartPart {
  std::string name;
  std::string value;                     // the text, or the file's bytes when `path` is empty
  std::optional<std::string> file_name;  // set for a file part
  std::string content_type;              // a file part's type; empty: none sent
  std::filesystem::path path;            // a file part read from disk
};

struct MultipartBody {
  std::vector<MultipartPart> parts;
  MultipartBody& text(std::string name, std::string value);
  MultipartBody& file(std::string name, std::string file_name, std::string content_type, std::string bytes);
  MultipartBody& file_from_path(std::string name, std::string file_name, std::string content_type,
                                std::filesystem::path path);
};

// Sent (uploaded, transferred) and total byte counts of a streamed body.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A body streamed from a file with a fixed Content-Length; `on_chunk` runs after each chunk is handed to
// the connection (on the client's transfer thread: keep it short).
struct FileBody {
  std::filesystem::path path;
  std::uint64_t content_length = 0;
  std::string content_type;
  ProgressFn on_chunk;
};

using HttpBody = std::variant<std::monostate, BytesBody, MultipartBody, FileBody>;

// Holds a request's last body byte back until `go` runs: called (on the client's transfer thread: keep it
// short, hand the work off) once every other byte of the body is with the connection. A peer cannot act on
// a request it has not wholly received, so what must be on record before the peer acts is written here, as
// late as it can be and still before.
using LastByteGate = std::function<void(std::function<void()> go)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HttpHeaders headers;
  HttpBody body;

  // Per-request limits; unset ones fall back to the client's options.
  std::optional<std::chrono::milliseconds> timeout;       // the whole exchange, body included
  std::optional<std::chrono::milliseconds> head_timeout;  // from start until the answer head is complete
  std::optional<std::chrono::milliseconds> idle_timeout;  // longest wait for the next body chunk
  std::optional<std::uint64_t> max_body_bytes;            // larger answers fail as too_large
  std::optional<CancelToken> cancel;                      // cancels the exchange in flight
  // A BytesBody of at least one byte only; sent again from its start when curl must repeat the request
  // (a reused connection the peer had closed), without a second call once `go` ran.
  LastByteGate before_last_byte;

  static HttpRequest get(std::string url) { return make(HttpMethod::get, std::move(url)); }
  static HttpRequest head(std::string url) { return make(HttpMethod::head, std::move(url)); }
  static HttpRequest post(std::string url) { return make(HttpMethod::post, std::move(url)); }
  static HttpRequest put(std::string url) { return make(HttpMethod::put, std::move(url)); }
  static HttpRequest patch(std::string url) { return make(HttpMethod::patch, std::move(url)); }
  static HttpRequest del(std::string url) { return make(HttpMethod::del, std::move(url)); }
  static HttpRequest options(std::string url) { return make(HttpMethod::options, std::move(url)); }
  static HttpRequest make(HttpMethod m, std::string url) {
    HttpRequest r;
    r.method = m;
    r.url = std::move(url);
    return r;
  }

  HttpRequest& header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }
  HttpRequest& bearer(std::string_view token);
  // A JSON text (already serialised) as the body, with Content-Type application/json.
  HttpRequest& json(std::string text);
  // application/x-www-form-urlencoded fields, percent-encoded here.
  HttpRequest& form(const std::vector<std::pair<std::string, std::string>>& fields);
  HttpRequest& multipart(MultipartBody parts);
  HttpRequest& bytes(std::string data, std::string content_type = "application/octet-stream");
  HttpRequest& file(std::filesystem::path path, std::uint64_t content_length, std::string content_type = {},
                    ProgressFn on_chunk = {});
  // Range: bytes=first-last (last omitted: to the end).
  HttpRequest& range(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);
  HttpRequest& with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
  }
  HttpRequest& with_cancel(CancelToken token) {
    cancel = std::move(token);
    return *this;
  }
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string http_version;  // "1.1", "2"
  std::string url;           // the final URL, after redirects

  bool is_success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
  std::optional<std::uint64_t> content_length() const;
  // The charset parameter of Content-Type, lower-cased; empty when there is none.
  std::string charset() const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;  // the bytes as received

  int status() const { return head.status; }
  const HttpHeaders& headers() const { return head.headers; }
  bool is_success() const { return head.is_success(); }
  std::string status_text() const { return head.status_text(); }
  // The body as UTF-8 text, decoded from the Content-Type charset (UTF-8 when none or unknown);
  // bytes that are not valid in that charset become U+FFFD.
  std::string text() const;
  // An error of kind `status` ("HTTP status client error (404 Not Found)") for answers outside 2xx.
  HttpResult<void> error_for_status() const;
};

// Text of `bytes` in `charset` as UTF-8 (see HttpResponse::text).
std::string decode_text(std::string_view bytes, std::string_view charset);

std::string url_encode_component(std::string_view text);

}  // namespace tarvo::net
