// A repeated preview of an unchanged 20 MB PDF (the content key, the hit on the cached copy, the pruning
// walk and the capability) against one SHA-256 pass over the same file. Target: at most 1.3x the hash.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "documents/document_preview_service.h"
#include "documents/preview_capabilities.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::documents;

// Writes a 20 MiB file into a temporary folder, previews it once to warm the cache, then times
// further previews against hash_file on the same file. The previews share one request, and with it
// one registry, one set of services and one user folder, so what the first call stored stays
// within reach of the later ones.
constexpr std::size_t kPdfBytes = 20 * 1024 * 1024;
constexpr double kBound = 1.3;

std::string hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  tarvo::Sha256 hasher;
  std::string buffer(65536, '\0');
  // A short last read sets the fail state but still leaves bytes, which the gcount() test lets
  // through. This file gives 320 full blocks, then a read of 0 bytes ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  return hasher.finish_hex();
}

void BM_RepeatedPdfPreview(benchmark::State& state) {
  char pattern[] = "/tmp/tarvo-bench-preview-cache-XXXXXX";
  // mkdtemp writes the final name into pattern, so the array must be writable and dir can be set
  // only afterwards.
  if (!mkdtemp(pattern)) std::abort();
  const fs::path dir = pattern;
  {
    std::string bytes = "%PDF-1.4\n";
    bytes.resize(kPdfBytes, 'x');
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first preview reads it.
    std::ofstream(dir / "big.pdf", std::ios::binary) << bytes;
  }
  tarvo::async::Runtime rt(tarvo::async::Runtime::Options{1, 2});
  rt.start();
  DocumentPreviewRequest request;
  request.user_root = dir / "user";
  request.registry = std::make_shared<PreviewCapabilityRegistry>();
  request.services = std::make_shared<PreviewServices>(PreviewConverter{});
  request.path = dir / "big.pdf";
  const auto preview = [&] {
    auto answer = tarvo::async::block_on(rt.executor(), build_document_preview(request));
    if (!answer || (*answer)["kind"] != "pdf") std::abort();
  };
  preview();  // fills the entry; every later one is a hit
  double ratio = 0;
  for (auto _ : state) {
    const auto [repeat, hash] = tarvo::bench::interleaved_best(
        preview,
        [&] {
          // A SHA-256 digest is 32 bytes, 64 hex digits; testing the length also makes use of the
          // result.
          if (hash_file(dir / "big.pdf").size() != 64) std::abort();
        },
        5);
    ratio = repeat / hash;
    state.counters["preview_ms"] = repeat * 1000;
    state.counters["hash_ms"] = hash * 1000;
  }
  // Both timed passes read the file, so the folder goes only after the loop.
  fs::remove_all(dir);
  std::printf("20 MB PDF: repeated preview / one SHA-256 pass = %.2f\n", ratio);
  tarvo::bench::verdicts().at_most("repeated preview / hash", ratio, kBound);
}
BENCHMARK(BM_RepeatedPdfPreview)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
