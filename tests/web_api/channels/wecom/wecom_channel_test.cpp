// The WeCom channel in the web API against the loopback AI-bot service and the run road: the
// configuration route stores the bot encrypted and subscribes once; a group callback becomes one turn
// answered once on the callback's req_id; overlapping enables leave one connection, which comes back after
// the service drops it.
#include <gtest/gtest.h>

#include "common/json.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/wecom/stored_config.h"
#include "storage/crypto.h"
#include "support/im/wecom_aibot_fixture.h"
#include "support/im/wecom_registration_fixture.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/wecom/wecom_channel.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace im = connector::im;
using im::shared::ChannelState;
using runtime::events::ImPlatform;
using tarvo::test::wait_until;

// Runs the WeCom channel in an in-process server wired to two loopback services, one for bot
// messages and one for QR registration. The harness puts in their addresses and a storage key
// before a test saves the bot, because saving already opens the connection. Tests then act mostly
// through HTTP routes and pushed callbacks, and judge by the frames the service received, the
// files on disk and the turns that ran. Frames arrive in their own time, so a test waits for one
// before it counts. A turn's answer is looked up by conversation id in turns().results, which is
// written under the turns' mutex.
class WecomHarness {
 public:
  WecomHarness() {
    service.set_auto_ack(true);
    wecom_channel_slots(*h.api()).aibot_ws_url = service.url();
    wecom_channel_slots(*h.api()).registration_base_url = registration.base_url();
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    core(*h.api()).boot.master_key = std::make_shared<const storage::SecureStorage>(key);
  }
  // The destructor's body runs while every member is still alive, so the channel is stopped before
  // the server and the loopback services go.
  ~WecomHarness() { run_void(stop_platform_channel(h.api(), connector::im::wecom::kWecomPlatform)); }
  // Wraps a task without a result in one that returns a bool, so that run has a value to hand
  // back. The task is passed as a parameter, not captured: a parameter is moved into the
  // coroutine's own frame and lives as long as it does.
  void run_void(async::Task<void> task) {
    (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  std::filesystem::path channels() const { return im_channels_context(*h.api())->channels_dir; }
  std::filesystem::path config_file() const {
    return im::shared::channel_config_path(channels(), connector::im::wecom::kWecomPlatform);
  }
  net::HttpResponse configure(const std::string& body) {
    return h.post_json("/api/v1/channels/wecom/config", body);
  }

  tarvo::test::WecomAibotFixture service;  // outlives the harness: the connection closes while it stops
  tarvo::test::WecomRegistrationFixture registration;
  runs_test::RunsHarness h;
};

// An empty fixture with aliases: the suites below get their own names in the test output but share
// one setup.
class WecomConfigRoute : public tarvo::testing::FreshHomeTest {};
using WecomInbound = WecomConfigRoute;
using WecomLifecycle = WecomConfigRoute;
using WecomQrPoll = WecomConfigRoute;

TEST_F(WecomConfigRoute, StoresEncryptedStartsAndSubscribesOnce) {
  WecomHarness w;
  // A bot id of blanks counts as missing, and the refusal comes before anything is written.
  auto blank = w.configure(R"({"botId":"  ","secret":"s"})");
  EXPECT_EQ(blank.head.status, 422);
  EXPECT_EQ(nlohmann::json::parse(blank.body)["error"], "bot_id is required");
  EXPECT_FALSE(std::filesystem::exists(w.config_file()));

  // The values are trimmed before they are used: " b1 " is shown as b1, " s3cret " is sent as
  // s3cret, and a display name of blanks is left out of the file altogether.
  auto got = w.configure(R"({"botId":" b1 ","secret":" s3cret ","displayName":"  "})");
  ASSERT_EQ(got.head.status, 200) << got.body;
  const auto view = nlohmann::json::parse(got.body);
  EXPECT_EQ(view["config"]["appKey"], "b1");
  EXPECT_EQ(view["config"]["source"], "WECOM_AIBOT_MANUAL");
  const std::string stored = tarvo::testing::read_text_file(w.config_file());
  EXPECT_NE(stored.find("secureStorage"), std::string::npos);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(stored.find("displayName"), std::string::npos);
  ASSERT_TRUE(w.service.wait_for_cmd("aibot_subscribe", 1));
  const auto subscribes = w.service.received_with_cmd("aibot_subscribe");
  ASSERT_EQ(subscribes.size(), 1u);
  EXPECT_EQ(subscribes[0].frame["body"], (nlohmann::json{{"bot_id", "b1"}, {"secret", "s3cret"}}));

  // Saved again: createdAt stays, the blank bot id still changes nothing.
  const auto created = (*im::wecom::load_wecom_stored_config(w.channels()))->metadata.created_at;
  ASSERT_EQ(w.configure(R"({"botId":"b1","secret":"s2","displayName":" Bot "})").head.status, 200);
  auto again = *im::wecom::load_wecom_stored_config(w.channels());
  EXPECT_EQ(again->metadata.created_at, created);
  EXPECT_EQ(again->display_name, "Bot");
  // A blank secret is refused as well. Comparing the whole file before and after shows that the
  // refused save did not touch the stored bot.
  const std::string before = tarvo::testing::read_text_file(w.config_file());
  EXPECT_EQ(w.configure(R"({"botId":"b1","secret":" "})").head.status, 422);
  EXPECT_EQ(tarvo::testing::read_text_file(w.config_file()), before);
}

TEST_F(WecomInbound, AGroupCallbackIsOneTurnAnsweredOnItsReqId) {
  WecomHarness w;
  im::shared::SessionsState seeded;
  seeded.path = im::shared::im_sessions_path(w.channels(), connector::im::wecom::kWecomPlatform);
  // The key reads group, bot id, chat id. It is on disk before the bot is saved, so the channel
  // starts with chat g1 already tied to conversation c9.
  seeded.insert("group:b1:g1", "c9");
  ASSERT_TRUE(im::shared::save_sessions_state(seeded));
  {
    std::lock_guard lock(w.h.turns().mutex);
    w.h.turns().results["c9"] = "the answer";
  }
  // Subscribed before the channel starts, so that no event of the turns below can be missed; they
  // are read further down.
  auto events = core(*w.h.api()).host_events.subscribe();
  ASSERT_EQ(w.configure(R"({"botId":"b1","secret":"s"})").head.status, 200);
  ASSERT_TRUE(w.service.wait_for_cmd("aibot_subscribe", 1));
  w.service.push_message_callback(
      "cb-7", tarvo::test::wecom_callback_body("m1", "u1", "text", {{"content", "hi"}}, "g1"));
  // This chat has no stored session, so it gets a new conversation, for which no answer was set.
  w.service.push_message_callback(
      "cb-8", tarvo::test::wecom_callback_body("m2", "u2", "text", {{"content", "new"}}, "group-two-long"));
  ASSERT_TRUE(w.service.wait_for_cmd("aibot_respond_msg", 1));
  // The first reply may arrive while the other turn is still to come; both must have run before
  // the replies are counted.
  ASSERT_TRUE(wait_until([&] { return w.h.turns().count() == 2; }));
  const auto replies = w.service.received_with_cmd("aibot_respond_msg");
  ASSERT_EQ(replies.size(), 1u);  // the second chat's answer is blank: nothing sent
  EXPECT_EQ(replies[0].frame["headers"]["req_id"], "cb-7");
  EXPECT_NE(replies[0].text.find("the answer"), std::string::npos);
  const auto sessions = *parse_json(tarvo::testing::read_text_file(seeded.path));
  EXPECT_EQ(sessions["sessions"]["group:b1:g1"], "c9");
  EXPECT_TRUE(sessions["sessions"].contains("group:b1:group-two-long"));
  bool announced = false;
  // Reads until nothing is waiting and skips other events. If several messages of c9 were
  // announced, the last one decides.
  while (auto got = events.try_recv())
    if (got->kind == HostEventRecv::Kind::event && got->event->name == "channel:message" &&
        got->event->payload["sessionId"] == "c9")
      announced = got->event->payload["platform"] == "wecom";
  EXPECT_TRUE(announced);
  // A prompt of the chat's conversation goes to the chat; one of a conversation WeCom does not know does not.
  auto subscribers = agent_slots(*w.h.api()).channel_subscribers.at(connector::im::wecom::kWecomPlatform);
  auto sender = subscribers->sender_for("c9");
  ASSERT_TRUE(sender);
  // The prompt that must not arrive is queued first. Once the later Bash prompt has reached the
  // chat, the missing Write prompt was held back and is not just late.
  ASSERT_TRUE(
      sender->try_send(HostEvent{"permission:ask", {{"conversationId", "other"}, {"toolName", "Write"}}}));
  ASSERT_TRUE(
      sender->try_send(HostEvent{"permission:ask", {{"conversationId", "c9"}, {"toolName", "Bash"}}}));
  auto prompted = [&](const std::string& tool) {
    for (const auto& f : w.service.received())
      if (f.text.find(tool) != std::string::npos && f.text.find("aibot_") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return prompted("Bash"); })) << "the prompt never reached the chat";
  EXPECT_FALSE(prompted("Write"));

  auto list = channel_slots(*w.h.api()).conversations.at(connector::im::wecom::kWecomPlatform)->snapshot();
  bool titled = false;
  // The title takes the first eight characters of the chat id: group-two-long becomes group-tw.
  for (const auto& entry : *list) titled = titled || entry.display_name == "企微群 group-tw";
  EXPECT_TRUE(titled);
}

TEST_F(WecomLifecycle, OverlappingEnablesLeaveOneConnectionThatComesBack) {
  WecomHarness w;
  // Starting without a stored bot is an error, and the snapshot keeps the reason as ConfigError.
  auto missing = w.h.server().run(start_platform_channel(w.h.api(), connector::im::wecom::kWecomPlatform));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Wecom channel is not configured");
  EXPECT_EQ(channel_runtime_snapshot(*w.h.api(), connector::im::wecom::kWecomPlatform).connection,
            ChannelState::ConfigError);

  ASSERT_EQ(w.configure(R"({"botId":"b1","secret":"s"})").head.status, 200);
  ASSERT_TRUE(w.service.wait_for_cmd("aibot_subscribe", 1));
  // Each enable stops the running connection and opens its own; one of them may be stopped before it
  // subscribed. What stays is one open connection.
  auto enable = [&] {
    return w.h.server()
        .send(net::HttpRequest::patch(w.h.server().url("/api/v1/channels/wecom/enabled"))
                  .json(R"({"enabled":true})"))
        .head.status;
  };
  int other_status = 0;
  // Two enables run at the same time, one on this thread. other_status is read only after the
  // join, which makes the other thread's write visible here.
  std::thread other([&] { other_status = enable(); });
  EXPECT_EQ(enable(), 200);
  other.join();
  EXPECT_EQ(other_status, 200);
  // Both enables have returned by now; waiting for Connected lets the counts below describe the
  // settled state.
  ASSERT_TRUE(wait_until([&] {
    return channel_runtime_snapshot(*w.h.api(), connector::im::wecom::kWecomPlatform).connection ==
           ChannelState::Connected;
  }));
  const std::size_t subscribed = w.service.received_with_cmd("aibot_subscribe").size();
  const int latest = w.service.connections();
  // Connections are numbered from 1. With latest at 3, for example, 1 and 2 must be closed and 3
  // is the one that stays.
  for (int c = 1; c < latest; ++c)
    EXPECT_TRUE(w.service.wait_for_close(c)) << c;  // every earlier one is closed
  // Both counts only grow, so a connection above latest and one more subscription prove a real
  // reconnect rather than a leftover of the enables.
  w.service.drop();
  ASSERT_TRUE(wait_until([&] { return w.service.connections() > latest; })) << "no reconnect after the drop";
  ASSERT_TRUE(w.service.wait_for_cmd("aibot_subscribe", subscribed + 1));
}

TEST_F(WecomQrPoll, ScanRoutesThroughTheServer) {
  WecomHarness w;
  auto begun = w.h.post_json("/api/v1/channels/wecom/registration/scan", "");
  ASSERT_EQ(begun.head.status, 200) << begun.body;
  EXPECT_EQ(nlohmann::json::parse(begun.body)["source"], "WECOM_QR_SCAN");
  auto general = w.h.post_json("/api/v1/channels/wecom/registration", "");
  ASSERT_EQ(general.head.status, 200) << general.body;
  EXPECT_EQ(nlohmann::json::parse(general.body)["scode"], "sc-1");

  w.registration.push_query(200, R"({"data":{"status":"success","bot_info":{"botid":"b","secret":"s"}}})");
  // The space in the code must reach the service as a%20b, neither bare nor escaped twice as
  // a%2520b.
  auto success = w.h.post_json("/api/v1/channels/wecom/registration/scan/a%20b/poll", "");
  ASSERT_EQ(success.head.status, 200) << success.body;
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(success.body, R"({"state":"success","botId":"b","secret":"s"})");
  EXPECT_EQ(w.registration.requests().back().query, "scode=a%20b");
  // A failing service is not an error to the page: the route still answers 200 with "waiting", so
  // the page can poll again.
  w.registration.push_query(500, "down");
  auto waiting = w.h.post_json("/api/v1/channels/wecom/registration/scan/a%20b/poll", "");
  ASSERT_EQ(waiting.head.status, 200);
  EXPECT_EQ(nlohmann::json::parse(waiting.body)["state"], "waiting");
}

// The channel switched off and on, or its bot saved again, while a turn runs: the turn answers through the
// connection that runs now (the one the message came in on is gone), nothing stays on file, and the chat's
// next message is answered as usual.
// One fixture for the suite across its files (every platform's rows).
using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, WecomTurnIsAnsweredThroughTheConnectionThatRunsAfterTheSwitch) {
  WecomHarness w;
  im::shared::SessionsState seeded;
  seeded.path = im::shared::im_sessions_path(w.channels(), connector::im::wecom::kWecomPlatform);
  seeded.insert("group:b1:g1", "c9");
  ASSERT_TRUE(im::shared::save_sessions_state(seeded));
  ASSERT_EQ(w.configure(R"({"botId":"b1","secret":"s"})").head.status, 200);
  ASSERT_TRUE(w.service.wait_for_cmd("aibot_subscribe", 1));
  // A failed ASSERT in a lambda leaves only the lambda, which is why the rows' actions are later
  // run under ASSERT_NO_FATAL_FAILURE.
  auto set_enabled = [&](bool enabled) {
    auto request = net::HttpRequest::patch(w.h.server().url("/api/v1/channels/wecom/enabled"));
    request.json(nlohmann::json{{"enabled", enabled}}.dump());
    auto r = w.h.server().send(std::move(request));
    ASSERT_EQ(r.head.status, 200) << r.body;
  };
  // Counts instead of answering yes or no, so that a second copy of an answer shows. The aibot_
  // test limits it to frames that carry a bot command.
  auto frames_with = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& f : w.service.received())
      if (f.text.find(text) != std::string::npos && f.text.find("aibot_") != std::string::npos) ++n;
    return n;
  };
  auto pending_text = [&] {
    return tarvo::testing::read_text_file(w.h.conversations_dir() / "c9" / "pending.json");
  };
  struct Row {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Row> rows = {
      {"switched off and on",
       [&] {
         set_enabled(false);
         set_enabled(true);
       }},
      {"its bot saved again",
       [&] { ASSERT_EQ(w.configure(R"({"botId":"b1","secret":"s"})").head.status, 200); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Frames pile up across the rows, so each row needs its own texts. "next-answer-0" contains
    // "answer-0", so the single-answer check has to come before the next message is sent.
    const std::string answer = "answer-" + std::to_string(n);
    const std::string next = "next-answer-" + std::to_string(n);
    const int subscribed = static_cast<int>(w.service.received_with_cmd("aibot_subscribe").size());
    // Held before the message is pushed, so the turn cannot finish before the row's action has
    // taken its connection away.
    auto gate = w.h.turns().hold("c9");
    {
      std::lock_guard lock(w.h.turns().mutex);
      w.h.turns().results["c9"] = answer;
    }
    const std::size_t ran = w.h.turns().count();
    w.service.push_message_callback(
        "cb-" + std::to_string(n),
        tarvo::test::wecom_callback_body("m" + std::to_string(n), "u1", "text", {{"content", "hi"}}, "g1"));
    // The count goes up when a turn starts, not when it ends: the turn is still held here.
    ASSERT_TRUE(wait_until([&] { return w.h.turns().count() == ran + 1; })) << "the turn never ran";
    ASSERT_NO_FATAL_FAILURE(row.act());
    // Subscriptions are counted from the start of the test, so one more than before the action
    // means the new connection is up. Only then is the turn released, which leaves the answer no
    // other way to the chat.
    ASSERT_TRUE(w.service.wait_for_cmd("aibot_subscribe", static_cast<std::size_t>(subscribed) + 1))
        << "the channel did not come back";
    w.h.turns().release("c9");
    ASSERT_TRUE(wait_until([&] { return frames_with(answer) >= 1; })) << "the answer never reached the chat";
    ASSERT_TRUE(w.h.im_turns_let_go());
    // An entry with im-run- in pending.json is a message still waiting on file; after the turn has
    // let go, none may remain.
    ASSERT_TRUE(wait_until([&] { return pending_text().find("im-run-") == std::string::npos; }))
        << "the message stayed on file: " << pending_text();
    // Checked after the turn is over, when a repeated answer would already have been sent.
    EXPECT_EQ(frames_with(answer), 1u) << "answered more than once";
    EXPECT_EQ(frames_with("服务重启"), 0u) << "told of a restart that never was";

    {
      std::lock_guard lock(w.h.turns().mutex);
      w.h.turns().results["c9"] = next;
    }
    w.service.push_message_callback("cb-next-" + std::to_string(n),
                                    tarvo::test::wecom_callback_body("mn" + std::to_string(n), "u1", "text",
                                                                     {{"content", "again"}}, "g1"));
    ASSERT_TRUE(wait_until([&] { return frames_with(next) >= 1; })) << "the next message was not answered";
    // Wait for this turn to end as well, since the next row holds the same conversation, c9,
    // again.
    ASSERT_TRUE(w.h.im_turns_let_go());
    ++n;
  }
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
