#pragma once
// Whether the caller is the transfer engine's own thread (the one that drives every HttpClient's
// exchanges) or a context's thread while it drives its own, for code that must never wait for that
// thread on it.
namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace tarvo::net::detail {

bool on_transfer_thread();

// Ends the exchanges `context` drives itself (HttpClient::open_stream_async_on), as cancelled, at the
// context's end, whichever of its services ends first: nothing runs the context any more to do it later.
void close_context_loop(boost::asio::execution_context& context);

}  // namespace tarvo::net::detail
