/*
 * Checks that provider_error_status reads the number in parentheses right after a lowercase
 * "error", with or without one space between them.
 */
#include "llm/provider_error_status.h"

#include <gtest/gtest.h>

namespace tarvo::llm {
namespace {

TEST(SessionKey, StatusIsReadAfterTheErrorMarker) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> status;
  };
  // A candidate that is not a number or exceeds 65535 is passed over and the search goes on, so
  // "error (99999) error(404)" gives 404.
  for (const Case& c :
       {Case{"API error (401): invalid session", 401}, Case{"error(503) busy", 503},
        Case{"HTTP 401 without marker", std::nullopt}, Case{"error (abc) then error(429)", 429},
        Case{"error (70000)", std::nullopt}, Case{"error (99999) error(404)", 404},
        Case{"error (65535)", 65535}, Case{"error ( 401)", std::nullopt},
        Case{"first error (500) second error (401)", 500}, Case{"Error (401)", std::nullopt}}) {
    EXPECT_EQ(provider_error_status(c.text), c.status) << c.text;
  }
}

}  // namespace
}  // namespace tarvo::llm
