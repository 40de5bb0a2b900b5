#include "net/sse_reader.h"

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

std::optional<SseBlock> SseReader::next() {
  std::string_view view(buffer_);
  // Find the first "\n\n" and the first "\r\n\r\n" from scan_; the one that starts first ends the block.
  std::size_t lf = view.find("\n\n", scan_);
  std::size_t crlf_limit = lf == std::string_view::npos ? view.size() : lf;
  std::size_t crlf = view.substr(0, std::min(view.size(), crlf_limit + 3)).find("\r\n\r\n", scan_);
  if (crlf != std::string_view::npos && crlf > crlf_limit) crlf = std::string_view::npos;
  std::size_t at;
  std::size_t sep_len;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    at = crlf;
    sep_len = 4;
  } else if (lf != std::string_view::npos) {
    at = lf;
    sep_len = 2;
  } else {
    // Nothing complete; a separator may begin in the last three bytes.
    scan_ = std::max(start_, view.size() >= 3 ? view.size() - 3 : 0);
    return std::nullopt;
  }
  SseBlock block{std::string(view.substr(start_, at - start_))};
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
