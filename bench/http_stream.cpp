// A 64 MiB chunked body from a loopback server, read through HttpClient's stream, against
// `curl -o /dev/null` fetching the same body from the same server in the same run.
// Target: the client reaches at least 90% of curl's throughput. Prints the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "net/http_client.h"
#include "support/http_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// Large enough that a transfer takes tens of milliseconds: at 10 MiB (about 5 ms) one late wake-up of
// either side on a busy machine decided the ratio.
constexpr std::size_t kBodyBytes = 64u * 1024 * 1024;

tarvo::test::HttpTestServer& server() {
  static auto* s = [] {
    auto* srv = new tarvo::test::HttpTestServer();
    static const std::string block(64 * 1024, 'x');
    srv->route("GET", "/body", [](const tarvo::test::TestRequest&, tarvo::test::TestExchange& ex) {
      ex.begin_chunked(200, {{"Content-Type", "application/octet-stream"}});
      for (std::size_t sent = 0; sent < kBodyBytes; sent += block.size()) {
        if (!ex.chunk(block)) return;
      }
      ex.end_chunked();
    });
    return srv;
  }();
  return *s;
}

// Seconds for one fetch through the client (a new client each time, as curl starts fresh each time).
double client_fetch_seconds() {
  tarvo::net::HttpClientOptions o;
  o.proxy = tarvo::net::ProxyConfig::none();
  tarvo::net::HttpClient client(o);
  auto start = Clock::now();
  auto stream = client.open_stream(tarvo::net::HttpRequest::get(server().url("/body")));
  if (!stream) return -1;
  std::size_t got = 0;
  for (;;) {
    auto c = stream->next_chunk();
    if (!c) return -1;
    if (!*c) break;
    got += (*c)->size();
    benchmark::DoNotOptimize((*c)->data());
  }
  if (got != kBodyBytes) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds curl itself reports for the transfer (its start-up is not counted).
double curl_fetch_seconds() {
  auto cmd =
      fmt::format("curl -s --noproxy '*' -o /dev/null -w '%{{time_total}}' '{}'", server().url("/body"));
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return -1;
  char buf[64] = {};
  if (!fgets(buf, sizeof buf, pipe.get())) return -1;
  return std::atof(buf);
}

void BM_ClientStream(benchmark::State& state) {
  for (auto _ : state) {
    double s = client_fetch_seconds();
    if (s < 0) state.SkipWithError("fetch failed");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_ClientStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CurlCommand(benchmark::State& state) {
  for (auto _ : state) {
    double s = curl_fetch_seconds();
    if (s <= 0) state.SkipWithError("curl failed");
    state.SetIterationTime(std::max(s, 1e-6));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_CurlCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The ratio from the fastest of alternating runs: both see the same machine load, and load only ever
  // slows a transfer down.
  double o = 1e9, t = 1e9;
  for (int i = 0; i < 15; ++i) {
    const double a = client_fetch_seconds(), b = curl_fetch_seconds();
    if (a <= 0 || b <= 0) {
      std::printf("http_stream: a fetch failed\n");
      return 1;
    }
    o = std::min(o, a);
    t = std::min(t, b);
  }
  double mb = static_cast<double>(kBodyBytes) / (1024.0 * 1024.0);
  double ratio = (mb / o) / (mb / t);
  std::printf("http_stream: client %.1f MB/s, curl %.1f MB/s\n", mb / o, mb / t);
  tarvo::bench::Verdicts verdicts;
  verdicts.at_least("http_stream client/curl throughput", ratio, 0.9);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
