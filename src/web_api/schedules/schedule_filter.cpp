#include "web_api/schedules/schedule_filter.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/percent_coding.h"
#include "common/unicode.h"

namespace tarvo::web_api {

namespace agenda = runtime::agenda;

std::string visit_schedule_query_fields(std::string_view raw_query) {
  std::string kept;
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A key as a form writes it: '+' for a blank, %XX for a byte.
    const std::string key = *percent_decode(pair.substr(0, pair.find('=')), {.plus_as_space = true});
    if (key != "statusIn" && key != "employeeId" && key != "search") continue;
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  return kept;
}

Result<ItemFilter> item_filter_from_query(const ScheduleListQuery& query) {
  ItemFilter filter;
  filter.employee_id = query.employee_id;
  filter.search = query.search;
  if (query.status_in) {
    std::vector<agenda::AgendaStatus> statuses;
    std::string_view rest = *query.status_in;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty()) continue;
      auto status = tarvo::decode<agenda::AgendaStatus>(nlohmann::json(std::string(name)));
      if (!status) return fail(status.error().message());
      statuses.push_back(*status);
    }
    filter.status_in = std::move(statuses);
  }
  return filter;
}

bool schedule_search_matches(std::string_view term, const agenda::AgendaItem& item) {
  if (unicode::to_lower(item.title).find(term) != std::string::npos) return true;
  return unicode::to_lower(item.prompt).find(term) != std::string::npos;
}

std::vector<agenda::AgendaItem> schedule_filter(std::vector<agenda::AgendaItem> items, const ItemFilter& filter) {
  auto keep = [&items](auto pass) {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const agenda::AgendaItem& i) { return !pass(i); }),
                items.end());
  };
  if (filter.status_in) {
    const auto& allowed = *filter.status_in;
    keep([&](const agenda::AgendaItem& i) { return std::find(allowed.begin(), allowed.end(), i.status) != allowed.end(); });
  }
  if (filter.employee_id) keep([&](const agenda::AgendaItem& i) { return i.organizer_employee_id == *filter.employee_id; });
  if (filter.search && !filter.search->empty()) {
    const std::string term = unicode::to_lower(*filter.search);
    keep([&](const agenda::AgendaItem& i) { return schedule_search_matches(term, i); });
  }
  return items;
}

}  // namespace tarvo::web_api
