// The delivery ledger's rules, walked through every moment a kill can land at on every platform and for
// every kind of send: a start settles each record from the ledger alone, the chat ends with the message's
// outcome once (twice only where the platform offers neither a key nor a read-back), and nothing is ever
// addressed by an id the platform did not return.
#include "connector/im/shared/delivery_ledger.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "connector/im/feishu/card_stream.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/shared/im_platform_list.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/shared/whatsapp_wire.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/whatsapp/connector.h"
#include "support/im/feishu_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/im/wa_service_fixture.h"
#include "support/wait.h"

namespace tarvo::connector::im_test {
namespace {

namespace shared = connector::im::shared;
namespace telegram = connector::im::telegram;
using shared::DeliveryKind;
using shared::DeliveryRecord;
using shared::DeliveryState;
using shared::Settlement;

class ImDeliveryLedger : public RuntimeHomeTest {};

// What a chat shows, as a platform keeps it: messages by the id it gave them; a key it de-duplicates by
// sends one message per key; an edit must name an id it gave.
struct Chat {
  bool dedupes_by_key = false;
  std::map<std::string, std::string> shown;  // id -> text
  std::map<std::string, std::string> keyed;  // key -> id
  int foreign_edits = 0;
  int next = 0;

  std::string send(const std::string& text, const std::string& key) {
    if (dedupes_by_key && !key.empty())
      if (auto it = keyed.find(key); it != keyed.end()) return it->second;
    const std::string id = "m" + std::to_string(++next);
    shown[id] = text;
    if (dedupes_by_key && !key.empty()) keyed[key] = id;
    return id;
  }
  bool edit(const std::string& id, const std::string& text) {
    auto it = shown.find(id);
    if (it == shown.end()) {
      ++foreign_edits;
      return false;
    }
    it->second = text;
    return true;
  }
  int holding(const std::string& text) const {
    int n = 0;
    for (const auto& [id, t] : shown) n += t == text;
    return n;
  }
};

enum class Moment { BeforeTheSend, WentBeforeItsAnswer, AnsweredBeforeTheMark, DuringTheNextRecovery };

constexpr const char* kAnswer = "the answer";
constexpr const char* kOpenText = "_placeholder_";

bool stands_open(DeliveryKind kind) { return kind == DeliveryKind::Card || kind == DeliveryKind::Placeholder; }

// The first run's send of `kind`, cut at `moment` (the ledger on file is what is left of it). An edit or a
// finish goes to a card the platform returned an id for earlier, as in a running reply.
DeliveryRecord first_run(Chat& chat, DeliveryKind kind, Moment moment, std::string& earlier_card) {
  if (kind == DeliveryKind::Edit || kind == DeliveryKind::Finish) earlier_card = chat.send(kOpenText, "");
  DeliveryRecord record{kind, "k-" + std::string(shared::delivery_kind_name(kind)), {}, DeliveryState::Open,
                        kAnswer};
  if (kind == DeliveryKind::Edit || kind == DeliveryKind::Finish) record.platform_id = earlier_card;
  if (moment == Moment::BeforeTheSend) return record;
  std::string id;
  if (kind == DeliveryKind::Edit || kind == DeliveryKind::Finish) {
    EXPECT_TRUE(chat.edit(earlier_card, kAnswer));
    id = earlier_card;
  } else {
    id = chat.send(stands_open(kind) ? kOpenText : kAnswer, record.key);
  }
  if (moment == Moment::WentBeforeItsAnswer) return record;
  return shared::taken(record, id);
}

// What a start does from the record alone; `cut`: a kill lands again after its send went, before its
// answer (the record stays as it was for the start after).
void recover(Chat& chat, const DeliveryRecord& record, const shared::DeliveryTraits& traits, bool cut) {
  DeliveryRecord now = record;
  for (int start = 0; start < (cut ? 2 : 1); ++start) {
    switch (shared::settle_record(now, traits)) {
      case Settlement::Settled:
      case Settlement::Nothing:
        break;
      case Settlement::FinishInPlace:
        EXPECT_TRUE(chat.edit(now.platform_id, kAnswer));
        break;
      case Settlement::SendAgainUnderKey: {
        const std::string id = chat.send(stands_open(now.kind) ? kOpenText : kAnswer, now.key);
        if (stands_open(now.kind)) {
          EXPECT_TRUE(chat.edit(id, kAnswer));
        }
        break;
      }
      case Settlement::Tell:
        (void)chat.send(kAnswer, {});
        break;
    }
  }
}

TEST_F(ImDeliveryLedger, EveryKillMomentOnEveryPlatformAndKindEndsTheMessageToldOnceOrAdmittedTwice) {
  const std::vector<Moment> moments = {Moment::BeforeTheSend, Moment::WentBeforeItsAnswer,
                                       Moment::AnsweredBeforeTheMark, Moment::DuringTheNextRecovery};
  const std::vector<DeliveryKind> kinds = {DeliveryKind::Card, DeliveryKind::Placeholder, DeliveryKind::Text,
                                           DeliveryKind::Notice, DeliveryKind::Edit, DeliveryKind::Finish};
  ASSERT_EQ(shared::im_platforms().size(), 6u);
  for (runtime::events::ImPlatform platform : shared::im_platforms()) {
    const shared::DeliveryTraits traits = shared::im_platform_descriptor(platform).delivery;
    for (DeliveryKind kind : kinds)
      for (Moment moment : moments) {
        SCOPED_TRACE(std::string(platform.id()) + " " + std::string(shared::delivery_kind_name(kind)) +
                     " moment " + std::to_string(static_cast<int>(moment)));
        Chat chat;
        chat.dedupes_by_key = traits.dedupes_by_key || (traits.cards_dedupe_by_key && kind == DeliveryKind::Card);
        std::string earlier_card;
        // During the next recovery: the first run's answer was lost after the send went, and the first
        // start's own send is cut the same way.
        const Moment cut_at = moment == Moment::DuringTheNextRecovery ? Moment::WentBeforeItsAnswer : moment;
        const DeliveryRecord left = first_run(chat, kind, cut_at, earlier_card);
        // The ledger is read back from what is on file.
        auto read = shared::delivery_from_json(shared::delivery_json(left));
        ASSERT_TRUE(read) << read.error().full_text();
        ASSERT_EQ(*read, left);
        recover(chat, *read, traits, moment == Moment::DuringTheNextRecovery);
        EXPECT_EQ(chat.foreign_edits, 0) << "an id the platform never returned was addressed";
        const int told = chat.holding(kAnswer);
        EXPECT_GE(told, 1) << "the message ended silent";
        // Each kill between a send going and its answer adds one telling where nothing can tell whether it
        // went, and none where the key shows it once.
        const int cuts = moment == Moment::WentBeforeItsAnswer ? 1 : moment == Moment::DuringTheNextRecovery ? 2 : 0;
        if (shared::admits_told_twice(traits))
          EXPECT_LE(told, 1 + cuts);
        else
          EXPECT_EQ(told, 1) << "told twice where the platform offers a key";
        // A card or placeholder is left open only where nothing addresses it (its id never came back).
        const int left_open = chat.holding(kOpenText);
        if (left_open > 0) {
          EXPECT_TRUE(stands_open(kind) && left.state == DeliveryState::Open && !chat.dedupes_by_key);
          EXPECT_TRUE(shared::admits_told_twice(traits));
        }
      }
  }
}

// Only Feishu's uuid de-duplicates every send (DingTalk's outTrackId its cards only); no platform reads back
// what it took, so the other five admit a notice told twice after a kill between a send and its answer.
TEST_F(ImDeliveryLedger, OnlyAPlatformWithAKeySendsAgainUnderIt) {
  std::vector<std::string> keyed;
  for (runtime::events::ImPlatform platform : shared::im_platforms())
    if (shared::im_platform_descriptor(platform).delivery.dedupes_by_key) keyed.emplace_back(platform.id());
  EXPECT_EQ(keyed, std::vector<std::string>{"feishu"});
  const DeliveryRecord open{DeliveryKind::Notice, "key-1", {}, DeliveryState::Open, "notice"};
  EXPECT_EQ(shared::settle_record(open, {.dedupes_by_key = true}), Settlement::SendAgainUnderKey);
  EXPECT_EQ(shared::settle_record(open, {}), Settlement::Tell);
  DeliveryRecord unkeyed = open;
  unkeyed.key.clear();
  EXPECT_EQ(shared::settle_record(unkeyed, {.dedupes_by_key = true}), Settlement::Tell);
  // A card the platform refused never reached the chat: told in a message of its own, never finished.
  const DeliveryRecord card{DeliveryKind::Card, "card:1", "om_1", DeliveryState::Refused, ""};
  EXPECT_EQ(shared::settle_record(card, {.dedupes_by_key = true}), Settlement::Tell);
  // A placeholder taken without an id to address leaves nothing to finish.
  const DeliveryRecord nameless{DeliveryKind::Placeholder, "", "", DeliveryState::Taken, ""};
  EXPECT_EQ(shared::settle_record(nameless, {}), Settlement::Tell);
  EXPECT_FALSE(shared::counts_as_told(open));
  EXPECT_TRUE(shared::counts_as_told(shared::taken(open, "m1")));
  EXPECT_FALSE(shared::counts_as_told(shared::refused(open)));
}

// DingTalk's sends as the card road records them: a card under the outTrackId it is made under (DingTalk
// keeps one card per outTrackId, so a card whose answer was lost is delivered again under it), its streaming
// and its end addressed by that id once DingTalk took the card, and session-webhook posts that take no key
// (a post whose answer was lost is told again: twice rather than never).
TEST_F(ImDeliveryLedger, DingtalkCardsSettleByTheirOutTrackIdAndWebhookPostsAreToldAgain) {
  const shared::DeliveryTraits traits =
      shared::im_platform_descriptor(runtime::events::ImPlatform("dingtalk")).delivery;
  constexpr const char* kCard = "card_run_0123456789abcdef0123456789abcdef";
  struct Row {
    const char* what;
    DeliveryRecord record;
    Settlement settlement;
  };
  const std::vector<Row> rows = {
      {"a card whose deliver went, its answer unread", {DeliveryKind::Card, kCard, "", DeliveryState::Open, ""},
       Settlement::SendAgainUnderKey},
      {"a card DingTalk took", {DeliveryKind::Card, kCard, kCard, DeliveryState::Taken, ""},
       Settlement::FinishInPlace},
      {"a card refused inside a 200 (an errcode, a space not reached)",
       {DeliveryKind::Card, kCard, "", DeliveryState::Refused, ""}, Settlement::Tell},
      {"its first streaming push, unanswered", {DeliveryKind::Edit, kCard, kCard, DeliveryState::Open, ""},
       Settlement::FinishInPlace},
      {"its end, unanswered", {DeliveryKind::Finish, kCard, kCard, DeliveryState::Open, kAnswer},
       Settlement::FinishInPlace},
      {"its end, taken", {DeliveryKind::Finish, kCard, kCard, DeliveryState::Taken, kAnswer}, Settlement::Settled},
      {"its end, refused", {DeliveryKind::Finish, kCard, kCard, DeliveryState::Refused, kAnswer}, Settlement::Tell},
      {"a webhook post, its answer unread", {DeliveryKind::Text, "", "", DeliveryState::Open, kAnswer},
       Settlement::Tell},
      {"a webhook post taken", {DeliveryKind::Text, "", "", DeliveryState::Taken, kAnswer}, Settlement::Settled},
      {"a webhook post refused for good", {DeliveryKind::Text, "", "", DeliveryState::Refused, kAnswer},
       Settlement::Nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = shared::delivery_from_json(shared::delivery_json(row.record));
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(shared::settle_record(*read, traits), row.settlement);
  }
  // Walked through the chat: a card delivered again under its outTrackId shows one card, finished once.
  EXPECT_TRUE(traits.cards_dedupe_by_key);
  EXPECT_TRUE(shared::admits_told_twice(traits)) << "its webhook posts take no key";
  Chat chat;
  chat.dedupes_by_key = traits.cards_dedupe_by_key;
  const std::string first = chat.send(kOpenText, kCard);
  const DeliveryRecord lost{DeliveryKind::Card, kCard, "", DeliveryState::Open, ""};
  ASSERT_EQ(shared::settle_record(lost, traits), Settlement::SendAgainUnderKey);
  const std::string again = chat.send(kOpenText, lost.key);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(chat.edit(again, kAnswer));
  EXPECT_EQ(chat.holding(kAnswer), 1);
  EXPECT_EQ(chat.holding(kOpenText), 0);
}

// A record on file that does not read is refused with its reason, and never acted on as an open one.
TEST_F(ImDeliveryLedger, ARecordThatDoesNotReadIsRefusedWithItsReason) {
  struct Row {
    const char* what;
    nlohmann::json value;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"not an object", nlohmann::json::array(), "delivery record is not an object"},
      {"an unknown kind", {{"kind", "carrier"}, {"state", "open"}}, "unknown kind \"carrier\""},
      {"an unknown state", {{"kind", "card"}, {"state", "maybe"}}, "unknown state \"maybe\""},
      {"a key that is no text", {{"kind", "text"}, {"state", "open"}, {"key", 7}}, "\"key\" is not a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = shared::delivery_from_json(row.value);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().full_text().find(row.error), std::string::npos) << read.error().full_text();
    nlohmann::json metadata = nlohmann::json::object();
    metadata[shared::delivery_note_key(DeliveryKind::Text)] = row.value;
    EXPECT_FALSE(shared::delivery_of(metadata, DeliveryKind::Text));
  }
  // One record per kind of send, under its own key, beside the message's other metadata.
  nlohmann::json metadata{{"source", {{"messageId", "x"}}}};
  const DeliveryRecord notice{DeliveryKind::Notice, "busy:1", "", DeliveryState::Open, "busy"};
  metadata[shared::delivery_note_key(DeliveryKind::Notice)] = shared::delivery_json(notice);
  EXPECT_EQ(shared::delivery_of(metadata, DeliveryKind::Notice), notice);
  EXPECT_FALSE(shared::delivery_of(metadata, DeliveryKind::Card));
  EXPECT_FALSE(shared::delivery_of(std::nullopt, DeliveryKind::Notice));
}

// A WhatsApp reply's sends on the real wire (the loopback service), as the connector puts them on record:
// each record told open before the service has the command, and completed from the service's answer naming
// the id it returned (edits and the finish name the placeholder's). What each record would have a start do,
// were the program killed there, follows from the record alone: an open placeholder or answer is told anew
// (nothing says it went), an open edit or finish is made again in place by the placeholder's id, a taken
// finish or answer settles the message.
TEST_F(ImDeliveryLedger, AWhatsappReplysSendsGoOnRecordNamingTheIdsTheServiceReturned) {
  namespace whatsapp = connector::im::whatsapp;
  struct Told {
    DeliveryRecord record;
    std::size_t commands_before;  // the sends and edits the service had when it was told
  };
  struct Row {
    const char* what;
    std::vector<shared::OutboundMessage> reply;  // a clock step of 3 s before each message after the first
    std::vector<std::pair<DeliveryKind, DeliveryState>> told;
    std::vector<std::string> shown;
    std::string finish = {};             // what the finish puts into the placeholder
    const char* last_refused = nullptr;  // the service's answer to the last message's first command
  };
  using shared::outbound::AiCardChunk;
  const std::vector<Row> rows = {
      {"a streamed reply",
       {AiCardChunk{"the ", false}, AiCardChunk{"answer", false}, AiCardChunk{"", true}},
       {{DeliveryKind::Placeholder, DeliveryState::Open},
        {DeliveryKind::Placeholder, DeliveryState::Taken},
        {DeliveryKind::Edit, DeliveryState::Open},
        {DeliveryKind::Edit, DeliveryState::Taken},
        {DeliveryKind::Finish, DeliveryState::Open},
        {DeliveryKind::Finish, DeliveryState::Taken}},
       {"the answer"},
       "the answer"},
      {"the whole answer at once",
       {AiCardChunk{"the answer", true}},
       {{DeliveryKind::Text, DeliveryState::Open}, {DeliveryKind::Text, DeliveryState::Taken}},
       {"the answer"}},
      {"a failed reply",
       {AiCardChunk{"the ", false}, shared::outbound::AiCardFail{}},
       {{DeliveryKind::Placeholder, DeliveryState::Open},
        {DeliveryKind::Placeholder, DeliveryState::Taken},
        {DeliveryKind::Finish, DeliveryState::Open},
        {DeliveryKind::Finish, DeliveryState::Taken}},
       {whatsapp::kFailEditText},
       whatsapp::kFailEditText},
      // The failure message of its own goes as the message's notice.
      {"a reply failed before its first piece",
       {shared::outbound::AiCardFail{}},
       {{DeliveryKind::Notice, DeliveryState::Open}, {DeliveryKind::Notice, DeliveryState::Taken}},
       {whatsapp::kFailMessageText}},
      {"a failed reply whose placeholder the service will not edit",
       {AiCardChunk{"the ", false}, shared::outbound::AiCardFail{}},
       {{DeliveryKind::Placeholder, DeliveryState::Open},
        {DeliveryKind::Placeholder, DeliveryState::Taken},
        {DeliveryKind::Finish, DeliveryState::Open},
        {DeliveryKind::Finish, DeliveryState::Refused},
        {DeliveryKind::Notice, DeliveryState::Open},
        {DeliveryKind::Notice, DeliveryState::Taken}},
       {whatsapp::kPlaceholderText, whatsapp::kFailMessageText},
       whatsapp::kFailEditText,
       tarvo::test::kWaMessageNotFoundError},
  };
  const shared::DeliveryTraits traits = shared::im_platform_descriptor(whatsapp::kWhatsappPlatform).delivery;
  const runtime::events::ImReplyTarget target{"c1", WhatsappOnTheWire::kChat};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    async::ManualClock clock;
    WhatsappOnTheWire wire(runtime_, "ledger" + std::to_string(n++), clock);
    ASSERT_TRUE(wire.connector) << "the client did not start";
    ASSERT_TRUE(test::wait_until([&] { return wire.connected->load(); }, std::chrono::seconds(30)));
    auto told = std::make_shared<std::vector<Told>>();
    auto told_mutex = std::make_shared<std::mutex>();
    wire.connector->set_delivery_listener(
        [&wire, told, told_mutex](std::string session, DeliveryRecord record) -> async::Task<void> {
          EXPECT_EQ(session, "c1");
          const std::size_t commands = wire.commands();
          std::lock_guard lock(*told_mutex);
          told->push_back({std::move(record), commands});
          co_return;
        });
    bool first = true;
    for (std::size_t i = 0; i < row.reply.size(); ++i) {
      const auto& message = row.reply[i];
      if (!first) clock.advance(std::chrono::seconds(3));
      first = false;
      if (row.last_refused && i + 1 == row.reply.size()) wire.service->answer_next({row.last_refused});
      auto sent = run(wire.connector->send(target, message));
      EXPECT_TRUE(sent) << sent.error().display();
    }
    EXPECT_EQ(wire.service->chat_texts(WhatsappOnTheWire::kChat), row.shown);
    EXPECT_TRUE(wire.service->foreign_edits().empty());
    std::lock_guard lock(*told_mutex);
    std::vector<std::pair<DeliveryKind, DeliveryState>> kinds;
    for (const Told& t : *told) kinds.emplace_back(t.record.kind, t.record.state);
    ASSERT_EQ(kinds, row.told);
    std::string placeholder;
    std::size_t commands = 0;
    for (const Told& t : *told) {
      const DeliveryRecord& r = t.record;
      SCOPED_TRACE(std::string(shared::delivery_kind_name(r.kind)) + " " +
                   std::string(shared::delivery_state_name(r.state)));
      if (r.state == DeliveryState::Open) {
        // On record before the service had it: a kill from here on finds it open.
        EXPECT_EQ(t.commands_before, commands) << "told only after the command went";
        commands = t.commands_before + 1;
        const Settlement expected = r.kind == DeliveryKind::Edit || r.kind == DeliveryKind::Finish
                                        ? Settlement::FinishInPlace
                                        : Settlement::Tell;
        EXPECT_EQ(shared::settle_record(r, traits), expected);
      } else {
        EXPECT_GE(t.commands_before, commands) << "completed before the service answered";
      }
      if (r.kind == DeliveryKind::Placeholder && r.state == DeliveryState::Taken) placeholder = r.platform_id;
      if (r.kind == DeliveryKind::Edit || r.kind == DeliveryKind::Finish) {
        EXPECT_FALSE(placeholder.empty());
        EXPECT_EQ(r.platform_id, placeholder) << "an edit names a message other than the placeholder";
      }
      if (r.state == DeliveryState::Taken) {
        EXPECT_FALSE(r.platform_id.empty()) << "taken without the id the service returned";
        const Settlement expected =
            r.kind == DeliveryKind::Placeholder ? Settlement::FinishInPlace : Settlement::Settled;
        EXPECT_EQ(shared::settle_record(r, traits), expected);
      }
      // The finish carries the whole answer, or the failure text: a start makes it again with it.
      if (r.kind == DeliveryKind::Finish) {
        EXPECT_EQ(r.text, row.finish);
      }
      if (r.kind == DeliveryKind::Notice) {
        EXPECT_EQ(r.text, whatsapp::kFailMessageText);
      }
      if (r.kind == DeliveryKind::Text) {
        EXPECT_EQ(r.text, row.shown.front());
      }
    }
  }
}

// The final edit of a WhatsApp placeholder whose answer the connection took with it: the edit may have
// taken, so the answer never goes beside the placeholder as a message of its own; the finish stays open on
// record, for whoever tells the message next to make the same edit again by the placeholder's id.
TEST_F(ImDeliveryLedger, AWhatsappFinishWhoseAnswerWasLostIsLeftToItsRecordNeverSentBeside) {
  namespace whatsapp = connector::im::whatsapp;
  async::ManualClock clock;
  WhatsappOnTheWire wire(runtime_, "ledger-lost", clock);
  ASSERT_TRUE(wire.connector) << "the client did not start";
  ASSERT_TRUE(test::wait_until([&] { return wire.connected->load(); }, std::chrono::seconds(30)));
  auto last = std::make_shared<std::optional<DeliveryRecord>>();
  auto last_mutex = std::make_shared<std::mutex>();
  wire.connector->set_delivery_listener([last, last_mutex](std::string, DeliveryRecord record) -> async::Task<void> {
    std::lock_guard lock(*last_mutex);
    if (record.kind == DeliveryKind::Finish || record.kind == DeliveryKind::Text) *last = std::move(record);
    co_return;
  });
  const runtime::events::ImReplyTarget target{"c1", WhatsappOnTheWire::kChat};
  ASSERT_TRUE(run(wire.connector->send(target, shared::outbound::AiCardChunk{"the ", false})));
  wire.service->hold_ack_of("the answer");
  std::thread cut([&] {
    EXPECT_TRUE(test::wait_until([&] { return wire.service->acks_held() >= 1; }, std::chrono::seconds(30)));
    wire.service->drop_connection();
  });
  auto finished = run(wire.connector->send(target, shared::outbound::AiCardChunk{"answer", true}));
  cut.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(wire.service->chat_texts(WhatsappOnTheWire::kChat), std::vector<std::string>{"the answer"});
  std::lock_guard lock(*last_mutex);
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->kind, DeliveryKind::Finish);
  EXPECT_EQ((*last)->state, DeliveryState::Open);
  EXPECT_EQ(shared::settle_record(**last, shared::im_platform_descriptor(whatsapp::kWhatsappPlatform).delivery),
            Settlement::FinishInPlace);
}

// A Feishu card's streamed updates and its finish, on the loopback open platform, as the connector puts them
// on record: each told open before the platform has the update, naming the card by the id CardKit's create
// returned, the finish carrying the whole answer; completed from the platform's answer. Its finish taken
// settles the message; refused for good (the bot out of the chat) the answer is told in a message of its
// own; an end the platform would not take yet stays open, and a start makes it again in place by that id.
TEST_F(ImDeliveryLedger, AFeishuCardsUpdatesAndFinishGoOnRecordNamingTheCardsId) {
  namespace feishu = connector::im::feishu;
  struct Told {
    DeliveryRecord record;
    std::size_t content_updates_before;  // the card's text updates the platform had by then
  };
  enum class End { Taken, BotLeft, NotTakenYet };
  struct Row {
    const char* what;
    End end;
    DeliveryState finish;
    std::optional<Settlement> settles;
  };
  const std::vector<Row> rows = {
      {"its end taken", End::Taken, DeliveryState::Taken, Settlement::Settled},
      {"the bot out of the chat at its finish", End::BotLeft, DeliveryState::Refused, Settlement::Tell},
      {"its end not taken yet", End::NotTakenYet, DeliveryState::Open, Settlement::FinishInPlace},
  };
  const shared::DeliveryTraits traits = shared::im_platform_descriptor(feishu::kFeishuPlatform).delivery;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::FeishuFixture platform;
    auto count_content = [&platform] {
      std::size_t n = 0;
      for (const auto& r : platform.card_requests()) n += r.method == "PUT" && r.path.ends_with("/content");
      return n;
    };
    auto told = std::make_shared<std::vector<Told>>();
    auto told_mutex = std::make_shared<std::mutex>();
    feishu::FeishuConnectorOptions options;
    options.app_id = "cli_a";
    options.app_secret = "sec";
    options.api_base = platform.api_base();
    options.token = []() -> async::Task<Result<std::string>> { co_return std::string("t-ledger"); };
    options.card_listener = [](std::string, feishu::FeishuCardNote, bool) -> async::Task<void> { co_return; };
    options.delivery_listener = [told, told_mutex, count_content](
                                    std::string session, std::string card,
                                    DeliveryRecord record) -> async::Task<void> {
      EXPECT_EQ(session, "s1");
      EXPECT_EQ(card, record.platform_id);
      std::lock_guard lock(*told_mutex);
      told->push_back({std::move(record), count_content()});
      co_return;
    };
    auto connector = std::make_shared<feishu::FeishuConnector>(std::move(options));
    run_void(
        connector->set_session_target("s1", feishu::FeishuSessionTarget{"chat_id", "oc_1", "ou_1", "om_1"}));
    const runtime::events::ImReplyTarget target{"s1", "oc_1"};
    auto sent = run(connector->send(target, shared::outbound::AiCardChunk{"the ", false}));
    ASSERT_TRUE(sent) << sent.error().display();
    // The first update answered (its record completed) before the platform changes.
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(*told_mutex);
      return told->size() >= 2;
    }));
    if (row.end == End::BotLeft) platform.set_bot_in_chat("oc_1", false);
    // The end refused three times over, with a code that is neither the card gone nor the bot out.
    if (row.end == End::NotTakenYet) platform.queue_card_update_codes({0, 1, 1, 1});
    (void)run(connector->send(target, shared::outbound::AiCardChunk{"answer", true}));
    const std::size_t expected = row.finish == DeliveryState::Open ? 3 : 4;
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(*told_mutex);
          return told->size() >= expected;
        },
        std::chrono::seconds(30)));
    if (row.end == End::NotTakenYet) {
      ASSERT_TRUE(test::wait_until(
          [&] {
            std::size_t ends = 0;
            for (const auto& r : platform.card_requests()) ends += r.method == "PATCH";
            return ends >= static_cast<std::size_t>(feishu::kFinalSettingsAttempts);
          },
          std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::lock_guard lock(*told_mutex);
    ASSERT_EQ(told->size(), expected);
    const std::vector<std::pair<DeliveryKind, DeliveryState>> kinds = {
        {DeliveryKind::Edit, DeliveryState::Open},
        {DeliveryKind::Edit, DeliveryState::Taken},
        {DeliveryKind::Finish, DeliveryState::Open},
        {DeliveryKind::Finish, row.finish}};
    for (std::size_t i = 0; i < expected; ++i) {
      const DeliveryRecord& r = told->at(i).record;
      SCOPED_TRACE(i);
      EXPECT_EQ(std::pair(r.kind, r.state), kinds.at(i));
      EXPECT_EQ(r.platform_id, "card_1") << "not the id CardKit's create returned";
      // Told open before the platform had the update it precedes.
      if (r.state == DeliveryState::Open) {
        EXPECT_EQ(told->at(i).content_updates_before, r.kind == DeliveryKind::Edit ? 0u : 1u);
        EXPECT_EQ(shared::settle_record(r, traits), Settlement::FinishInPlace);
      }
      if (r.kind == DeliveryKind::Finish) {
        EXPECT_EQ(r.text, "the answer");
      }
    }
    EXPECT_EQ(shared::settle_record(told->at(expected - 1).record, traits), *row.settles);
  }
}

// A Telegram reply streamed into its preview on the loopback Bot API, cut by a kill at each moment of each
// of its sends: the preview (a placeholder), an edit of it, its finish, the final as a text of its own (no
// preview), the failure notice (no preview). What the ledger had on file at the kill is all a start reads:
// it finishes the preview in place by the message_id Telegram returned, or tells the chat where nothing
// says what it shows. The chat ends with the reply's outcome once (twice at worst after a kill between a
// send and its answer: Telegram offers no key and no read-back), never an edit of an id Telegram never
// returned, and the preview is left as it streamed only where its id never came back.
// The ledger on file, as the turn's items keep it; frozen by the kill.
struct TelegramLedgerFile {
  std::mutex mutex;
  std::map<DeliveryKind, DeliveryRecord> records;
  bool frozen = false;
};

std::shared_ptr<telegram::TelegramConnector> telegram_connector(test::TelegramBotFixture& bot,
                                                                async::ManualClock& clock,
                                                                const std::filesystem::path& home) {
  auto api = telegram::build_telegram_api_client(bot.token(), bot.base_url());
  EXPECT_TRUE(api);
  telegram::TelegramConnectorParts parts;
  parts.bot_id = "42";
  parts.api = *api;
  parts.channels_root = home / "channels";
  parts.reporter = [](shared::ChannelState, std::optional<std::string>) {};
  parts.pairings = telegram::PairingStore(clock);
  parts.clock = &clock;
  return std::make_shared<telegram::TelegramConnector>(std::move(parts));
}

TEST_F(ImDeliveryLedger, ATelegramPreviewKilledAtEachMomentOfEachSendIsFinishedOnceByTheIdTelegramReturned) {
  test::TelegramBotFixture bot_;
  auto connector = [&](async::ManualClock& clock) { return telegram_connector(bot_, clock, home()); };
  const std::string answer = "first piece more end";
  const std::string notice = "the restart's notice";
  const std::vector<std::string> partials = {"first piece", "first piece more"};
  const std::vector<Moment> moments = {Moment::BeforeTheSend, Moment::WentBeforeItsAnswer,
                                       Moment::AnsweredBeforeTheMark, Moment::DuringTheNextRecovery};
  const std::vector<DeliveryKind> kinds = {DeliveryKind::Placeholder, DeliveryKind::Edit, DeliveryKind::Finish,
                                           DeliveryKind::Text, DeliveryKind::Notice};
  const shared::DeliveryTraits traits = shared::im_platform_descriptor(telegram::kTelegramPlatform).delivery;
  ASSERT_TRUE(shared::admits_told_twice(traits));
  int chat = 0;
  for (DeliveryKind kind : kinds)
    for (Moment moment : moments) {
      SCOPED_TRACE(std::string(shared::delivery_kind_name(kind)) + " moment " +
                   std::to_string(static_cast<int>(moment)));
      // Each row in a chat of its own.
      const std::int64_t row_chat = 5 + 10 * ++chat;
      auto file = std::make_shared<TelegramLedgerFile>();
      test::TelegramBotFixture* bot = &bot_;
      // The kill: the file keeps what was noted up to the moment; before the send, nothing reaches Telegram.
      auto listener = [file, kind, moment, bot](std::string, DeliveryRecord record) -> async::Task<void> {
        std::lock_guard lock(file->mutex);
        if (file->frozen) co_return;
        file->records[record.kind] = record;
        if (record.kind != kind) co_return;
        const bool open = record.state == DeliveryState::Open;
        if (open && moment != Moment::AnsweredBeforeTheMark) {
          file->frozen = true;
          if (moment == Moment::BeforeTheSend) bot->set_reachable(false);
        }
        if (!open && moment == Moment::AnsweredBeforeTheMark) file->frozen = true;
      };
      async::ManualClock clock;
      auto first = connector(clock);
      first->set_delivery_listener(listener);
      const runtime::events::ImReplyTarget target{"s1", std::to_string(row_chat)};
      auto chunk = [&](std::string text, bool final) {
        (void)run_boxed(first->send(target, shared::outbound::AiCardChunk{std::move(text), final}));
      };
      const bool previews = kind != DeliveryKind::Text && kind != DeliveryKind::Notice;
      if (!previews) bot_.script("sendMessage", test::TelegramFault::of(test::TelegramFault::Kind::BadRequest, "no"));
      chunk("first piece", false);
      clock.advance(std::chrono::seconds(2));
      if (!file->frozen) chunk(" more", false);
      if (!file->frozen) {
        if (kind == DeliveryKind::Notice)
          (void)run_boxed(first->send(target, shared::outbound::AiCardFail{}));
        else
          chunk(" end", true);
      }
      ASSERT_TRUE(file->frozen) << "the moment never came";
      first.reset();
      bot_.set_reachable(true);
      const std::map<DeliveryKind, DeliveryRecord> left = file->records;
      const std::string outcome = kind == DeliveryKind::Notice ? telegram::kTelegramFailureNotice : answer;

      // A start settles from the ledger alone: the record of the reply's last send decides.
      auto recover = [&] {
        async::ManualClock restart_clock;
        auto next = connector(restart_clock);
        std::optional<std::int64_t> preview;
        if (auto it = left.find(DeliveryKind::Placeholder);
            it != left.end() && it->second.state == DeliveryState::Taken)
          preview = telegram::parse_telegram_i64(it->second.platform_id);
        auto finish_in_place = [&](std::int64_t id, std::string text) {
          run_void(next->adopt_telegram_preview("s1", id));
          (void)run_boxed(next->send(target, shared::outbound::AiCardChunk{std::move(text), true}));
        };
        // The reply's end (its finish, its text, its failure notice) decides where there is one; else the
        // preview it streamed into (an edit of it changes nothing of where it stands).
        const DeliveryRecord* decides = nullptr;
        for (DeliveryKind k : {DeliveryKind::Placeholder, DeliveryKind::Finish, DeliveryKind::Text,
                               DeliveryKind::Notice})
          if (auto it = left.find(k); it != left.end()) decides = &it->second;
        ASSERT_NE(decides, nullptr);
        switch (shared::settle_record(*decides, traits)) {
          case Settlement::Settled:
          case Settlement::Nothing:
            break;
          case Settlement::FinishInPlace: {
            const auto id = telegram::parse_telegram_i64(decides->platform_id);
            ASSERT_TRUE(id) << decides->platform_id;
            // With the answer its finish carried; a preview alone, with the notice (the answer is unknown).
            finish_in_place(*id, decides->kind == DeliveryKind::Finish ? decides->text : notice);
            break;
          }
          case Settlement::SendAgainUnderKey:
            ADD_FAILURE() << "Telegram takes no key";
            break;
          case Settlement::Tell:
            // What the preview says becomes the notice where its id is known; else a message of its own.
            if (preview)
              finish_in_place(*preview, notice);
            else
              (void)run_boxed(next->send(target, shared::outbound::Text{notice}));
            break;
        }
      };
      recover();
      if (moment == Moment::DuringTheNextRecovery) recover();  // the first start's own answer was lost

      const auto shown = bot_.chat_texts(row_chat);
      auto count = [&](const std::string& text) {
        return static_cast<int>(std::count(shown.begin(), shown.end(), text));
      };
      EXPECT_TRUE(bot_.foreign_edits().empty()) << "an id Telegram never returned was edited";
      const int told = count(outcome) + count(notice);
      EXPECT_GE(told, 1) << "the message ended silent: " << nlohmann::json(shown).dump();
      const int cuts = moment == Moment::WentBeforeItsAnswer ? 1 : moment == Moment::DuringTheNextRecovery ? 2 : 0;
      EXPECT_LE(told, 1 + cuts) << nlohmann::json(shown).dump();
      if (cuts == 0) {
        EXPECT_EQ(told, 1) << "told twice with nothing lost: " << nlohmann::json(shown).dump();
      }
      EXPECT_LE(count(outcome), 1) << "answered twice: " << nlohmann::json(shown).dump();
      // A preview is left as it streamed only where its id never came back.
      int left_open = 0;
      for (const auto& partial : partials) left_open += count(partial);
      if (left_open > 0) {
        auto it = left.find(DeliveryKind::Placeholder);
        EXPECT_TRUE(it != left.end() && it->second.state == DeliveryState::Open)
            << "a preview whose id was on file stays as it streamed: " << nlohmann::json(shown).dump();
      }
    }
}

}  // namespace
}  // namespace tarvo::connector::im_test
