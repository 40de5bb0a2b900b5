#pragma once
// Coroutine forms of HttpClient. The exchange runs on the client's transfer thread; the awaiting coroutine
// resumes on its own executor. Cancelling the awaiting operation (asio cancellation, e.g. the losing side of
// `a || b`) aborts the exchange.
#include "common/async/task_fwd.h"
#include "net/http_client.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvo::net {

async::Task<HttpResult<HttpResponse>> async_send(HttpClient client, HttpRequest request);
async::Task<HttpResult<HttpStream>> async_open_stream(HttpClient client, HttpRequest request);
// Like async_open_stream, but the exchange is driven by `driver`'s own thread instead of the transfer
// thread: its sockets are watched by that context and read there, and its completions (the head, each
// chunk) run there, so a reader on that thread gets each chunk without another thread being woken for it
// (as a model step reads its stream on the lane). Connections are that context's own (reused by its later
// exchanges). `driver` must be run by exactly one thread; its end aborts the exchanges it still drives (as
// `cancelled`).
async::Task<HttpResult<HttpStream>> async_open_stream_on(HttpClient client, HttpRequest request,
                                                        boost::asio::io_context& driver);
// The next chunk of `stream`; nullopt at the end. The stream must outlive the wait.
async::Task<HttpResult<std::optional<std::string>>> async_next_chunk(HttpStream& stream);

}  // namespace tarvo::net
