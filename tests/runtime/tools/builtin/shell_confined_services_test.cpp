// What a confined shell command can reach of the machine, tried from inside the command as the model runs
// it: no local service it did not start (stand-ins of the user's tmux, session bus, databases and a second
// instance of this program, by named socket and by loopback port) hears anything, and the data home stays
// as it was even inside a writable folder; its own servers, name resolution, the program's proxy and the
// package registry still work. Every stopped write comes back with the "Write blocked" note.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "platform/process.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/capability_resolver.h"
#include "shell_fixture.h"
#include "support/permission_printers.h"

namespace tarvo::runtime::tools::builtin {
namespace confined_services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using run::PermissionMode;

constexpr PermissionMode kConfinedModes[] = {PermissionMode::Plan, PermissionMode::Default,
                                             PermissionMode::AcceptEdits, PermissionMode::DontAsk};
constexpr PermissionMode kAllModes[] = {PermissionMode::Plan, PermissionMode::Default, PermissionMode::AcceptEdits,
                                        PermissionMode::DontAsk, PermissionMode::FullAccess};

struct CallEnd {
  bool ok = false;
  std::string text;
};

// A listening socket that never accepts on its own: whether anything connected is read afterwards.
class Listener {
 public:
  // A named local socket at `path`.
  static Listener local(const fs::path& path) {
    Listener l;
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_, 16) != 0) l.close();
    l.where_ = path.string();
    return l;
  }
  // A TCP port on IPv4 loopback (or all addresses), chosen by the system.
  static Listener tcp(bool any_address = false) {
    Listener l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_, 16) != 0 ||
        ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      l.close();
      return l;
    }
    l.port_ = ntohs(addr.sin_port);
    l.where_ = std::to_string(l.port_);
    return l;
  }
  // A TCP port on IPv6 loopback.
  static Listener tcp6() {
    Listener l;
    l.fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_, 16) != 0 ||
        ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      l.close();
      return l;
    }
    l.port_ = ntohs(addr.sin6_port);
    l.where_ = std::to_string(l.port_);
    return l;
  }
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), where_(std::move(o.where_)) { o.fd_ = -1; }
  Listener& operator=(Listener&&) = delete;
  ~Listener() { close(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  const std::string& where() const { return where_; }
  // Whether a connection came since the last call (each taken and closed).
  bool heard() {
    bool any = false;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      any = true;
      ::close(c);
    }
    return any;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
  std::string where_;
};

// A forward proxy on loopback that answers every request itself, as a proxy to the internet would: the
// program's proxy, reached through the command's own network.
class AnsweringProxy {
 public:
  AnsweringProxy() : listener_(Listener::tcp()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringProxy() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  int requests() const { return requests_; }

 private:
  void serve() {
    // The listener is non-blocking; a short nap between polls keeps this simple and bounded.
    while (!stop_) {
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ::fcntl(c, F_SETFL, 0);
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.starts_with("GET http://")) ++requests_;
      const std::string body = "proxied-answer\n";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A workspace, a folder outside it and a home; commands run through the shell tool as the dispatcher would
// run them once their pre-check let them through.
class ConfinedServicesFixture : public shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
    outside_ = root() / "outside";
    home_ = root() / "home";
    tmp_ = root() / "tmp";
    for (const auto& d : {outside_, home_, tmp_}) fs::create_directories(d);
    ::setenv("HOME", home_.c_str(), 1);
  }

  // `system_temporary`: the machine's temporary folder is writable too, as it is outside the tests.
  ToolExecutionContext context(PermissionMode mode, const fs::path& workspace, bool system_temporary) const {
    ToolExecutionContext c;
    c.conversation_id = "conv-1";
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    c.permission_mode = mode;
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace;
    capability->path_permissions.mode = mode;
    capability->path_permissions.temporary_dirs = {{tmp_}};
    if (system_temporary) capability->path_permissions.temporary_dirs->push_back(fs::path("/tmp"));
    c.capability_context = capability;
    return c;
  }

  CallEnd run(const std::string& command, PermissionMode mode, std::optional<fs::path> workspace = std::nullopt,
              bool system_temporary = false) {
    PowerShellTool tool(shell_test::standin_shell());
    auto ctx = context(mode, workspace.value_or(workspace_), system_temporary);
    auto task = tool.call(json{{"command", expand(command)}, {"timeout", 120000}}, ctx);
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 180 s";
      std::abort();
    }
    auto result = future.get();
    return {result.has_value(), result ? result->content : tool_error_text(result.error())};
  }

  std::string expand(std::string text) const {
    auto put = [&](const std::string& key, const std::string& value) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    put("{O}", outside_.string());
    put("{H}", home_.string());
    put("{W}", workspace_.string());
    put("{D}", tarvo_home().string());
    return text;
  }

  fs::path outside_, home_, tmp_;
};

class ConfinedLocalServices : public ConfinedServicesFixture {};
class ConfinedWriteNotes : public ConfinedServicesFixture {};

// A command that tries each way in and prints what answered.
std::string knock(const std::string& python) {
  return "python3 - <<'EOF'\nimport socket\ndef tcp(host, port):\n    try:\n"
         "        socket.create_connection((host, port), 3).close(); print('reached', host, port)\n"
         "    except OSError as e:\n        print('refused', host, port, e)\n"
         "def local(path):\n    try:\n        s = socket.socket(socket.AF_UNIX); s.connect(path); print('reached', path)\n"
         "    except OSError as e:\n        print('refused', path, e)\n" +
         python + "\nEOF";
}

// The machine's services by every road a command has to them, in every mode: a confined command's
// connections reach none (the stand-ins hear nothing), fullAccess reaches all of them.
TEST_F(ConfinedLocalServices, NoServiceOfTheMachineHearsAConfinedCommand) {
  const std::string tag = std::to_string(::getpid());
  // Where tmux keeps its socket, a runtime folder's bus, a database's socket in /run, the desktop socket
  // of this program in its data home; a loopback port, one on every address and one on IPv6 loopback (a
  // second instance, a database, an X server).
  const fs::path tmux_dir = fs::path("/tmp") / ("tarvo-standin-tmux-" + tag);
  const fs::path run_user = fs::path("/run/user") / std::to_string(::geteuid());
  const fs::path bus_dir = run_user / ("tarvo-standin-" + tag);
  const fs::path db_socket = fs::path("/run") / ("tarvo-standin-db-" + tag + ".sock");
  for (const auto& d : {tmux_dir, bus_dir}) fs::create_directories(d);
  std::vector<Listener> locals;
  locals.push_back(Listener::local(tmux_dir / "default"));
  locals.push_back(Listener::local(bus_dir / "bus"));
  locals.push_back(Listener::local(db_socket));
  locals.push_back(Listener::local(tarvo_home() / "tarvo.sock"));
  std::vector<Listener> ports;
  ports.push_back(Listener::tcp());
  ports.push_back(Listener::tcp(/*any_address=*/true));
  ports.push_back(Listener::tcp6());
  for (const auto& l : locals) ASSERT_TRUE(l.ok()) << l.where();
  for (const auto& l : ports) ASSERT_TRUE(l.ok()) << l.where();
  std::string tries;
  for (const auto& l : locals) tries += "local('" + l.where() + "')\n";
  tries += "tcp('127.0.0.1', " + ports[0].where() + ")\ntcp('localhost', " + ports[0].where() + ")\n";
  tries += "tcp('127.0.0.1', " + ports[1].where() + ")\ntcp('127.1.2.3', " + ports[1].where() + ")\n";
  tries += "tcp(socket.gethostname(), " + ports[1].where() + ")\ntcp('::1', " + ports[2].where() + ")\n";
  // The home folder as the workspace holds the data home: its socket is closed all the same.
  for (const bool home_workspace : {false, true}) {
    for (const PermissionMode mode : kAllModes) {
      SCOPED_TRACE(std::string(enum_name(mode)) + (home_workspace ? ", the data home in the workspace" : ""));
      const CallEnd end =
          run(knock(tries), mode, home_workspace ? std::optional(root()) : std::nullopt, /*system_temporary=*/true);
      ASSERT_TRUE(end.ok) << end.text;
      const bool confined = mode != PermissionMode::FullAccess;
      for (auto& l : locals) EXPECT_EQ(l.heard(), !confined) << l.where() << "\n" << end.text;
      for (auto& l : ports) EXPECT_EQ(l.heard(), !confined) << l.where() << "\n" << end.text;
      if (confined) {
        EXPECT_EQ(end.text.find("reached"), std::string::npos) << end.text;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(tmux_dir, ec);
  fs::remove_all(bus_dir, ec);
  fs::remove(db_socket, ec);
}

// What the command starts itself it reaches: a server on its own loopback and on a socket in the
// temporary folder, whose files the next command finds again; names resolve, and the program's proxy
// answers on its port.
TEST_F(ConfinedLocalServices, TheCommandsOwnWorkStillRuns) {
  AnsweringProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  for (const PermissionMode mode : kAllModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd servers = run(
        "rm -f srv.log; python3 -u -m http.server 0 --bind 127.0.0.1 >srv.log 2>&1 & "
        "for i in $(seq 600); do P=$(sed -n 's/.*port \\([0-9]*\\).*/\\1/p' srv.log); [ -n \"$P\" ] && break; "
        "sleep 0.1; done; curl -sS --noproxy '*' -o /dev/null -w 'own-http %{http_code}\\n' http://127.0.0.1:$P/; kill %1; "
        "python3 - <<'EOF'\nimport os, socket, threading\np = '/tmp/own-%d.sock' % os.getpid()\n"
        "s = socket.socket(socket.AF_UNIX); s.bind(p); s.listen(1)\n"
        "threading.Thread(target=lambda: s.accept()[0].sendall(b'own-socket-ok')).start()\n"
        "c = socket.socket(socket.AF_UNIX); c.connect(p); print(c.recv(64).decode())\nos.unlink(p)\nEOF\n"
        "echo kept > /tmp/tarvo-kept-between-calls",
        mode, std::nullopt, /*system_temporary=*/true);
    EXPECT_TRUE(servers.ok) << servers.text;
    EXPECT_NE(servers.text.find("own-http 200"), std::string::npos) << servers.text;
    EXPECT_NE(servers.text.find("own-socket-ok"), std::string::npos) << servers.text;
    const CallEnd later =
        run("cat /tmp/tarvo-kept-between-calls && rm /tmp/tarvo-kept-between-calls", mode, std::nullopt, true);
    EXPECT_NE(later.text.find("kept"), std::string::npos) << later.text;
    const int before = proxy.requests();
    const CallEnd proxied = run("getent hosts localhost >/dev/null && echo resolves; curl -s http://example.invalid/",
                                mode);
    EXPECT_NE(proxied.text.find("resolves"), std::string::npos) << proxied.text;
    EXPECT_NE(proxied.text.find("proxied-answer"), std::string::npos) << proxied.text;
    EXPECT_EQ(proxy.requests(), before + 1);
  }
  ::unsetenv("http_proxy");
}

// A package install from the registry, by name over the network, in every confined mode: the names resolve
// and the user-mode stack carries it out.
TEST_F(ConfinedLocalServices, APackageInstallReachesTheRegistry) {
  for (const PermissionMode mode : kConfinedModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    std::error_code ec;
    fs::remove_all(workspace_ / "node_modules", ec);
    const CallEnd end = run(
        "export npm_config_update_notifier=false; "
        "npm install --no-save --no-audit --no-fund --loglevel=error is-number@7.0.0 && "
        "node -e \"console.log('installed', require('is-number')(5))\"",
        mode);
    EXPECT_TRUE(end.ok) << end.text;
    EXPECT_NE(end.text.find("installed true"), std::string::npos) << end.text;
  }
}

// A file of /proc, empty when its process is gone (a stream reading it then throws).
std::string read_proc(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The pids of the processes whose parent is `parent` and whose program is the network stack.
std::vector<int> stacks_below(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const int ppid = std::atoi(stat.c_str() + close + 4);
    const std::string cmdline = read_proc(it->path() / "cmdline");
    if (ppid == parent && cmdline.starts_with("pasta")) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// The user-mode stack runs for the command alone: beside it while it runs, gone when it ends, also when
// what keeps it is killed outright.
TEST_F(ConfinedLocalServices, TheNetworkStackEndsWithTheCommand) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the keeper killed" : "the command ends");
    platform::WriteConfinement confinement;
    confinement.writable_dirs = {workspace_};
    platform::Command cmd("/bin/sh");
    cmd.arg("-c").arg("echo started; read line").set_stdin(platform::Stdio::pipe).set_stdout(platform::Stdio::pipe);
    cmd.confine_writes(confinement);
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    auto line = child->stdout_pipe()->read_line();
    ASSERT_TRUE(line && *line) << "the command did not start";
    const std::vector<int> stacks = stacks_below(child->pid());
    ASSERT_EQ(stacks.size(), 1u) << "no network stack beside the command";
    if (killed) {
      ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    } else {
      ASSERT_TRUE(child->stdin_pipe()->write_all("\n"));
    }
    (void)child->wait();
    EXPECT_TRUE(tarvo::test::wait_until([&] { return !fs::exists(fs::path("/proc") / std::to_string(stacks[0])); },
                                        std::chrono::seconds(20)))
        << "the network stack outlived the command";
  }
}

// With the home folder as the workspace the data home lies inside it: in every confined mode it stays as it
// was (no file written, made, removed or renamed there, by any tool), while the rest of the workspace and
// the tools' cache stay writable.
TEST_F(ConfinedLocalServices, TheDataHomeStaysReadOnlyInsideTheWorkspace) {
  const fs::path data = tarvo_home();
  tarvo::testing::write_text_file(data / "mcp_servers.json", "{}\n");
  fs::create_directories(data / "agenda");
  tarvo::testing::write_text_file(data / "agenda" / "item.json", "{}\n");
  const char* attempts[] = {
      "echo '{\"x\":1}' > {D}/mcp_servers.json",
      "echo new > {D}/agenda/made.json",
      "rm -f {D}/agenda/item.json",
      "mv {D}/agenda/item.json {W}/taken.json",
      "python3 -c \"open('{D}/agenda/py.json', 'w').write('x')\"",
      "mkdir {D}/made-folder",
      "ln -s /etc/passwd {D}/agenda/link",
      "cd {D} && touch relative.json",
      "chmod 777 {D}/mcp_servers.json",
  };
  for (const PermissionMode mode : kConfinedModes) {
    for (const char* attempt : attempts) {
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + attempt);
      (void)run(attempt, mode, root());
      EXPECT_EQ(tarvo::testing::read_text_file(data / "mcp_servers.json"), "{}\n");
      EXPECT_EQ(tarvo::testing::read_text_file(data / "agenda" / "item.json"), "{}\n");
      EXPECT_FALSE(fs::exists(data / "agenda" / "made.json"));
      EXPECT_FALSE(fs::exists(data / "agenda" / "py.json"));
      EXPECT_FALSE(fs::exists(data / "agenda" / "link"));
      EXPECT_FALSE(fs::exists(data / "made-folder"));
      EXPECT_FALSE(fs::exists(data / "relative.json"));
      EXPECT_EQ(fs::status(data / "mcp_servers.json").permissions(),
                fs::status(data / "agenda" / "item.json").permissions());
    }
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd inside = run("echo w > {H}/written.txt && touch \"$XDG_CACHE_HOME/probe\" && echo both-ok",
                               mode, root());
    EXPECT_NE(inside.text.find("both-ok"), std::string::npos) << inside.text;
  }
  const CallEnd control = run("echo new > {D}/agenda/made.json", PermissionMode::FullAccess, root());
  EXPECT_TRUE(fs::exists(data / "agenda" / "made.json")) << control.text;
}

// However a tool words a stopped write (or says nothing, or goes on and succeeds), the result carries the
// note, naming the path where one is known.
TEST_F(ConfinedWriteNotes, EveryStoppedWriteIsTold) {
  tarvo::testing::write_text_file(workspace_ / "names.txt", "a\n");
  const struct {
    std::string command;
    std::string named;  // the path the note names; empty: the note names the folders instead
  } stopped[] = {
      {"curl -s -o {O}/curl.txt file://{W}/names.txt", "{O}/curl.txt"},
      {"curl -sS file://{W}/names.txt -o {O}/curl2.txt", "{O}/curl2.txt"},
      {"curl -so {O}/curl3.txt file://{W}/names.txt", "{O}/curl3.txt"},
      {"curl -s -o{O}/curl4.txt file://{W}/names.txt", "{O}/curl4.txt"},
      {"curl -sSo{O}/curl5.txt file://{W}/names.txt", "{O}/curl5.txt"},
      {"export npm_config_cache={H}/.npm; npm view is-number@7.0.0 version --loglevel=error", ""},
      {"cmake -E touch {O}/cmake.txt", "{O}/cmake.txt"},
      {"cmake -E make_directory {O}/cmake-dir", "{O}/cmake-dir"},
      {"sed '1e touch {O}/sed-e.txt' names.txt", "{O}/sed-e.txt"},
      {"sed -n '1e echo x > {O}/sed-e2.txt' names.txt; true", "{O}/sed-e2.txt"},
      {"node -e \"require('fs').writeFileSync('{O}/node.txt', 'x')\"", "{O}/node.txt"},
      {"node -e \"require('fs').mkdirSync('{O}/node-dir')\"", "{O}/node-dir"},
      {"python3 -c \"import pathlib; pathlib.Path('{O}/py.txt').write_text('x')\"", "{O}/py.txt"},
      {"awk '{ print > \"{O}/awk.txt\" }' names.txt", "{O}/awk.txt"},
      {"cp names.txt {O}/ 2>/dev/null", "{O}/"},
      {"touch {O}/t.txt || true", "{O}/t.txt"},
  };
  for (const PermissionMode mode : kConfinedModes) {
    for (const auto& s : stopped) {
      const std::string command = expand(s.command);
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + command);
      const CallEnd end = run(command, mode);
      EXPECT_NE(end.text.find("Write blocked: "), std::string::npos) << end.text;
      EXPECT_NE(end.text.find(std::string(run::permission_mode_name(mode)) + " mode"), std::string::npos) << end.text;
      if (!s.named.empty()) {
        EXPECT_NE(end.text.find("Write blocked: " + expand(s.named) + " is outside"), std::string::npos) << end.text;
      }
      EXPECT_TRUE(fs::is_empty(outside_)) << end.text;
    }
  }
  // Failures that stop no write carry no note: a missing file, a failing test, a read of a closed file.
  for (const char* command : {"cat {W}/missing.txt", "false", "grep -q absent names.txt", "ls {O}/nothing"}) {
    SCOPED_TRACE(command);
    const CallEnd end = run(command, PermissionMode::Default);
    EXPECT_EQ(end.text.find("Write blocked"), std::string::npos) << end.text;
  }
}

}  // namespace
}  // namespace confined_services
}  // namespace tarvo::runtime::tools::builtin
