#pragma once
// One firing of an agenda item: a compact JSON line in occurrences/<item id>/<YYYY-MM>.jsonl, where the
// last line of each occurrence id is its current state.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/agenda/agenda_item.h"

namespace tarvo::runtime::agenda {

enum class OccurrenceStatus : std::uint8_t { Running, Succeeded, Failed };
inline auto json_enum(OccurrenceStatus) {
  return tarvo::enum_names<OccurrenceStatus>({{OccurrenceStatus::Running, "running"},
                                              {OccurrenceStatus::Succeeded, "succeeded"},
                                              {OccurrenceStatus::Failed, "failed"}});
}

enum class TriggerSource : std::uint8_t { Scheduled, ManualRunNow };
inline auto json_enum(TriggerSource) {
  return tarvo::enum_names<TriggerSource>(
      {{TriggerSource::Scheduled, "scheduled"}, {TriggerSource::ManualRunNow, "manual_run_now"}});
}

struct Occurrence {
  std::string id;
  std::string agenda_item_id;
  AgendaTime fired_at{};
  AgendaTime planned_fire_at{};
  AgendaTime started_at{};
  std::optional<AgendaTime> finished_at;
  std::string primary_employee_id;
  std::string conversation_id;
  std::string session_id;
  std::string run_id;
  OccurrenceStatus status = OccurrenceStatus::Running;
  std::optional<std::string> error_summary;
  TriggerSource trigger_source = TriggerSource::Scheduled;

  bool operator==(const Occurrence&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record(
        "Occurrence", field("id", &Occurrence::id), field("agendaItemId", &Occurrence::agenda_item_id),
        field("firedAt", &Occurrence::fired_at), field("plannedFireAt", &Occurrence::planned_fire_at),
        field("startedAt", &Occurrence::started_at), field("finishedAt", &Occurrence::finished_at),
        field("primaryEmployeeId", &Occurrence::primary_employee_id),
        field("conversationId", &Occurrence::conversation_id), field("sessionId", &Occurrence::session_id),
        field("runId", &Occurrence::run_id), field("status", &Occurrence::status),
        field("errorSummary", &Occurrence::error_summary),
        field("triggerSource", &Occurrence::trigger_source));
  }
};

// Appends the compact object (13 keys, nulls written, no line end) to `out`.
void serialize_Occurrence(const Occurrence& occurrence, std::string& out);
std::string occurrence_line_text(const Occurrence& occurrence);
// Reads one line (white space around the object allowed); errors are the strict reader's.
Result<Occurrence> deserialize_Occurrence(std::string_view line);
// The 13 keys as a generic value (keys in byte order when printed).
nlohmann::json occurrence_to_value(const Occurrence& occurrence);

}  // namespace tarvo::runtime::agenda
