// Update package download: a 200 MB package from the loopback update service into the updater cache
// through the resumable download, the body written chunk by chunk, with peak resident growth at most
// 16 MiB. `curl -o` against the same server is timed beside it as the anchor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "platform/process.h"
#include "support/update_fixture.h"
#include "updater/cache.h"
#include "updater/download.h"

namespace fs = std::filesystem;
using tarvo::platform::Command;
using tarvo::platform::Stdio;

namespace {

// Serves a generated package from a local fixture and fetches it in turn with curl and with
// updater_download, two rounds each. timed wraps either step, ends the process if it fails and
// otherwise returns its seconds. The faster run of each side is kept for the throughput figures,
// while the larger memory growth of our own download goes to the verdict. Speed against curl is
// reported but not judged.
constexpr std::uint64_t kSize = 200ull * 1000 * 1000;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("tarvo-bench-updater-download-" + std::to_string(::getpid()));
  tarvo::test::UpdateFixture service;
  tarvo::async::Runtime runtime{tarvo::async::Runtime::Options{1, 2}};

  Fixture() {
    fs::create_directories(dir);
    runtime.start();
    service.set_generated_package("big.tar.gz", kSize);
  }
  ~Fixture() {
    runtime.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Deletes the home folder first, so no finished or partial package from an earlier round can
// shorten the download.
bool download_ours(Fixture& f) {
  std::error_code ec;
  fs::remove_all(f.dir / "home", ec);
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame and stay valid across each suspension.
  auto task = [](fs::path home, tarvo::updater::DownloadArgs args) -> tarvo::async::Task<bool> {
    tarvo::updater::EventEmitter quiet = [](const std::string&, const nlohmann::ordered_json&) {};
    auto sleep = tarvo::updater::real_sleeper();
    auto done =
        co_await tarvo::updater::updater_download(home, std::move(args), std::move(quiet), std::move(sleep));
    if (!done) std::fprintf(stderr, "download: %s\n", done.error().full_text().c_str());
    co_return done.has_value();
  };
  tarvo::updater::DownloadArgs args{f.service.package_url("big.tar.gz"), "9.9.9", kSize, ""};
  const bool ok = tarvo::async::block_on(f.runtime.executor(), task(f.dir / "home", args));
  // file_size throws for a missing file, so it is asked only after the download reported success.
  // Only the size is compared here, not the content.
  return ok && fs::file_size(tarvo::updater::updater_cache_dir(f.dir / "home") / "9.9.9.tar.gz") == kSize;
}

bool download_curl(Fixture& f) {
  // With -f curl exits with an error on an HTTP error status, so an error page does not count as a
  // finished download.
  auto r = Command("curl")
               .args({"-s", "-f", "-o", (f.dir / "curl.bin").string(), f.service.package_url("big.tar.gz")})
               .set_stdout(Stdio::discard)
               .set_stderr(Stdio::discard)
               .output();
  std::error_code ec;
  fs::remove(f.dir / "curl.bin", ec);
  return r && r->status.success();
}

// One run of a step that must succeed, in seconds.
double timed(bool (*step)(Fixture&), Fixture& f) {
  auto run = [&] {
    if (!step(f)) {
      std::fprintf(stderr, "step failed\n");
      std::exit(1);
    }
  };
  return tarvo::bench::seconds_of(run);
}

void BM_UpdaterDownload(benchmark::State& state) {
  Fixture f;
  double curl_s = 1e9, ours_s = 1e9;
  std::optional<double> growth_mib = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      curl_s = std::min(curl_s, timed(download_curl, f));
      // Only our download runs inside the growth measurement; curl is a separate process.
      growth_mib = tarvo::bench::larger_growth(growth_mib, tarvo::bench::peak_growth_mib([&] {
                                                 ours_s = std::min(ours_s, timed(download_ours, f));
                                               }));
    }
  }
  // A growth of -1 means that no measurement was available.
  state.counters["peak_rss_growth_MiB"] = growth_mib.value_or(-1);
  // Above 1 means ours was faster: 0.20 s for curl against 0.25 s gives 0.8.
  state.counters["throughput_vs_curl"] = curl_s / ours_s;
  std::printf("download 200 MB: curl -o %.2fs, ours %.2fs\n", curl_s, ours_s);
  tarvo::bench::verdicts().growth_at_most("updater download peak RSS growth MiB", growth_mib, 16);
}
BENCHMARK(BM_UpdaterDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
