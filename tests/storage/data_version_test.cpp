#include "storage/data_version.h"

#include <gtest/gtest.h>

#include "storage/crypto.h"
#include "storage_test_env.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;

class DataVersion : public test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    auto k = load_master_key(home_ / "crypto");
    ASSERT_TRUE(k);
    key_ = *k;
    auto o = load_master_key(home_ / "other-crypto");
    ASSERT_TRUE(o);
    other_ = *o;
    logs_.clear();
  }
  fs::path marker() const { return home_ / "data_version"; }
  fs::path blob() const { return global_cloud_auth_path(home_); }
  fs::path account() const { return active_account_path(home_); }

  std::shared_ptr<const SecureStorage> key_, other_;
};

TEST_F(DataVersion, NonZeroMarkerReturnsWithoutWriting) {
  for (std::string content : {" 1\n", "2", "+7", "4294967295"}) {
    SCOPED_TRACE(content);
    write(marker(), content);
    write(blob(), "garbage:00");
    logs_.clear();
    ensure_data_version(home_, key_.get());
    EXPECT_EQ(read(marker()), content);
    EXPECT_TRUE(fs::exists(blob()));
    EXPECT_TRUE(logs_.empty());
  }
}

TEST_F(DataVersion, UnparsableMarkerCountsAsVersionZero) {
  for (std::string content : {"-1", "1.0", "one", "", "4294967296", "0", "+", "1 1"}) {
    SCOPED_TRACE(content);
    write(marker(), content);
    logs_.clear();
    ensure_data_version(home_, key_.get());
    EXPECT_EQ(read(marker()), "1");
    EXPECT_EQ(messages_with("[data_version] on-disk v0 \xE2\x86\x92 v1 (no purge needed)").size(), 1u);
  }
}

TEST_F(DataVersion, ReadableOrAbsentLoginIsKept) {
  auto own = encrypt_string(*key_, R"({"accessToken":"a"})");
  ASSERT_TRUE(own);
  struct Case {
    std::optional<std::string> blob;
    bool with_key;
  };
  const Case cases[] = {{std::nullopt, true}, {*own, true}, {" \n\t", true}, {"00:11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob.value_or("<none>"));
    fs::remove(marker());
    fs::remove(blob());
    if (c.blob) write(blob(), *c.blob);
    write(account(), "{}");
    logs_.clear();
    ensure_data_version(home_, c.with_key ? key_.get() : nullptr);
    EXPECT_EQ(read(marker()), "1");
    EXPECT_EQ(fs::exists(blob()), c.blob.has_value());
    EXPECT_TRUE(fs::exists(account()));
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0].level, interim::Level::Info);
    EXPECT_EQ(logs_[0].target, "app_lib::storage::data_version");
    EXPECT_EQ(logs_[0].message, "[data_version] on-disk v0 \xE2\x86\x92 v1 (no purge needed)");
  }
}

TEST_F(DataVersion, LoginUnderAnotherKeyIsPurgedOnce) {
  auto foreign = encrypt_string(*other_, R"({"accessToken":"a"})");
  ASSERT_TRUE(foreign);
  write(blob(), *foreign);
  write(account(), R"({"tenantId":1})");
  write(home_ / "config.json", R"({"cloud_auth":"x","log_level":"debug"})");
  ensure_data_version(home_, key_.get());

  EXPECT_FALSE(fs::exists(blob()));
  EXPECT_FALSE(fs::exists(account()));
  EXPECT_EQ(nlohmann::json::parse(read(home_ / "config.json")), nlohmann::json({{"log_level", "debug"}}));
  EXPECT_EQ(read(marker()), "1");
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0].level, interim::Level::Warn);
  EXPECT_EQ(logs_[0].message,
            "[data_version] on-disk v0 < required v1 AND cloud_auth blob unreadable \xE2\x80\x94 purging "
            "auth state "
            "to force clean re-login");
  EXPECT_EQ(logs_[1].message, "[data_version] purged: [\"" + blob().string() + "\", \"" + account().string() +
                                  "\", \"" + (home_ / "config.json").string() + "::cloud_auth\"]");

  // Second start: the marker is there, nothing happens.
  write(blob(), *foreign);
  logs_.clear();
  ensure_data_version(home_, key_.get());
  EXPECT_TRUE(fs::exists(blob()));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(DataVersion, ZeroBlobIsPurged) {
  write(blob(), std::string(24, '0') + ":" + std::string(64, '0'));
  write(account(), "{}");
  ensure_data_version(home_, key_.get());
  EXPECT_FALSE(fs::exists(blob()));
  EXPECT_FALSE(fs::exists(account()));
  EXPECT_EQ(read(marker()), "1");
  EXPECT_EQ(messages_with("[data_version] purged: ").size(), 1u);
}

TEST_F(DataVersion, MarkerWriteFailureIsLoggedAndRetriedNextStart) {
  fs::create_directories(marker());  // a folder where the marker file belongs
  ensure_data_version(home_, key_.get());
  EXPECT_EQ(messages_with("[data_version] failed to write version marker: ").size(), 1u);
  EXPECT_EQ(logs_.back().level, interim::Level::Error);
}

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
    fs::remove(home_ / "config.json");
    if (c.content) write(home_ / "config.json", *c.content);
    auto r = purge_auth_state(home_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.removed);
    if (!c.removed && c.content) {
      EXPECT_EQ(read(home_ / "config.json"), *c.content);
    }
    if (c.removed) {
      EXPECT_EQ(nlohmann::json::parse(read(home_ / "config.json")), nlohmann::json({{"n", 3}}));
    }
    EXPECT_FALSE(fs::exists(home_ / "config.json.tmp"));
  }
}

TEST_F(DataVersion, PurgeAuthStateReportsAFailedRewrite) {
  write(home_ / "config.json", R"({"cloud_auth":"x"})");
  fs::create_directories(home_ / "config.json.tmp");
  auto r = purge_auth_state(home_);
  EXPECT_FALSE(r);
  EXPECT_EQ(read(home_ / "config.json"), R"({"cloud_auth":"x"})");
}

}  // namespace
}  // namespace tarvo::storage
