#pragma once
// What the agenda benchmarks share: the item whose firings they log, made as the schedule form makes it (the
// store logs firings of an item it holds only).
#include "runtime/agenda/agenda_item.h"

namespace tarvo::bench {

// A daily item "agenda-bench" of one employee, starting at `start`.
inline runtime::agenda::AgendaItem daily_agenda_item(runtime::agenda::UtcTime start) {
  namespace agenda = runtime::agenda;
  agenda::AgendaItem item;
  item.id = "agenda-bench";
  item.title = "daily report";
  item.prompt = "write the daily report";
  item.organizer_employee_id = "emp-1";
  item.participants.push_back(agenda::Participant{"emp-1"});
  item.timezone = "UTC";
  item.start_at = start;
  item.rule = agenda::RecurrenceRule{};
  item.rule->freq = agenda::RecurrenceFreq::Daily;
  item.created_at = start;
  item.updated_at = start;
  return item;
}

}  // namespace tarvo::bench
