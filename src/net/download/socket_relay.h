#pragma once
// The relay of a download's body from its peer's socket to the page's, on one thread: each read lands in
// the buffer that is written from, and only what either side cannot take at once waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/task_fwd.h"
#include "net/download/socket_body.h"

namespace tarvo::net {

struct ServerResponse;

// Writes `head`, then `rest` (its pieces read before, then its socket's bytes), to `page`: the head and
// the bytes at hand in one gathered write, the page's waits under `write_timeout`, the peer's without one
// (its own idle watch shuts its socket down, which ends the wait). A rest that does not make up `length`,
// or a peer that ends early, is an error; `recycle` gets the pieces read before once they are out.
async::Task<boost::system::error_code> relay_socket_body(boost::beast::tcp_stream& page, HttpSocketBody rest,
                                                        std::uint64_t length, std::chrono::milliseconds write_timeout,
                                                        std::string head, std::function<void(std::string)> recycle);

// A streamed answer's body of a declared length that `answer` offers on a peer's socket (body_socket),
// relayed to `page` with `head` in front (relay_socket_body), where the page's socket takes writes at once;
// nullopt where it offers none, `head` left for the caller, who writes the source's pieces.
async::Task<std::optional<boost::system::error_code>> relay_offered_body(boost::beast::tcp_stream* page,
                                                                        const ServerResponse* answer,
                                                                        std::string* head,
                                                                        std::chrono::milliseconds write_timeout,
                                                                        bool write_at_once);

// A page on this machine gets a send buffer that takes several pieces from the first write for a body of
// `length` (unknown included) of at least 1 MiB; `bytes` sets its size.
void widen_local_send_buffer(boost::beast::tcp_stream& stream, const std::optional<std::uint64_t>& length);
void widen_local_send_buffer(boost::beast::tcp_stream& stream, const std::optional<std::uint64_t>& length, int bytes);

}  // namespace tarvo::net
