#pragma once
// The agenda item record: one scheduled task of a digital employee, stored as items/<id>.json under the
// agenda root. Declares the record with its nested types and name sets, the file writer and reader, the
// shared readers of names and nested records, and the generic-value form handed to the agenda tools.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::agenda {

using UtcTime = std::chrono::system_clock::time_point;

// An instant held to the nanosecond and written in UTC with "Z" and 0, 3, 6 or 9 fraction digits; read
// from RFC 3339 text with any offset. Converts to and from UtcTime so callers compute with plain times.
struct AgendaTime {
  UtcTime value{};
  AgendaTime() = default;
  AgendaTime(UtcTime v) : value(v) {}  // NOLINT(google-explicit-constructor): a time is a time
  operator UtcTime() const { return value; }
  auto operator<=>(const AgendaTime&) const = default;
};

enum class AgendaStatus : std::uint8_t { Active, Paused, Completed, Orphaned, Cancelled };
inline auto json_enum(AgendaStatus) {
  return tarvo::enum_names<AgendaStatus>({{AgendaStatus::Active, "active"},
                                          {AgendaStatus::Paused, "paused"},
                                          {AgendaStatus::Completed, "completed"},
                                          {AgendaStatus::Orphaned, "orphaned"},
                                          {AgendaStatus::Cancelled, "cancelled"}});
}

enum class RecurrenceFreq : std::uint8_t { Daily, Weekly, Monthly, Yearly };
inline auto json_enum(RecurrenceFreq) {
  return tarvo::enum_names<RecurrenceFreq>({{RecurrenceFreq::Daily, "daily"},
                                            {RecurrenceFreq::Weekly, "weekly"},
                                            {RecurrenceFreq::Monthly, "monthly"},
                                            {RecurrenceFreq::Yearly, "yearly"}});
}

enum class RecurrenceWeekday : std::uint8_t { Mon, Tue, Wed, Thu, Fri, Sat, Sun };
inline auto json_enum(RecurrenceWeekday) {
  return tarvo::enum_names<RecurrenceWeekday>({{RecurrenceWeekday::Mon, "mon"},
                                               {RecurrenceWeekday::Tue, "tue"},
                                               {RecurrenceWeekday::Wed, "wed"},
                                               {RecurrenceWeekday::Thu, "thu"},
                                               {RecurrenceWeekday::Fri, "fri"},
                                               {RecurrenceWeekday::Sat, "sat"},
                                               {RecurrenceWeekday::Sun, "sun"}});
}

enum class EndConditionKind : std::uint8_t { Never, Count, Until };
inline auto json_enum(EndConditionKind) {
  return tarvo::enum_names<EndConditionKind>({{EndConditionKind::Never, "never"},
                                              {EndConditionKind::Count, "count"},
                                              {EndConditionKind::Until, "until"}});
}

// {"kind":"never"}, {"kind":"count","n":…} or {"kind":"until","at":…}; `n` and `at` mean something only
// for their own kind.
struct EndCondition {
  EndConditionKind kind = EndConditionKind::Never;
  std::uint32_t n = 0;
  AgendaTime at{};

  static EndCondition never() { return {}; }
  static EndCondition count(std::uint32_t n) { return {EndConditionKind::Count, n, {}}; }
  static EndCondition until(UtcTime at) { return {EndConditionKind::Until, 0, at}; }
  bool operator==(const EndCondition& o) const {
    if (kind != o.kind) return false;
    if (kind == EndConditionKind::Count) return n == o.n;
    if (kind == EndConditionKind::Until) return at == o.at;
    return true;
  }
};

struct Participant {
  std::string employee_id;
  AgendaTime joined_at{};
  bool operator==(const Participant&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("Participant", field("employeeId", &Participant::employee_id),
                         field("joinedAt", &Participant::joined_at))
        .accept_array();
  }
};

struct RecurrenceRule {
  RecurrenceFreq freq = RecurrenceFreq::Daily;
  std::uint32_t interval = 1;  // 0 is kept as written; the recurrence steps by 1 in its place
  EndCondition end_condition{};
  std::vector<RecurrenceWeekday> by_day;
  std::vector<std::int8_t> by_month_day;
  bool operator==(const RecurrenceRule&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("RecurrenceRule", field("freq", &RecurrenceRule::freq),
                         field("interval", &RecurrenceRule::interval),
                         field("endCondition", &RecurrenceRule::end_condition),
                         field("byDay", &RecurrenceRule::by_day).or_default(),
                         field("byMonthDay", &RecurrenceRule::by_month_day).or_default())
        .accept_array();
  }
};

struct OverrideRef {
  std::string series_item_id;
  AgendaTime original_at{};
  bool operator==(const OverrideRef&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("OverrideRef", field("seriesItemId", &OverrideRef::series_item_id),
                         field("originalAt", &OverrideRef::original_at))
        .accept_array();
  }
};

// The due instant an item had before the first edit in the gap between that instant and the minute pass
// that fires it, while the edits have moved `nextFireAt` off it. It lives in memory beside the store, never
// in the file nor in a synced copy, so it takes no part in comparing items.
struct PendingDueFiring {
  std::optional<AgendaTime> at;
  bool operator==(const PendingDueFiring&) const { return true; }
};

struct AgendaItem {
  std::string id;
  std::string title;
  std::string prompt;
  std::string organizer_employee_id;
  std::vector<Participant> participants;
  AgendaTime start_at{};
  std::string timezone;
  std::optional<RecurrenceRule> rule;
  std::vector<AgendaTime> skip_dates;
  std::optional<AgendaTime> next_fire_at;
  std::uint32_t occurrence_count = 0;
  AgendaStatus status = AgendaStatus::Active;
  std::optional<OverrideRef> override_of;
  std::optional<std::string> workspace_path;
  bool dingtalk_delivery_enabled = false;
  AgendaTime created_at{};
  AgendaTime updated_at{};
  // The permission mode of the model's turn that made or last edited the item; its firings run in no laxer
  // mode. Written by the agenda tools alone, never read from a request; none for an item the user made.
  std::optional<run::PermissionMode> permission_mode;
  // Filled by the store's reads and kept by its writes (see PendingDueFiring): every later edit of the gap
  // is judged against it, so one that undoes an earlier one fires there again.
  PendingDueFiring pending_due;

  bool operator==(const AgendaItem&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record(
               "AgendaItem", field("id", &AgendaItem::id), field("title", &AgendaItem::title),
               field("prompt", &AgendaItem::prompt),
               field("organizerEmployeeId", &AgendaItem::organizer_employee_id),
               field("participants", &AgendaItem::participants), field("startAt", &AgendaItem::start_at),
               field("timezone", &AgendaItem::timezone), field("rule", &AgendaItem::rule),
               field("skipDates", &AgendaItem::skip_dates).or_default(),
               field("nextFireAt", &AgendaItem::next_fire_at),
               field("occurrenceCount", &AgendaItem::occurrence_count).or_default(),
               field("status", &AgendaItem::status), field("overrideOf", &AgendaItem::override_of),
               field("workspacePath", &AgendaItem::workspace_path),
               field("dingtalkDeliveryEnabled", &AgendaItem::dingtalk_delivery_enabled).or_default(),
               field("createdAt", &AgendaItem::created_at), field("updatedAt", &AgendaItem::updated_at),
               field("permissionMode", &AgendaItem::permission_mode).or_default().skip_if_none())
        .accept_array();
  }
};

// ---- the file form ----

// The pretty text of the file: 17 members in order (then the turn's mode when a model's turn made the item),
// two spaces per level, nulls written, no final LF.
std::string agenda_item_file_text(const AgendaItem& item);
// Writes the file: parent folder, ".bak" copy of the previous content (a failed copy is ignored), the new
// bytes to ".tmp", then a rename over the file that is on disk when it returns. Blocking.
Status serialize_AgendaItem(const std::filesystem::path& path, const AgendaItem& item);
// Reads a whole file's text; errors are the strict reader's, with line and column.
Result<AgendaItem> deserialize_AgendaItem(std::string_view text);

// ---- shared readers of names and nested records ----

// Each fails with the reader's "unknown variant `x`, expected one of …" listing its set.
Result<AgendaStatus> parse_agenda_status(std::string_view name);
Result<RecurrenceFreq> parse_recurrence_freq(std::string_view name);
Result<RecurrenceWeekday> parse_recurrence_weekday(std::string_view name);
Result<EndConditionKind> parse_end_condition_kind(std::string_view name);
// Position of a RecurrenceRule member: freq 0, interval 1, endCondition 2, byDay 3, byMonthDay 4, else 5.
int match_recurrence_rule_member(std::string_view name);

// Readers of already parsed values, with the record's rules (no positions in their messages).
Result<RecurrenceRule> read_recurrence_rule(const nlohmann::json& value);
Result<EndCondition> read_end_condition(const nlohmann::json& value);
Result<std::vector<Participant>> read_participants(const nlohmann::json& value);
Result<EndConditionKind> read_end_condition_kind(const nlohmann::json& value);
Result<RecurrenceFreq> read_recurrence_freq(const nlohmann::json& value);

std::string_view agenda_status_name(AgendaStatus status);

// ---- the generic-value form (keys in byte order when printed) ----

nlohmann::json agenda_item_to_value(const AgendaItem& item);
void participants_to_value(nlohmann::json& object, const std::vector<Participant>& participants);
void rule_to_value(nlohmann::json& object, const std::optional<RecurrenceRule>& rule);
void skip_dates_to_value(nlohmann::json& object, const std::vector<AgendaTime>& skip_dates);

}  // namespace tarvo::runtime::agenda

namespace tarvo {
template <>
struct JsonCodec<runtime::agenda::AgendaTime> {
  static bool decode(const nlohmann::json& j, runtime::agenda::AgendaTime& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::agenda::AgendaTime& v);
};
template <>
struct JsonCodec<runtime::agenda::EndCondition> {
  static bool decode(const nlohmann::json& j, runtime::agenda::EndCondition& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::agenda::EndCondition& v);
};
}  // namespace tarvo
