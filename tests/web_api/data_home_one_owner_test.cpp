// One serving process per data home: whichever of the console server and the desktop host starts first on
// a data home keeps it, and a second one of either program refuses to start, ends non-zero and names the
// folder and the process holding it in one Chinese and English line, leaving the first one's stores as they
// were. The loopback cloud does the same for its state folder. The lock goes with its holder, also with a
// kill. A second desktop start of the same user still hands its command line to the first one.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/xvfb.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

enum class OwnerProgram { server, desktop };
const char* owner_program_name(OwnerProgram p) { return p == OwnerProgram::server ? "tarvo_web_api" : "tarvo"; }

class DataHomeOneOwner : public ::testing::Test {
 protected:
  // `home`: the user's profile (another one: another user of the same data home), HOME by default.
  platform::Command command(OwnerProgram p, std::optional<fs::path> home = std::nullopt) const {
    const fs::path profile = home.value_or(home_);
    platform::Command c(fs::path(TARVO_BIN_DIR) / owner_program_name(p));
    c.env("HOME", profile.string())
        .env("TARVO_HOME", data_.string())
        .env("XDG_DATA_HOME", (profile / ".local" / "share").string())
        .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
        .env_remove("TARVO_WEB_ROOT")
        .env_remove("DISPLAY")  // the display-less shell: the desktop host still serves its web API
        .env_remove("WAYLAND_DISPLAY");
    return c;
  }

  // The first owner, running and answering on its port.
  struct Running {
    std::optional<platform::Child> child;
    std::uint16_t port = 0;
  };
  Running start(OwnerProgram p) {
    Running r;
    tarvo::test::ReservedPort reserved;
    r.port = reserved.port();
    auto c = command(p);
    if (p == OwnerProgram::server) c.env("TARVO_WEB_API_PORT", std::to_string(r.port));
    auto child = c.set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::discard)
                     .set_stderr(platform::Stdio::discard)
                     .spawn();
    if (!child) {
      ADD_FAILURE() << child.error().full_text();
      return r;
    }
    r.child.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // a sanitizer build on a loaded machine
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = r.child->try_wait(); !ended || *ended) break;
      if (p == OwnerProgram::server) {
        if (tarvo::test::loopback_port_accepts(r.port)) return r;
      } else if (auto port = desktop_port(r.child->pid())) {
        r.port = *port;
        return r;
      }
      std::this_thread::sleep_for(50ms);  // the programs report readiness by their port or log: polled
    }
    ADD_FAILURE() << owner_program_name(p) << " did not start";
    return r;
  }
  // The desktop host's web API port: of the ports the process this test started listens on (the web API,
  // the preview server), the one that answers the health route; none until it does.
  static std::optional<std::uint16_t> desktop_port(int pid) {
    for (std::uint16_t port : tarvo::test::listening_ports_of(pid))
      if (answers(port, 5s)) return port;
    return std::nullopt;
  }
  static bool answers(std::uint16_t port, std::chrono::milliseconds timeout = 60s) {
    net::HttpClientOptions o;
    o.proxy = net::ProxyConfig::none();
    o.reuse_connections = false;
    o.timeout = timeout;
    auto health = net::HttpClient(o).send(net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/api/health"));
    return health && health->status() == 200;
  }
  void stop(Running& r) {
    if (!r.child) return;
    ASSERT_TRUE(tarvo::testing::end_session_tree(*r.child));
    (void)r.child->wait();
    r.child.reset();
  }

  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = dir_.path() / "data";
};

TEST_F(DataHomeOneOwner, ASecondProgramOnTheDataHomeRefusesToStartAndTheFirstKeepsServing) {
  struct Order {
    OwnerProgram first, second;
  };
  for (const Order& order : {Order{OwnerProgram::server, OwnerProgram::server}, Order{OwnerProgram::server, OwnerProgram::desktop},
                             Order{OwnerProgram::desktop, OwnerProgram::server}}) {
    SCOPED_TRACE(std::string(owner_program_name(order.first)) + " then " + owner_program_name(order.second));
    Running first = start(order.first);
    ASSERT_TRUE(first.child);
    ASSERT_TRUE(answers(first.port));
    const std::string holder = testing::read_text_file(data_ / "data_home.lock");

    tarvo::test::ReservedPort other;
    auto second_command = command(order.second);
    second_command.env("TARVO_WEB_API_PORT", std::to_string(other.port()));
    auto second = second_command.output({}, {.deadline = 120s});
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_NE(second->status.code, 0);
    const std::string pid = std::to_string(first.child->pid());
    // One line, in both languages, naming the folder and its holder.
    std::string line = second->err;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << second->err;
    for (const std::string& part : {std::string("数据目录 ") + data_.string() + " 正被另一个进程使用",
                                    "the data home " + data_.string() + " is in use by another process",
                                    "pid " + pid, std::string(owner_program_name(order.first))})
      EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << second->err;
    EXPECT_FALSE(tarvo::test::loopback_port_accepts(other.port())) << "the refused one never listened";
    EXPECT_EQ(testing::read_text_file(data_ / "data_home.lock"), holder) << "the holder's name stays";
    EXPECT_TRUE(answers(first.port)) << "the first one still serves";
    stop(first);
  }
}

TEST_F(DataHomeOneOwner, TheLockGoesWithItsHolderEvenKilled) {
  Running first = start(OwnerProgram::server);
  ASSERT_TRUE(first.child);
  ::kill(first.child->pid(), SIGKILL);
  (void)first.child->wait();
  first.child.reset();
  Running next = start(OwnerProgram::desktop);
  ASSERT_TRUE(next.child) << "a data home whose owner died is free";
  EXPECT_TRUE(answers(next.port));
  stop(next);
}

TEST_F(DataHomeOneOwner, ASecondDesktopStartStillHandsItsCommandLineToTheFirst) {
  Running first = start(OwnerProgram::desktop);
  ASSERT_TRUE(first.child);
  auto second = command(OwnerProgram::desktop).arg("tarvo://open?sid=abcdefghijklmnop1").output({}, {.deadline = 120s});
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->status.code, 0) << second->err;
  EXPECT_EQ(second->err.find("数据目录"), std::string::npos) << "handed over, not refused: " << second->err;
  EXPECT_TRUE(answers(first.port));
  stop(first);
}

TEST_F(DataHomeOneOwner, ASecondLoopbackCloudOnTheStateFolderRefusesToStart) {
  const fs::path state = dir_.path() / "local-cloud";
  auto cloud = [&] {
    platform::Command c(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud");
    c.arg("--state").arg(state.string());
    return c;
  };
  auto first = cloud().set_stdin(platform::Stdio::discard).set_stdout(platform::Stdio::pipe).spawn();
  ASSERT_TRUE(first) << first.error().full_text();
  auto url = first->stdout_pipe()->read_line();  // the first line once it answers
  ASSERT_TRUE(url && *url) << "the first cloud did not start";
  const std::string saved = testing::read_text_file(state / "cloud.json");

  auto second = cloud().output({}, {.deadline = 60s});
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_NE(second->status.code, 0);
  for (const std::string& part : {"云的状态目录 " + state.string() + " 正被另一个进程使用",
                                  "the state folder " + state.string() + " is in use by another process",
                                  "pid " + std::to_string(first->pid()), std::string("tarvo_test_cloud")})
    EXPECT_NE(second->err.find(part), std::string::npos) << part << "\n" << second->err;
  EXPECT_EQ(testing::read_text_file(state / "cloud.json"), saved) << "nothing written over the first one's state";
  ::kill(first->pid(), SIGTERM);
  auto ended = first->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
}

// The lock is on the folder itself: the lock file damaged in every way while the first owner runs (removed,
// replaced by a rename, made a folder, made a dangling link) still turns a second one away, for the console
// server, the desktop host (of the same user or of another profile on the same data home), the try-out pair
// and the loopback cloud; the refused one writes nothing, not even the name tag; a damaged tag never refuses
// the next rightful start.
class FolderOwnerOnTheFolder : public DataHomeOneOwner {
 protected:
  struct Damage {
    const char* name;
    void (*apply)(const fs::path& tag, const fs::path& scratch);
  };
  // In this order, each on top of the one before.
  static constexpr Damage kDamages[] = {
      {"removed", [](const fs::path& tag, const fs::path&) { fs::remove(tag); }},
      {"replaced by a rename",
       [](const fs::path& tag, const fs::path& scratch) {
         testing::write_text_file(scratch / "restored-from-backup", "4242 an-old-copy\n");
         fs::rename(scratch / "restored-from-backup", tag);
       }},
      {"made a folder",
       [](const fs::path& tag, const fs::path&) {
         fs::remove(tag);
         fs::create_directory(tag);
       }},
      {"made a dangling link",
       [](const fs::path& tag, const fs::path& scratch) {
         fs::remove(tag);
         fs::create_symlink(scratch / "nowhere", tag);
       }},
  };

  // What is at the tag's name, to tell that a refused start left it alone.
  static std::string tag_state(const fs::path& tag) {
    std::error_code ec;
    const auto st = fs::symlink_status(tag, ec);
    if (!fs::exists(st)) return "none";
    if (fs::is_symlink(st)) return "link to " + fs::read_symlink(tag, ec).string();
    if (fs::is_directory(st)) return "folder";
    return "file: " + testing::read_text_file(tag);
  }

  // A refused start: non-zero, one line in both languages naming the folder and saying what to do, never
  // listening on `port`.
  static void expect_refused(const Result<platform::CompletedOutput>& second, const std::string& chinese,
                             const std::string& english, std::uint16_t port) {
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_NE(second->status.code, 0) << second->err;
    for (const std::string& part : {chinese, english, std::string("请先关闭它"), std::string("stop that one first")})
      EXPECT_NE(second->err.find(part), std::string::npos) << part << "\n" << second->err;
    if (port != 0) {
      EXPECT_FALSE(tarvo::test::loopback_port_accepts(port)) << "the refused one never listened";
    }
  }

  std::string data_home_in_use() const { return "数据目录 " + data_.string() + " 正被另一个进程使用"; }
  std::string data_home_in_use_en() const { return "the data home " + data_.string() + " is in use by another process"; }

  // A loopback cloud on `state`, answering (its first line printed).
  static std::optional<platform::Child> start_cloud(const fs::path& state) {
    auto child = cloud_command(state).set_stdin(platform::Stdio::discard).set_stdout(platform::Stdio::pipe).spawn();
    if (!child) {
      ADD_FAILURE() << child.error().full_text();
      return std::nullopt;
    }
    auto url = child->stdout_pipe()->read_line();  // the first line once it answers, or the end of its output
    if (!url || !*url) {
      ADD_FAILURE() << "the cloud did not start";
      return std::nullopt;
    }
    return std::move(*child);
  }
  static platform::Command cloud_command(const fs::path& state) {
    platform::Command c(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud");
    c.arg("--state").arg(state.string());
    return c;
  }
  static void stop_cloud(platform::Child& cloud) {
    ::kill(cloud.pid(), SIGTERM);
    auto ended = cloud.wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "the cloud did not stop";
    EXPECT_EQ((*ended)->code, 0);
  }

  fs::path scratch() const {
    const fs::path dir = dir_.path() / "scratch";
    fs::create_directories(dir);
    return dir;
  }
};

TEST_F(FolderOwnerOnTheFolder, ADamagedLockFileNeverLetsASecondProgramOnTheDataHome) {
  const fs::path other_profile = dir_.path() / "other-profile";
  for (OwnerProgram first_program : {OwnerProgram::server, OwnerProgram::desktop}) {
    SCOPED_TRACE(std::string("first: ") + owner_program_name(first_program));
    Running first = start(first_program);
    ASSERT_TRUE(first.child);
    for (const Damage& damage : kDamages) {
      SCOPED_TRACE(std::string("the lock file ") + damage.name);
      damage.apply(data_ / "data_home.lock", scratch());
      const std::string left = tag_state(data_ / "data_home.lock");
      struct Second {
        OwnerProgram program;
        std::optional<fs::path> profile;
      };
      for (const Second& s : {Second{OwnerProgram::server, std::nullopt}, Second{OwnerProgram::desktop, other_profile}}) {
        SCOPED_TRACE(std::string("second: ") + owner_program_name(s.program));
        tarvo::test::ReservedPort other;
        auto second_command = command(s.program, s.profile);
        second_command.env("TARVO_WEB_API_PORT", std::to_string(other.port()));
        expect_refused(second_command.output({}, {.deadline = 120s}), data_home_in_use(), data_home_in_use_en(),
                       other.port());
        EXPECT_EQ(tag_state(data_ / "data_home.lock"), left) << "the refused one wrote nothing";
      }
      EXPECT_TRUE(answers(first.port)) << "the first one still serves";
    }
    stop(first);
    // The tag is left a dangling link: the next rightful start owns the data home and names itself.
    Running next = start(OwnerProgram::server);
    ASSERT_TRUE(next.child) << "a damaged tag refused a rightful start";
    EXPECT_TRUE(answers(next.port));
    EXPECT_EQ(tag_state(data_ / "data_home.lock"), "file: " + std::to_string(next.child->pid()) + " tarvo_web_api\n");
    stop(next);
    fs::remove(data_ / "data_home.lock");
    fs::create_directory(data_ / "data_home.lock");  // the worst damage for the next round's first start
  }
}

TEST_F(FolderOwnerOnTheFolder, ADamagedLockFileNeverLetsASecondLoopbackCloudOnItsStateFolder) {
  const fs::path state = dir_.path() / "local-cloud";
  auto first = start_cloud(state);
  ASSERT_TRUE(first);
  const std::string saved = testing::read_text_file(state / "cloud.json");
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(std::string("cloud.lock ") + damage.name);
    damage.apply(state / "cloud.lock", scratch());
    const std::string left = tag_state(state / "cloud.lock");
    expect_refused(cloud_command(state).output({}, {.deadline = 60s}),
                   "云的状态目录 " + state.string() + " 正被另一个进程使用",
                   "the state folder " + state.string() + " is in use by another process", 0);
    EXPECT_EQ(tag_state(state / "cloud.lock"), left) << "the refused one wrote nothing";
    EXPECT_EQ(testing::read_text_file(state / "cloud.json"), saved) << "nothing written over the first one's state";
  }
  stop_cloud(*first);
  auto next = start_cloud(state);
  ASSERT_TRUE(next) << "a damaged tag refused a rightful start";
  EXPECT_EQ(tag_state(state / "cloud.lock"), "file: " + std::to_string(next->pid()) + " tarvo_test_cloud\n");
  stop_cloud(*next);
}

TEST_F(FolderOwnerOnTheFolder, TheTryOutPairOnTheSameDataHomeIsRefusedWithBothLockFilesGone) {
  // The try-out: the loopback cloud keeping its state in local-cloud/ of the data home, the server beside it.
  const fs::path state = data_ / "local-cloud";
  auto cloud = start_cloud(state);
  ASSERT_TRUE(cloud);
  Running server = start(OwnerProgram::server);
  ASSERT_TRUE(server.child);
  fs::remove(state / "cloud.lock");
  fs::remove(data_ / "data_home.lock");
  const std::string saved = testing::read_text_file(state / "cloud.json");

  expect_refused(cloud_command(state).output({}, {.deadline = 60s}),
                 "云的状态目录 " + state.string() + " 正被另一个进程使用",
                 "the state folder " + state.string() + " is in use by another process", 0);
  tarvo::test::ReservedPort other;
  auto second_server = command(OwnerProgram::server);
  second_server.env("TARVO_WEB_API_PORT", std::to_string(other.port()));
  expect_refused(second_server.output({}, {.deadline = 120s}), data_home_in_use(), data_home_in_use_en(), other.port());
  EXPECT_FALSE(fs::exists(fs::symlink_status(state / "cloud.lock"))) << "the refused cloud wrote no tag";
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "data_home.lock"))) << "the refused server wrote no tag";
  EXPECT_EQ(testing::read_text_file(state / "cloud.json"), saved);
  EXPECT_TRUE(answers(server.port));
  stop(server);
  stop_cloud(*cloud);
}

}  // namespace
}  // namespace tarvo::web_api::test
