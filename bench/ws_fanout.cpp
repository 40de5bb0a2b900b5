// 20,000 host events to 4 browser event sockets read by the project's WebSocket client, sent in bursts of
// 200 (the next burst once every socket has the previous one). Every frame must arrive in send order with
// no lag. Then 2,000 more, one at a time (the next once every socket has the last), as a live stream's
// deltas come: each one's latency from its send to its arrival at each socket. Targets: at least 5,000
// events/s per socket, and the latency at most 2 ms at the 99th percentile over every socket. Prints the
// rate and the latencies, then the verdicts; exits non-zero on a miss.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "loopback_web_server.h"
#include "net/ws_client.h"
#include "web_api/http/web_router.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;
constexpr int kEvents = 20000;
constexpr int kPaced = 2000;  // after the bursts, one at a time
constexpr int kBurst = 200;
constexpr int kSockets = 4;
constexpr double kMinRate = 5000;
constexpr double kMaxP99Ms = 2;

// The last run's figures, for the verdict after the runs.
double measured_rate = 0;
bool in_order = false;
double p50_ms = 0, p99_ms = 0;

struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> received = std::vector<int>(kSockets, 0);
  bool out_of_order = false;
  // When each event was handed to the sender (nanoseconds of the steady clock), and how long each took
  // to reach each socket.
  std::unique_ptr<std::array<std::atomic<std::int64_t>, kEvents + kPaced>> sent_ns =
      std::make_unique<std::array<std::atomic<std::int64_t>, kEvents + kPaced>>();
  std::vector<double> latency_ms;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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
        auto ws =
            co_await net::WsClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/api/events", o);
        if (!ws) co_return;
        opened->fetch_add(1);
        {
          std::lock_guard lock(progress->mutex);
          progress->changed.notify_all();
        }
        for (int expect = 0; expect < kEvents + kPaced; ++expect) {
          auto m = co_await ws->read();
          if (!m) break;
          const std::int64_t arrived = now_ns();
          auto frame = nlohmann::json::parse(m->data);
          const int i = frame["payload"]["i"].get<int>();
          std::lock_guard lock(progress->mutex);
          if (i != expect) progress->out_of_order = true;
          if (i >= kEvents && i < kEvents + kPaced)
            progress->latency_ms.push_back(static_cast<double>(arrived - (*progress->sent_ns)[i].load()) /
                                           1e6);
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
    auto send_until = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        (*progress->sent_ns)[i].store(now_ns());
        (void)(*sender)->send(web_api::HostEvent{
            "streaming:delta",
            {{"conversationId", "c-1"}, {"runId", "r-1"}, {"i", i}, {"delta", "some text"}}});
      }
      std::unique_lock lock(progress->mutex);
      progress->changed.wait(lock, [&] {
        for (int got : progress->received)
          if (got < to) return false;
        return true;
      });
    };
    for (int burst = 0; burst < kEvents; burst += kBurst) send_until(burst, burst + kBurst);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = kEvents; i < kEvents + kPaced; ++i) send_until(i, i + 1);
    for (auto& r : readers) (void)async::block_on(runtime.executor(), r.join());
    const double rate = kEvents / seconds;
    state.counters["events_per_s_per_socket"] = rate;
    measured_rate = rate;
    in_order =
        !progress->out_of_order && progress->latency_ms.size() == static_cast<std::size_t>(kPaced) * kSockets;
    p50_ms = percentile(progress->latency_ms, 0.5);
    p99_ms = percentile(progress->latency_ms, 0.99);
    std::printf("ws_fanout: %d events to %d sockets in %.3f s: %.0f events/s per socket (target >= 5000)%s\n",
                kEvents, kSockets, seconds, rate,
                progress->out_of_order ? " OUT OF ORDER" : ", in order, no lag");
    std::printf("ws_fanout: %d events one at a time, latency p50 %.3f ms, p99 %.3f ms\n", kPaced, p50_ms,
                p99_ms);
  }
}
BENCHMARK(BM_WsFanout)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvo::bench::Verdicts verdicts;
  verdicts.require("ws_fanout every event in order at every socket", in_order);
  verdicts.at_least("ws_fanout events/s per socket", measured_rate, kMinRate);
  verdicts.at_most("ws_fanout event latency p99 ms", p99_ms, kMaxP99Ms);
  return verdicts.exit_code();
}
