#include "net/sse_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarvo::net {

void SseReader::compact() {
  buffer_.erase(0, start_);
  scan_ -= start_;
  start_ = 0;
}

namespace {
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Whether any byte of `word` is a line feed (the flag may also mark a byte above a real one: only "any"
// is asked).
bool word_has_line_feed(std::uint64_t word) {
  const std::uint64_t x = word ^ ('\n' * kOnes);
  return ((x - kOnes) & ~x & kHigh) != 0;
}
}  // namespace

bool SseReader::holds_line_feed(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 16) return std::memchr(p, '\n', n) != nullptr;
  // A few bytes at a time (a slow stream, or a proxy that cuts small): two words that overlap cover them,
  // with no call and no branch per byte.
  if (n >= 8) {
    std::uint64_t first, last;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
    return word_has_line_feed(first) || word_has_line_feed(last);
  }
  bool found = false;
  for (std::size_t i = 0; i < n; ++i) found |= p[i] == '\n';
  return found;
}

namespace {
// The first '\n' in [from, size), else size. A body that arrives a few bytes at a time leaves only those
// to scan: eight bytes to a word cost less than a call to memchr, and less than a loop that branches on
// every byte.
std::size_t find_line_feed(const char* data, std::size_t from, std::size_t size) {
  if (size - from < 32) {
    for (; from + 8 <= size; from += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + from, 8);
      const std::uint64_t x = word ^ ('\n' * kOnes);
      // The lowest flagged byte is the first line feed (a borrow flags only bytes above a real one).
      if (const std::uint64_t found = (x - kOnes) & ~x & kHigh)
        return from + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
    }
    for (; from < size; ++from)
      if (data[from] == '\n') return from;
    return size;
  }
  const void* hit = std::memchr(data + from, '\n', size - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
}
}  // namespace

std::optional<SseBlock> SseReader::find_block() {
  // Both separators hold a '\n': one pass from scan_ over the line feeds finds whichever starts first
  // ("\n\n" at a line feed, "\r\n\r\n" one byte before it), at one memchr per line rather than a
  // substring search per separator.
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  std::size_t at = 0, sep_len = 0;
  for (std::size_t from = scan_; from < size;) {
    const std::size_t p = find_line_feed(data, from, size);
    if (p == size) break;
    if (p + 1 < size && data[p + 1] == '\n') {
      at = p, sep_len = 2;
      break;
    }
    if (p > start_ && data[p - 1] == '\r' && p + 2 < size && data[p + 1] == '\r' && data[p + 2] == '\n') {
      at = p - 1, sep_len = 4;
      break;
    }
    from = p + 1;
  }
  if (sep_len == 0) {
    // Nothing complete; a line feed in the last two bytes may yet begin or end one.
    scan_ = std::max(start_, size >= 2 ? size - 2 : 0);
    feed_pending_ = false;
    return std::nullopt;
  }
  SseBlock block{std::string(buffer_, start_, at - start_)};
  start_ = at + sep_len;
  scan_ = start_;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
  }
  return block;
}

std::string SseReader::take_rest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scan_ = 0;
  feed_pending_ = false;
  return rest;
}

SseEvent parse_sse_block(std::string_view block) {
  SseEvent ev;
  std::size_t i = 0;
  while (i <= block.size()) {
    std::size_t j = i;
    while (j < block.size() && block[j] != '\n' && block[j] != '\r') ++j;
    std::string_view line = block.substr(i, j - i);
    if (j < block.size() && block[j] == '\r' && j + 1 < block.size() && block[j + 1] == '\n') ++j;
    i = j + 1;
    if (line.empty() || line.front() == ':') {
      if (j >= block.size()) break;
      continue;
    }
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      ev.event = std::string(value);
    } else if (field == "data") {
      if (ev.has_data) ev.data += '\n';
      ev.data += value;
      ev.has_data = true;
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) ev.id = std::string(value);
    } else if (field == "retry") {
      bool digits = !value.empty();
      long long n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > 1'000'000'000'000LL) {
          digits = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      if (digits) ev.retry = n;
    }
    if (j >= block.size()) break;
  }
  return ev;
}

}  // namespace tarvo::net
