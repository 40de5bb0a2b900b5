// The secrets the program holds, masked by their value in every spelling a text can carry them in, by every
// masking a store goes through; and the forms the redactor reads before its rules (entities, look-alike
// letters and spaces, soft hyphens, multipart fields, quoted-printable, deep %-encoding, base64, UTF-16)
// masked with no value remembered. Ids and event names stay as they are.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_redact.h"
#include "logging/secret_values.h"
#include "logging/telemetry.h"
#include "support/secret_spellings.h"

namespace tarvo::logging::redact {
namespace {

struct SecretKind {
  const char* kind;
  const char* value;
};

// Each kind's value in the shape it takes, none of them in a form the rules know by itself.
constexpr SecretKind kKinds[] = {
    {"API key", "Zp9xQ2vL7mK4wR8tY3nB6cD1"},
    {"bot token", "7312456789:AAHf93kLm2Qp8Rz5Tx1Vw7Ny4Bc6Dj0Ke"},
    {"app secret", "aS3cr3tAppV4lue9QwErTy"},
    {"MCP environment value", R"(p@ss"w0rd\Zq9/x7Lm)"},
    {"MCP header", "Hdr.2b7c9e1f4a6d8b3c5e7f"},
    {"cloud access token", "at.4f8a1c9e2b7d6f3a0c5e8b1d"},
    {"session key", "ses.93jf83hf73hd8Q2mdw"},
    {"pairing token", "PairTok!8d7e6f5a4b3c2d1e0f9a"},
};

struct Masking {
  const char* store;
  std::string (*mask)(std::string_view);
};

std::string program_rule(std::string_view text) { return redact_secrets(text); }
std::string telemetry_rule(std::string_view text) { return telemetry::redact_secrets(text); }
std::string telemetry_payload(std::string_view text) {
  return telemetry::redact_json_value(nlohmann::json{{"note", std::string(text)}})["note"].get<std::string>();
}
std::string upload_body(std::string_view text) {
  return mask_remembered_secrets(nlohmann::json{{"app_log", std::string(text)}}.dump());
}

constexpr Masking kMaskings[] = {
    {"log line and gate.log", program_rule},
    {"telemetry error text", telemetry_rule},
    {"telemetry payload", telemetry_payload},
    {"diagnostics upload body", upload_body},
};

class SecretsMaskedByValue : public ::testing::Test {
 protected:
  void SetUp() override { forget_remembered_secrets(); }
  void TearDown() override { forget_remembered_secrets(); }
};

TEST_F(SecretsMaskedByValue, EveryKindInEverySpellingThroughEveryMasking) {
  for (const auto& kind : kKinds) remember_secret(kind.value);
  for (const auto& kind : kKinds) {
    ASSERT_TRUE(is_rememberable_secret(kind.value)) << kind.kind;
    for (const auto& spelling : tarvo::testing::secret_spellings(kind.value)) {
      for (const auto& masking : kMaskings) {
        SCOPED_TRACE(std::string(kind.kind) + ", " + spelling.name + ", " + masking.store);
        const std::string out = masking.mask(spelling.text);
        EXPECT_EQ(tarvo::testing::spelling_left_in(out, spelling), "") << out;
        EXPECT_NE(out.find("conv-7f3a2b91"), std::string::npos) << "the id went: " << out;
        EXPECT_NE(out.find("failed with"), std::string::npos) << out;
      }
    }
  }
}

TEST_F(SecretsMaskedByValue, PlainWordsAndShortValuesAreNotRemembered) {
  for (const char* plain : {"production", "localhost", "short1", "two words here", R"({"a":"b"})", ""})
    EXPECT_FALSE(is_rememberable_secret(plain)) << plain;
  remember_secret("production");
  EXPECT_EQ(redact_secrets("mode production"), "mode production");
}

TEST_F(SecretsMaskedByValue, IdsAndEventNamesStayWithSecretsRemembered) {
  for (const auto& kind : kKinds) remember_secret(kind.value);
  for (const std::string_view text :
       {"chat.run.failed conv-7f3a2b91 run-0a1b2c3d", "task-list &amp; sk-learn", "desk-click at 12:30",
        R"({"event":"diagnostics.upload.done","messageId":"m-42"})", "name=\"title\"\r\n\r\nhello"})
    EXPECT_EQ(redact_secrets(text), text);
}

// The forms the rules see only once the text is read: masked with no value remembered.
struct ReadForm {
  const char* text;
  const char* secret;
};
constexpr ReadForm kReadForms[] = {
    {"key &#115;k-abc123def456ghi end", "abc123def456ghi"},
    {"key &#x73;k-abc123def456ghi end", "abc123def456ghi"},
    {"token&#61;Tok3nValue99 end", "Tok3nValue99"},
    {"password&#x3D;hunter2xyz end", "hunter2xyz"},
    {"password&equals;hunter2xyz end", "hunter2xyz"},
    {"key sk&#45;abc123def456ghi end", "abc123def456ghi"},
    {"key s&shy;k-abc123def456ghi end", "abc123def456ghi"},
    {"key s\xC2\xADk-abc123def456ghi end", "abc123def456ghi"},
    {"key \xEF\xBD\x93\xEF\xBD\x8B-abc123def456ghi end", "abc123def456ghi"},
    {"Bearer\xC2\xA0" "abc123tokenXYZ end", "abc123tokenXYZ"},
    {"Bearer\xE3\x80\x80" "abc123tokenXYZ end", "abc123tokenXYZ"},
    {"Bearer&nbsp;abc123tokenXYZ end", "abc123tokenXYZ"},
    {"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nhunter2xyz\r\n--b--", "hunter2xyz"},
    {"--b\r\nContent-Disposition: form-data; name=\"api_key\"\r\nContent-Type: text/plain\r\n\r\nk3yValue77\r\n--b",
     "k3yValue77"},
    {R"({"body":"--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nTok3nValue99\r\n--b"})",
     "Tok3nValue99"},
    {"api=5Fkey=3Dk3yValue77 end", "k3yValue77"},
    {"token%2525253DTok3nValue99 end", "Tok3nValue99"},
    {"key %25252573k-abc123def456ghi end", "abc123def456ghi"},
    {"config eyJwYXNzd29yZCI6Imh1bnRlcjJ4eXoifQ== end", "bnRlcjJ4eXo"},
    {"data:application/json;base64,eyJhcGlfa2V5IjoiazN5VmFsdWU3NyJ9", "azN5VmFsdWU3"},
};

TEST_F(SecretsMaskedByValue, FormsReadBeforeTheRulesAreMaskedWithNoValueRemembered) {
  for (const auto& form : kReadForms) {
    SCOPED_TRACE(form.text);
    const std::string out = redact_secrets(form.text);
    EXPECT_EQ(out.find(form.secret), std::string::npos) << out;
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
  }
  // A UTF-16 error text: its zero bytes read as nothing.
  const std::string utf16 = tarvo::testing::spelling_detail::utf16("error password=hunter2xyz here", true);
  const std::string out = redact_secrets(utf16);
  EXPECT_EQ(out.find(tarvo::testing::spelling_detail::utf16("hunter2xyz", true)), std::string::npos);
  EXPECT_NE(out.find("[REDACTED]"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::logging::redact
