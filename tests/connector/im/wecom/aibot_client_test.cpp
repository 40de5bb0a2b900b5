#include "connector/im/wecom/aibot_client.h"

#include <future>
#include <regex>

#include "support/child_process.h"
#include "tarvo_build_paths.h"

#include "common/async/oneshot.h"
#include "connector/im/wecom/wecom_test_support.h"
#include "support/log_capture.h"

namespace tarvo::connector::im::wecom_test {
namespace {

using namespace std::chrono_literals;
using Fixture = test::WecomAibotFixture;

class WecomAibotSession : public WecomTest {
 protected:
  // Runs one session in the background; the end arrives through the future.
  std::future<SessionEnd> start_session() {
    auto promise = std::make_shared<std::promise<SessionEnd>>();
    auto future = promise->get_future();
    auto body = [](std::shared_ptr<AibotClient> client, async::Sender<AibotEvent> events, CancelToken cancel,
                   std::shared_ptr<std::promise<SessionEnd>> promise) -> async::Task<void> {
      promise->set_value(co_await wecom_aibot_run_session(client, events, cancel));
    };
    spawn(body(client_, events_tx_, cancel_, promise));
    return future;
  }
  static bool ended_within(std::future<SessionEnd>& end, std::chrono::seconds limit = 15s) {
    return end.wait_for(limit) == std::future_status::ready;
  }
  // A request put straight into the session's queue, in the order of the calls.
  async::OneshotReceiver<Status> queue_request(std::string req_id, WsCmd cmd, std::string text) {
    auto [tx, rx] = async::make_oneshot<Status>();
    auto queued = client_->outbound->try_send(
        OutboundRequest{std::move(req_id), cmd, respond_markdown_body(text), std::move(tx)});
    EXPECT_TRUE(queued.has_value());
    return std::move(rx);
  }
  Status ack_of(async::OneshotReceiver<Status>& rx) {
    auto got = run(rx.receive());
    if (!got) return tl::unexpected(got.error());
    return *got;
  }
  void connect_and_subscribe() {
    ASSERT_TRUE(next_event_of<aibot_event::Connected>());
    ASSERT_TRUE(test::wait_until([&] { return client_->outbound.has_value(); }));
  }
};

TEST_F(WecomAibotSession, SubscribesWithTheCredentialsAndPingsOnlyAfterTheAcknowledgement) {
  service_.set_subscribe_reply(Fixture::SubscribeReply::Silent);
  auto end = start_session();
  ASSERT_TRUE(service_.wait_for_cmd("aibot_subscribe", 1));
  auto subscribe = service_.received().front().frame;
  EXPECT_EQ(subscribe["body"].dump(), R"({"bot_id":"b1","secret":"s1"})");
  EXPECT_TRUE(std::regex_match(subscribe["headers"]["req_id"].get<std::string>(),
                               std::regex("^aibot_subscribe_[0-9]+_[a-z0-9]{8}$")));
  // Four heartbeat periods without an acknowledgement: no ping, and the session stays.
  for (int i = 0; i < 4; ++i) advance_to_next_sleep();
  ASSERT_TRUE(test::wait_until([&] { return client_->outbound.has_value(); }));
  auto ack = queue_request("r1", WsCmd::AibotSendMsg, "after");
  ASSERT_TRUE(service_.wait_for_cmd("aibot_send_msg", 1));
  EXPECT_TRUE(service_.received_with_cmd("ping").empty());
  EXPECT_NE(end.wait_for(0s), std::future_status::ready);
}

// The fixture is held to the platform's own AI-bot client: it subscribes, takes a text message and answers
// it; ours then passes the same exchange with the same frames.
TEST_F(WecomAibotSession, PlatformClientAndOursPassTheSameExchange) {
#ifndef TARVO_TEST_WECOM_NPM
  GTEST_SKIP() << "built without the npm WeCom client";
#else
  service_.set_auto_ack(true);
  tarvo::testing::ChildRun child;
  child.args = {std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/im/wecom/aibot_probe.mjs",
                (tarvo::testing::built_program("test-wecom-npm") / "node_modules").string(),
                service_.url(),
                "b1",
                "s1",
                "hello back"};
  child.timeout = 60s;
  auto ran =
      std::async(std::launch::async, [&] { return tarvo::testing::run_child("/usr/bin/node", child); });
  if (!service_.wait_for_cmd("aibot_subscribe", 1)) {
    auto failed = ran.get();
    FAIL() << "the client did not subscribe: " << failed.err << failed.out;
  }
  service_.push_message_callback("cb-1", test::wecom_callback_body("m1", "u", "text", {{"content", "hi"}}));
  ASSERT_TRUE(service_.wait_for_cmd("aibot_respond_msg", 1));
  auto result = ran.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto printed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_EQ(printed["reqId"], "cb-1") << result.out;
  EXPECT_EQ(printed["text"], "hi") << result.out;
  const auto their_subscribe = service_.received_with_cmd("aibot_subscribe").at(0).frame;
  const auto their_reply = service_.received_with_cmd("aibot_respond_msg").at(0).frame;

  auto end = start_session();
  connect_and_subscribe();
  service_.push_message_callback("cb-2", test::wecom_callback_body("m2", "u", "text", {{"content", "hi"}}));
  auto callback = next_event_of<aibot_event::Frame>();
  ASSERT_TRUE(callback);
  auto ack = queue_request("cb-2", WsCmd::AibotRespondMsg, "hello back");
  ASSERT_TRUE(ack_of(ack));
  const auto our_subscribe = service_.received_with_cmd("aibot_subscribe").at(1).frame;
  const auto our_reply = service_.received_with_cmd("aibot_respond_msg").at(1).frame;
  EXPECT_EQ(our_subscribe["cmd"], their_subscribe["cmd"]);
  for (const char* member : {"bot_id", "secret"})
    EXPECT_EQ(our_subscribe["body"][member], their_subscribe["body"][member]) << member;
  EXPECT_EQ(their_reply["headers"]["req_id"], "cb-1");
  EXPECT_EQ(our_reply["headers"]["req_id"], "cb-2");
  EXPECT_EQ(our_reply["cmd"], their_reply["cmd"]);
  EXPECT_EQ(our_reply["body"], their_reply["body"]);
#endif
}

TEST_F(WecomAibotSession, UnansweredPingsEndTheSessionNinetySecondsAfterTheFirst) {
  service_.set_answer_pings(false);
  auto end = start_session();
  connect_and_subscribe();
  auto first_ping_at = clock_.now();
  for (std::size_t ping = 1; ping <= 3; ++ping) {
    advance_to_next_sleep();
    if (ping == 1) first_ping_at = clock_.now();
    ASSERT_TRUE(service_.wait_for_cmd("ping", ping));
  }
  advance_to_next_sleep();
  ASSERT_TRUE(ended_within(end));
  auto ended = end.get();
  ASSERT_TRUE(std::holds_alternative<session_end::Dropped>(ended.kind));
  EXPECT_EQ(std::get<session_end::Dropped>(ended.kind).reason, "heartbeat timeout");
  EXPECT_EQ(clock_.now() - first_ping_at, 90s);
  EXPECT_EQ(service_.received_with_cmd("ping").size(), 3u);
  EXPECT_FALSE(client_->outbound.has_value());
}

TEST_F(WecomAibotSession, AnAnswerToAReplacedPingResetsNothing) {
  service_.set_answer_pings(false);
  auto end = start_session();
  connect_and_subscribe();
  advance_to_next_sleep();
  ASSERT_TRUE(service_.wait_for_cmd("ping", 1));
  advance_to_next_sleep();
  ASSERT_TRUE(service_.wait_for_cmd("ping", 2));
  // The answer to the first ping, then a callback to know the session has read it.
  service_.ack(service_.received_with_cmd("ping")[0].frame["headers"]["req_id"]);
  service_.push_message_callback("cb", test::wecom_callback_body("m", "u", "text", {{"content", "x"}}));
  ASSERT_TRUE(next_event_of<aibot_event::Frame>());
  advance_to_next_sleep();
  ASSERT_TRUE(service_.wait_for_cmd("ping", 3));
  advance_to_next_sleep();
  ASSERT_TRUE(ended_within(end));
}

TEST_F(WecomAibotSession, RequestsOfOneReqIdWaitForTheAcknowledgementOfTheOneBefore) {
  service_.set_auto_ack(false);
  auto end = start_session();
  connect_and_subscribe();
  auto first = queue_request("x", WsCmd::AibotRespondMsg, "one");
  auto second = queue_request("x", WsCmd::AibotRespondMsg, "two");
  auto other = queue_request("y", WsCmd::AibotSendMsg, "three");
  ASSERT_TRUE(service_.wait_for_cmd("aibot_send_msg", 1));
  // Writes keep their order on the connection: "y" came after the queued "x" was held back.
  auto frames = service_.received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].frame["body"]["markdown"]["content"], "one");
  EXPECT_EQ(frames[2].frame["body"]["markdown"]["content"], "three");
  service_.ack("x");
  EXPECT_TRUE(ack_of(first));
  ASSERT_TRUE(service_.wait_for_cmd("aibot_respond_msg", 2));
  EXPECT_EQ(service_.received_with_cmd("aibot_respond_msg")[1].frame["body"]["markdown"]["content"], "two");
  EXPECT_EQ(service_.received_with_cmd("aibot_respond_msg")[1].frame["headers"]["req_id"], "x");
  service_.ack("x", 40001, "nope");
  service_.ack("y", 40001);
  auto refused = ack_of(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "errcode=40001 errmsg=nope");
  auto refused_other = ack_of(other);
  ASSERT_FALSE(refused_other);
  EXPECT_EQ(refused_other.error().message(), "errcode=40001 errmsg=");
}

TEST_F(WecomAibotSession, BadFramesAreLoggedAndSkippedAndEventsOtherThanDisconnectArePassedOn) {
  testing::ProcessLog log("app_lib::connector::im::wecom");
  auto end = start_session();
  connect_and_subscribe();
  service_.push_text("not json");
  service_.push_text(R"({"cmd":"aibot_bogus","headers":{"req_id":"1"}})");
  service_.push_text(
      R"({"cmd":"aibot_event_callback","headers":{"req_id":"e1"},"body":{"event":{"eventtype":"enter_chat"}}})");
  service_.push_text(R"({"cmd":"aibot_event_callback","headers":{"req_id":"e2"}})");
  auto first = next_event_of<aibot_event::Frame>();
  auto second = next_event_of<aibot_event::Frame>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->frame.headers.req_id, "e1");
  EXPECT_EQ(second->frame.headers.req_id, "e2");
  auto bad = log.messages_with("[wecom-aibot] bad frame: ");
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_NE(bad[0].find("; text=not json"), std::string::npos) << bad[0];
  EXPECT_NE(bad[1].find("aibot_bogus"), std::string::npos) << bad[1];
  EXPECT_NE(end.wait_for(0s), std::future_status::ready);
}

TEST_F(WecomAibotSession, TheEndsOfASession) {
  struct Case {
    const char* name;
    std::function<void(WecomAibotSession&)> act;
    std::function<void(const SessionEnd&)> check;
  };
  const Case cases[] = {
      {"disconnect event", [](WecomAibotSession& t) { t.service_.push_disconnected_event("d1"); },
       [](const SessionEnd& e) {
         EXPECT_TRUE(std::holds_alternative<session_end::ServerDisconnected>(e.kind));
       }},
      {"drop", [](WecomAibotSession& t) { t.service_.drop(); },
       [](const SessionEnd& e) {
         ASSERT_TRUE(std::holds_alternative<session_end::Dropped>(e.kind));
         EXPECT_EQ(std::get<session_end::Dropped>(e.kind).reason.rfind("ws ", 0), 0u);
       }},
      {"cancel", [](WecomAibotSession& t) { t.cancel_.cancel(); },
       [](const SessionEnd& e) { EXPECT_TRUE(std::holds_alternative<session_end::Cancelled>(e.kind)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_ = CancelToken();
    auto end = start_session();
    connect_and_subscribe();
    c.act(*this);
    ASSERT_TRUE(ended_within(end));
    auto ended = end.get();
    c.check(ended);
    EXPECT_TRUE(ended.subscribed);
    EXPECT_FALSE(client_->outbound.has_value());
    if (std::string(c.name) == "disconnect event") {
      auto event = next_event_of<aibot_event::ServerDisconnected>();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->reason, "server disconnected_event");
    }
  }
}

TEST_F(WecomAibotSession, ARefusedSubscriptionEndsAuthFailedAndAnUnreachableServiceFailed) {
  service_.set_subscribe_reply(Fixture::SubscribeReply::Refuse, 40001, "bad");
  auto end = start_session();
  ASSERT_TRUE(ended_within(end));
  auto ended = end.get();
  ASSERT_TRUE(std::holds_alternative<session_end::AuthFailed>(ended.kind));
  EXPECT_EQ(std::get<session_end::AuthFailed>(ended.kind).errcode, 40001);
  EXPECT_EQ(std::get<session_end::AuthFailed>(ended.kind).errmsg, "bad");

  client_->ws_url = "ws://127.0.0.1:1";
  auto failed = start_session();
  ASSERT_TRUE(ended_within(failed));
  auto f = failed.get();
  ASSERT_TRUE(std::holds_alternative<session_end::Failed>(f.kind));
  EXPECT_EQ(std::get<session_end::Failed>(f.kind).error.message(), "ws connect failed");
}

class WecomRequests : public WecomAibotSession {};

TEST_F(WecomRequests, FailuresOfARequestHaveTheirTexts) {
  auto request = [&](std::string id) {
    return run(aibot_request(client_, std::move(id), WsCmd::AibotSendMsg, {}));
  };
  EXPECT_EQ(request("a").error().message(), "aibot client not running");

  {
    auto [tx, rx] = async::make_channel<OutboundRequest>(1);
    client_->outbound = tx;
  }
  EXPECT_EQ(request("b").error().message(), "aibot client outbound channel closed");
  client_->outbound.reset();

  service_.set_auto_ack(false);
  auto end = start_session();
  connect_and_subscribe();
  auto waiting = std::async(std::launch::async, [&] { return request("late"); });
  ASSERT_TRUE(service_.wait_for_cmd("aibot_send_msg", 1));
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() == 2; }));
  advance_to_next_sleep();  // the heartbeat's 30 s come after the ack deadline's 10 s
  auto late = waiting.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "ack timeout for req_id late");

  auto dropped = std::async(std::launch::async, [&] { return request("gone"); });
  ASSERT_TRUE(service_.wait_for_cmd("aibot_send_msg", 2));
  service_.drop();
  auto gone = dropped.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ack pipe dropped");
}

class WecomSupervisor : public WecomTest {
 protected:
  void start_loop() { spawn(wecom_aibot_reconnect_loop(client_, events_tx_, cancel_)); }
};

// A channel left enabled never stops trying: drops are counted per outage, the back-off grows to its
// longest step and stays there, and the platform is taken up again as soon as it answers.
using ImReconnectForever = WecomSupervisor;

TEST_F(ImReconnectForever, AnUnreachablePlatformIsTriedAtTheLongestStepPastTheOutageCount) {
  client_->ws_url = "ws://127.0.0.1:1";
  start_loop();
  std::vector<async::Duration> waits;
  for (int drop = 1; drop <= 14; ++drop) {
    auto dropped = next_event_of<aibot_event::ConnectionDropped>();
    ASSERT_TRUE(dropped) << "drop " << drop;
    EXPECT_EQ(dropped->reason.rfind("ws connect failed: ", 0), 0u) << dropped->reason;
    waits.push_back(backoff());
    auto again = next_event();
    ASSERT_TRUE(again) << "no reconnect after drop " << drop;
    ASSERT_TRUE(std::holds_alternative<aibot_event::Reconnecting>(*again)) << "drop " << drop;
    EXPECT_EQ(std::get<aibot_event::Reconnecting>(*again).attempt, static_cast<std::uint64_t>(drop));
  }
  std::vector<async::Duration> expected = {2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s, 64s, 64s, 64s, 64s, 64s, 64s};
  EXPECT_EQ(waits, expected);
}

TEST_F(ImReconnectForever, APlatformThatFlapsKeepsTheLongestStepAndIsTakenUpAgainOnceHealthy) {
  start_loop();
  std::vector<async::Duration> waits;
  // Twelve sessions in a row that each drop right after subscribing: one outage, never given up.
  for (int drop = 0; drop < 12; ++drop) {
    ASSERT_TRUE(next_event_of<aibot_event::Connected>()) << "session " << drop;
    service_.drop();
    auto dropped = next_event();
    ASSERT_TRUE(dropped) << "session " << drop;
    ASSERT_TRUE(std::holds_alternative<aibot_event::ConnectionDropped>(*dropped)) << "session " << drop;
    waits.push_back(backoff());
  }
  std::vector<async::Duration> expected = {2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s, 64s, 64s, 64s, 64s};
  EXPECT_EQ(waits, expected);
  // The platform is healthy again: the session holds, and the next drop starts a fresh count.
  ASSERT_TRUE(next_event_of<aibot_event::Connected>());
  advance_to_next_sleep();  // 30 s, ping answered
  ASSERT_TRUE(service_.wait_for_cmd("ping", 1));
  advance_to_next_sleep();  // 60 s
  ASSERT_TRUE(service_.wait_for_cmd("ping", 2));
  service_.drop();
  ASSERT_TRUE(next_event_of<aibot_event::ConnectionDropped>());
  EXPECT_EQ(backoff(), 2s);
  ASSERT_TRUE(next_event_of<aibot_event::Connected>());
  EXPECT_EQ(service_.connections(), 14);
}

TEST_F(WecomSupervisor, AHealthySessionClearsTheDropCount) {
  start_loop();
  std::vector<async::Duration> waits;
  for (int drop = 0; drop < 3; ++drop) {
    ASSERT_TRUE(next_event_of<aibot_event::Connected>());
    service_.drop();
    ASSERT_TRUE(next_event_of<aibot_event::ConnectionDropped>());
    waits.push_back(backoff());
  }
  ASSERT_TRUE(next_event_of<aibot_event::Connected>());
  advance_to_next_sleep();  // 30 s, ping answered
  ASSERT_TRUE(service_.wait_for_cmd("ping", 1));
  advance_to_next_sleep();  // 60 s
  ASSERT_TRUE(service_.wait_for_cmd("ping", 2));
  service_.drop();
  ASSERT_TRUE(next_event_of<aibot_event::ConnectionDropped>());
  waits.push_back(backoff());
  std::vector<async::Duration> expected = {2s, 4s, 8s, 2s};
  EXPECT_EQ(waits, expected);
}

TEST_F(WecomSupervisor, RefusalsWaitOneSecondAndEndAfterFive) {
  service_.set_subscribe_reply(Fixture::SubscribeReply::Refuse, 40001, "bad");
  start_loop();
  for (int refusal = 1; refusal <= 4; ++refusal) {
    auto refused = next_event();
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<aibot_event::AuthFailed>(*refused));  // no Reconnecting before it
    EXPECT_EQ(backoff(), 1s);
  }
  ASSERT_TRUE(next_event_of<aibot_event::AuthFailed>());
  auto exhausted = next_event_of<aibot_event::Exhausted>();
  ASSERT_TRUE(exhausted);
  EXPECT_TRUE(exhausted->auth);
  EXPECT_EQ(exhausted->reason, "auth failure exhausted");
}

TEST_F(WecomSupervisor, CancellationDuringTheBackOffAndADisconnectEventEndTheLoop) {
  client_->ws_url = "ws://127.0.0.1:1";
  start_loop();
  ASSERT_TRUE(next_event_of<aibot_event::ConnectionDropped>());
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() == 1; }));
  cancel_.cancel();
  EXPECT_FALSE(next_event(1s));
  EXPECT_EQ(run(tasks_.back().join()).has_value(), true);

  cancel_ = CancelToken();
  client_->ws_url = service_.url();
  events_ = async::make_channel<AibotEvent>(64);
  start_loop();
  ASSERT_TRUE(next_event_of<aibot_event::Connected>());
  service_.push_disconnected_event("d");
  ASSERT_TRUE(next_event_of<aibot_event::ServerDisconnected>());
  EXPECT_FALSE(next_event(1s));
  EXPECT_EQ(service_.connections(), 1);
}

}  // namespace
}  // namespace tarvo::connector::im::wecom_test
