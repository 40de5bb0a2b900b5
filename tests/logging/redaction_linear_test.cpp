// Texts of many half-written forms, each repeated until the text is a few megabytes: a redactor that read
// the rest of the text again for each form would need hours for one of them (far past the test's time-out),
// one that reads each byte a bounded number of times needs a moment. Each is masked by every road the
// program masks texts on.
#include <string>

#include <gtest/gtest.h>

#include "logging/log_redact.h"
#include "logging/telemetry.h"

namespace tarvo::logging {
namespace {

std::string repeated_piece(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

TEST(RedactionLinear, TextsOfManyUnclosedFormsAreMaskedInOneReading) {
  constexpr std::size_t kBytes = 2 << 20;
  struct Row {
    const char* piece;
    bool masks;  // whether anything of it is a secret
  };
  const Row rows[] = {
      {"token:[", true},                         // a bracket that never closes after every name
      {"Authorization: Digest a=\"", true},      // Digest parameters whose quotes pair across the forms
      {"Digest a=\"", false},
      {"cookie:x", true},                        // a cookie header running to a line's end
      {"password=\"", true},                     // quoted values that close at the next form
      {"password:\\\"", true},
      {"{\\\\\\\"password\\\\\\\":", true},      // JSON written three times over
      {"response=\"", true},
      {"x PRIVATE KEY-----", false},             // key blocks without their BEGIN line
      {"-----BEGIN PRIVATE KEY-----", true},
      {"://a", false},                           // URL authorities without an end
      {"://u:p", false},
      {"x://u:p@h ", true},
      {"eyJ.", true},                           // web token starts
      {"basic YWRtaW46cGE1NXdvcmQ5", true},
      {"--password x ", true},
      {"-u a:b", true},
      {"?code=", true},
      {"token=\\\\\\\\", true},                  // backslash runs inside values
      {"sk-", true},
      {"token=", true},
      {"密码：", true},
      {"AKIAAKIAAKIAAKIA", false},
      {"Bearer ", true},
      {"a\\nsk-1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.piece);
    const std::string text = repeated_piece(row.piece, kBytes);
    const std::string masked = redact::redact_secrets(text);
    EXPECT_EQ(masked.find("[REDACTED]") != std::string::npos, row.masks);
    EXPECT_LE(masked.size(), text.size() * 11);
    // The telemetry file's masking reads the same text with its own markers around the same scans.
    const std::string telemetry_masked = telemetry::redact_secrets(text);
    EXPECT_LE(telemetry_masked.size(), text.size() * 11);
  }
}

// A text that holds every form at once, many times: the scans of the different forms share what they read.
TEST(RedactionLinear, ManyFormsTogetherInOneLargeText) {
  const std::string piece =
      "token:[ cookie:x password=\"p Authorization: Digest a=\" ://u:p eyJ. -----BEGIN PRIVATE KEY----- "
      "--password x -u a:b ?code=c 密码：m sk-k Bearer b\\n";
  const std::string text = repeated_piece(piece, 2 << 20);
  const std::string masked = redact::redact_secrets(text);
  EXPECT_NE(masked.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(masked.find("a:b"), std::string::npos);
  EXPECT_EQ(masked.find("Bearer b"), std::string::npos);
}

// User options whose quotes are escaped one backslash less each time, none closed: every value runs to the
// text's end, where the only colon stands. Each is masked from that colon, found once for them all, not
// looked for again across the rest of the text for every option.
TEST(RedactionLinear, UserOptionsWithQuotesEscapedLessAndLessAreReadOnce) {
  std::string text;
  for (std::size_t k = 3000; k > 0; --k) {
    text += " -u ";
    text += std::string(k, '\\');
    text += "\"ab";
  }
  text += " user:s3cretPass";
  const std::string masked = redact::redact_secrets(text);
  EXPECT_TRUE(masked.ends_with(" user:[REDACTED]")) << masked.substr(masked.size() - 40);
  EXPECT_EQ(masked.find("s3cretPass"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::logging
