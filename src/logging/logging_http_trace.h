#pragma once
// Trace headers on outgoing requests: every request made inside a span carries its "x-trace-id" and
// "x-span-id", and a numeric span or request number in an answer keeps local span numbers ahead of it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "net/http_client.h"

namespace tarvo::logging {

class TraceHeadersMiddleware final : public net::HttpLayer {
 public:
  void on_request(net::HttpRequest& request) override;
  void on_response(const net::HttpResponseHead& head) override;
};

// The one shared instance; it holds no state.
std::shared_ptr<TraceHeadersMiddleware> trace_headers_middleware();

// A client that sends exactly like `client` (same connections, time-outs, proxy and TLS) with trace headers.
net::HttpClient build_traced_http_client(const net::HttpClient& client);

// A header value that is, as a whole, an unsigned 32-bit decimal (one leading "+" allowed).
std::optional<std::uint32_t> parse_span_counter(std::string_view value);

}  // namespace tarvo::logging
