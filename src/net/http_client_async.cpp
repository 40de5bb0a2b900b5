#include "net/http_client_async.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/async/task.h"

namespace tarvo::net {

namespace asio = boost::asio;

namespace {

// Runs `start(complete, abort_slot)` and resumes the awaiting coroutine on its executor with the value
// passed to `complete`. `start` returns something with abort() that the cancellation slot calls.
template <class T, class Start>
auto initiate(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // One owner of the handler; the completion takes it exactly once.
        struct State {
          explicit State(Handler h) : handler(std::move(h)) {}
          Handler handler;
          std::atomic<bool> done{false};
        };
        auto state = std::make_shared<State>(std::move(handler));
        auto complete = [state, ex](T value) mutable {
          if (state->done.exchange(true)) return;
          asio::post(ex, [state, value = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(state->handler).clear();
            std::move(state->handler)(std::move(value));
          });
        };
        // The slot is taken before the exchange starts: a fast completion resumes the coroutine on another
        // thread, which may use the same slot again at once.
        struct Abort {
          std::mutex mutex;
          std::function<void()> fn;
          bool requested = false;
        };
        auto abort = std::make_shared<Abort>();
        if (slot.is_connected()) {
          slot.assign([abort](asio::cancellation_type) {
            std::function<void()> fn;
            {
              std::lock_guard lock(abort->mutex);
              abort->requested = true;
              fn = abort->fn;
            }
            if (fn) fn();
          });
        }
        // The initiation object lives in the awaiting coroutine's frame, which a fast completion frees on
        // another thread while this still runs: from here on only locals and heap state are touched.
        auto run = std::move(start);
        std::function<void()> aborter = run(std::move(complete));
        bool requested = false;
        {
          std::lock_guard lock(abort->mutex);
          abort->fn = aborter;
          requested = abort->requested;
        }
        if (requested) aborter();
      },
      asio::use_awaitable);
}

}  // namespace

// The start functions own what they use (the client by value, the request moved in, the stream's transfer
// through an abort handle): the coroutine frames they came from may be gone before they return. Each is a
// named local, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
asio::awaitable<HttpResult<HttpResponse>> async_send(HttpClient client, HttpRequest request) {
  auto start = [client = std::move(client), request = std::move(request)](auto complete) mutable {
    auto handle = client.send_async(std::move(request), std::move(complete));
    return [handle] { handle.abort(); };
  };
  co_return co_await initiate<HttpResult<HttpResponse>>(std::move(start));
}

asio::awaitable<HttpResult<HttpStream>> async_open_stream(HttpClient client, HttpRequest request) {
  auto start = [client = std::move(client), request = std::move(request)](auto complete) mutable {
    auto handle = client.open_stream_async(std::move(request), std::move(complete));
    return [handle] { handle.abort(); };
  };
  co_return co_await initiate<HttpResult<HttpStream>>(std::move(start));
}

asio::awaitable<HttpResult<std::optional<std::string>>> async_next_chunk(HttpStream& stream) {
  auto start = [&stream](auto complete) {
    // Taken before the wait starts: once `complete` has run, the caller may have dropped the stream.
    HttpAbortHandle handle = stream.abort_handle();
    stream.next_chunk_async(std::move(complete));
    return [handle] { handle.abort(); };
  };
  co_return co_await initiate<HttpResult<std::optional<std::string>>>(std::move(start));
}

}  // namespace tarvo::net
