// GET /api/health over 16 keep-alive connections at once, each sending its next request when the answer
// to the previous one has arrived, with the server's connection limits on. Target: at least 5,000
// requests/s in all, every answer a 200. Prints the rate, then the verdict; exits non-zero on a miss.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "web_api/http/web_router.h"
#include "loopback_web_server.h"

namespace {

using namespace tarvo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr int kConnections = 16;
constexpr int kRequestsEach = 2000;
constexpr double kMinRate = 5000;

// The last run's figures, for the verdict after the runs.
double measured_rate = 0;
bool every_answer_ok = false;

async::Task<void> client(std::uint16_t port, std::shared_ptr<std::atomic<int>> ok) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  auto token = asio::as_tuple(asio::use_awaitable_t<async::Executor>{});
  auto [cec] = co_await stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), token);
  if (cec) co_return;
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  beast::flat_buffer buffer;
  for (int i = 0; i < kRequestsEach; ++i) {
    http::request<http::empty_body> req{http::verb::get, "/api/health", 11};
    req.set(http::field::host, host);
    auto [wec, wn] = co_await http::async_write(stream, req, token);
    if (wec) co_return;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream, buffer, res, token);
    if (rec) co_return;
    if (res.result_int() == 200 && res.body().size() == 52) ok->fetch_add(1);
  }
}

void BM_HttpHealth(benchmark::State& state) {
  async::Runtime runtime(async::Runtime::Options{4, 2});
  runtime.start();
  bench::LoopbackWebServer web(runtime);
  const auto port = web.port();

  for (auto _ : state) {
    auto ok = std::make_shared<std::atomic<int>>(0);
    const auto start = Clock::now();
    std::vector<async::TaskHandle> clients;
    for (int c = 0; c < kConnections; ++c)
      clients.push_back(async::spawn(runtime.executor(), [port, ok]() { return client(port, ok); }));
    for (auto& c : clients) (void)async::block_on(runtime.executor(), c.join());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = ok->load() / seconds;
    state.counters["requests_per_s"] = rate;
    measured_rate = rate;
    every_answer_ok = ok->load() == kConnections * kRequestsEach;
    std::printf("http_health: %d of %d answers over %d keep-alive connections in %.3f s: %.0f requests/s (target >= 5000)\n",
                ok->load(), kConnections * kRequestsEach, kConnections, seconds, rate);
  }
}
BENCHMARK(BM_HttpHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool holds = every_answer_ok && measured_rate >= kMinRate;
  std::printf("http_health: %.0f requests/s%s (>= %.0f requests/s, every answer 200) %s\n", measured_rate,
              every_answer_ok ? "" : ", some answers failed", kMinRate, holds ? "holds" : "MISSED");
  return holds ? 0 : 1;
}
