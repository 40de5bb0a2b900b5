#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-process-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  fs::path write_script(const fs::path& rel, const std::string& body, bool executable = true) {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
    return p;
  }

 private:
  fs::path path_;
};

std::string stdout_of(Command cmd) {
  auto out = cmd.output();
  EXPECT_TRUE(out) << (out ? "" : out.error().full_text());
  if (!out) return "<failed>";
  EXPECT_TRUE(out->status.success()) << "exit " << out->status.code << " stderr: " << out->err;
  return out->out;
}

// Makes this program the reaper of orphaned descendants for a while, so killed grandchildren become our
// zombies (reaped by group_gone) instead of waiting for whatever init this machine runs.
class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Orphans adopted meanwhile and already killed; the test's own Child objects are gone by now.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Waits (bounded) until no process of the group is left; with this process as subreaper the orphaned
// members become our children, so their zombies are reaped here too.
bool group_gone(int pgid) {
  return test::wait_until([&] {
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-pgid, 0) != 0 && errno == ESRCH;
  });
}

// Cancels `token` from a thread of its own once thread `waiting` of this process sleeps in poll(), where a
// child's waits and exchanges block: so the cancel ends a wait under way, not one yet to begin.
std::thread cancel_once_polling(CancelToken token, pid_t waiting) {
  return std::thread([token, waiting] {
    const auto wchan = "/proc/self/task/" + std::to_string(waiting) + "/wchan";
    EXPECT_TRUE(test::wait_until([&] { return tarvo::testing::read_text_file(wchan).starts_with("do_sys_poll"); }))
        << "the wait never began";
    token.cancel();
  });
}

// ---- starting programs ----

TEST(Process, MissingOrUnusableProgramGivesClearError) {
  TempDir dir;
  dir.write_script("not-exec", "echo hi", false);
  fs::create_directories(dir.path() / "subdir");
  struct Case {
    std::string name;
    Command cmd;
    std::string expected_reason;
    int os_code;
  };
  std::vector<Case> cases = {
      {"name not on PATH", Command("tarvo-no-such-program-1f3a"), "not found on PATH", ENOENT},
      {"absolute path missing", Command("/nonexistent/tarvo-prog"), "No such file or directory (os error 2)",
       ENOENT},
      {"file not executable", Command((dir.path() / "not-exec").string()), "Permission denied (os error 13)",
       EACCES},
      {"directory as program", Command((dir.path() / "subdir").string()), "Permission denied (os error 13)",
       EACCES},
      {"not executable via PATH", Command("not-exec").env("PATH", dir.path().string()),
       "found on PATH but not executable", EACCES},
      {"missing working directory", Command("/bin/true").cwd(dir.path() / "gone"), "is not a directory", -1},
      {"bad variable name", Command("/bin/true").env("A=B", "x"), "invalid environment variable name", -1},
      {"NUL in argument", Command("/bin/true").arg(std::string("a\0b", 3)), "NUL byte", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = c.cmd.spawn();
    ASSERT_FALSE(child);
    const std::string text = child.error().full_text();
    EXPECT_NE(text.find("cannot start program \"" + c.cmd.program() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected_reason), std::string::npos) << text;
    if (c.os_code > 0) {
      EXPECT_EQ(child.error().os_code(), c.os_code) << text;
    }
  }
}

TEST(Process, EnvironmentChangesApplyInOrder) {
  ::tarvo::testing::ScopedEnv inherited("TARVO_PT_INHERITED", "parent");
  ::tarvo::testing::ScopedEnv other("TARVO_PT_OTHER", "other");
  const std::string script =
      R"(printf '%s|%s|%s' "${TARVO_PT_INHERITED-unset}" "${TARVO_PT_OTHER-unset}" "${TARVO_PT_NEW-unset}")";
  struct Case {
    std::string name;
    std::function<void(Command&)> setup;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"inherited as is", [](Command&) {}, "parent|other|unset"},
      {"override", [](Command& c) { c.env("TARVO_PT_INHERITED", "child"); }, "child|other|unset"},
      {"remove", [](Command& c) { c.env_remove("TARVO_PT_OTHER"); }, "parent|unset|unset"},
      {"set then remove", [](Command& c) { c.env("TARVO_PT_NEW", "x").env_remove("TARVO_PT_NEW"); },
       "parent|other|unset"},
      {"remove then set", [](Command& c) { c.env_remove("TARVO_PT_NEW").env("TARVO_PT_NEW", "y"); },
       "parent|other|y"},
      {"later value wins", [](Command& c) { c.env("TARVO_PT_NEW", "1").env("TARVO_PT_NEW", "2"); },
       "parent|other|2"},
      {"empty value is set, not removed", [](Command& c) { c.env("TARVO_PT_OTHER", ""); }, "parent||unset"},
      {"clean environment", [](Command& c) { c.clear_env().env("TARVO_PT_NEW", "only"); },
       "unset|unset|only"},
      {"changes before clear_env are dropped", [](Command& c) { c.env("TARVO_PT_NEW", "lost").clear_env(); },
       "unset|unset|unset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd("/bin/sh");
    cmd.arg("-c").arg(script);
    c.setup(cmd);
    EXPECT_EQ(stdout_of(cmd), c.expected);
  }
  // The parent's own environment is never touched.
  EXPECT_STREQ(::getenv("TARVO_PT_INHERITED"), "parent");
  EXPECT_EQ(::getenv("TARVO_PT_NEW"), nullptr);
}

TEST(Process, ProgramIsFoundOnTheChildsPath) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  dir.write_script("a/tarvo-probe", "echo a");
  dir.write_script("b/tarvo-probe", "echo b");
  dir.write_script("c/tarvo-probe", "echo c", false);  // present but not executable: skipped
  dir.write_script("a/tarvo-cwd-tool", "echo cwd");
  const std::string parent_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  struct Case {
    std::string name;
    Command cmd;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"first folder wins", Command("tarvo-probe").env("PATH", a.string() + ":" + b.string()), "a\n"},
      {"order reversed", Command("tarvo-probe").env("PATH", b.string() + ":" + a.string()), "b\n"},
      {"non-executable skipped", Command("tarvo-probe").env("PATH", c.string() + ":" + b.string()), "b\n"},
      {"override appended to the inherited PATH",
       Command("tarvo-probe").env("PATH", parent_path + ":" + a.string()), "a\n"},
      {"no PATH at all falls back to the system folders",
       Command("sh").env_remove("PATH").arg("-c").arg("echo default"), "default\n"},
      {"clean environment uses the system folders", Command("sh").clear_env().arg("-c").arg("echo clean"),
       "clean\n"},
      {"relative path with a slash starts from the working directory", Command("./tarvo-cwd-tool").cwd(a),
       "cwd\n"},
      {"relative PATH entry starts from the working directory",
       Command("tarvo-probe").env("PATH", "b").cwd(dir.path()), "b\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdout_of(c.cmd), c.expected);
  }
  // A relative working directory together with a relative PATH entry: the program found from here must
  // still be the one the child runs after changing into that directory.
  {
    std::string tmpl = "tarvo-process-rel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path rel = tmpl;
    fs::create_directories(rel / "b");
    fs::copy_file(b / "tarvo-probe", rel / "b" / "tarvo-probe");
    EXPECT_EQ(stdout_of(Command("tarvo-probe").env("PATH", "b").cwd(rel)), "b\n");
    fs::remove_all(rel);
  }
  // The lookup does not fall back to the parent's PATH when the child's lacks the program.
  EXPECT_FALSE(Command("sh").env("PATH", a.string()).spawn());
}

TEST(Process, WorkingDirectoryAndArgumentsReachTheChild) {
  TempDir dir;
  const std::string odd = "two words; $HOME \"quoted\" 'single' \\ *";
  auto out = stdout_of(Command("python3")
                           .arg("-c")
                           .arg("import os,sys; print(os.getcwd()); print(repr(sys.argv[1:]))")
                           .arg(odd)
                           .arg("")
                           .cwd(dir.path()));
  std::string expected_args = "['two words; $HOME \"quoted\" \\'single\\' \\\\ *', '']";
  EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\n" + expected_args + "\n");
}

// ---- exit status ----

TEST(Process, ExitStatusReportsCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV, SIGSEGV},
      {"exec python3 -c 'import os; os.abort()'", 128 + SIGABRT, SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = Command("/bin/sh").arg("-c").arg(c.script).spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    auto st = child->wait();
    ASSERT_TRUE(st) << st.error().full_text();
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->success(), c.code == 0);
    // Asking again gives the same answer without touching the reaped pid.
    auto again = child->try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *st);
  }
}

TEST(Process, ChildStartsWithDefaultSignalState) {
  // This program ignoring SIGINT and blocking SIGTERM must not carry over into the child.
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto by_int = Command("/bin/sh").arg("-c").arg("kill -INT $$; exit 0").output();
  auto by_term = Command("/bin/sh").arg("-c").arg("kill -TERM $$; exit 0").output();

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(by_int && by_term);
  EXPECT_EQ(by_int->status.code, 128 + SIGINT);
  EXPECT_EQ(by_term->status.code, 128 + SIGTERM);
}

// ---- waiting ----

TEST(Process, WaitForGivesUpAtTheLimitAndKillEndsTheChild) {
  auto child = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto st = child->wait_for(100ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  auto polled = child->try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->has_value());
  EXPECT_TRUE(process_exists(child->pid()));

  ASSERT_TRUE(child->kill());
  auto done = child->wait_for(10s);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->code, 128 + SIGKILL);
  // Killing an ended child is not an error.
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->kill_tree());
}

TEST(Process, CancelledWaitReturnsBeforeTheLimit) {
  // Child and limit far beyond the suite's timeout: a wait that returns at all, without an exit, was ended
  // by the cancel (no wall-clock bound needed).
  auto child = Command("sleep").arg("3600").spawn();
  ASSERT_TRUE(child);
  CancelToken token;
  std::thread canceller = cancel_once_polling(token, ::gettid());
  auto st = child->wait_for(1h, &token);
  canceller.join();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
}

// ---- pipes ----

TEST(Process, CommunicateFloodsBothStreamsWithoutDeadlock) {
  // The child echoes its input to both streams as it reads it; a parent that wrote everything before
  // reading, or read one stream to its end first, would block forever on full pipe buffers.
  const std::size_t size = 10 * 1024 * 1024;
  std::string input(size, '\0');
  for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>('a' + (i * 7) % 26);
  auto child = Command("python3")
                   .arg("-c")
                   .arg(
                       "import sys\n"
                       "while True:\n"
                       "    b = sys.stdin.buffer.read1(65536)\n"
                       "    if not b: break\n"
                       "    sys.stdout.buffer.write(b); sys.stdout.flush()\n"
                       "    sys.stderr.buffer.write(b[::-1]); sys.stderr.flush()\n")
                   .set_stdin(Stdio::pipe)
                   .set_stdout(Stdio::pipe)
                   .set_stderr(Stdio::pipe)
                   .spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto out = child->communicate(input, {.deadline = 120s});
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->out.size(), size);
  EXPECT_TRUE(out->out == input);
  EXPECT_EQ(out->err.size(), size);
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

// The options of a call bounded by its output's size or by its time alone.
CommunicateOptions output_limit(std::size_t max_bytes) {
  CommunicateOptions o;
  o.max_bytes = max_bytes;
  return o;
}
CommunicateOptions output_deadline(std::chrono::milliseconds deadline) {
  CommunicateOptions o;
  o.deadline = deadline;
  return o;
}

TEST(Process, OutputLimitAndDeadlineEndInClearErrors) {
  SubreaperScope reaper;
  struct Case {
    std::string name;
    std::string script;
    CommunicateOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"stdout flood over the limit", "yes x", output_limit(100000), "child stdout exceeds 100000 bytes"},
      {"stderr flood over the limit",
       "yes y >&2",
       output_limit(100000),
       "child stderr exceeds 100000 bytes"},
      {"silent child past the deadline", "sleep 30", output_deadline(200ms), "timed out after 200 ms"},
      // The shell exits at once but its background sleep keeps stdout open: only the deadline ends it.
      {"grandchild holding the pipe",
       "sleep 30 & echo started",
       output_deadline(300ms),
       "timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd("/bin/sh");
    cmd.arg("-c").arg(c.script);
    auto child = cmd.set_stdout(Stdio::pipe).set_stderr(Stdio::pipe).spawn();
    ASSERT_TRUE(child);
    int pgid = child->process_group();
    auto out = child->communicate({}, c.options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().full_text(), c.expected);
    // Command::output does the same and leaves nothing of the group behind.
    auto whole = cmd.output({}, c.options);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().full_text(), c.expected);
    ASSERT_TRUE(child->kill_tree());
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(group_gone(pgid));
  }
}

TEST(Process, CancelledCommunicateEnds) {
  auto child = Command("sleep").arg("30").set_stdout(Stdio::pipe).spawn();
  ASSERT_TRUE(child);
  CancelToken token;
  std::thread canceller = cancel_once_polling(token, ::gettid());
  auto out = child->communicate({}, {.cancel = token});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full_text(), "cancelled");
}

TEST(Process, ReadLineHonoursTheLimit) {
  struct Case {
    std::string name;
    std::string data;
    std::size_t limit;
    std::vector<std::string> expected;  // "!" marks a "line exceeds" error
  };
  const std::string big(100000, 'z');
  std::vector<Case> cases = {
      {"plain lines", "one\ntwo\n", 8192, {"one", "two"}},
      {"last line without newline", "one\ntwo", 8192, {"one", "two"}},
      {"CRLF and empty lines", "a\r\n\nb\r\n", 8192, {"a", "", "b"}},
      {"line at the limit passes", std::string(8192, 'x') + "\nok\n", 8192, {std::string(8192, 'x'), "ok"}},
      {"CR does not count against the limit",
       std::string(8192, 'x') + "\r\n",
       8192,
       {std::string(8192, 'x')}},
      {"one byte over fails, next line still read", std::string(8193, 'x') + "\nok\n", 8192, {"!", "ok"}},
      {"huge line skipped in full", "first\n" + big + "\nafter\n", 8192, {"first", "!", "after"}},
      {"huge last line without newline", big, 8192, {"!"}},
      {"small limit", "abcd\nabcde\nx", 4, {"abcd", "!", "x"}},
      {"empty stream", "", 8192, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Command("cat").set_stdin(Stdio::pipe).set_stdout(Stdio::pipe).spawn();
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    std::thread writer([&, w = std::move(*in)]() mutable {
      EXPECT_TRUE(w.write_all(c.data));
      w.close();
    });
    std::vector<std::string> got;
    for (int guard = 0; guard < 100; ++guard) {
      auto line = child->stdout_pipe()->read_line(c.limit);
      if (!line) {
        EXPECT_EQ(line.error().full_text(), "line exceeds " + std::to_string(c.limit) + " bytes");
        got.push_back("!");
        continue;
      }
      if (!*line) break;
      got.push_back(**line);
    }
    writer.join();
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(child->wait());
  }
}

TEST(Process, ReadLineThenCommunicateKeepsBufferedBytes) {
  auto child = Command("printf").arg("head\nrest1\nrest2\n").set_stdout(Stdio::pipe).spawn();
  ASSERT_TRUE(child);
  auto first = child->stdout_pipe()->read_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "head");
  auto out = child->communicate();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "rest1\nrest2\n");
}

TEST(Process, WritingToAChildThatStoppedReadingIsAnError) {
  // Without care the write raises SIGPIPE and ends the whole test program.
  auto child = Command("/bin/sh").arg("-c").arg("exec 0<&-; exit 0").set_stdin(Stdio::pipe).spawn();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto w = child->stdin_pipe()->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().full_text().find("Broken pipe"), std::string::npos) << w.error().full_text();

  // communicate treats it as the end of the input and still collects the output.
  auto reader = Command("/bin/sh")
                    .arg("-c")
                    .arg("head -c 3; echo; echo done")
                    .set_stdin(Stdio::pipe)
                    .set_stdout(Stdio::pipe)
                    .spawn();
  ASSERT_TRUE(reader);
  auto out = reader->communicate(std::string(4 << 20, 'y'), {.deadline = 60s});
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->out, "yyy\ndone\n");
}

TEST(Process, StreamsCanBeDiscardedOrInherited) {
  TempDir dir;
  // Inherited stdout goes where ours goes: point ours at a file for the duration.
  fs::path file = dir.path() / "inherited.txt";
  int saved = ::dup(1);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::fflush(stdout);
  ::dup2(fd, 1);
  ::close(fd);
  auto inherited = Command("/bin/sh").arg("-c").arg("echo to-parent").set_stdout(Stdio::inherit).output();
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(inherited);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "to-parent\n");
  EXPECT_EQ(inherited->out, "");

  auto discarded = Command("/bin/sh")
                       .arg("-c")
                       .arg("echo gone; echo gone >&2; read x; echo \"[$x]\" >&2")
                       .set_stdout(Stdio::discard)
                       .output();
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->out, "");
  EXPECT_EQ(discarded->err, "gone\n[]\n");  // stdin is the null device: read sees the end at once
}

TEST(Process, PipesDoNotLeakIntoOtherChildren) {
  // If the write end of cat's stdin leaked into the sleeping child, cat would never see the end of input.
  auto cat = Command("cat").set_stdin(Stdio::pipe).set_stdout(Stdio::discard).spawn();
  ASSERT_TRUE(cat);
  auto sleeper = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(sleeper);
  cat->stdin_pipe()->close();
  auto st = cat->wait_for(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->has_value()) << "cat still waits for input";
}

// ---- process groups, tree kill, clean-up ----

TEST(Process, ChildLeadsItsOwnProcessGroup) {
  auto own = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->process_group(), own->pid());
  EXPECT_EQ(::getpgid(own->pid()), own->pid());

  auto shared = Command("sleep").arg("30").own_process_group(false).spawn();
  ASSERT_TRUE(shared);
  EXPECT_EQ(::getpgid(shared->pid()), ::getpgrp());
  auto refused = shared->kill_tree();
  ASSERT_FALSE(refused);  // it would kill this program too
  EXPECT_TRUE(process_exists(shared->pid()));
}

TEST(Process, TreeKillLeavesNoProcessOfTheGroup) {
  SubreaperScope reaper;
  // A child that ignores SIGTERM and leaves grandchildren and a great-grandchild in its group, all of
  // them holding its stdout open.
  const char* script = R"(
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
pids = []
for i in range(3):
    pid = os.fork()
    if pid == 0:
        if i == 0 and os.fork() == 0:
            pass
        while True:
            time.sleep(1)
    pids.append(pid)
print("ready", *pids, flush=True)
while True:
    time.sleep(1)
)";
  auto child = Command("python3").arg("-c").arg(script).set_stdout(Stdio::pipe).spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto line = child->stdout_pipe()->read_line();
  ASSERT_TRUE(line && *line);
  ASSERT_EQ((*line)->rfind("ready", 0), 0u);
  const int pgid = child->process_group();
  ASSERT_EQ(::kill(-pgid, 0), 0);

  ASSERT_TRUE(child->kill_tree());
  auto st = child->wait_for(20s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->code, 128 + SIGKILL);
  // Every holder of the pipe is gone, so the stream ends.
  auto rest = child->stdout_pipe()->read_to_end();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(group_gone(pgid));
}

bool is_reaped(int pid) {
  // Not our child any more (reaped) and not a process at all.
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && !process_exists(pid);
}

TEST(Process, DroppedChildLeavesNoZombie) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool let_it_exit;
  };
  const Case cases[] = {
      {"still running", {"sleep", "1000"}, false},
      {"already exited, never waited", {"true"}, true},
      {"running with pipes", {"cat"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pid = -1;
    {
      auto child = Command(c.argv[0])
                       .args({c.argv.begin() + 1, c.argv.end()})
                       .set_stdin(Stdio::pipe)
                       .set_stdout(Stdio::pipe)
                       .spawn();
      ASSERT_TRUE(child);
      pid = child->pid();
      if (c.let_it_exit) {
        // Wait until it is a zombie without reaping it.
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      }
    }
    EXPECT_TRUE(is_reaped(pid));
  }
}

TEST(Process, DetachedChildKeepsRunningAndIsReapedWhenItEnds) {
  TempDir dir;
  fs::path marker = dir.path() / "marker";
  int pid = -1;
  {
    auto child = Command("/bin/sh")
                     .arg("-c")
                     .arg("sleep 0.3; echo done > \"$1\"")
                     .arg("sh")
                     .arg(marker.string())
                     .spawn();
    ASSERT_TRUE(child);
    pid = child->pid();
    child->detach();
    EXPECT_EQ(child->pid(), -1);
  }
  const bool reaped = test::wait_until([&] { return fs::exists(marker) && !process_exists(pid); });
  EXPECT_TRUE(fs::exists(marker)) << "the detached child was killed";
  EXPECT_TRUE(reaped) << "the detached child stayed a zombie";
}

TEST(Process, CurrentExecutableIsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().full_text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  // It can start itself, which is what the helper modes do.
  auto out = Command(exe->string())
                 .arg("--gtest_list_tests")
                 .arg("--gtest_filter=Process.CurrentExecutable*")
                 .output();
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("CurrentExecutableIsThisTestProgram"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::platform
