// The real server program with a Telegram channel on the loopback Bot API, whose channel leaves a turn while
// its answer streams: switched off and on from the Channels page, its token saved again, the account signed
// out and in, or the chat refusing the bot (403) on the preview or on the final answer. Whatever left it, the
// turn ends at once: the chat gets the answer (the preview finished with it) or a notice that says what
// happened, never the restart notice, nothing stays queued, and the chat's next message runs and is
// answered, not turned away busy.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/im/telegram_bot_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/program_chats.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr std::int64_t kLeftChatUser = 42;
constexpr const char* kLeftEndWord = "echo-end";

// The chat of one paired Telegram user on the loopback Bot API.
struct TelegramChat {
  std::size_t shown_count(const std::string& text) {
    auto all = telegram_.chat_texts(kLeftChatUser);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }
  // Chat texts that hold both.
  std::size_t shown_with(const std::string& a, const std::string& b) {
    auto all = telegram_.chat_texts(kLeftChatUser);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& t) {
      return t.find(a) != std::string::npos && t.find(b) != std::string::npos;
    }));
  }
  std::size_t sent_count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& b : telegram_.bodies("sendMessage"))
      if (b.value("chat_id", std::int64_t{0}) == kLeftChatUser &&
          b.value("text", "").find(text) != std::string::npos)
        ++n;
    return n;
  }
  // The user paired through "/start <code>" and approved.
  void pair(ServerLives& lives) { pair_telegram_user(lives, telegram_, kLeftChatUser); }
  // A first life of the server, signed in, with this chat's channel and its paired user.
  void start_paired(ServerLives& lives) {
    lives.extra_env = {{"TARVO_TELEGRAM_API_BASE_URL", telegram_.base_url()}};
    lives.start();
    lives.sign_in();
    ASSERT_NO_FATAL_FAILURE(save_token(lives));
    ASSERT_NO_FATAL_FAILURE(pair(lives));
  }
  void save_token(ServerLives& lives) {
    auto saved = lives.call(net::HttpMethod::post, "/channels/telegram/config",
                            json{{"token", telegram_.token()}}.dump());
    ASSERT_EQ(saved.status(), 200) << saved.text();
  }

  tarvo::test::TelegramBotFixture telegram_;
};
// One fixture for the suite across its files (every platform's rows).
using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, TelegramTurnEndsAtOnceAndIsToldWhateverTakesItsChannel) {
  TelegramChat chat;
  auto& telegram_ = chat.telegram_;
  auto shown_count = [&](const std::string& text) { return chat.shown_count(text); };
  auto shown_with = [&](const std::string& a, const std::string& b) { return chat.shown_with(a, b); };
  auto sent_count = [&](const std::string& text) { return chat.sent_count(text); };
  auto pair = [&](ServerLives& lives) { chat.pair(lives); };
  auto save_token = [&](ServerLives& lives) { chat.save_token(lives); };
  auto dump = [&] { return json(telegram_.chat_texts(kLeftChatUser)).dump(); };
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_TELEGRAM_API_BASE_URL", telegram_.base_url()}};
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(save_token(lives));
  ASSERT_NO_FATAL_FAILURE(pair(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  // What no script answers is echoed with its marker and the end word.
  echo_unscripted_markers(cloud, kLeftEndWord);

  // The chat refuses the bot from before the first preview, or once the preview shows.
  const std::vector<ChannelLeaveRow> rows = {
      switched_off_and_on_row(lives, "telegram"),
      {"its token saved again", false, false, [&] { save_token(lives); }},
      signed_out_and_in_row(lives),
      {"403 on the preview", true, false, [] {}},
      {"403 on the final answer", false, true, [] {}},
  };
  int n = 0;
  for (const ChannelLeaveRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string marker = "soak-c" + std::to_string(n) + "-0";
    const std::string next = "soak-n" + std::to_string(n) + "-0";
    ++n;
    // The answer's first piece streams into a preview; the rest waits until the channel has been left.
    hold_answer_after_first_piece(cloud, marker, kLeftEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    telegram_.push_text(kLeftChatUser, "please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the turn never reached the model";
    if (row.refused_early) telegram_.block_chat(kLeftChatUser, true);
    if (!row.refused_early) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return shown_count("piece " + marker) == 1; }, 30s))
          << "no preview: " << json(telegram_.chat_texts(kLeftChatUser)).dump();
      if (row.refused_late) telegram_.block_chat(kLeftChatUser, true);
    }
    ASSERT_NO_FATAL_FAILURE(row.act());
    cloud.control("gateway-release", json::object());

    // The turn ends at once and leaves nothing queued.
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const bool refused = row.refused();
    if (!refused) {
      // The answer finished in place of its preview, or the notice of what happened; once, no fragment.
      ASSERT_NO_FATAL_FAILURE(
          expect_told_once_without_fragment(shown_count, shown_with, marker, kLeftEndWord, dump));
    }
    EXPECT_EQ(shown_count(kImInterruptedNotice), 0u) << "told of a restart that never was";

    // The chat's next message runs at once and is answered (a chat the bot was blocked in is let in again).
    if (refused) {
      telegram_.block_chat(kLeftChatUser, false);
      ASSERT_NO_FATAL_FAILURE(pair(lives));
    }
    const std::size_t busy_before = sent_count(kImBusyNotice);
    ASSERT_NO_FATAL_FAILURE(expect_next_answered(
        lives, *conversations, [&] { telegram_.push_text(kLeftChatUser, "please answer " + next); },
        shown_with, next, kLeftEndWord, dump));
    EXPECT_EQ(sent_count(kImBusyNotice), busy_before) << "the next message was turned away busy";
    EXPECT_EQ(shown_count(next), 1u) << json(telegram_.chat_texts(kLeftChatUser)).dump();
  }
  lives.kill();
}

// Every notice about a message quotes that message, whatever the chat sent since: the busy notice of a
// message that came while a turn ran, and after a kill the notice of the message whose turn it cut off, with
// a newer message of the same chat already in.
using ImNoticeQuotes = tarvo::testing::FreshHomeTest;

// The channel is switched off while the road still fetches a message's file (before it is queued): the
// stopping poll leaves the update before its offset, and the channel started again gets it once more and
// answers it, once.
TEST_F(ImChannelRestartMidTurn, TelegramMessageTheSwitchCutOffBeforeItWasQueuedComesAgainAndIsAnsweredOnce) {
  TelegramChat chat;
  auto& telegram_ = chat.telegram_;
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start_paired(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  echo_unscripted_markers(cloud, kLeftEndWord);

  telegram_.hold_next("getFile");
  telegram_.push_update(
      {{"message",
        {{"message_id", 9001},
         {"date", 1767000000},
         {"from", {{"id", kLeftChatUser}, {"is_bot", false}, {"first_name", "Ann"}}},
         {"chat", {{"id", kLeftChatUser}, {"type", "private"}}},
         {"caption", "please echo soak-file1-0"},
         {"document", {{"file_id", "doc-1"}, {"file_unique_id", "u-doc-1"}, {"file_name", "notes.txt"}}}}}});
  ASSERT_TRUE(telegram_.wait_held(1, 60s)) << "the road never fetched the message's file";
  for (const bool enabled : {false, true}) {
    auto r =
        lives.call(net::HttpMethod::patch, "/channels/telegram/enabled", json{{"enabled", enabled}}.dump());
    ASSERT_EQ(r.status(), 200) << r.text();
  }
  telegram_.release();
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return chat.shown_with("soak-file1-0", kLeftEndWord) >= 1; }, 90s))
      << "the message the switch cut off was never answered: "
      << json(telegram_.chat_texts(kLeftChatUser)).dump();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return lives.idle() && all_pending_file_items(*conversations).empty(); }, 60s))
      << "something stayed queued";
  lives.kill();
  EXPECT_EQ(chat.shown_with("soak-file1-0", kLeftEndWord), 1u)
      << json(telegram_.chat_texts(kLeftChatUser)).dump();
  std::size_t asked = 0;
  for (const auto& body : cloud.gateway_bodies())
    asked += body.dump().find("soak-file1-0") != std::string::npos;
  EXPECT_EQ(asked, 1u) << "the message ran more than once";
}

TEST_F(ImNoticeQuotes, TelegramNoticesQuoteTheirOwnMessageAcrossAKill) {
  TelegramChat chat;
  auto& telegram = chat.telegram_;
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start_paired(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  // The sendMessage bodies to the chat whose text holds `text`.
  auto sent_with = [&](const std::string& text) {
    std::vector<json> out;
    for (const auto& b : telegram.bodies("sendMessage"))
      if (b.value("chat_id", std::int64_t{0}) == kLeftChatUser &&
          b.value("text", "").find(text) != std::string::npos)
        out.push_back(b);
    return out;
  };

  // Life one: the first message's turn hangs before any of its answer shows; the second is answered busy.
  cloud.control("gateway", {{"events", json::array()}, {"stall", true}});
  const std::size_t asked = cloud.gateway_bodies().size();
  const std::int64_t first = telegram.message_id_of(telegram.push_text(kLeftChatUser, "quote-first"));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  const std::int64_t second = telegram.message_id_of(telegram.push_text(kLeftChatUser, "quote-second"));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_with(kImBusyNotice).size() == 1; }, 30s))
      << "the second message was not answered busy";
  EXPECT_EQ(sent_with(kImBusyNotice)[0].value("reply_to_message_id", std::int64_t{0}), second)
      << sent_with(kImBusyNotice)[0].dump();
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
  lives.kill();

  // Life two: a third message comes at once; the cut-off first one is told, quoting it.
  cloud.control("gateway-echo", {{"pattern", "quote-[a-z]+"}, {"endWord", kLeftEndWord}, {"deltas", 1}});
  lives.start();
  lives.sign_in();
  const std::int64_t third = telegram.message_id_of(telegram.push_text(kLeftChatUser, "quote-third"));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_with(kImInterruptedNotice).size() == 1; }, 90s))
      << "the first message was not told: " << json(telegram.chat_texts(kLeftChatUser)).dump();
  EXPECT_EQ(sent_with(kImInterruptedNotice)[0].value("reply_to_message_id", std::int64_t{0}), first)
      << sent_with(kImInterruptedNotice)[0].dump();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return lives.idle() && all_pending_file_items(*conversations).empty(); }, 60s));
  // The third message is answered (quoting it) or answered busy (quoting it), never left without either.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return !sent_with("quote-third").empty() || sent_with(kImBusyNotice).size() == 2; }, 60s))
      << json(telegram.chat_texts(kLeftChatUser)).dump();
  for (const auto& body : telegram.bodies("sendMessage")) {
    const std::string text = body.value("text", "");
    if (text.find("quote-third") != std::string::npos) {
      EXPECT_EQ(body.value("reply_to_message_id", std::int64_t{0}), third) << body.dump();
    }
  }
  if (sent_with(kImBusyNotice).size() == 2) {
    EXPECT_EQ(sent_with(kImBusyNotice)[1].value("reply_to_message_id", std::int64_t{0}), third);
  }
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
