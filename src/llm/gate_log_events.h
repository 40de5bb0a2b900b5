#pragma once
// The events of gate.log for one gateway request: the request as sent, its transport outcome, status and
// body, the route the gateway chose, the progress of its event stream and how that stream closed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/provider_error.h"

namespace tarvo::llm {

namespace providers { struct GatewayV2Request; }

// What one gateway event stream remembers for the log.
struct GateStreamLogState {
  std::optional<std::string> request_id;
  bool first_event_logged = false;
  bool completed_seen = false;
  bool closed = false;
};

// The body as recorded: the wire body's members, keys sorted, the temperature widened to double precision.
nlohmann::json gate_log_body_json(const providers::GatewayV2Request& body);
// The body as gate.log stores it: as sent, with every credential in its texts masked.
nlohmann::json gate_log_request_body(const providers::GatewayV2Request& body);

void log_gateway_request(const std::string& request_id, const std::string& url, const providers::GatewayV2Request& body);
// "message; caused_by[1]: ...", with the HTTP client's flags after the causes.
std::string format_gateway_error_chain(const ProviderError& error);
void log_gateway_request_error(const std::string& request_id, const std::string& error_text);
void log_gateway_response_status(const std::string& request_id, std::uint16_t status,
                                 const std::optional<std::string>& gateway_request_id);
void log_gateway_response_body(const std::string& request_id, std::uint16_t status,
                               const std::string& body_text);
void log_gateway_route(std::string_view block, const std::optional<std::string>& request_id);
void observe_stream_block(GateStreamLogState& state, std::string_view block);
void log_gateway_stream_closed(const std::string& request_id, std::string_view reason,
                               const std::optional<std::string>& error);

// The payload of "gateway.response_chunk" for one chunk of the answer body.
nlohmann::json gate_chunk_summary(std::string_view chunk);

// Header values usable as ids: visible ASCII or tab only.
bool is_visible_header_value(std::string_view value);

// Block helpers: the trimmed name of the first non-blank "event:" line; the text after "data: " on the first
// line that, trimmed, begins with it; and that text read as JSON.
std::optional<std::string> sse_block_event_name(std::string_view block);
bool sse_block_has_event(std::string_view block, std::string_view name);
std::optional<std::string> sse_block_data_line(std::string_view block);
std::optional<nlohmann::json> sse_block_data_json(std::string_view block);

}  // namespace tarvo::llm
