#include "connector/im/shared/delivery_ledger.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvo::connector::im::shared {
namespace {

constexpr std::array<std::pair<DeliveryKind, std::string_view>, 6> kKinds{{
    {DeliveryKind::Card, "card"},
    {DeliveryKind::Placeholder, "placeholder"},
    {DeliveryKind::Text, "text"},
    {DeliveryKind::Notice, "notice"},
    {DeliveryKind::Edit, "edit"},
    {DeliveryKind::Finish, "finish"},
}};
constexpr std::array<std::pair<DeliveryState, std::string_view>, 3> kStates{{
    {DeliveryState::Open, "open"},
    {DeliveryState::Taken, "taken"},
    {DeliveryState::Refused, "refused"},
}};

// The value a table names `text`, if any.
template <class Value, std::size_t N>
std::optional<Value> named(const std::array<std::pair<Value, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [value, name] : table)
    if (name == text) return value;
  return std::nullopt;
}

// A card or placeholder stands in the chat and is finished there; the other kinds are whole once taken.
bool stands_open(DeliveryKind kind) { return kind == DeliveryKind::Card || kind == DeliveryKind::Placeholder; }

}  // namespace

std::string_view delivery_kind_name(DeliveryKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "text";
}

std::string_view delivery_state_name(DeliveryState state) {
  for (const auto& [s, name] : kStates)
    if (s == state) return name;
  return "open";
}

Settlement settle_record(const DeliveryRecord& record, const DeliveryTraits& traits) {
  // An edit or finish names the message it changes by the id the platform returned for it; made again it
  // shows the same text, so one whose answer was lost is simply made again.
  if (record.kind == DeliveryKind::Edit || record.kind == DeliveryKind::Finish) {
    if (record.state == DeliveryState::Taken) return Settlement::Settled;
    if (record.platform_id.empty()) return Settlement::Tell;
    return record.state == DeliveryState::Open ? Settlement::FinishInPlace : Settlement::Tell;
  }
  switch (record.state) {
    case DeliveryState::Taken:
      if (!stands_open(record.kind)) return Settlement::Settled;
      // A card or placeholder is finished by the id the platform gave it, never by one of ours; a platform
      // that returned none leaves nothing to address, and the chat is told.
      return record.platform_id.empty() ? Settlement::Tell : Settlement::FinishInPlace;
    case DeliveryState::Refused:
      // A card or placeholder the chat never received: what it was for goes as a message of its own. A
      // refused text or notice was the platform's final word.
      return stands_open(record.kind) ? Settlement::Tell : Settlement::Nothing;
    case DeliveryState::Open:
      if ((traits.dedupes_by_key || (traits.cards_dedupe_by_key && record.kind == DeliveryKind::Card)) &&
          !record.key.empty())
        return Settlement::SendAgainUnderKey;
      return Settlement::Tell;
  }
  return Settlement::Tell;
}

DeliveryRecord taken(DeliveryRecord record, std::string platform_id) {
  record.state = DeliveryState::Taken;
  record.platform_id = std::move(platform_id);
  return record;
}

DeliveryRecord refused(DeliveryRecord record) {
  record.state = DeliveryState::Refused;
  return record;
}

nlohmann::json delivery_json(const DeliveryRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(delivery_kind_name(record.kind));
  out["key"] = record.key;
  out["id"] = record.platform_id;
  out["state"] = std::string(delivery_state_name(record.state));
  out["text"] = record.text;
  return out;
}

Result<DeliveryRecord> delivery_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("delivery record is not an object");
  auto text_of = [&](const char* name) -> Result<std::string> {
    auto it = value.find(name);
    if (it == value.end()) return std::string();
    if (!it->is_string()) return fail(std::string("delivery record: \"") + name + "\" is not a string");
    return it->get<std::string>();
  };
  DeliveryRecord record;
  auto kind = text_of("kind");
  if (!kind) return tl::unexpected(kind.error());
  const auto known_kind = named(kKinds, *kind);
  if (!known_kind) return fail("delivery record: unknown kind \"" + *kind + "\"");
  record.kind = *known_kind;
  auto state = text_of("state");
  if (!state) return tl::unexpected(state.error());
  const auto known_state = named(kStates, *state);
  if (!known_state) return fail("delivery record: unknown state \"" + *state + "\"");
  record.state = *known_state;
  auto key = text_of("key");
  auto id = text_of("id");
  auto text = text_of("text");
  for (const auto* part : {&key, &id, &text})
    if (!*part) return tl::unexpected(part->error());
  record.key = std::move(*key);
  record.platform_id = std::move(*id);
  record.text = std::move(*text);
  return record;
}

std::string delivery_note_key(DeliveryKind kind) { return "imDelivery." + std::string(delivery_kind_name(kind)); }

std::optional<DeliveryRecord> delivery_of(const std::optional<nlohmann::json>& metadata, DeliveryKind kind) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find(delivery_note_key(kind));
  if (it == metadata->end() || it->is_null()) return std::nullopt;
  auto record = delivery_from_json(*it);
  if (!record || record->kind != kind) return std::nullopt;
  return std::move(*record);
}

}  // namespace tarvo::connector::im::shared
