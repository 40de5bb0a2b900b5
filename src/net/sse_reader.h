#pragma once
// SseReader: cuts a server-sent-events body into blocks as bytes arrive. A block ends at the first "\n\n"
// or "\r\n\r\n" (whichever starts first); both may occur in one body. Each byte is examined once: a push
// scans only what it added (plus the two bytes before, where a line feed may begin or end a separator).
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::net {

// The fields of one block, read the standard way: "field: value" lines (one blank after the colon
// dropped), data lines joined by "\n", lines starting with ":" ignored.
struct SseEvent {
  std::string event;  // empty when the block names none
  std::string data;
  std::optional<std::string> id;
  std::optional<long long> retry;
  bool has_data = false;  // at least one data line
};

SseEvent parse_sse_block(std::string_view block);

struct SseBlock {
  std::string text;  // the block without its separator
  SseEvent event() const { return parse_sse_block(text); }
};

class SseReader {
 public:
  void push(std::string_view bytes) {
    // Drop handed-out bytes once they are the larger part, so the buffer does not grow without bound.
    if (start_ > 0 && start_ >= buffer_.size() / 2) compact();
    // Whether these bytes hold a line feed is read where they came from, before they are copied: a
    // separator can only complete at one, and most small pieces of a body hold none.
    if (!feed_pending_) feed_pending_ = holds_line_feed(bytes);
    buffer_.append(bytes);
  }
  // The next complete block, or nullopt until more bytes arrive.
  std::optional<SseBlock> next() {
    if (!feed_pending_) return std::nullopt;
    return find_block();
  }
  // At the end of the body: what is left without a separator (possibly empty); the reader is then empty.
  std::string take_rest();
  // Bytes received but not yet handed out.
  std::size_t pending_bytes() const { return buffer_.size() - start_; }

 private:
  void compact();
  static bool holds_line_feed(std::string_view bytes);
  std::optional<SseBlock> find_block();

  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not yet handed out
  std::size_t scan_ = 0;   // no line feed before this offset is the first of a separator (at or after start_)
  bool feed_pending_ = false;  // a line feed came in since next() last found nothing complete
};

}  // namespace tarvo::net
