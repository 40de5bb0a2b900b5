// A DingTalk or Feishu channel switched on in its stored config (credentials in plain text, as a machine
// without a key store keeps them), for the server's next start to restore.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::web_api::test {

// Call under ASSERT_NO_FATAL_FAILURE.
inline void store_dingtalk_channel(const std::filesystem::path& conversations, const std::string& client_id,
                                   const std::string& robot_code) {
  namespace im = connector::im;
  im::dingtalk::DingtalkStoredConfig c;
  c.enabled = true;
  c.credentials = {client_id, "sec", im::shared::CredentialStorageMode::PlaintextFallback};
  c.bot.robot_code = robot_code;
  c.registration.source = im::dingtalk::kDingtalkRegistrationSource;
  c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00"};
  ASSERT_TRUE(im::dingtalk::save_dingtalk_stored_config(conversations.parent_path() / "channels", c));
}

// Call under ASSERT_NO_FATAL_FAILURE.
inline void store_feishu_channel(const std::filesystem::path& conversations, const std::string& app_id) {
  namespace im = connector::im;
  im::feishu::FeishuStoredConfig c;
  c.enabled = true;
  c.credentials = {app_id, "sec", im::shared::CredentialStorageMode::PlaintextFallback};
  c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00", 2};
  ASSERT_TRUE(im::feishu::save_feishu_stored_config(conversations.parent_path() / "channels", c));
}

}  // namespace tarvo::web_api::test
