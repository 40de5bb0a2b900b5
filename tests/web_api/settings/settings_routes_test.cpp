// GET and PUT /api/v1/settings on the console program: the defaults, the stored texts, the refusals that
// write nothing, and the API key that is only ever shown masked.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "storage/crypto.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Google Test builds a new fixture object for each test, so each one has its own directories and
// its own program, and no setting stored by one test is seen by another.
class SettingsRoutes : public ::testing::Test {
 protected:
  // Sends the body as raw bytes, so text that is not JSON can be sent too. A null content type
  // becomes an empty one, and a null origin leaves the Origin header out.
  net::HttpResponse put(const std::string& body, const char* content_type = "application/json",
                        const char* origin = nullptr) {
    auto r = net::HttpRequest::put(program_.url("/api/v1/settings"));
    r.bytes(body, content_type ? content_type : "");
    if (origin) r.header("Origin", origin);
    return program_.send(std::move(r));
  }
  json get() {
    auto r = program_.get("/api/v1/settings");
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text());
  }
  fs::path config() const { return data_.path() / "config.json"; }
  // Comparing digests of the whole file catches any rewrite that changes a byte, even one that
  // would read back as the same settings.
  std::string config_digest() const { return sha256_hex(tarvo::testing::read_text_file(config())); }

  // Declared before the program on purpose: members are destroyed in reverse order, so the program
  // is gone before its directories are removed.
  tarvo::testing::TempDir home_, data_;
  WebApiProgram program_{home_.path(), data_.path(), std::nullopt};
};

TEST_F(SettingsRoutes, FreshProgramAnswersTheDefaultsInKeyOrder) {
  auto r = program_.get("/api/v1/settings");
  ASSERT_EQ(r.status(), 200) << r.text();
  // The answer's own key order, as sent.
  const auto order = nlohmann::ordered_json::parse(r.text());
  // Taken from the ordered parse because plain json sorts its object keys, which would make the
  // sorted check below pass whatever order was sent.
  std::vector<std::string> keys;
  for (const auto& [k, v] : order.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 32u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const json s = json::parse(r.text());
  EXPECT_EQ(s["thinkingType"], "disabled");
  EXPECT_EQ(s["contextWindow"], nullptr);
  EXPECT_EQ(s["defaultPermissionMode"], "fullAccess");
  EXPECT_EQ(s["workspacePath"], (home_.path() / ".vostrand").string());
  EXPECT_EQ(s["primaryApiKey"], "");
  // A release build has no development environment routes.
  EXPECT_NE(program_.get("/api/v1/development/environment").status(), 200);
}

TEST_F(SettingsRoutes, EmptyPutStoresTheMissingKeyValuesAsTexts) {
  auto r = put("{}");
  ASSERT_EQ(r.status(), 200) << r.text();
  // A successful PUT answers the JSON text null, not the stored record, so the tests read the
  // result back with a GET or from the file.
  EXPECT_EQ(r.text(), "null");
  const json stored = json::parse(tarvo::testing::read_text_file(config()));
  for (const char* key : {"thinkingType", "imChannelKeepAwakeEnabled", "analysisThreshold", "contextWindow"})
    ASSERT_TRUE(stored.contains(key)) << key;
  // Values of other types are stored as their text too: false becomes "false", 1.65 becomes "1.65"
  // and null becomes "null".
  for (const auto& [k, v] : stored.items()) EXPECT_TRUE(v.is_string()) << k;
  EXPECT_EQ(stored["thinkingType"], "");
  EXPECT_EQ(stored["imChannelKeepAwakeEnabled"], "false");
  EXPECT_EQ(stored["analysisThreshold"], "1.65");
  EXPECT_EQ(stored["contextWindow"], "null");
  // Reading back turns the text "false" into a boolean again. The empty thinkingType stays empty:
  // once the key is stored, the default "disabled" no longer applies.
  const json s = get();
  EXPECT_EQ(s["thinkingType"], "");
  EXPECT_EQ(s["imChannelKeepAwakeEnabled"], false);
  EXPECT_EQ(s["cloudGatewayMode"], "v2");
}

TEST_F(SettingsRoutes, RefusedBodiesWriteNothing) {
  // An accepted write first, so that the file exists and holds a value that differs from what the
  // refused bodies carry.
  ASSERT_EQ(put(R"({"fontScale":"large"})").status(), 200);
  const std::string before = config_digest();
  // Builds an array of 33 nulls, one more than the 32 keys that GET answers.
  std::string thirty_three = "[";
  for (int i = 0; i < 33; ++i) thirty_three += i ? ",null" : "null";
  thirty_three += "]";
  // The statuses separate the kinds of refusal: 422 for JSON that parses but does not fit the
  // settings, 400 for text that is not JSON, 415 for another content type and 403 for a foreign
  // origin.
  struct Row {
    std::string body;
    const char* content_type;
    const char* origin;
    int status;
  } rows[] = {
      {R"({"fontScale":3})", "application/json", nullptr, 422},
      {R"({"tempFileRetentionDays":1.5})", "application/json", nullptr, 422},
      {R"({"keepOldVersions":-1})", "application/json", nullptr, 422},
      {R"("just a string")", "application/json", nullptr, 422},
      {thirty_three, "application/json", nullptr, 422},
      {R"({"cloudGatewayMode":"v3"})", "application/json", nullptr, 422},
      {R"({"primaryModel":null})", "application/json", nullptr, 422},
      {"{not json", "application/json", nullptr, 400},
      {"{}", "text/plain", nullptr, 415},
      {"{}", "application/json", "http://evil.example", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = put(row.body, row.content_type, row.origin);
    EXPECT_EQ(r.status(), row.status) << r.text();
    if (row.status == 422) { EXPECT_TRUE(json::parse(r.text()).contains("error")) << r.text(); }
    // Compared after each row, so the trace names the body that changed the file.
    EXPECT_EQ(config_digest(), before);
  }
  EXPECT_EQ(get()["fontScale"], "large");
}

TEST_F(SettingsRoutes, TheApiKeyIsStoredEncryptedAndAnsweredMasked) {
  // Naming a model together with the key makes the program store the key twice, under
  // primaryApiKey and under apiKey:glm-4.
  auto r = put(R"({"primaryModel":"glm-4","primaryApiKey":"sk-test-123456","fontScale":"small"})");
  ASSERT_EQ(r.status(), 200) << r.text();
  auto key = storage::load_master_key(data_.path() / "crypto");
  ASSERT_TRUE(key) << key.error().full_text();
  // Reads the file anew on each call, so the same checks can be repeated after the masked record
  // has been sent back.
  const auto check_stored = [&] {
    const json stored = json::parse(tarvo::testing::read_text_file(config()));
    const std::string first = stored.value("primaryApiKey", ""), second = stored.value("apiKey:glm-4", "");
    // Both entries decrypt to the same key, yet their stored texts must differ, so one may not be
    // a copy of the other.
    EXPECT_NE(first, second);
    EXPECT_EQ(std::count(first.begin(), first.end(), ':'), 1);
    // A failed decryption becomes an empty text here and shows up as a mismatch, not as an access
    // to a missing value.
    EXPECT_EQ(storage::decrypt_string(**key, first).value_or(""), "sk-test-123456");
    EXPECT_EQ(storage::decrypt_string(**key, second).value_or(""), "sk-test-123456");
    EXPECT_EQ(tarvo::testing::read_text_file(config()).find("sk-test"), std::string::npos);
  };
  check_stored();

  json shown = get();
  // Eight asterisks and the last four characters: sk-test-123456 is shown as ********3456.
  EXPECT_EQ(shown["primaryApiKey"], "********3456");
  // The record sent back as it was shown keeps the key.
  shown["fontScale"] = "large";
  // The body carries the mask as its key. If the mask were taken for a new key, check_stored would
  // decrypt ********3456 and fail.
  ASSERT_EQ(put(shown.dump()).status(), 200);
  check_stored();
  EXPECT_EQ(get()["fontScale"], "large");
  EXPECT_EQ(get()["primaryApiKey"], "********3456");

  // Anything else replaces it; a short key shows the mask alone, no key shows nothing.
  shown["primaryApiKey"] = "short";
  ASSERT_EQ(put(shown.dump()).status(), 200);
  EXPECT_EQ(get()["primaryApiKey"], "********");
  shown["primaryApiKey"] = "";
  ASSERT_EQ(put(shown.dump()).status(), 200);
  EXPECT_EQ(get()["primaryApiKey"], "");
  // Clearing the key stores a plain empty text, not an encrypted one.
  EXPECT_EQ(json::parse(tarvo::testing::read_text_file(config()))["primaryApiKey"], "");
}

}  // namespace
}  // namespace tarvo::web_api::test
