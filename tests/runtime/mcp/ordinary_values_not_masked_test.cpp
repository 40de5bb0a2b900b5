// An MCP server's environment holds its credentials beside ordinary settings. Saved and read again (sealed
// with the master key, as the program stores them), only what is secret is held: a value under a secret's
// name, a value of a secret's shape, a URL's password. A locale, a plain URL, a folder, a number, an option
// stay readable in every text the program masks.
#include <map>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "logging/log_redact.h"
#include "logging/secret_values.h"
#include "runtime/mcp/config.h"
#include "storage/crypto.h"
#include "support/test_home.h"

namespace tarvo::runtime::mcp {
namespace {

struct Setting {
  const char* name;
  const char* value;
  // What must not stand in a masked text: the value itself, or (a URL) its password alone.
  const char* secret;
};

constexpr Setting kOrdinary[] = {
    {"LANG", "en_US.UTF-8", nullptr},
    {"LC_ALL", "zh_CN.UTF-8", nullptr},
    {"BASE_URL", "http://127.0.0.1:8080", nullptr},
    {"API_BASE", "https://api.example.com/v1/models", nullptr},
    {"WORKDIR", "/srv/app/data", nullptr},
    {"HOME_DIR", "C:\\Users\\alice\\AppData\\Roaming", nullptr},
    {"NODE_OPTIONS", "--max-old-space-size=4096", nullptr},
    {"PYTHONPATH", "/opt/tools/lib/python3.11/site-packages", nullptr},
    {"MAX_RETRIES", "12345678", nullptr},
    {"TIMEOUT_MS", "300000000", nullptr},
    {"NODE_ENV", "production", nullptr},
    {"LOG_LEVEL", "debug,tower=warn", nullptr},
    {"SERVICE_NAME", "my_service_account_2", nullptr},
    {"GIT_AUTHOR_EMAIL", "alice2@example.com", nullptr},
    {"TZ", "Asia/Shanghai", nullptr},
    {"PATH", "/usr/local/bin:/usr/bin:/bin", nullptr},
    {"PWD", "/home/alice/projects", nullptr},
};

constexpr Setting kSecret[] = {
    {"GITHUB_TOKEN", "plainword-1", "plainword-1"},
    {"DB_PASSWORD", "hunter2hunter2", "hunter2hunter2"},
    {"apiKey", "Short1Key", "Short1Key"},
    {"X_AUTH", "abcdefgh12", "abcdefgh12"},
    {"SESSION_COOKIE", "sid=a1b2c3d4", "sid=a1b2c3d4"},
    {"SIGNING_PRIVATE", "pem-or-other-9", "pem-or-other-9"},
    {"CLIENT_CREDENTIALS", "client:9f8e7d", "client:9f8e7d"},
    // No secret's name: its shape alone.
    {"UPSTREAM", "Zp9xQ2vL7mK4wR8tY3nB6cD1", "Zp9xQ2vL7mK4wR8tY3nB6cD1"},
    {"UPSTREAM_ID", "9f86d081884c7d659a2feaa0c55ad015", "9f86d081884c7d659a2feaa0c55ad015"},
    {"SEARCH", "sk-proj-4fG7hJ2kL9mN3pQ6rS8tV1wX", "4fG7hJ2kL9mN3pQ6rS8tV1wX"},
    // A URL's password, its URL otherwise readable.
    {"DATABASE_URL", "postgres://app:Zq9sWx4EdCr@db.internal:5432/app", "Zq9sWx4EdCr"},
};

class OrdinaryValuesNotMasked : public ::testing::Test {
 protected:
  void SetUp() override { logging::redact::forget_remembered_secrets(); }
  void TearDown() override { logging::redact::forget_remembered_secrets(); }
};

// Saved, then read by a program that starts again (nothing held from the save), as the manager reads it.
TEST_F(OrdinaryValuesNotMasked, OnlyTheSecretsOfAServersEnvironmentAreHeld) {
  tarvo::testing::TempDir dir;
  auto key = storage::load_master_key(dir.path() / "key");
  ASSERT_TRUE(key) << key.error().message();
  McpServerConfig config{"fx", "stdio", "true", std::map<std::string, std::string>{}};
  for (const std::span<const Setting> table : {std::span<const Setting>(kOrdinary), std::span<const Setting>(kSecret)})
    for (const Setting& s : table) config.env_vars->emplace(s.name, s.value);
  const auto path = dir.path() / "mcp_servers.json";
  for (const bool after_restart : {false, true}) {
    SCOPED_TRACE(after_restart ? "read at a start" : "saved");
    if (after_restart) {
      logging::redact::forget_remembered_secrets();
      auto read = read_mcp_server_configs(path, key->get());
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ(read->front().env_vars, config.env_vars);
    } else {
      ASSERT_TRUE(write_mcp_server_configs(path, {config}, key->get()));
    }
    // The gateway's error as the issue shows it, one line naming every setting.
    std::string line = "could not start fx:";
    for (const std::span<const Setting> table : {std::span<const Setting>(kOrdinary), std::span<const Setting>(kSecret)})
      for (const Setting& s : table) line += std::string(" ") + s.name + " (" + s.value + ")";
    const std::string masked = logging::redact::redact_secrets(line);
    for (const Setting& s : kOrdinary) {
      EXPECT_NE(masked.find(std::string(s.name) + " (" + s.value + ")"), std::string::npos)
          << s.name << " was masked: " << masked;
      EXPECT_FALSE(logging::redact::is_secret_setting(s.name, s.value)) << s.name;
    }
    for (const Setting& s : kSecret) EXPECT_EQ(masked.find(s.secret), std::string::npos) << s.name << ": " << masked;
    EXPECT_NE(masked.find("@db.internal:5432/app"), std::string::npos) << "the URL around its password went: " << masked;
  }
}

}  // namespace
}  // namespace tarvo::runtime::mcp
