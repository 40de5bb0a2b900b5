/*
 * Checks the preparation of the data home at startup on real files in a fresh home: creating
 * folders, moving a login out of the old config.json, and splitting that file into per-user and
 * global ones. Each test lays down the starting files, runs a step and reads back what is on disk,
 * often running the step again to show that a repeat changes nothing. The last test runs folder
 * creation, the login move, key loading and the version marker in several processes at once.
 */
#include "startup/data_home_setup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/program_version.h"
#include "storage/crypto.h"
#include "storage/data_version.h"
#include "support/test_home.h"

namespace tarvo::startup {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

class StartupPrep : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path dh() const { return tarvo_home(); }
  fs::path global() const { return dh() / "global"; }
  fs::path login() const { return global() / "auth" / "cloud_auth"; }
  fs::path user_root() const { return dh() / "users" / "t_1__u_2"; }
  // Comparing parsed values leaves key order and spacing out; tests that need exact bytes read the
  // text instead.
  static nlohmann::json json_of(const fs::path& p) { return nlohmann::json::parse(read_text_file(p)); }
};

TEST_F(StartupPrep, DataFoldersAreCreatedInOrder) {
  ASSERT_TRUE(startup::ensure_user_data_dirs(dh()));
  for (const char* name : {"skills", "subagent_transcripts", "api-data", "screenshots", "crypto",
                           "site-profiles", "defaultFolder", "chat_attachments"})
    EXPECT_TRUE(fs::is_directory(dh() / name)) << name;
  // This folder lies outside the data home, under the user's data directory, which XDG_DATA_HOME
  // replaces in the block below.
  EXPECT_TRUE(fs::is_directory(home() / ".local" / "share" / "vostrand-runtimes"));
  ASSERT_TRUE(startup::ensure_user_data_dirs(dh()));  // again: nothing to do

  {
    tarvo::testing::ScopedEnv xdg("XDG_DATA_HOME", (home() / "xdg").string());
    EXPECT_TRUE(startup::ensure_user_data_dirs(dh()));
    EXPECT_TRUE(fs::is_directory(home() / "xdg" / "vostrand-runtimes"));
  }
}

TEST_F(StartupPrep, FirstFolderFailureStopsTheRest) {
  // A plain file under that name makes creating the folder fail in the middle of the list.
  write_text_file(dh() / "screenshots", "a file where the folder belongs");
  auto st = startup::ensure_user_data_dirs(dh());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().full_text().find("screenshots"), std::string::npos);
  // Folders made before the failure stay, and those that come after "screenshots" are not tried.
  EXPECT_TRUE(fs::is_directory(dh() / "api-data"));
  EXPECT_FALSE(fs::exists(dh() / "crypto"));
  EXPECT_FALSE(fs::exists(dh() / "chat_attachments"));
}

TEST_F(StartupPrep, LegacyLoginMovesIntoItsOwnFile) {
  struct Case {
    const char* name;
    std::optional<std::string> legacy;
    std::optional<std::string> existing_login;
    std::optional<std::string> login_after;
    std::optional<std::string> legacy_after;  // none: unchanged
  };
  // The login moves only when the old file is a JSON object whose values are all strings and no
  // login file exists yet. In "not a text map" the number in "n" keeps the whole file from being
  // used, although the login itself is a string.
  const Case cases[] = {
      {"no legacy", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"moved", R"({"cloud_auth":"blob","log_level":"info"})", std::nullopt, "blob",
       R"({"log_level":"info"})"},
      {"existing login kept", R"({"cloud_auth":"new"})", "old", "old", std::nullopt},
      {"no key", R"({"log_level":"info"})", std::nullopt, std::nullopt, std::nullopt},
      {"not a text map", R"({"cloud_auth":"x","n":1})", std::nullopt, std::nullopt, std::nullopt},
      {"not json", "{oops", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty home, since a login file left by the row before would count as an
    // existing login.
    fs::remove_all(dh());
    fs::create_directories(dh());
    if (c.legacy) write_text_file(dh() / "config.json", *c.legacy);
    if (c.existing_login) write_text_file(login(), *c.existing_login);
    // Succeeds in every row: an unreadable old file is passed over and does not stop the startup.
    ASSERT_TRUE(startup::prepare_global_auth_store(dh(), global()));
    if (c.login_after) {
      EXPECT_EQ(read_text_file(login()), *c.login_after);
    } else {
      EXPECT_FALSE(fs::exists(login()));
    }
    // No temporary file may be left, whether the login was moved or not.
    EXPECT_FALSE(fs::exists(global() / "auth" / "cloud_auth.tmp"));
    if (c.legacy_after) {
      EXPECT_EQ(json_of(dh() / "config.json"), nlohmann::json::parse(*c.legacy_after));
    } else if (c.legacy) {
      // A file that should be untouched is compared byte for byte, the rewritten one above by its
      // parsed values.
      EXPECT_EQ(read_text_file(dh() / "config.json"), *c.legacy);
    }
  }
}

TEST_F(StartupPrep, LegacyConfigurationSplitsIntoUserAndGlobalFiles) {
  // The keys part three ways: the login goes to its own file, log_level to the global file, and
  // the model settings to the user's file.
  const std::string legacy =
      R"({"cloud_auth":"blob","log_level":"debug","primaryModel":"m","apiKey:m":"enc","thinkingBudgetTokens":"1"})";
  write_text_file(dh() / "config.json", legacy);
  ASSERT_TRUE(startup::split_legacy_global_config(dh(), user_root(), global()));
  EXPECT_EQ(read_text_file(login()), "blob");
  EXPECT_EQ(json_of(global() / "config.json"), nlohmann::json({{"log_level", "debug"}}));
  EXPECT_EQ(json_of(user_root() / "config.json"),
            nlohmann::json({{"primaryModel", "m"}, {"apiKey:m", "enc"}, {"thinkingBudgetTokens", "1"}}));
  // The split copies and leaves the old file whole, unlike prepare_global_auth_store, which takes
  // the login key out of it.
  EXPECT_EQ(read_text_file(dh() / "config.json"), legacy);

  // Done once: a later run changes nothing.
  write_text_file(global() / "config.json", "{}");
  ASSERT_TRUE(startup::split_legacy_global_config(dh(), user_root(), global()));
  // The emptied file works as a probe: a second split would have put log_level back.
  EXPECT_EQ(read_text_file(global() / "config.json"), "{}");
}

TEST_F(StartupPrep, SplitEdgeCases) {
  // Fresh home: the per-user file is the 3-byte empty object.
  ASSERT_TRUE(startup::split_legacy_global_config(dh(), user_root(), global()));
  EXPECT_EQ(read_text_file(user_root() / "config.json"), "{}\n");

  // A legacy file with a number among its values counts as empty; the next run writes the per-user file.
  fs::remove_all(dh());
  write_text_file(dh() / "config.json", R"({"primaryModel":"m","n":1})");
  ASSERT_TRUE(startup::split_legacy_global_config(dh(), user_root(), global()));
  // Two runs are traced here: the first writes an empty global file and no per-user one, and the
  // second, with the global file present, adds the per-user file. The two differ by the final
  // newline.
  EXPECT_EQ(read_text_file(global() / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(user_root() / "config.json"));
  ASSERT_TRUE(startup::split_legacy_global_config(dh(), user_root(), global()));
  EXPECT_EQ(read_text_file(user_root() / "config.json"), "{}\n");

  // An existing login file is never overwritten by the split.
  fs::remove_all(dh());
  write_text_file(dh() / "config.json", R"({"cloud_auth":"new"})");
  write_text_file(login(), "old");
  ASSERT_TRUE(startup::split_legacy_global_config(dh(), user_root(), global()));
  EXPECT_EQ(read_text_file(login()), "old");

  // A write that fails is reported.
  fs::remove_all(dh());
  write_text_file(dh() / "config.json", R"({"primaryModel":"m"})");
  write_text_file(user_root(), "");  // a file where the user root belongs
  EXPECT_FALSE(startup::split_legacy_global_config(dh(), user_root(), global()));
  // The per-user file is written before the global one, so a failure there leaves no global file
  // behind.
  EXPECT_FALSE(fs::exists(global() / "config.json"));
}

TEST_F(StartupPrep, ReleaseChannel) {
  struct Case {
    const char* version;
    bool beta;
  };
  // The version needs three numbers without leading zeros, and the first dot-separated part after
  // the hyphen must be "beta" in any letter case. So "1.0.6-BETA.2" counts, while "1.0.6-beta2"
  // and "1.0.6-rc.beta" do not; a build suffix such as "+b1" is ignored.
  const Case cases[] = {{"1.0.6", false},         {"1.0.6-beta", true},     {"1.0.6-BETA.2", true},
                        {"1.0.6-Beta.x.y", true}, {"1.0.6-beta2", false},   {"1.0.6-betas", false},
                        {"1.0.6-alpha", false},   {"1.0.6-rc.beta", false}, {"1.0-beta", false},
                        {"01.0.6-beta", false},   {"1.0.6-beta+b1", true},  {"x.y.z-beta", false}};
  for (const auto& c : cases) EXPECT_EQ(is_beta_version(c.version), c.beta) << c.version;
  EXPECT_FALSE(is_beta_version());
}

// Two programs starting on one data home at the same moment: both prepare it, one key serves both, and the
// marker ends as "1".
TEST_F(StartupPrep, ProcessesStartingTogetherAgree) {
  write_text_file(dh() / "config.json", R"({"cloud_auth":"legacy-login","log_level":"info"})");
  constexpr int kProcs = 4;
  // This pipe is the starting gate: the children block reading it, and closing the parent's write
  // end releases them together. Each child closes its own copy first, or the end of file would not
  // come.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int out[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(::pipe(out[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    // The child sends its result through its pipe and leaves by _exit, so it does not run the
    // parent's test teardown or destructors on the shared home.
    if (pids[i] == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      // Holds the key in hex on success, or the failure texts, so one comparison in the parent
      // covers both and shows what went wrong.
      std::string result;
      if (!startup::ensure_user_data_dirs(dh())) result += "dirs failed;";
      (void)startup::prepare_global_auth_store(dh(), global());
      auto key = storage::load_master_key(dh() / "crypto");
      if (!key) {
        result += "key failed: " + key.error().full_text();
      } else {
        // Needs the loaded key, so it runs only after load_master_key has succeeded.
        storage::ensure_data_version(dh(), key->get());
        result +=
            storage::hex_encode(std::string_view(reinterpret_cast<const char*>((*key)->key().data()), 32));
      }
      (void)!::write(out[i][1], result.data(), result.size());
      ::_exit(0);
    }
    ::close(out[i][1]);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (int i = 0; i < kProcs; ++i) {
    std::string got;
    char buf[512];
    // Read to the end before waiting, since a child with more text than the pipe holds would block
    // in write. The end comes because the parent closed its write end before the next fork.
    ssize_t n;
    while ((n = ::read(out[i][0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[i][0]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    // Each child's key equals the one on disk, so all of them agree, whichever created it.
    EXPECT_EQ(got, read_text_file(dh() / "crypto" / "master.key"));
  }
  EXPECT_EQ(read_text_file(dh() / "data_version"), "1");
  EXPECT_FALSE(fs::exists(global() / "auth" / "cloud_auth.tmp"));
  EXPECT_FALSE(fs::exists(dh() / "config.json.tmp"));
  // The login was taken out and the other setting survived, although several processes may have
  // rewritten the file.
  EXPECT_EQ(nlohmann::json::parse(read_text_file(dh() / "config.json")),
            nlohmann::json({{"log_level", "info"}}));
}

}  // namespace
}  // namespace tarvo::startup
