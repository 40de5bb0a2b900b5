#include "llm/masking.h"

#include <gtest/gtest.h>

namespace tarvo::llm {
namespace {

TEST(PlaceholderSweep, ReplacesNumberedPlaceholdersOverRepeatedPasses) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"Call [PERSON_3] at PHONE_12 today", "Call [已脱敏] at [已脱敏] today"},
      // One token per category and pass: the second person is caught by the next pass.
      {"[PERSON_3] met [PERSON_7]", "[已脱敏] met [已脱敏]"},
      {"[PERSON_3] and PERSON_4 and [PERSON_5]", "[已脱敏] and [已脱敏] and [已脱敏]"},
      // The first occurrence after "[" decides: no digit there leaves the category alone, later ones too.
      {"[PERSON_x] then PERSON_5", "[PERSON_x] then PERSON_5"},
      // No closing bracket: replaced from "[" through the digits.
      {"write to [EMAIL_15", "write to [已脱敏]"},
      {"id ID_CARD_9] and BANK_CARD_22 and [COMPANY_1]x", "id [已脱敏] and [已脱敏] and [已脱敏]x"},
      // Names are compared exactly.
      {"person_3 and Person_4", "person_3 and Person_4"},
      {"PHONE_ without digits", "PHONE_ without digits"},
      {"", ""},
      {"纯中文文本，没有占位符", "纯中文文本，没有占位符"},
      {"[PHONE_12]]", "[已脱敏]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(sweep_masked_placeholders(c.input), c.expected) << c.input;
}

TEST(PlaceholderSweep, ManyTokensOfOneCategoryAllGo) {
  std::string text, expected;
  for (int i = 0; i < 50; ++i) {
    text += "[PERSON_" + std::to_string(i) + "] ";
    expected += "[已脱敏] ";
  }
  EXPECT_EQ(sweep_masked_placeholders(text), expected);
}

}  // namespace
}  // namespace tarvo::llm
