// The real server program with a WhatsApp channel paired over the loopback service, whose channel leaves a
// turn while its answer streams into the placeholder: switched off and on from the Channels page, paired
// again, the account signed out and in, the chat refusing the account (403) on the placeholder or on the
// final answer, the service out of reach for a while, or the WhatsApp session itself logged out. Whatever
// left it, the turn ends at once: the chat gets the answer (the placeholder finished with it) or a notice
// that says what happened, never the restart notice, nothing stays queued, and the chat's next message runs
// and is answered, not turned away busy.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/stored_config.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/program_chats.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace wa = connector::im::whatsapp;
constexpr const char* kWaLeaveEndWord = "echo-end";
constexpr const char* kWaLeaveChat = "15550001@s.whatsapp.net";
constexpr const char* kWaLeaveSender = "+1 555 0001";

// The chat of one allowed WhatsApp sender with the paired account, on the loopback service.
struct WhatsappLeaveChat {
  explicit WhatsappLeaveChat(const fs::path& tls) : service{tarvo::test::make_test_certificates(tls), {}} {}

  std::size_t shown_count(const std::string& text) const {
    auto all = service.chat_texts(kWaLeaveChat);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }
  std::size_t shown_with(const std::string& a, const std::string& b) const {
    auto all = service.chat_texts(kWaLeaveChat);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& t) {
      return t.find(a) != std::string::npos && t.find(b) != std::string::npos;
    }));
  }
  std::string shown() const { return json(service.chat_texts(kWaLeaveChat)).dump(); }
  // Sends and edits to the chat that the service refused, holding `text`.
  std::size_t refused_count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& frame : service.refused_frames()) {
      const auto j = json::parse(frame, nullptr, false);
      n += j.is_object() && j.contains("message") && j["message"].is_object() &&
           j["message"].value("text", "").find(text) != std::string::npos;
    }
    return n;
  }
  // Sends (not edits) of the client to the chat that hold `text`, taken or refused.
  std::size_t sent_count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& frame : service.frames()) {
      const auto j = json::parse(frame, nullptr, false);
      n += j.is_object() && j.value("type", "") == "send" && j.value("to", "") == kWaLeaveChat &&
           j.contains("message") && j["message"].is_object() &&
           j["message"].value("text", "").find(text) != std::string::npos;
    }
    return n;
  }
  // The chat writes `text` as a new message (once the client is connected).
  void write(const std::string& text) {
    const std::string id = "wa-leave-" + std::to_string(++written);
    const json frame{{"type", "message"},
                     {"info",
                      {{"id", id},
                       {"chat", kWaLeaveChat},
                       {"sender", kWaLeaveChat},
                       {"pushName", "Ann"},
                       {"timestamp", 1}}},
                     {"message", {{"kind", "text"}, {"text", text}}}};
    ASSERT_TRUE(tarvo::test::wait_until([&] { return service.push(frame.dump()); }, 60s))
        << "the WhatsApp client never connected";
  }
  // Once the service has paired the account (config.json written anew, `paired_at` differing from the one on
  // file before), the sender is admitted again: a pairing stores the account with nobody allowed.
  void admit_after_pairing(const fs::path& config, const std::string& paired_before) {
    admit_whatsapp_sender_after_pairing(config, paired_before, kWaLeaveSender);
  }
  std::string paired_at(const fs::path& config) const {
    auto stored = wa::load_whatsapp_channel_config(config);
    return stored && *stored ? (*stored)->paired_at : std::string();
  }
  void set_enabled(ServerLives& lives, bool enabled) { set_channel_enabled(lives, "whatsapp", enabled); }

  tarvo::test::WaServiceFixture service;
  int written = 0;
};

using ImChannelRestartMidTurn = tarvo::testing::FreshHomeTest;

TEST_F(ImChannelRestartMidTurn, WhatsappTurnEndsAtOnceAndIsToldWhateverTakesItsChannel) {
  tarvo::testing::TempDir tls;
  WhatsappLeaveChat chat(tls.path());
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_WHATSAPP_BASE_URL", chat.service.url()},
                     {"TARVO_WHATSAPP_CA_FILE", tarvo::test::trusted_test_ca().string()}};
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const fs::path config = conversations->parent_path() / "channels" / "whatsapp" / "config.json";
  // A paired record on file: switched on, the client pairs with the service and the sender is admitted.
  wa::WhatsAppChannelConfig stored;
  stored.jid = "15550001111@s.whatsapp.net";
  stored.push_name = "Fixture";
  stored.paired_at = "2024-01-02T03:04:05+00:00";
  ASSERT_TRUE(wa::save_whatsapp_channel_config(config, stored));
  ASSERT_NO_FATAL_FAILURE(chat.set_enabled(lives, true));
  ASSERT_NO_FATAL_FAILURE(chat.admit_after_pairing(config, stored.paired_at));
  echo_unscripted_markers(cloud, kWaLeaveEndWord);
  auto shown_count = [&](const std::string& text) { return chat.shown_count(text); };
  auto shown_with = [&](const std::string& a, const std::string& b) { return chat.shown_with(a, b); };
  auto dump = [&] { return chat.shown(); };

  // The chat refuses the account from before the placeholder, or once the placeholder shows.
  // The turn's message waits on file to be told once the platform is back (its channel left the turn).
  auto handed_over = [&] { ASSERT_NO_FATAL_FAILURE(wait_handed_over(lives, *conversations)); };
  const std::vector<ChannelLeaveRow> rows = {
      switched_off_and_on_row(lives, "whatsapp"),
      {"paired again", false, false,
       [&] {
         const std::string before = chat.paired_at(config);
         auto r = lives.call(net::HttpMethod::post, "/channels/whatsapp/registration");
         ASSERT_EQ(r.status(), 200) << r.text();
         chat.admit_after_pairing(config, before);
       }},
      signed_out_and_in_row(lives),
      {"403 on the placeholder", true, false, [] {}},
      {"403 on the final answer", false, true, [] {}},
      // The service cannot be reached while the answer streams: the placeholder is finished with the answer
      // once the client is connected again.
      {"its service gone for a while", false, false,
       [&] {
         chat.service.set_down(true);
         const int attempts = chat.service.unreachable_attempts();
         chat.service.drop_connection();
         ASSERT_TRUE(
             tarvo::test::wait_until([&] { return chat.service.unreachable_attempts() > attempts; }, 60s))
             << "the client did not try again";
       },
       [&] {
         ASSERT_NO_FATAL_FAILURE(handed_over());
         chat.service.set_down(false);
       }},
      // The WhatsApp session itself logs out: nothing reaches the chat until the account is paired again,
      // and then the chat is told.
      {"its session logged out", false, false, [&] { ASSERT_TRUE(chat.service.log_out()); },
       [&] {
         ASSERT_NO_FATAL_FAILURE(handed_over());
         const std::string before = chat.paired_at(config);
         auto r = lives.call(net::HttpMethod::post, "/channels/whatsapp/registration");
         ASSERT_EQ(r.status(), 200) << r.text();
         chat.service.release_pairing();
         chat.admit_after_pairing(config, before);
       }},
  };
  int n = 0;
  for (const ChannelLeaveRow& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string marker = "soak-a" + std::to_string(n) + "-0";
    const std::string next = "soak-b" + std::to_string(n) + "-0";
    ++n;
    hold_answer_after_first_piece(cloud, marker, kWaLeaveEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    // The notices an earlier row's turn was told (a sign-out stops the turn under way) are that row's.
    const std::size_t left_before = chat.shown_count(kImChannelLeftNotice);
    auto row_shown_count = [&](const std::string& text) {
      return shown_count(text) - (text == kImChannelLeftNotice ? left_before : 0);
    };
    const std::size_t placeholders = chat.sent_count(wa::kPlaceholderText);
    const std::size_t placeholders_shown = chat.shown_count(wa::kPlaceholderText);
    const std::size_t failures_refused = chat.refused_count(wa::kFailMessageText);
    if (row.refused_early) chat.service.block_chat(kWaLeaveChat, true);
    ASSERT_NO_FATAL_FAILURE(chat.write("please answer " + marker));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the turn never reached the model";
    // The first piece has reached the chat's placeholder (or its refused post).
    ASSERT_TRUE(
        tarvo::test::wait_until([&] { return chat.sent_count(wa::kPlaceholderText) > placeholders; }, 30s))
        << "no placeholder: " << chat.shown();
    if (row.refused_late) chat.service.block_chat(kWaLeaveChat, true);
    ASSERT_NO_FATAL_FAILURE(row.act());
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(row.then());

    // The turn ends at once and leaves nothing queued.
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const bool refused = row.refused();
    if (!refused) {
      // The placeholder finished with the answer, or the notice of what happened; once, no fragment.
      ASSERT_NO_FATAL_FAILURE(
          expect_told_once_without_fragment(row_shown_count, shown_with, marker, kWaLeaveEndWord, dump));
      EXPECT_EQ(chat.shown_count(wa::kPlaceholderText), placeholders_shown)
          << "a placeholder stays: " << chat.shown();
    }
    if (refused) {
      // The whole answer was tried, and the failure message once in its place; nothing more knocks.
      EXPECT_GE(chat.refused_count("whole " + marker), 1u) << json(chat.service.refused_frames()).dump();
      EXPECT_EQ(chat.refused_count(wa::kFailMessageText) - failures_refused, 1u)
          << json(chat.service.refused_frames()).dump();
      EXPECT_EQ(chat.refused_count(kImChannelLeftNotice), 0u) << json(chat.service.refused_frames()).dump();
    }
    EXPECT_EQ(chat.shown_count(kImInterruptedNotice), 0u) << "told of a restart that never was";

    // The chat's next message runs at once and is answered (a chat that refused the account lets it in).
    if (refused) chat.service.block_chat(kWaLeaveChat, false);
    const std::size_t busy_before = chat.sent_count(kImBusyNotice);
    ASSERT_NO_FATAL_FAILURE(expect_next_answered(
        lives, *conversations, [&] { chat.write("please answer " + next); }, shown_with, next,
        kWaLeaveEndWord, dump));
    EXPECT_EQ(chat.sent_count(kImBusyNotice), busy_before) << "the next message was turned away busy";
    EXPECT_EQ(chat.shown_count(next), 1u) << chat.shown();
  }
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
