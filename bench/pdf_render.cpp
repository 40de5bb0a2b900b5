// Rendering 20 pages into a fresh folder against asking again for the same folder, where every page is
// already there and nothing should be drawn. Target: the repeat costs at most 1/4000 of the first render
// (about twice what it takes: a look at the folder against drawing 20 pages).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_support.h"
#include "pdf_renderer/pdf_preview_renderer.h"
#include "documents/preview_pdf.h"
#include "support/test_pdf.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  tarvo::documents::PreviewPdf doc;
  std::vector<std::uint32_t> pages;
  int folder = 0;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-pdf-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    tarvo::test::write_cairo_pdf(dir / "doc.pdf", 20);
    doc = std::move(*tarvo::documents::read_preview_pdf(dir / "doc.pdf"));
    for (std::uint32_t i = 0; i < 20; ++i) pages.push_back(i);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void render(const fs::path& out) {
    auto r = tarvo::pdf_renderer::render_pdf_pages(*doc, out, pages, 800);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  fs::path fresh() { return dir / ("out" + std::to_string(folder++)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FirstRender(benchmark::State& state) {
  for (auto _ : state) fixture().render(fixture().fresh());
}
BENCHMARK(BM_FirstRender)->Unit(benchmark::kMillisecond);

void BM_RepeatRender(benchmark::State& state) {
  const fs::path out = fixture().fresh();
  fixture().render(out);
  for (auto _ : state) fixture().render(out);
}
BENCHMARK(BM_RepeatRender)->Unit(benchmark::kMillisecond);

double seconds_per_render(bool repeat, int rounds) {
  const fs::path cached = fixture().fresh();
  fixture().render(cached);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fixture().render(repeat ? cached : fixture().fresh());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double first = seconds_per_render(false, 3);
  const double repeat = seconds_per_render(true, 3);
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("repeat/first render", repeat / first, 2.5e-4);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
