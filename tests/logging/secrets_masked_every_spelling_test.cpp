// A held secret of no known shape (a primary key without a provider's prefix, an MCP server's environment
// value) in every escape a program writes of it: JSON's "\u" behind any run of backslashes, "\x", "\u{}",
// octal, "%u", hex digits, an invisible character, a space or a tab inside, gzip or zlib inside base64, a
// value split across two strings, in upper and lower case. No masking a store or an upload goes through
// leaves any of it, and the words and ids around it stay.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_redact.h"
#include "logging/secret_values.h"
#include "logging/telemetry.h"
#include "support/secret_spellings.h"

namespace tarvo::logging::redact::every_spelling {
namespace {

struct Held {
  const char* kind;
  const char* value;
};

constexpr Held kHeld[] = {
    {"primary key without a prefix", "Zp9xQ2vL7mK4wR8tY3nB6cD1"},
    {"MCP environment value", R"(p@ss"w0rd\Zq9/x7Lm)"},
    {"bot token", "7312456789:AAHf93kLm2Qp8Rz5Tx1Vw7Ny4Bc6Dj0Ke"},
};

struct Writer {
  const char* where;
  std::string (*mask)(std::string_view);
};

std::string log_line(std::string_view text) { return redact_secrets(text); }
// gate.log writes the error inside its JSON record: the text escaped once more.
std::string gate_log_record(std::string_view text) {
  return nlohmann::json{{"error", redact_secrets(nlohmann::json(std::string(text)).dump())}}.dump();
}
std::string telemetry_error(std::string_view text) { return telemetry::redact_secrets(text); }
std::string telemetry_payload(std::string_view text) {
  return telemetry::redact_json_value(nlohmann::json{{"note", std::string(text)}}).dump();
}
// The upload's body, masked whole as it leaves: its texts JSON-escaped once or, quoted by a log line
// inside it, twice.
std::string upload_body(std::string_view text) {
  const std::string once = nlohmann::json{{"app_log", std::string(text)}}.dump();
  return mask_remembered_secrets(nlohmann::json{{"files", once}}.dump());
}

constexpr Writer kWriters[] = {
    {"daily log line", log_line},
    {"gate.log", gate_log_record},
    {"telemetry error", telemetry_error},
    {"telemetry payload", telemetry_payload},
    {"diagnostics upload", upload_body},
};

class SecretsMaskedEverySpelling : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_remembered_secrets();
    for (const auto& held : kHeld) remember_secret(held.value);
  }
  void TearDown() override { forget_remembered_secrets(); }
};

TEST_F(SecretsMaskedEverySpelling, EveryEscapeOfAHeldValueIsMaskedByEveryWriter) {
  for (const auto& held : kHeld) {
    for (const auto& spelling : tarvo::testing::secret_escape_spellings(held.value)) {
      for (const auto& writer : kWriters) {
        SCOPED_TRACE(std::string(held.kind) + ", " + spelling.name + ", " + writer.where);
        const std::string out = writer.mask(spelling.text);
        EXPECT_EQ(tarvo::testing::spelling_left_in(out, spelling), "") << out;
        EXPECT_NE(out.find("conv-7f3a2b91"), std::string::npos) << "the id went: " << out;
        EXPECT_NE(out.find("failed with"), std::string::npos) << out;
      }
    }
  }
}

// Inflating is bounded for a text; a held value behind the bound's last stream is masked all the same.
TEST_F(SecretsMaskedEverySpelling, AHeldValueBehindManyCompressedStreamsIsMasked) {
  using tarvo::testing::spelling_detail::compressed;
  std::string text;
  for (int i = 0; i < 70; ++i) text += base64_encode(compressed("note " + std::to_string(i), true)) + " ";
  const std::string last = base64_encode(compressed(std::string("key ") + kHeld[0].value, true));
  text += last;
  const std::string out = redact_secrets(text);
  EXPECT_EQ(out.find(last.substr(8, 16)), std::string::npos);
  EXPECT_TRUE(out.ends_with("[REDACTED]")) << out.substr(out.size() - 60);
}

// The pattern rules read the text with the same decoder: a credential's form behind these escapes is
// masked with no value held.
TEST_F(SecretsMaskedEverySpelling, FormsBehindEveryEscapeAreMaskedWithNothingHeld) {
  forget_remembered_secrets();
  struct Case {
    const char* text;
    const char* secret;
  };
  constexpr Case kCases[] = {
      {R"(key \\u0073k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key \\\\u0073k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key \\\\\\\\u0073k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key \u{73}k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key \\x73k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key \163k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key %u0073k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(key %25u0073k-abc123def456ghi end)", "abc123def456ghi"},
      {R"(password\\u003dhunter2xyz end)", "hunter2xyz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string out = redact_secrets(c.text);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
  }
  // A credential's form inside a compressed stream in base64.
  const std::string stream =
      base64_encode(tarvo::testing::spelling_detail::compressed(R"({"password":"hunter2xyz"})", true));
  const std::string out = redact_secrets("config " + stream + " end");
  EXPECT_EQ(out.find(stream.substr(8, 16)), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("config [REDACTED]")) << out;
}

// What the reading joins or decodes must not take ordinary texts along: words split by spaces, strings in
// a list, escapes of other characters and hex ids stay as they are.
TEST_F(SecretsMaskedEverySpelling, OrdinaryTextsAroundHeldValuesStay) {
  for (const std::string_view text :
       {R"(["Zp9xQ2", "vL7mK4"] and "a" + "b")", "Zp9xQ2 vL7mK4 w", R"(path C:\\temp\\new \u0041\x42\101)",
        "run 5a70397851327620 of cafe0123deadbeef", "zp9xq2vl7mk4 short", R"({"k":"v"} {"k2":"v2"})"})
    EXPECT_EQ(redact_secrets(text), text);
}

}  // namespace
}  // namespace tarvo::logging::redact::every_spelling
