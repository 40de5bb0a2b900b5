// Nothing a contained child starts outlives its owner: an orphan that left the child's session through a
// subshell that exited, with an emptied environment, is reached by the tree kill after the child itself
// has ended, and ends when the owning program is killed outright.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;

// Running, as opposed to gone or a zombie that waits for a reaper (which writes nothing any more).
bool running(pid_t pid) {
  std::error_code ec;
  const auto stat_file = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  if (!std::filesystem::exists(stat_file, ec)) return false;
  const std::string stat = tarvo::testing::read_text_file(stat_file);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A shell that leaves a writer in a session of its own with an empty environment, then runs `tail`.
Command leaving_writer(const fs::path& pid_file, const fs::path& beat_file, const std::string& tail) {
  const std::string script = "(setsid env -i /bin/sh -c 'echo $$ > \"" + pid_file.string() +
                             "\"; while :; do echo x >> \"" + beat_file.string() +
                             "\"; sleep 0.05; done' </dev/null >/dev/null 2>&1 &); while [ ! -s '" +
                             pid_file.string() + "' ]; do sleep 0.02; done; " + tail;
  Command cmd("/bin/sh");
  cmd.arg("-c").arg(script).contain_descendants(true);
  return cmd;
}

pid_t read_pid(const fs::path& file) {
  EXPECT_TRUE(tarvo::test::wait_until([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
  return std::stoi(tarvo::testing::read_text_file(file));
}

void expect_gone_and_silent(pid_t pid, const fs::path& beat_file) {
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !running(pid); }, std::chrono::seconds(5)))
      << "process " << pid << " outlived its owner";
  const auto size = fs::file_size(beat_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(beat_file), size) << "something still writes";
  if (running(pid)) ::kill(pid, SIGKILL);
}

class RunChildrenEnded : public tarvo::testing::FreshHomeTest {};

TEST_F(RunChildrenEnded, TheTreeKillReachesAnOrphanInItsOwnSession) {
  const struct {
    const char* name;
    const char* tail;
    bool wait_for_exit;  // the shell has ended before the kill
    bool own_group;      // false: the child stays in this program's group, and kill() ends it
  } cases[] = {{"while the shell runs", "sleep 600", false, true},
               {"after the shell exited", "exit 0", true, true},
               {"in the group of the program", "sleep 600", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = root() / (std::string(c.name) + ".pid");
    const fs::path beat_file = root() / (std::string(c.name) + ".beat");
    auto child = leaving_writer(pid_file, beat_file, c.tail).own_process_group(c.own_group).spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    const pid_t orphan = read_pid(pid_file);
    if (c.wait_for_exit) {
      auto st = child->wait();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 0) << "the status is the shell's own";
      EXPECT_TRUE(running(orphan)) << "a normal exit kills nothing";
    }
    ASSERT_TRUE(c.own_group ? child->kill_tree() : child->kill());
    (void)child->wait();
    expect_gone_and_silent(orphan, beat_file);
  }
}

TEST_F(RunChildrenEnded, EverythingEndsWhenTheOwningProgramIsKilled) {
  const fs::path pid_file = root() / "orphan.pid";
  const fs::path beat_file = root() / "orphan.beat";
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto child = leaving_writer(pid_file, beat_file, "sleep 600").spawn();
    if (!child) ::_exit(3);
    for (;;) ::pause();
  }
  const pid_t orphan = read_pid(pid_file);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  expect_gone_and_silent(orphan, beat_file);
}

// A confined child writes only beneath its folders, whatever the program, and a link it makes itself
// does not lead it out.
TEST_F(RunChildrenEnded, AConfinedChildWritesOnlyInItsFolders) {
  ASSERT_TRUE(write_confinement_available()) << "this kernel cannot confine writes";
  const fs::path inside = root() / "in";
  const fs::path outside = root() / "out";
  fs::create_directories(inside);
  fs::create_directories(outside);
  tarvo::testing::write_text_file(outside / "read.txt", "r");
  const struct {
    std::string script;
    bool succeeds;
  } cases[] = {
      {"echo x > in.txt", true},
      {"cat ../out/read.txt > copy.txt", true},
      {"echo x > /dev/null", true},
      {"echo x > /dev/stderr && echo y > /dev/stdout", true},
      {"mkdir -p a/b && mv a/b a/c && rm -r a", true},
      {"echo x > ../out/x.txt", false},
      {"ln -sfn .. up && echo x > up/out/y.txt", false},
      {"mv ../out/read.txt moved.txt", false},
      {"rm -f ../out/read.txt", false},
      {"python3 -c \"open('../out/py.txt','w')\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command cmd("/bin/sh");
    cmd.arg("-c").arg(c.script).cwd(inside).confine_writes(WriteConfinement{{inside}});
    auto out = cmd.output();
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(out->status.success(), c.succeeds) << out->err;
    EXPECT_TRUE(fs::exists(outside / "read.txt"));
    EXPECT_FALSE(fs::exists(outside / "x.txt") || fs::exists(outside / "y.txt") || fs::exists(outside / "py.txt"));
  }
}

}  // namespace
}  // namespace tarvo::platform
