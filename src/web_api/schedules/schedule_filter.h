#pragma once
// The schedule list's filter: the query record of GET /schedules (statusIn, employeeId, search) and the
// filters it applies, in that order, each keeping the order of what it keeps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/agenda/agenda_item.h"

namespace tarvo::web_api {

// The query as read: `statusIn` is one text of status names separated by commas. Other keys are skipped;
// a key of these three given twice makes the query unreadable (400).
struct ScheduleListQuery {
  std::optional<std::string> status_in;
  std::optional<std::string> employee_id;
  std::optional<std::string> search;
  static auto json_record() {
    using tarvo::field;
    using Q = ScheduleListQuery;
    return tarvo::record("ItemFilter", field("statusIn", &Q::status_in), field("employeeId", &Q::employee_id),
                         field("search", &Q::search));
  }
};

// The pairs of a raw query string whose key names one of the three members (exact, case-sensitive);
// every other pair is dropped however often its key repeats.
std::string visit_schedule_query_fields(std::string_view raw_query);

struct ItemFilter {
  std::optional<std::vector<runtime::agenda::AgendaStatus>> status_in;  // an empty list keeps nothing
  std::optional<std::string> employee_id;                               // exact, byte for byte
  std::optional<std::string> search;                                    // untrimmed; empty keeps all
};

// The filter of a query; a name that is no status is refused with the status reader's unknown-variant text.
Result<ItemFilter> item_filter_from_query(const ScheduleListQuery& query);

// True when the lower-cased title, or else the lower-cased prompt, contains `term` (already lower-cased).
bool schedule_search_matches(std::string_view term, const runtime::agenda::AgendaItem& item);

// statusIn, then employeeId, then search.
std::vector<runtime::agenda::AgendaItem> schedule_filter(std::vector<runtime::agenda::AgendaItem> items,
                                                         const ItemFilter& filter);

}  // namespace tarvo::web_api
