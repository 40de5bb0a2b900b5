// The stream client's pieces: what a frame asks the read loop for, the reconnect delays, a refused open,
// and the session-webhook post against a loopback chat webhook.
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../shared/im_test_support.h"
#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "connector/im/dingtalk/stream.h"
#include "connector/im/dingtalk/stream_client.h"
#include "connector/im/dingtalk/token.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = tarvo::connector::im::dingtalk;
// The open API and the stream socket on loopback, a manual clock, and one stream run on its own task.
class DingtalkStreamClient : public RuntimeHomeTest {
 protected:
  // The client learns the socket's address from the open call's answer, so the API fixture has to
  // be told the stream fixture's address before a run starts.
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    im::dingtalk::set_dingtalk_api_base_url(api.url());
    api.set_stream_endpoint(stream.url());
  }
  // Cancelling comes before the join, because the run keeps reconnecting by itself and the join
  // might never return. A test that has already joined resets the handle, so it is not joined a
  // second time here.
  void TearDown() override {
    cancel.cancel();
    if (task) (void)run(task->join());
    RuntimeHomeTest::TearDown();
    im::dingtalk::set_dingtalk_api_base_url("");
  }
  // Starts one run. The sending end of the channel moves into the run, and the test keeps the
  // receiving end to play the part of the inbound road.
  void start() {
    auto [tx, rx] = async::make_channel<im::shared::ImInboundMessage>(8);
    inbound.emplace(std::move(rx));
    // Called from the run while the test's thread reads the list, hence the lock. A state without
    // a text is stored with an empty one so that pairs compare simply.
    auto report = [this](im::shared::ChannelState state, std::optional<std::string> text) {
      std::lock_guard lock(mutex);
      states.emplace_back(im::shared::channel_state_text(state), text.value_or(""));
    };
    task = async::spawn(
        runtime_.executor(),
        dingtalk::dingtalk_stream_run("app", "secret", "robot", std::move(tx), report, cancel, *clock));
  }
  // Returns a copy made under the lock, so the caller can walk it while the run goes on reporting.
  std::vector<std::pair<std::string, std::string>> seen_states() {
    std::lock_guard lock(mutex);
    return states;
  }
  // Looks through the whole history and not just the latest state, so a state that has already
  // passed still counts.
  bool saw(const std::string& state) {
    for (const auto& [s, text] : seen_states())
      if (s == state) return true;
    return false;
  }

  test::DingtalkOpenApiFixture api;
  test::DingtalkStreamFixture stream;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  CancelToken cancel;
  std::optional<async::Receiver<im::shared::ImInboundMessage>> inbound;
  // Empty before start() and after a test has joined the run itself; TearDown relies on that.
  std::optional<async::TaskHandle> task;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> states;
};

// Checks the building blocks of the run directly, without opening a socket.
TEST_F(DingtalkStreamClient, FramesDelaysAndRefusals) {
  const std::string message =
      R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m9"},"data":"{\"msgtype\":\"text\",\"text\":{\"content\":\"hi\"},\"senderId\":\"u\"}"})";
  // The data member is a string that holds JSON itself, so the message is read in a second parse.
  // The robot code passed in comes back as the message's account.
  auto callback = dingtalk::handle_stream_frame_text(message, "robot");
  ASSERT_TRUE(callback.ack);
  EXPECT_NE(callback.ack->find(R"("messageId":"m9")"), std::string::npos);
  const auto* forward = std::get_if<dingtalk::bot_outcome::Forward>(&callback.outcome);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->message.text, "hi");
  EXPECT_EQ(forward->message.account, "robot");

  auto bad_payload =
      dingtalk::handle_stream_frame_text(R"({"type":"EVENT","headers":{},"data":"nope"})", "r");
  EXPECT_TRUE(bad_payload.ack) << "acknowledged before the payload is looked at";
  EXPECT_TRUE(std::holds_alternative<dingtalk::bot_outcome::Ignore>(bad_payload.outcome));
  EXPECT_TRUE(dingtalk::handle_stream_frame_text(R"({"type":"SYSTEM","headers":{"topic":"disconnect"}})", "r")
                  .disconnect);
  // Broken JSON gives neither an acknowledgement nor a disconnect, so one bad frame does not end
  // the connection.
  auto unreadable = dingtalk::handle_stream_frame_text("{", "r");
  EXPECT_FALSE(unreadable.ack);
  EXPECT_FALSE(unreadable.disconnect);

  std::uint64_t delay = 1;
  std::vector<std::uint64_t> waits;
  // The delay doubles up to a cap: after 32 would come 64, which is cut to 60, and 60 stays 60.
  for (int i = 0; i < 9; ++i) {
    waits.push_back(delay);
    delay = dingtalk::next_stream_delay(delay);
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

  // The second error has its 401 in the cause, not in its own message, so it is not taken for
  // refused credentials.
  EXPECT_TRUE(dingtalk::is_credentials_refusal(Error("401 Unauthorized: invalid AppKey or AppSecret")));
  EXPECT_FALSE(dingtalk::is_credentials_refusal(Error("Failed to POST stream open", Error("HTTP 401"))))
      << "only the error's own message counts";
}

TEST_F(DingtalkStreamClient, SessionWebhookPost) {
  test::HttpTestServer chat;
  chat.route("POST", "/hook", test::HttpTestServer::text(200, "{}"));
  testing::ProcessLog log("app_lib::connector::im::dingtalk");
  // The quote in the text has to be escaped in the JSON body, as the comparison below shows.
  run_void(dingtalk::post_session_webhook_text(chat.url("/hook"), "a\"b"));
  ASSERT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(chat.requests().at(0).body, R"({"msgtype":"text","text":{"content":"a\"b"}})");
  EXPECT_EQ(chat.requests().at(0).header("Content-Type"), "application/json");
  EXPECT_EQ(log.messages_with("[dingtalk-stream] sessionWebhook auto-reply status=200 OK").size(), 1u);
  // With the server stopped the next post cannot get through. The call still returns, and the
  // failure is seen in the log.
  chat.stop();
  run_void(dingtalk::post_session_webhook_text(chat.url("/hook"), "x"));
  EXPECT_EQ(log.messages_with("[dingtalk-stream] sessionWebhook auto-reply failed: ").size(), 1u);
}

// Takes one run through connect, message, acknowledgement, heartbeat, forced disconnect and
// reconnect, with the manual clock deciding when each wait ends.
TEST_F(DingtalkStreamClient, AcknowledgesForwardsBeatsAndReconnects) {
  start();
  ASSERT_TRUE(stream.wait_for_connections(1));
  EXPECT_EQ(stream.targets().at(0), "/connect?ticket=tk-1");
  const auto open = api.requests("POST", "/v1.0/gateway/connections/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.at(0).header("Accept"), "application/json");
  EXPECT_EQ(open.at(0).body, dingtalk::write_stream_open_request("app", "secret"));

  stream.push_text(
      R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m1"},"data":"{\"msgtype\":\"text\",\"text\":{\"content\":\"hi\"},\"senderId\":\"u\",\"msgId\":\"x1\"}"})");
  // Limits the wait for the message to 30 seconds, so a lost one fails the test instead of hanging
  // it. Both levels of the result are checked before the message is used.
  auto got = run_boxed(async::with_timeout(inbound->receive(), std::chrono::seconds(30)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).text, "hi");
  EXPECT_EQ((**got).message_id, "x1");
  // Handed over, not yet in its queue: the socket waits for the road before it acknowledges.
  EXPECT_TRUE(stream.received().empty()) << "acknowledged before the message was durable";
  (**got).receipt.confirm();
  ASSERT_TRUE(stream.wait_for_received(1));
  EXPECT_EQ(
      stream.received().at(0),
      R"({"code":200,"data":"","headers":{"contentType":"application/json","messageId":"m1"},"message":"OK"})");

  // The clock may move only once something sleeps on it. Advancing earlier would be lost, since a
  // sleep begun afterwards counts from the new time and nothing would wake it.
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() >= 1; }));
  clock->advance(std::chrono::seconds(8));
  ASSERT_TRUE(test::wait_until([&] { return stream.pings() >= 1; })) << "the heartbeat";

  stream.push_text(R"({"type":"SYSTEM","headers":{"topic":"disconnect"}})");
  ASSERT_TRUE(test::wait_until([&] { return saw("reconnecting"); }));
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() >= 1; }));
  // The first reconnect delay is one second, so this single step is enough for a second attempt.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(stream.wait_for_connections(2)) << "a new attempt after one second";
  // A new ticket shows that reconnecting goes through the open call again and does not reuse the
  // old address.
  EXPECT_EQ(stream.targets().at(1), "/connect?ticket=tk-2");
  const auto states = seen_states();
  // At least four, since the second connection may already have reported connected by the time the
  // list is copied.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.at(0).first, "connecting");
  EXPECT_EQ(states.at(1).first, "connected");
  EXPECT_EQ(states.at(2).first, "reconnecting");
  EXPECT_EQ(states.at(3).first, "connecting");
}

// The fixtures are held to the platform's own stream client: it opens the socket through the open API
// fixture and answers a robot message; ours then passes the same exchange with the same answer.
TEST_F(DingtalkStreamClient, PlatformClientAndOursPassTheSameExchange) {
#ifndef TARVO_TEST_DINGTALK_NPM
  GTEST_SKIP() << "built without the npm DingTalk client";
#else
  const std::string frame =
      R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"m1"},"data":"{\"msgtype\":\"text\",\"text\":{\"content\":\"hi\"},\"senderId\":\"u\",\"msgId\":\"x1\"}"})";
  tarvo::testing::ChildRun child;
  child.args = {std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/im/dingtalk/stream_probe.mjs",
                (tarvo::testing::built_program("test-dingtalk-npm") / "node_modules").string(), api.url(),
                "app", "secret"};
  child.timeout = std::chrono::seconds(60);
  // run_child blocks until the program ends, so it runs on another thread while this one feeds the
  // socket that the program is waiting on.
  auto ran =
      std::async(std::launch::async, [&] { return tarvo::testing::run_child("/usr/bin/node", child); });
  // Without a connection there is nothing to exchange. The child is waited for first, within its
  // own timeout, so that its output can explain the failure.
  if (!stream.wait_for_connections(1)) {
    auto failed = ran.get();
    FAIL() << "the client did not connect: " << failed.err << failed.out;
  }
  stream.push_text(frame);
  ASSERT_TRUE(stream.wait_for_received(1));
  auto result = ran.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto printed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_EQ(printed["messageId"], "m1") << result.out;
  EXPECT_EQ(printed["data"]["text"]["content"], "hi") << result.out;
  const auto theirs = nlohmann::json::parse(stream.received().at(0));
  // Read before our client starts, so the single open request is the platform client's.
  auto open = api.requests("POST", "/v1.0/gateway/connections/open");
  ASSERT_EQ(open.size(), 1u);
  const auto their_open = nlohmann::json::parse(open.at(0).body);

  // The child has ended by now, so the frame pushed next is for our connection. The fixtures keep
  // counting across both clients: index 0 is theirs and index 1 is ours.
  start();
  ASSERT_TRUE(stream.wait_for_connections(2));
  EXPECT_EQ(stream.targets().at(0), "/connect?ticket=tk-1");
  EXPECT_EQ(stream.targets().at(1), "/connect?ticket=tk-2");
  stream.push_text(frame);
  auto got = run_boxed(async::with_timeout(inbound->receive(), std::chrono::seconds(30)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).text, "hi");
  (**got).receipt.confirm();  // as the inbound road does once the message is queued
  ASSERT_TRUE(stream.wait_for_received(2));
  const auto ours = nlohmann::json::parse(stream.received().at(1));
  // The same acknowledgement but for its data, which answers a robot message with nothing to say.
  for (const char* member : {"code", "headers", "message"}) EXPECT_EQ(ours[member], theirs[member]) << member;
  open = api.requests("POST", "/v1.0/gateway/connections/open");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open.at(0).header("Accept"), open.at(1).header("Accept"));
  const auto our_open = nlohmann::json::parse(open.at(1).body);
  for (const char* member : {"clientId", "clientSecret"}) EXPECT_EQ(our_open[member], their_open[member]) << member;
  // Collected into a set because the two clients may list the same subscriptions in a different
  // order.
  auto topics = [](const nlohmann::json& body) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& s : body["subscriptions"]) out.emplace(s["type"], s["topic"]);
    return out;
  };
  EXPECT_EQ(topics(our_open), topics(their_open));
#endif
}

TEST_F(DingtalkStreamClient, RefusedCredentialsStopTheRun) {
  // A 401 is final: the run ends by itself, so the join below returns without a cancel.
  api.set_answer("POST", "/v1.0/gateway/connections/open", 401, "no");
  start();
  ASSERT_TRUE(run(task->join()));
  // Keeps TearDown from joining the finished run again.
  task.reset();
  // The exact list also rules out a reconnecting state between the two.
  EXPECT_EQ(seen_states(), (std::vector<std::pair<std::string, std::string>>{
                               {"connecting", ""}, {"configError", dingtalk::kCredentialsRefusedText}}));
  EXPECT_EQ(stream.targets().size(), 0u);
}

TEST_F(DingtalkStreamClient, OtherRefusalsWaitAndTryAgainUntilCancelled) {
  // A 503, unlike a 401, is treated as passing, so the run reports reconnecting and tries again
  // after its delay.
  api.set_answer("POST", "/v1.0/gateway/connections/open", 503, "busy");
  testing::ProcessLog log("app_lib::connector::im::dingtalk");
  start();
  // Both conditions are needed: the state alone does not show that the run is already sleeping,
  // and the clock must not move before it is.
  ASSERT_TRUE(test::wait_until([&] { return saw("reconnecting") && clock->sleepers() >= 1; }));
  EXPECT_EQ(
      log.messages_with("[dingtalk-stream] open failed: Stream open failed: 503 Service Unavailable busy")
          .size(),
      1u);
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(
      test::wait_until([&] { return api.requests("POST", "/v1.0/gateway/connections/open").size() == 2; }));
  // The clock is not moved again, so the join shows that cancelling ends the run without its next
  // delay having to pass.
  cancel.cancel();
  ASSERT_TRUE(run(task->join()));
  task.reset();
}

}  // namespace
}  // namespace tarvo::connector::im_test
