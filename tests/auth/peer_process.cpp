#include "peer_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth/auth_start.h"
#include "auth_test_support.h"
#include "common/async/block_on.h"
#include "platform/process.h"
#include "support/test_home.h"

namespace tarvo::auth::testing {

namespace {
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
}  // namespace

std::string peer_role() { return env_or_empty(kPeerRoleVar); }

PeerAnswer run_peer(const std::string& role, const std::filesystem::path& data_home,
                    const std::string& tenant_url) {
  PeerAnswer out;
  auto self = platform::current_executable();
  if (!self) {
    out.diagnostics = self.error().full_text();
    return out;
  }
  tarvo::testing::TempDir answer_dir;
  const auto answer_file = answer_dir.path() / "answer";
  tarvo::testing::ChildRun run;
  run.args = {"--gtest_filter=SessionKey.PeerProcessRole"};
  run.env[kPeerRoleVar] = role;
  run.env[kPeerHomeVar] = data_home.string();
  run.env[kPeerUrlVar] = tenant_url;
  run.env[kPeerOutVar] = answer_file.string();
  run.timeout = std::chrono::seconds(60);
  auto result = tarvo::testing::run_child(*self, run);
  out.diagnostics = result.out + result.err;
  std::ifstream in(answer_file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    out.answer = ss.str();
    out.ran = result.exit_code == 0;
  }
  return out;
}

void act_as_peer() {
  const std::string role = peer_role();
  const std::filesystem::path home = env_or_empty(kPeerHomeVar);
  test::ScopedCloudEnv url(env_or_empty(kPeerUrlVar));
  async::Runtime runtime(async::Runtime::Options{2, 4});
  runtime.start();
  std::string answer;
  if (role == "device") {
    auto store =
        std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(home / "global"));
    answer = AuthManager::create(store, nullptr, home, "cli")->device_id();
  } else if (role == "renew") {
    auto manager = async::block_on(runtime.executor(), start_auth_manager(home, "cli"));
    auto key = async::block_on(runtime.executor(), manager->get_session_key());
    answer = key ? *key : "error: " + key.error().full_text();
  } else {
    answer = "error: unknown role " + role;
  }
  runtime.stop();
  std::ofstream(env_or_empty(kPeerOutVar), std::ios::binary) << answer;
}

}  // namespace tarvo::auth::testing
