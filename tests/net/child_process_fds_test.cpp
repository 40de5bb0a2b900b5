// What a child process inherits from the server: only the three standard streams, whatever sockets
// (listening, accepted, outgoing) and stray descriptors the program holds at the time of the spawn.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "support/wait.h"

namespace tarvo::net {
namespace {

namespace fs = std::filesystem;
using async::Task;
using namespace std::chrono_literals;

// The descriptor numbers /proc lists for `pid` ("self" for this process), with their link targets.
std::vector<std::pair<int, std::string>> open_fds(const std::string& pid) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code lec;
    const auto target = fs::read_symlink(entry.path(), lec);
    out.emplace_back(std::stoi(entry.path().filename().string()), lec ? "?" : target.string());
  }
  EXPECT_FALSE(ec) << "cannot list /proc/" << pid << "/fd: " << ec.message();
  return out;
}

// A served port with one kept-alive exchange: the program then holds a listening socket, an accepted
// connection and an outgoing one (in the client's connection cache).
class ServedExchange {
 public:
  ServedExchange() {
    runtime_.start();
    auto listener = TcpListener::bind(runtime_.executor(), "127.0.0.1", 0, 16);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message());
    port_ = listener->port();
    HttpHandler handler = [](ServerRequest) -> Task<ServerResponse> {
      ServerResponse r;
      r.body = "ok";
      co_return r;
    };
    task_ = async::spawn(runtime_.executor(),
                         [l = std::move(*listener), handler, stop = stop_]() mutable -> Task<void> {
                           auto signal = [stop]() -> Task<void> { co_await stop->notified(); };
                           (void)co_await serve_http(std::move(l), handler, signal, HttpServerOptions{});
                         });
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    request.timeout = 60s;
    auto answer = client_.send(std::move(request));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    if (answer) {
      EXPECT_EQ(answer->body, "ok");
    }
  }
  ~ServedExchange() {
    stop_->notify_one();
    (void)async::block_on(runtime_.executor(), task_.join());
  }
  std::uint16_t port() const { return port_; }

 private:
  async::Runtime runtime_{async::Runtime::Options{1, 1}};
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  async::TaskHandle task_;
  HttpClient client_;
  std::uint16_t port_ = 0;
};

TEST(ChildProcessFds, SocketsOfTheProgramAreCloseOnExec) {
  ServedExchange served;
  int sockets = 0;
  for (const auto& [fd, target] : open_fds("self")) {
    if (!target.starts_with("socket:")) continue;
    ++sockets;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC))
        << "socket fd " << fd << " (" << target << ") would reach a child process";
  }
  // The listener, the accepted connection and the client's connection at least.
  EXPECT_GE(sockets, 3);
}

// Every way a child's standard streams are set up; the spawn closes what is not close-on-exec too.
TEST(ChildProcessFds, OnlyTheStandardStreamsReachAChild) {
  ServedExchange served;
  const int stray = ::open("/dev/null", O_RDONLY);  // opened without close-on-exec, as a library might
  ASSERT_GE(stray, 3);
  struct Case {
    const char* name;
    platform::Stdio in, out, err;
  };
  const Case cases[] = {
      {"piped", platform::Stdio::pipe, platform::Stdio::pipe, platform::Stdio::pipe},
      {"inherited", platform::Stdio::inherit, platform::Stdio::inherit, platform::Stdio::inherit},
      {"discarded", platform::Stdio::discard, platform::Stdio::discard, platform::Stdio::discard},
      {"mixed", platform::Stdio::pipe, platform::Stdio::discard, platform::Stdio::inherit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `sleep` opens nothing of its own: what /proc lists for it is what the spawn handed over.
    auto child =
        platform::Command("sleep").arg("600").set_stdin(c.in).set_stdout(c.out).set_stderr(c.err).spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    // Listed once `sleep` sleeps: before that the spawn is still closing what it must not hand over, and the
    // loader has the C library open while it maps it; either shows as one descriptor more.
    const std::string stat = "/proc/" + std::to_string(child->pid()) + "/stat";
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      std::ifstream in(stat);
      std::string line;
      if (!std::getline(in, line)) return false;
      const auto name_end = line.rfind(')');
      return line.find("(sleep)") != std::string::npos && name_end != std::string::npos &&
             line.size() > name_end + 2 && line[name_end + 2] == 'S';
    })) << "the child never slept";
    std::set<int> fds;
    std::string listing;
    for (const auto& [fd, target] : open_fds(std::to_string(child->pid()))) {
      fds.insert(fd);
      listing += std::to_string(fd) + " -> " + target + "\n";
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << listing;
    ASSERT_TRUE(child->kill_tree());
    (void)child->wait();
  }
  // The child's own listing of /proc/self/fd says the same (the listing's own descriptor of that folder
  // aside).
  auto listed = platform::Command("ls").arg("-l").arg("/proc/self/fd").output();
  ASSERT_TRUE(listed) << listed.error().full_text();
  std::set<int> own;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    const auto space = line.rfind(' ', arrow - 1);
    own.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  EXPECT_EQ(own, (std::set<int>{0, 1, 2})) << listed->out;
  ::close(stray);
}

// A command left running by a program that was killed holds nothing of it: the port is free for the next
// start while the orphan still runs.
TEST(ChildProcessFds, AnOrphanedCommandLeavesThePortFree) {
  std::uint16_t port = 0;
  std::optional<platform::Child> orphan;
  {
    ServedExchange served;
    port = served.port();
    auto child = platform::Command("sleep")
                     .arg("600")
                     .set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::pipe)
                     .set_stderr(platform::Stdio::pipe)
                     .spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    orphan.emplace(std::move(*child));
  }
  auto running = orphan->try_wait();
  ASSERT_TRUE(running && !*running) << "the command should still run";
  async::Runtime runtime(async::Runtime::Options{1, 1});
  auto again = TcpListener::bind(runtime.executor(), "127.0.0.1", port, 16);
  EXPECT_TRUE(again) << "port " << port << ": " << (again ? "" : again.error().message());
  ASSERT_TRUE(orphan->kill_tree());
  (void)orphan->wait();
}

}  // namespace
}  // namespace tarvo::net
