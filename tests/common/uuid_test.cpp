/*
 * Checks that new version 4 UUIDs have the right form and do not repeat, and that the parser takes
 * the hyphenated form alone. Hex digits are read in either case and written back in lower case, so
 * an id survives the trip through to_string and parse.
 */
#include "common/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Uuid, NewV4HasVersionAndVariantBitsAndIsUnique) {
  // The fixed 4 that opens the third group is the version. The fourth group opens with 8, 9, a or
  // b because the top two bits of that digit are the variant, binary 10.
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    Uuid id = Uuid::new_v4();
    std::string text = id.to_string();
    ASSERT_TRUE(std::regex_match(text, kForm)) << text;
    EXPECT_EQ(id.version(), 4);
    EXPECT_FALSE(id.is_nil());
    seen.insert(text);
  }
  // The set drops duplicates, so it reaches 2000 only if no text came up twice.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(new_uuid_v4_text().size(), 36u);
}

TEST(Uuid, ParsesTheHyphenatedFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  // The all-zero id parses although it is not version 4, so parsing asks for the form and not for
  // the version bits. The row with the misplaced hyphen still has 36 characters, so length alone
  // does not decide.
  const Case cases[] = {
      {"3f2a9c1d-5b6e-4c3a-9d2e-0123456789ab", "3f2a9c1d-5b6e-4c3a-9d2e-0123456789ab"},
      {"3F2A9C1D-5B6E-4C3A-9D2E-0123456789AB", "3f2a9c1d-5b6e-4c3a-9d2e-0123456789ab"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"3f2a9c1d5b6e4c3a9d2e0123456789ab", std::nullopt},       // no hyphens
      {"3f2a9c1d-5b6e-4c3a-9d2e-0123456789a", std::nullopt},    // short
      {"3f2a9c1d-5b6e-4c3a-9d2e-0123456789abc", std::nullopt},  // long
      {"3f2a9c1-d5b6e-4c3a-9d2e-0123456789ab", std::nullopt},   // hyphen misplaced
      {"3f2a9c1d-5b6e-4c3a-9d2e-0123456789ag", std::nullopt},   // not hex
      {"{3f2a9c1d-5b6e-4c3a-9d2e-0123456789a}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Uuid::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.canonical);
    }
  }
  Uuid id = Uuid::new_v4();
  EXPECT_EQ(Uuid::parse(id.to_string()), id);
  EXPECT_TRUE(Uuid().is_nil());
}

}  // namespace
}  // namespace tarvo
