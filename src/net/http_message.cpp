/*
 * Fills in requests and interprets answers. The request setters change the value in place and
 * return it for chaining; the body setters share one variant, so the last one called decides what
 * is sent. On the answer side, the text of a body depends on the charset found in the head, which
 * picks the converter that turns the bytes into UTF-8. Malformed length or charset fields do not
 * raise errors but give an empty result or a fallback.
 */
#include "net/http_message.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/percent_coding.h"
#include "common/unicode.h"
#include "net/http_status.h"

namespace tarvo::net {

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::head:
      return "HEAD";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
    case HttpMethod::patch:
      return "PATCH";
    case HttpMethod::del:
      return "DELETE";
    case HttpMethod::options:
      return "OPTIONS";
  }
  return "GET";
}

MultipartBody& MultipartBody::text(std::string name, std::string value) {
  parts.push_back(MultipartPart{std::move(name), std::move(value), std::nullopt, {}, {}});
  return *this;
}

MultipartBody& MultipartBody::file(std::string name, std::string file_name, std::string content_type,
                                   std::string bytes) {
  parts.push_back(
      MultipartPart{std::move(name), std::move(bytes), std::move(file_name), std::move(content_type), {}});
  return *this;
}

MultipartBody& MultipartBody::file_from_path(std::string name, std::string file_name,
                                             std::string content_type, std::filesystem::path path) {
  // The bytes stay empty and the path is set, which marks the part as one to be read from disk.
  parts.push_back(
      MultipartPart{std::move(name), {}, std::move(file_name), std::move(content_type), std::move(path)});
  return *this;
}

std::string url_encode_component(std::string_view text) {
  return percent_encode(text, {.keep = is_form_plain, .space_as_plus = true});
}

HttpRequest& HttpRequest::bearer(std::string_view token) {
  headers.set("Authorization", fmt::format("Bearer {}", token));
  return *this;
}

HttpRequest& HttpRequest::json(std::string text) {
  // The type travels with the body, not in headers, so replacing the body replaces its type too.
  body = BytesBody{std::move(text), "application/json"};
  return *this;
}

HttpRequest& HttpRequest::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string data;
  // Names and values are encoded before joining, so an & or = inside them cannot be taken for a
  // separator. Order and repeated names are kept; an empty list still sets a body, of zero bytes.
  for (const auto& [k, v] : fields) {
    if (!data.empty()) data += '&';
    data += url_encode_component(k);
    data += '=';
    data += url_encode_component(v);
  }
  body = BytesBody{std::move(data), "application/x-www-form-urlencoded"};
  return *this;
}

HttpRequest& HttpRequest::multipart(MultipartBody parts) {
  body = std::move(parts);
  return *this;
}

HttpRequest& HttpRequest::bytes(std::string data, std::string content_type) {
  body = BytesBody{std::move(data), std::move(content_type)};
  return *this;
}

HttpRequest& HttpRequest::file(std::filesystem::path path, std::uint64_t content_length,
                               std::string content_type, ProgressFn on_chunk) {
  body = FileBody{std::move(path), content_length, std::move(content_type), std::move(on_chunk)};
  return *this;
}

HttpRequest& HttpRequest::range(std::uint64_t first, std::optional<std::uint64_t> last) {
  // Both ends are inclusive: range(0, 499) asks for 500 bytes, and range(500) sends "bytes=500-".
  // The order of first and last is not checked here.
  headers.set("Range", last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first));
  return *this;
}

// The net:: prefix is needed because the member's own name hides the free function.
std::string HttpResponseHead::status_text() const { return net::status_text(status); }

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  auto v = headers.get("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so that n * 10 + 9 still fits. The largest length accepted is
    // 18446744073709551609; anything above gives nullopt, as does a sign, a blank or a list of
    // lengths.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string HttpResponseHead::charset() const {
  auto type = headers.get("Content-Type");
  if (!type) return {};
  std::string lower;
  // The whole value is lower-cased, so the parameter is found in any case and the result suits the
  // lower-case names decode_text compares with: Charset="ISO-8859-1" gives iso-8859-1.
  for (char c : *type) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  auto rest = std::string_view(lower).substr(pos + 8);
  std::string out;
  bool quoted = !rest.empty() && rest.front() == '"';
  if (quoted) rest.remove_prefix(1);
  for (char c : rest) {
    if (c == ';' || c == ' ' || c == '\t' || (quoted && c == '"')) break;
    out += c;
  }
  return out;
}

namespace {
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") {
    // Valid UTF-8 is copied without a converter. Invalid bytes go on to ICU, which replaces them.
    if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
    name = "UTF-8";
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name.c_str(), &status));
  // ICU calls do nothing when handed a failed status, so it must be cleared before the second
  // open. If UTF-8 cannot be opened either, the bytes are returned unchanged.
  if (U_FAILURE(status) || !conv) {
    // An unknown charset label reads as UTF-8.
    status = U_ZERO_ERROR;
    conv.reset(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !conv) return std::string(bytes);
  }
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  status = U_ZERO_ERROR;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string HttpResponse::text() const { return decode_text(body, head.charset()); }

HttpResult<void> HttpResponse::error_for_status() const {
  // Statuses below 400 pass, redirects such as 304 included; 404 is reported as client, 503 as
  // server.
  if (head.status < 400) return {};
  const char* family = head.status < 500 ? "client" : "server";
  HttpError e(HttpErrorKind::status, HttpStage::body,
              fmt::format("HTTP status {} error ({})", family, status_text()));
  // The URL goes into its own field, not into the message, so that logging the text does not
  // reveal it.
  e.with_status(head.status).with_url(head.url);
  return tl::unexpected(std::move(e));
}

}  // namespace tarvo::net
