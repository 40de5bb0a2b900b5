// The telemetry file masks with its own markers and gets their exact results; every form they miss is masked
// by the program's redactor around them. The log writer masks every line with that redactor alone.
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_redact.h"
#include "logging/log_writer.h"
#include "logging/telemetry.h"
#include "support/secret_corpus.h"
#include "support/test_home.h"

namespace tarvo::logging {
namespace {

using nlohmann::json;

TEST(RedactionParts, TelemetryMarkersGiveTheirOwnResults) {
  const std::pair<const char*, const char*> cases[] = {
      // Only the value goes; what follows a space stays.
      {"password=abc def", "password=[REDACTED] def"},
      // The scheme word and its space stay; any letter case; a marker at the very end.
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"},
      {"BEARER xyz and more", "BEARER [REDACTED] and more"},
      {"a TOKEN=q1;b", "a TOKEN=[REDACTED];b"},
      {"Api_Key=zz, ApiKey=yy)", "Api_Key=[REDACTED], ApiKey=[REDACTED])"},
      {"ends with token=", "ends with token=[REDACTED]"},
      {"a bearer ", "a bearer [REDACTED]"},
      // The first marker masks it; the later "token=" finds the same place and changes nothing.
      {"access_token=abc123", "access_token=[REDACTED]"},
      {"url?access_token=abc123&x=1", "url?access_token=[REDACTED]&x=1"},
      {"url?token=abc&x=1&y=2", "url?token=[REDACTED]&x=1&y=2"},
      // "sk-" starting a key: the whole value goes with it; inside a word it is no key.
      {"see the task-list", "see the task-list"},
      {"[task-notification] x", "[task-notification] x"},
      {"key sk-live_123 used", "key [REDACTED] used"},
      {"SK-ABC`tail", "[REDACTED]`tail"},
      // A value runs to white space or one of eight marks; brackets, slashes, colons and backslashes belong.
      {"{\"note\":\"password=p@ss/w:rd]>\"}", "{\"note\":\"password=[REDACTED]\"}"},
      {"secret=a\\b c", "secret=[REDACTED] c"},
      {"token=abc}rest", "token=[REDACTED]}rest"},
      {"token=abc\xe3\x80\x80next", "token=[REDACTED]\xe3\x80\x80next"},  // U+3000
      {"token=abc\xc2\xa0next", "token=[REDACTED]\xc2\xa0next"},          // U+00A0
      {"token=ab\xe2\x80\x8b"
       "c",
       "token=[REDACTED]"},  // U+200B is no white space
      {"token=&next", "token=[REDACTED]&next"},
      {"nothing secret here", "nothing secret here"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(telemetry::redact_secrets(in), out) << in;
    auto entry = telemetry::diagnostic_entry_with_error(telemetry::diagnostic_entry_new("x"), in);
    EXPECT_EQ(entry.error, std::optional<std::string>(out)) << in;
    EXPECT_FALSE(*entry.ok);
    EXPECT_EQ(entry.level, telemetry::DiagnosticLevel::error);
  }
}

TEST(RedactionParts, TelemetryMembersByNameAtEveryDepth) {
  const json payload = {
      {"Authorization", {{"scheme", "Bearer"}, {"value", "abc"}}},
      {"maxTokens", 4096},
      {"user", "alice token=abc"},
      {"nested", json::array({json{{"Cookie", nullptr}}, json{{"ok", true}, {"X_Api_Key", 5}}, "sk-zzz9"})},
      {"list", json::array({"see the task-list"})},
      // The cloud session credential: a secret uploaded with the file would be in the clear.
      {"sessionKey", "plain-looking"},
      {"count", 3},
  };
  const json expected = {
      {"Authorization", "[REDACTED]"},
      {"maxTokens", "[REDACTED]"},
      {"user", "alice token=[REDACTED]"},
      {"nested", json::array({json{{"Cookie", "[REDACTED]"}}, json{{"ok", true}, {"X_Api_Key", "[REDACTED]"}},
                              "[REDACTED]"})},
      {"list", json::array({"see the task-list"})},
      {"sessionKey", "[REDACTED]"},
      {"count", 3},
  };
  EXPECT_EQ(telemetry::redact_json_value(payload), expected);
  EXPECT_EQ(telemetry::redact_json_member("MyPassword", json::array({1, 2})),
            std::make_pair(std::string("MyPassword"), json("[REDACTED]")));
}

std::vector<std::string> corpus_file_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines as the log writer's file receives them.
class CorpusLogLines final : public LineOutput {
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

// Each form of the corpus: the log lines hold it masked exactly; the telemetry file, as an entry's error and
// as a text of its payload, holds no secret of it.
TEST(RedactionParts, SecretCorpusInLogLinesAndTheTelemetryFile) {
  for (const auto& form : testing::kSecretCorpus) {
    EXPECT_EQ(redact::redact_secrets(form.text), form.masked) << form.text;
    EXPECT_EQ(redact::redact_secrets(form.masked), form.masked) << "masking twice changes nothing: " << form.masked;
  }
  for (const char* text : testing::kLookAlikes) EXPECT_EQ(redact::redact_secrets(text), text);

  auto captured = std::make_shared<CorpusLogLines>();
  {
    LogWriter writer(captured, 4096);
    ASSERT_TRUE(writer.start());
    for (const auto& form : testing::kSecretCorpus)
      ASSERT_TRUE(writer.push(std::string("[INFO][app_lib::x:1] ") + form.text + "\n", 1));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(60)));
  }
  const auto lines = captured->lines();
  ASSERT_EQ(lines.size(), std::size(testing::kSecretCorpus));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], std::string("[INFO][app_lib::x:1] ") + testing::kSecretCorpus[i].masked + "\n");

  testing::TempDir home;
  for (const auto& form : testing::kSecretCorpus) {
    auto entry = telemetry::diagnostic_entry_with_error(telemetry::diagnostic_entry_new("redact.form"), form.text);
    telemetry::record_diagnostic(home.path(),
                                 telemetry::diagnostic_entry_with_payload(std::move(entry), json{{"note", form.text}}));
  }
  const auto stored = corpus_file_lines(home.path() / "logs" / "metrics.jsonl");
  ASSERT_EQ(stored.size(), std::size(testing::kSecretCorpus));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& form = testing::kSecretCorpus[i];
    const json line = json::parse(stored[i]);
    for (const std::string& text : {line["error"].get<std::string>(), line["payload"]["note"].get<std::string>()}) {
      EXPECT_EQ(text.find(form.secret), std::string::npos) << form.text << " -> " << text;
      EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << form.text;
    }
  }
}

}  // namespace
}  // namespace tarvo::logging
