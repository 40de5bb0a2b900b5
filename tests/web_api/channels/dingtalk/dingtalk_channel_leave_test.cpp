// The real server program with a DingTalk channel on the loopback open platform and stream, in a group
// chat, whose channel leaves a turn while its answer streams into the turn's AI card: switched off and on
// from the Channels page, its app registered again (the credentials saved again), the account signed out
// and in, or the robot removed from the group before its card is delivered or once the card streams.
// Whatever left it, the turn ends at once: the group gets the answer (the card finished with it) or a
// notice that says what happened, never the restart notice; a group the robot has left is told nothing
// (nobody there can be told) and its message is settled, not kept for the next start; nothing stays queued,
// and the group's next message runs and is answered, not turned away busy.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/program_chats.h"
#include "web_api/channels/stored_channel_configs.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kDingtalkGroup = "cidGroupLeave";
constexpr const char* kDingtalkEndWord = "echo-end";

// One DingTalk group on the loopback platform, with the robot in it until a row removes it.
struct DingtalkGroup {
  // A message of the group as the stream delivers it, under fresh frame and message ids.
  std::string frame(const std::string& text) {
    ++pushed;
    const std::string n = std::to_string(pushed);
    const json data = {{"msgtype", "text"},
                       {"text", {{"content", text}}},
                       {"msgId", "leave-m" + n},
                       {"senderId", "$:u7"},
                       {"senderStaffId", "staff7"},
                       {"senderNick", "Cai"},
                       {"conversationType", "2"},
                       {"conversationId", kDingtalkGroup},
                       {"conversationTitle", "Leave group"},
                       {"isInAtList", true},
                       {"robotCode", "robot-x"},
                       {"sessionWebhook", api.session_webhook(kDingtalkGroup)}};
    return json{{"specVersion", "1.0"},
                {"type", "CALLBACK"},
                {"headers", {{"messageId", "leave-f" + n}, {"topic", "/v1.0/im/bot/messages/get"}}},
                {"data", data.dump()}}
        .dump();
  }
  // Pushes the message until the model is asked: DingTalk hands a frame out again until it is
  // acknowledged, so one pushed to a connection a channel start replaced at once is not lost.
  bool push_until_asked(LoopbackCloudProgram& cloud, const std::string& text) {
    const std::size_t asked = cloud.gateway_bodies().size();
    const std::string message = frame(text);
    stream.push_text(message);
    auto last = std::chrono::steady_clock::now();
    return tarvo::test::wait_until(
        [&] {
          if (cloud.gateway_bodies().size() > asked) return true;
          if (std::chrono::steady_clock::now() - last > 5s) {
            stream.push_text(message);
            last = std::chrono::steady_clock::now();
          }
          return false;
        },
        120s);
  }
  // Every text the group was shown for good: the finished cards' contents and the webhook messages.
  std::vector<std::string> shown() { return dingtalk_shown_texts(api); }
  std::size_t shown_count(const std::string& text) {
    auto all = shown();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }
  // What the group was sent at all, shown for good or not (a streamed card's pieces included).
  std::string everything() {
    std::string all;
    for (const auto& r : api.requests())
      if (r.path.rfind("/v1.0/card/", 0) == 0 || r.path == "/robot/sendBySession") all += r.body + "\n";
    return all;
  }
  // The turns' cards (not the one-off notice cards) that were never finished nor closed as failed, of those
  // the platform took.
  std::vector<std::string> unfinished_turn_cards() {
    std::set<std::string> delivered, ended;
    for (const auto& r : api.requests("POST", "/v1.0/card/instances/deliver")) {
      const std::string id = json::parse(r.body).value("outTrackId", "");
      if (id.rfind("card_run_", 0) == 0 && r.body.find(kDingtalkGroup) != std::string::npos)
        delivered.insert(id);
    }
    for (const auto& r : api.requests("PUT", "/v1.0/card/instances")) {
      const auto body = json::parse(r.body, nullptr, false);
      const std::string status = body.value(json::json_pointer("/cardData/cardParamMap/flowStatus"), "");
      if (status == "3" || status == "5") ended.insert(body.value("outTrackId", ""));
    }
    std::vector<std::string> out;
    for (const auto& id : delivered)
      if (!ended.contains(id)) out.push_back(id);
    return out;
  }

  tarvo::test::DingtalkOpenApiFixture api;
  tarvo::test::DingtalkStreamFixture stream;
  int pushed = 0;
};

// One fixture for the suite across its files (every platform's rows).
using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, DingtalkTurnEndsAtOnceAndIsToldWhateverTakesItsChannel) {
  DingtalkGroup group;
  auto& api = group.api;
  auto& stream = group.stream;
  // The app registration service: a poll that completes with the same app's credentials.
  tarvo::test::HttpTestServer registration;
  registration.route("POST", "/app/registration/poll",
                     tarvo::test::HttpTestServer::text(200, json{{"errcode", 0},
                                                                 {"status", "SUCCESS"},
                                                                 {"client_id", "leave-key"},
                                                                 {"client_secret", "sec"},
                                                                 {"robot_code", "robot-x"}}
                                                                .dump()));
  std::string registration_base = registration.url("/");
  registration_base.pop_back();
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  api.set_stream_endpoint(stream.url());
  lives.extra_env = {{"TARVO_DINGTALK_API_BASE_URL", api.url()},
                     {"DINGTALK_REGISTRATION_BASE_URL", registration_base}};
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  ASSERT_NO_FATAL_FAILURE(store_dingtalk_channel(*conversations, "leave-key", "robot-x"));
  lives.kill();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(stream.wait_for_connections(1)) << "the DingTalk channel was not restored";
  // What no script answers is echoed with its marker and the end word.
  echo_unscripted_markers(cloud, kDingtalkEndWord);

  // The robot is removed from the group before the turn's card is delivered, or once it streams. DingTalk
  // has no preview but the AI card: the card's delivery is the turn's first send.
  const std::vector<ChannelLeaveRow> rows = {
      switched_off_and_on_row(lives, "dingtalk"),
      {"its app registered again", false, false,
       [&] {
         auto r = lives.call(net::HttpMethod::post, "/channels/dingtalk/registration/dev-again/poll");
         ASSERT_EQ(r.status(), 200) << r.text();
         ASSERT_NE(r.text().find("success"), std::string::npos) << r.text();
       }},
      signed_out_and_in_row(lives),
      {"removed from the group before the card", true, false, [] {}},
      {"removed from the group once the card streams", false, true, [] {}},
  };
  int n = 0;
  for (const ChannelLeaveRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string marker = "soak-c" + std::to_string(n) + "-0";
    const std::string next = "soak-n" + std::to_string(n) + "-0";
    ++n;
    // The answer's first piece streams into the card; the rest waits until the channel has been left.
    hold_answer_after_first_piece(cloud, marker, kDingtalkEndWord);
    if (row.refused_early) api.set_robot_in_group(kDingtalkGroup, false);
    ASSERT_TRUE(group.push_until_asked(cloud, "please answer " + marker))
        << "the turn never reached the model";
    if (!row.refused_early) {
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] {
            for (const auto& r : api.requests("PUT", "/v1.0/card/streaming"))
              if (r.body.find("piece " + marker) != std::string::npos) return true;
            return false;
          },
          30s))
          << "the card never streamed: " << group.everything();
      if (row.refused_late) api.set_robot_in_group(kDingtalkGroup, false);
    }
    ASSERT_NO_FATAL_FAILURE(row.act());
    cloud.control("gateway-release", json::object());

    // The turn ends at once and leaves nothing queued, for now or for the next start.
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const bool removed = row.refused();
    if (!removed) {
      // The answer finished the card, or the notice of what happened went; once, and no card left streaming.
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] {
            return group.shown_count("whole " + marker) + group.shown_count(kImChannelLeftNotice) >= 1 &&
                   group.unfinished_turn_cards().empty();
          },
          60s))
          << "the group was told nothing, or a card stays streaming: " << group.everything();
      EXPECT_EQ(group.shown_count("whole " + marker) + group.shown_count(kImChannelLeftNotice), 1u)
          << group.everything();
    }
    EXPECT_EQ(group.everything().find(kImInterruptedNotice), std::string::npos)
        << "told of a restart that never was";

    // The group's next message runs at once and is answered (the robot is back in a group it was removed
    // from).
    if (removed) api.set_robot_in_group(kDingtalkGroup, true);
    const std::size_t busy_before = group.shown_count(kImBusyNotice);
    ASSERT_TRUE(group.push_until_asked(cloud, "please answer " + next))
        << "the next message never reached the model: " << group.everything();
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          for (const auto& t : group.shown())
            if (t.find(next) != std::string::npos && t.find(kDingtalkEndWord) != std::string::npos)
              return true;
          return false;
        },
        60s))
        << "the next message was not answered: " << group.everything();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    EXPECT_EQ(group.shown_count(kImBusyNotice), busy_before) << "the next message was turned away busy";
  }
  // Nothing was kept for the next start: it runs and tells nothing.
  const std::size_t asked = cloud.gateway_bodies().size();
  const std::string before = group.everything();
  lives.kill();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle(); }, 60s));
  EXPECT_TRUE(all_pending_file_items(*conversations).empty());
  EXPECT_EQ(cloud.gateway_bodies().size(), asked) << "the next start ran a message again";
  lives.kill();
  EXPECT_EQ(group.everything().find(kImInterruptedNotice), std::string::npos) << group.everything();
}

}  // namespace
}  // namespace tarvo::web_api::test
