// The Feishu channel inside the server against the loopback platform: the restore from the stored
// configuration, the start's long connection and turns, the stop and the reports of an older start.
#include "web_api/channels/feishu/feishu_channel.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "storage/crypto.h"
#include "support/im/feishu_fixture.h"
#include "support/log_capture.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
using runs_test::RunsHarness;
using namespace std::chrono_literals;

class FeishuLifecycle : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path channels(RunsHarness& h) { return im_channels_context(*h.api())->channels_dir; }
  void store_config(RunsHarness& h, bool enabled,
                    im::shared::CredentialStorageMode mode = im::shared::CredentialStorageMode::PlaintextFallback) {
    im::feishu::FeishuStoredConfig c;
    c.enabled = enabled;
    c.credentials = {"cli_a", "sec", mode};
    c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00", 2};
    ASSERT_TRUE(im::feishu::save_feishu_stored_config(channels(h), c));
  }
  void prepare(RunsHarness& h) {
    feishu_channel_state(*h.api()).api_base = platform_.api_base();
    run_to_end(
        h, run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  }
  void run_to_end(RunsHarness& h, async::Task<void> task) {
    (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  bool worker_running(RunsHarness& h) {
    return h.server().run([](std::shared_ptr<WebApiState> s) -> async::Task<bool> {
      auto& channel = feishu_channel_state(*s);
      auto guard = co_await channel.worker_mutex.lock();
      co_return channel.worker.has_value();
    }(h.api()));
  }
  ChannelRuntimeState runtime_state(RunsHarness& h) {
    return channel_runtime_snapshot(*h.api(), connector::im::feishu::kFeishuPlatform);
  }
  void restore(RunsHarness& h) {
    run_to_end(h, restore_platform_channel(h.api(), connector::im::feishu::kFeishuPlatform));
  }
  void stop(RunsHarness& h) { run_to_end(h, stop_platform_channel(h.api(), connector::im::feishu::kFeishuPlatform)); }

  tarvo::test::FeishuFixture platform_;
  tarvo::testing::ProcessLog log_{"app_lib::"};
};

TEST_F(FeishuLifecycle, TheRestoreConnectsWithTheStoredCredentials) {
  RunsHarness h;
  prepare(h);
  store_config(h, true);
  restore(h);
  ASSERT_TRUE(platform_.wait_for_endpoint_requests(1));
  auto request = platform_.endpoint_requests().at(0);
  EXPECT_EQ(request.body, R"({"AppID":"cli_a","AppSecret":"sec"})");
  EXPECT_EQ(request.header("locale"), "zh");
  ASSERT_TRUE(platform_.wait_for_ws_connections(1));
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return runtime_state(h).connection == im::shared::ChannelState::Connected; }));
  EXPECT_TRUE(worker_running(h));
  stop(h);
  EXPECT_FALSE(worker_running(h));
  // The stop waits for the long connection's end: nothing of it is left to outlive the server.
  EXPECT_EQ(log_.messages_with("[feishu-stream] cancel observed, closing ws").size(), 1u)
      << "the stop returned while the long connection ran on";
}

TEST_F(FeishuLifecycle, TheRestoreOnlyLooksAtEnabled) {
  RunsHarness h;
  prepare(h);
  restore(h);
  EXPECT_EQ(runtime_state(h).connection, im::shared::ChannelState::Unconfigured);
  store_config(h, false);
  restore(h);
  EXPECT_EQ(runtime_state(h).connection, im::shared::ChannelState::Disconnected);
  EXPECT_FALSE(worker_running(h));
  // An encrypted secret without the master key: configError with the store's text, nothing started.
  core(*h.api()).boot.master_key.reset();
  store_config(h, true, im::shared::CredentialStorageMode::SecureStorage);
  auto started = h.server().run(start_platform_channel(h.api(), connector::im::feishu::kFeishuPlatform));
  ASSERT_FALSE(started);
  EXPECT_EQ(runtime_state(h).connection, im::shared::ChannelState::ConfigError);
  EXPECT_EQ(runtime_state(h).last_error, started.error().message);
  EXPECT_TRUE(platform_.endpoint_requests().empty());
}

TEST_F(FeishuLifecycle, AMessageBecomesATurnAndTheStopEndsEverything) {
  RunsHarness h;
  prepare(h);
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().default_result = "收到";
  }
  store_config(h, true);
  restore(h);
  ASSERT_TRUE(platform_.wait_for_ws_connections(1));
  auto event =
      tarvo::test::feishu_message_event("om_life", "p2p", "oc_life", "ou_life", "text", {{"text", "hi"}});
  platform_.push_frame(tarvo::test::feishu_message_frame(9, event));
  platform_.push_frame(tarvo::test::feishu_message_frame(10, event));
  ASSERT_TRUE(platform_.wait_for_sent_messages(1));
  ASSERT_TRUE(platform_.wait_for_ws_frames(2));
  auto ack = *platform_.ws_received().at(0).frame;
  EXPECT_EQ(ack.seq_id, 9u);
  EXPECT_EQ(ack.headers.back(), (std::pair<std::string, std::string>{"biz_rt", "0"}));
  EXPECT_EQ(ack.payload, R"({"code":200,"data":null,"headers":null})");
  std::ifstream in(channels(h) / "feishu" / "sessions.json");
  auto router = nlohmann::json::parse(in, nullptr, false);
  EXPECT_TRUE(router["sessions"].contains("private:cli_a:oc_life")) << router.dump();
  EXPECT_EQ(h.turns().count(), 1u);
  EXPECT_EQ(platform_.sent_messages().size(), 1u);

  const auto generation = feishu_channel_state(*h.api()).generation->load();
  stop(h);
  EXPECT_FALSE(worker_running(h));
  EXPECT_EQ(feishu_channel_state(*h.api()).generation->load(), generation + 1);
  ASSERT_TRUE(platform_.wait_for_ws([&] { return platform_.ws_closed_by_client(1); }));
  auto slot = h.server().run([](std::shared_ptr<WebApiState> s) -> async::Task<bool> {
    auto& slot = channel_slots(*s).slot(connector::im::feishu::kFeishuPlatform);
    auto guard = co_await slot.mutex.lock();
    co_return slot.connector == nullptr;
  }(h.api()));
  EXPECT_TRUE(slot);
}

TEST_F(FeishuLifecycle, RejectedCredentialsShowTheReconfigureText) {
  RunsHarness h;
  prepare(h);
  platform_.set_endpoint_reply(tarvo::test::FeishuFixture::EndpointReply::Http401);
  store_config(h, true);
  restore(h);
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return runtime_state(h).connection == im::shared::ChannelState::ConfigError; }));
  EXPECT_EQ(runtime_state(h).last_error, "飞书 AppID / AppSecret 有误，请重新配置");
  EXPECT_EQ(log_.messages_with("[feishu-stream] open failed: ").size(), 1u);
  EXPECT_EQ(platform_.endpoint_requests().size(), 1u);
  stop(h);
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
