#pragma once
// The WeChat channel's suites: the run road's harness (a signed-in account, real pending queue, scripted
// turns) with the loopback iLink service behind a stored bot whose base is the service's address.
#include <filesystem>
#include <string>

#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/stored_config.h"
#include "connector/im/wechat/wechat_test_support.h"
#include "support/im/ilink_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/wechat/wechat_channel.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {

class WechatHarness {
 public:
  WechatHarness() { ilink.set_updates(connector::im::wechat_test::kParkingReply); }
  // Stopped, and every long poll it started seen to its end: a poll still in flight when the runtime
  // stops would be cut off with its frame.
  ~WechatHarness() {
    run_void(stop_platform_channel(h.api(), connector::im::wechat::kWechatPlatform));
    ilink.release_updates();
    EXPECT_TRUE(tarvo::test::wait_until([&] {
      return runtime_log.messages_with("exiting").size() >= runtime_log.messages_with("loop starting").size();
    })) << "a long poll did not end";
  }

  std::filesystem::path channels() const { return im_channels_context(*h.api())->channels_dir; }
  std::filesystem::path sessions_file() const {
    return connector::im::shared::im_sessions_path(channels(), connector::im::wechat::kWechatPlatform);
  }
  void seed_config(bool enabled = true) {
    connector::im::wechat::WechatStoredConfig config;
    config.enabled = enabled;
    config.credentials.bot_token_encrypted = "tok";
    config.credentials.bot_token_storage = connector::im::shared::CredentialStorageMode::PlaintextFallback;
    config.bot = {"bot1", "self1", ilink.base_url()};
    config.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00"};
    ASSERT_TRUE(connector::im::wechat::save_wechat_stored_config(channels(), config));
  }
  ApiResult<void> start() {
    return h.server().run(start_platform_channel(h.api(), connector::im::wechat::kWechatPlatform));
  }
  void stop() { run_void(stop_platform_channel(h.api(), connector::im::wechat::kWechatPlatform)); }
  void restore() { run_void(restore_platform_channel(h.api(), connector::im::wechat::kWechatPlatform)); }
  void run_void(async::Task<void> task) {
    (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  connector::im::shared::ChannelState state() const { return snapshot().connection; }
  ChannelRuntimeState snapshot() const {
    return channel_runtime_snapshot(*h.api(), connector::im::wechat::kWechatPlatform);
  }

  tarvo::testing::ProcessLog runtime_log{"app_lib::connector::im::wechat::runtime"};
  tarvo::test::IlinkFixture ilink;  // outlives the harness: a poll may still be in flight while it stops
  runs_test::RunsHarness h;
};

}  // namespace tarvo::web_api::channels_test
