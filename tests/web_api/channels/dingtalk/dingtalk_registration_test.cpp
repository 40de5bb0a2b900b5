// The DingTalk registration's completion over a real channels folder: trimmed values and their refusals,
// the robot code that falls back to the app key, the corp/user pair, the creation time kept across
// completions, and no secret written without the master key.
#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "storage/crypto.h"
#include "support/test_home.h"
#include "web_api/channels/dingtalk/dingtalk_registration.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;

// Each test completes a registration into a folder of its own and then reads the stored config
// back through the same loader and secret resolver that take a channels folder, so both the write
// and the format are covered.
class DingtalkCompletion : public tarvo::testing::FreshHomeTest {
 protected:
  DingtalkCompletion() { key_.fill(9); }
  // Just names the folder; the fixture does not create it, so a completion that succeeds has to.
  fs::path dir() const { return home_.path() / "channels"; }
  std::array<std::uint8_t, 32> key_{};
  storage::SecureStorage master_{key_};
  tarvo::testing::TempDir home_;
};

TEST_F(DingtalkCompletion, ValuesAndRefusals) {
  struct Case {
    const char* what;
    // Filled by position: app key, app secret, robot code, corp id, user id, agent id, mode,
    // unified app id. Trailing fields that a row leaves out keep their defaults.
    DingtalkRegistrationCompletion in;
    std::string error;  // empty: stored
  };
  // Blank counts as missing throughout: a tab is no secret, and a corp id of one space leaves the
  // user id without its partner.
  const Case cases[] = {
      {"blank app key", {"  ", "s"}, "app_key is required"},
      {"blank app secret", {"k", "\t"}, "app_secret is required"},
      {"corp id without user id",
       {"k", "s", std::nullopt, "corp", std::nullopt},
       kDingtalkIdentityIncompleteText},
      {"user id without corp id", {"k", "s", std::nullopt, " ", "user"}, kDingtalkIdentityIncompleteText},
  };
  // The rows share one folder, so the check that no config exists holds just as long as every row
  // before it was refused as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = complete_dingtalk_registration(dir(), &master_, c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(fs::exists(im::dingtalk::dingtalk_config_path(dir()))) << "nothing is written";
  }
  auto none = complete_dingtalk_registration(dir(), nullptr, {"k", "s"});
  ASSERT_FALSE(none) << "no secret without the master key";
  EXPECT_FALSE(fs::exists(im::dingtalk::dingtalk_config_path(dir())));
}

TEST_F(DingtalkCompletion, StoresTrimmedValuesAndKeepsTheCreationTime) {
  // No robot code is given, so the trimmed app key "k" is expected in its place, with the source
  // recording that it is a fallback.
  auto first = complete_dingtalk_registration(dir(), &master_, {" k ", " s ", std::nullopt});
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->connection, im::shared::ChannelState::Disconnected);
  EXPECT_FALSE(first->last_error);
  auto stored = im::dingtalk::load_dingtalk_stored_config(dir());
  // Two layers are checked before the double dereference: whether loading worked, and whether
  // there was a config to load.
  ASSERT_TRUE(stored && *stored);
  const auto config = **stored;
  EXPECT_EQ(config.credentials.app_key, "k");
  EXPECT_EQ(config.credentials.app_secret_storage, im::shared::CredentialStorageMode::SecureStorage);
  // Resolving the secret through the same secure storage gives back the trimmed "s", not the " s "
  // that was passed in.
  EXPECT_EQ(im::shared::resolve_channel_secret(&master_, config), std::string("s"));
  EXPECT_EQ(config.bot.robot_code, "k");
  EXPECT_EQ(config.bot.robot_code_source, im::shared::RobotCodeSource::AppKeyFallback);
  EXPECT_EQ(config.registration.source, "RERI_ROVE");
  EXPECT_FALSE(config.registration.corp_id);
  EXPECT_EQ(tarvo::testing::read_text_file(im::dingtalk::dingtalk_config_path(dir())).find("\" s \""),
            std::string::npos);

  // Completes again over the stored config with every field set. The agent id " 7 " is stored as
  // "7", and the empty mode is stored as absent, not as an empty text.
  auto second = complete_dingtalk_registration(
      dir(), &master_, {"k2", "s2", " robot ", "corp", "user", " 7 ", "", std::string("uapp")});
  ASSERT_TRUE(second) << second.error().full_text();
  const auto again = **im::dingtalk::load_dingtalk_stored_config(dir());
  EXPECT_EQ(again.metadata.created_at, config.metadata.created_at);
  // Not strictly greater, because two completions in quick succession can get the same timestamp.
  EXPECT_GE(again.metadata.updated_at, config.metadata.updated_at);
  EXPECT_EQ(again.bot.robot_code, "robot");
  EXPECT_EQ(again.bot.robot_code_source, im::shared::RobotCodeSource::Registration);
  EXPECT_EQ(again.registration.corp_id, std::optional<std::string>("corp"));
  EXPECT_EQ(again.registration.user_id, std::optional<std::string>("user"));
  EXPECT_EQ(again.registration.agent_id, std::optional<std::string>("7"));
  EXPECT_FALSE(again.registration.mode);
  EXPECT_EQ(again.registration.unified_app_id, std::optional<std::string>("uapp"));
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
