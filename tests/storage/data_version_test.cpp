/*
 * Checks the start-up step that compares a data_version marker in the home with the required
 * version 1 and decides whether the stored login must go. A marker that parses to a non-zero
 * number ends the step at once; otherwise the login blob is tried with the given key, purged
 * together with the active account file and the cloud_auth entry of config.json if it cannot be
 * read, and the marker is set to 1. The later tests call the config.json part of the purge
 * directly. Log records are compared too, so their levels and wording are fixed here.
 */
#include "storage/data_version.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/crypto.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;

class DataVersion : public tarvo::testing::FreshHomeTest {
 protected:
  // The two keys come from separate folders, so text encrypted under other_ stands for a login
  // that key_ cannot read. Clearing the log last drops whatever loading the keys recorded, which
  // lets tests count records exactly.
  void SetUp() override {
    FreshHomeTest::SetUp();
    auto k = load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(k);
    key_ = *k;
    auto o = load_master_key(tarvo_home() / "other-crypto");
    ASSERT_TRUE(o);
    other_ = *o;
    log_.clear();
  }
  fs::path marker() const { return tarvo_home() / "data_version"; }
  fs::path blob() const { return global_cloud_auth_path(tarvo_home()); }
  fs::path account() const { return active_account_path(tarvo_home()); }

  std::shared_ptr<const SecureStorage> key_, other_;
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(DataVersion, NonZeroMarkerReturnsWithoutWriting) {
  // Surrounding whitespace and a leading plus are accepted, and 4294967295 is the largest unsigned
  // 32-bit value. The unreadable blob in place would be purged at version 0, so its survival shows
  // that the marker is looked at first.
  for (std::string content : {" 1\n", "2", "+7", "4294967295"}) {
    SCOPED_TRACE(content);
    write_text_file(marker(), content);
    write_text_file(blob(), "garbage:00");
    log_.clear();
    ensure_data_version(tarvo_home(), key_.get());
    EXPECT_EQ(read_text_file(marker()), content);
    EXPECT_TRUE(fs::exists(blob()));
    EXPECT_TRUE(log_.records().empty());
  }
}

TEST_F(DataVersion, UnparsableMarkerCountsAsVersionZero) {
  // Signs without digits, negatives, fractions, inner blanks and 4294967296, one past the 32-bit
  // limit, all fail to parse and are handled like a plain 0. With no blob stored there is nothing
  // to purge, and the marker is rewritten as 1.
  for (std::string content : {"-1", "1.0", "one", "", "4294967296", "0", "+", "1 1"}) {
    SCOPED_TRACE(content);
    write_text_file(marker(), content);
    log_.clear();
    ensure_data_version(tarvo_home(), key_.get());
    EXPECT_EQ(read_text_file(marker()), "1");
    EXPECT_EQ(log_.messages_with("[data_version] on-disk v0 \xE2\x86\x92 v1 (no purge needed)").size(), 1u);
  }
}

TEST_F(DataVersion, ReadableOrAbsentLoginIsKept) {
  auto own = encrypt_string(*key_, R"({"accessToken":"a"})");
  ASSERT_TRUE(own);
  struct Case {
    std::optional<std::string> blob;
    bool with_key;
  };
  // Four ways to keep the login: no blob, a blob this key decrypts, a blob of only whitespace, and
  // no key to test with. In the last case "00:11" stays, because without a key a blob is not
  // judged unreadable.
  const Case cases[] = {{std::nullopt, true}, {*own, true}, {" \n\t", true}, {"00:11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob.value_or("<none>"));
    // The marker written by the previous case has to go, or the step would return early and this
    // case would test nothing.
    fs::remove(marker());
    fs::remove(blob());
    if (c.blob) write_text_file(blob(), *c.blob);
    write_text_file(account(), "{}");
    log_.clear();
    ensure_data_version(tarvo_home(), c.with_key ? key_.get() : nullptr);
    EXPECT_EQ(read_text_file(marker()), "1");
    EXPECT_EQ(fs::exists(blob()), c.blob.has_value());
    EXPECT_TRUE(fs::exists(account()));
    ASSERT_EQ(log_.records().size(), 1u);
    EXPECT_EQ(log_.records()[0].level, logging::Level::info);
    EXPECT_EQ(log_.records()[0].target, "app_lib::storage::data_version");
    EXPECT_EQ(log_.records()[0].message, "[data_version] on-disk v0 \xE2\x86\x92 v1 (no purge needed)");
  }
}

TEST_F(DataVersion, LoginUnderAnotherKeyIsPurgedOnce) {
  auto foreign = encrypt_string(*other_, R"({"accessToken":"a"})");
  ASSERT_TRUE(foreign);
  write_text_file(blob(), *foreign);
  write_text_file(account(), R"({"tenantId":1})");
  write_text_file(tarvo_home() / "config.json", R"({"cloud_auth":"x","log_level":"debug"})");
  // The other key's blob fails to decrypt, which triggers the purge. From config.json only
  // cloud_auth is taken out; log_level must survive.
  ensure_data_version(tarvo_home(), key_.get());

  EXPECT_FALSE(fs::exists(blob()));
  EXPECT_FALSE(fs::exists(account()));
  EXPECT_EQ(nlohmann::json::parse(read_text_file(tarvo_home() / "config.json")),
            nlohmann::json({{"log_level", "debug"}}));
  EXPECT_EQ(read_text_file(marker()), "1");
  ASSERT_EQ(log_.records().size(), 2u);
  EXPECT_EQ(log_.records()[0].level, logging::Level::warn);
  EXPECT_EQ(log_.records()[0].message,
            "[data_version] on-disk v0 < required v1 AND cloud_auth blob unreadable \xE2\x80\x94 purging "
            "auth state "
            "to force clean re-login");
  // The purge record lists what was removed in order: blob, account file, then the config entry,
  // written as the file path followed by ::cloud_auth.
  EXPECT_EQ(log_.records()[1].message, "[data_version] purged: [\"" + blob().string() + "\", \"" +
                                           account().string() + "\", \"" +
                                           (tarvo_home() / "config.json").string() + "::cloud_auth\"]");

  // Second start: the marker is there, nothing happens.
  write_text_file(blob(), *foreign);
  log_.clear();
  ensure_data_version(tarvo_home(), key_.get());
  EXPECT_TRUE(fs::exists(blob()));
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(DataVersion, ZeroBlobIsPurged) {
  // Two runs of zeros joined by a colon do not decrypt under key_, so this counts as unreadable.
  // No config.json is written in this test, and its absence must not stop the purge.
  write_text_file(blob(), std::string(24, '0') + ":" + std::string(64, '0'));
  write_text_file(account(), "{}");
  ensure_data_version(tarvo_home(), key_.get());
  EXPECT_FALSE(fs::exists(blob()));
  EXPECT_FALSE(fs::exists(account()));
  EXPECT_EQ(read_text_file(marker()), "1");
  EXPECT_EQ(log_.messages_with("[data_version] purged: ").size(), 1u);
}

TEST_F(DataVersion, MarkerWriteFailureIsLoggedAndRetriedNextStart) {
  // The write to this path fails, and the step only logs the error and returns, so start-up goes
  // on without a marker.
  fs::create_directories(marker());  // a folder where the marker file belongs
  ensure_data_version(tarvo_home(), key_.get());
  EXPECT_EQ(log_.messages_with("[data_version] failed to write version marker: ").size(), 1u);
  EXPECT_EQ(log_.records().back().level, logging::Level::error);
}

// The result tells whether cloud_auth was removed, and having nothing to remove is a success with
// false. Missing files, non-objects, malformed JSON and text after a valid object all fall in that
// group, and their bytes must stay as they were. The value's type does not matter: a nested object
// is removed like a string.
TEST_F(DataVersion, PurgeAuthStateTouchesOnlyAnObjectWithTheKey) {
  struct Case {
    std::optional<std::string> content;
    bool removed;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {R"(["cloud_auth"])", false},
      {R"({"log_level":"info"})", false},
      {R"({"cloud_auth":"x"} trailing)", false},
      {"{not json", false},
      {R"({"cloud_auth":{"nested":1},"n":3})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    fs::remove(tarvo_home() / "config.json");
    if (c.content) write_text_file(tarvo_home() / "config.json", *c.content);
    auto r = purge_auth_state(tarvo_home());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.removed);
    if (!c.removed && c.content) {
      EXPECT_EQ(read_text_file(tarvo_home() / "config.json"), *c.content);
    }
    if (c.removed) {
      EXPECT_EQ(nlohmann::json::parse(read_text_file(tarvo_home() / "config.json")),
                nlohmann::json({{"n", 3}}));
    }
    // The temporary file used for the rewrite must be gone afterwards, whether or not anything was
    // changed.
    EXPECT_FALSE(fs::exists(tarvo_home() / "config.json.tmp"));
  }
}

TEST_F(DataVersion, PurgeAuthStateReportsAFailedRewrite) {
  write_text_file(tarvo_home() / "config.json", R"({"cloud_auth":"x"})");
  // A folder with the temporary file's name makes the rewrite fail before config.json is replaced,
  // so the old content, cloud_auth included, is still there and the caller gets an error.
  fs::create_directories(tarvo_home() / "config.json.tmp");
  auto r = purge_auth_state(tarvo_home());
  EXPECT_FALSE(r);
  EXPECT_EQ(read_text_file(tarvo_home() / "config.json"), R"({"cloud_auth":"x"})");
}

}  // namespace
}  // namespace tarvo::storage
