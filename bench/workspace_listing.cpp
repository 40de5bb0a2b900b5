// Listing one workspace folder of 2,000 and of 20,000 entries (files with numbered mixed-case names,
// some folders among them), canonicalisation, metadata and the natural sort included.
// Target: the 20,000-entry listing takes at most 15x the 2,000-entry one.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web_api/files/workspace_files.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  explicit Folder(int entries) {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-listing-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    for (int i = 0; i < entries; ++i) {
      // Names that make the natural order work: case, digit runs of several lengths, leading zeros.
      const std::string name = (i % 3 == 0 ? "Report_" : "report_") + std::to_string(i % 97) + "_v" +
                               std::to_string(i) + (i % 5 == 0 ? "_0" + std::to_string(i % 7) : "") + ".txt";
      if (i % 50 == 0)
        fs::create_directory(path / ("dir" + std::to_string(i)));
      else
        std::ofstream(path / name) << "x";
    }
  }
  ~Folder() { fs::remove_all(path); }
};

Folder& small() {
  static Folder f(2000);
  return f;
}
Folder& large() {
  static Folder f(20000);
  return f;
}

void list(const Folder& folder, std::size_t expected) {
  auto listed = tarvo::web_api::list_workspace_directory(folder.path, "");
  if (!listed || listed->size() != expected) std::abort();
  benchmark::DoNotOptimize(listed->data());
}

void BM_List2000(benchmark::State& state) {
  for (auto _ : state) list(small(), 2000);
}
void BM_List20000(benchmark::State& state) {
  for (auto _ : state) list(large(), 20000);
}
double g_ratio = 0;
void BM_List20000Over2000(benchmark::State& state) {
  g_ratio = tarvo::bench::paired_row(state, "list20000", [] { list(large(), 20000); }, "list2000",
                                     [] { list(small(), 2000); });
}
BENCHMARK(BM_List20000Over2000)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_List2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("workspace listing 20000/2000", g_ratio, 15.0);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
