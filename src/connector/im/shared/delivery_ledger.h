#pragma once
// The one ledger of what a channel sends for a message, the same for every platform: each outbound send (a
// card, a placeholder, a text, a notice, an edit, a finish) has a record written before it goes, with the key
// it goes under, and completed from the platform's answer with the id that answer returned. A message counts
// as answered or told only by a completed record. A start after a stop settles each record still open from
// the record alone: a card or placeholder the platform returned an id for is finished in place by that id; a
// send whose answer was lost goes again under its key where the platform shows one message per key; else the
// chat is told anew (told twice at worst, on a platform that offers neither a key nor a way to read back
// what it took). Nothing is ever addressed by an id the program made up.
//
// The records ride with the message they are for (its metadata on file), so they leave with it and a
// message's ledger is reachable only through the message. Pure: no I/O here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::connector::im::shared {

enum class DeliveryKind { Card, Placeholder, Text, Notice, Edit, Finish };
enum class DeliveryState {
  Open,     // written before the send; the platform's answer not read yet
  Taken,    // the platform's answer took it (and returned `platform_id`, where it returns one)
  Refused,  // the platform's answer refused it
};

std::string_view delivery_kind_name(DeliveryKind kind);
std::string_view delivery_state_name(DeliveryState state);

struct DeliveryRecord {
  DeliveryKind kind = DeliveryKind::Text;
  // The key the send goes under (Feishu's uuid); empty where the platform takes none.
  std::string key;
  // The id the platform's answer returned; empty until then, and for a platform that returns none. For an
  // edit or a finish: the id the platform returned for the message it changes, known before it goes.
  std::string platform_id;
  DeliveryState state = DeliveryState::Open;
  // What the send carried (the answer, the notice), for a start that has to send it again.
  std::string text;
  bool operator==(const DeliveryRecord&) const = default;
};

// What a platform offers for a send whose answer was lost (its descriptor says).
struct DeliveryTraits {
  // A send made again under the same key shows once (Feishu's `uuid`).
  bool dedupes_by_key = false;
  // The program can ask the platform whether it took a message.
  bool reads_back = false;
  // A card made again under the same key is the same card (DingTalk's outTrackId), while its other sends
  // take no key.
  bool cards_dedupe_by_key = false;
};

// Whether the platform leaves a lost answer no way to be known: the chat is then told again rather than
// never ("told twice rather than never").
inline bool admits_told_twice(const DeliveryTraits& traits) { return !traits.dedupes_by_key && !traits.reads_back; }

// What a start does with one record of a message the previous run left unsettled.
enum class Settlement {
  Settled,           // the platform took it and nothing stands open: nothing more goes
  FinishInPlace,     // a card or placeholder the chat shows (or an edit of one whose answer was lost):
                     // finished by the id the platform returned
  SendAgainUnderKey, // the answer was lost: the same send again under its key, which the chat shows once
  Tell,              // the chat may show nothing of it: told in a message of its own
  Nothing,           // the platform refused it for good: nothing will reach the chat
};
Settlement settle_record(const DeliveryRecord& record, const DeliveryTraits& traits);

// Completes a record from the platform's answer: taken with the id it returned, or refused.
DeliveryRecord taken(DeliveryRecord record, std::string platform_id = {});
DeliveryRecord refused(DeliveryRecord record);

// Whether the record says the chat has it: the platform's answer took it.
inline bool counts_as_told(const DeliveryRecord& record) { return record.state == DeliveryState::Taken; }

// {"kind", "key", "id", "state", "text"}; a record read back must name a known kind and state.
nlohmann::json delivery_json(const DeliveryRecord& record);
Result<DeliveryRecord> delivery_from_json(const nlohmann::json& value);

// The key a message's records are noted under in its metadata (one record per kind of send).
std::string delivery_note_key(DeliveryKind kind);
// The message's record of that kind in its metadata; none when there is none, or when it does not read
// (a record that does not read is never acted on as if it were open).
std::optional<DeliveryRecord> delivery_of(const std::optional<nlohmann::json>& metadata, DeliveryKind kind);

}  // namespace tarvo::connector::im::shared
