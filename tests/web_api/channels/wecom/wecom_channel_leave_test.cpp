// The real server program with a WeCom channel on the loopback AI-bot service, whose channel leaves a turn
// while its answer is being made: switched off and on from the Channels page, its bot saved again, the
// account signed out and in, the platform refusing the bot's replies in that chat, the platform out of reach
// for a while, or the platform signing the bot out. Whatever left it, the turn ends at once: the chat gets
// the answer or a notice that says what happened, never the restart notice, nothing stays queued, and the
// chat's next message runs and is answered, not turned away busy.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/im/wecom_aibot_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kWecomLeaveEndWord = "echo-end";
constexpr const char* kWecomLeaveUser = "u-leave";
// How the platform acknowledges a reply of a bot that may not answer in the chat: a non-zero errcode.
const tarvo::test::WecomAibotFixture::Refusal kWecomChatRefusal{60020, "bot is not allowed in this chat"};

// The one-to-one chat of a WeCom user with the bot on the loopback AI-bot service.
struct WecomLeaveChat {
  // The replies the platform took (acknowledged with 0) that hold `text`.
  std::size_t shown_count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& f : service.received())
      n += is_reply(f) && !f.refused && reply_text(f).find(text) != std::string::npos;
    return n;
  }
  std::size_t shown_with(const std::string& a, const std::string& b) const {
    std::size_t n = 0;
    for (const auto& f : service.received()) {
      const std::string text = reply_text(f);
      n +=
          is_reply(f) && !f.refused && text.find(a) != std::string::npos && text.find(b) != std::string::npos;
    }
    return n;
  }
  // The replies the platform refused that hold `text`.
  std::size_t refused_count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& f : service.received())
      n += is_reply(f) && f.refused && reply_text(f).find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& f : service.received())
      if (is_reply(f)) out.push_back(std::string(f.refused ? "(refused) " : "") + reply_text(f));
    return out;
  }
  void write(const std::string& text) {
    ++written;
    service.push_message_callback(
        "cb-leave-" + std::to_string(written),
        tarvo::test::wecom_callback_body("m-leave-" + std::to_string(written), kWecomLeaveUser, "text",
                                         {{"content", text}}));
  }
  void save_bot(ServerLives& lives) {
    auto saved = lives.call(net::HttpMethod::post, "/channels/wecom/config",
                            json{{"botId", "b1"}, {"secret", "s"}}.dump());
    ASSERT_EQ(saved.status(), 200) << saved.text();
  }
  void set_enabled(ServerLives& lives, bool enabled) { set_channel_enabled(lives, "wecom", enabled); }
  // Waits until a connection after the `before`th subscription has subscribed again.
  void back(std::size_t before) {
    ASSERT_TRUE(service.wait_for_cmd("aibot_subscribe", before + 1)) << "the WeCom channel did not come back";
  }

  static bool is_reply(const tarvo::test::WecomAibotFixture::Received& f) {
    if (!f.frame.is_object()) return false;
    const std::string cmd = f.frame.value("cmd", "");
    return cmd == "aibot_respond_msg" || cmd == "aibot_send_msg";
  }
  static std::string reply_text(const tarvo::test::WecomAibotFixture::Received& f) {
    const json::json_pointer content("/body/markdown/content");
    if (!f.frame.is_object() || !f.frame.contains(content) || !f.frame.at(content).is_string()) return {};
    return f.frame.at(content).get<std::string>();
  }

  tarvo::test::WecomAibotFixture service;
  int written = 0;
};

using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, WecomTurnEndsAtOnceAndIsToldWhateverTakesItsChannel) {
  WecomLeaveChat chat;
  chat.service.set_auto_ack(true);
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_WECOM_AIBOT_BASE_URL", chat.service.url()}};
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(chat.save_bot(lives));
  ASSERT_NO_FATAL_FAILURE(chat.back(0));
  echo_unscripted_markers(cloud, kWecomLeaveEndWord);
  auto shown_count = [&](const std::string& text) { return chat.shown_count(text); };
  auto shown_with = [&](const std::string& a, const std::string& b) { return chat.shown_with(a, b); };
  auto dump = [&] { return json(chat.shown()).dump(); };

  // WeCom sends an answer whole, with no preview: its first send is the answer itself. The platform
  // refuses the bot from the message's arrival on, or from once the answer has begun streaming in.
  // The turn's message waits on file to be told once the platform is back (its channel left the turn).
  auto handed_over = [&] {
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    ASSERT_NO_FATAL_FAILURE(wait_handed_over(lives, *conversations));
  };
  const std::vector<ChannelLeaveRow> rows = {
      {"switched off and on", false, false,
       [&] {
         const std::size_t before = chat.service.received_with_cmd("aibot_subscribe").size();
         chat.set_enabled(lives, false);
         chat.set_enabled(lives, true);
         chat.back(before);
       }},
      {"its bot saved again", false, false,
       [&] {
         const std::size_t before = chat.service.received_with_cmd("aibot_subscribe").size();
         chat.save_bot(lives);
         chat.back(before);
       }},
      {"signed out and in", false, false,
       [&] {
         const std::size_t before = chat.service.received_with_cmd("aibot_subscribe").size();
         sign_out_and_in(lives);
         chat.back(before);
       }},
      {"refused from the first send", true, false, [] {}},
      {"refused on the final answer", false, true, [] {}},
      // The platform cannot be reached while the answer is made: the answer goes once it is back.
      {"its platform gone for a while", false, false,
       [&] {
         chat.service.set_down(true);
         const int connection = chat.service.connections();
         chat.service.drop();
         ASSERT_TRUE(chat.service.wait_for_close(connection)) << "the connection stayed";
       },
       [&] {
         ASSERT_NO_FATAL_FAILURE(handed_over());
         const std::size_t before = chat.service.received_with_cmd("aibot_subscribe").size();
         chat.service.set_down(false);
         chat.back(before);
       }},
      // The platform signs the bot out (its disconnect event): nothing reaches the chat until the channel is
      // switched on again, and then the chat gets the answer.
      {"signed out by the platform", false, false,
       [&] {
         chat.service.push_disconnected_event("ev-leave");
         ASSERT_TRUE(chat.service.wait_for_close(chat.service.connections())) << "the connection stayed";
       },
       [&] {
         ASSERT_NO_FATAL_FAILURE(handed_over());
         const std::size_t before = chat.service.received_with_cmd("aibot_subscribe").size();
         chat.set_enabled(lives, true);
         chat.back(before);
       }},
  };
  int n = 0;
  for (const ChannelLeaveRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string marker = "soak-w" + std::to_string(n) + "-0";
    const std::string next = "soak-x" + std::to_string(n) + "-0";
    ++n;
    hold_answer_after_first_piece(cloud, marker, kWecomLeaveEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    // The notices an earlier row's turn was told (a sign-out stops the turn under way) are that row's.
    const std::size_t left_before = chat.shown_count(kImChannelLeftNotice);
    auto row_shown_count = [&](const std::string& text) {
      return shown_count(text) - (text == kImChannelLeftNotice ? left_before : 0);
    };
    const std::size_t failure_replies_before = chat.refused_count(kImTurnFailedNotice);
    if (row.refused_early) chat.service.refuse_replies(kWecomChatRefusal);
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the turn never reached the model";
    if (row.refused_late) chat.service.refuse_replies(kWecomChatRefusal);
    ASSERT_NO_FATAL_FAILURE(row.act());
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(row.then());

    // The turn ends at once and leaves nothing queued.
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const bool refused = row.refused();
    if (!refused) {
      // The answer, or the notice of what happened; once, and no piece of the answer on its own.
      ASSERT_NO_FATAL_FAILURE(
          expect_told_once_without_fragment(row_shown_count, shown_with, marker, kWecomLeaveEndWord, dump));
    }
    if (refused) {
      // The answer was tried once, and the failure reply once in its place; nothing more knocks.
      EXPECT_EQ(chat.refused_count("whole " + marker), 1u) << json(chat.shown()).dump();
      EXPECT_EQ(chat.refused_count(kImTurnFailedNotice) - failure_replies_before, 1u)
          << json(chat.shown()).dump();
      EXPECT_EQ(chat.refused_count(kImChannelLeftNotice), 0u) << json(chat.shown()).dump();
    }
    EXPECT_EQ(chat.shown_count(kImInterruptedNotice), 0u) << "told of a restart that never was";

    // The chat's next message runs at once and is answered (a chat that refused the bot lets it in again).
    if (refused) chat.service.refuse_replies(std::nullopt);
    const std::size_t busy_before = chat.shown_count(kImBusyNotice);
    ASSERT_NO_FATAL_FAILURE(expect_next_answered(
        lives, *conversations, [&] { chat.write("please answer " + next); }, shown_with, next,
        kWecomLeaveEndWord, dump));
    EXPECT_EQ(chat.shown_count(kImBusyNotice), busy_before) << "the next message was turned away busy";
    EXPECT_EQ(chat.shown_count(next), 1u) << json(chat.shown()).dump();
  }
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
