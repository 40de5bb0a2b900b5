// Cloud-storage download speed: 1 GiB of item content from the loopback cloud to disk through the verified
// download (SHA-256 and length on the fly, fsync, rename), with peak resident growth at most 32 MiB and a
// throughput at least 0.9x that of `curl -o` against the same server with the same durability: curl and
// then an fsync of its file, timed together. Plain `curl -o`, whose file need never reach the disk, is
// printed beside it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/auth_manager.h"
#include "bench_support.h"
#include "cloud_bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "durable_curl.h"
#include "platform/process.h"
#include "server/cloud_storage/cloud_download.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"

namespace fs = std::filesystem;
namespace cs = tarvo::server::cloud_storage;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;

std::string generated_digest() {
  tarvo::Sha256 hash;
  const std::string& block = tarvo::test::CloudFixture::generated_block();
  for (std::uint64_t done = 0; done < kSize; done += block.size()) hash.update(block);
  return hash.finish_hex();
}

struct Fixture : tarvo::bench::CloudItemBench {
  std::shared_ptr<tarvo::auth::AuthManager> auth;
  cs::CloudStorageSession session;

  Fixture() : CloudItemBench("cloud-download", kSize, generated_digest(), {1, 2}) {
    auth = tarvo::bench::signed_in_auth(dir / "home", cloud, runtime);
    auto captured = tarvo::async::block_on(runtime.executor(), cs::cloud_storage_session(auth));
    if (!captured) {
      std::fprintf(stderr, "no session: %s\n", captured.error().text().c_str());
      std::exit(1);
    }
    session = *captured;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool download_ours(Fixture& f, const fs::path& target) {
  auto task = [](cs::CloudStorageSession session, fs::path target) -> tarvo::async::Task<bool> {
    auto response = co_await cs::cloud_storage_download_request(session, cs::item_content_path("big"));
    if (!response) {
      std::fprintf(stderr, "request: %s\n", response.error().text().c_str());
      co_return false;
    }
    auto saved = co_await cs::download_response_to_file(std::move(*response), target, std::nullopt, nullptr,
                                                        cs::replace_download_target);
    if (!saved) std::fprintf(stderr, "download: %s\n", saved.error().text().c_str());
    co_return saved && saved->bytes == kSize;
  };
  return tarvo::async::block_on(f.runtime.executor(), task(f.session, target));
}

// curl's request of the item straight from the cloud, with the account's session key as ours sends it.
std::vector<std::string> direct_args(const Fixture& f) {
  return {"-H", std::string("Authorization: Bearer ") + tarvo::bench::kBenchSessionKey,
          f.cloud.base_url() + "/v1/cloud-storage/items/big/content"};
}

void BM_CloudDownload(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "out";
  fs::create_directories(out);
  double curl_s = 1e9, durable_curl_s = 1e9, ours_s = 1e9;
  std::optional<double> growth_mib = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      curl_s = std::min(curl_s, tarvo::bench::seconds_of_step([&] {
                          return tarvo::bench::curl_to_file(out / "curl.bin", direct_args(f));
                        }));
      fs::remove(out / "curl.bin");
      durable_curl_s = std::min(durable_curl_s, tarvo::bench::seconds_of_step([&] {
                                  return tarvo::bench::curl_then_fsync(out / "curl.bin", direct_args(f));
                                }));
      fs::remove(out / "curl.bin");
      growth_mib = tarvo::bench::larger_growth(
          growth_mib, tarvo::bench::peak_growth_mib([&] {
            ours_s = std::min(
                ours_s, tarvo::bench::seconds_of_step([&] { return download_ours(f, out / "ours.bin"); }));
          }));
      fs::remove(out / "ours.bin");
    }
  }
  const double ratio = curl_s / ours_s;
  const double durable_ratio = durable_curl_s / ours_s;
  state.counters["throughput_vs_curl"] = ratio;
  state.counters["throughput_vs_durable_curl"] = durable_ratio;
  state.counters["peak_rss_growth_MiB"] = growth_mib.value_or(-1);
  std::printf("download 1 GiB: curl -o %.2fs (%.2fx ours), curl -o then fsync %.2fs, ours %.2fs\n", curl_s,
              ratio, durable_curl_s, ours_s);
  tarvo::bench::verdicts().at_least("cloud download throughput ours/(curl -o then fsync)", durable_ratio,
                                    0.9);
  tarvo::bench::verdicts().growth_at_most("cloud download peak RSS growth MiB", growth_mib, 32);
}
BENCHMARK(BM_CloudDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
