// A channel's configuration holds its credentials and its pending pairings name who asked to pair: both are
// the owner's alone (0600 files in a 0700 folder), whatever the umask, also over files an older version left
// readable by others.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/pairing_store.h"
#include "connector/im/telegram/stored_config.h"

namespace tarvo::connector::im_test {
namespace {

namespace fs = std::filesystem;
using namespace tarvo::connector::im;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SecretFileModes : public RuntimeHomeTest {
 protected:
  fs::path channels() const { return root() / "channels"; }
};

TEST_F(SecretFileModes, ChannelConfigsAndPendingPairingsAreTheOwnersAlone) {
  // No umask to help: every mode below is the program's own choice.
  const mode_t previous = ::umask(0);
  // What an older version left: a folder and a file anyone may read.
  const fs::path telegram_dir = channels() / "telegram";
  fs::create_directories(telegram_dir);
  ::chmod(telegram_dir.c_str(), 0755);
  std::ofstream(telegram_dir / "config.json") << "{}";
  ::chmod((telegram_dir / "config.json").c_str(), 0644);

  telegram::TelegramStoredConfig config;
  config.credentials = {"enc-token", shared::CredentialStorageMode::PlaintextFallback};
  config.bot = {"123", "tarvo_bot", ""};
  config.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-02T00:00:00.123+00:00"};
  ASSERT_TRUE(telegram::save_telegram_stored_config(channels(), config));

  telegram::PairingStore pairings;
  pairings.bind_path(telegram_dir / "pending-pairings.json");
  ASSERT_TRUE(run(pairings.create_pairing()));
  ::umask(previous);

  EXPECT_EQ(mode_of(telegram_dir / "config.json"), 0600u);
  EXPECT_EQ(mode_of(telegram_dir), 0700u);
  EXPECT_EQ(mode_of(telegram_dir / "pending-pairings.json"), 0600u);
}

}  // namespace
}  // namespace tarvo::connector::im_test
