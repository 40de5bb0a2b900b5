#include "net/http_client_async.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/task.h"
#include "net/transfer_thread.h"

namespace tarvo::net {

namespace asio = boost::asio;

namespace {

// The waits of one execution context's coroutines on the transfer engine. The engine's thread hands a wait
// back by posting to the coroutine's executor, and only then lets go of its copies of that executor (a
// strand's hold on its context's strand service, the executor's work count): until it has, the context must
// not be destroyed, however soon the resumed coroutine ends and its owner drops the context. So each wait is
// entered here before its exchange starts and left once the engine holds nothing of the context, and the
// context's end first aborts the waits still entered (a runtime stopped under a waiting coroutine) and
// waits for each to be left. The engine never waits for anyone, so that wait is short.
class EngineWaits : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit EngineWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::uint64_t enter(std::function<void()> abort) {
    std::lock_guard lock(mutex_);
    const std::uint64_t key = next_++;
    entered_.emplace(key, std::move(abort));
    return key;
  }

  // The last thing the engine does for a wait: once this returns, the context may be gone.
  void leave(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    entered_.erase(key);
    if (entered_.empty()) all_left_.notify_all();  // under the lock: the waiter frees the condition after
  }

 private:
  void shutdown() override {
    // Waits driven by this context itself end here, at once: no thread of it would run their aborts.
    detail::close_context_loop(context());
    std::vector<std::function<void()>> aborts;
    {
      std::lock_guard lock(mutex_);
      for (auto& [key, abort] : entered_) aborts.push_back(abort);
    }
    for (auto& abort : aborts) abort();
    // The engine's thread itself cannot wait for its own hand-backs; it never ends a context anyway.
    if (detail::on_transfer_thread()) return;
    std::unique_lock lock(mutex_);
    all_left_.wait(lock, [&] { return entered_.empty(); });
  }

  std::mutex mutex_;
  std::condition_variable all_left_;
  std::map<std::uint64_t, std::function<void()>> entered_;
  std::uint64_t next_ = 0;
};

asio::execution_context::id EngineWaits::id;

// Aborts one exchange; set once its start returned, and callable from the cancellation slot before that.
struct Abort {
  std::mutex mutex;
  std::function<void()> fn;
  bool requested = false;

  void operator()() {
    std::function<void()> to_call;
    {
      std::lock_guard lock(mutex);
      requested = true;
      to_call = fn;
    }
    if (to_call) to_call();
  }
};

// One coroutine's wait: the one owner of its handler and executor. The hand-back moves both into the
// posted resumption, so the engine's thread is left holding neither.
template <class T, class Handler>
struct Wait {
  using Executor = asio::associated_executor_t<Handler>;
  Wait(Handler h, Executor e) : handler(std::move(h)), ex(std::move(e)) {}
  Handler handler;
  Executor ex;
  EngineWaits* waits = nullptr;
  std::uint64_t key = 0;
  std::atomic<bool> done{false};

  static void hand_back(std::shared_ptr<Wait> w, T value) {
    if (w->done.exchange(true)) return;
    EngineWaits* waits = w->waits;
    const std::uint64_t key = w->key;
    {
      Executor target = std::move(w->ex);
      asio::post(target, [w, value = std::move(value)]() mutable {
        asio::get_associated_cancellation_slot(w->handler).clear();
        Handler handler = std::move(w->handler);
        w.reset();
        std::move(handler)(std::move(value));
      });
      w.reset();
    }
    waits->leave(key);
  }
};

// Whoever drops the completion without calling it (a transfer destroyed with its reader still waiting)
// hands the wait back as cancelled, so that the coroutine resumes and its context may end.
template <class T, class Handler>
struct WaitOwner {
  std::shared_ptr<Wait<T, Handler>> wait;
  ~WaitOwner() {
    if (wait) Wait<T, Handler>::hand_back(std::move(wait), T(tl::unexpected(HttpError::cancelled())));
  }
};

// Runs `start(complete)` and resumes the awaiting coroutine on its executor with the value passed to
// `complete`. `start` returns a function that aborts the exchange, which the cancellation slot calls.
template <class T, class Start>
auto initiate(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& waits = asio::use_service<EngineWaits>(asio::query(ex, asio::execution::context));
        auto abort = std::make_shared<Abort>();
        auto owner = std::make_shared<WaitOwner<T, Handler>>();
        owner->wait = std::make_shared<Wait<T, Handler>>(std::move(handler), std::move(ex));
        owner->wait->waits = &waits;
        owner->wait->key = waits.enter([abort] { (*abort)(); });
        auto complete = [owner](T value) {
          if (owner->wait) Wait<T, Handler>::hand_back(std::move(owner->wait), std::move(value));
        };
        // The slot is taken before the exchange starts: a fast completion resumes the coroutine on another
        // thread, which may use the same slot again at once.
        if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { (*abort)(); });
        owner.reset();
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

asio::awaitable<HttpResult<HttpStream>> async_open_stream_on(HttpClient client, HttpRequest request,
                                                            asio::io_context& driver) {
  auto start = [client = std::move(client), request = std::move(request), &driver](auto complete) mutable {
    detail::t_stream_driver = &driver;
    struct Unset {
      ~Unset() { detail::t_stream_driver = nullptr; }
    } unset;
    auto handle = client.open_stream_async(std::move(request), std::move(complete));
    return [handle] { handle.abort(); };
  };
  co_return co_await initiate<HttpResult<HttpStream>>(std::move(start));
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
