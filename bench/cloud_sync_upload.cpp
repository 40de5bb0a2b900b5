// A 100 MiB artifact sent by the upload pipeline to the loopback cloud running as a program of its own
// (tarvo_test_cloud, built beside this one): the sender streams it in 8 MiB chunks, so its resident set
// grows by at most 24 MiB, whatever the file's size.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_manager.h"
#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "platform/process.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/account_guard.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "server/projects/memory_entry_file.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"

namespace fs = std::filesystem;
namespace cs = tarvo::server::cloud_sync;

namespace {

// 104,857,600 bytes, about four times the permitted growth, so a sender that held the whole file
// in memory would clearly exceed the bound.
constexpr std::uint64_t kSize = 100ull << 20;
constexpr double kBoundMib = 24.0;

// Being marked noreturn, it lets callers use a result directly after the check that calls it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

// The loopback cloud as a child process; its base URL is the first line it prints.
struct CloudProgram {
  // Empty until the spawn has succeeded; the destructor tests it before it signals anything.
  std::optional<tarvo::platform::Child> child;
  std::string url;

  CloudProgram() {
    // Resolves the path of the running executable, so the cloud program is found beside it
    // whatever the working directory is.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "tarvo_test_cloud";
    auto spawned = tarvo::platform::Command(program.string())
                       .set_stdin(tarvo::platform::Stdio::discard)
                       .set_stdout(tarvo::platform::Stdio::pipe)
                       .set_stderr(tarvo::platform::Stdio::discard)
                       .spawn();
    if (!spawned) die("tarvo_test_cloud did not start: " + spawned.error().full_text());
    child.emplace(std::move(*spawned));
    auto out = child->take_stdout();
    if (!out) die("tarvo_test_cloud has no output");
    // Blocks until the child has printed its address. There are two levels to check: the outer one
    // fails on a read error, the inner one is empty when the output ends without a line.
    auto line = out->read_line();
    if (!line || !*line) die("tarvo_test_cloud printed no address");
    url = **line;
  }
  // Asks the child to end and then waits for it, so no zombie process is left behind.
  ~CloudProgram() {
    if (!child) return;
    ::kill(child->pid(), SIGTERM);
    (void)child->wait();
  }
};

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tarvo-bench-cloud-upload-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  // Declared outside the block below, so both results outlive the cloud, the runtime and the
  // stores that are torn down at its end.
  std::optional<double> growth;
  bool sent = false;
  {
    // Declared first and so destroyed last: the environment override and the runtime that depend
    // on the cloud are gone before its process is stopped.
    CloudProgram cloud;
    tarvo::test::ScopedCloudEnv env(cloud.url);
    tarvo::async::Runtime runtime{tarvo::async::Runtime::Options{2, 2}};
    runtime.start();
    auto store = std::make_shared<tarvo::storage::GlobalConfigStore>(
        tarvo::storage::GlobalConfigStore::open(dir / "home" / "global"));
    auto key = tarvo::storage::load_master_key(dir / "home" / "crypto");
    if (!key) die("no master key");
    auto auth = tarvo::auth::AuthManager::create(store, *key, dir / "home", "bench");
    // Signing in comes first because the steps after it build on it: the session is obtained from
    // this auth object, and the storage is activated with the tenant and user ids from the login.
    auto login = tarvo::async::block_on(runtime.executor(), auth->login("alice", "pw"));
    if (!login) die("sign-in failed");
    auto session =
        tarvo::async::block_on(runtime.executor(), tarvo::server::cloud_storage::cloud_storage_session(auth));
    if (!session) die("no cloud-storage session: " + session.error().text());
    auto users = std::make_shared<tarvo::storage::CurrentUserStorage>(dir / "home");
    if (!users->activate(login->tenant.id, login->user.id)) die("no user scope");
    // Captured only after the activation above, so that the guard is taken while a user scope is
    // in place.
    auto guard = cs::capture_account_guard(users);
    if (!guard) die(guard.error().full_text());

    // Bytes that do not repeat, written before the measurement starts.
    const fs::path file = dir / "big.bin";
    {
      // The stream lives in its own block so that it is flushed and closed before the file is
      // hashed; otherwise the hash could miss buffered bytes.
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      // The state carries over from one block to the next, so the 100 blocks of 1 MiB differ from
      // one another.
      unsigned x = 2463534242u;
      for (std::uint64_t written = 0; written < kSize; written += block.size()) {
        for (auto& c : block) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // Hashing reads the whole file, so it is done before the measurement and its memory use is not
    // charged to the upload. The digest goes into the item and is compared with the cloud's answer
    // later.
    auto digest = tarvo::server::projects::sha256_file_hex(file);
    if (!digest) die(digest.error().full_text());
    const std::string hash = *digest;
    cs::LocalSyncItem item;
    item.category = "artifact";
    item.logical_key = "big.bin";
    item.display_name = "big.bin";
    item.local_path = file;
    item.size_bytes = kSize;
    item.content_sha256 = hash;
    // Only the upload runs inside the measured call; the sign-in, the file and the digest are
    // ready by then.
    growth = tarvo::bench::peak_growth_mib([&] {
      auto answer = tarvo::async::block_on(
          runtime.executor(), cs::upload_item(*session, *guard, item, "00000000-0000-4000-8000-000000000001",
                                              std::nullopt, std::nullopt));
      // An answer alone is not enough: it must give back the full size and the same digest. The
      // answer is tested first, so a failed one is not dereferenced.
      sent = answer && answer->item.size_bytes == kSize && answer->item.content_sha256 == hash;
      if (!answer) std::fprintf(stderr, "upload failed: %s\n", answer.error().text().c_str());
    });
    // The user scope is closed once the upload is over, and the runtime stops last, when no
    // further work is given to it.
    users->deactivate();
    runtime.stop();
  }
  // Follows the end of the block, so the stores that work in this directory are destroyed before
  // it is deleted.
  fs::remove_all(dir);
  if (growth) std::printf("100 MiB upload: resident set grew by %.1f MiB\n", *growth);
  tarvo::bench::Verdicts verdicts;
  verdicts.require("100 MiB upload completed", sent);
  verdicts.growth_at_most("resident growth of a 100 MiB upload (MiB)", growth, kBoundMib);
  return verdicts.exit_code();
}
