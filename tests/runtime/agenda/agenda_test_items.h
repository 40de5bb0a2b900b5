#pragma once
// Items and instants for the agenda tests.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "runtime/agenda/agenda_item.h"

namespace tarvo::agenda_test {

using runtime::agenda::AgendaItem;
using runtime::agenda::UtcTime;

// An instant from RFC 3339 text; a bad literal fails the test.
inline UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : UtcTime{};
}

// A phase-1 valid one-shot item of `organizer`, due at `start`.
inline AgendaItem one_shot(std::string id, std::string organizer = "emp-1",
                           std::string_view start = "2026-05-07T01:00:00Z") {
  AgendaItem item;
  item.id = std::move(id);
  item.title = "title";
  item.prompt = "prompt";
  item.organizer_employee_id = organizer;
  item.participants = {{organizer, at("2026-05-01T00:00:00Z")}};
  item.start_at = at(start);
  item.timezone = "Asia/Shanghai";
  item.next_fire_at = item.start_at;
  item.created_at = at("2026-05-01T00:00:00Z");
  item.updated_at = at("2026-05-01T00:00:00Z");
  return item;
}

inline AgendaItem daily(std::string id, std::string_view start, std::uint32_t interval = 1) {
  AgendaItem item = one_shot(std::move(id), "emp-1", start);
  item.rule = runtime::agenda::RecurrenceRule{runtime::agenda::RecurrenceFreq::Daily, interval, {}, {}, {}};
  return item;
}

}  // namespace tarvo::agenda_test
