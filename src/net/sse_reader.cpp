#include "net/sse_reader.h"

#include <algorithm>
#include <cstring>

namespace tarvo::net {

void SseReader::push(std::string_view bytes) {
  // Drop handed-out bytes once they are the larger part, so the buffer does not grow without bound.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

namespace {
// The first '\n' in [from, size), else size. A body that arrives a few bytes at a time leaves only those
// to scan: a plain loop over them costs less than a call to memchr.
std::size_t find_line_feed(const char* data, std::size_t from, std::size_t size) {
  if (size - from < 32) {
    for (; from < size; ++from)
      if (data[from] == '\n') return from;
    return size;
  }
  const void* hit = std::memchr(data + from, '\n', size - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
}
}  // namespace

std::optional<SseBlock> SseReader::next() {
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
