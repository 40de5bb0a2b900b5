#include "web_api/remote_access/quick_tunnel.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "remote_fixture.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "tarvo_build_paths.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
namespace deps = runtime::managed_runtimes;
namespace fs = std::filesystem;

// Launch and stop are coroutines run to their end on runtime_, so it has to be started before
// either helper is called. Both helpers work on the one state_, which carries the tunnel from the
// launch to the stop.
class QuickTunnel : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override {
    // The state goes first: a test that ended early on a failed assertion may still hold a tunnel
    // in it, and that has to be destroyed while the runtime is still running.
    state_.reset();
    runtime_.stop();
  }
  Result<std::string> launch(test::StandIn kind, std::chrono::milliseconds limit = 25s) {
    const auto program = test::write_standin(dir_, kind);
    QuickTunnelSettings settings = test::standin_settings(program.string());
    settings.address_limit = limit;
    return async::block_on(runtime_.executor(),
                           launch_quick_tunnel(state_, settings, program.string(), "http://127.0.0.1:4321"));
  }
  void stop() {
    // The settings name no program here: the stop works from the tunnel held in state_, not from a
    // path.
    async::block_on(runtime_.executor(), stop_quick_tunnel(state_, test::standin_settings(std::nullopt)));
  }
  async::Runtime runtime_{async::Runtime::Options{1, 2}};
  std::shared_ptr<WebServerState> state_ = std::make_shared<WebServerState>(
      WebServerConfig{}, std::nullopt, nullptr, make_host_event_broadcast().first);
  fs::path dir_ = test::fresh_dir("launch");
};

TEST_F(QuickTunnel, ReadsThePublicAddressFromAnOutputLine) {
  struct Case {
    const char* line;
    std::optional<std::string> origin;
  };
  // An address counts only if it is https, has a name in front of .trycloudflare.com and carries
  // no path beyond a bare slash. Quotes, bars and trailing punctuation are cut off; port 443 is
  // dropped as the https default while 8443 stays. The first https address on the line decides, so
  // the line that starts with example.com gives nothing although a good address follows. The bytes
  // E3 80 80 are one space character in UTF-8 and must end the address as a plain space does.
  const Case cases[] = {
      {"INF |  https://quiet-river.trycloudflare.com  |", "https://quiet-river.trycloudflare.com"},
      {"INF |https://quiet-river.trycloudflare.com|", "https://quiet-river.trycloudflare.com"},
      {"visit https://quiet-river.trycloudflare.com/, now", "https://quiet-river.trycloudflare.com"},
      {"url=\"https://quiet-river.trycloudflare.com\"", "https://quiet-river.trycloudflare.com"},
      {"url='https://quiet-river.trycloudflare.com';", "https://quiet-river.trycloudflare.com"},
      {"at https://quiet-river.trycloudflare.com:8443 ok", "https://quiet-river.trycloudflare.com:8443"},
      {"at https://quiet-river.trycloudflare.com:443 ok", "https://quiet-river.trycloudflare.com"},
      {"at https://quiet-river.trycloudflare.com\xE3\x80\x80ideographic space",
       "https://quiet-river.trycloudflare.com"},
      {"see https://example.com then https://quiet-river.trycloudflare.com", std::nullopt},
      {"INF |  https://quiet-river.trycloudflare.com/admin  |", std::nullopt},
      {"INF |  https://tunnel.example.com  |", std::nullopt},
      {"INF |  https://trycloudflare.com  |", std::nullopt},
      {"INF |  http://quiet-river.trycloudflare.com  |", std::nullopt},
      {"INF |  https://quiet-river.trycloudflare.com.evil.net  |", std::nullopt},
      {"INF Registered tunnel connection", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_tunnel_origin_from_line(c.line), c.origin) << c.line;
}

TEST_F(QuickTunnel, LookupTakesTheFirstCandidateThatAnswersVersion) {
  const auto dir = test::fresh_dir("lookup");
  const auto failing = test::write_standin(dir / "failing", test::StandIn::VersionFails);
  const auto good = test::write_standin(dir / "good", test::StandIn::Tunnel);
  const auto hanging = test::write_standin(dir / "hanging", test::StandIn::HangingProbe);
  struct Case {
    const char* name;
    std::optional<std::string> override_path;
    std::vector<std::string> fixed;
    std::optional<std::string> found;
  };
  // The override is tried before the fixed candidates, and a candidate that fails only moves the
  // search on. In the first case the override exits 1, the fixed one answers, and the fixed path
  // is the result. An empty override is not the same as none: it is tried, cannot start, and is
  // passed over.
  const Case cases[] = {
      {"override that exits 1 is skipped", failing.string(), {good.string()}, good.string()},
      {"empty override cannot start", std::string(), {good.string()}, good.string()},
      {"override first", good.string(), {failing.string()}, good.string()},
      {"nothing works", failing.string(), {(dir / "missing").string()}, std::nullopt},
      {"a probe that never ends is killed and skipped", hanging.string(), {good.string()}, good.string()},
  };
  for (const auto& c : cases) {
    QuickTunnelSettings settings = test::standin_settings(c.override_path);
    settings.fixed_candidates = c.fixed;
    settings.probe_limit = 300ms;
    EXPECT_EQ(find_cloudflared_blocking(settings, nullptr), c.found) << c.name;
  }
}

TEST_F(QuickTunnel, FindsTheManagedCopyBesideThePython) {
  const auto cache = test::fresh_dir("runtimes");
  const std::string script = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh";
  // Lays out a runtime tree under the version 2099.1.0, which is why that number returns as a
  // folder name in the expected path.
  auto made = platform::Command("sh").args({script, cache.string(), "2099.1.0"}).output();
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().full_text());
  auto layout = deps::ManagedRuntimeLayout::create(cache);
  ASSERT_TRUE(layout);
  deps::ManagedRuntimeManager manager(*layout, std::nullopt);
  const auto expected =
      cache / "vostrand-primary-runtime" / "versions" / "2099.1.0" / "cloudflared" / "cloudflared";
  auto found = managed_cloudflared_path(manager);
  ASSERT_TRUE(found);
  // Both sides are resolved first, since the temporary folder may be reached through a symlink and
  // the two spellings of one file would then differ.
  EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(expected));
  QuickTunnelSettings settings = test::standin_settings(std::nullopt);
  EXPECT_EQ(find_cloudflared_blocking(settings, &manager), found) << "the managed copy is a candidate";
  // The same manager is asked again after the file is gone, so a path remembered from the first
  // lookup would fail here.
  fs::remove(expected);
  EXPECT_EQ(managed_cloudflared_path(manager), std::nullopt);
}

TEST_F(QuickTunnel, RunsTheProgramAndKeepsItUntilStopped) {
  auto origin = launch(test::StandIn::Tunnel);
  ASSERT_TRUE(origin) << origin.error().full_text();
  const int pid = test::standin_pid(dir_);
  EXPECT_EQ(*origin, "https://tunnel-" + std::to_string(pid) + ".trycloudflare.com");
  // One entry means one start: a second launch, or a changed argument, breaks the comparison.
  EXPECT_EQ(test::standin_launches(dir_),
            std::vector<std::string>{"tunnel --url http://127.0.0.1:4321 --no-autoupdate"});
  ASSERT_TRUE(state_->quick_tunnel);
  EXPECT_EQ(state_->quick_tunnel->public_origin, *origin);
  EXPECT_TRUE(state_->remote_access_starting.load()) << "the flag stays set while the tunnel runs";
  stop();
  EXPECT_FALSE(state_->quick_tunnel);
  EXPECT_FALSE(state_->remote_access_starting.load());
  EXPECT_TRUE(test::process_gone(pid)) << "the stop kills and reaps the process";
}

TEST_F(QuickTunnel, FailedLaunchesKillTheProgramAndClearTheFlag) {
  struct Case {
    test::StandIn kind;
    std::chrono::milliseconds limit;
    const char* error;
  };
  // The program that exits at once keeps the long limit of 25 s because the end of its output, not
  // the clock, has to end the wait, and it has its own message. The other three stay silent or
  // print an address the line reader refuses, so they run into their short limits and report a
  // timeout.
  const Case cases[] = {
      {test::StandIn::ExitAtOnce, 25s, "cloudflared 未返回临时访问地址"},
      {test::StandIn::WrongHost, 1s, "等待 Cloudflare 临时地址超时"},
      {test::StandIn::WithPath, 1s, "等待 Cloudflare 临时地址超时"},
      {test::StandIn::Silent, 300ms, "等待 Cloudflare 临时地址超时"},
  };
  for (const auto& c : cases) {
    // Removes the pid of the previous case; otherwise the check below could read that old, already
    // ended process and pass without looking at the new one.
    fs::remove(dir_ / "pid");
    auto origin = launch(c.kind, c.limit);
    ASSERT_FALSE(origin);
    EXPECT_EQ(origin.error().message(), c.error);
    EXPECT_FALSE(state_->remote_access_starting.load());
    EXPECT_FALSE(state_->quick_tunnel);
    EXPECT_TRUE(test::process_gone(test::standin_pid(dir_))) << c.error;
  }
  auto missing =
      async::block_on(runtime_.executor(), launch_quick_tunnel(state_, test::standin_settings(std::nullopt),
                                                               (dir_ / "absent").string(), "http://x"));
  ASSERT_FALSE(missing);
  // A result of 0 from rfind with start 0 means "begins with". Only the prefix is compared, as the
  // reason after it depends on the system.
  EXPECT_EQ(missing.error().message().rfind("无法启动 cloudflared：", 0), 0u) << missing.error().message();
  EXPECT_FALSE(state_->remote_access_starting.load());
}

TEST_F(QuickTunnel, StopWithoutATunnelOnlyClearsTheFlag) {
  // Set by hand to stand for a start that left no tunnel behind; the stop must cope with the empty
  // quick_tunnel.
  state_->remote_access_starting.store(true);
  stop();
  EXPECT_FALSE(state_->remote_access_starting.load());
}

}  // namespace
}  // namespace tarvo::web_api
