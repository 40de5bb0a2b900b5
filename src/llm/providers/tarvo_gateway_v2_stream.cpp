/*
 * Turns the bytes of a streamed answer into StreamEvent items. GatewayV2EventStream::next pulls
 * chunks from the body and feeds the decoder, which cuts them into event blocks, logs them, and
 * queues what decode_v2_event makes of each. The queue is drained before more is read, and once
 * the body has ended next_at_end handles the unterminated rest and reports a missing completion.
 * log_ is shared by these steps: its `closed` flag keeps the closing log entry to one per stream,
 * and `completed_seen` decides how the end is judged.
 */
#include "llm/providers/tarvo_gateway_v2_stream.h"

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "llm/gate_log.h"
#include "net/http_message.h"

namespace tarvo::llm::providers {

namespace {

constexpr const char* kMissingCompletion = "Tarvo v2 stream ended without response.completed";

// A missing key, a negative number, a fraction or a non-number gives nullopt, so a caller can tell
// "not reported" from a reported 0.
std::optional<std::uint32_t> non_negative_u32(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // Reached for integers stored as signed, which is how nlohmann::json keeps a value built from a
  // signed C++ integer. Parsed non-negative integers take the unsigned branch above.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Unknown words and non-strings count as a normal end of turn, so a new reason from the gateway
// does not break the stream. Tool use is accepted in snake and camel case.
StopReason stream_stop_reason(const nlohmann::json& text) {
  if (!text.is_string()) return StopReason::EndTurn;
  const auto& s = text.get_ref<const std::string&>();
  if (s == "tool_use" || s == "toolUse") return StopReason::ToolUse;
  if (s == "max_tokens") return StopReason::MaxTokens;
  if (s == "stop_sequence") return StopReason::StopSequence;
  if (s == "aborted") return StopReason::Aborted;
  return StopReason::EndTurn;
}

StreamEvent decode_completed(const std::optional<nlohmann::json>& data) {
  StreamEvent::Done done;
  if (data && data->is_object()) {
    auto reason = data->find("stop_reason");
    // The camel-case key is tried only if the snake-case one is absent. A "stop_reason" of null
    // still counts as present and gives EndTurn.
    if (reason == data->end()) reason = data->find("stopReason");
    if (reason != data->end()) done.stop_reason = stream_stop_reason(*reason);
    auto usage = data->find("usage");
    if (usage != data->end() && usage->is_object()) {
      auto input = non_negative_u32(*usage, "input");
      auto output = non_negative_u32(*usage, "output");
      // Token counts are taken together or not at all: {"input": 12} without "output" sets none of
      // the four. The cache counts stay optional even when both main counts are there.
      if (input && output) {
        done.input_tokens = *input;
        done.output_tokens = *output;
        done.cache_read_tokens = non_negative_u32(*usage, "cache_read");
        done.cache_write_tokens = non_negative_u32(*usage, "cache_write");
      }
    }
  }
  // Missing or unreadable data still produces a Done item with its defaults, so the completion
  // itself is not lost.
  return StreamEvent{std::move(done)};
}

// Accepts the call as an object or as a three-element array and brings both to the object form
// before decoding. Any failure becomes an Error item in the stream, not an exception or a silently
// dropped call.
StreamEvent decode_tool_call(const std::optional<nlohmann::json>& data) {
  const auto malformed = [](const std::string& why) {
    return StreamEvent{StreamEvent::Error{"malformed tool_call.completed: " + why}};
  };
  if (!data || !data->is_object()) return malformed("missing tool_call");
  auto it = data->find("tool_call");
  if (it == data->end()) return malformed("missing tool_call");
  // A copy, because the shape may be rewritten below while `data` is const.
  nlohmann::json value = *it;
  if (value.is_array()) {
    if (value.size() != 3)
      return malformed(
          fmt::format("invalid length {}, expected struct ToolCall with 3 elements", value.size()));
    // For example ["c1", "read", {}] becomes {"id": "c1", "name": "read", "arguments": {}}. The
    // right side is complete before the assignment, so reading `value` while replacing it is fine.
    value = nlohmann::json{{"id", value[0]}, {"name", value[1]}, {"arguments", value[2]}};
  } else if (value.is_object() && !value.contains("arguments")) {
    // A tool without parameters may come with no arguments at all and gets {}. An explicit null is
    // left for the decoder to judge.
    value["arguments"] = nlohmann::json::object();
  }
  auto call = tarvo::decode<ToolCall>(value);
  if (!call) return malformed(call.error().message());
  return StreamEvent{StreamEvent::ToolCall{std::move(*call)}};
}

// Anything but a string "delta" gives an empty string, so the caller still emits one, empty, delta
// item for the block.
std::string delta_of(const std::optional<nlohmann::json>& data) {
  if (!data || !data->is_object()) return {};
  auto it = data->find("delta");
  if (it == data->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

StreamEvent decode_v2_event(std::string_view block) {
  const auto name = sse_block_event_name(block);
  // A block with no event name is not an error: it maps to Other, as do unknown names at the end,
  // so the reader can ignore it.
  if (!name) return StreamEvent{StreamEvent::Other{}};
  if (*name == "content.delta")
    return StreamEvent{StreamEvent::TextDelta{delta_of(sse_block_data_json(block))}};
  if (*name == "thinking.delta")
    return StreamEvent{StreamEvent::ThinkingDelta{delta_of(sse_block_data_json(block))}};
  if (*name == "thinking.block") {
    auto data = sse_block_data_json(block);
    if (data && data->is_object()) {
      auto it = data->find("block");
      if (it != data->end() && it->is_object()) return StreamEvent{StreamEvent::ThinkingBlock{*it}};
    }
    return StreamEvent{StreamEvent::Other{}};
  }
  if (*name == "tool_call.completed") return decode_tool_call(sse_block_data_json(block));
  if (*name == "response.notice") {
    auto data = sse_block_data_json(block);
    // A notice without readable data is kept and carries a JSON null.
    return StreamEvent{StreamEvent::Notice{data ? std::move(*data) : nlohmann::json(nullptr)}};
  }
  if (*name == "response.completed") return decode_completed(sse_block_data_json(block));
  if (*name == "response.error") {
    // The error text is passed on raw, not parsed as JSON. With no data line the whole block
    // serves as the message, so the cause is not lost.
    auto line = sse_block_data_line(block);
    return StreamEvent{StreamEvent::Error{line ? std::move(*line) : std::string(block)}};
  }
  return StreamEvent{StreamEvent::Other{}};
}

GatewayV2StreamDecoder::GatewayV2StreamDecoder(std::optional<std::string> gate_request_id) {
  log_.request_id = std::move(gate_request_id);
}

// Does nothing if the end or a read error has already closed the log. Otherwise the reader let go
// early, which is logged as "dropped" unless the completion had been seen.
GatewayV2StreamDecoder::~GatewayV2StreamDecoder() {
  if (log_.closed) return;
  log_.closed = true;
  if (log_.request_id)
    log_gateway_stream_closed(*log_.request_id, log_.completed_seen ? "response_completed" : "dropped",
                              std::nullopt);
}

// With `queue` the item joins pending_; without it the item lands in last_item_ for next_at_end to
// return directly. A blank block yields no item. Logging comes first and sees the same text that
// is decoded.
void GatewayV2StreamDecoder::handle_block(std::string_view block, bool queue) {
  if (unicode::trim(block).empty()) return;
  log_gateway_route(block, log_.request_id);
  observe_stream_block(log_, block);
  if (queue)
    pending_.push_back(decode_v2_event(block));
  else
    last_item_ = decode_v2_event(block);
}

void GatewayV2StreamDecoder::on_chunk(std::string_view bytes) {
  if (log_.request_id) write_gate_chunk_event(*log_.request_id, bytes);
  // The bytes are cut into blocks as they came and each block is checked once: a separator is ASCII, so a
  // block never splits a character, and a chunk that ends inside one costs nothing extra.
  blocks_.push(bytes);
  while (auto block = blocks_.next()) handle_received_block(std::move(block->text), true);
}

// Validity is checked per block, not per chunk: a three-byte character split between two chunks is
// whole again here, whereas checking each chunk would have damaged it.
void GatewayV2StreamDecoder::handle_received_block(std::string text, bool queue) {
  if (unicode::is_valid_utf8(text))
    handle_block(text, queue);
  else
    handle_block(net::decode_text(text, "utf-8"), queue);
}

// The Error goes behind items already queued, so text received before the failure is delivered
// first. Setting `closed` also stops next_at_end from adding a missing-completion error on top of
// this one.
void GatewayV2StreamDecoder::on_read_error(const std::string& message) {
  if (log_.request_id) {
    write_gate_event("gateway.stream_error", *log_.request_id, nlohmann::json{{"error", message}});
    if (!log_.closed) {
      log_.closed = true;
      log_gateway_stream_closed(*log_.request_id, "error", message);
    }
  } else {
    log_.closed = true;
  }
  pending_.push_back(StreamEvent{StreamEvent::Error{message}});
}

// The queue must not be empty; the inline pop() checks that.
std::optional<StreamEvent> GatewayV2StreamDecoder::pop_queued() {
  StreamEvent item = std::move(pending_.front());
  pending_.pop_front();
  return item;
}

std::optional<StreamEvent> GatewayV2StreamDecoder::next_at_end() {
  // The body may end without the blank line that closes its last block, so the leftover is decoded
  // as one block. This happens once. If it gives an item, the closing steps below wait for the
  // next call.
  if (!end_seen_) {
    end_seen_ = true;
    std::string rest = blocks_.take_rest();
    if (!unicode::trim(rest).empty()) {
      handle_received_block(std::move(rest), false);
      auto item = std::move(last_item_);
      last_item_.reset();
      if (item) return item;
    }
  }
  // Also what makes further calls after the end keep returning nullopt.
  if (log_.closed) return std::nullopt;
  if (log_.request_id) write_gate_event("gateway.stream_end", *log_.request_id, nlohmann::json::object());
  log_.closed = true;
  if (log_.request_id)
    log_gateway_stream_closed(*log_.request_id, log_.completed_seen ? "response_completed" : "eof",
                              std::nullopt);
  // An answer cut off without response.completed must not pass for a finished one, so one Error
  // item precedes the end.
  if (log_.completed_seen || missing_completion_reported_) return std::nullopt;
  missing_completion_reported_ = true;
  return StreamEvent{StreamEvent::Error{kMissingCompletion}};
}

GatewayV2EventStream::GatewayV2EventStream(std::unique_ptr<ByteChunkSource> body,
                                           std::optional<std::string> gate_request_id)
    : body_(std::move(body)), decoder_(std::move(gate_request_id)) {}

async::Task<std::optional<StreamEvent>> GatewayV2EventStream::next() {
  // The order matters: queued items first, then the end handling, then a read. One chunk can
  // complete several blocks or none, so the loop goes round until there is something to return.
  // After a read error the body is asked again on a later call.
  for (;;) {
    if (auto item = decoder_.pop()) co_return item;
    if (body_ended_) co_return decoder_.next_at_end();
    auto chunk = co_await body_->next_chunk();
    if (!chunk) {
      decoder_.on_read_error(chunk.error().message());
      continue;
    }
    if (!*chunk) {
      body_ended_ = true;
      continue;
    }
    decoder_.on_chunk(**chunk);
  }
}

ProviderStreamBox open_v2_event_stream(std::unique_ptr<ByteChunkSource> body,
                                       std::optional<std::string> gate_request_id) {
  return std::make_unique<GatewayV2EventStream>(std::move(body), std::move(gate_request_id));
}

}  // namespace tarvo::llm::providers
