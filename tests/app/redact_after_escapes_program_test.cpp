// The escaped spellings of the secret corpus on the user's road: the console program signed in on the loopback
// cloud, each spelling in the error the scripted gateway answers a run's model call with, then the
// conversation exported. Every file the program wrote below its data home, and every entry of the export,
// is read back: none holds a secret, and the stores the failure reaches (the message's stored error, gate.log,
// metrics.jsonl, the daily log; the export's gate.log, log and recent-warn-error.jsonl) are there.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/signed_in_program.h"
#include "support/secret_corpus.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The corpus's spellings behind a percent, \u or \x escape (and the markers in other spellings after them):
// its last block, from the first of them on.
std::span<const tarvo::testing::SecretForm> escaped_corpus_forms() {
  const std::span<const tarvo::testing::SecretForm> all(tarvo::testing::kSecretCorpus);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (std::string_view(all[i].text).starts_with("%22sk-")) return all.subspan(i);
  return {};
}

// Where the secret stands in a text as it is or as JSON writes it (a quote or backslash in it escaped): the
// text around it, to tell which spelling got through; empty when it stands nowhere.
std::string holds_corpus_secret(std::string_view text, std::string_view secret) {
  std::size_t at = text.find(secret);
  if (at == std::string_view::npos) {
    const std::string written = json(std::string(secret)).dump();
    at = text.find(std::string_view(written).substr(1, written.size() - 2));
  }
  if (at == std::string_view::npos) return {};
  const std::size_t from = at > 80 ? at - 80 : 0;
  return std::string(text.substr(from, 160));
}

TEST(RedactAfterEscapes, NoEscapedSecretIsReadBackFromAnyStoreAfterAFailedCallAndAnExport) {
  const auto forms = escaped_corpus_forms();
  ASSERT_FALSE(forms.empty());
  SignedInProgram p({});
  ASSERT_FALSE(p.conversation().empty());

  for (const auto& form : forms) {
    SCOPED_TRACE(form.text);
    p.fail_run(form.text);
    // As the page reports the failure it was shown: an error of the conversation in the telemetry file.
    p.report_failure(form.text);
  }
  const auto entries = p.exported();

  // The stores the failures reach. The logs are written behind the requests: wait for each to show a mask.
  const fs::path logs = p.data() / "logs";
  auto text_of = [](const fs::path& file) { return tarvo::testing::read_text_file(file); };
  // The daily log ("vostrand.<date>"), wherever the program keeps its logs.
  auto daily_logs = [&] { return p.file_text("vostrand."); };
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return text_of(logs / "gate.log").find("REDACTED") != std::string::npos &&
           fs::exists(logs / "metrics.jsonl") && !daily_logs().empty();
  })) << "gate.log, metrics.jsonl or the daily log is missing or holds no mask; in logs: " << [&] {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) names += entry.path().filename().string() + " ";
    return names;
  }();
  EXPECT_NE(daily_logs().find("REDACTED"), std::string::npos) << "the daily log holds no masked failure";
  EXPECT_NE(text_of(logs / "metrics.jsonl").find("REDACTED"), std::string::npos)
      << "the telemetry file holds no masked failure";

  const std::string messages = p.file_text("messages.jsonl");
  EXPECT_NE(messages.find("\"raw\""), std::string::npos) << "no failed reply kept its error's detail";
  EXPECT_NE(messages.find("REDACTED"), std::string::npos) << "no failed reply kept its masked error";

  // Every file below the home and the data home (the export's archive read entry by entry below).
  const auto files = p.files();
  EXPECT_FALSE(files.empty());
  for (const auto& [path, text] : files)
    for (const auto& form : forms)
      EXPECT_EQ(holds_corpus_secret(text, form.secret), "") << path << " holds the secret of " << form.text;

  for (const char* name : {"raw/gate.log", "raw/recent-warn-error.jsonl"})
    EXPECT_TRUE(entries.contains(name)) << name << " missing from the export";
  bool has_log = false;
  for (const auto& [name, bytes] : entries) {
    has_log = has_log || (name.ends_with(".log") && name != "raw/gate.log" && !bytes.empty());
    for (const auto& form : forms)
      EXPECT_EQ(holds_corpus_secret(bytes, form.secret), "") << name << " in the export holds the secret of " << form.text;
  }
  EXPECT_TRUE(has_log) << "the export holds no log";
  EXPECT_NE(entries.count("raw/recent-warn-error.jsonl") ? entries.at("raw/recent-warn-error.jsonl").find("REDACTED")
                                                         : std::string::npos,
            std::string::npos)
      << "the export's warnings and errors hold none of the failures: " << [&] {
           std::string names;
           for (const auto& [name, bytes] : entries) names += name + " (" + std::to_string(bytes.size()) + ") ";
           return names;
         }();
}

}  // namespace
}  // namespace tarvo::web_api::test
