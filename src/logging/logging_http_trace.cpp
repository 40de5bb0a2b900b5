/*
 * Sends the current span's trace context out as request headers and feeds a number found in the
 * answer's headers to the span counter, through one middleware instance.
 */
#include "logging/logging_http_trace.h"

#include "common/digits.h"
#include "common/unicode.h"
#include "logging/log_span.h"
#include "logging/trace_context.h"

namespace tarvo::logging {

namespace {

// Rejects control bytes except tab, so a CR or LF cannot end the header early; bytes from 0x80 up
// pass.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7f)) return false;
  }
  return true;
}

// Order is precedence: with x-span-id "abc" and x-request-id "7", the counter is not raised.
constexpr std::string_view kAnswerNumberHeaders[] = {"x-span-id", "x-request-id", "x-zuvon-request-id"};

}  // namespace

std::optional<std::uint32_t> parse_span_counter(std::string_view value) {
  if (!unicode::visible_ascii_or_tab(value)) return std::nullopt;
  return parse_unsigned<std::uint32_t>(value);
}

void TraceHeadersMiddleware::on_request(net::HttpRequest& request) {
  // Looks at the calling thread's entered spans, so a request sent outside a span goes out without
  // these headers.
  const auto context = current_trace_context();
  if (!context) return;
  if (valid_header_value(context->trace_id)) request.headers.set("x-trace-id", context->trace_id);
  if (valid_header_value(context->span_id)) request.headers.set("x-span-id", context->span_id);
}

void TraceHeadersMiddleware::on_response(const net::HttpResponseHead& head) {
  for (const std::string_view name : kAnswerNumberHeaders) {
    const auto value = head.headers.get(name);
    if (!value) continue;
    // Only the first present header counts, numeric or not.
    if (const auto n = parse_span_counter(*value)) raise_span_counter(*n);
    return;
  }
}

std::shared_ptr<TraceHeadersMiddleware> trace_headers_middleware() {
  static const auto instance = std::make_shared<TraceHeadersMiddleware>();
  return instance;
}

net::HttpClient build_traced_http_client(const net::HttpClient& client) {
  return client.with_layer(trace_headers_middleware());
}

}  // namespace tarvo::logging
