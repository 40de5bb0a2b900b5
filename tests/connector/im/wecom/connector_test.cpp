/*
 * Drives a WecomConnector against a scripted service that pushes callbacks, drops connections,
 * holds back or refuses acks and records each frame it receives. Tests start the connector, read
 * callbacks from its inbound stream, send through it, and then compare the recorded frames with
 * what was expected. State changes come in through a callback into a history under a mutex, which
 * tests wait on. Time is mostly moved by hand, so reply windows and delays can be tested without
 * waiting. A send lasts until its ack, so tests that hold acks back run it on a second thread.
 */
#include "connector/im/wecom/connector.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "connector/im/wecom/platform_id.h"
#include "connector/im/wecom/wecom_test_support.h"
#include "support/log_capture.h"

namespace tarvo::connector::im::wecom_test {
namespace {

using namespace std::chrono_literals;
using Fixture = test::WecomAibotFixture;

// Holds the connector under test, the history of states it reported and the stream it handed out.
// The connector's callback points back into this object, so its tasks must be over before the
// object goes; draining the stream in TearDown sees to that.
class WecomConnector : public WecomTest {
 protected:
  using State = std::pair<shared::ChannelState, std::optional<std::string>>;

  void SetUp() override {
    WecomTest::SetUp();
    connector_ = std::make_shared<wecom::WecomConnector>(
        "b1", client_, [this](shared::ChannelState s, std::optional<std::string> e) {
          {
            // The callback can run on another thread than the test body, so the history is only
            // touched under the lock. The lock is released before the notify, so a woken waiter
            // does not block on it at once.
            std::lock_guard lock(mutex_);
            states_.emplace_back(s, std::move(e));
          }
          changed_.notify_all();
        });
  }
  // The stream of an awaited start (the result has no empty state to hand across threads).
  std::optional<shared::ImInboundStream> await_start(async::Task<shared::ConnectorResult<shared::ImInboundStream>> start) {
    // The lambda captures nothing and takes the task as a by-value parameter, so the coroutine
    // frame owns it for as long as it is suspended. A failed start becomes nullopt and its error
    // is dropped.
    auto wrap =
        [](async::Task<shared::ConnectorResult<shared::ImInboundStream>> t) -> async::Task<std::optional<shared::ImInboundStream>> {
      auto started = co_await std::move(t);
      if (!started) co_return std::nullopt;
      co_return std::move(*started);
    };
    return run(wrap(std::move(start)));
  }
  shared::ImInboundStream& start() {
    shared::ConnectorStartContext context;
    // Shares the fixture's token with the connector; cancelling it in TearDown is what ends the
    // connector's tasks.
    context.cancel = cancel_;
    // Kept in the fixture and not returned by value, because TearDown has to read the stream to
    // its end.
    stream_ = await_start(connector_->start(context));
    EXPECT_TRUE(stream_);
    return *stream_;
  }
  // The connector's tasks end with the token; its stream ends once they have, so nothing is left running
  // when the runtime stops.
  void TearDown() override {
    cancel_.cancel();
    if (stream_)
      while (next_message(*stream_)) {
      }
    WecomTest::TearDown();
  }
  // Searches the whole history, not just the latest entry, so a state that has already passed is
  // still found. The reverse holds too: a second wait for the same state returns at once unless
  // the error text tells the two apart. Without an error argument any error matches.
  bool wait_for_state(shared::ChannelState state, std::optional<std::string> error = std::nullopt) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] {
      for (const auto& s : states_)
        if (s.first == state && (!error || s.second == error)) return true;
      return false;
    });
  }
  std::vector<State> states() {
    // Hands out a copy, so the caller can look at it without the lock while the connector goes on
    // reporting.
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::optional<shared::ImInboundMessage> next_message(shared::ImInboundStream& stream) { return run(stream.next()); }
  // Blocks until the connector's send has finished, which includes the ack. With auto-ack off,
  // calling it directly on the test thread would leave nobody to give the ack.
  shared::ConnectorResult<void> send(std::string session, std::string key, shared::OutboundMessage message) {
    return run(connector_->send(runtime::events::ImReplyTarget{std::move(session), std::move(key)}, std::move(message)));
  }
  // Connected, with a callback "cb1" of user "u1" taken from the stream.
  shared::ImInboundStream& connected_with_callback() {
    auto& stream = start();
    EXPECT_TRUE(wait_for_state(shared::ChannelState::Connected));
    service_.push_message_callback("cb1",
                                   test::wecom_callback_body("m1", "u1", "text", {{"content", "hello"}}));
    // Reading the message here means the connector has taken in "cb1" before a test replies to it.
    auto message = next_message(stream);
    EXPECT_TRUE(message);
    if (message) {
      EXPECT_EQ(message->text, "hello");
    }
    return stream;
  }
  // Reads the markdown field for every frame, which also fits Text messages, since those go out as
  // markdown too.
  std::vector<std::string> contents(const std::string& cmd) {
    std::vector<std::string> out;
    for (const auto& r : service_.received_with_cmd(cmd))
      out.push_back(r.frame["body"]["markdown"]["content"]);
    return out;
  }

  std::shared_ptr<wecom::WecomConnector> connector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::optional<shared::ImInboundStream> stream_;
};

TEST_F(WecomConnector, NothingConnectsBeforeTheStartIsAwaitedThenSubscribesAndReconnectsWithBackOff) {
  // Runs on real time, because the delays are measured below from the arrival times of the frames.
  client_->clock = &async::system_clock();
  shared::ConnectorStartContext context;
  context.cancel = cancel_;
  // The task is lazy: calling start only creates it, so there must be neither a connection nor a
  // reported state until it is awaited.
  auto pending = connector_->start(context);
  EXPECT_EQ(service_.connections(), 0);
  EXPECT_TRUE(states().empty());
  stream_ = await_start(std::move(pending));
  ASSERT_TRUE(stream_);
  ASSERT_TRUE(service_.wait_for_cmd("aibot_subscribe", 1));
  auto first = service_.received().front();
  EXPECT_EQ(first.frame["cmd"], "aibot_subscribe");
  // Comparing the dumped text checks the whole body, so an additional field would fail as well.
  EXPECT_EQ(first.frame["body"].dump(), R"({"bot_id":"b1","secret":"s1"})");
  EXPECT_TRUE(std::regex_match(first.frame["headers"]["req_id"].get<std::string>(),
                               std::regex("^aibot_subscribe_[0-9]+_[a-z0-9]{8}$")));
  ASSERT_TRUE(wait_for_state(shared::ChannelState::Connected));
  service_.drop();
  ASSERT_TRUE(service_.wait_for_cmd("aibot_subscribe", 2, 30s));
  service_.drop();
  ASSERT_TRUE(service_.wait_for_cmd("aibot_subscribe", 3, 30s));
  auto subscribes = service_.received_with_cmd("aibot_subscribe");
  // The delay grows from 1 s after the first drop to 2 s after the second. Only lower bounds are
  // checked, since a slow machine can add to either.
  EXPECT_GE(subscribes[1].at - subscribes[0].at, 1s);
  EXPECT_GE(subscribes[2].at - subscribes[1].at, 2s);
  EXPECT_TRUE(wait_for_state(shared::ChannelState::Reconnecting, "reconnecting attempt 1"));
  EXPECT_EQ(states().front(), State(shared::ChannelState::Connecting, std::nullopt));
}

TEST_F(WecomConnector, ARefusedSubscriptionIsLoggedAndReportedAsAConfigurationError) {
  testing::ProcessLog log("app_lib::connector::im::wecom");
  service_.set_subscribe_reply(Fixture::SubscribeReply::Refuse, 40001, "bad");
  auto& stream = start();
  ASSERT_TRUE(wait_for_state(shared::ChannelState::ConfigError, "auth failed: code=40001 msg=bad"));
  EXPECT_EQ(log.messages_with("[wecom-b1] auth failed code=40001 msg=bad").size(), 1u);
  // Five refusals in all end the supervisor; the card then says why.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(backoff(), 1s);
  // The error text is needed here, as the first refusal already left a ConfigError in the history.
  ASSERT_TRUE(wait_for_state(shared::ChannelState::ConfigError, "auth failure exhausted"));
  EXPECT_FALSE(next_message(stream));  // the loop ended and closed the stream
}

TEST_F(WecomConnector, RepliesToOneCallbackGoOneAfterAnotherAndLateOnesAsActiveMessages) {
  // Keeps "one" pending until the test acks it, so "two" has to queue behind it.
  service_.set_auto_ack(false);
  auto& stream = connected_with_callback();
  auto one = std::async(std::launch::async, [&] { return send("conv1", "u1", shared::outbound::Markdown{"one"}); });
  ASSERT_TRUE(service_.wait_for_cmd("aibot_respond_msg", 1));
  auto two = std::async(std::launch::async, [&] { return send("conv1", "u1", shared::outbound::Text{"two"}); });
  service_.push_message_callback("cb-other",
                                 test::wecom_callback_body("m2", "u2", "text", {{"content", "x"}}));
  ASSERT_TRUE(next_message(stream));  // a round trip through the session after "two" was handed over
  service_.ack("cb1");
  EXPECT_TRUE(one.get());
  ASSERT_TRUE(service_.wait_for_cmd("aibot_respond_msg", 2));
  auto replies = service_.received_with_cmd("aibot_respond_msg");
  EXPECT_EQ(contents("aibot_respond_msg"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(replies[0].frame["headers"]["req_id"], "cb1");
  EXPECT_EQ(replies[1].frame["headers"]["req_id"], "cb1");
  // The second reply arrived no earlier than the ack of the first, so the two were never in flight
  // together under one req_id.
  EXPECT_GE(replies[1].at, *service_.acked_at("cb1"));
  // "two" reached the service while auto-ack was off, so it still needs its ack by hand; the
  // switch serves the later sends.
  service_.set_auto_ack(true);
  service_.ack("cb1");
  EXPECT_TRUE(two.get());

  // Moves past the reply window of "cb1", so the next send can no longer use its req_id.
  clock_.advance(301s);
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::Markdown{"late"}));
  auto active = service_.received_with_cmd("aibot_send_msg");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].frame["body"]["chatid"], "u1");
  EXPECT_EQ(active[0].frame["body"]["markdown"]["content"], "late");
  EXPECT_TRUE(std::regex_match(active[0].frame["headers"]["req_id"].get<std::string>(),
                               std::regex("^aibot_send_msg_[0-9]+_[a-z0-9]{8}$")));
}

// A reply that names the message it answers carries that message's callback req_id, also when a later
// message of the chat came meanwhile; a callback of an earlier life, or one past the reply window, cannot be
// answered, so the reply goes as an active message to the chat.
TEST_F(WecomConnector, AReplyCarriesTheReqIdOfTheCallbackItAnswers) {
  auto& stream = connected_with_callback();
  service_.push_message_callback("cb2", test::wecom_callback_body("m2", "u1", "text", {{"content", "again"}}));
  auto second = next_message(stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->extra2, "cb2") << "the message does not name its callback";
  auto reply = [&](std::optional<std::string> to, std::string text) {
    runtime::events::ImReplyTarget target{"conv1", "u1", std::move(to)};
    return run(connector_->send(std::move(target), shared::outbound::Markdown{std::move(text)}));
  };
  EXPECT_TRUE(reply("cb1", "to the first"));
  // With no callback named, the reply takes the latest one of the chat, "cb2".
  EXPECT_TRUE(reply(std::nullopt, "to the chat"));
  // An unknown callback does not fall back to "cb2", although that one is still open.
  EXPECT_TRUE(reply("cb-of-an-earlier-life", "to no callback"));
  clock_.advance(301s);
  EXPECT_TRUE(reply("cb2", "too late"));
  std::vector<std::pair<std::string, std::string>> sent;  // req_id or chat, content
  // Walks all frames in order of arrival, so the order between replies and active messages is
  // checked too. The is_object test comes first because value() throws on JSON that is not an
  // object.
  for (const auto& r : service_.received()) {
    const std::string cmd = r.frame.is_object() ? r.frame.value("cmd", "") : "";
    if (cmd == "aibot_respond_msg")
      sent.emplace_back(r.frame["headers"]["req_id"], r.frame["body"]["markdown"]["content"]);
    if (cmd == "aibot_send_msg")
      sent.emplace_back("chat " + r.frame["body"]["chatid"].get<std::string>(), r.frame["body"]["markdown"]["content"]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cb1", "to the first"}, {"cb2", "to the chat"}, {"chat u1", "to no callback"}, {"chat u1", "too late"}};
  EXPECT_EQ(sent, expected);
}

TEST_F(WecomConnector, AStreamedAnswerIsSentOnceWhenCompleteWithOneThinkingNoticeWhenLong) {
  connected_with_callback();
  for (const char* chunk : {"a", "b", "c"})
    EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{chunk, false}));
  // Chunks are collected and the final one flushes them: "a", "b", "c" and an empty end give one
  // frame, "abc".
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"", true}));
  EXPECT_EQ(contents("aibot_respond_msg"), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"", true}));  // a second final sends nothing
  EXPECT_EQ(contents("aibot_respond_msg").size(), 1u);

  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"x", false}));
  // 250 s is long enough for the next chunk to trigger the notice, yet within the reply window, so
  // notice and answer both still go out as replies. "z" triggers no second notice.
  clock_.advance(250s);
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"y", false}));
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"z", false}));
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"", true}));
  EXPECT_EQ(contents("aibot_respond_msg"), (std::vector<std::string>{"abc", "🤔 思考中...", "xyz"}));

  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"half", false}));
  // A failure discards the collected "half" and sends the failure text. The final chunk after it
  // finds nothing to send, so the count stays at four: "abc", the notice, "xyz" and the failure.
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardFail{}));
  EXPECT_TRUE(send("conv1", "u1", shared::outbound::AiCardChunk{"", true}));
  EXPECT_EQ(contents("aibot_respond_msg").back(), "❌ 处理失败，请重试");
  EXPECT_EQ(contents("aibot_respond_msg").size(), 4u);
}

TEST_F(WecomConnector, ASendWithoutKeyUsesTheSessionTargetAndFailuresAreTransient) {
  connected_with_callback();
  // Maps the session to "u1", so a send with an empty key finds that chat and its callback "cb1".
  run(connector_->set_session_target("conv1", "u1"));
  EXPECT_TRUE(send("conv1", "", shared::outbound::Markdown{"via table"}));
  auto replies = service_.received_with_cmd("aibot_respond_msg");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].frame["headers"]["req_id"], "cb1");

  EXPECT_TRUE(send("conv9", "", shared::outbound::Markdown{"nowhere"}));  // no entry: an active message, empty chat
  EXPECT_EQ(service_.received_with_cmd("aibot_send_msg").at(0).frame["body"]["chatid"], "");

  // An answer the platform refuses is followed by the failure reply: taken, the chat has been told; refused
  // too, the chat refuses the bot. A refused notice is not replaced by another.
  service_.set_auto_ack(false);
  struct Case {
    shared::OutboundMessage message;
    std::optional<bool> failure_reply_taken;  // none: no failure reply follows
  };
  const std::vector<Case> cases = {{shared::outbound::Markdown{"no"}, true},
                                   {shared::outbound::Markdown{"no"}, false},
                                   {shared::outbound::Text{"a notice"}, std::nullopt}};
  for (const Case& c : cases) {
    // Recorded frames pile up over the cases, so each case counts from where the last one ended.
    const std::size_t before = service_.received_with_cmd("aibot_respond_msg").size();
    auto refused = std::async(std::launch::async, [&] { return send("conv1", "u1", c.message); });
    ASSERT_TRUE(service_.wait_for_cmd("aibot_respond_msg", before + 1));
    service_.ack("cb1", 40001, "denied");
    if (c.failure_reply_taken) {
      ASSERT_TRUE(service_.wait_for_cmd("aibot_respond_msg", before + 2));
      EXPECT_EQ(contents("aibot_respond_msg").back(), wecom::kWecomFailureReply);
      if (*c.failure_reply_taken)
        service_.ack("cb1");
      else
        service_.ack("cb1", 40001, "denied");
    }
    auto failed = refused.get();
    ASSERT_FALSE(failed);
    auto expected = shared::ConnectorError::transient("errcode=40001 errmsg=denied");
    // Taken gives told and not refusing; refused, or no failure reply at all, gives not told and
    // refusing.
    expected.chat_told = c.failure_reply_taken.value_or(false);
    expected.chat_refuses = !c.failure_reply_taken.value_or(false);
    expected.outcome = shared::ConnectorError::Outcome::Refused;
    EXPECT_EQ(failed.error(), expected);
    EXPECT_EQ(service_.received_with_cmd("aibot_respond_msg").size(),
              before + (c.failure_reply_taken ? 2 : 1));
  }
}

TEST_F(WecomConnector, ADisconnectEventNeedsReauthAndEndsTheStream) {
  auto& stream = start();
  ASSERT_TRUE(wait_for_state(shared::ChannelState::Connected));
  service_.push_disconnected_event("d1");
  ASSERT_TRUE(wait_for_state(shared::ChannelState::NeedsReauth, "server disconnected_event"));
  // Returns only once the stream has ended, so the connection count below is read after the loop
  // is over: one connection means no reconnect, unlike after a drop.
  EXPECT_FALSE(next_message(stream));
  EXPECT_EQ(service_.connections(), 1);
}

TEST_F(WecomConnector, SlotsOtherThanStartAndSend) {
  EXPECT_EQ(connector_->platform(), connector::im::wecom::kWecomPlatform);
  EXPECT_EQ(connector_->capabilities(),
            (shared::ImConnectorCapabilities{.formats_markdown = true,
                                             .receives_files = true,
                                             .group_chats = true,
                                             .private_chats = true,
                                             .sign_in = shared::ImSignIn::BotToken}));
  // The connector was never started here; stopping it still succeeds, while sending fails for want
  // of a running client.
  EXPECT_TRUE(run(connector_->stop()));
  EXPECT_EQ(run(connector_->begin_registration()).error(),
            shared::ConnectorError::not_supported("begin_registration"));
  EXPECT_EQ(run(connector_->poll_registration("x")).error(),
            shared::ConnectorError::not_supported("poll_registration"));
  auto gone = run(connector_->send(runtime::events::ImReplyTarget{"s", "u"}, shared::outbound::Markdown{"x"}));
  auto unsent = shared::ConnectorError::transient("aibot client not running");
  unsent.outcome = shared::ConnectorError::Outcome::Refused;  // no connection took it: nothing shows
  EXPECT_EQ(gone.error(), unsent);
}

}  // namespace
}  // namespace tarvo::connector::im::wecom_test
