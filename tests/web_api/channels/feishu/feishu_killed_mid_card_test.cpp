// The real server program with a Feishu channel on the loopback open platform, killed (SIGKILL) while a
// chat's answer streams into its CardKit card, or once the platform has taken the card's end but before the
// program heard so. The next start finishes that very card (its ids on file with the message): with the
// restart notice when the answer was cut off, with the answer again when it had streamed whole, and never
// with a second message; only a card the platform refuses to take over leaves the notice to a message of its
// own, once. Nothing stays queued, and the chat's next message is answered in a card of its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/im/feishu_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/feishu/feishu_inbound.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/stored_channel_configs.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kKilledChat = "oc_killed_card";
constexpr const char* kKilledUser = "ou_killed_card";
constexpr const char* kKilledEndWord = "echo-end";
constexpr const char* kCardsPrefix = "/open-apis/cardkit/v1/cards/";

// One private chat on the loopback platform and the server's lives on one data home.
struct KilledCardChat {
  KilledCardChat() : lives(cloud) { lives.extra_env = {{"TARVO_FEISHU_API_BASE_URL", platform.api_base()}}; }

  // The first life with the chat's app stored, then the start that restores its long connection.
  void start() {
    lives.start();
    lives.sign_in();
    auto dir = lives.conversations_dir();
    ASSERT_TRUE(dir);
    conversations = *dir;
    ASSERT_NO_FATAL_FAILURE(store_feishu_channel(conversations, "cli_killed"));
    ASSERT_NO_FATAL_FAILURE(restart());
    echo_unscripted_markers(cloud, kKilledEndWord);
  }
  // Killed, and started again on the same data with its long connection back.
  void restart() {
    const int connections = platform.ws_connections();
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(platform.wait_for_ws_connections(connections + 1, 60s))
        << "the Feishu channel was not restored";
  }

  // Pushes a message until the model is asked: one pushed while the long connection is being replaced is
  // pushed again.
  bool push_until_asked(const std::string& text) {
    ++pushed;
    const std::string id = "om_killed_" + std::to_string(pushed);
    const auto event =
        tarvo::test::feishu_message_event(id, "p2p", kKilledChat, kKilledUser, "text", {{"text", text}});
    return test::push_until_asked(cloud, [&] {
      platform.push_frame(
          tarvo::test::feishu_message_frame(static_cast<std::uint64_t>(200 + pushed), event, id));
    });
  }

  // One message, pushed once (for a chat whose turn runs: it waits in the queue).
  void push(const std::string& text) {
    ++pushed;
    const std::string id = "om_killed_" + std::to_string(pushed);
    platform.push_frame(tarvo::test::feishu_message_frame(
        static_cast<std::uint64_t>(200 + pushed),
        tarvo::test::feishu_message_event(id, "p2p", kKilledChat, kKilledUser, "text", {{"text", text}}),
        id));
  }

  // Each card as the requests left it: its last text, whether its last settings ended streaming, and the
  // update numbers it was sent, in order.
  struct Card {
    std::string text;
    bool ended = false;
    std::vector<std::int64_t> sequences;
  };
  std::map<std::string, Card> cards() {
    std::map<std::string, Card> out;
    for (const auto& r : platform.card_requests()) {
      if (r.path.rfind(kCardsPrefix, 0) != 0) continue;
      const std::string id =
          r.path.substr(std::string(kCardsPrefix).size(), r.path.find('/', std::string(kCardsPrefix).size()) -
                                                              std::string(kCardsPrefix).size());
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      Card& card = out[id];
      if (body.contains("sequence")) card.sequences.push_back(body.value("sequence", std::int64_t{0}));
      if (r.method == "PUT" && body.contains("content")) card.text = body.value("content", "");
      if (r.method == "PATCH") card.ended = body.value("settings", "").find("false") != std::string::npos;
    }
    return out;
  }
  std::size_t cards_created() {
    std::size_t n = 0;
    for (const auto& r : platform.card_requests())
      n += r.method == "POST" && r.path == "/open-apis/cardkit/v1/cards";
    return n;
  }
  // The plain text messages the chat was sent.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& m : platform.sent_messages())
      if (m.value("msg_type", "") == "text") out.push_back(m.value("content", ""));
    return out;
  }
  std::size_t texts_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& t : texts()) n += t.find(text) != std::string::npos;
    return n;
  }
  // The card noted on the items on file (the same on each of `count` items); empty while there is none.
  std::string noted_card(std::size_t count = 1) {
    const auto items = all_pending_file_items(conversations);
    if (items.size() != count) return {};
    std::string id;
    for (const auto& item : items) {
      const auto card =
          item.value(json::json_pointer("/messageMetadata/" + std::string(kFeishuCardKey)), json());
      const std::string noted = card.is_object() ? card.value("cardId", "") : std::string();
      if (noted.empty() || (!id.empty() && noted != id)) return {};
      id = noted;
    }
    return id;
  }
  std::string everything() {
    std::string all;
    for (const auto& r : platform.http().requests())
      if (r.path.rfind("/open-apis/cardkit/", 0) == 0 || r.path == "/open-apis/im/v1/messages")
        all += r.method + " " + r.path + " " + r.body + "\n";
    return all + "pending: " + json(all_pending_file_items(conversations)).dump();
  }

  // The chat's next message runs and is answered in a new card of its own, and nothing stays queued. Call
  // under ASSERT_NO_FATAL_FAILURE.
  void expect_next_answered(const std::string& marker, const std::string& old_card) {
    ASSERT_TRUE(push_until_asked("please answer " + marker))
        << "the next message never ran: " << everything();
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          for (const auto& [id, card] : cards())
            if (id != old_card && card.ended && card.text.find(marker) != std::string::npos &&
                card.text.find(kKilledEndWord) != std::string::npos)
              return true;
          return false;
        },
        60s))
        << "the next message was not answered: " << everything();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, conversations));
    EXPECT_EQ(texts_with(kImBusyNotice), 0u) << "the next message was turned away busy";
  }

  tarvo::test::FeishuFixture platform;
  LoopbackCloudProgram cloud;
  ServerLives lives;
  fs::path conversations;
  int pushed = 0;
};

// The numbers of every update of every card rise.
void expect_sequences_rise(const std::map<std::string, KilledCardChat::Card>& cards) {
  for (const auto& [id, card] : cards)
    for (std::size_t i = 1; i < card.sequences.size(); ++i)
      EXPECT_GT(card.sequences[i], card.sequences[i - 1]) << "card " << id << " update " << i;
}

using FeishuKilledMidCard = tarvo::testing::FreshHomeTest;

// Killed with the card showing a piece of the answer (the rest held back), and for a second chat turn the
// same after the platform refused the card's takeover: the chat gets the restart notice once, in that very
// card when it can be taken over, else in a message of its own.
TEST_F(FeishuKilledMidCard, TheNextStartFinishesTheCutOffCardWithTheNoticeOrTellsOnceBeside) {
  KilledCardChat chat;
  ASSERT_NO_FATAL_FAILURE(chat.start());
  struct Row {
    const char* what;
    bool refused;
  };
  const std::vector<Row> rows = {{"the card taken over", false}, {"the card refused (gone)", true}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string marker = "soak-k" + std::to_string(n) + "-0";
    const std::string next = "soak-n" + std::to_string(n) + "-0";
    ++n;
    hold_answer_after_first_piece(chat.cloud, marker, kKilledEndWord);
    ASSERT_TRUE(chat.push_until_asked("please answer " + marker)) << "the turn never reached the model";
    std::string card_id;
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          card_id = chat.noted_card();
          if (card_id.empty()) return false;
          const auto cards = chat.cards();
          auto it = cards.find(card_id);
          return it != cards.end() && it->second.text.find("piece " + marker) != std::string::npos;
        },
        30s))
        << "the card never streamed, or is not on file: " << chat.everything();
    const std::size_t created = chat.cards_created();
    const std::size_t notices = chat.texts_with(kImInterruptedNotice);
    chat.lives.kill();
    chat.cloud.control("gateway-release", json::object());
    if (row.refused) chat.platform.queue_card_update_codes({230005});
    ASSERT_NO_FATAL_FAILURE(chat.restart());

    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          const auto cards = chat.cards();
          const bool in_card = cards.at(card_id).ended && cards.at(card_id).text == kImInterruptedNotice;
          const bool beside = chat.texts_with(kImInterruptedNotice) > notices;
          return (row.refused ? beside : in_card) && chat.lives.idle() &&
                 all_pending_file_items(chat.conversations).empty();
        },
        90s))
        << "the chat was not told, or the message stayed queued: " << chat.everything();
    const auto cards = chat.cards();
    EXPECT_EQ(chat.cards_created(), created) << "a new card was made for the notice";
    if (row.refused) {
      EXPECT_EQ(chat.texts_with(kImInterruptedNotice), notices + 1) << chat.everything();
      EXPECT_FALSE(cards.at(card_id).ended) << "the refused card was changed: " << chat.everything();
    } else {
      EXPECT_EQ(chat.texts_with(kImInterruptedNotice), notices)
          << "told beside the card: " << chat.everything();
    }
    expect_sequences_rise(cards);
    ASSERT_NO_FATAL_FAILURE(chat.expect_next_answered(next, card_id));
  }
  chat.lives.kill();
}

// Killed again while the next start finishes the cut-off card with the notice (the end's answer held back):
// the start after that goes on above every number the card was sent, so the card takes its finish again and
// the chat is told once, in the card.
TEST_F(FeishuKilledMidCard, KilledAgainWhileTheNoticeFinishesTheCardTheNextStartFinishesItOnce) {
  KilledCardChat chat;
  ASSERT_NO_FATAL_FAILURE(chat.start());
  hold_answer_after_first_piece(chat.cloud, "soak-a0-0", kKilledEndWord);
  ASSERT_TRUE(chat.push_until_asked("please answer soak-a0-0")) << "the turn never reached the model";
  std::string card_id;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        card_id = chat.noted_card();
        if (card_id.empty()) return false;
        const auto cards = chat.cards();
        auto it = cards.find(card_id);
        return it != cards.end() && it->second.text.find("piece soak-a0-0") != std::string::npos;
      },
      30s))
      << "the card never streamed: " << chat.everything();
  chat.lives.kill();
  chat.cloud.control("gateway-release", json::object());
  chat.platform.hold_card_ends(true);
  ASSERT_NO_FATAL_FAILURE(chat.restart());
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        const auto cards = chat.cards();
        return cards.at(card_id).ended && cards.at(card_id).text == kImInterruptedNotice;
      },
      90s))
      << "the notice never reached the card: " << chat.everything();
  chat.lives.kill();
  chat.platform.hold_card_ends(false);
  const std::size_t updates = chat.cards().at(card_id).sequences.size();
  ASSERT_NO_FATAL_FAILURE(chat.restart());

  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        return chat.cards().at(card_id).sequences.size() > updates && chat.lives.idle() &&
               all_pending_file_items(chat.conversations).empty();
      },
      90s))
      << "the message stayed queued: " << chat.everything();
  const auto cards = chat.cards();
  EXPECT_TRUE(cards.at(card_id).ended) << chat.everything();
  EXPECT_EQ(cards.at(card_id).text, kImInterruptedNotice) << chat.everything();
  EXPECT_EQ(chat.texts_with(kImInterruptedNotice), 0u) << "told beside the card: " << chat.everything();
  expect_sequences_rise(cards);
  chat.lives.kill();
}

// Killed once the platform has taken the end of a card that shows the whole answer, before the program
// heard so (the end's answer held back): the next start tells nothing, the card ends with that answer
// again, and the next message is answered.
TEST_F(FeishuKilledMidCard, ACardWhoseEndThePlatformTookIsNotToldAgain) {
  KilledCardChat chat;
  ASSERT_NO_FATAL_FAILURE(chat.start());
  const std::string marker = "soak-f0-0";
  chat.platform.hold_card_ends(true);
  ASSERT_TRUE(chat.push_until_asked("please answer " + marker)) << "the turn never reached the model";
  std::string card_id;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        card_id = chat.noted_card();
        if (card_id.empty()) return false;
        const auto cards = chat.cards();
        auto it = cards.find(card_id);
        return it != cards.end() && it->second.ended &&
               it->second.text.find(kKilledEndWord) != std::string::npos;
      },
      60s))
      << "the card's end never reached the platform: " << chat.everything();
  const std::string answer = chat.cards().at(card_id).text;
  const std::size_t created = chat.cards_created();
  const std::size_t texts = chat.texts().size();
  chat.lives.kill();
  chat.platform.hold_card_ends(false);
  ASSERT_NO_FATAL_FAILURE(chat.restart());

  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return chat.lives.idle() && all_pending_file_items(chat.conversations).empty(); }, 90s))
      << "the message stayed queued: " << chat.everything();
  const auto cards = chat.cards();
  EXPECT_TRUE(cards.at(card_id).ended) << chat.everything();
  EXPECT_EQ(cards.at(card_id).text, answer) << "the answer was replaced: " << chat.everything();
  EXPECT_EQ(chat.texts().size(), texts) << "a message was sent after the answer: " << chat.everything();
  EXPECT_EQ(chat.cards_created(), created) << chat.everything();
  EXPECT_EQ(chat.everything().find(kImInterruptedNotice), std::string::npos) << chat.everything();
  expect_sequences_rise(cards);
  ASSERT_NO_FATAL_FAILURE(chat.expect_next_answered("soak-n9-0", card_id));
  chat.lives.kill();
}

// Killed while one card answers two messages that waited behind a turn: that card is the later message's and
// ends with its notice; the earlier message is told in a message of its own; each once.
TEST_F(FeishuKilledMidCard, ABatchsCardEndsWithItsLastMessagesNoticeAndTheOtherIsToldBeside) {
  KilledCardChat chat;
  ASSERT_NO_FATAL_FAILURE(chat.start());
  // The running turn's answer and then the batch's, each held after its first piece.
  hold_answer_after_first_piece(chat.cloud, "soak-r0-0", kKilledEndWord);
  hold_answer_after_first_piece(chat.cloud, "soak-b0-0", kKilledEndWord);
  ASSERT_TRUE(chat.push_until_asked("please answer soak-r0-0")) << "the turn never reached the model";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !chat.noted_card().empty(); }, 30s)) << chat.everything();
  const std::string first_card = chat.noted_card();
  chat.push("waiting one");
  chat.push("waiting two");
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return all_pending_file_items(chat.conversations).size() == 3; }, 30s))
      << "the two messages did not wait: " << chat.everything();
  // The running turn ends; the two waiting messages run as one turn whose card shows a piece.
  chat.cloud.control("gateway-release", json::object());
  std::string card_id;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        card_id = chat.noted_card(2);
        if (card_id.empty() || card_id == first_card) return false;
        const auto cards = chat.cards();
        auto it = cards.find(card_id);
        return it != cards.end() && it->second.text.find("piece soak-b0-0") != std::string::npos;
      },
      60s))
      << "the batch's card never streamed: " << chat.everything();
  const std::size_t created = chat.cards_created();
  const std::size_t notices = chat.texts_with(kImInterruptedNotice);
  chat.lives.kill();
  chat.cloud.control("gateway-release", json::object());
  ASSERT_NO_FATAL_FAILURE(chat.restart());

  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        const auto cards = chat.cards();
        return cards.at(card_id).ended && cards.at(card_id).text == kImInterruptedNotice &&
               chat.texts_with(kImInterruptedNotice) > notices && chat.lives.idle() &&
               all_pending_file_items(chat.conversations).empty();
      },
      90s))
      << "the batch was not told: " << chat.everything();
  EXPECT_EQ(chat.texts_with(kImInterruptedNotice), notices + 1) << chat.everything();
  EXPECT_EQ(chat.cards_created(), created) << chat.everything();
  expect_sequences_rise(chat.cards());
  chat.lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
