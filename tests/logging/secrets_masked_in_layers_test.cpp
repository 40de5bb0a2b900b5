// A held secret of no known shape inside every encoded layer a real writer makes (base64 of its UTF-16
// bytes, of base64, of each kind of compressed stream, of a zip member, glued after a path, nested, past the
// bounds) is masked by every masking a store or an upload goes through; the words around stay. Ordinary
// base64 and streams that hold no secret stay as they are, and spellings no writer makes are no layer.
#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_redact.h"
#include "logging/secret_values.h"
#include "logging/telemetry.h"
#include "support/secret_layers.h"

namespace tarvo::logging::redact::in_layers {
namespace {

constexpr const char* kHeld[] = {"Zp9xQ2vL7mK4wR8tY3nB6cD1", R"(p@ss"w0rd\Zq9/x7Lm)"};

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
// The upload's body, masked whole as it leaves, its texts JSON-escaped once and twice.
std::string upload_body(std::string_view text) {
  const std::string once = nlohmann::json{{"app_log", std::string(text)}}.dump();
  return mask_remembered_secrets(nlohmann::json{{"files", once}}.dump());
}

constexpr Writer kWriters[] = {
    {"daily log line", log_line},
    {"gate.log", gate_log_record},
    {"telemetry error", telemetry_error},
    {"diagnostics upload", upload_body},
};

class SecretsMaskedInLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_remembered_secrets();
    for (const char* held : kHeld) remember_secret(held);
  }
  void TearDown() override { forget_remembered_secrets(); }
};

TEST_F(SecretsMaskedInLayers, EveryLayerOfAHeldValueIsMaskedByEveryWriter) {
  for (const char* held : kHeld) {
    for (const auto& spelling : tarvo::testing::secret_layer_spellings(held)) {
      for (const auto& writer : kWriters) {
        SCOPED_TRACE(std::string(held) + ", " + spelling.name + ", " + writer.where);
        const std::string out = writer.mask(spelling.text);
        EXPECT_EQ(tarvo::testing::spelling_left_in(out, spelling), "") << out.substr(0, 400);
        EXPECT_NE(out.find("conv-7f3a2b91"), std::string::npos) << "the id went: " << out.substr(0, 400);
        EXPECT_NE(out.find("failed with"), std::string::npos) << out.substr(0, 400);
      }
    }
  }
}

// The same layers around ordinary words, with the secrets still held: nothing is masked, since nothing
// secret is inside; and a value's letters rotated or reversed (no writer's layer) stay as written.
TEST_F(SecretsMaskedInLayers, LayersOfOrdinaryTextsAndSpellingsNoWriterMakesStay) {
  using namespace tarvo::testing::layer_detail;
  using tarvo::testing::spelling_detail::utf16;
  const std::string plain = R"({"env":{"LANG":"en_US.UTF-8","WORKDIR":"/srv/app/data"}})";
  const std::string texts[] = {
      "stream " + b64(deflated(plain, 16 + MAX_WBITS)),
      "stream " + b64(bzip2(plain)) + " and " + b64(xz(plain)),
      "archive " + b64(zip_of("servers.json", plain, true)),
      "powershell -EncodedCommand " + b64(utf16("Get-ChildItem C:\\work", true)),
      "blob " + b64(b64(plain)),
      "GET /dl/" + b64(deflated(plain, -MAX_WBITS)),
      "could not read /srv/app/data/input.csv from http://127.0.0.1:8080/api",
  };
  for (const std::string& text : texts) EXPECT_EQ(redact_secrets(text), text);
  std::string rot13 = kHeld[0], reversed(kHeld[0]);
  for (char& c : rot13) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  std::reverse(reversed.begin(), reversed.end());
  for (const std::string& text : {"rot13 " + rot13 + " end", "reversed " + reversed + " end"})
    EXPECT_EQ(redact_secrets(text), text);
}

}  // namespace
}  // namespace tarvo::logging::redact::in_layers
