/*
 * Checks that one program runs per home: a start either takes a lock file and serves a socket, or
 * hands its arguments to the start that already holds them. The first tests call
 * acquire_single_instance directly inside the test process, with a held, a stale and an unserved
 * lock. The later ones spawn the built program, wait for a line in its log before going on, and
 * then send it further starts or a raw socket peer. Those spawned starts meet because they share
 * HOME, and each such test ends the first program's session tree before it returns.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/xvfb.h"
#include "tarvo_build_paths.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopSingleInstance, LaterStartHandsItsArgsToTheRunningInstance) {
  testing::TempDir dir;
  // The first call gets an instance and the second, on the same two paths, gets none; that null
  // instance is how a caller learns its arguments went elsewhere.
  auto first = acquire_single_instance(dir.path() / "tarvo.lock", dir.path() / "tarvo.sock", {});
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_TRUE(first->instance);
  std::promise<std::vector<std::string>> got;
  // A promise accepts one value, so a second delivery of the arguments would throw in the handler
  // instead of passing unnoticed.
  first->instance->serve([&](std::vector<std::string> args) { got.set_value(std::move(args)); });

  const std::vector<std::string> args{"tarvo://open?sid=abcdefghijklmnop1", "--x"};
  auto second = acquire_single_instance(dir.path() / "tarvo.lock", dir.path() / "tarvo.sock", args);
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_FALSE(second->instance);
  auto future = got.get_future();
  // The handler may run after the second call has returned, so the test waits on the future with a
  // bound rather than reading at once.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), args);
}

TEST(DesktopSingleInstance, StaleLockAndSocketMakeTheNewProcessTheInstance) {
  testing::TempDir dir;
  // The lock is the flock on the file, not the file's presence or its text, so a leftover file
  // with no holder must not block a start.
  testing::write_text_file(dir.path() / "tarvo.lock", "12345");
  testing::write_text_file(dir.path() / "tarvo.sock", "");  // nobody serves it
  auto taken = acquire_single_instance(dir.path() / "tarvo.lock", dir.path() / "tarvo.sock", {"a"});
  ASSERT_TRUE(taken) << taken.error().full_text();
  EXPECT_TRUE(taken->instance);
  // Dropping the instance here, before the checks, is what removes the socket and frees the lock;
  // the next acquire on the same paths depends on both.
  taken->instance.reset();
  EXPECT_FALSE(fs::exists(dir.path() / "tarvo.sock")) << "the instance removes its socket as it ends";
  auto again = acquire_single_instance(dir.path() / "tarvo.lock", dir.path() / "tarvo.sock", {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->instance) << "the lock was released with the instance";
}

TEST(DesktopSingleInstance, HeldLockWithoutAServerIsAnError) {
  testing::TempDir dir;
  int fd = ::open((dir.path() / "tarvo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a lock taken through this descriptor conflicts
  // with a separate open of the file even within one process. The lock is held while nothing
  // listens on the socket, which must give an error and not a second instance.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto refused = acquire_single_instance(dir.path() / "tarvo.lock", dir.path() / "tarvo.sock", {});
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("does not answer"), std::string::npos)
      << refused.error().full_text();
}

// Lines of the log files in `logs` that hold `part`; polled, the log has no line signal.
std::string wait_for_log_line(const fs::path& logs, const std::string& part, std::chrono::seconds limit) {
  // The steady clock keeps the limit right if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The log folder may not exist until the program has started; with an error code the iterator
    // is then simply empty and the next pass tries again.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) {
      const std::string text = testing::read_text_file(e.path());
      auto at = text.find(part);
      // The result starts at the match, not at the start of its line. If no newline follows yet,
      // the length runs past the end and substr cuts it to the text there is.
      if (at != std::string::npos) return text.substr(at, text.find('\n', at) - at);
    }
    std::this_thread::sleep_for(50ms);  // polled within the deadline
  }
  // An empty string means the limit passed, which is what the callers assert on.
  return {};
}

TEST(DesktopSingleInstance, TwoProgramsOneInstanceServingTheWebApi) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path tarvo_home = dir.path() / "tarvo-home";
  testing::write_text_file(tarvo_home / "logs" / "old.log", "x");
  // The log's time is set back four days so that the start-up clean-up counts it as old. The temp
  // script below keeps its fresh time and is expected to go as well.
  fs::last_write_time(tarvo_home / "logs" / "old.log", fs::file_time_type::clock::now() - 96h);
  testing::write_text_file(tarvo_home / "temp" / "code_x.py", "print(1)");
  // Each call builds a new command with the same homes, so both starts find the same lock and
  // socket.
  auto program = [&] {
    return Command(std::string(TARVO_BIN_DIR) + "/tarvo")
        .env("HOME", home.string())
        .env("TARVO_HOME", tarvo_home.string())
        .env("XDG_DATA_HOME", (home / ".local" / "share").string())
        .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
        .env_remove("DISPLAY")  // the display-less shell: the window has its own test under Xvfb
        .env_remove("WAYLAND_DISPLAY");
  };
  // Standard error is piped because the clean-up messages are read from it at the end.
  auto first = program().set_stdin(Stdio::discard).set_stdout(Stdio::discard).set_stderr(Stdio::pipe).spawn();
  ASSERT_TRUE(first) << first.error().full_text();
  const std::string line =
      wait_for_log_line(home / ".vostrand" / "logs", "listening on http://127.0.0.1:", 120s);
  ASSERT_FALSE(line.empty()) << "no listening line in ~/.vostrand/logs";
  EXPECT_FALSE(fs::exists(tarvo_home / "logs" / "vostrand.")) << "logs stay in the profile";
  std::smatch m;
  const std::regex port_re("127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(std::regex_search(line, m, port_re));
  net::HttpClientOptions o;
  o.proxy = net::ProxyConfig::none();
  o.reuse_connections = false;
  auto health =
      net::HttpClient(o).send(net::HttpRequest::get("http://127.0.0.1:" + m[1].str() + "/api/health"));
  ASSERT_TRUE(health) << health.error().full_text();
  EXPECT_EQ(health->status(), 200);
  EXPECT_FALSE(fs::exists(tarvo_home / "logs" / "old.log"));
  EXPECT_FALSE(fs::exists(tarvo_home / "temp" / "code_x.py"));

  // Exit code 0 within the deadline shows that this start passed its argument on and ended, where
  // a start that became the instance would keep running.
  auto second = program().arg("tarvo://open?sid=abcdefghijklmnop1").output({}, {.deadline = 60s});
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->status.code, 0) << second->err;

  // The whole tree is ended before the pipe is read, so that no process keeps the write end open
  // and the loop below reaches its end.
  ASSERT_TRUE(tarvo::testing::end_session_tree(*first));
  auto status = first->wait();
  ASSERT_TRUE(status);
  std::string err;
  while (true) {
    auto l = first->stderr_pipe()->read_line();
    // Two cases stop the loop: a failed read, and a good read with no line left.
    if (!l || !*l) break;
    err += **l + "\n";
  }
  EXPECT_NE(err.find("Cleaned up old log file: " + (tarvo_home / "logs" / "old.log").string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Cleaned up 1 stale temp Python files"), std::string::npos) << err;
}

// The running program against the later starts and peers that used to end it: a start whose argument is
// not UTF-8, and a peer that sends a command line and leaves before the answer. It stays up and serves.
TEST(DesktopInstancePeers, TheRunningProgramOutlivesBadStartsAndEarlyClosingPeers) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  auto program = [&] {
    return Command(std::string(TARVO_BIN_DIR) + "/tarvo")
        .env("HOME", home.string())
        .env("TARVO_HOME", (dir.path() / "tarvo-home").string())
        .env("XDG_DATA_HOME", (home / ".local" / "share").string())
        .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
        .env_remove("DISPLAY")
        .env_remove("WAYLAND_DISPLAY");
  };
  auto first = program().set_stdin(Stdio::discard).set_stdout(Stdio::discard).set_stderr(Stdio::discard).spawn();
  ASSERT_TRUE(first) << first.error().full_text();
  // The socket peer and the later starts need a running instance, so nothing is sent before the
  // ready line appears.
  const std::string line = wait_for_log_line(home / ".vostrand" / "logs", "[desktop] ready", 120s);
  ASSERT_FALSE(line.empty()) << "the instance never became ready";

  auto bad = program().arg(std::string("tarvo://skill-share/\xff\xfe", 22)).output({}, {.deadline = 60s});
  ASSERT_TRUE(bad) << bad.error().full_text();
  EXPECT_EQ(bad->status.code, 1) << bad->err;
  EXPECT_NE(bad->err.find("argument 1 is not UTF-8 text; nothing was opened"), std::string::npos) << bad->err;

  // A peer that sends a command line and closes without reading: the answer's write meets a closed socket.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (home / ".vostrand" / "tarvo.sock").string();
    // The strict comparison leaves room for the closing zero byte, which the copy below takes
    // along with its size() + 1.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // A command line travels over the socket as a JSON array of strings.
    const std::string args = R"(["tarvo://x"])";
    // MSG_NOSIGNAL turns a closed socket into an error return, so the test process is not ended by
    // SIGPIPE.
    ASSERT_EQ(::send(fd, args.data(), args.size(), MSG_NOSIGNAL), static_cast<ssize_t>(args.size()));
    ::close(fd);
  }
  // Waiting for this line makes sure the instance has dealt with the closed peer before the next
  // start tests it.
  EXPECT_FALSE(wait_for_log_line(home / ".vostrand" / "logs", "single-instance peer dropped", 60s).empty());

  auto later = program().arg("tarvo://open?sid=abcdefghijklmnop1").output({}, {.deadline = 60s});
  ASSERT_TRUE(later) << later.error().full_text();
  EXPECT_EQ(later->status.code, 0) << later->err;
  // An error from try_wait counts as no exit status here, so the check fails just when an exit was
  // really seen.
  EXPECT_FALSE(first->try_wait().value_or(std::nullopt).has_value()) << "the instance ended";

  ASSERT_TRUE(tarvo::testing::end_session_tree(*first));
  ASSERT_TRUE(first->wait());
}

}  // namespace
}  // namespace tarvo::platform
