#pragma once
// Runs PowerShell tool commands for real through the bash stand-in built beside the programs, on a
// one-thread runtime with the stall detector on, in a fresh workspace folder. Processes the commands
// start are found afterwards by their working folder, which every descendant inherits.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "platform/powershell_host.h"
#include "platform/process.h"
#include "runtime/tools/builtin/powershell_run.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"

namespace tarvo::runtime::tools::builtin::shell_test {

namespace fs = std::filesystem;

inline fs::path standin_path() {
  return fs::path(TARVO_BIN_DIR) / std::string(platform::kPowerShellStandinName);
}

inline platform::ResolvedPowerShell standin_shell() {
  return {standin_path(), platform::PowerShellEdition::Bash};
}

// Live processes (zombies have no readable cwd) whose working folder is `dir`.
inline std::vector<int> processes_in(const fs::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(dir, ec);
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto cwd = fs::read_symlink(it->path() / "cwd", link_ec);
    if (!link_ec && cwd == want) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

class ShellFixture : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    storage::register_data_home_dir(tarvo_home());
    workspace_ = root() / "workspace";
    fs::create_directories(workspace_);
    rt_.start();
  }
  void TearDown() override {
    // Whatever a case left running on purpose (a process holding the pipes) ends with the case.
    for (int pid : processes_in(workspace_)) ::kill(pid, SIGKILL);
    rt_.stop();
  }

  ShellRunRequest request(std::string command, std::uint64_t timeout_secs = 60) const {
    ShellRunRequest r;
    r.command = std::move(command);
    r.timeout_secs = timeout_secs;
    r.working_dir = workspace_;
    r.shell = standin_shell();
    r.ids = {"conv-1", "run-1", "call-1", false, false};
    r.cancellation = cancellation::new_cancellation_handle();
    return r;
  }

  // A deadline well above every case's own timeout and grace period (npm alone takes seconds to start).
  Result<ShellRunResult> run(ShellRunRequest r);

  std::string metrics() const {
    return tarvo::testing::read_text_file(tarvo_home() / "logs" / "metrics.jsonl");
  }

  fs::path workspace_;
  async::Runtime rt_{tarvo::test::checked_runtime_options()};
};

}  // namespace tarvo::runtime::tools::builtin::shell_test
