// The real server program with a Feishu channel on the loopback open platform and long connection, in a
// group chat, whose channel leaves a turn while its answer streams into the turn's CardKit card: switched
// off and on from the Channels page, its app registered again (the credentials saved again), the account
// signed out and in, or the bot removed from the group before its card is delivered or once the card
// streams. Whatever left it, the turn ends at once: the group gets the answer (the card finished with it)
// or a notice that says what happened, never the restart notice; a group the bot has left is told nothing
// (nobody there can be told) and its message is settled, not kept for the next start; nothing stays queued,
// and the group's next message runs and is answered, not turned away busy.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/im/feishu_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/stored_channel_configs.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kFeishuGroup = "oc_leave_group";
constexpr const char* kFeishuEndWord = "echo-end";

// One Feishu group on the loopback platform, with the bot in it until a row removes it.
struct FeishuGroup {
  // Pushes a message of the group until the model is asked: one pushed to a long connection that a channel
  // start is just replacing is pushed again on the new one.
  bool push_until_asked(LoopbackCloudProgram& cloud, const std::string& text) {
    ++pushed;
    const std::string id = "om_leave_" + std::to_string(pushed);
    const auto event =
        tarvo::test::feishu_message_event(id, "group", kFeishuGroup, "ou_leave", "text", {{"text", text}});
    return test::push_until_asked(cloud, [&] {
      platform.push_frame(
          tarvo::test::feishu_message_frame(static_cast<std::uint64_t>(100 + pushed), event, id));
    });
  }
  // The last text of each card, whether its streaming was ended, and each plain text message the group was
  // sent (the bot in the group).
  struct Shown {
    std::map<std::string, std::string> cards;
    std::set<std::string> ended;
    std::vector<std::string> texts;
  };
  Shown shown() {
    Shown out;
    const std::string prefix = "/open-apis/cardkit/v1/cards/";
    for (const auto& r : platform.card_requests()) {
      if (r.path.rfind(prefix, 0) != 0) continue;
      const std::string card = r.path.substr(prefix.size(), r.path.find('/', prefix.size()) - prefix.size());
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      if (r.method == "PUT" && body.contains("content")) out.cards[card] = body.value("content", "");
      if (r.method == "PATCH" && body.value("settings", "").find("false") != std::string::npos)
        out.ended.insert(card);
    }
    for (const auto& m : platform.sent_messages())
      if (m.value("msg_type", "") == "text") out.texts.push_back(m.value("content", ""));
    return out;
  }
  // What the group shows for good: the ended cards' texts and the text messages.
  std::size_t shown_count(const std::string& text) {
    const Shown all = shown();
    std::size_t n = 0;
    for (const auto& [card, content] : all.cards)
      n += all.ended.contains(card) && content.find(text) != std::string::npos;
    for (const auto& t : all.texts) n += t.find(text) != std::string::npos;
    return n;
  }
  // The cards still streaming.
  std::vector<std::string> streaming_cards() {
    const Shown all = shown();
    std::vector<std::string> out;
    for (const auto& [card, content] : all.cards)
      if (!all.ended.contains(card)) out.push_back(card);
    return out;
  }
  std::string everything() {
    std::string all;
    for (const auto& r : platform.http().requests())
      if (r.path.rfind("/open-apis/cardkit/", 0) == 0 || r.path == "/open-apis/im/v1/messages")
        all += r.method + " " + r.path + " " + r.body + "\n";
    return all;
  }

  tarvo::test::FeishuFixture platform;
  int pushed = 0;
};

// The group's app switched on in the channel's stored config, and the next start restoring its long
// connection. Call under ASSERT_NO_FATAL_FAILURE.
void restore_feishu_channel(ServerLives& lives, const fs::path& conversations,
                            tarvo::test::FeishuFixture& platform) {
  ASSERT_NO_FATAL_FAILURE(store_feishu_channel(conversations, "cli_leave"));
  lives.kill();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(platform.wait_for_ws_connections(1, 60s)) << "the Feishu channel was not restored";
}

// One fixture for the suite across its files (every platform's rows).
using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, FeishuTurnEndsAtOnceAndIsToldWhateverTakesItsChannel) {
  FeishuGroup group;
  auto& platform = group.platform;
  // The app registration service: a poll that completes with the same app's credentials.
  tarvo::test::HttpTestServer registration;
  registration.route(
      "POST", "/oauth/v1/app/registration",
      tarvo::test::HttpTestServer::text(200, R"({"client_id":"cli_leave","client_secret":"sec"})"));
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_FEISHU_API_BASE_URL", platform.api_base()},
                     {"TARVO_FEISHU_REGISTRATION_BASE_URL", registration.url("")}};
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  ASSERT_NO_FATAL_FAILURE(restore_feishu_channel(lives, *conversations, platform));
  echo_unscripted_markers(cloud, kFeishuEndWord);

  // The bot is removed from the group before the turn's card is delivered, or once it streams. Feishu has
  // no preview but the streaming card: the card's delivery is the turn's first send.
  const std::vector<ChannelLeaveRow> rows = {
      switched_off_and_on_row(lives, "feishu"),
      {"its app registered again", false, false,
       [&] {
         auto r = lives.call(net::HttpMethod::post, "/channels/feishu/registration/dev-again/poll");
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
    hold_answer_after_first_piece(cloud, marker, kFeishuEndWord);
    if (row.refused_early) platform.set_bot_in_chat(kFeishuGroup, false);
    ASSERT_TRUE(group.push_until_asked(cloud, "please answer " + marker))
        << "the turn never reached the model";
    if (!row.refused_early) {
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] {
            for (const auto& [card, content] : group.shown().cards)
              if (content.find("piece " + marker) != std::string::npos) return true;
            return false;
          },
          30s))
          << "the card never streamed: " << group.everything();
      if (row.refused_late) platform.set_bot_in_chat(kFeishuGroup, false);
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
                   group.streaming_cards().empty();
          },
          60s))
          << "the group was told nothing, or a card stays streaming: " << group.everything();
      EXPECT_EQ(group.shown_count("whole " + marker) + group.shown_count(kImChannelLeftNotice), 1u)
          << group.everything();
    }
    EXPECT_EQ(group.everything().find(kImInterruptedNotice), std::string::npos)
        << "told of a restart that never was";

    // The group's next message runs at once and is answered (the bot is back in a group it was removed
    // from).
    if (removed) platform.set_bot_in_chat(kFeishuGroup, true);
    const std::size_t busy_before = group.shown_count(kImBusyNotice);
    ASSERT_TRUE(group.push_until_asked(cloud, "please answer " + next))
        << "the next message never reached the model: " << group.everything();
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          const auto all = group.shown();
          for (const auto& [card, content] : all.cards)
            if (all.ended.contains(card) && content.find(next) != std::string::npos &&
                content.find(kFeishuEndWord) != std::string::npos)
              return true;
          for (const auto& t : all.texts)
            if (t.find(next) != std::string::npos && t.find(kFeishuEndWord) != std::string::npos) return true;
          return false;
        },
        60s))
        << "the next message was not answered: " << group.everything();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    EXPECT_EQ(group.shown_count(kImBusyNotice), busy_before) << "the next message was turned away busy";
  }
  // Nothing was kept for the next start: it runs nothing again and tells nothing.
  const std::size_t asked = cloud.gateway_bodies().size();
  lives.kill();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle(); }, 60s));
  EXPECT_TRUE(all_pending_file_items(*conversations).empty());
  EXPECT_EQ(cloud.gateway_bodies().size(), asked) << "the next start ran a message again";
  lives.kill();
  EXPECT_EQ(group.everything().find(kImInterruptedNotice), std::string::npos) << group.everything();
}

// Killed while a group's turn streams, the server's next start tells the group that the turn was cut off,
// in the chat the message came from (its new connector has had no message from it yet), and keeps nothing.
TEST_F(ImChannelRestartMidTurn, FeishuTurnCutOffByAKillIsToldInItsGroupByTheNextStart) {
  FeishuGroup group;
  auto& platform = group.platform;
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_FEISHU_API_BASE_URL", platform.api_base()}};
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  ASSERT_NO_FATAL_FAILURE(restore_feishu_channel(lives, *conversations, platform));

  // Life one: the turn streams a piece into its card and hangs there.
  cloud.control("gateway",
                {{"events", json::array({{{"event", "content.delta"}, {"data", {{"delta", "half "}}}}})},
                 {"stall", true}});
  ASSERT_TRUE(group.push_until_asked(cloud, "cut-off-message")) << "the turn never reached the model";
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        for (const auto& [card, content] : group.shown().cards)
          if (content.find("half") != std::string::npos) return true;
        return false;
      },
      30s))
      << "the card never streamed: " << group.everything();
  lives.kill();

  // Life two: the group is told, once, and nothing stays.
  const int connections = platform.ws_connections();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(platform.wait_for_ws_connections(connections + 1, 60s));
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        return group.shown_count(kImInterruptedNotice) == 1 && lives.idle() &&
               all_pending_file_items(*conversations).empty();
      },
      90s))
      << "the group was not told, or the message stayed queued: " << group.everything()
      << json(all_pending_file_items(*conversations)).dump();
  for (const auto& m : platform.sent_messages())
    if (m.value("content", "").find(kImInterruptedNotice) != std::string::npos) {
      EXPECT_EQ(m.value("receive_id", ""), kFeishuGroup) << m.dump();
      EXPECT_EQ(m.value("receive_id_type", ""), "chat_id") << m.dump();
    }
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
