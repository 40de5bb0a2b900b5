// Streamed replies through the Telegram connector on a manual clock against the loopback Bot API: the
// preview is sent once, edited at most once a second with the whole text so far, and finalised by an edit
// plus the extra chunks; blank streams send nothing; a refused first preview makes the final a new
// message; a failed run turns the preview into the failure notice. Also the connector's chat resolution
// and its Forbidden handling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async/manual_clock.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "support/im/telegram_bot_fixture.h"
#include "telegram_test_support.h"

namespace tarvo::connector::im::telegram {
namespace {

namespace fs = std::filesystem;
using test::TelegramFault;
using FK = TelegramFault::Kind;
using namespace std::chrono_literals;

class TelegramDraft : public im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    auto api = build_telegram_api_client(fixture_.token(), fixture_.base_url());
    ASSERT_TRUE(api) << api.error().full_text();
    TelegramConnectorParts parts;
    parts.bot_id = "42";
    parts.bot_username = "tarvo_test_bot";
    parts.api = *api;
    parts.channels_root = home() / "channels";
    parts.reporter = [](im::shared::ChannelState, std::optional<std::string>) {};
    parts.pairings = PairingStore(clock_);
    parts.clock = &clock_;
    connector_ = std::make_shared<TelegramConnector>(std::move(parts));
  }
  im::shared::ConnectorResult<void> send(im::shared::OutboundMessage m, std::string key = "5") {
    return run_boxed(connector_->send(runtime::events::ImReplyTarget{"s1", std::move(key)}, std::move(m)));
  }
  im::shared::ConnectorResult<void> chunk(std::string text, bool finished = false) {
    return send(im::shared::outbound::AiCardChunk{std::move(text), finished});
  }
  bool has_draft(const std::string& session) {
    return run([](std::shared_ptr<TelegramConnector> c, std::string s) -> async::Task<bool> {
      auto guard = co_await c->drafts_lock.lock();
      co_return c->drafts.contains(s);
    }(connector_, session));
  }

  async::ManualClock clock_;
  test::TelegramBotFixture fixture_;
  std::shared_ptr<TelegramConnector> connector_;
};

TEST_F(TelegramDraft, PlanRows) {
  const auto t0 = clock_.now();
  TelegramDraftState s;
  EXPECT_EQ(plan_draft_action(s, "  ", false, t0), DraftAction(draft_action::None{}));
  EXPECT_EQ(plan_draft_action(s, "hi  \n", false, t0), DraftAction(draft_action::SendPreview{"  hi"}));
  s.preview_message_id = 7;
  EXPECT_EQ(plan_draft_action(s, "x", false, t0), DraftAction(draft_action::EditPreview{7, "  hi  \nx"}));
  s.last_edit_at = t0;
  EXPECT_EQ(plan_draft_action(s, "y", false, t0 + 999ms), DraftAction(draft_action::None{}));
  EXPECT_EQ(plan_draft_action(s, "", false, t0 + 1s),
            DraftAction(draft_action::EditPreview{7, "  hi  \nxy"}));
  EXPECT_EQ(plan_draft_action(s, " ", true, t0 + 1s), DraftAction(draft_action::FinalEdit{7, "  hi  \nxy"}));
  s.preview_disabled = true;
  EXPECT_EQ(plan_draft_action(s, "z", false, t0 + 5s), DraftAction(draft_action::None{}));
  TelegramDraftState fresh;
  EXPECT_EQ(plan_draft_action(fresh, "", true, t0), DraftAction(draft_action::None{}));
  EXPECT_EQ(plan_draft_action(fresh, "a", true, t0), DraftAction(draft_action::FinalSend{"a"}));
}
TEST_F(TelegramDraft, PreviewThenOneEditASecondThenTheFinal) {
  ASSERT_TRUE(chunk("Hello"));
  ASSERT_TRUE(chunk(" there"));  // within the second: the text only grows
  EXPECT_EQ(fixture_.bodies("sendMessage").size(), 1u);
  EXPECT_EQ(fixture_.bodies("editMessageText").size(), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(chunk(" world"));
  auto edits = fixture_.bodies("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["text"], "Hello there world");

  ASSERT_TRUE(chunk("\n\n" + std::string(3990, 'z')));  // too soon for another edit
  ASSERT_TRUE(chunk("", true));
  edits = fixture_.bodies("editMessageText");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[1]["text"], "Hello there world");
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["text"], std::string(3990, 'z'));
  EXPECT_FALSE(has_draft("s1"));
  EXPECT_TRUE(run(connector_->telegram_reply_already_delivered("s1")));
}

TEST_F(TelegramDraft, BlankStreamSendsNothingAndAFinalWithoutRecordIsANoop) {
  ASSERT_TRUE(chunk("   "));
  ASSERT_TRUE(chunk("\n", true));
  ASSERT_TRUE(chunk("", true));
  EXPECT_TRUE(fixture_.requests("sendMessage").empty());
  EXPECT_FALSE(has_draft("s1"));
  EXPECT_FALSE(run(connector_->telegram_reply_already_delivered("s1")));
}

TEST_F(TelegramDraft, RefusedFirstPreviewMakesTheFinalANewMessage) {
  fixture_.script("sendMessage", TelegramFault::of(FK::BadRequest, "chat not found"));
  ASSERT_TRUE(chunk("part"));
  clock_.advance(2s);
  ASSERT_TRUE(chunk(" two"));
  EXPECT_EQ(fixture_.bodies("sendMessage").size(), 1u);
  ASSERT_TRUE(chunk("", true));
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["text"], "part two");
  EXPECT_TRUE(fixture_.requests("editMessageText").empty());
}

// The marker edits the turn's preview, and is told once a turn (the run's failure and the turn's end both
// send it); a turn with no preview gets it as a message of its own.
TEST_F(TelegramDraft, FailureMarkerEditsThePreviewOrIsSentNew) {
  ASSERT_TRUE(chunk("working"));
  ASSERT_TRUE(send(im::shared::outbound::AiCardFail{}));
  auto edits = fixture_.bodies("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["text"], kTelegramFailureNotice);
  ASSERT_TRUE(send(im::shared::outbound::AiCardFail{}));
  EXPECT_EQ(fixture_.bodies("sendMessage").size(), 1u) << "the marker told twice for one turn";
  EXPECT_EQ(fixture_.bodies("editMessageText").size(), 1u);

  // The next turn fails before any preview.
  run_void(connector_->forget_telegram_finished("s1"));
  ASSERT_TRUE(send(im::shared::outbound::AiCardFail{}));
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["text"], kTelegramFailureNotice);
}

// Each send of a streamed reply is on the ledger before it goes and completed from Telegram's answer: the
// preview as a placeholder taken with the message_id Telegram returned, each edit and the finish naming that
// id; without a preview the final is a text of its own. A preview a lost turn left, adopted, takes the next
// stream and the final text in place, with no new message.
TEST_F(TelegramDraft, EachSendIsOnTheLedgerBeforeItGoesAndAnAdoptedPreviewIsFinishedInPlace) {
  using im::shared::DeliveryKind;
  using im::shared::DeliveryState;
  struct Heard {
    DeliveryKind kind;
    DeliveryState state;
    std::string id;
    std::string text;
    bool operator==(const Heard&) const = default;
  };
  auto heard = std::make_shared<std::vector<Heard>>();
  connector_->set_delivery_listener([heard](std::string session, im::shared::DeliveryRecord record) {
    return [](auto heard, std::string session, im::shared::DeliveryRecord record) -> async::Task<void> {
      if (session == "s1") heard->push_back({record.kind, record.state, record.platform_id, record.text});
      co_return;
    }(heard, std::move(session), std::move(record));
  });
  ASSERT_TRUE(chunk("first"));
  ASSERT_EQ(fixture_.bodies("sendMessage").size(), 1u);  // the fixture's first message id is 1000
  clock_.advance(2s);
  ASSERT_TRUE(chunk(" more"));
  ASSERT_TRUE(chunk(" answer", true));
  const std::vector<Heard> streamed = {
      {DeliveryKind::Placeholder, DeliveryState::Open, "", "first"},
      {DeliveryKind::Placeholder, DeliveryState::Taken, "1000", "first"},
      {DeliveryKind::Edit, DeliveryState::Open, "1000", "first more"},
      {DeliveryKind::Edit, DeliveryState::Taken, "1000", "first more"},
      {DeliveryKind::Finish, DeliveryState::Open, "1000", "first more answer"},
      {DeliveryKind::Finish, DeliveryState::Taken, "1000", "first more answer"},
  };
  EXPECT_EQ(*heard, streamed);

  // After a restart: the preview of a lost turn is adopted; the stream edits it, the final too.
  heard->clear();
  ASSERT_TRUE(send(im::shared::outbound::Text{"left by a lost turn"}));
  std::int64_t lost = 0;
  for (const auto& shown : fixture_.chat_messages(5))
    if (shown.text == "left by a lost turn") lost = shown.message_id;
  ASSERT_NE(lost, 0);
  run_void(connector_->adopt_telegram_preview("s1", lost));
  clock_.advance(5s);
  ASSERT_TRUE(chunk("restored"));
  ASSERT_TRUE(chunk(" answer", true));
  EXPECT_EQ(fixture_.bodies("sendMessage").size(), 2u) << "a new message beside the adopted preview";
  auto edits = fixture_.bodies("editMessageText");
  ASSERT_EQ(edits.size(), 4u);  // the first turn's edit and final, then the restored stream and its final
  EXPECT_EQ(edits[2]["message_id"], lost);
  EXPECT_EQ(edits[3]["message_id"], lost);
  EXPECT_EQ(edits[3]["text"], "restored answer");
  ASSERT_EQ(heard->size(), 4u);
  EXPECT_EQ(heard->back(),
            (Heard{DeliveryKind::Finish, DeliveryState::Taken, std::to_string(lost), "restored answer"}));
  EXPECT_TRUE(fixture_.foreign_edits().empty());

  // Previews refused: the final goes as a text of its own; a failure without a preview is a notice.
  heard->clear();
  fixture_.script("sendMessage", TelegramFault::of(FK::BadRequest, "chat not found"));
  ASSERT_TRUE(chunk("again"));
  ASSERT_TRUE(chunk("", true));
  fixture_.script("sendMessage", TelegramFault::of(FK::BadRequest, "chat not found"));
  ASSERT_TRUE(chunk("once more"));
  ASSERT_TRUE(send(im::shared::outbound::AiCardFail{}));
  const std::vector<Heard> unpreviewed = {
      {DeliveryKind::Placeholder, DeliveryState::Open, "", "again"},
      {DeliveryKind::Placeholder, DeliveryState::Refused, "", "again"},
      {DeliveryKind::Text, DeliveryState::Open, "", "again"},
      {DeliveryKind::Text, DeliveryState::Taken, "", "again"},
      {DeliveryKind::Placeholder, DeliveryState::Open, "", "once more"},
      {DeliveryKind::Placeholder, DeliveryState::Refused, "", "once more"},
      {DeliveryKind::Notice, DeliveryState::Open, "", kTelegramFailureNotice},
      {DeliveryKind::Notice, DeliveryState::Taken, "", kTelegramFailureNotice},
  };
  EXPECT_EQ(*heard, unpreviewed);
}

TEST_F(TelegramDraft, ChatResolutionAndConnectorFacts) {
  // No number and no route: nothing is touched.
  auto missing = send(im::shared::outbound::Text{"x"}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "transient error: telegram chat_id missing");
  // A negative number is a group chat and needs no route.
  ASSERT_TRUE(send(im::shared::outbound::Text{"x"}, "-100"));
  // The route of the session when the key is empty; its reply target for the first message.
  run_void(connector_->set_chat_route("s1", TelegramChatRoute{31, 8, 8}));
  ASSERT_TRUE(send(im::shared::outbound::Markdown{"**y**"}, ""));
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["chat_id"], -100);
  EXPECT_EQ(messages[1]["chat_id"], 8);
  EXPECT_EQ(messages[1]["reply_to_message_id"], 31);
  EXPECT_EQ(messages[1]["text"], "<b>y</b>");

  EXPECT_EQ(connector_->capabilities(),
            (im::shared::ImConnectorCapabilities{.streams_by_editing = true,
                                                 .formats_markdown = true,
                                                 .group_chats = true,
                                                 .sign_in = im::shared::ImSignIn::BotToken}));
  EXPECT_EQ(connector_->platform(), connector::im::telegram::kTelegramPlatform);
  auto registration = run_boxed(connector_->begin_registration());
  ASSERT_FALSE(registration);
  EXPECT_EQ(registration.error().display(), "not supported: begin_registration");
  EXPECT_TRUE(run_boxed(connector_->stop()));
  EXPECT_TRUE(run_boxed(connector_->stop()));
}

TEST_F(TelegramDraft, ForbiddenRemovesTheUserAndTheirRoutes) {
  const fs::path channels = home() / "channels";
  telegram_test::store_allowlist(channels, {8, 9});
  run_void(connector_->set_chat_route("s1", TelegramChatRoute{std::nullopt, 8, 8}));
  fixture_.script("sendMessage", TelegramFault::of(FK::Forbidden, "bot was blocked by the user"));
  auto sent = send(im::shared::outbound::Text{"x"}, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "transient error: forbidden: Forbidden: bot was blocked by the user");
  auto config = im::telegram::load_telegram_stored_config(channels);
  ASSERT_TRUE(config && *config);
  ASSERT_EQ((*config)->allowlist.size(), 1u);
  EXPECT_EQ((*config)->allowlist[0].user_id, 9);
  EXPECT_FALSE(run(connector_->chat_route("s1")));

  // A user not on the list: nothing is written.
  const auto before = fs::last_write_time(channels / "telegram" / "config.json");
  fixture_.script("sendMessage", TelegramFault::of(FK::Forbidden, "bot was blocked by the user"));
  ASSERT_FALSE(send(im::shared::outbound::Text{"x"}, "77"));
  EXPECT_EQ(fs::last_write_time(channels / "telegram" / "config.json"), before);
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
