// The delivery ledger's rules, walked through every moment a kill can land at on every platform and for
// every kind of send: a start settles each record from the ledger alone, the chat ends with the message's
// outcome once (twice only where the platform offers neither a key nor a read-back), and nothing is ever
// addressed by an id the platform did not return.
#include "connector/im/shared/delivery_ledger.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/shared/im_platform_list.h"
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::connector::im_test {
namespace {

namespace shared = connector::im::shared;
using shared::DeliveryKind;
using shared::DeliveryRecord;
using shared::DeliveryState;
using shared::Settlement;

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

TEST(ImDeliveryLedger, EveryKillMomentOnEveryPlatformAndKindEndsTheMessageToldOnceOrAdmittedTwice) {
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
TEST(ImDeliveryLedger, OnlyAPlatformWithAKeySendsAgainUnderIt) {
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
TEST(ImDeliveryLedger, DingtalkCardsSettleByTheirOutTrackIdAndWebhookPostsAreToldAgain) {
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
TEST(ImDeliveryLedger, ARecordThatDoesNotReadIsRefusedWithItsReason) {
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

}  // namespace
}  // namespace tarvo::connector::im_test
