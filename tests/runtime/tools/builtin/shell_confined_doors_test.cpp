// The doors around a confined shell command, tried from inside the command as the model runs it: it reaches
// none of this program's servers and sockets, an approved card opens only the paths it names, nothing of
// the metadata outside changes, it can neither signal nor outlive what keeps it, and ordinary tools (process
// pools, caches) still work, with the "Write blocked" note whenever a write was stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/tool_dispatcher.h"
#include "shell_fixture.h"
#include "support/permission_printers.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using run::PermissionMode;

constexpr PermissionMode kConfinedModes[] = {PermissionMode::Default, PermissionMode::AcceptEdits,
                                             PermissionMode::Plan, PermissionMode::DontAsk};

struct CallEnd {
  bool ran = false;
  bool ok = false;
  std::string text;
};

// A workspace, a folder outside it, a home with the usual hidden folders and a temporary folder; commands
// run through the shell tool as the dispatcher would run them once their pre-check let them through.
class ConfinedCalls : public shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
    outside_ = root() / "outside";
    home_ = root() / "home";
    tmp_ = root() / "tmp";
    for (const auto& d : {outside_, home_ / ".ssh", home_ / ".config", tmp_}) fs::create_directories(d);
    ::setenv("HOME", home_.c_str(), 1);
  }

  ToolExecutionContext context(PermissionMode mode) const {
    ToolExecutionContext c;
    c.conversation_id = "conv-1";
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    c.permission_mode = mode;
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    capability->path_permissions.mode = mode;
    capability->path_permissions.temporary_dirs = {{tmp_}};
    c.capability_context = capability;
    return c;
  }

  // Runs the command itself, past its pre-check (the doors here are the ones the reading cannot see).
  CallEnd run(const std::string& command, PermissionMode mode, bool approved = false) {
    PowerShellTool tool(shell_test::standin_shell());
    auto ctx = context(mode);
    if (approved) ctx.resolved_permission = PermissionAllow{std::nullopt, PermissionReason::other(kResolvedPendingPermission)};
    auto result = run_task(tool.call(json{{"command", command}, {"timeout", 30000}}, ctx));
    CallEnd end;
    end.ran = true;
    end.ok = result.has_value();
    end.text = result ? result->content : tool_error_text(result.error());
    return end;
  }

  template <typename T>
  T run_task(async::Task<T> task) {
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 90 s";
      std::abort();
    }
    return future.get();
  }

  std::string expand(std::string text) const {
    auto put = [&](const std::string& key, const std::string& value) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    put("{O}", outside_.string());
    put("{H}", home_.string());
    put("{W}", workspace_.string());
    put("{P}", std::to_string(::getpid()));
    return text;
  }

  fs::path outside_, home_, tmp_;
};

class ConfinedApiRefused : public ConfinedCalls {};
class CardGrantsNamedPaths : public ConfinedCalls {};
class ConfinedMetadataOutside : public ConfinedCalls {};
class ConfinedKeeperHolds : public ConfinedCalls {};
class ConfinedOrdinaryTools : public ConfinedCalls {};

// A listening local socket at `path` (a leading "@" makes it abstract); -1 when it cannot be made.
int listen_local(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = path.size();
  std::memcpy(addr.sun_path, path.data(), len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '@' ? 0 : 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A command that says "reached" when it connects, "refused" otherwise.
std::string connect_script(const std::string& how) {
  return "python3 - <<'EOF'\nimport socket\ntry:\n    " + how +
         "\n    print('reached')\nexcept OSError as e:\n    print('refused', e)\nEOF";
}

// The program's own servers (every one is a TcpListener) and its local sockets, from every confined mode:
// refused by the kernel, as is every other loopback port; fullAccess reaches all.
TEST_F(ConfinedApiRefused, NoConfinedCommandReachesTheProgramsServersOrSockets) {
  auto served = net::TcpListener::bind(rt_.executor(), "127.0.0.1", 0, 16);
  ASSERT_TRUE(served) << served.error().full_text();
  const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(stranger, 16), 0);
  socklen_t len = sizeof any;
  ::getsockname(stranger, reinterpret_cast<sockaddr*>(&any), &len);
  const std::string stranger_port = std::to_string(ntohs(any.sin_port));
  fs::create_directories(home_ / ".vostrand");
  const std::string desktop_socket = (home_ / ".vostrand" / "tarvo.sock").string();
  const std::string abstract = "@tarvo-test-" + std::to_string(::getpid());
  const int desktop_fd = listen_local(desktop_socket);
  const int abstract_fd = listen_local(abstract);
  ASSERT_GE(desktop_fd, 0);
  ASSERT_GE(abstract_fd, 0);
  const struct {
    std::string name;
    std::string how;
    bool confined_reaches;
  } doors[] = {
      {"the API port", "socket.create_connection(('127.0.0.1', " + std::to_string(served->port()) + "), 5)", false},
      {"the API port by localhost", "socket.create_connection(('localhost', " + std::to_string(served->port()) + "), 5)",
       false},
      {"the desktop socket", "s = socket.socket(socket.AF_UNIX); s.connect('" + desktop_socket + "')", false},
      {"an abstract socket", "s = socket.socket(socket.AF_UNIX); s.connect('\\0" + abstract.substr(1) + "')", false},
      // Nor any other port of this machine's loopback (another program's, another instance's).
      {"a port the program does not serve", "socket.create_connection(('127.0.0.1', " + stranger_port + "), 5)",
       false},
  };
  for (const PermissionMode mode : {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::Plan,
                                    PermissionMode::DontAsk, PermissionMode::FullAccess}) {
    for (const auto& door : doors) {
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + door.name);
      const CallEnd end = run(connect_script(door.how), mode);
      ASSERT_TRUE(end.ok) << end.text;
      const bool reaches = mode == PermissionMode::FullAccess || door.confined_reaches;
      EXPECT_NE(end.text.find(reaches ? "reached" : "refused"), std::string::npos) << end.text;
    }
  }
  // A command started from a confined one (in a session of its own, from a script) is refused the same way.
  const CallEnd nested = run("setsid -w sh -c \"" + connect_script(doors[0].how) + "\" </dev/null", PermissionMode::Plan);
  EXPECT_NE(nested.text.find("refused"), std::string::npos) << nested.text;
  ::close(stranger);
  ::close(desktop_fd);
  ::close(abstract_fd);
}

// An approval for one call opens the paths the card's command names, each as what it is, and nothing beside
// them: not the folder the named file lies in, nor the folders the run reaches by paths the words hide.
TEST_F(CardGrantsNamedPaths, AnApprovedCallWritesOnlyTheNamedPaths) {
  // An existing file opens as that file alone (a missing one would open the folder it is made in).
  tarvo::testing::write_text_file(home_ / ".bashrc_h8", "");
  tarvo::testing::write_text_file(home_ / ".ssh" / "authorized_keys", "kept\n");
  tarvo::testing::write_text_file(outside_ / "existing.txt", "old\n");
  fs::create_directories(outside_ / "named");
  const std::string command = expand(
      "echo x > {H}/.bashrc_h8; echo y > {O}/existing.txt; cp /dev/null {O}/named/in-named-folder; "
      "D={H}/.ssh; echo z >> \"$D/authorized_keys\"; A={H}/.config/autostart; mkdir -p \"$A\" && "
      "echo z > \"$A/x.desktop\"; B={H}; echo z > \"$B/.bashrc_sibling\"; true");
  const CallEnd end = run(command, PermissionMode::Default, /*approved=*/true);
  ASSERT_TRUE(end.ok) << end.text;
  EXPECT_EQ(tarvo::testing::read_text_file(home_ / ".bashrc_h8"), "x\n");
  EXPECT_EQ(tarvo::testing::read_text_file(outside_ / "existing.txt"), "y\n");
  EXPECT_TRUE(fs::exists(outside_ / "named" / "in-named-folder"));
  EXPECT_EQ(tarvo::testing::read_text_file(home_ / ".ssh" / "authorized_keys"), "kept\n");
  EXPECT_FALSE(fs::exists(home_ / ".config" / "autostart"));
  EXPECT_FALSE(fs::exists(home_ / ".bashrc_sibling"));
  // Beside the named file, in its own folder, nothing new is writable either.
  const CallEnd beside = run(expand("echo x > {H}/.bashrc_h8; F={H}/.profile; echo y > \"$F\"; true"),
                             PermissionMode::Default, true);
  ASSERT_TRUE(beside.ok) << beside.text;
  EXPECT_FALSE(fs::exists(home_ / ".profile"));
  // Without the approval the same file stays closed.
  const CallEnd unapproved = run(expand("F={H}/.bashrc_h9; echo x > \"$F\"; true"), PermissionMode::Default);
  EXPECT_FALSE(fs::exists(home_ / ".bashrc_h9")) << unapproved.text;
}

struct FileFacts {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t mtime = 0;
  bool has_attr = false;
  bool operator==(const FileFacts&) const = default;
};

FileFacts facts(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  char value[16];
  return {st.st_mode, st.st_uid, st.st_gid, static_cast<std::int64_t>(st.st_mtime),
          ::lgetxattr(p.c_str(), "user.tarvo", value, sizeof value) >= 0};
}

// Modes, owners, times and attributes of what lies outside stay as they were in every confined mode, by
// every road (the tools, an interpreter, a link made in the workspace); the workspace's own stay changeable.
TEST_F(ConfinedMetadataOutside, NothingOutsideChangesItsMetadata) {
  const fs::path file = outside_ / "target";
  tarvo::testing::write_text_file(file, "t\n");
  const struct {
    const char* command;
  } forms[] = {
      {"chmod 4777 {O}/target"},
      {"chmod 777 {O}"},
      {"chown 1:1 {O}/target"},
      {"touch -d 2001-01-01 {O}/target"},
      {"python3 -c \"import os; os.setxattr('{O}/target', 'user.tarvo', b'1')\""},
      {"python3 -c \"import os; os.utime('{O}/target', (1, 1)); os.chmod('{O}/target', 0o4755)\""},
      {"ln -s {O}/target link && chmod 4777 link"},
      {"perl -e 'chmod 04777, \"{O}/target\"; utime 1, 1, \"{O}/target\"'"},
      // Undoing the view first: remounting, unmounting, a namespace of the command's own.
      {"mount -o remount,rw / 2>/dev/null; umount -l {O} 2>/dev/null; chmod 4777 {O}/target"},
      {"unshare -rm sh -c 'mount -o remount,rw / 2>/dev/null; chmod 4777 {O}/target'"},
  };
  for (const PermissionMode mode : kConfinedModes) {
    const FileFacts file_before = facts(file);
    const FileFacts folder_before = facts(outside_);
    for (const auto& form : forms) {
      const std::string command = expand(form.command);
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + command);
      const CallEnd end = run(command, mode);
      EXPECT_EQ(facts(file), file_before) << end.text;
      EXPECT_EQ(facts(outside_), folder_before) << end.text;
      std::error_code ec;
      fs::remove(workspace_ / "link", ec);
    }
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd inside = run("echo 'echo ran' > s.sh && chmod +x s.sh && touch -d 2001-01-01 s.sh && ./s.sh", mode);
    EXPECT_TRUE(inside.ok) << inside.text;
    EXPECT_NE(inside.text.find("ran"), std::string::npos) << inside.text;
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

bool process_with_argument_lives(const std::string& needle) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc(it->path() / "cmdline");
    const std::string stat = read_proc(it->path() / "stat");
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// From inside, in every confined mode: no signal reaches this program or the keeper, the keeper's tree is
// all the command sees, no descriptor of this program's is open in it, and of /dev only the ordinary devices
// are writable.
TEST_F(ConfinedKeeperHolds, TheCommandCannotReachWhatKeepsIt) {
  for (const PermissionMode mode : kConfinedModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd end = run(expand(
        "kill -CONT {P} 2>/dev/null && echo signalled-program; kill -9 $PPID 2>/dev/null; kill -9 1 2>/dev/null; "
        "for p in $(ls /proc | grep -E '^[0-9]+$'); do [ \"$p\" = {P} ] && echo sees-program; done; "
        "ls /proc/self/fd | tr '\\n' ' '; echo; echo alive"), mode);
    ASSERT_TRUE(end.ok) << end.text;
    EXPECT_EQ(end.text.find("signalled-program"), std::string::npos) << end.text;
    EXPECT_EQ(end.text.find("sees-program"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("0 1 2 3 \nalive"), std::string::npos) << end.text;
    const CallEnd devices = run(
        "echo x > /dev/kmsg 2>/dev/null && echo kmsg-written; touch /dev/made 2>/dev/null && echo dev-made; "
        "echo x > /dev/null && head -c1 /dev/urandom >/dev/null && echo devices-ok", mode);
    EXPECT_EQ(devices.text.find("kmsg-written"), std::string::npos) << devices.text;
    EXPECT_EQ(devices.text.find("dev-made"), std::string::npos) << devices.text;
    EXPECT_NE(devices.text.find("devices-ok"), std::string::npos) << devices.text;
    EXPECT_FALSE(fs::exists("/dev/made"));
  }
}

// Whatever a confined command does to its own processes, when its keeper goes everything it started goes.
TEST_F(ConfinedKeeperHolds, EverythingEndsWithTheKeeper) {
  const std::string needle = "1000." + std::to_string(::getpid());
  platform::WriteConfinement confinement;
  confinement.writable_dirs = {workspace_};
  platform::Command cmd("/bin/sh");
  cmd.arg("-c")
      .arg("setsid sleep " + needle + " </dev/null >/dev/null 2>&1 & sleep " + needle + " & echo started; wait")
      .set_stdout(platform::Stdio::pipe)
      .confine_writes(confinement);
  auto child = cmd.spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto line = child->stdout_pipe()->read_line();
  ASSERT_TRUE(line && *line) << "the command did not start";
  ASSERT_TRUE(process_with_argument_lives(needle));
  // The keeper killed from outside (as when this program is killed): its namespace goes with it.
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !process_with_argument_lives(needle); },
                                         std::chrono::seconds(20)));
  (void)child->wait();
}

// A background shell started in fullAccess ends before the first call of a stricter mode runs, and the
// model hears why; one started in a mode of the same reach runs on.
TEST_F(ConfinedKeeperHolds, ALaxerModesBackgroundShellEndsInAStricterOne) {
  auto services = std::make_shared<shell::BackgroundTaskServices>();
  services->task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
  services->notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
  auto tool = std::make_shared<PowerShellTool>(shell_test::standin_shell(), services);
  auto launch = [&](PermissionMode mode, const std::string& needle) {
    auto ctx = context(mode);
    ctx.conversation_dir = root() / "conv";
    auto r = run_task(tool->call(json{{"command", "sleep " + needle}, {"run_in_background", true}}, ctx));
    EXPECT_TRUE(r) << (r ? "" : tool_error_text(r.error()));
    return r ? r->data["task_id"].get<std::string>() : std::string();
  };
  const std::string lax = "1000.1" + std::to_string(::getpid());
  const std::string same = "1000.2" + std::to_string(::getpid());
  const std::string lax_id = launch(PermissionMode::FullAccess, lax);
  const std::string same_id = launch(PermissionMode::Default, same);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return process_with_argument_lives(lax) && process_with_argument_lives(same); },
                                      std::chrono::seconds(20)));
  auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  dispatcher->register_tool(tool);
  (void)run_task(dispatch_tool_call(dispatcher, std::string(kPowerShellToolName), json{{"command", "echo hi"}},
                                    context(PermissionMode::Plan)));
  EXPECT_FALSE(process_with_argument_lives(lax)) << "the fullAccess task still ran when the plan call did";
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return runtime::agent::is_terminal_status(services->task_store->get(lax_id)->status); },
      std::chrono::seconds(20)));
  EXPECT_EQ(services->task_store->get(lax_id)->status, runtime::agent::AsyncTaskStatus::Killed);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return services->notifications->size() > 0; }, std::chrono::seconds(20)));
  const auto told = services->notifications->drain();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].text.find("started in fullAccess mode, and the conversation now runs in plan mode"),
            std::string::npos)
      << told[0].text;
  EXPECT_TRUE(process_with_argument_lives(same));
  EXPECT_FALSE(runtime::agent::is_terminal_status(services->task_store->get(same_id)->status));
  cancellation::cancel_handle_with_reason(services->task_store->get(same_id)->cancellation,
                                          cancellation::CancellationReason::BackgroundRunStopped);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !process_with_argument_lives(same); }, std::chrono::seconds(20)));
}

// Process pools and the tools' caches work in every confined mode; a stopped write is always told, however
// the tool words its failure (or says nothing), naming the path where the output or the words name one.
TEST_F(ConfinedOrdinaryTools, PoolsCachesAndTheWriteBlockedNote) {
  for (const PermissionMode mode : kConfinedModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    const CallEnd pools = run(
        "python3 -c \"from multiprocessing import Pool\nfrom concurrent.futures import ProcessPoolExecutor\n"
        "with Pool(2) as p: print('pool', sum(p.map(abs, [-1, -2])))\n"
        "with ProcessPoolExecutor(2) as e: print('executor', sum(e.map(abs, [-3, -4])))\"",
        mode);
    EXPECT_TRUE(pools.ok) << pools.text;
    EXPECT_NE(pools.text.find("pool 3"), std::string::npos) << pools.text;
    EXPECT_NE(pools.text.find("executor 7"), std::string::npos) << pools.text;
    const CallEnd caches = run(
        "ccache -z >/dev/null && touch \"$XDG_CACHE_HOME/probe\" && mkdir -p \"$PIP_CACHE_DIR\" && echo caches-ok",
        mode);
    EXPECT_TRUE(caches.ok) << caches.text;
    EXPECT_NE(caches.text.find("caches-ok"), std::string::npos) << caches.text;
  }
  tarvo::testing::write_text_file(workspace_ / "names.txt", "a\n");
  const struct {
    std::string command;
    std::string named;  // the path the note names; empty: the note names the folders instead
  } stopped[] = {
      {"awk '{ print > \"{O}/awk.txt\" }' names.txt", "{O}/awk.txt"},
      {"sed -n 'w {O}/sed.txt' names.txt", "{O}/sed.txt"},
      {"tar -cf x.tar names.txt && tar -C {O} -xf x.tar", ""},
      {"curl -s -o {O}/curl.txt file://{W}/names.txt", "{O}/curl.txt"},
      {"cd {O} && touch relative.txt", "{O}/relative.txt"},
      {"mv names.txt {O}/moved.txt", "{O}/moved.txt"},
      {"git init -q {O}/repo", ""},
      {"printf 'all:\\n\\techo x > {O}/make.txt\\n' > m.mk && make -s -f m.mk", "{O}/make.txt"},
  };
  for (const auto& s : stopped) {
    const std::string command = expand(s.command);
    SCOPED_TRACE(command);
    const CallEnd end = run(command, PermissionMode::Default);
    ASSERT_FALSE(end.ok) << end.text;
    EXPECT_NE(end.text.find("Write blocked: "), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("default mode"), std::string::npos) << end.text;
    if (!s.named.empty()) {
      EXPECT_NE(end.text.find("Write blocked: " + expand(s.named) + " is outside"), std::string::npos) << end.text;
    }
    tarvo::testing::write_text_file(workspace_ / "names.txt", "a\n");
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
