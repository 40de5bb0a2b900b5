// The real server program with a WeChat channel on the loopback iLink long poll, whose channel leaves a turn
// while its answer is held after its first piece: switched off and on from the Channels page, its token
// saved again by a new QR login, the account signed out and in, or the platform refusing the bot's sends to
// the user (403). Whatever left it, the turn ends at once: the user gets the answer or a notice that says
// what happened, once, never the restart notice; nothing stays queued; the user's next message runs and is
// answered.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/wechat/wechat_program_chat.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kWechatLeftEndWord = "echo-end";

// One fixture for the suite across its files (every platform's rows).
using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, WechatTurnEndsAtOnceAndIsToldWhateverTakesItsChannel) {
  WechatProgramChat chat;
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = chat.env();
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(chat.log_in(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  echo_unscripted_markers(cloud, kWechatLeftEndWord);
  auto shown_count = [&](const std::string& text) { return chat.shown_count(text); };
  auto shown_with = [&](const std::string& a, const std::string& b) { return chat.shown_with(a, b); };
  auto dump = [&] { return json(chat.texts()).dump(); };

  // WeChat shows no preview: its answer goes whole, as the turn's first send. The refusal "on the
  // preview" is a user the platform refuses from before the turn began; "on the final answer", one it
  // refuses from while the answer is held after its first piece.
  const std::vector<ChannelLeaveRow> rows = {
      switched_off_and_on_row(lives, "wechat"),
      {"its token saved again", false, false, [&] { chat.log_in(lives); }},
      signed_out_and_in_row(lives),
      {"403 on the first send", true, false, [] {}},
      {"403 on the final answer", false, true, [] {}},
  };
  int n = 0;
  for (const ChannelLeaveRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string marker = "soak-w" + std::to_string(n) + "-0";
    const std::string next = "soak-x" + std::to_string(n) + "-0";
    ++n;
    hold_answer_after_first_piece(cloud, marker, kWechatLeftEndWord);
    if (row.refused_early) chat.ilink_.refuse_sends_to(WechatProgramChat::kUser, true);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the turn never reached the model";
    if (row.refused_late) chat.ilink_.refuse_sends_to(WechatProgramChat::kUser, true);
    ASSERT_NO_FATAL_FAILURE(row.act());
    cloud.control("gateway-release", json::object());

    // The turn ends at once and leaves nothing queued.
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const bool refused = row.refused();
    if (!refused) {
      ASSERT_NO_FATAL_FAILURE(
          expect_told_once_without_fragment(shown_count, shown_with, marker, kWechatLeftEndWord, dump));
    }
    EXPECT_EQ(chat.shown_count(kImInterruptedNotice), 0u) << "told of a restart that never was";

    // The user's next message runs at once and is answered (a user refused is let in again first).
    if (refused) chat.ilink_.refuse_sends_to(WechatProgramChat::kUser, false);
    const std::size_t queued_before = chat.shown_count(kImQueuedNotice);
    ASSERT_NO_FATAL_FAILURE(expect_next_answered(
        lives, *conversations, [&] { chat.write("please answer " + next); }, shown_with, next,
        kWechatLeftEndWord, dump));
    EXPECT_EQ(chat.shown_count(kImQueuedNotice), queued_before)
        << "the next message waited behind the left turn";
    EXPECT_EQ(chat.shown_count(next), 1u) << json(chat.texts()).dump();
  }
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
