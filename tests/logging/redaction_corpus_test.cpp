// Quotes escaped once, twice, any number of times (JSON written into JSON), each kind a value of its own and
// never closed: every one is masked to where its own closing quote would be, and a text of many kinds is
// masked in one reading. And the forms a credential takes in the wild, masked on every road, beside words
// that only look like one ("desk-click", "sk-learn"), kept.
#include <string>

#include <gtest/gtest.h>

#include "logging/log_redact.h"
#include "logging/telemetry.h"

namespace tarvo::logging {
namespace {

// `password=` and a quote escaped by `k` backslashes, for k = 0, 1, 2 ... until the text has `bytes`: each
// escape a kind of quote of its own, none closed.
std::string differently_escaped(std::size_t bytes, char quote) {
  std::string out;
  for (std::size_t k = 0; out.size() < bytes; ++k) {
    out += " password=";
    out += std::string(k, '\\');
    out += quote;
    out += "v";
  }
  return out;
}

TEST(RedactionEscapes, EachEscapedQuoteClosesOnlyItsOwnKind) {
  struct Row {
    std::string text, masked;
  };
  const Row rows[] = {
      {R"(password=\"x\" rest)", R"(password=\"[REDACTED]\" rest)"},
      {R"(password=\\\"x\\\" rest)", R"(password=\\\"[REDACTED]\\\" rest)"},
      // A quote escaped once does not close a value opened by one escaped three times.
      {R"(password=\\\"x\" y\\\" rest)", R"(password=\\\"[REDACTED]\\\" rest)"},
      {R"(password=\"x)", R"(password=\"[REDACTED])"},
      {R"(password='x\' y' rest)", R"(password='[REDACTED]' rest)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(redact::redact_secrets(r.text), r.masked);
  }
}

TEST(RedactionEscapes, ManyKindsOfUnclosedEscapedQuotesAreMaskedInOneReading) {
  for (const char quote : {'"', '\'', '`'}) {
    SCOPED_TRACE(quote);
    const std::string text = differently_escaped(2 << 20, quote);
    const std::string masked = redact::redact_secrets(text);
    // The first value has no escape and closes at no later plain quote: the rest of the text is its value.
    EXPECT_TRUE(masked.starts_with(" password=")) << masked.substr(0, 80);
    EXPECT_EQ(masked.find('v'), std::string::npos) << "a value stayed";
    EXPECT_NE(telemetry::redact_secrets(text).find("[REDACTED]"), std::string::npos);
  }
}

// The page's event names and ids, and ordinary words with "sk-" or a short name in them, are kept.
TEST(DiagnosticsIdsKept, WordsThatLookLikeKeysAreKept) {
  const char* kept[] = {"desk-click",      "task-1",        "sk-learn",    "[task-notification]",
                        "mkdir -p /tmp/x", "passes: 3",     "author: ann", "monkey: 1",
                        "spin: 2",         "the key point", "otp sent",    "keyboard: us"};
  for (const char* text : kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact::redact_secrets(text), text);
    EXPECT_EQ(telemetry::redact_secrets(text), text);
  }
}

// The short names are credentials as JSON members of their own (the forms in texts are in the corpus).
TEST(DiagnosticsIdsKept, ShortSecretMemberNamesAreMasked) {
  const nlohmann::json payload = {{"pass", "a"}, {"auth", "b"}, {"key", "c"},
                                  {"pin", "1"},  {"otp", "2"},  {"n", 1}};
  const nlohmann::json masked = telemetry::redact_json_value(payload);
  for (const char* name : {"pass", "auth", "key", "pin", "otp"})
    EXPECT_EQ(masked[name], "[REDACTED]") << name;
  EXPECT_EQ(masked["n"], 1);
}

}  // namespace
}  // namespace tarvo::logging
