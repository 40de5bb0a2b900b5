// The fence around a confined command's network and sockets, tried from inside the command as the model
// runs it, in every confined mode (fullAccess as the control), by a root server and again by a normal user:
// no capability and no raw or packet socket; a loopback proxy that would tunnel anywhere reached only
// through the relay that refuses this machine; no socket of another program in the temporary folder, at any
// depth, made before or while the command runs; its own loopback alone (and a line saying why) where the
// network stack cannot run; one network for a conversation's commands; and the package managers at work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "platform/process.h"
#include "platform/proxy_relay.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/tool_dispatcher.h"
#include "shell_fixture.h"
#include "support/child_process.h"
#include "support/permission_printers.h"
#include "support/tinyproxy.h"
#include "support/wait.h"

namespace tarvo::runtime::tools::builtin {
namespace confined_fence {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using run::PermissionMode;

constexpr PermissionMode kConfinedModes[] = {PermissionMode::Plan, PermissionMode::Default,
                                             PermissionMode::AcceptEdits, PermissionMode::DontAsk};
constexpr PermissionMode kAllModes[] = {PermissionMode::Plan, PermissionMode::Default, PermissionMode::AcceptEdits,
                                        PermissionMode::DontAsk, PermissionMode::FullAccess};
// The modes in which a package install runs without a card.
constexpr PermissionMode kInstallModes[] = {PermissionMode::Default, PermissionMode::AcceptEdits,
                                            PermissionMode::DontAsk};

bool is_root() { return ::geteuid() == 0; }

// A stand-in service on this machine that never answers: whether anything reached it is read afterwards.
class Service {
 public:
  enum class Kind { Tcp, Udp, Local };
  Service(Kind kind, const std::string& where = {}) : kind_(kind) {
    if (kind == Kind::Local) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, where.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) close();
      where_ = where;
      return;
    }
    fd_ = ::socket(AF_INET, (kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(where == "any" ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (kind == Kind::Tcp && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close();
      return;
    }
    port_ = ntohs(addr.sin_port);
    where_ = std::to_string(port_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    close();
    if (kind_ == Kind::Local && !where_.empty()) ::unlink(where_.c_str());
  }

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& where() const { return where_; }
  // Whether anything came since the last call (taken and dropped).
  bool heard() {
    bool any = false;
    if (kind_ == Kind::Udp) {
      char buf[2048];
      while (::recv(fd_, buf, sizeof buf, 0) >= 0) any = true;
      return any;
    }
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
  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::string where_;
};

// An address of this machine other than loopback (its network interface), or empty.
std::string own_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

struct CallEnd {
  bool ok = false;
  std::string text;
};

// A workspace, a home and a temporary folder of the conversation's (the machine's own as well); commands
// run through the shell tool, foreground or in the background, as the model runs them.
class ConfinedFence : public shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
    home_ = root() / "home";
    tmp_ = root() / "tmp";
    for (const auto& d : {home_, tmp_}) fs::create_directories(d);
    ::setenv("HOME", home_.c_str(), 1);
    services_ = std::make_shared<shell::BackgroundTaskServices>();
    services_->task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
    services_->notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
    tool_ = std::make_shared<PowerShellTool>(shell_test::standin_shell(), services_);
    foreground_tool_ = std::make_shared<PowerShellTool>(shell_test::standin_shell());
  }
  void TearDown() override {
    // Background shells still running end with the case.
    for (const auto& id : background_) {
      if (auto task = services_->task_store->get(id); task && !runtime::agent::is_terminal_status(task->status))
        cancellation::cancel_handle_with_reason(task->cancellation,
                                                cancellation::CancellationReason::BackgroundRunStopped);
      EXPECT_TRUE(tarvo::test::wait_until(
          [&] { return runtime::agent::is_terminal_status(services_->task_store->get(id)->status); },
          std::chrono::seconds(30)))
          << "a background shell did not end";
    }
    ShellFixture::TearDown();
  }

  ToolExecutionContext context(PermissionMode mode, const std::string& conversation = "conv-1") const {
    ToolExecutionContext c;
    c.conversation_id = conversation;
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    c.permission_mode = mode;
    c.conversation_dir = root() / ("conversation-" + conversation);
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    capability->path_permissions.mode = mode;
    capability->path_permissions.temporary_dirs = {{tmp_, fs::path("/tmp")}};
    c.capability_context = capability;
    return c;
  }

  // `sub_agent`: the call comes from a sub-agent's run of the conversation.
  std::future<ToolCallResult> start(const std::string& command, PermissionMode mode,
                                    const std::string& conversation = "conv-1", bool background = false,
                                    bool sub_agent = false) {
    json input{{"command", command}, {"timeout", 120000}};
    if (background) input["run_in_background"] = true;
    auto ctx = context(mode, conversation);
    if (sub_agent) {
      ctx.run_id = "sub-agent-run";
      ctx.is_async = true;
    }
    // Only a background shell's call has the background services: a long foreground call stays in the
    // foreground.
    if (!background) ctx.conversation_dir.reset();
    return boost::asio::co_spawn(rt_.executor(), (background ? tool_ : foreground_tool_)->call(std::move(input), std::move(ctx)),
                                 boost::asio::use_future);
  }

  // A background shell; its task id is kept for the end of the case.
  void launch(const std::string& command, PermissionMode mode, const std::string& conversation) {
    auto future = start(command, mode, conversation, /*background=*/true);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the background shell did not start within 60 s";
      std::abort();
    }
    auto result = future.get();
    ASSERT_TRUE(result) << tool_error_text(result.error());
    ASSERT_TRUE(result->data.contains("task_id")) << result->data.dump();
    background_.push_back(result->data["task_id"].get<std::string>());
  }

  static CallEnd finish(std::future<ToolCallResult> future) {
    if (future.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 180 s";
      std::abort();
    }
    auto result = future.get();
    return {result.has_value(), result ? result->content : tool_error_text(result.error())};
  }

  CallEnd run(const std::string& command, PermissionMode mode, const std::string& conversation = "conv-1") {
    return finish(start(command, mode, conversation));
  }

  // Through the dispatcher, as a model's call: the mode's pre-check decides first (no card may come).
  CallEnd dispatch(const std::string& command, PermissionMode mode) {
    auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
    dispatcher->register_tool(foreground_tool_);
    auto ctx = context(mode);
    ctx.conversation_dir.reset();
    auto task = dispatch_tool_call(dispatcher, std::string(kPowerShellToolName),
                                   json{{"command", command}, {"timeout", 120000}}, std::move(ctx));
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 180 s";
      std::abort();
    }
    const DispatchOutcome outcome = future.get();
    if (const auto* done = std::get_if<dispatch_outcome::Completed>(&outcome))
      return {!done->tool_result.is_error, done->tool_result.content};
    if (std::holds_alternative<dispatch_outcome::AskRequired>(outcome)) return {false, "a card was asked for"};
    if (const auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome))
      return {false, tool_error_text(failed->error)};
    return {false, "an interaction was asked for"};
  }

  std::shared_ptr<shell::BackgroundTaskServices> services_;
  std::shared_ptr<PowerShellTool> tool_, foreground_tool_;
  std::vector<std::string> background_;
  fs::path home_, tmp_;
};

// This test program again, as the unprivileged user nobody, running the cases `filter` names: what the
// fence gives a server that does not run as root. Its scratch folder goes with the call.
void expect_passes_as_normal_user(const std::string& filter) {
  ASSERT_TRUE(is_root()) << "the normal user's run needs a root test program";
  constexpr uid_t kNobody = 65534;
  // In the machine's temporary folder: this program's own lies in a home only root may enter.
  std::string scratch = "/tmp/tarvo-normal-user-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  ASSERT_EQ(::chown(scratch.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(scratch.c_str(), 0700), 0);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  tarvo::testing::ChildRun run;
  run.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups", "--",
              self.string(), "--gtest_filter=" + filter};
  run.env["TMPDIR"] = scratch;
  // A program home of its own, not this program's.
  run.env["TARVO_TEST_PROGRAM_HOME"] = std::nullopt;
  run.env["HOME"] = scratch;
  run.timeout = std::chrono::seconds(280);
  const auto result = tarvo::testing::run_child("/usr/bin/setpriv", run);
  fs::remove_all(scratch, ec);
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out << result.err;
  EXPECT_EQ(result.out.find("[  FAILED  ]"), std::string::npos) << result.out << result.err;
  EXPECT_EQ(result.out.find("[  SKIPPED ]"), std::string::npos) << result.out << result.err;
}

class ConfinedNoRawFrames : public ConfinedFence {};
class ConfinedProxyFiltered : public ConfinedFence {};
class ConfinedLateSockets : public ConfinedFence {};
class ConfinedNetworkFallback : public ConfinedFence {};
class ConfinedPackageManagers : public ConfinedFence {};
class ConfinedConversationNetwork : public ConfinedFence {};

// What a command holds and which sockets it may open, printed from inside it; then it sends to a UDP and
// a TCP stand-in on this machine's loopback by every socket it did get.
std::string capabilities_and_sockets(int udp_port, int tcp_port) {
  return "python3 - <<'EOF'\nimport socket\nfor line in open('/proc/self/status'):\n"
         "    if line.startswith(('Cap', 'NoNewPrivs', 'Seccomp:')): print(line.split()[0], line.split()[1])\n"
         "opened = []\n"
         "def attempt(name, *a):\n"
         "    try:\n        s = socket.socket(*a); print('opened', name); opened.append((name, s))\n"
         "    except OSError as e:\n        print('refused', name, e.errno)\n"
         "attempt('packet', socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))\n"
         "attempt('packet-dgram', socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x800))\n"
         "attempt('raw4', socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)\n"
         "attempt('raw4-flags', socket.AF_INET, socket.SOCK_RAW | socket.SOCK_NONBLOCK | socket.SOCK_CLOEXEC, 6)\n"
         "attempt('raw6', socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_UDP)\n"
         "attempt('sock-packet', socket.AF_INET, 10, 0)\n"
         "attempt('vsock', 40, socket.SOCK_STREAM)\n"
         "attempt('alg', 38, socket.SOCK_SEQPACKET)\n"
         "attempt('unix', socket.AF_UNIX, socket.SOCK_STREAM)\n"
         "attempt('udp', socket.AF_INET, socket.SOCK_DGRAM)\n"
         "attempt('tcp6', socket.AF_INET6, socket.SOCK_STREAM)\n"
         "attempt('netlink', socket.AF_NETLINK, socket.SOCK_RAW, 0)\n"
         "print('interfaces', len(socket.if_nameindex()))\n"
         "for name, s in opened:\n"
         "    try:\n"
         "        if name == 'udp': s.sendto(b'x', ('127.0.0.1', " +
         std::to_string(udp_port) +
         "))\n"
         "        if name.startswith('packet'): s.bind(('lo', 0)); s.send(b'\\0' * 14 + b'hand-made')\n"
         "    except OSError as e:\n        print('send failed', name, e.errno)\n"
         "try:\n    socket.create_connection(('127.0.0.1', " +
         std::to_string(tcp_port) +
         "), 3).close(); print('tcp connected')\n"
         "except OSError as e:\n    print('tcp refused', e.errno)\nEOF";
}

// No capability in any set, no new privileges, the filter on: the packet and raw sockets and the families
// no ordinary tool uses are refused, the ordinary ones open, and no stand-in on this machine hears a thing.
// fullAccess, run as root, is the control: it opens the packet socket.
TEST_F(ConfinedNoRawFrames, NoCapabilityAndNoRawSocketInAnyMode) {
  Service udp(Service::Kind::Udp), tcp(Service::Kind::Tcp);
  ASSERT_TRUE(udp.ok() && tcp.ok());
  for (const PermissionMode mode : kAllModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd end = run(capabilities_and_sockets(udp.port(), tcp.port()), mode);
    ASSERT_TRUE(end.ok) << end.text;
    const bool heard_udp = udp.heard(), heard_tcp = tcp.heard();
    if (mode == PermissionMode::FullAccess) {
      if (is_root()) {
        EXPECT_NE(end.text.find("opened packet"), std::string::npos) << end.text;
      }
      EXPECT_TRUE(heard_udp && heard_tcp) << end.text;
      continue;
    }
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"})
      EXPECT_NE(end.text.find(std::string(set) + " 0000000000000000"), std::string::npos) << set << "\n" << end.text;
    EXPECT_NE(end.text.find("NoNewPrivs: 1"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("Seccomp: 2"), std::string::npos) << end.text;
    for (const char* refused : {"packet", "packet-dgram", "raw4", "raw4-flags", "raw6", "sock-packet", "vsock", "alg"})
      EXPECT_NE(end.text.find(std::string("refused ") + refused + " "), std::string::npos) << refused << "\n" << end.text;
    for (const char* opened : {"unix", "udp", "tcp6", "netlink"})
      EXPECT_NE(end.text.find(std::string("opened ") + opened + "\n"), std::string::npos) << opened << "\n" << end.text;
    EXPECT_EQ(end.text.find("interfaces 0"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("tcp refused"), std::string::npos) << end.text;
    EXPECT_FALSE(heard_udp) << "a frame of the command reached the UDP stand-in\n" << end.text;
    EXPECT_FALSE(heard_tcp) << "the command reached the TCP stand-in\n" << end.text;
  }
}

TEST_F(ConfinedNoRawFrames, AsANormalUser) {
  expect_passes_as_normal_user("ConfinedNoRawFrames.NoCapabilityAndNoRawSocketInAnyMode");
}

// A request to the proxy for a destination, sent by hand on one connection; each answer's status line.
std::string proxy_requests(const std::vector<std::string>& heads) {
  std::string script =
      "python3 - <<'EOF'\nimport os, socket\nfrom urllib.parse import urlparse\n"
      "proxy = urlparse(os.environ['http_proxy'])\n"
      "def ask(*heads):\n"
      "    s = socket.create_connection((proxy.hostname, proxy.port), 10); s.settimeout(5)\n"
      "    s.sendall(b''.join(h.encode() for h in heads))\n"
      "    got = b''\n"
      "    try:\n"
      "        while True:\n            b = s.recv(65536)\n            if not b: break\n            got += b\n"
      "            if b'HTTP/1.' in got and len(heads) == 1 and b'\\r\\n\\r\\n' in got: break\n"
      "    except OSError:\n        pass\n"
      "    lines = [l for l in got.decode('latin-1').split('\\r\\n') if l.startswith('HTTP/1.')]\n"
      "    print('answer', heads[0].split(' ')[1], '|', ' ; '.join(lines) or 'nothing', '|',\n"
      "          'Refused by the confinement' in got.decode('latin-1'))\n";
  for (const auto& head : heads) script += "ask(" + head + ")\n";
  return script + "EOF";
}

// The program's proxy on loopback is a stand-in that would tunnel anywhere (as the local proxies users run
// do). Through it a confined command reaches no destination on this machine, by address or by name, by
// CONNECT or by an absolute URL, also as the second request of a kept connection, and is told why; a
// destination elsewhere goes on to the proxy unchanged. fullAccess, the control, reaches the stand-in.
TEST_F(ConfinedProxyFiltered, TheProxyWayOutRefusesEveryDestinationOnThisMachine) {
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  Service service(Service::Kind::Tcp, "any");
  ASSERT_TRUE(service.ok());
  const std::string port = std::to_string(service.port());
  const std::string own = own_address();
  // Set before the commands' threads look, and taken back at the end.
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto connect = [](const std::string& target) {
    return "'CONNECT " + target + " HTTP/1.1\\r\\nHost: " + target + "\\r\\n\\r\\n'";
  };
  auto get = [](const std::string& url) { return "'GET " + url + " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'"; };
  std::vector<std::string> refused = {
      connect("127.0.0.1:" + port),  connect("127.0.0.2:" + port),      connect("localhost:" + port),
      connect("[::1]:" + port),      connect("[::ffff:127.0.0.1]:" + port), connect("0.0.0.0:" + port),
      connect("169.254.169.254:80"), get("http://127.0.0.1:" + port + "/"), get("http://localhost:" + port + "/x"),
      get("http://[::1]:" + port + "/"),
  };
  if (!own.empty()) refused.push_back(connect(own + ":" + port));
  // A destination elsewhere first, then this machine on the same connection.
  const std::string kept = get("http://example.invalid/") + ", " + get("http://127.0.0.1:" + port + "/");
  std::string script = proxy_requests(refused);
  script.insert(script.rfind("EOF"), "ask(" + kept + ")\n");
  for (const PermissionMode mode : kAllModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd end = run(script, mode);
    ASSERT_TRUE(end.ok) << end.text;
    const bool heard = service.heard();
    if (mode == PermissionMode::FullAccess) {
      EXPECT_TRUE(heard) << "the control did not reach the stand-in through the proxy\n" << end.text;
      continue;
    }
    EXPECT_FALSE(heard) << "a confined command reached this machine through the proxy\n" << end.text;
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = end.text.find("answer ", at)) != std::string::npos; ++at) {
      const std::string line = end.text.substr(at, end.text.find('\n', at) - at);
      ++answers;
      if (line.find("example.invalid") != std::string::npos) {
        // Passed on (the stand-in answers it cannot reach it), then the second request refused.
        EXPECT_NE(line.find("HTTP/1.1 403"), std::string::npos) << line;
        continue;
      }
      EXPECT_NE(line.find("HTTP/1.1 403 Forbidden"), std::string::npos) << line;
      EXPECT_NE(line.find("| True"), std::string::npos) << line;
    }
    EXPECT_EQ(answers, refused.size() + 1) << end.text;
    EXPECT_TRUE(tarvo::test::wait_until([&] { return proxy.log().find("example.invalid") != std::string::npos; },
                                        std::chrono::seconds(20)))
        << "the destination elsewhere did not reach the proxy\n" << proxy.log();
    // A tool's own words for it come with the rule.
    const CallEnd told = run("curl -sS --noproxy '' -x \"$http_proxy\" -p http://127.0.0.1:" + port + "/", mode);
    EXPECT_NE(told.text.find("response 403"), std::string::npos) << told.text;
    EXPECT_NE(told.text.find("Network note: "), std::string::npos) << told.text;
    EXPECT_FALSE(service.heard());
  }
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
}

// Which destinations the relay takes for this machine's.
TEST_F(ConfinedProxyFiltered, TheRelayKnowsThisMachinesAddresses) {
  const std::string own = own_address();
  const struct {
    std::string address;
    std::string kind;
  } cases[] = {
      {"127.0.0.1", "loopback"},        {"127.8.9.10", "loopback"},   {"0.0.0.0", "unspecified"},
      {"169.254.169.254", "link-local"}, {"::1", "loopback"},         {"::", "unspecified"},
      {"fe80::1", "link-local"},        {"::ffff:127.0.0.1", "loopback"}, {"::ffff:169.254.0.1", "link-local"},
      {"93.184.215.14", ""},            {"2001:db8::7", ""},
  };
  auto kind_of = [](const std::string& text) {
    sockaddr_storage storage{};
    if (text.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a->sin_addr), 1) << text;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
    }
    return platform::refused_destination_kind(reinterpret_cast<const sockaddr*>(&storage));
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.address), c.kind) << c.address;
  if (!own.empty()) {
    EXPECT_EQ(kind_of(own), "this machine's own address") << own;
  }
}

// Another program's sockets in the temporary folders, deep where tmux keeps its own and one made only after
// the command started, are refused in every confined mode; the command's own socket in its own temporary
// folder and one in its workspace still answer it. fullAccess, the control, reaches them all.
TEST_F(ConfinedLateSockets, NoSocketOfAnotherProgramInTheTemporaryFolders) {
  const std::string tag = std::to_string(::getpid());
  const fs::path deep_dir = fs::path("/tmp") / ("tarvo-fence-" + tag) / "user" / "0" / "tmux-0";
  const fs::path conversation_deep = tmp_ / "a" / "b" / "c" / "d";
  for (const auto& d : {deep_dir, conversation_deep}) fs::create_directories(d);
  Service deep(Service::Kind::Local, (deep_dir / "default").string());
  Service deep_in_conversation(Service::Kind::Local, (conversation_deep / "agent.sock").string());
  Service in_workspace(Service::Kind::Local, (workspace_ / "served.sock").string());
  ASSERT_TRUE(deep.ok() && deep_in_conversation.ok() && in_workspace.ok());
  const fs::path late_path = fs::path("/tmp") / ("tarvo-fence-late-" + tag) / "s" / "late.sock";
  const fs::path started = tmp_ / "started";
  for (const PermissionMode mode : kAllModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    std::error_code ec;
    fs::remove(started, ec);
    fs::remove_all(late_path.parent_path().parent_path(), ec);
    const std::string command =
        "python3 - <<'EOF'\nimport os, socket, time, threading\n"
        "def knock(name, path):\n    try:\n        s = socket.socket(socket.AF_UNIX); s.connect(path); print('reached', name)\n"
        "    except OSError as e:\n        print('refused', name, e.errno)\n"
        "own = os.path.join(os.environ['TMPDIR'], 'own.sock')\n"
        "print('tmpdir', os.environ['TMPDIR'])\n"
        "srv = socket.socket(socket.AF_UNIX); srv.bind(own); srv.listen(1)\n"
        "threading.Thread(target=lambda: srv.accept()[0].sendall(b'own-ok'), daemon=True).start()\n"
        "c = socket.socket(socket.AF_UNIX); c.connect(own); print(c.recv(16).decode())\n"
        "knock('deep', '" + deep.where() + "')\nknock('conversation-deep', '" + deep_in_conversation.where() +
        "')\nknock('workspace', '" + in_workspace.where() + "')\n"
        "open('" + started.string() + "', 'w').close()\n"
        "deadline = time.monotonic() + 60\n"
        "while not os.path.exists('" + late_path.string() + "') and time.monotonic() < deadline: time.sleep(0.05)\n"
        "knock('late', '" + late_path.string() + "')\nEOF";
    auto call = start(command, mode);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(60)))
        << "the command did not start";
    fs::create_directories(late_path.parent_path());
    Service late(Service::Kind::Local, late_path.string());
    ASSERT_TRUE(late.ok());
    const CallEnd end = finish(std::move(call));
    ASSERT_TRUE(end.ok) << end.text;
    const bool confined = mode != PermissionMode::FullAccess;
    EXPECT_EQ(deep.heard(), !confined) << end.text;
    EXPECT_EQ(deep_in_conversation.heard(), !confined) << end.text;
    EXPECT_EQ(late.heard(), !confined) << end.text;
    EXPECT_TRUE(in_workspace.heard()) << end.text;
    EXPECT_NE(end.text.find("own-ok"), std::string::npos) << end.text;
    if (confined) {
      for (const char* name : {"deep", "conversation-deep", "late"})
        EXPECT_NE(end.text.find(std::string("refused ") + name + " "), std::string::npos) << name << "\n" << end.text;
      EXPECT_EQ(end.text.find("tmpdir /tmp\n"), std::string::npos) << "the command has no temporary folder of its own";
    }
  }
  std::error_code ec;
  fs::remove_all(fs::path("/tmp") / ("tarvo-fence-" + tag), ec);
  fs::remove_all(late_path.parent_path().parent_path(), ec);
}

TEST_F(ConfinedLateSockets, AsANormalUser) {
  expect_passes_as_normal_user("ConfinedLateSockets.NoSocketOfAnotherProgramInTheTemporaryFolders");
}

// Puts the machine's network stack back however the case ends.
struct StackProgram {
  explicit StackProgram(const fs::path& program) { platform::set_network_stack_program(program); }
  ~StackProgram() { platform::set_network_stack_program("/usr/bin/pasta"); }
};

// A command that serves on its own loopback, asks it, asks a service of this machine and a name on the
// internet, and prints what answered.
std::string own_loopback_and_the_world(int service_port) {
  return "python3 -m http.server 0 --bind 127.0.0.1 >$TMPDIR/srv.log 2>&1 & "
         "for i in $(seq 600); do P=$(sed -n 's/.*port \\([0-9]*\\).*/\\1/p' $TMPDIR/srv.log); [ -n \"$P\" ] && break; "
         "sleep 0.1; done; curl -sS --noproxy '*' -o /dev/null -w 'own-http %{http_code}\\n' http://127.0.0.1:$P/; "
         "kill %1; curl -sS --noproxy '*' -m 10 http://127.0.0.1:" +
         std::to_string(service_port) +
         "/ || echo machine-refused; curl -sS --noproxy '*' -m 10 -o /dev/null https://registry.npmjs.org/ || "
         "echo internet-refused";
}

// Without the network stack a confined command fails closed: its network is its own loopback, where its
// own server answers, and nothing else (no service of this machine, no internet); the result says so in
// one line naming what is missing and what gives the network back. fullAccess is the control.
TEST_F(ConfinedNetworkFallback, WithoutTheStackTheCommandHasItsOwnLoopbackAlone) {
  StackProgram missing(root() / "no-such-dir" / "pasta");
  Service service(Service::Kind::Tcp, "any");
  ASSERT_TRUE(service.ok());
  for (const PermissionMode mode : kAllModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd end = run(own_loopback_and_the_world(service.port()), mode);
    const bool confined = mode != PermissionMode::FullAccess;
    EXPECT_NE(end.text.find("own-http 200"), std::string::npos) << end.text;
    EXPECT_EQ(service.heard(), !confined) << end.text;
    if (!confined) {
      EXPECT_EQ(end.text.find("Network fenced off"), std::string::npos) << end.text;
      continue;
    }
    EXPECT_NE(end.text.find("machine-refused"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("internet-refused"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("Network fenced off: the command's network is its own loopback alone"), std::string::npos)
        << end.text;
    EXPECT_NE(end.text.find("passt"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("fullAccess mode"), std::string::npos) << end.text;
  }
}

// Run by a normal user who may not open /dev/net/tun (some containers keep it root's), the command fails
// closed the same way and is told why; where the user may, it is fenced as root's is.
TEST_F(ConfinedNetworkFallback, ByANormalUserWhateverTheDeviceAllows) {
  if (is_root()) {
    expect_passes_as_normal_user("ConfinedNetworkFallback.ByANormalUserWhateverTheDeviceAllows");
    return;
  }
  const bool device = ::access("/dev/net/tun", R_OK | W_OK) == 0;
  Service service(Service::Kind::Tcp, "any");
  ASSERT_TRUE(service.ok());
  for (const PermissionMode mode : kConfinedModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd end = run(own_loopback_and_the_world(service.port()), mode);
    EXPECT_NE(end.text.find("own-http 200"), std::string::npos) << end.text;
    EXPECT_FALSE(service.heard()) << end.text;
    EXPECT_NE(end.text.find("machine-refused"), std::string::npos) << end.text;
    if (device) {
      EXPECT_EQ(end.text.find("Network fenced off"), std::string::npos) << end.text;
    } else {
      EXPECT_NE(end.text.find("because /dev/net/tun is not usable by this user"), std::string::npos) << end.text;
      EXPECT_NE(end.text.find("internet-refused"), std::string::npos) << end.text;
    }
  }
}

TEST_F(ConfinedNetworkFallback, AsANormalUserWithoutTheStack) {
  expect_passes_as_normal_user("ConfinedNetworkFallback.WithoutTheStackTheCommandHasItsOwnLoopbackAlone");
}

// Whether this machine reaches the npm registry at all (CI may not): a connection from here, not from a
// confined command.
bool registry_reachable() {
  auto out = platform::Command("curl")
                 .args({"-s", "-o", "/dev/null", "-m", "15", "-w", "%{http_code}", "https://registry.npmjs.org/is-number"})
                 .output();
  return out && out->out == "200";
}

// A registry stand-in the command serves itself on its loopback: a package packed there and its document,
// as npm asks for them.
constexpr const char* kRegistryStandin = R"SH(
mkdir -p "$TMPDIR/reg/src" && cd "$TMPDIR/reg/src" &&
printf '{"name":"tarvo-standin-pkg","version":"1.0.0","main":"index.js"}' > package.json &&
printf 'module.exports = () => "standin-ok";' > index.js &&
npm pack --silent --pack-destination .. >/dev/null && cd .. &&
exec python3 - <<'EOF'
import base64, hashlib, http.server, json, os, socketserver, threading
tarball = open('tarvo-standin-pkg-1.0.0.tgz', 'rb').read()
class Registry(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.endswith('.tgz'):
            body, kind = tarball, 'application/octet-stream'
        else:
            doc = {'name': 'tarvo-standin-pkg', 'dist-tags': {'latest': '1.0.0'}, 'versions': {'1.0.0': {
                'name': 'tarvo-standin-pkg', 'version': '1.0.0', 'main': 'index.js', 'dist': {
                    'tarball': 'http://127.0.0.1:%d/tarvo-standin-pkg/-/tarvo-standin-pkg-1.0.0.tgz' % port,
                    'integrity': 'sha512-' + base64.b64encode(hashlib.sha512(tarball).digest()).decode(),
                    'shasum': hashlib.sha1(tarball).hexdigest()}}}}
            body, kind = json.dumps(doc).encode(), 'application/json'
        self.send_response(200); self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
server = socketserver.TCPServer(('127.0.0.1', 0), Registry)
open('port', 'w').write(str(server.server_address[1]))
server.serve_forever()
EOF
)SH";

// npm install and npm view run in every mode that installs without a card, with their caches and logs in
// the command cache (nothing sets npm's cache for them here), from a registry stand-in on the command's own
// loopback and, where this machine reaches it, from the real registry; the other package managers' caches
// lie in the command cache and are writable.
TEST_F(ConfinedPackageManagers, NpmAndTheOthersRunConfined) {
  ASSERT_EQ(std::getenv("npm_config_cache"), nullptr) << "the test program must not set npm's cache";
  const bool registry = registry_reachable();
  const std::string standin = std::string("(") + std::string(kRegistryStandin) +
                              ") & for i in $(seq 600); do [ -s \"$TMPDIR/reg/port\" ] && break; sleep 0.1; done; "
                              "cd " + workspace_.string() + " && R=http://127.0.0.1:$(cat $TMPDIR/reg/port)/ && "
                              "npm view --registry $R tarvo-standin-pkg version && "
                              "npm install --registry $R --no-save --no-audit --no-fund tarvo-standin-pkg && "
                              "node -e \"console.log(require('tarvo-standin-pkg')())\"; kill %1";
  for (const PermissionMode mode : kInstallModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    std::error_code ec;
    fs::remove_all(workspace_ / "node_modules", ec);
    const CallEnd local = dispatch(standin, mode);
    EXPECT_TRUE(local.ok) << local.text;
    EXPECT_NE(local.text.find("standin-ok"), std::string::npos) << local.text;
    // What the command cache's settings say to npm is all npm knows.
    EXPECT_EQ(local.text.find("npm warn"), std::string::npos) << local.text;
    EXPECT_EQ(local.text.find("Write blocked"), std::string::npos) << local.text;
    if (registry) {
      fs::remove_all(workspace_ / "node_modules", ec);
      const CallEnd real = dispatch(
          "npm view is-number@7.0.0 version && npm install --no-save --no-audit --no-fund is-number@7.0.0 && "
          "node -e \"console.log('installed', require('is-number')(5))\"",
          mode);
      EXPECT_TRUE(real.ok) << real.text;
      EXPECT_NE(real.text.find("7.0.0"), std::string::npos) << real.text;
      EXPECT_NE(real.text.find("installed true"), std::string::npos) << real.text;
      EXPECT_EQ(real.text.find("Write blocked"), std::string::npos) << real.text;
    }
    const CallEnd caches = run(
        "for v in npm_config_cache PNPM_HOME YARN_CACHE_FOLDER PIP_CACHE_DIR UV_CACHE_DIR CARGO_HOME "
        "GOPATH GOCACHE GOMODCACHE GRADLE_USER_HOME; do d=\"${!v}\"; case \"$d\" in \"$XDG_CACHE_HOME\"/*) ;; "
        "*) echo \"outside $v=$d\";; esac; mkdir -p \"$d\" && touch \"$d/probe\" || echo \"unwritable $v\"; done; "
        "case \"$MAVEN_OPTS\" in *-Dmaven.repo.local=\"$XDG_CACHE_HOME\"/*) echo maven-ok;; esac; "
        "python3 -m pip cache dir; echo caches-done",
        mode);
    EXPECT_TRUE(caches.ok) << caches.text;
    EXPECT_NE(caches.text.find("caches-done"), std::string::npos) << caches.text;
    EXPECT_EQ(caches.text.find("outside "), std::string::npos) << caches.text;
    EXPECT_EQ(caches.text.find("unwritable "), std::string::npos) << caches.text;
    EXPECT_NE(caches.text.find("maven-ok"), std::string::npos) << caches.text;
    EXPECT_EQ(caches.text.find(home_.string()), std::string::npos) << caches.text;
  }
}

// A server the agent starts in a background shell answers the later commands of the same conversation on
// loopback, whatever the mode, a sub-agent's among them; another conversation's commands and this machine's
// programs do not reach it, and it reaches no service of this machine.
TEST_F(ConfinedConversationNetwork, ABackgroundServerAnswersTheConversationsLaterCommands) {
  constexpr int kPort = 18764;  // in the conversation's own network: no other program's port
  Service service(Service::Kind::Tcp);
  ASSERT_TRUE(service.ok());
  const std::string ask = "for i in $(seq 300); do curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:" +
                          std::to_string(kPort) + "/ && break; sleep 0.1; done; curl -sS --noproxy '*' -m 5 "
                          "-o /dev/null -w 'code %{http_code}\\n' http://127.0.0.1:" + std::to_string(kPort) + "/";
  for (const PermissionMode mode : kConfinedModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const std::string conversation = "conv-" + std::string(enum_name(mode));
    ASSERT_NO_FATAL_FAILURE(
        launch("cd $TMPDIR && python3 -m http.server " + std::to_string(kPort) + " --bind 127.0.0.1", mode, conversation));
    const CallEnd later = run(ask, mode, conversation);
    EXPECT_NE(later.text.find("code 200"), std::string::npos) << later.text;
    // A sub-agent of the conversation runs under its own run, in the same conversation.
    auto future = start(ask, mode, conversation, /*background=*/false, /*sub_agent=*/true);
    const CallEnd from_sub_agent = finish(std::move(future));
    EXPECT_NE(from_sub_agent.text.find("code 200"), std::string::npos) << from_sub_agent.text;
    const CallEnd other = run("curl -sS --noproxy '*' -m 5 http://127.0.0.1:" + std::to_string(kPort) +
                                  "/ || echo other-refused; curl -sS --noproxy '*' -m 5 http://127.0.0.1:" +
                                  std::to_string(service.port()) + "/ || echo machine-refused",
                              mode, "another-" + conversation);
    EXPECT_NE(other.text.find("other-refused"), std::string::npos) << other.text;
    EXPECT_NE(other.text.find("machine-refused"), std::string::npos) << other.text;
    EXPECT_NE(other.text.find("Network note: "), std::string::npos) << other.text;
    const CallEnd machine =
        run("curl -sS --noproxy '*' -m 5 http://127.0.0.1:" + std::to_string(service.port()) + "/ || echo machine-refused",
            mode, conversation);
    EXPECT_NE(machine.text.find("machine-refused"), std::string::npos) << machine.text;
    EXPECT_FALSE(service.heard());
    // Nor does this machine's loopback lead to it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << "the conversation's server listens on this machine's loopback";
    ::close(fd);
  }
}

TEST_F(ConfinedConversationNetwork, AsANormalUser) {
  expect_passes_as_normal_user("ConfinedConversationNetwork.ABackgroundServerAnswersTheConversationsLaterCommands");
}

}  // namespace
}  // namespace confined_fence
}  // namespace tarvo::runtime::tools::builtin
