// The package of a public share of 100 generated files, 190 MiB in all, written by the real package writer
// from a real store. Target: the build's peak resident growth stays at most 32 MiB: every file is staged,
// archived and hashed in 64 KiB pieces, and nothing is held whole.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "sharing/share_package.h"
#include "sharing/share_turns.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"

namespace fs = std::filesystem;
namespace share = tarvo::sharing;

namespace {

// Sets up a throwaway store holding one conversation with generated text files, then measures how
// far the peak memory of the process rises while they are packed for a share. The setup order
// matters: the files are written and indexed and both messages inserted before the share
// candidates are collected, because the candidates' ids fill the request. Only the build runs
// inside the growth probe. The store and the package lie under one temporary folder named by
// process id, which is removed on each return.
constexpr int kFiles = 100;
constexpr std::uint64_t kTotal = 190ull << 20;
constexpr double kBoundMiB = 32;

// Text of a little redundancy: compressible, but not to nothing.
void write_file(const fs::path& path, std::uint64_t size, std::mt19937& rng) {
  std::ofstream out(path, std::ios::binary);
  std::string line(1024, ' ');
  for (std::uint64_t written = 0; written < size; written += line.size()) {
    // Sixteen equally likely letters carry four bits a byte, so packing can save about half at
    // most.
    for (auto& c : line) c = static_cast<char>('a' + rng() % 16);
    line.back() = '\n';
    // The last piece is cut to size: 1,992,294 bytes take 1,945 full lines and then 614 bytes,
    // without a closing newline.
    out.write(line.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(line.size(), size - written)));
  }
}

void BM_SharePackage100Files(benchmark::State& state) {
  const fs::path home =
      fs::temp_directory_path() / ("tarvo-bench-share-package-" + std::to_string(::getpid()));
  fs::create_directories(home / "defaultFolder");
  auto opened = tarvo::storage::file_store::FileStore::open(home);
  if (!opened || !(*opened)->ensure_conversation("c1", "t")) {
    state.SkipWithError("could not open the store");
    fs::remove_all(home);
    return;
  }
  auto store = *opened;
  const fs::path folder = store->root() / "conversations" / "c1" / "out";
  fs::create_directories(folder);
  // One generator runs on through the files, so their texts differ, while the fixed seed repeats
  // the same data on every run.
  std::mt19937 rng(7);
  std::vector<tarvo::storage::file_store::FileEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    tarvo::storage::file_store::FileEntry e;
    e.id = "g" + std::to_string(i);
    e.source = "generated";
    e.file_name = "part-" + std::to_string(i) + ".txt";
    e.stored_path = "out/" + e.file_name;
    e.file_type = "txt";
    // Integer division gives 1,992,294 bytes a file, so the files together fall 40 bytes short of
    // kTotal.
    e.file_size = kTotal / kFiles;
    e.created_at = "2026-01-01T00:00:00Z";
    e.message_id = "a1";
    write_file(folder / e.file_name, e.file_size, rng);
    entries.push_back(e);
  }
  const bool written =
      tarvo::storage::file_store::FileStore::write_file_index(store->root(), "c1", entries) &&
      store->insert_message("u1", "c1", "user", R"({"text":"q"})", std::nullopt) &&
      store->insert_message("a1", "c1", "assistant", R"({"text":"a"})", std::nullopt);
  const auto workspace = share::resolve_conversation_workspace_path(home, home / "defaultFolder",
                                                                    home / "defaultFolder", std::nullopt);
  auto candidates = share::collect_share_content(store->root(), "c1", workspace);
  // The count is checked before measuring: with fewer candidates the build would pack less and its
  // growth would say nothing about the full load.
  if (!written || !candidates || candidates->size() != kFiles) {
    state.SkipWithError("could not write the conversation");
    fs::remove_all(home);
    return;
  }
  share::SharePackageInput input;
  input.storage_root = store->root();
  input.conversation_id = "c1";
  input.workspace = workspace;
  input.title = "bench";
  input.message_ids = {"u1", "a1"};
  for (const auto& c : *candidates) input.candidate_ids.push_back(c.candidate_id);
  // Both byte limits leave room, 199,229,400 bytes against 209,715,200 in total, but the file
  // count sits exactly at its limit, so raising kFiles means raising max_files too.
  input.total_limit_bytes = 209715200;
  input.single_file_limit_bytes = 104857600;
  input.max_files = 100;
  input.package_path = home / "tmp" / "conversation-share.zip";

  std::optional<double> growth;
  std::uint64_t package_bytes = 0;
  for (auto _ : state) {
    // Starts as a failure because the lambda assigns it; a build that did not run cannot then read
    // as a success.
    tarvo::Result<share::SharePackageResult> built = tarvo::fail("not run");
    growth = tarvo::bench::peak_growth_mib([&] { built = share::build_share_package(input); });
    if (!built) {
      state.SkipWithError(built.error().full_text().c_str());
      break;
    }
    package_bytes = built->package_size_bytes;
  }
  fs::remove_all(home);
  std::printf(
      "share_package: %d files, %.1f MiB in, package %.1f MiB, peak resident growth %s MiB (bound %.0f)\n",
      kFiles, kTotal / 1048576.0, package_bytes / 1048576.0,
      growth ? std::to_string(*growth).c_str() : "unmeasured", kBoundMiB);
  tarvo::bench::verdicts().growth_at_most("peak resident growth MiB", growth, kBoundMiB);
}
// One iteration: the package is big, and the peak is reset around the build itself.
BENCHMARK(BM_SharePackage100Files)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
