/*
 * Turns the raw path parameters, query and body of a request into decoded values, or into a
 * Rejection carrying the status and text to answer with. The readers hand failures back as values,
 * and rejection_response makes the reply, so a caller tests the result before using it. The query
 * and body readers yield plain JSON, which the record templates in the header decode further;
 * their failures come back through extract_detail, so both stages word them alike.
 */
#include "web_api/http/extractors.h"

#include "common/json.h"
#include "common/percent_coding.h"
#include "common/unicode.h"
#include "net/router.h"

namespace tarvo::web_api {

namespace {

constexpr std::string_view kDeserializeBody = "Failed to deserialize the JSON body into the target type: ";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters after ";" are cut off and case is ignored: "Application/Problem+JSON; charset=utf-8"
// passes as "application/problem+json". A bare "+json" subtype is refused, since something must
// precede the suffix.
bool is_json_content_type(const net::HttpHeaders& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  std::string_view v = *value;
  auto mime = unicode::ascii_lower(trim_blanks(v.substr(0, v.find(';'))));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  auto type = std::string_view(mime).substr(0, slash);
  auto subtype = std::string_view(mime).substr(slash + 1);
  if (type != "application") return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// "+" as a blank, then percent escapes; invalid UTF-8 replaced, as form readers do.
std::string form_decode(std::string_view s) {
  return unicode::to_valid_utf8_lossy(*percent_decode(s, {.plus_as_space = true}));
}

}  // namespace

net::ServerResponse rejection_response(const Rejection& rejection) {
  net::ServerResponse r;
  r.status = rejection.status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = rejection.text;
  return r;
}

tl::expected<std::string, Rejection> path_param(const net::ServerRequest& request, std::string_view name) {
  for (const auto& [key, raw] : request.params) {
    if (key != name) continue;
    auto decoded = net::percent_decode(raw);
    if (!unicode::is_valid_utf8(decoded))
      return tl::unexpected(Rejection{400, "Invalid URL: Invalid UTF-8 in `" + key + "`"});
    return decoded;
  }
  // No entry has this name, which the client's bytes cannot cause by being malformed, hence 500
  // and not 400.
  return tl::unexpected(Rejection{500, "No paths parameters found for matched route"});
}

tl::expected<nlohmann::json, Rejection> query_object(const net::ServerRequest& request) {
  nlohmann::json object = nlohmann::json::object();
  std::string_view q = request.query ? std::string_view(*request.query) : std::string_view();
  while (!q.empty()) {
    auto amp = q.find('&');
    // Without a further "&", amp is npos and substr takes all that is left; the next line then
    // empties q, which ends the loop.
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" the text "b=c", and a lone "a" gives it an
    // empty text.
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // Keys are compared after decoding, so "a=1&%61=2" counts as a duplicate.
    if (object.contains(key)) return tl::unexpected(extract_detail::query_failure("duplicate field `" + key + "`"));
    object[key] = value;
  }
  return object;
}

tl::expected<nlohmann::json, Rejection> json_body_value(const net::ServerRequest& request) {
  // The checks run in order and the first failure decides: an oversized body with the wrong
  // content type gets 415, not 413.
  if (!is_json_content_type(request.headers))
    return tl::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
  if (request.body_too_large)
    return tl::unexpected(Rejection{413, "Failed to buffer the request body: length limit exceeded"});
  if (request.body_error)
    return tl::unexpected(Rejection{400, "Failed to buffer the request body: " + *request.body_error});
  // A body of exactly 2097152 bytes still passes.
  if (request.body.size() > kJsonBodyLimit)
    return tl::unexpected(Rejection{413, "Failed to buffer the request body: length limit exceeded"});
  auto parsed = parse_json(request.body);
  if (!parsed) {
    const auto& text = parsed.error().message();
    // A key given twice is a fault of the value's shape, not of its syntax.
    if (text.starts_with("duplicate field"))
      return tl::unexpected(Rejection{422, std::string(kDeserializeBody) + text});
    return tl::unexpected(Rejection{400, "Failed to parse the request body as JSON: " + text});
  }
  return std::move(*parsed);
}

namespace extract_detail {

Rejection query_failure(const std::string& reason) {
  return Rejection{400, "Failed to deserialize query string: " + reason};
}

Rejection body_failure(const DecodeContext& cx, std::string_view text) {
  std::string out(kDeserializeBody);
  auto path = cx.path_text();
  if (!path.empty()) out += path + ": ";
  // The decoded value has no positions, so the raw body text is needed to place the error by line
  // and column.
  out += cx.error_in(text).message();
  return Rejection{422, std::move(out)};
}

}  // namespace extract_detail

}  // namespace tarvo::web_api
