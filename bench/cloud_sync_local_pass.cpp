// A local items pass over 200 unchanged skills, 1,000 conversations and 2,000 generated artifacts: the second
// pass must repack nothing and take at most three times as long as hashing the same file bytes once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "common/time_text.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/projects/memory_entry_file.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "storage/skill_archive.h"

namespace fs = std::filesystem;
namespace cs = tarvo::server::cloud_sync;
namespace fstore = tarvo::storage::file_store;

namespace {

constexpr int kSkills = 200;
constexpr int kConversations = 1000;
constexpr int kArtifactsPerConversation = 2;

// The path is worked out once and then shared by every helper. The process id in it keeps runs at
// the same time out of each other's files.
const fs::path& bench_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("tarvo-bench-cloud-local-pass-" + std::to_string(::getpid()));
  return dir;
}
fs::path data_home() { return bench_dir() / "home"; }
fs::path user_root() { return bench_dir() / "user"; }

// Creates missing parent directories first, since opening an output stream does not create them.
// An existing file is overwritten.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that do not compress, so the packed archives are as large as their sources.
std::string noise(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The added 1 makes seed 0 start from 1. The shifts and xors below turn a zero state into zero
  // again, which would fill the whole buffer with equal bytes. The same seed gives the same bytes
  // on every call.
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The store is filled when the object is built, but the file list is filled by main after the
// first pass, because the skill archives do not exist before it.
struct Home {
  std::shared_ptr<fstore::FileStore> store;
  std::vector<fs::path> hashed_files;  // what a pass reads: skill sources, archives, artifacts
};

// Builds the whole data set on the first call, which comes from the first run_pass, and returns
// the same object afterwards. Later passes therefore find the files unchanged, which the repacking
// check relies on.
Home& home() {
  static Home h = [] {
    Home out;
    out.store = std::make_shared<fstore::FileStore>(data_home() / "store");
    for (int i = 0; i < kSkills; ++i) {
      const fs::path skill = user_root() / "skills" / ("skill-" + std::to_string(i));
      write_file(skill / "SKILL.md", "---\nname: skill-" + std::to_string(i) + "\n---\nSteps.\n");
      // The two files of a skill draw on seed ranges that do not meet, 0 to 199 here and 7919 to
      // 8118 below, so no two of these files are built from the same seed.
      write_file(skill / "scripts" / "run.py", noise(16384, static_cast<unsigned>(i)));
      write_file(skill / "docs" / "guide.md", noise(16384, static_cast<unsigned>(i + 7919)));
    }
    const auto now = tarvo::format_rfc3339(std::chrono::system_clock::now());
    for (int c = 0; c < kConversations; ++c) {
      const std::string id = "conv-" + std::to_string(c);
      (void)out.store->ensure_conversation(id, "对话 " + std::to_string(c));
      fstore::StoredMessage m;
      m.id = id + "-m";
      m.conversation_id = id;
      m.role = "assistant";
      m.content = nlohmann::json{{"text", "已完成，文件见下。"}};
      m.created_at = now;
      (void)out.store->append_message(m);
      for (int a = 0; a < kArtifactsPerConversation; ++a) {
        const std::string stored = "generated/out-" + std::to_string(a) + ".bin";
        // The stored path is relative to the conversation's directory, so the bytes go below
        // conversations/<id>/, and main rebuilds the same path for hashing. The seed is unique
        // while there are fewer than ten artifacts per conversation: conversation 12, artifact 1
        // uses 121.
        write_file(out.store->root() / "conversations" / id / stored,
                   noise(32768, static_cast<unsigned>(c * 10 + a)));
        fstore::NewGeneratedFile file;
        file.file_id = id + "-f" + std::to_string(a);
        file.conversation_id = id;
        file.message_id = m.id;
        file.file_name = "out-" + std::to_string(a) + ".bin";
        file.stored_path = stored;
        file.file_type = "application/octet-stream";
        // Must equal the size passed to noise above, as the entry describes the file just written.
        file.file_size = 32768;
        file.category = "artifact";
        (void)out.store->add_file_entry(file, "conversation", std::nullopt);
      }
    }
    return out;
  }();
  return h;
}

cs::LocalItemsPassInput pass_input() {
  return {data_home(),
          user_root(),
          {"conversation", "employee", "schedule", "skill", "memory", "artifact"},
          {},
          {}};
}

// Runs one complete pass and returns its item count. A failed pass ends the program with code 2,
// so a timing never comes from a pass that broke off early.
std::size_t run_pass() {
  auto scan = cs::sync_local_items_pass(*home().store, pass_input());
  if (!scan) {
    std::fprintf(stderr, "pass failed: %s\n", scan.error().full_text().c_str());
    std::exit(2);
  }
  return scan->items.size();
}

// Maps each file in the package directory to its modification time in nanoseconds, so a rewrite
// within the same second still shows where the file system records finer times. Comparing two such
// maps also reveals added or removed files. The directory must exist, so the first call follows
// the first pass.
std::map<fs::path, std::int64_t> archive_mtimes() {
  std::map<fs::path, std::int64_t> out;
  for (const auto& entry : fs::directory_iterator(user_root() / "cloud-storage" / "skill-packages")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0)
      out[entry.path()] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return out;
}

// The baseline: reads and hashes each listed file once. It measures nothing useful until main has
// filled the list.
void hash_once() {
  for (const auto& file : home().hashed_files)
    benchmark::DoNotOptimize(tarvo::server::projects::sha256_file_hex(file));
}

// Really a second pass only because main completes the first one before it starts the benchmarks.
void BM_SecondPass(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_pass());
}

void BM_HashSameBytes(benchmark::State& state) {
  for (auto _ : state) hash_once();
}

}  // namespace

BENCHMARK(BM_SecondPass)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HashSameBytes)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  // Also builds the data set, through home(). Packing happens here, outside any timing.
  const std::size_t items = run_pass();  // the first pass packs every skill
  const auto packed = archive_mtimes();
  // Adds the three source files of each skill, 600 in all. The names must match those written when
  // the data set was built.
  for (int i = 0; i < kSkills; ++i) {
    const fs::path skill = user_root() / "skills" / ("skill-" + std::to_string(i));
    for (const char* f : {"SKILL.md", "scripts/run.py", "docs/guide.md"})
      home().hashed_files.push_back(skill / f);
  }
  for (const auto& [path, mtime] : packed)
    if (path.extension() == ".zip") home().hashed_files.push_back(path);
  for (int c = 0; c < kConversations; ++c)
    for (int a = 0; a < kArtifactsPerConversation; ++a)
      home().hashed_files.push_back(home().store->root() / "conversations" / ("conv-" + std::to_string(c)) /
                                    "generated" / ("out-" + std::to_string(a) + ".bin"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The ratio from the two sides measured in turn, so a change in the machine's load falls on both.
  auto pass = [] { benchmark::DoNotOptimize(run_pass()); };
  // Starting values larger than any real time, so the first round replaces them. Keeping the
  // smallest of five rounds drops the ones slowed by other work on the machine.
  double best_pass = 1e9, best_hash = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_hash = std::min(best_hash, tarvo::bench::seconds_of(hash_once));
    best_pass = std::min(best_pass, tarvo::bench::seconds_of(pass));
  }
  benchmark::Shutdown();
  // Taken after all the timed passes and before the directory is removed, so one rewritten archive
  // in any of them makes the maps differ.
  const bool repacked_nothing = archive_mtimes() == packed;
  std::printf("items %zu; in turn, best of 5: second pass %.1f ms, hashing the same bytes once %.1f ms\n",
              items, best_pass * 1e3, best_hash * 1e3);
  fs::remove_all(bench_dir());
  tarvo::bench::Verdicts verdicts;
  verdicts.require("second pass repacks nothing", repacked_nothing);
  // Guards the division when the hash time is zero. With 250 ms for the pass and 100 ms for
  // hashing, the ratio is 2.5 and within the bound.
  verdicts.at_most("second pass/hashing the same bytes", best_hash > 0 ? best_pass / best_hash : 0, 3.0);
  return verdicts.exit_code();
}
