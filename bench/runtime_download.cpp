// Managed-runtime install speed: downloading a 200 MB artifact over loopback HTTPS from nginx (peak RSS
// growth below 16 MiB, throughput at least 0.9x of `curl -o` with the same durability: curl and then an
// fsync of its file, timed together, as ours syncs its file before the rename), hashing a 200 MB file
// (within 1.5x of sha256sum) and unpacking a runtime archive (within 1.5x of `tar xzf`). Prints each ratio
// and whether it holds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "durable_curl.h"
#include "nginx_anchor.h"
#include "platform/process.h"
#include "runtime/managed_runtimes/checksum.h"
#include "runtime/managed_runtimes/downloader.h"
#include "runtime/managed_runtimes/installer.h"

namespace fs = std::filesystem;
using tarvo::platform::Command;
using tarvo::platform::Stdio;

namespace {

// Whether every timed step did its work; a step that failed makes its figure a miss, whatever its time.
bool g_failed = false;

double seconds_of(const std::function<bool()>& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) {
    std::fprintf(stderr, "step failed\n");
    g_failed = true;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ratio, or 0 (a miss) when a step it measures failed.
double unless_failed(double ratio) { return g_failed ? 0 : ratio; }

bool run(const std::vector<std::string>& argv) {
  Command c(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) c.arg(argv[i]);
  c.set_stdout(Stdio::discard).set_stderr(Stdio::discard);
  auto r = c.output();
  return r && r->status.success();
}

void write_noise(const fs::path& p, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("tarvo-bench-runtime-" + std::to_string(::getpid()));
  fs::path artifact = dir / "www" / "artifact.tar.gz";
  fs::path ca = dir / "ca.pem";
  std::optional<tarvo::bench::NginxTlsFolder> server;
  std::uint16_t port = 0;

  Fixture() {
    fs::create_directories(dir / "www");
    write_noise(artifact, 200u << 20);
    const std::string d = dir.string();
    // A throw-away CA and a localhost certificate, made with the openssl program.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
              "/CN=bench-ca"}) ||
        !run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"}) ||
        !run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
              d + "/ext.cnf"})) {
      std::fprintf(stderr, "cannot make the test certificates\n");
      std::exit(1);
    }
    server.emplace(dir / "nginx", dir / "www", dir / "server.pem", dir / "server.key");
    port = server->port();
    bool ready = false;
    for (int i = 0; i < 600 && !ready && server->running(); ++i) {
      ready = run({"curl", "-s", "-f", "-o", "/dev/null", "-r", "0-0", "--cacert", ca.string(),
                   url("/files/artifact.tar.gz")});
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
      std::fprintf(stderr, "cannot start the artifact server (%s)\n", tarvo::bench::kNginxProgram);
      std::exit(1);
    }
  }
  ~Fixture() {
    server.reset();
    fs::remove_all(dir);
  }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + path;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Download(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path downloads = f.dir / "downloads";
  // Three rounds in turn, the best of each side: one slow round of either (another process taking the disk
  // or the processor) does not decide the ratio.
  double curl_s = 1e9, ours_s = 1e9;
  std::optional<double> growth_mib = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(downloads);
      fs::create_directories(downloads);
      curl_s = std::min(curl_s, seconds_of([&] {
                          return tarvo::bench::curl_then_fsync(
                              downloads / "curl.bin",
                              {"--cacert", f.ca.string(), f.url("/files/artifact.tar.gz")});
                        }));
      fs::remove(downloads / "curl.bin");
      growth_mib = tarvo::bench::larger_growth(
          growth_mib, tarvo::bench::peak_growth_mib([&] {
            ours_s = std::min(ours_s, seconds_of([&] {
                                tarvo::runtime::managed_runtimes::RuntimeDownloadOptions options;
                                auto r = tarvo::runtime::managed_runtimes::download_runtime_artifact(
                                    f.url("/files/artifact.tar.gz"), downloads, options);
                                if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
                                std::error_code ec;
                                return r.has_value() && fs::file_size(*r, ec) == fs::file_size(f.artifact);
                              }));
          }));
    }
  }
  const double ratio = unless_failed(curl_s / ours_s);
  state.counters["throughput_vs_curl"] = ratio;
  state.counters["peak_rss_growth_MiB"] = growth_mib.value_or(-1);
  std::printf("download 200 MiB from nginx: curl -o then fsync %.2fs, ours %.2fs\n", curl_s, ours_s);
  tarvo::bench::verdicts().at_least("download throughput ours/(curl -o then fsync)", ratio, 0.9);
  tarvo::bench::verdicts().growth_at_most("download peak RSS growth MiB",
                                          g_failed ? std::nullopt : growth_mib, 16);
}
BENCHMARK(BM_Download)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  Fixture& f = fixture();
  double tool_s = 0, ours_s = 0;
  // openssl's digest is the fair anchor (coreutils' is several times slower than either); the two run in
  // turn, best of three each.
  for (auto _ : state) {
    tool_s = ours_s = 1e9;
    for (int round = 0; round < 3; ++round) {
      tool_s = std::min(tool_s, seconds_of([&] {
                          return run({"openssl", "dgst", "-sha256", f.artifact.string()});
                        }));
      ours_s = std::min(ours_s, seconds_of([&] {
                          return tarvo::runtime::managed_runtimes::sha256_file_hex(f.artifact).has_value();
                        }));
    }
  }
  const double ratio = unless_failed(ours_s / tool_s);
  state.counters["time_vs_sha256sum"] = ratio;
  std::printf("sha256 200 MiB: openssl dgst %.2fs, ours %.2fs\n", tool_s, ours_s);
  tarvo::bench::verdicts().at_most("sha256 ours/openssl", ratio, 1.5);
}
BENCHMARK(BM_Sha256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Extract(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path tree = f.dir / "tree";
  const fs::path archive = f.dir / "runtime.tar.gz";
  if (!fs::exists(archive)) {
    for (const char* rel : {"node/bin/node", "python/bin/python3", "uv/bin/uv", "cloudflared/cloudflared"}) {
      fs::create_directories((tree / rel).parent_path());
      write_noise(tree / rel, 16u << 20);
    }
    for (int i = 0; i < 2000; ++i) {
      fs::create_directories(tree / "node/lib/node_modules" / std::to_string(i % 50));
      std::ofstream(tree / "node/lib/node_modules" / std::to_string(i % 50) /
                    ("f" + std::to_string(i) + ".js"))
          << std::string(4096, static_cast<char>('a' + i % 26));
    }
    if (!run({"tar", "czf", archive.string(), "-C", tree.string(), "node", "python", "uv", "cloudflared"})) {
      state.SkipWithError("tar czf failed");
      return;
    }
  }
  double tar_s = 0, ours_s = 0;
  // bsdtar where it is installed, else tar; the two run in turn, best of three each.
  const std::string unpacker = std::system("command -v bsdtar >/dev/null 2>&1") == 0 ? "bsdtar" : "tar";
  for (auto _ : state) {
    tar_s = ours_s = 1e9;
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(f.dir / "x-tar");
      fs::remove_all(f.dir / "x-ours");
      fs::create_directories(f.dir / "x-tar");
      fs::create_directories(f.dir / "x-ours");
      tar_s = std::min(tar_s, seconds_of([&] {
                         return run({unpacker, "xzf", archive.string(), "-C", (f.dir / "x-tar").string()});
                       }));
      ours_s = std::min(ours_s, seconds_of([&] {
                          auto r = tarvo::runtime::managed_runtimes::extract_runtime_archive(
                              archive, f.dir / "x-ours");
                          if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
                          return r.has_value();
                        }));
      // An answer of success is not enough: the tree must be there as tar unpacked it.
      std::error_code ec;
      if (fs::file_size(f.dir / "x-ours" / "node/bin/node", ec) !=
              fs::file_size(f.dir / "x-tar" / "node/bin/node") ||
          !fs::exists(f.dir / "x-ours" / "node/lib/node_modules/49/f1999.js")) {
        std::fprintf(stderr, "the extracted tree is incomplete\n");
        g_failed = true;
      }
    }
  }
  const double ratio = unless_failed(ours_s / tar_s);
  state.counters["time_vs_tar"] = ratio;
  std::printf("extract: %s xzf %.2fs, ours %.2fs\n", unpacker.c_str(), tar_s, ours_s);
  tarvo::bench::verdicts().at_most("extract ours/" + unpacker, ratio, 1.5);
}
BENCHMARK(BM_Extract)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Trust the bench CA before any transfer thread starts.
  fixture();
  ::setenv("SSL_CERT_FILE", fixture().ca.string().c_str(), 1);
  return tarvo::bench::run_benchmarks(argc, argv);
}
