// The DingTalk channel inside the server against the loopback open platform and stream socket: the restore
// from the stored configuration opens the stream, a bot message becomes one turn of its chat's
// conversation, the stop ends the run; the greeting route checks the stored bot identity.
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "connector/im/dingtalk/platform_id.h"
#include "web_api/channels/dingtalk/dingtalk_channel.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/config_store.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/dingtalk/dingtalk_inbound.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
using json = nlohmann::json;
using runs_test::RunsHarness;
constexpr auto kDingtalk = connector::im::dingtalk::kDingtalkPlatform;

// Builds one stream frame. The message travels as JSON text inside the frame's JSON, so `data` is
// dumped to a string first and not nested as an object. `frame_id` goes into the header and is
// what the acknowledgement names; it is separate from the `msgId` inside the data.
std::string callback(const std::string& frame_id, const json& data) {
  return json{{"specVersion", "1.0"},
              {"type", "CALLBACK"},
              {"headers", {{"messageId", frame_id}, {"topic", "/v1.0/im/bot/messages/get"}}},
              {"data", data.dump()}}
      .dump();
}

// Conversation type "2" marks a group, and the robot code is the one `store_config` writes.
// Together with the conversation id they give the session key the inbound test looks for,
// `group:robot-x:cidGroup1`. No conversation title is included, which decides the name the chat is
// listed under.
json group_text(const std::string& msg_id, const std::string& text) {
  return {{"msgtype", "text"},         {"text", {{"content", text}}},
          {"msgId", msg_id},           {"senderId", "$:u1"},
          {"senderStaffId", "staff1"}, {"senderNick", "Ann"},
          {"conversationType", "2"},   {"conversationId", "cidGroup1"},
          {"robotCode", "robot-x"},    {"sessionWebhook", "http://127.0.0.1:9/hook"}};
}

// Holds the loopback platform, the stream socket and the log capture for one test. Each test that
// needs a server makes its harness as a local, so the harness is gone before these members are,
// and the server never outlives the endpoints it talks to.
class DingtalkChannelTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    // The base URL is set through a free function, not on a harness, so it has to be in place
    // before a channel starts, and TearDown sets it again while `api_` still exists.
    connector::im::dingtalk::set_dingtalk_api_base_url(api_.url());
    // The channel is not given the socket's address directly: it learns it from the answer to its
    // open request, so the API fixture must know it first.
    api_.set_stream_endpoint(stream_.url());
  }
  void TearDown() override { connector::im::dingtalk::set_dingtalk_api_base_url(""); }

  fs::path channels(RunsHarness& h) { return im_channels_context(*h.api())->channels_dir; }
  // Writes the configuration a later restore, start or greeting reads. Leaving out `corp` and
  // `user` stores a registration without an identity, which the greeting answers with a rebind.
  // The assertion inside returns only from this helper, so a failed save marks the test failed but
  // does not stop its body.
  void store_config(RunsHarness& h, const std::string& app_key, bool enabled,
                    std::optional<std::string> corp = std::nullopt,
                    std::optional<std::string> user = std::nullopt) {
    im::dingtalk::DingtalkStoredConfig c;
    c.enabled = enabled;
    c.credentials = {app_key, "sec", im::shared::CredentialStorageMode::PlaintextFallback};
    c.bot.robot_code = "robot-x";
    c.registration.source = im::dingtalk::kDingtalkRegistrationSource;
    c.registration.corp_id = std::move(corp);
    c.registration.user_id = std::move(user);
    c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00"};
    ASSERT_TRUE(im::dingtalk::save_dingtalk_stored_config(channels(h), c));
  }
  // Gives the pending queue its dispatcher. The tests that start or restore a channel call this
  // before they do so.
  void prepare(RunsHarness& h) {
    run_to_end(
        h, run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  }
  // Wraps a task without a result in one that returns a bool, so it can go through the server's
  // `run`, and blocks until it has finished. The task is passed as a parameter, not captured, so
  // the coroutine's own frame owns it while it is awaited.
  void run_to_end(RunsHarness& h, async::Task<void> task) {
    (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // Reads `running` under its mutex. Taking that lock is a `co_await`, so the read has to be a
  // coroutine run on the server; the state is passed by value to keep it alive for that time.
  bool running(RunsHarness& h) {
    return h.server().run([](std::shared_ptr<WebApiState> s) -> async::Task<bool> {
      auto& channel = dingtalk_channel_state(*s);
      auto guard = co_await channel.running_mutex.lock();
      co_return channel.running.has_value();
    }(h.api()));
  }
  ChannelRuntimeState runtime_state(RunsHarness& h) { return channel_runtime_snapshot(*h.api(), kDingtalk); }
  void restore(RunsHarness& h) { run_to_end(h, restore_platform_channel(h.api(), kDingtalk)); }
  // A turn goes on a moment after its answer, and the stop cancels the stream runs, which end on the
  // server's threads a moment later (their last line says so): the test waits for the turns to let go and
  // for every run that connected to end, so that the harness's runtime never stops under one (its frames
  // would be reported as leaked on a loaded machine).
  void stop(RunsHarness& h) {
    // An expectation, not an assertion, so that the channel is still stopped when a turn hangs.
    EXPECT_TRUE(h.im_turns_let_go()) << "a turn never let go";
    run_to_end(h, stop_platform_channel(h.api(), kDingtalk));
    // Each connection the socket has seen must be matched by one cancelled line. After two starts
    // that means two lines; with no connection the count is 0 and the wait succeeds at once.
    const std::size_t runs = stream_.targets().size();
    EXPECT_TRUE(tarvo::test::wait_until([&] { return log_.messages_with("[dingtalk-stream] cancelled").size() >= runs; }))
        << "a stream run did not end after the stop";
  }

  tarvo::test::DingtalkOpenApiFixture api_;
  tarvo::test::DingtalkStreamFixture stream_;
  tarvo::testing::ProcessLog log_{"app_lib::"};
};

using DingtalkLifecycle = DingtalkChannelTest;
using DingtalkInbound = DingtalkChannelTest;
using DingtalkGreeting = DingtalkChannelTest;

TEST_F(DingtalkLifecycle, TheRestoreOpensTheStreamWithTheStoredCredentials) {
  RunsHarness h;
  prepare(h);
  store_config(h, "life-key", true);
  restore(h);
  ASSERT_TRUE(stream_.wait_for_connections(1));
  auto opens = api_.requests("POST", "/v1.0/gateway/connections/open");
  ASSERT_EQ(opens.size(), 1u);
  // Compared as text, so the order of the keys and of the two subscriptions counts as well as the
  // values.
  EXPECT_EQ(opens.at(0).body,
            R"({"clientId":"life-key","clientSecret":"sec","subscriptions":[{"topic":"*","type":"EVENT"},)"
            R"({"topic":"/v1.0/im/bot/messages/get","type":"CALLBACK"}],"ua":"tarvo/1.0"})");
  // The ticket handed out by the open request comes back in the connect address, which ties the
  // two steps together.
  EXPECT_EQ(stream_.targets().at(0), "/connect?ticket=tk-1");
  // The socket can see the connection before the server has recorded it, so the state is polled
  // and not read once.
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return runtime_state(h).connection == im::shared::ChannelState::Connected; }));
  EXPECT_TRUE(running(h));
  // Read before the stop, because the check below is relative: one stop must raise the generation
  // by exactly one.
  const auto generation = dingtalk_channel_state(*h.api()).generation->load();
  stop(h);
  EXPECT_FALSE(running(h));
  EXPECT_EQ(dingtalk_channel_state(*h.api()).generation->load(), generation + 1);
}

TEST_F(DingtalkLifecycle, WhatTheStoredConfigurationSays) {
  RunsHarness h;
  prepare(h);
  // An explicit start without a configuration is an error, and it is recorded in the runtime
  // state. The restore further down meets the same absence without error and replaces that state
  // with Unconfigured.
  auto started = h.server().run(start_platform_channel(h.api(), kDingtalk));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "DingTalk channel is not configured");
  EXPECT_EQ(runtime_state(h).connection, im::shared::ChannelState::ConfigError);
  EXPECT_EQ(runtime_state(h).last_error, "DingTalk channel is not configured");
  restore(h);
  EXPECT_EQ(runtime_state(h).connection, im::shared::ChannelState::Unconfigured);
  // Stored but disabled differs from not stored: the state becomes Disconnected, and no open
  // request is sent.
  store_config(h, "off-key", false);
  restore(h);
  EXPECT_EQ(runtime_state(h).connection, im::shared::ChannelState::Disconnected);
  EXPECT_FALSE(running(h));
  EXPECT_TRUE(api_.requests("POST", "/v1.0/gateway/connections/open").empty());
  stop(h);  // a stop with no run is harmless
  EXPECT_FALSE(running(h));
}

TEST_F(DingtalkLifecycle, ASecondStartEndsTheFirstRun) {
  RunsHarness h;
  prepare(h);
  store_config(h, "twice-key", true);
  restore(h);
  ASSERT_TRUE(stream_.wait_for_connections(1));
  ASSERT_TRUE(h.server().run(start_platform_channel(h.api(), kDingtalk)));
  ASSERT_TRUE(stream_.wait_for_connections(2));
  EXPECT_TRUE(running(h));
  // With two connections made, this waits for two cancelled lines, so it also proves that the
  // first run ended.
  stop(h);
}

TEST_F(DingtalkInbound, AGroupTextIsAcknowledgedAndBecomesOneTurn) {
  RunsHarness h;
  prepare(h);
  {
    // The lock is held only in this block, so it is released before any turn needs the result.
    std::lock_guard lock(h.turns().mutex);
    h.turns().default_result = "收到";
  }
  store_config(h, "inbound-key", true);
  restore(h);
  ASSERT_TRUE(stream_.wait_for_connections(1));
  stream_.push_text(callback("m1", group_text("msg-1", "hello")));
  stream_.push_text(callback("m1", group_text("msg-1", "hello")));  // redelivered
  // Both deliveries are acknowledged, the repeated one too; only the turn is limited to one per
  // message id.
  ASSERT_TRUE(stream_.wait_for_received(2));
  EXPECT_EQ(
      stream_.received().at(0),
      R"({"code":200,"data":"","headers":{"contentType":"application/json","messageId":"m1"},"message":"OK"})");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() >= 1; }));
  // The file is written by the server while this polls. A missing or half-written file parses to a
  // discarded value, which is not an object, so the poll just tries again.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    std::ifstream in(channels(h) / "dingtalk" / "sessions.json");
    auto router = json::parse(in, nullptr, false);
    return router.is_object() && router["sessions"].contains("group:robot-x:cidGroup1");
  }));
  const auto& list = *channel_slots(*h.api()).conversations.at(kDingtalk);
  auto listed = list.snapshot();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Without a title the name comes from the conversation id, cut short: `cidGroup1` has nine
  // characters and eight are shown.
  EXPECT_EQ(listed->at(0).display_name, "钉钉群 cidGroup");
  EXPECT_EQ(listed->at(0).robot_code, "robot-x");
  // The turn has delivered its answer and let go before the channel stops.
  ASSERT_TRUE(h.im_turns_let_go()) << "the turn never let go";
  stop(h);
  // Counted after the stop, when a second turn from the repeated frame would have had its chance
  // to appear.
  EXPECT_EQ(h.turns().count(), 1u) << "one turn for one message id";
}

TEST_F(DingtalkInbound, APictureThatCannotBeFetchedGetsTheResendCardAndNoTurn) {
  RunsHarness h;
  prepare(h);
  // The loopback platform has no file download: the address request is refused.
  store_config(h, "picture-key", true);
  restore(h);
  ASSERT_TRUE(stream_.wait_for_connections(1));
  // Conversation type "1" is a private chat. The message carries a download code in place of text,
  // and no session webhook.
  json picture = {{"msgtype", "picture"},   {"content", {{"downloadCode", "dc1"}}},
                  {"msgId", "msg-p"},       {"senderId", "$:u2"},
                  {"senderNick", "Bo"},     {"conversationType", "1"},
                  {"robotCode", "robot-x"}, {"conversationId", "cidPrivate"}};
  stream_.push_text(callback("m2", picture));
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return !api_.requests("POST", "/v1.0/card/instances").empty(); }));
  // The text need not be in the request that creates the card, so every card request is searched.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    for (const auto& r : api_.requests())
      if (r.path.rfind("/v1.0/card/", 0) == 0 &&
          r.body.find("附件下载全部失败，请重发。") != std::string::npos)
        return true;
    return false;
  })) << "the resend card carries the fixed text";
  // The file name is built from the message id and the picture's index, here 0. The pattern stops
  // before the status number, and the count of 1 shows the failure is logged once.
  EXPECT_EQ(log_.messages_with("[im/dingtalk] attachment download failed message_id=msg-p "
                               "file_name=image_msg-p_0.jpg error=get url: status=")
                .size(),
            1u);
  stop(h);
  EXPECT_EQ(h.turns().count(), 0u);
}

TEST_F(DingtalkInbound, MetadataNamesTheSourceAndTheCardTarget) {
  im::shared::ImInboundMessage m;
  m.message_id = "msg-7";
  m.one_to_one = true;
  // The JSON library sorts object keys, so the dump is stable and can be compared whole. No
  // webhook was set on the message, and the target has no webhook fields.
  EXPECT_EQ(
      dingtalk_inbound_metadata(m).dump(),
      R"({"dingtalkReplyTarget":{"conversationType":"private"},"source":{"messageId":"msg-7","platform":"dingtalk"}})");
  m.one_to_one = false;
  EXPECT_EQ(dingtalk_inbound_metadata(m)["dingtalkReplyTarget"]["conversationType"], "group");
}

// The queued message keeps its chat's session webhook, valid for 90 minutes from its arrival, so that a
// restart can still answer through it; once it has expired it is not used.
TEST_F(DingtalkInbound, MetadataKeepsTheSessionWebhookUntilItExpires) {
  im::shared::ImInboundMessage m;
  m.message_id = "msg-8";
  m.one_to_one = true;
  m.extra3 = "https://oapi.example/robot/sendBySession?session=abc";
  // A fixed arrival time makes the expiry exact: 90 minutes are 5,400,000 ms, which gives
  // 1,700,005,400,000.
  const auto received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const std::optional<nlohmann::json> metadata = dingtalk_inbound_metadata(m, received);
  EXPECT_EQ((*metadata)["dingtalkReplyTarget"]["sessionWebhook"], *m.extra3);
  EXPECT_EQ((*metadata)["dingtalkReplyTarget"]["sessionWebhookExpiresAt"], 1'700'000'000'000 + 90 * 60 * 1000);
  struct Case {
    std::chrono::minutes after;
    bool usable;
  };
  // The limit itself is already too late: 89 minutes after arrival the webhook is returned, at 90
  // it is not.
  for (const Case& c : {Case{std::chrono::minutes(0), true}, Case{std::chrono::minutes(89), true},
                        Case{std::chrono::minutes(90), false}, Case{std::chrono::minutes(200), false}})
    EXPECT_EQ(dingtalk_session_webhook_of(metadata, received + c.after).has_value(), c.usable) << c.after.count();
  // A message without one, or metadata that names none, gives none.
  EXPECT_FALSE(dingtalk_session_webhook_of(nlohmann::json{{"dingtalkReplyTarget", {{"conversationType", "private"}}}},
                                           received));
  EXPECT_FALSE(dingtalk_session_webhook_of(std::nullopt, received));
}

TEST_F(DingtalkGreeting, AnswersByTheStoredIdentity) {
  RunsHarness h;
  auto greet = [&] { return h.server().run(send_dingtalk_greeting(h.api())); };
  auto none = greet();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 422);
  EXPECT_EQ(none.error().message, "钉钉频道尚未配置");

  // The second and third rows fix the order of the checks: a missing identity is answered before
  // the disabled state is looked at.
  struct Case {
    bool enabled;
    std::optional<std::string> corp;
    std::optional<std::string> user;
    const char* answer;  // a status, or the error text
  } cases[] = {
      {true, std::nullopt, std::nullopt, "rebindRequired"},
      {false, std::nullopt, std::nullopt, "rebindRequired"},  // even while disabled
      {false, "corp", "u1", "钉钉频道已停用，请先启用后再发送问候"},
      {true, "corp", "u1", "sent"},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the stored configuration on the same server, so the greeting has to
    // read it afresh every time.
    store_config(h, "greet-key", c.enabled, c.corp, c.user);
    auto got = greet();
    // A rebind request is a successful answer with a status, while a disabled channel is an error;
    // both are reduced to one string so that one column covers them.
    const std::string answer = got ? (*got)["status"].get<std::string>() : got.error().message;
    EXPECT_EQ(answer, c.answer) << c.corp.value_or("-") << "/" << c.user.value_or("-");
  }
  EXPECT_FALSE(api_.requests("POST", "/v1.0/card/instances").empty()) << "the greeting card went out";
  EXPECT_TRUE(api_.requests("POST", "/v1.0/gateway/connections/open").empty()) << "no channel was started";
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
