// 20,000 host events to 4 browser event sockets read by the project's WebSocket client, sent in bursts of
// 200 (the next burst once every socket has the previous one). Every frame must arrive in send order with
// no lag. Target: at least 5,000 events/s per socket. Prints the rate, then the verdict; exits non-zero on
// a miss.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/ws_client.h"
#include "web_api/http/web_router.h"
#include "loopback_web_server.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;
constexpr int kEvents = 20000;
constexpr int kBurst = 200;
constexpr int kSockets = 4;
constexpr double kMinRate = 5000;

// The last run's figures, for the verdict after the runs.
double measured_rate = 0;
bool in_order = false;

struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> received = std::vector<int>(kSockets, 0);
  bool out_of_order = false;
};

void BM_WsFanout(benchmark::State& state) {
  async::Runtime runtime(async::Runtime::Options{4, 2});
  runtime.start();
  auto sender = std::make_shared<std::optional<web_api::HostEventSender>>();
  bench::LoopbackWebServer web(runtime, sender);
  const auto port = web.port();

  for (auto _ : state) {
    auto progress = std::make_shared<Progress>();
    std::vector<async::TaskHandle> readers;
    auto opened = std::make_shared<std::atomic<int>>(0);
    for (int s = 0; s < kSockets; ++s) {
      readers.push_back(async::spawn(runtime.executor(), [s, port, progress, opened]() -> async::Task<void> {
        net::WsConnectOptions o;
        o.proxy = net::ProxyConfig::none();
        o.subprotocols = {"tarvo-web-v1"};
        auto ws = co_await net::WsClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/api/events", o);
        if (!ws) co_return;
        opened->fetch_add(1);
        {
          std::lock_guard lock(progress->mutex);
          progress->changed.notify_all();
        }
        for (int expect = 0; expect < kEvents; ++expect) {
          auto m = co_await ws->read();
          if (!m) break;
          auto frame = nlohmann::json::parse(m->data);
          std::lock_guard lock(progress->mutex);
          if (frame["payload"]["i"].get<int>() != expect) progress->out_of_order = true;
          progress->received[s] = expect + 1;
          progress->changed.notify_all();
        }
        co_await ws->close(1000, "done");
      }));
    }
    {
      std::unique_lock lock(progress->mutex);
      progress->changed.wait(lock, [&] { return opened->load() == kSockets; });
    }
    // The server subscribes before its 101 answer: every socket now receives whatever is sent.
    const auto start = Clock::now();
    for (int burst = 0; burst < kEvents; burst += kBurst) {
      for (int i = burst; i < burst + kBurst; ++i)
        (void)(*sender)->send(web_api::HostEvent{"streaming:delta", {{"conversationId", "c-1"}, {"runId", "r-1"}, {"i", i}, {"delta", "some text"}}});
      std::unique_lock lock(progress->mutex);
      progress->changed.wait(lock, [&] {
        for (int got : progress->received)
          if (got < burst + kBurst) return false;
        return true;
      });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& r : readers) (void)async::block_on(runtime.executor(), r.join());
    const double rate = kEvents / seconds;
    state.counters["events_per_s_per_socket"] = rate;
    measured_rate = rate;
    in_order = !progress->out_of_order;
    std::printf("ws_fanout: %d events to %d sockets in %.3f s: %.0f events/s per socket (target >= 5000)%s\n", kEvents,
                kSockets, seconds, rate, progress->out_of_order ? " OUT OF ORDER" : ", in order, no lag");
  }
}
BENCHMARK(BM_WsFanout)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool holds = in_order && measured_rate >= kMinRate;
  std::printf("ws_fanout: %.0f events/s per socket%s (>= %.0f events/s per socket, in order) %s\n", measured_rate,
              in_order ? "" : ", out of order", kMinRate, holds ? "holds" : "MISSED");
  return holds ? 0 : 1;
}
