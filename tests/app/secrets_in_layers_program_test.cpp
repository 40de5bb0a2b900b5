// The console program on the user's road, signed in on the loopback cloud, holding a primary key of no
// known shape and an MCP server whose environment holds a token beside ordinary settings. A run's model call
// is answered by the loopback gateway with a 400 whose error quotes them.
//
// SecretsMaskedInLayers: each secret inside each encoded layer a real writer makes; no file the program
// wrote (the daily log, gate.log, the stored error's raw text), no entry of the export and no diagnostics
// upload holds any of it.
// OrdinaryValuesNotMasked: the server's ordinary settings (a locale, a plain URL, a folder, an option) quoted
// by the gateway reach the page, the stored error, gate.log and the daily log readable; its token does not.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/signed_in_program.h"
#include "support/cloud_fixture.h"
#include "support/secret_layers.h"
#include "support/wait.h"

namespace tarvo::web_api::test::secrets_in_layers {
namespace {

using json = nlohmann::json;

constexpr const char* kPrimaryKey = "Zp9xQ2vL7mK4wR8tY3nB6cD1";
constexpr const char* kToken = R"(p@ss"w0rd\Zq9/x7Lm)";

struct Env {
  const char* name;
  const char* value;
};
constexpr Env kOrdinary[] = {{"LANG", "en_US.UTF-8"},
                             {"BASE_URL", "http://127.0.0.1:8080"},
                             {"WORKDIR", "/srv/app/data"},
                             {"NODE_OPTIONS", "--max-old-space-size=4096"}};

SignedInProgram::Options held_secrets() {
  json env = {{"FX_TOKEN", kToken}};
  for (const Env& e : kOrdinary) env[e.name] = e.value;
  return {.primary_key = kPrimaryKey, .mcp_env = std::move(env), .env = {}};
}

TEST(SecretsMaskedInLayers, NoLayerOfAHeldSecretIsStoredExportedOrUploaded) {
  SignedInProgram p(held_secrets());
  ASSERT_FALSE(p.conversation().empty());
  struct Case {
    std::string what;
    tarvo::testing::SecretSpelling spelling;
  };
  std::vector<Case> cases;
  for (const auto& [kind, value] : {std::pair{"primary key", kPrimaryKey}, {"MCP token", kToken}})
    for (auto& spelling : tarvo::testing::secret_layer_spellings(value))
      cases.push_back({std::string(kind) + ", " + spelling.name, std::move(spelling)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.fail_run(c.spelling.text);
  }
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return p.file_text("gate.log").find("REDACTED") != std::string::npos && !p.file_text("vostrand.").empty();
  })) << "gate.log or the daily log is missing or holds no mask";
  EXPECT_NE(p.file_text("messages.jsonl").find("\"raw\""), std::string::npos) << "no failed reply kept its raw error";
  const auto entries = p.exported();
  EXPECT_TRUE(entries.contains("raw/gate.log"));
  p.send(net::HttpMethod::post, "/diagnostics/logs");
  const auto uploads = p.cloud().account().calls(tarvo::test::AccountEndpoint::Diagnostics);
  EXPECT_FALSE(uploads.empty()) << "nothing was uploaded";

  auto expect_clean = [&](std::string_view where, std::string_view text) {
    for (const auto& c : cases)
      EXPECT_EQ(tarvo::testing::spelling_left_in(text, c.spelling), "") << where << " holds " << c.what;
  };
  for (const auto& [path, bytes] : p.files()) expect_clean(path, bytes);
  for (const auto& [name, bytes] : entries) expect_clean("the export's " + name, bytes);
  for (const auto& upload : uploads) expect_clean("the diagnostics upload", upload.request.body);
}

TEST(OrdinaryValuesNotMasked, AServersOrdinarySettingsStayReadableWhereItsTokenIsMasked) {
  SignedInProgram p(held_secrets());
  ASSERT_FALSE(p.conversation().empty());
  const std::string error = std::string("could not read /srv/app/data/input.csv (LANG en_US.UTF-8) from ") +
                            "http://127.0.0.1:8080/api with --max-old-space-size=4096 and token " + kToken;
  p.fail_run(error);
  const json messages = p.send(net::HttpMethod::get, "/conversations/" + p.conversation() + "/messages");
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return p.file_text("gate.log").find("127.0.0.1:8080") != std::string::npos && !p.file_text("vostrand.").empty();
  })) << "gate.log or the daily log is missing";
  const std::map<std::string, std::string> where = {{"the page's messages", messages.dump()},
                                                    {"the stored error", p.file_text("messages.jsonl")},
                                                    {"gate.log", p.file_text("gate.log")}};
  for (const auto& [place, text] : where) {
    SCOPED_TRACE(place);
    for (const char* readable : {"/srv/app/data/input.csv", "LANG en_US.UTF-8", "http://127.0.0.1:8080/api",
                                 "--max-old-space-size=4096"})
      EXPECT_NE(text.find(readable), std::string::npos) << readable << " is not readable in: " << text.substr(0, 2000);
    EXPECT_EQ(text.find("Zq9/x7Lm"), std::string::npos) << "the token stands in: " << text.substr(0, 2000);
  }
  const std::string daily = p.file_text("vostrand.");
  for (const Env& e : kOrdinary)
    EXPECT_EQ(daily.find(std::string(e.name) + " REDACTED"), std::string::npos) << e.name;
  EXPECT_EQ(daily.find("Zq9/x7Lm"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web_api::test::secrets_in_layers
