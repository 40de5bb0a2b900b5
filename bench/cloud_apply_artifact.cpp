// Installing a 1 GiB downloaded artifact and committing its verified base must keep the resident-memory
// growth under 32 MiB: files are copied and hashed in pieces, never read whole.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "server/cloud_sync/item_commit.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/projects/memory_entry_file.h"
#include "storage/file_store/file_store.h"

namespace fs = std::filesystem;
namespace cs = tarvo::server::cloud_sync;

namespace {

constexpr std::uint64_t kArtifactBytes = 1ull << 30;

const fs::path& bench_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("tarvo-bench-cloud-apply-artifact-" + std::to_string(::getpid()));
  return dir;
}

fs::path make_download() {
  const fs::path file = bench_dir() / "download.bin";
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t written = 0; written < kArtifactBytes; written += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path download = make_download();
  const cs::UserScopePaths paths{bench_dir() / "home", bench_dir() / "user"};
  tarvo::storage::file_store::FileStore store(paths.data_home / "store");
  cs::RemoteItem item;
  item.id = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
  item.category = "artifact";
  item.logical_key = "big/artifact.bin";
  item.revision = "r1";
  item.content_sha256 = tarvo::server::projects::sha256_file_hex(download).value_or("");
  item.size_bytes = kArtifactBytes;
  bool ok = false;
  const auto growth = tarvo::bench::peak_growth_mib([&] {
    auto hash = cs::install_cloud_skill_dir(store, paths, item,
                                            tarvo::server::cloud_storage::DownloadedPath{download});
    cs::SyncState state;
    ok = hash && cs::commit_downloaded_bytes(paths, state, "artifact\nbig/artifact.bin", item,
                                             tarvo::server::cloud_storage::DownloadedPath{download}, *hash)
                     .has_value();
  });
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  std::printf("1 GiB artifact installed and committed: peak resident growth %.1f MiB\n", growth.value_or(-1));
  tarvo::bench::Verdicts verdicts;
  verdicts.require("artifact installed and committed", ok);
  verdicts.growth_at_most("resident growth of a 1 GiB install (MiB)", growth, 32.0);
  return verdicts.exit_code();
}
