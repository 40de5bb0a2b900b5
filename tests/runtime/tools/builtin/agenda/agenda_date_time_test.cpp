// The relaxed date-time form of "start_at", "at" and the "until" end condition.
#include "agenda_fixture.h"
#include "runtime/tools/builtin/agenda/agenda_input.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {
namespace {

using AgendaDateTime = AgendaFixture;

TEST_F(AgendaDateTime, AcceptedFormsGiveTheSameUtcInstant) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC, which can change the date: 20:30 on 6 May at -04:30 is
  // 01:00 on 7 May, and 09:00 on 7 May at +23:59 is 09:01 on 6 May. A fraction of a second is kept
  // in the output.
  const Case cases[] = {
      {"2026-05-07T09:00:00+08:00", "2026-05-07T01:00:00Z"},
      {"2026-05-07 01:00:00 utc", "2026-05-07T01:00:00Z"},
      {"2026-05-07 01:00:00 UTC", "2026-05-07T01:00:00Z"},
      {"2026-05-07t01:00:00uTc", "2026-05-07T01:00:00Z"},
      {"2026-05-07T01:00:00Z", "2026-05-07T01:00:00Z"},
      {"2026-05-07T01:00:00z", "2026-05-07T01:00:00Z"},
      {"2026-05-07T01:00:00  Z", "2026-05-07T01:00:00Z"},
      {"2026-05-07T09:00:00+0800", "2026-05-07T01:00:00Z"},
      {"2026-05-07T09:00:00 +08 00", "2026-05-07T01:00:00Z"},
      {"2026-05-06T20:30:00-04:30", "2026-05-07T01:00:00Z"},
      {"2026-05-07T01:00:00.250Z", "2026-05-07T01:00:00.250Z"},
      {"2026-05-07T09:00:00+23:59", "2026-05-06T09:01:00Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agenda_date_time(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(format_rfc3339_z(*parsed), c.utc) << c.text;
  }
}

TEST_F(AgendaDateTime, RefusedFormsKeepTheReadersMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Where the text stops decides the message. A space after the seconds still leaves the offset to
  // come, so the end is premature, while a space after a full offset is trailing input. An offset
  // of 24:00 is refused, although 23:59 is accepted above.
  const Case cases[] = {
      {"2026-05-07", "premature end of input"},                         // a date alone
      {"2026-05-07T09:00+08:00", "input contains invalid characters"},  // no seconds
      {"2026-05-07T09:00:00", "premature end of input"},                // no offset
      {"2026-05-07T09:00:00 ", "premature end of input"},
      {"2026-05-07T09:00:00Z later", "trailing input"},
      {"2026-05-07T09:00:00+08:00 ", "trailing input"},
      {"2026-05-07T09:00:00+24:00", "input is out of range"},  // a whole day
      {"2026-05-07T09:00:00-24:00", "input is out of range"},
      {"2026-05-07T09:00:00 UTC+1", "input contains invalid characters"},
      {"2026-05-07X09:00:00Z", "input contains invalid characters"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agenda_date_time(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

TEST_F(AgendaDateTime, EveryDateTimeInputUsesTheRelaxedForm) {
  // Uses a different loose spelling for the start and for the end of the rule, so both fields are
  // seen to go through the relaxed reader.
  json created = data("create_agenda_item",
                      json{{"title", "t"},
                           {"prompt", "p"},
                           {"start_at", "2026-05-07 09:00:00 +08 00"},
                           {"rule",
                            {{"freq", "daily"},
                             {"interval", 1},
                             {"endCondition", {{"kind", "until"}, {"at", "2026-06-01 08:00:00 utc"}}}}}});
  EXPECT_EQ(created["startAt"], "2026-05-07T01:00:00Z");
  EXPECT_EQ(created["rule"]["endCondition"], (json{{"kind", "until"}, {"at", "2026-06-01T08:00:00Z"}}));
  // 09:00 at +0800 is 01:00Z on 8 May, one day after the start and so a firing of the daily rule.
  // It is stored in UTC form like the other times.
  json skipped = data("skip_occurrence", json{{"id", created["id"]}, {"at", "2026-05-08t09:00:00+0800"}});
  EXPECT_EQ(skipped["skipDates"], json::array({"2026-05-08T01:00:00Z"}));

  // The reader's message is kept, and the prefix tells which field failed: "start_at parse" here,
  // "at parse" for the skip.
  EXPECT_EQ(failure("create_agenda_item", json{{"title", "t"}, {"prompt", "p"}, {"start_at", "2026-05-07"}}),
            "tool execution failed: start_at parse: premature end of input");
  EXPECT_EQ(failure("skip_occurrence", json{{"id", created["id"]}, {"at", "2026-05-08T09:00:00+24:00"}}),
            "tool execution failed: at parse: input is out of range");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agenda::testing
