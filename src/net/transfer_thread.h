#pragma once
// Whether the caller is the transfer engine's own thread (the one that drives every HttpClient's
// exchanges) or a context's thread while it drives its own, for code that must never wait for that
// thread on it.
namespace boost::asio {
class execution_context;
class io_context;
}  // namespace boost::asio

namespace tarvo::net::detail {

bool on_transfer_thread();

// Set while async_open_stream_on starts its exchange: HttpClient::open_stream_async then has it driven by
// this context's thread (its sockets watched and read there, its completions run there) instead of the
// transfer thread. The context must be run by exactly one thread; its end aborts what it still drives.
extern thread_local boost::asio::io_context* t_stream_driver;

// The exchanges opened on this thread within its scope are driven by `driver` (none: by the transfer
// thread), as by async_open_stream_on, for a caller that takes the answer by a callback of its own.
class StreamDriverScope {
 public:
  explicit StreamDriverScope(boost::asio::io_context* driver) : was_(t_stream_driver) { t_stream_driver = driver; }
  ~StreamDriverScope() { t_stream_driver = was_; }
  StreamDriverScope(const StreamDriverScope&) = delete;
  StreamDriverScope& operator=(const StreamDriverScope&) = delete;

 private:
  boost::asio::io_context* was_;
};

// Ends the exchanges `context` drives itself, as cancelled, at the context's end, whichever of its
// services ends first: nothing runs the context any more to do it later.
void close_context_loop(boost::asio::execution_context& context);

}  // namespace tarvo::net::detail
