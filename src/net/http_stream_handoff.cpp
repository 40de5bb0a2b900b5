#include "net/http_stream_handoff.h"

#include <algorithm>
#include <mutex>

namespace tarvo::net::detail {

namespace {

struct KeptBuffers {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

KeptBuffers& kept_buffers() {
  static auto* kept = new KeptBuffers;  // never destroyed: a transfer may end while the program exits
  return *kept;
}

}  // namespace

void keep_between_transfers(std::string buffer) {
  if (buffer.capacity() < kStreamPieceLimit) return;
  buffer.clear();
  KeptBuffers& kept = kept_buffers();
  std::lock_guard lock(kept.mutex);
  if (kept.buffers.size() < kKeptBuffers) kept.buffers.push_back(std::move(buffer));
}

std::optional<std::string> take_kept_buffer(std::size_t bytes) {
  if (bytes != kStreamPieceLimit) return std::nullopt;
  KeptBuffers& kept = kept_buffers();
  std::lock_guard lock(kept.mutex);
  if (kept.buffers.empty()) return std::nullopt;
  std::string buffer = std::move(kept.buffers.back());
  kept.buffers.pop_back();
  return buffer;
}

std::size_t stream_piece_bytes(const Transfer& t) { return std::min(kStreamPieceLimit, t.high_water); }

std::size_t spare_buffers(const Transfer& t) {
  return 2 * (std::max<std::size_t>(2, t.high_water / stream_piece_bytes(t)) + 1);
}

Receive hand_off_receive(Transfer& t, const char* data, std::size_t len, bool& pausing, bool& pause_due_now,
                         bool& buffer_filled) {
  std::lock_guard lock(t.mutex);
  if (t.buffered >= t.high_water && !t.chunks.empty()) {
    // The reader is behind: the connection holds the rest. This receive is still taken, and the
    // transfer stops reading once the curl call returns: refused here, curl would copy it into a
    // buffer of its own (allocated afresh, and freed when the transfer goes on) to hand it over again.
    // Only a second receive within the same call is refused.
    if (t.pause_due) return Receive::Refused;
    t.paused = true;
    t.pause_due = true;
    pause_due_now = true;
  }
  // Bulk receives fill one large buffer that the reader takes whole, so a fast body costs one
  // allocation and one hand-off per buffer, not per receive; the buffer is sized once, so appending
  // never reallocates. Small receives (events of a live stream) stay their own piece.
  const std::size_t bulk = stream_piece_bytes(t);
  if (!t.chunks.empty() && t.chunks.back().capacity() >= bulk &&
      t.chunks.back().capacity() - t.chunks.back().size() >= len) {
    t.chunks.back().append(data, len);
  } else {
    buffer_filled = len >= kBulkReceive && !t.chunks.empty() && t.chunks.back().capacity() >= bulk;
    std::string& piece = t.chunks.emplace_back();
    std::optional<std::string> kept;
    if (len >= kBulkReceive && len <= bulk && !t.spare.empty()) {
      piece = std::move(t.spare.back());
      t.spare.pop_back();
    } else if (len >= kBulkReceive && len <= bulk && (kept = take_kept_buffer(bulk))) {
      piece = std::move(*kept);
    } else {
      piece.reserve(len >= kBulkReceive ? std::max(len, bulk) : len);
    }
    piece.append(data, len);
  }
  t.buffered += len;
  pausing = t.pause_due;
  return Receive::Taken;
}

std::optional<HttpResult<std::optional<std::string>>> take_locked(Transfer& t, bool& resume,
                                                                  std::vector<std::string>& more) {
  if (!t.chunks.empty()) {
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= chunk.size();
    if (t.join_chunks) {
      std::size_t joined = chunk.size();
      while (!t.chunks.empty() && joined + t.chunks.front().size() <= kJoinedChunkLimit) {
        joined += t.chunks.front().size();
        t.buffered -= t.chunks.front().size();
        more.push_back(std::move(t.chunks.front()));
        t.chunks.pop_front();
      }
    }
    if (t.paused && t.buffered <= t.high_water / 2) {
      t.paused = false;
      resume = true;
    }
    return HttpResult<std::optional<std::string>>(std::move(chunk));
  }
  if (t.finished) {
    if (t.error) return HttpResult<std::optional<std::string>>(tl::unexpected(*t.error));
    return HttpResult<std::optional<std::string>>(std::optional<std::string>());
  }
  return std::nullopt;
}

void join_taken(HttpResult<std::optional<std::string>>& got, std::vector<std::string>& more) {
  if (more.empty()) return;
  std::string& chunk = **got;
  std::size_t size = chunk.size();
  for (const auto& c : more) size += c.size();
  chunk.reserve(size);
  for (const auto& c : more) chunk += c;
  more.clear();
}

void wake_reader_now(Transfer& t) {
  std::function<void()> waiter;
  {
    std::lock_guard lock(t.mutex);
    waiter = std::move(t.chunk_waiter);
    t.chunk_waiter = nullptr;
  }
  t.cv.notify_all();
  if (waiter) waiter();
}

void keep_spare(Transfer& t, std::string buffer) {
  if (buffer.capacity() < stream_piece_bytes(t)) return;
  buffer.clear();
  {
    std::lock_guard lock(t.mutex);
    if (!t.finished && t.spare.size() < spare_buffers(t)) {
      t.spare.push_back(std::move(buffer));
      return;
    }
  }
  keep_between_transfers(std::move(buffer));
}

}  // namespace tarvo::net::detail
