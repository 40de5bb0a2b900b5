// Render and chunk of a 1 MB agent reply against a 100 KB one, for Telegram. Target: the ratio of their
// times stays within 11 (ten times the text, linear work: a growth exponent of at most log10 11 = 1.04; a
// rescan of the rest of the text at each link, backtick or delimiter would show as a ratio near 100).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "connector/im/telegram/render.h"

namespace {

using tarvo::connector::im::telegram::render_telegram_html;

// A reply that exercises every step: headings, bullets, emphasis, code, links, brackets without a partner.
std::string reply_of(std::size_t bytes) {
  const std::string unit =
      "## Section title\n"
      "Some **bold** text, __strong__, ~~old~~, *italic* and _also_ with snake_case_name and 2*3*4.\n"
      "- a bullet with `inline code` and a [link](https://example.com/?a=1&b=2)\n"
      "  * nested [not a link](relative/path) and a lone [ bracket and x < y & z\n\n"
      "```python\nfor i in range(10):\n    print(i * 2)\n```\n\n"
      "A paragraph of plain words that goes on for a while so that chunks fill up with ordinary text.\n\n";
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

const std::string& small_reply() {
  static const std::string text = reply_of(100 * 1024);
  return text;
}
const std::string& large_reply() {
  static const std::string text = reply_of(1024 * 1024);
  return text;
}

void BM_Render100K(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(render_telegram_html(small_reply()));
}
void BM_Render1M(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(render_telegram_html(large_reply()));
}
BENCHMARK(BM_Render100K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render1M)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto small = [] { benchmark::DoNotOptimize(render_telegram_html(small_reply())); };
  auto large = [] { benchmark::DoNotOptimize(render_telegram_html(large_reply())); };
  auto [small_s, large_s] = tarvo::bench::interleaved_best(small, large);
  tarvo::bench::Verdicts verdicts;
  std::printf("telegram render: 100 KB %.3f ms, 1 MB %.3f ms, growth exponent %.3f\n", small_s * 1e3,
              large_s * 1e3, std::log10(large_s / small_s));
  verdicts.at_most("telegram render 1 MB/100 KB", large_s / small_s, 11.0);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
