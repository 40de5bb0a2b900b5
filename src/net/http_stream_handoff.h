#pragma once
// The hand-off of a streamed body from the transfer thread to its reader: receives go into pieces under the
// transfer's lock (a bulk receive into one large buffer the reader takes whole, reused once given back),
// the read-ahead past the high-water mark pauses the transfer, and the reader takes the pieces waiting,
// joined where the client asks so.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/http_transfer.h"

namespace tarvo::net::detail {

// A receive this large means bulk data: it starts a buffer of stream_piece_bytes().
inline constexpr std::size_t kBulkReceive = 16u * 1024;
inline constexpr std::size_t kStreamPieceLimit = 1u << 20;
std::size_t stream_piece_bytes(const Transfer& t);
// Given-back buffers a transfer keeps: as many as its read-ahead holds (and the one receive past it) and
// as many again for the reader's own (the pieces being written and those it already took ahead), so that
// a reader that catches up after a pause leaves enough for the receives that follow and a steady body
// never allocates another.
std::size_t spare_buffers(const Transfer& t);
// The most a reader that joins waiting chunks takes at once.
inline constexpr std::size_t kJoinedChunkLimit = 1u << 20;

enum class Receive { Taken, Refused };
// Takes one receive of a streamed body for the reader. With the read-ahead full the receive is still taken
// and the transfer is to stop receiving once the curl call returns (`pause_due_now` the first time);
// refused only for a second receive within that call. `pausing`: the transfer is to pause. `buffer_filled`:
// the receive began a new bulk buffer behind a full one, which the reader may take at once.
Receive hand_off_receive(Transfer& t, const char* data, std::size_t len, bool& pausing, bool& pause_due_now,
                         bool& buffer_filled);
// Hands the waiting reader what it may take now, from the transfer thread (inside a curl call too).
void wake_reader_now(Transfer& t);

// Takes what the reader may have now; nullopt when it must wait. Called under t.mutex. Where the client
// joins waiting chunks, those that fit after the first are moved to `more`, for join_taken() to append
// once the lock is released (so the transfer thread never waits for that copy). `resume`: the transfer
// paused and its read-ahead has room again.
std::optional<HttpResult<std::optional<std::string>>> take_locked(Transfer& t, bool& resume,
                                                                  std::vector<std::string>& more);
// Appends the chunks take_locked() moved aside to the one it took, in one allocation.
void join_taken(HttpResult<std::optional<std::string>>& got, std::vector<std::string>& more);

// Keeps a bulk buffer the reader is done with for the next bulk receives, or for the next transfer's.
void keep_spare(Transfer& t, std::string buffer);

// Bulk buffers of kStreamPieceLimit kept between transfers, kKeptBuffers at most. A fresh buffer costs a
// page fault for every 4 KiB the first time it is written, which on a busy machine took a third of a
// small download's time; a kept one has been written before.
inline constexpr std::size_t kKeptBuffers = 8;
void keep_between_transfers(std::string buffer);
// A kept buffer (empty, of at least kStreamPieceLimit) for a bulk buffer of `bytes`; none when `bytes` is
// another size or none is kept.
std::optional<std::string> take_kept_buffer(std::size_t bytes);

}  // namespace tarvo::net::detail
