/*
 * Turns the steps of one gateway request into gate.log records. Sending the request registers its
 * context under the request id, the status and route steps add to that context, and a request
 * error or a closed stream ends it. The sse_block helpers read the name and data of one
 * event-stream block, and the route and stream observers build on them. What must outlast a single
 * block is kept in the caller's GateStreamLogState.
 */
#include "llm/gate_log_events.h"

#include <cmath>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "llm/gate_log.h"
#include "llm/providers/tarvo_gateway_v2_request.h"
#include "net/http_message.h"
#include "logging/log_redact.h"

namespace tarvo::llm {

namespace {

// Lines of a block: split at line feeds, trailing carriage returns dropped.
template <class F>
void for_each_line(std::string_view block, F&& f) {
  std::size_t start = 0;
  // The bound is inclusive, so a block ending in a line feed yields one last empty line: "a\n"
  // gives "a", then "" from start 2, which substr still accepts at exactly the size. An empty
  // block yields one empty line.
  while (start <= block.size()) {
    auto end = block.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = block.substr(start, last ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The callback returns true to stop the walk, false to go on to the next line.
    if (f(line)) return;
    if (last) return;
    start = end + 1;
  }
}

// Keeps the key in the record with a null when there is no value.
nlohmann::json optional_json(const std::optional<nlohmann::json>& v) {
  return v ? *v : nlohmann::json(nullptr);
}

// Counts matches that do not overlap, resuming after each one. The needle must not be empty, or
// the position would never advance.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// The request as sent, with its credentials masked: every text (the user's and the model's words, the
// prompts, tool results and schemas) through the program's redactor, and a tool call's arguments also by
// their members' names. Image bytes are no text and stay as sent.
void mask_request_texts(nlohmann::json& value) {
  if (value.is_string()) {
    value = logging::redact::redact_secrets(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) mask_request_texts(item);
  } else if (value.is_object()) {
    // A sibling "mime_type" is what marks "data" as image bytes. In an object without one, "data"
    // is masked like other text.
    const bool has_bytes = value.contains("mime_type");
    for (auto& [key, member] : value.items()) {
      // Tested before the general walk, so "arguments" at any depth goes whole to the redactor
      // that also looks at member names.
      if (key == "arguments") {
        member = logging::redact::redact_json_value(std::move(member));
      } else if (!(has_bytes && key == "data")) {
        mask_request_texts(member);
      }
    }
  }
}

}  // namespace

nlohmann::json gate_log_request_body(const providers::GatewayV2Request& body) {
  // Masking works on this JSON copy, so the request that is sent stays unchanged.
  nlohmann::json value = gate_log_body_json(body);
  mask_request_texts(value);
  return value;
}

std::optional<std::string> sse_block_event_name(std::string_view block) {
  std::optional<std::string> name;
  for_each_line(block, [&](std::string_view line) {
    if (line.substr(0, 6) != "event:") return false;
    auto rest = unicode::trim(line.substr(6));
    // A blank name does not end the search; a later "event:" line may still supply one.
    if (rest.empty()) return false;
    name = std::string(rest);
    return true;
  });
  return name;
}

bool sse_block_has_event(std::string_view block, std::string_view name) {
  // A block without a name matches nothing, not even an empty name.
  auto found = sse_block_event_name(block);
  return found && *found == name;
}

std::optional<std::string> sse_block_data_line(std::string_view block) {
  std::optional<std::string> data;
  for_each_line(block, [&](std::string_view line) {
    // Trimming comes before the prefix test, so a line holding only "data: " shrinks to "data:",
    // fails the test and is passed over.
    auto t = unicode::trim(line);
    if (t.substr(0, 6) != "data: ") return false;
    data = std::string(t.substr(6));
    return true;
  });
  return data;
}

// Gives nothing both for a missing data line and for text that does not parse. A literal null does
// parse, so callers check for an object before looking up members.
std::optional<nlohmann::json> sse_block_data_json(std::string_view block) {
  auto line = sse_block_data_line(block);
  if (!line) return std::nullopt;
  auto parsed = parse_json(*line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_visible_header_value(std::string_view value) {
  // Accepts 32 to 126 and tab, so 127 and the bytes of non-ASCII UTF-8 are refused. An empty value
  // passes.
  for (unsigned char c : value)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

nlohmann::json gate_log_body_json(const providers::GatewayV2Request& body) {
  nlohmann::json out = nlohmann::json(tarvo::encode(body));
  const float t = body.options.temperature;
  // Replaces the encoded temperature: 0.7f is recorded as about 0.699999988. NaN and infinity have
  // no JSON form and become null.
  out["options"]["temperature"] =
      std::isfinite(t) ? nlohmann::json(static_cast<double>(t)) : nlohmann::json(nullptr);
  return out;
}

void log_gateway_request(const std::string& request_id, const std::string& url,
                         const providers::GatewayV2Request& body) {
  nlohmann::json value;
  try {
    value = gate_log_request_body(body);
  } catch (const std::exception& e) {
    // A body that cannot be encoded still yields a request event, with the error text in place of
    // the body.
    value = nlohmann::json{{"_serialization_error", e.what()}};
  }
  // Must come before the write, which takes the context from the registry, and before the body is
  // moved into the payload.
  register_gate_request(request_id, url, value);
  write_gate_event("gateway.request", request_id,
                   nlohmann::json{{"provider", "tarvo-v2"}, {"url", url}, {"body", std::move(value)}});
}

std::string format_gateway_error_chain(const ProviderError& error) {
  std::string out = format_error_chain(static_cast<const Error&>(error));
  // The client's detail is added only when the chain has causes as well as an HTTP failure.
  if (error.http_failure() && !error.causes().empty())
    out += "; " + http_client_detail(*error.http_failure());
  return out;
}

void log_gateway_request_error(const std::string& request_id, const std::string& error_text) {
  // The record is built before the context is forgotten; the other way round it would lose the URL
  // and ids.
  auto record = build_gate_record("gateway.request_error", request_id,
                                  nlohmann::json{{"error", logging::redact::redact_secrets(error_text)}});
  forget_gate_request(request_id);
  append_gate_record_or_warn(std::move(record));
}

void log_gateway_response_status(const std::string& request_id, std::uint16_t status,
                                 const std::optional<std::string>& gateway_request_id) {
  // Stored first so that this record's context already has the id. Without one, the context is
  // left as it was.
  if (gateway_request_id) set_gate_gateway_request_id(request_id, nlohmann::json(*gateway_request_id));
  write_gate_event(
      "gateway.response_status", request_id,
      nlohmann::json{{"status", status},
                     {"gateway_request_id",
                      gateway_request_id ? nlohmann::json(*gateway_request_id) : nlohmann::json(nullptr)}});
}

void log_gateway_response_body(const std::string& request_id, std::uint16_t status,
                               const std::string& body_text) {
  // An error body is kept for diagnosis, but a gateway may echo the credentials it refused.
  const bool error_body = status < 200 || status > 299;
  write_gate_event("gateway.response_body", request_id,
                   nlohmann::json{{"status", status},
                                  {"body", error_body ? logging::redact::redact_secrets(body_text) : body_text}});
}

void log_gateway_route(std::string_view block, const std::optional<std::string>& request_id) {
  if (!request_id || !sse_block_has_event(block, "response.started")) return;
  auto data = sse_block_data_json(block);
  if (!data || !data->is_object()) return;
  auto route_it = data->find("route");
  if (route_it == data->end()) return;
  const nlohmann::json& route = *route_it;
  std::optional<nlohmann::json> response_id;
  // A response id that is not a string is treated as absent.
  if (auto r = data->find("response_id"); r != data->end() && r->is_string()) response_id = *r;
  const auto member = [&](const char* key) -> std::optional<nlohmann::json> {
    // A route that is not an object gives no members, but the event is still written with the raw
    // route in it.
    if (!route.is_object()) return std::nullopt;
    auto it = route.find(key);
    if (it == route.end()) return std::nullopt;
    return *it;
  };
  // Filled by position, so the order must follow GateRoute's declaration. All six have the same
  // type, and a swap would compile unnoticed.
  GateRoute values{response_id,   member("logical_model"), member("provider"),
                   member("api"), member("model"),         member("endpoint_id")};
  set_gate_route(*request_id, values);
  write_gate_event("gateway.route", *request_id,
                   nlohmann::json{{"response_id", optional_json(values.response_id)},
                                  {"logical_model", optional_json(values.logical_model)},
                                  {"provider", optional_json(values.route_provider)},
                                  {"api", optional_json(values.route_api)},
                                  {"model", optional_json(values.route_model)},
                                  {"endpoint_id", optional_json(values.endpoint_id)},
                                  {"route", route}});
}

// Call once per block, in stream order. If the first block is already the completed one, both
// events are written, the first event before the completion.
void observe_stream_block(GateStreamLogState& state, std::string_view block) {
  const auto name = sse_block_event_name(block);
  const bool completed = name && *name == "response.completed";
  if (state.request_id) {
    if (!state.first_event_logged)
      write_gate_event(
          "gateway.first_event", *state.request_id,
          nlohmann::json{{"event_name", name ? nlohmann::json(*name) : nlohmann::json(nullptr)}});
    if (!state.completed_seen && completed) {
      nlohmann::json stop_reason = nullptr;
      auto data = sse_block_data_json(block);
      if (data && data->is_object()) {
        auto it = data->find("stop_reason");
        // The second spelling is tried only when the first key is missing; a "stop_reason" that is
        // present but null leaves the result null.
        if (it == data->end()) it = data->find("stopReason");
        if (it != data->end() && it->is_string()) stop_reason = *it;
      }
      write_gate_event(
          "gateway.response_completed", *state.request_id,
          nlohmann::json{{"lifecycle_event_name", "response.completed"}, {"stop_reason", stop_reason}});
    }
  }
  // The flags advance even without a request id, so an id set later does not make a later block
  // count as the first.
  state.first_event_logged = true;
  if (completed) state.completed_seen = true;
}

void log_gateway_stream_closed(const std::string& request_id, std::string_view reason,
                               const std::optional<std::string>& error) {
  auto record = build_gate_record(
      "gateway.stream_closed", request_id,
      nlohmann::json{
          {"reason", reason},
          {"error", error ? nlohmann::json(logging::redact::redact_secrets(*error)) : nlohmann::json(nullptr)}});
  // Forgetting follows the build, which still needs the context; the finished record can then be
  // queued without it.
  forget_gate_request(request_id);
  append_gate_record_or_warn(std::move(record));
}

nlohmann::json gate_chunk_summary(std::string_view chunk) {
  // The lines below are views into this decoded text, so names are copied out before it goes away.
  const std::string text = net::decode_text(chunk, "utf-8");
  std::vector<std::string> events;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() >= 7 && line.substr(0, 7) == "event: ") {
      std::string name(line.substr(7));
      bool seen = false;
      // Keeps each name once, in order of first appearance.
      for (const auto& e : events) seen = seen || e == name;
      if (!seen) events.push_back(std::move(name));
    }
    return false;
  });
  // "bytes" is the size of the raw chunk, not of the decoded text. The counts are substring
  // matches, so a longer name that starts with "tool_call" adds to tool_call_count too.
  return nlohmann::json{{"bytes", chunk.size()},
                        {"events", events},
                        {"content_delta_count", count_occurrences(text, "event: content.delta")},
                        {"tool_call_count", count_occurrences(text, "event: tool_call")},
                        {"keepalive_count", count_occurrences(text, "event: keepalive")}};
}

}  // namespace tarvo::llm
