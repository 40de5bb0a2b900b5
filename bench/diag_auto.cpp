// The automatic diagnostics upload over a large daily log: a run with nothing new reads only what lies past
// its stored offset, so over a 200 MB log it costs at most 1/20 of reading the file whole; and the text read
// from an offset is the file's bytes from that offset on.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "server/diagnostics/diagnostics_auto_upload.h"
#include "server/diagnostics/diagnostics_upload.h"

namespace fs = std::filesystem;
namespace diag = tarvo::server::diagnostics;

namespace {

constexpr std::size_t kLogBytes = 200u << 20;

struct Fixture {
  fs::path dir;
  fs::path log;
  std::uint64_t size = 0;
  Fixture() {
    dir = fs::temp_directory_path() / ("tarvo-bench-diag-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log = dir / "vostrand.2026-01-01";
    std::ofstream out(log, std::ios::binary);
    const std::string line =
        "[2026-01-01 00:00:00][INFO][app_lib::web_api:1][trace=00000000.0.00000] a line of the daily log\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    for (std::size_t done = 0; done < kLogBytes; done += block.size()) out << block;
    out.close();
    size = fs::file_size(log);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NothingNewAgainstWholeRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t sink = 0;
  auto at_offset = [&] { sink += diag::read_new_complete_lines(f.log, f.size).text.size(); };
  auto whole = [&] { sink += diag::read_text_or_empty(f.log).size(); };
  const double ratio = tarvo::bench::paired_row(state, "at_offset", at_offset, "whole", whole);
  benchmark::DoNotOptimize(sink);
  tarvo::bench::verdicts().at_most("nothing new / whole read", ratio, 1.0 / 20);
}
BENCHMARK(BM_NothingNewAgainstWholeRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OffsetReadMatchesWholeRead(benchmark::State& state) {
  Fixture& f = fixture();
  bool same = true;
  for (auto _ : state) {
    const std::string whole = diag::read_text_or_empty(f.log);
    for (std::uint64_t offset : {std::uint64_t{0}, f.size / 3 - (f.size / 3) % 97, f.size - 97}) {
      const auto tail = diag::read_new_complete_lines(f.log, offset);
      const std::size_t end = whole.rfind('\n') + 1;
      same = same && tail.text == whole.substr(offset, end - offset) && tail.offset == end;
    }
  }
  tarvo::bench::verdicts().require("offset read equals the whole read from the offset", same);
}
BENCHMARK(BM_OffsetReadMatchesWholeRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
