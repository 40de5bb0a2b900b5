// Decoding of the gateway's event stream: a 1 MB stream of content.delta blocks in 7-byte chunks must take
// at most one and a half times as long as the same stream in 64 KiB chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "llm/providers/tarvo_gateway_v2_stream.h"

namespace {

std::string make_stream() {
  std::string text;
  while (text.size() < (1u << 20))
    text += "event: content.delta\ndata: {\"delta\":\"some text of the reply, 中文 too\"}\n\n";
  text += "event: response.completed\ndata: {\"usage\":{\"input\":1,\"output\":2}}\n\n";
  return text;
}

const std::string& stream_text() {
  static const std::string text = make_stream();
  return text;
}

std::size_t decode(std::size_t chunk) {
  tarvo::llm::providers::GatewayV2StreamDecoder decoder(std::nullopt);
  const std::string& text = stream_text();
  std::size_t items = 0;
  for (std::size_t i = 0; i < text.size(); i += chunk) {
    decoder.on_chunk(std::string_view(text).substr(i, chunk));
    while (decoder.pop()) ++items;
  }
  while (decoder.next_at_end()) ++items;
  return items;
}

void BM_Chunks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode(static_cast<std::size_t>(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_text().size()));
}
BENCHMARK(BM_Chunks)->Arg(7)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

double seconds_of(std::size_t chunk) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decode(chunk));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The two back to back, many times, and the median of the pairs' ratios: this machine's speed shifts for
  // seconds at a time, which a best of each side taken apart reads as a change of ratio.
  std::vector<double> ratios;
  double tiny_total = 0, large_total = 0;
  for (int round = 0; round < 15; ++round) {
    const double tiny = seconds_of(7), large = seconds_of(64 * 1024);
    ratios.push_back(tiny / large);
    tiny_total += tiny;
    large_total += large;
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  std::printf("7-byte chunks %.2f ms, 64 KiB chunks %.2f ms (mean of 15 pairs), pair ratios %.2f to %.2f\n",
              tiny_total / 15 * 1e3, large_total / 15 * 1e3, ratios.front(), ratios.back());
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("7-byte chunks/64 KiB chunks", ratio, 1.5);
  return verdicts.exit_code();
}
