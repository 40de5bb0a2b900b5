#pragma once
// The gateway's event stream: an answer body of server-sent events turned into StreamEvent items (text and
// reasoning deltas, thinking blocks, tool calls, notices, errors, one Done), feeding gate.log on the way.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/gate_log_events.h"
#include "llm/model_request.h"
#include "llm/provider_stream.h"
#include "net/sse_reader.h"

namespace tarvo::llm::providers {

// Exactly one item for one event block.
StreamEvent decode_v2_event(std::string_view block);

// The stream's state machine, without any I/O: feed it what the body delivers and take the items out.
class GatewayV2StreamDecoder {
 public:
  explicit GatewayV2StreamDecoder(std::optional<std::string> gate_request_id);
  // Dropped before its end: closes the stream for the log ("response_completed" or "dropped").
  ~GatewayV2StreamDecoder();
  GatewayV2StreamDecoder(const GatewayV2StreamDecoder&) = delete;
  GatewayV2StreamDecoder& operator=(const GatewayV2StreamDecoder&) = delete;

  // A chunk of the body: logged, decoded, its complete blocks queued as items.
  void on_chunk(std::string_view bytes);
  // A read failure: logged; an Error item is queued.
  void on_read_error(const std::string& message);
  // The next queued item, if any.
  // Inline: a reader asks after every chunk, and most small chunks complete no block.
  std::optional<StreamEvent> pop() {
    if (pending_.empty()) return std::nullopt;
    return pop_queued();
  }
  // At the end of the body (call after pop() gave nothing): the next item, or nullopt for the end.
  std::optional<StreamEvent> next_at_end();

  const GateStreamLogState& log_state() const { return log_; }

 private:
  std::optional<StreamEvent> pop_queued();
  void handle_block(std::string_view block, bool queue);
  // A block as it arrived: invalid UTF-8 in it becomes replacement characters first.
  void handle_received_block(std::string text, bool queue);
  std::optional<StreamEvent> last_item_;

  GateStreamLogState log_;
  net::SseReader blocks_;
  std::deque<StreamEvent> pending_;
  bool end_seen_ = false;
  bool missing_completion_reported_ = false;
};

// The provider stream over an answer body.
class GatewayV2EventStream final : public ProviderStream {
 public:
  GatewayV2EventStream(std::unique_ptr<ByteChunkSource> body, std::optional<std::string> gate_request_id);
  async::Task<std::optional<StreamEvent>> next() override;

 private:
  std::unique_ptr<ByteChunkSource> body_;
  GatewayV2StreamDecoder decoder_;
  bool body_ended_ = false;
};

ProviderStreamBox open_v2_event_stream(std::unique_ptr<ByteChunkSource> body,
                                       std::optional<std::string> gate_request_id);

}  // namespace tarvo::llm::providers
