// The secrets the console program holds, on the user's road: signed in on the loopback cloud (a session
// key), an API key saved in the settings, an MCP server whose environment carries a token, a pairing token
// for remote access. Each secret, in each spelling a text can carry it, is the error the
// scripted gateway answers a run's model call with, and the error the page reports. Then the conversation is
// exported and the diagnostics uploaded. No file below the home or the data home, no entry of the export and
// no body the cloud received holds any spelling of any secret, while the stores the failures reach (the
// message's stored error, gate.log, metrics.jsonl, the daily log) hold their masks.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/signed_in_program.h"
#include "support/cloud_fixture.h"
#include "support/secret_spellings.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::web_api::test::held_secrets {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kApiKey = "Zp9xQ2vL7mK4wR8tY3nB6cD1";
constexpr const char* kMcpValue = R"(p@ss"w0rd\Zq9/x7Lm)";
constexpr const char* kPairingToken = "PairTok!8d7e6f5a4b3c2d1e0f9a";

struct HeldSecret {
  std::string kind;
  std::string value;
};

TEST(SecretsMaskedByValue, NoSpellingOfAHeldSecretIsStoredOrUploaded) {
  SignedInProgram p({.primary_key = kApiKey,
                     .mcp_env = json{{"FX_TOKEN", kMcpValue}},
                     .env = {{"TARVO_REMOTE_ACCESS_ENABLED", "1"},
                             {"TARVO_REMOTE_PUBLIC_ORIGIN", "https://remote.example.com"},
                             {"TARVO_REMOTE_PAIRING_TOKEN", kPairingToken},
                             {"TARVO_REMOTE_REQUIRE_ACCESS", "0"}}});
  ASSERT_FALSE(p.conversation().empty());
  // One failed run: `message` is the gateway's error text, reported by the page as well.
  auto fail_run = [&](const std::string& message) {
    p.fail_run(message);
    p.report_failure(message);
  };
  // The first model call asks the cloud for the session key the later ones carry.
  fail_run("warming up");
  const auto session_keys = p.cloud().account().issued_session_keys();
  ASSERT_FALSE(session_keys.empty());
  // The fixture's access and refresh tokens ("rt-f1") are too short to be told from a word, so the session
  // key stands for the login's credentials here; the logging tests hold the tokens' own shapes.
  const std::vector<HeldSecret> held = {{"API key", kApiKey},
                                        {"MCP environment value", kMcpValue},
                                        {"pairing token", kPairingToken},
                                        {"session key", session_keys.back()}};

  struct Case {
    std::string what;
    tarvo::testing::SecretSpelling spelling;
  };
  std::vector<Case> cases;
  for (const auto& secret : held)
    for (auto& spelling : tarvo::testing::secret_spellings(secret.value))
      cases.push_back({secret.kind + ", " + spelling.name, std::move(spelling)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fail_run(c.spelling.text);
  }

  const auto entries = p.exported();
  EXPECT_TRUE(entries.contains("raw/gate.log"));

  const fs::path logs = p.data() / "logs";
  auto text_of = [](const fs::path& file) { return tarvo::testing::read_text_file(file); };
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return text_of(logs / "gate.log").find("REDACTED") != std::string::npos &&
           text_of(logs / "metrics.jsonl").find("REDACTED") != std::string::npos && !p.file_text("vostrand.").empty();
  })) << "gate.log, metrics.jsonl or the daily log is missing or holds no mask";

  // The diagnostics upload, as the user asks for it: every body the cloud received.
  p.send(net::HttpMethod::post, "/diagnostics/logs");
  const auto uploads = p.cloud().account().calls(tarvo::test::AccountEndpoint::Diagnostics);
  EXPECT_FALSE(uploads.empty()) << "nothing was uploaded";
  EXPECT_NE(p.file_text("messages.jsonl").find("\"raw\""), std::string::npos) << "no failed reply kept its error's detail";

  auto expect_clean = [&](std::string_view where, std::string_view text) {
    for (const auto& c : cases) {
      const std::string left = tarvo::testing::spelling_left_in(text, c.spelling);
      EXPECT_EQ(left, "") << where << " holds " << c.what;
    }
  };
  const auto files = p.files();
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) expect_clean(path, bytes);
  for (const auto& [name, bytes] : entries) expect_clean("the export's " + name, bytes);
  for (const auto& upload : uploads) expect_clean("the diagnostics upload", upload.request.body);
}

}  // namespace
}  // namespace tarvo::web_api::test::held_secrets
