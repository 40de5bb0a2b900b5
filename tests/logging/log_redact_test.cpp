// The one redactor over the whole corpus of credential forms, on its own and where it is used: the log
// writer (every line), telemetry entries and JSON values. What must stay readable stays.
#include "logging/log_redact.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_writer.h"
#include "support/redaction_cases.h"
#include "support/test_home.h"
#include "logging/telemetry.h"

namespace tarvo::logging::redact {
namespace {

using nlohmann::json;

TEST(RedactionCorpus, EveryFormIsMaskedOnceAndReadableTextStays) {
  for (const auto& [in, out] : testing::kRedactionCases) {
    EXPECT_EQ(redact_secrets(in), out) << in;
    // Masking what was masked changes nothing: a text can pass through the redactor on several roads.
    EXPECT_EQ(redact_secrets(out), out) << out;
  }
  for (const char* text : testing::kReadableTexts) EXPECT_EQ(redact_secrets(text), text);
}

TEST(RedactionCorpus, TheMaskIsTheCallersWord) {
  EXPECT_EQ(redact_secrets("token=abc & Basic dXNlcjpwYXNz", "REDACTED"), "token=REDACTED & Basic REDACTED");
  EXPECT_EQ(redact_secrets(R"({"password":["x"]})", "***"), R"({"password":***})");
}

// Lines as the log writer's file receives them.
class CapturedLines final : public logging::LineOutput {
 public:
  void write(std::string_view line, std::int64_t) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(RedactionCorpus, TheLogWriterMasksEveryLineBeforeTheFile) {
  auto captured = std::make_shared<CapturedLines>();
  {
    logging::LogWriter writer(captured, 4096);
    ASSERT_TRUE(writer.start());
    for (const auto& [in, out] : testing::kRedactionCases)
      ASSERT_TRUE(writer.push(std::string("[2026-01-02 03:04:05][INFO][app_lib::x:1][trace=t] ") + in + "\n", 1));
    for (const char* text : testing::kReadableTexts)
      ASSERT_TRUE(writer.push(std::string("[INFO] ") + text + "\n", 1));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
  }
  const auto lines = captured->lines();
  ASSERT_EQ(lines.size(), std::size(testing::kRedactionCases) + std::size(testing::kReadableTexts));
  std::size_t i = 0;
  for (const auto& [in, out] : testing::kRedactionCases) {
    EXPECT_EQ(lines[i++], std::string("[2026-01-02 03:04:05][INFO][app_lib::x:1][trace=t] ") + out + "\n") << in;
  }
  for (const char* text : testing::kReadableTexts) EXPECT_EQ(lines[i++], std::string("[INFO] ") + text + "\n");
}

TEST(RedactionCorpus, CredentialsAsMemberNamesAndUnderCredentialNames) {
  const json payload = {
      {"tokens", {{"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "bot"}}},
      {"keys", {{"sk-live_abc", 1}}},
      {"encodingAESKey", "k"},
      {"ticket", {{"id", 1}}},
      {"note", "Digest response=\"abc\""},
      {"count", 3},
  };
  const json expected = {
      {"tokens", "[REDACTED]"},  // "token" in the name: the whole value
      {"keys", {{"[REDACTED]", 1}}},
      {"encodingAESKey", "[REDACTED]"},
      {"ticket", "[REDACTED]"},
      {"note", "Digest response=\"[REDACTED]\""},
      {"count", 3},
  };
  EXPECT_EQ(redact_json_value(payload), expected);
  EXPECT_EQ(redact_json_value(json{{"m", {{"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", true}}}}),
            (json{{"m", {{"[REDACTED]", true}}}}));
}

}  // namespace
}  // namespace tarvo::logging::redact
