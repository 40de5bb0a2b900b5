// Credentials behind an escape: percent-encoding (once or twice over), JSON's \u and \t, a language's \x.
// Each form is read on its decoded text, so the byte before a key is the escaped character, not the
// escape's last hex digit, and an escaped separator separates. Every spelling is masked by the program's
// rule and by the telemetry file's, which keep the escapes around the mask; ids and words with "sk-" in
// them stay as they are.
#include <string>

#include <gtest/gtest.h>

#include "logging/log_redact.h"
#include "logging/telemetry.h"

namespace tarvo::logging {
namespace {

constexpr const char* kSk = "sk-A1b2C3d4E5f6G7h8I9j0";

struct Row {
  std::string text;
  std::string masked;  // by the program's rule
  std::string secret;
};

std::string with_sk(std::string before, std::string after = "") { return before + kSk + after; }

TEST(RedactAfterEscapes, KeysAfterAnEscapeAreMaskedWhereTheEscapeEnds) {
  const Row rows[] = {
      {with_sk("%22", "%22"), "%22[REDACTED]%22", kSk},
      {with_sk("?next=%2Fcb%3Fkey%3D", "%26x=1"), "?next=%2Fcb%3Fkey%3D[REDACTED]%26x=1", kSk},
      {with_sk("Authorization%3A%20Bearer%20"), "Authorization%3A%20Bearer%20[REDACTED]", kSk},
      {with_sk("my%20key%20", " rest"), "my%20key%20[REDACTED] rest", kSk},
      {with_sk("token%3D", "%20next"), "token%3D[REDACTED]%20next", kSk},
      {with_sk("key%253D", " x"), "key%253D[REDACTED] x", kSk},
      {with_sk(R"({"v":"\u0022)", R"(\u0022"})"), R"({"v":"\u0022[REDACTED]\u0022"})", kSk},
      {with_sk(R"(a\u003d)", " b"), R"(a\u003d[REDACTED] b)", kSk},
      {R"(key\u003asK-A1b2C3d4E5f6G7h8I9j0 b)", R"(key\u003a[REDACTED] b)", "sK-A1b2C3d4E5f6G7h8I9j0"},
      {with_sk(R"(s = "\x22)", R"(\x22")"), R"(s = "\x22[REDACTED]\x22")", kSk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(redact::redact_secrets(row.text), row.masked);
    EXPECT_EQ(telemetry::redact_secrets(row.text).find(row.secret), std::string::npos);
  }
}

TEST(RedactAfterEscapes, ProviderShapesAfterAnEscapeAreMasked) {
  const Row rows[] = {
      {"%22ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8%22", "%22[REDACTED]%22",
       "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"},
      {"?q=1&k=key%3DAIzaSyA1bC2dE3fG4hI5jK6lM7nO8pQ9rS0tUv", "?q=1&k=key%3D[REDACTED]",
       "AIzaSyA1bC2dE3fG4hI5jK6lM7nO8pQ9rS0tUv"},
      {"slack%20xoxb-1234567890-abcdefghij", "slack%20[REDACTED]", "xoxb-1234567890-abcdefghij"},
      {"t%3Dglpat-A1b2C3d4E5f6G7h8I9j0", "t%3D[REDACTED]", "glpat-A1b2C3d4E5f6G7h8I9j0"},
      {R"(\u0022hf_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6\u0022)", R"(\u0022[REDACTED]\u0022)",
       "hf_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(redact::redact_secrets(row.text), row.masked);
    EXPECT_EQ(telemetry::redact_secrets(row.text).find(row.secret), std::string::npos);
  }
}

// The markers of the telemetry file in the spellings a text may give them: a tab written as JSON escapes
// it, a colon in place of the blank, an escaped equals sign.
TEST(RedactAfterEscapes, MarkersInOtherSpellingsAreMasked) {
  const Row rows[] = {
      {R"(Bearer\tabc123secret)", R"(Bearer\t[REDACTED])", "abc123secret"},
      {"bearer:abc123secret rest", "bearer:[REDACTED] rest", "abc123secret"},
      {"Bearer%20abc123secret%26a=1", "Bearer%20[REDACTED]%26a=1", "abc123secret"},
      {"password%3Dhunter2x%26next=1", "password%3D[REDACTED]%26next=1", "hunter2x"},
      {"apikey%3Dk3yValue77", "apikey%3D[REDACTED]", "k3yValue77"},
      {"apikey%253Dk3yValue77 x", "apikey%253D[REDACTED] x", "k3yValue77"},
      {R"(password\u003dhunter2x\u0026)", R"(password\u003d[REDACTED]\u0026)", "hunter2x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(redact::redact_secrets(row.text), row.masked);
    EXPECT_EQ(telemetry::redact_secrets(row.text).find(row.secret), std::string::npos);
  }
}

// Escapes before ordinary words change nothing: a decoded letter still joins its word, and an escaped
// backslash escapes nothing.
TEST(RedactAfterEscapes, EscapedTextThatHoldsNoKeyIsKept) {
  const char* kept[] = {
      "%41sk-learn task-1",          // "Ask-learn"
      "desk%2Dclick",                // "desk-click"
      "%E4%BD%A0%E5%A5%BD sk-learn",  // Chinese, then a word
      R"(path\\x22sk-abc)",           // an escaped backslash, then the letters "x22sk-abc"
      "100%25 done, 50%",
  };
  for (const char* text : kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact::redact_secrets(text), text);
  }
}

// A long text of escapes over escapes is read a bounded number of times.
TEST(RedactAfterEscapes, ManyLayersOfEscapesAreReadInBoundedTime) {
  std::string text;
  while (text.size() < (2u << 20)) text += "%25252522sk-A1b2C3d4E5f6 %5Cu0022x ";
  const std::string masked = redact::redact_secrets(text);
  EXPECT_LE(masked.size(), text.size() * 2);
}

}  // namespace
}  // namespace tarvo::logging
