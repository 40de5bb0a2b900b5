#pragma once
// What the Telegram suites share: a stored Telegram channel record with a given allow-list.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "connector/im/shared/config_store.h"
#include "connector/im/telegram/stored_config.h"

namespace tarvo::connector::telegram_test {

inline void store_allowlist(const std::filesystem::path& channels,
                            const std::vector<std::int64_t>& user_ids) {
  im::telegram::TelegramStoredConfig c;
  c.credentials = {"tok", im::shared::CredentialStorageMode::PlaintextFallback};
  c.bot = {"123", "tarvo_bot", ""};
  c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-02T00:00:00+00:00"};
  for (auto id : user_ids) c.allowlist.push_back({id, "Ann", std::nullopt, "2026-12-01T00:00:00+00:00"});
  auto saved = im::telegram::save_telegram_stored_config(channels, c);
  ASSERT_TRUE(saved) << saved.error().full_text();
}

}  // namespace tarvo::connector::telegram_test
