// The channel configuration files over a real temporary channels folder, with and without a master key:
// the loaders' and validators' rows, the written bytes, the secrets' storage modes, the status views and
// the conversation list rebuilt from sessions.json and the conversation index.
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/channel_hydrate.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/stored_config.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/wecom/stored_config.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/stored_config.h"
#include "llm/llm_test_support.h"
#include "storage/crypto.h"
#include "storage/file_store/file_store.h"
#include "support/test_home.h"

namespace tarvo::connector::im_test {
namespace {

using namespace tarvo::connector::im;
namespace fs = std::filesystem;
using nlohmann::json;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ChannelConfig : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path channels() const { return root() / "channels"; }
  fs::path file_of(runtime::events::ImPlatform p) const { return shared::channel_config_path(channels(), p); }
  static std::shared_ptr<storage::SecureStorage> master() {
    std::array<std::uint8_t, 32> key{};
    key[0] = 7;
    return std::make_shared<storage::SecureStorage>(key);
  }
  static telegram::TelegramStoredConfig telegram(
      std::string token_encrypted, shared::CredentialStorageMode mode = shared::CredentialStorageMode::PlaintextFallback) {
    telegram::TelegramStoredConfig c;
    c.credentials = {std::move(token_encrypted), mode};
    c.bot = {"123", "tarvo_bot", ""};
    c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-02T00:00:00.123+00:00"};
    return c;
  }
  // A Telegram file whose object is the valid one with `change` applied.
  std::string telegram_text(const std::function<void(json&)>& change) {
    json j = json::parse(tarvo::to_json_text(telegram("tok")));
    change(j);
    return j.dump();
  }
};
using ChannelConfigStore = ChannelConfig;
using ChannelConfigRecords = ChannelConfig;
using ChannelStatusView = ChannelConfig;
using ChannelHydrate = ChannelConfig;

TEST_F(ChannelConfigStore, SavedTelegramRecordLoadsBackEqualInItsKeyOrder) {
  telegram::TelegramStoredConfig c = telegram("tok-1");
  ASSERT_TRUE(telegram::save_telegram_stored_config(channels(), c));
  auto back = telegram::load_telegram_stored_config(channels());
  ASSERT_TRUE(back) << back.error().full_text();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, c);
  EXPECT_EQ(read_bytes(file_of(connector::im::telegram::kTelegramPlatform)),
            "{\n  \"schemaVersion\": 1,\n  \"platform\": \"telegram\",\n  \"configured\": true,\n  "
            "\"enabled\": true,\n"
            "  \"credentials\": {\n    \"botTokenEncrypted\": \"tok-1\",\n    \"botTokenStorage\": "
            "\"plaintextFallback\"\n  },\n"
            "  \"bot\": {\n    \"botId\": \"123\",\n    \"botUsername\": \"tarvo_bot\",\n    "
            "\"botFirstName\": \"\"\n  },\n"
            "  \"allowlist\": [],\n  \"metadata\": {\n    \"createdAt\": \"2026-12-01T00:00:00+00:00\",\n"
            "    \"updatedAt\": \"2026-12-02T00:00:00.123+00:00\"\n  }\n}");
  for (const auto& e : fs::directory_iterator(file_of(connector::im::telegram::kTelegramPlatform).parent_path()))
    EXPECT_EQ(e.path().filename(), "config.json") << "a temporary file was left";
}

TEST_F(ChannelConfigStore, LoaderRowsInTheValidatorsOrderAndTheFileLeftAsItWas) {
  const std::string path = file_of(connector::im::telegram::kTelegramPlatform).string();
  struct Case {
    const char* what;
    std::optional<std::string> text;   // none: no file
    std::optional<std::string> error;  // none: loads (or no record without a file)
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty file", "", "Failed to parse " + path},
      {"schema before platform", telegram_text([](json& j) {
         j["schemaVersion"] = 2;
         j["platform"] = "feishu";
         j["configured"] = false;
       }),
       "Invalid Telegram config schema_version: expected 1, got 2"},
      {"another platform", telegram_text([](json& j) { j["platform"] = "feishu"; }),
       "Invalid Telegram config platform: expected telegram, got feishu"},
      {"not configured", telegram_text([](json& j) { j["configured"] = false; }),
       "Invalid Telegram config: configured must be true"},
      {"no enabled", telegram_text([](json& j) { j.erase("enabled"); }), "Failed to parse " + path},
      {"blank user name", telegram_text([](json& j) { j["bot"]["botUsername"] = " \t\u3000"; }),
       "Invalid Telegram config: bot.bot_username is required"},
      {"unknown platform", telegram_text([](json& j) { j["platform"] = "icq"; }), "Failed to parse " + path},
      {"disabled loads", telegram_text([](json& j) { j["enabled"] = false; }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    if (c.text) write_bytes(path, *c.text);
    auto loaded = telegram::load_telegram_stored_config(channels());
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), *c.error);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().full_text();
      EXPECT_EQ(loaded->has_value(), c.text.has_value());
    }
    if (c.text) {
      EXPECT_EQ(read_bytes(path), *c.text) << "a read changed the file";
    }
  }
}

TEST_F(ChannelConfigStore, NewSecretsAreNeverStoredInTheClear) {
  ASSERT_TRUE(telegram::save_telegram_stored_config(channels(), telegram("old")));
  const std::string before = read_bytes(file_of(connector::im::telegram::kTelegramPlatform));
  // A new token without the master key: the save is refused before anything is written.
  auto sealed = shared::protect_channel_secret(nullptr, "new-token");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(read_bytes(file_of(connector::im::telegram::kTelegramPlatform)), before);
  // A record that fails validation writes nothing either.
  telegram::TelegramStoredConfig broken = telegram("x");
  broken.bot.bot_id = " ";
  EXPECT_FALSE(telegram::save_telegram_stored_config(channels(), broken));
  EXPECT_EQ(read_bytes(file_of(connector::im::telegram::kTelegramPlatform)), before);

  auto key = master();
  auto with_key = shared::protect_channel_secret(key.get(), "new-token");
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->second, shared::CredentialStorageMode::SecureStorage);
  EXPECT_EQ(shared::credential_storage_mode_text(with_key->second), "secureStorage");
  EXPECT_EQ(shared::resolve_stored_secret(with_key->first, with_key->second, key.get(), connector::im::telegram::kTelegramPlatform).value(),
            "new-token");
  // Kept in the clear by an older build: still usable without the key; an encrypted one is not.
  EXPECT_EQ(
      shared::resolve_stored_secret("plain", shared::CredentialStorageMode::PlaintextFallback, nullptr, connector::im::telegram::kTelegramPlatform)
          .value(),
      "plain");
  struct Row {
    runtime::events::ImPlatform platform;
    const char* text;
  };
  for (const Row& r :
       {Row{connector::im::telegram::kTelegramPlatform, "Telegram bot_token marked SecureStorage but SecureStorage is unavailable"},
        Row{connector::im::wecom::kWecomPlatform, "Wecom secret is marked SecureStorage but SecureStorage is unavailable"},
        Row{connector::im::dingtalk::kDingtalkPlatform,
            "DingTalk AppSecret is marked SecureStorage but SecureStorage is unavailable"}}) {
    auto refused =
        shared::resolve_stored_secret(with_key->first, shared::CredentialStorageMode::SecureStorage, nullptr, r.platform);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), r.text);
  }
  EXPECT_EQ(shared::channel_not_configured_text(connector::im::wecom::kWecomPlatform), "Wecom channel is not configured");
}

TEST_F(ChannelConfigRecords, TelegramAllowlistRows) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool loads;
  };
  const Case cases[] = {
      {"no allowlist", [](json& j) { j.erase("allowlist"); }, true},
      {"negative id, null user name",
       [](json& j) {
         j["allowlist"] = json::array(
             {json{{"userId", -42}, {"firstName", "A"}, {"username", nullptr}, {"pairedAt", "t"}}});
       },
       true},
      {"id as a string",
       [](json& j) {
         j["allowlist"] = json::array({json{{"userId", "42"}, {"firstName", "A"}, {"pairedAt", "t"}}});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file_of(connector::im::telegram::kTelegramPlatform), telegram_text(c.change));
    auto loaded = telegram::load_telegram_stored_config(channels());
    ASSERT_EQ(bool(loaded), c.loads) << (loaded ? "" : loaded.error().full_text());
    if (!c.loads) continue;
    ASSERT_TRUE(telegram::save_telegram_stored_config(channels(), **loaded));
    const std::string saved = read_bytes(file_of(connector::im::telegram::kTelegramPlatform));
    EXPECT_EQ(saved.find("username"), std::string::npos);
    if ((*loaded)->allowlist.empty())
      EXPECT_NE(saved.find("\"allowlist\": []"), std::string::npos);
    else
      EXPECT_EQ((*loaded)->allowlist[0].user_id, -42);
  }
}

TEST_F(ChannelConfigRecords, WhatsAppFileIsReadLaxly) {
  const fs::path path = file_of(connector::im::whatsapp::kWhatsappPlatform);
  struct Case {
    const char* what;
    std::string text;
    bool error;
    bool record;
  };
  const Case cases[] = {
      {"zero bytes", "", false, false},
      {"white space", "  \n", true, false},
      {"no enabled, null allowFrom",
       R"({"schemaVersion":9,"jid":"","pushName":"p","pairedAt":"t","allowFrom":null})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.text);
    auto loaded = whatsapp::load_whatsapp_channel_config(path);
    ASSERT_EQ(!loaded, c.error);
    if (c.error) continue;
    ASSERT_EQ(loaded->has_value(), c.record);
    if (c.record) {
      EXPECT_TRUE((*loaded)->enabled);
      EXPECT_FALSE((*loaded)->allow_from);
    }
  }
  EXPECT_FALSE(*whatsapp::load_whatsapp_channel_config(root() / "nowhere" / "config.json"));
}

TEST_F(ChannelConfigRecords, WecomWechatAndFeishuRows) {
  const json wecom = {
      {"schemaVersion", 1},
      {"platform", "wecom"},
      {"configured", true},
      {"enabled", true},
      {"credentials", {{"botId", "b"}, {"secretEncrypted", "s"}, {"secretStorage", "plaintextFallback"}}},
      {"metadata", {{"createdAt", "c"}, {"updatedAt", "u"}}}};
  const json wechat = {
      {"schemaVersion", 1},
      {"platform", "wechat"},
      {"configured", true},
      {"enabled", false},
      {"credentials", {{"botTokenEncrypted", "t"}, {"botTokenStorage", "plaintextFallback"}}},
      {"bot", {{"ilinkBotId", "i"}, {"ilinkUserId", "u"}, {"effectiveBaseUrl", "https://x"}}},
      {"metadata", {{"createdAt", "c"}, {"updatedAt", "u"}}}};
  const json feishu = {
      {"schemaVersion", 1},
      {"platform", "feishu"},
      {"configured", true},
      {"enabled", true},
      {"credentials",
       {{"appId", "a"}, {"appSecretEncrypted", "s"}, {"appSecretStorage", "plaintextFallback"}}},
      {"metadata", {{"createdAt", "c"}, {"updatedAt", "u"}}}};
  struct Case {
    const char* what;
    runtime::events::ImPlatform platform;
    json file;
    std::optional<std::string> error;  // message, or "parse" for a reader's failure
  };
  auto with = [](json j, const std::function<void(json&)>& f) {
    f(j);
    return j;
  };
  const Case cases[] = {
      {"wecom null name", connector::im::wecom::kWecomPlatform, with(wecom, [](json& j) { j["displayName"] = nullptr; }),
       std::nullopt},
      {"wecom blank bot id", connector::im::wecom::kWecomPlatform,
       with(wecom, [](json& j) { j["credentials"]["botId"] = "  "; }),
       "Invalid Wecom config: credentials.bot_id is required"},
      {"wecom as wechat", connector::im::wecom::kWecomPlatform, with(wecom, [](json& j) { j["platform"] = "wechat"; }),
       "Invalid Wecom config platform: expected wecom, got wechat"},
      {"wechat without a base address", connector::im::wechat::kWechatPlatform,
       with(wechat, [](json& j) { j["bot"].erase("effectiveBaseUrl"); }), "parse"},
      {"wechat first blank", connector::im::wechat::kWechatPlatform,
       with(wechat,
            [](json& j) {
              j["bot"]["ilinkUserId"] = "";
              j["bot"]["effectiveBaseUrl"] = " ";
            }),
       "Invalid WeChat config: bot.ilink_user_id is required"},
      {"feishu null version", connector::im::feishu::kFeishuPlatform,
       with(feishu, [](json& j) { j["metadata"]["provisioningVersion"] = nullptr; }), "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file_of(c.platform), c.file.dump());
    Status loaded =
        c.platform == connector::im::wecom::kWecomPlatform    ? Status(wecom::load_wecom_stored_config(channels()).map([](auto) {}))
        : c.platform == connector::im::wechat::kWechatPlatform ? Status(wechat::load_wechat_stored_config(channels()).map([](auto) {}))
                                           : Status(feishu::load_feishu_stored_config(channels()).map([](auto) {}));
    if (!c.error) {
      EXPECT_TRUE(loaded) << loaded.error().full_text();
    } else {
      ASSERT_FALSE(loaded);
      if (*c.error == "parse")
        EXPECT_EQ(loaded.error().message(), "Failed to parse " + file_of(c.platform).string());
      else
        EXPECT_EQ(loaded.error().message(), *c.error);
    }
  }
  // A name of spaces is kept; an absent one and a missing version are written as the records say.
  write_bytes(file_of(connector::im::wecom::kWecomPlatform), with(wecom, [](json& j) { j["displayName"] = "  "; }).dump());
  auto named = wecom::load_wecom_stored_config(channels());
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->display_name, "  ");
  (*named)->display_name.reset();
  ASSERT_TRUE(wecom::save_wecom_stored_config(channels(), **named));
  EXPECT_EQ(read_bytes(file_of(connector::im::wecom::kWecomPlatform)).find("displayName"), std::string::npos);
  write_bytes(file_of(connector::im::feishu::kFeishuPlatform), feishu.dump());
  auto versioned = feishu::load_feishu_stored_config(channels());
  ASSERT_TRUE(versioned && *versioned);
  EXPECT_EQ((*versioned)->metadata.provisioning_version, 0u);
  ASSERT_TRUE(feishu::save_feishu_stored_config(channels(), **versioned));
  EXPECT_NE(read_bytes(file_of(connector::im::feishu::kFeishuPlatform)).find("\"provisioningVersion\": 0"), std::string::npos);
}

TEST_F(ChannelConfigRecords, DingtalkRuleRows) {
  dingtalk::DingtalkStoredConfig valid;
  valid.credentials = {"key", "secret", shared::CredentialStorageMode::PlaintextFallback};
  valid.bot = {"robot", shared::RobotCodeSource::Registration};
  valid.registration.source = "RERI_ROVE";
  valid.registration.corp_id = "corp";
  valid.registration.user_id = "user";
  valid.metadata = {"c", "u"};
  struct Case {
    const char* what;
    std::function<void(dingtalk::DingtalkStoredConfig&)> change;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"valid", [](dingtalk::DingtalkStoredConfig&) {}, std::nullopt},
      {"leading blank in the source", [](dingtalk::DingtalkStoredConfig& c) { c.registration.source = " RERI_ROVE"; },
       "Invalid DingTalk config registration.source: expected RERI_ROVE, got  RERI_ROVE"},
      {"lower-case source", [](dingtalk::DingtalkStoredConfig& c) { c.registration.source = "reri_rove"; },
       "Invalid DingTalk config registration.source: expected RERI_ROVE, got reri_rove"},
      {"corp without user", [](dingtalk::DingtalkStoredConfig& c) { c.registration.user_id.reset(); },
       "registration.corp_id and registration.user_id must be stored together"},
      {"blank corp", [](dingtalk::DingtalkStoredConfig& c) { c.registration.corp_id = "  "; },
       "Invalid DingTalk config: registration.corp_id is required"},
      {"blank robot code first",
       [](dingtalk::DingtalkStoredConfig& c) {
         c.bot.robot_code = " ";
         c.registration.source = "x";
         c.registration.user_id.reset();
       },
       "Invalid DingTalk config: bot.robot_code is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dingtalk::DingtalkStoredConfig record = valid;
    c.change(record);
    fs::remove(dingtalk::dingtalk_config_path(channels()));
    Status saved = dingtalk::save_dingtalk_stored_config(channels(), record);
    if (c.error) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), *c.error);
      EXPECT_FALSE(fs::exists(dingtalk::dingtalk_config_path(channels()))) << "a refused save wrote the file";
    } else {
      ASSERT_TRUE(saved) << saved.error().full_text();
      const std::string text = read_bytes(dingtalk::dingtalk_config_path(channels()));
      EXPECT_NE(text.find("\"agentId\": null"), std::string::npos) << text;
      auto back = dingtalk::load_dingtalk_stored_config(channels());
      ASSERT_TRUE(back && *back);
      EXPECT_EQ(**back, record);
      EXPECT_EQ(shared::resolve_channel_secret(master().get(), **back).value(), "secret");
    }
  }
  json broken = json::parse(tarvo::to_json_text(valid));
  broken["bot"]["robotCodeSource"] = "manual";
  write_bytes(dingtalk::dingtalk_config_path(channels()), broken.dump());
  EXPECT_FALSE(dingtalk::load_dingtalk_stored_config(channels())) << "an unknown robot code source loads";
}

TEST_F(ChannelStatusView, MasksAndViewsOfStoredAndMissingRecords) {
  const std::string bullets = "••••••••••••";
  EXPECT_EQ(shared::mask_channel_secret("abc"), bullets);
  EXPECT_EQ(shared::mask_channel_secret("abcd"), bullets);
  EXPECT_EQ(shared::mask_channel_secret("abcdef"), bullets + "cdef");
  EXPECT_EQ(shared::mask_channel_secret("密钥一二三四"), bullets + "一二三四");

  const shared::ChannelsRoot without_key{channels(), nullptr};
  auto none = shared::build_channel_status(without_key, connector::im::telegram::kTelegramPlatform, shared::ChannelState::Connected, "boom");
  ASSERT_TRUE(none);
  EXPECT_EQ(shared::serialize_channel_status(*none), (json{{"platform", "telegram"},
                                                   {"capability", "available"},
                                                   {"configured", false},
                                                   {"enabled", false},
                                                   {"connection", "unconfigured"},
                                                   {"config", nullptr},
                                                   {"lastConnectedAt", nullptr},
                                                   {"lastError", nullptr},
                                                   {"answersWaiting", 0}}));
  auto whatsapp = shared::build_channel_status(without_key, connector::im::whatsapp::kWhatsappPlatform, shared::ChannelState::Connected, "boom");
  ASSERT_TRUE(whatsapp);
  EXPECT_EQ(whatsapp->last_error, "boom");
  EXPECT_FALSE(whatsapp->configured);

  telegram::TelegramStoredConfig disabled = telegram("secret-token");
  disabled.enabled = false;
  ASSERT_TRUE(telegram::save_telegram_stored_config(channels(), disabled));
  auto view = shared::build_channel_status(without_key, connector::im::telegram::kTelegramPlatform, shared::ChannelState::Connected, std::nullopt);
  ASSERT_TRUE(view) << view.error().full_text();
  json j = shared::serialize_channel_status(*view);
  EXPECT_EQ(j.at("connection"), "disconnected");
  EXPECT_EQ(j.at("config").at("appSecretMasked"), bullets + "oken");
  EXPECT_EQ(j.at("config").at("source"), "TELEGRAM_BOT_TOKEN");
  EXPECT_EQ(j.at("config").at("appKey"), "tarvo_bot");
  EXPECT_EQ(j.size(), 9u);
  EXPECT_TRUE(j.at("lastConnectedAt").is_null());
  EXPECT_EQ(j.at("answersWaiting"), 0);

  auto key = master();
  auto sealed = shared::protect_channel_secret(key.get(), "secret-token");
  ASSERT_TRUE(
      telegram::save_telegram_stored_config(channels(), telegram(sealed->first, shared::CredentialStorageMode::SecureStorage)));
  auto refused =
      shared::build_channel_status(without_key, connector::im::telegram::kTelegramPlatform, shared::ChannelState::Connected, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Telegram bot_token marked SecureStorage but SecureStorage is unavailable");
  auto with_key = shared::build_channel_status(shared::ChannelsRoot{channels(), key.get()}, connector::im::telegram::kTelegramPlatform,
                                       shared::ChannelState::Connected, std::nullopt);
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->connection, shared::ChannelState::Connected);

  dingtalk::DingtalkStoredConfig ding;
  ding.credentials = {"key", "s3cret", shared::CredentialStorageMode::PlaintextFallback};
  ding.bot = {"robot", shared::RobotCodeSource::AppKeyFallback};
  ding.registration.source = "RERI_ROVE";
  ding.metadata = {"c", "u"};
  ASSERT_TRUE(dingtalk::save_dingtalk_stored_config(channels(), ding));
  auto ding_view =
      shared::build_channel_status(without_key, connector::im::dingtalk::kDingtalkPlatform, shared::ChannelState::Connecting, std::nullopt);
  ASSERT_TRUE(ding_view);
  const json config = shared::serialize_channel_config_view(*ding_view->config);
  EXPECT_FALSE(config.contains("agentId"));
  EXPECT_EQ(config.at("robotCodeSource"), "appKeyFallback");
  EXPECT_EQ(config.at("source"), "RERI_ROVE");
}

TEST_F(ChannelHydrate, KeysTitlesAndTheActiveRobot) {
  auto store = storage::file_store::FileStore::open(root() / "store");
  ASSERT_TRUE(store) << store.error().full_text();
  ASSERT_TRUE((*store)->ensure_conversation("c-1", "标题一"));
  ASSERT_TRUE((*store)->ensure_conversation("c-2", ""));
  const fs::path sessions = shared::im_sessions_path(channels(), connector::im::telegram::kTelegramPlatform);
  shared::SessionsState state;
  state.path = sessions;
  state.insert("private:tg-bot:42", "c-1");
  state.insert("group:tg-bot:room:7", "c-2");
  state.insert("group:other:9", "c-missing");
  for (const char* bad : {"group:tg-bot:", "group::x", "Group:tg-bot:1", "chat:tg-bot:1", "nocolon"})
    state.insert(bad, "c-1");
  ASSERT_TRUE(shared::save_sessions_state(state));

  auto list = shared::hydrate_im_conversations(connector::im::telegram::kTelegramPlatform, sessions, **store, std::string("tg-bot"));
  ASSERT_TRUE(list) << list.error().full_text();
  ASSERT_EQ(list->size(), 3u);
  std::map<std::string, shared::ChannelConversation> by_external;
  for (const auto& c : *list) by_external[c.external_id] = c;
  EXPECT_EQ(by_external.at("42").display_name, "标题一");
  EXPECT_FALSE(by_external.at("42").group);
  EXPECT_TRUE(by_external.at("42").is_active_robot);
  EXPECT_EQ(by_external.at("room:7").display_name, "");
  EXPECT_TRUE(by_external.at("room:7").group);
  EXPECT_EQ(by_external.at("9").display_name, shared::kUnknownConversationTitle);
  EXPECT_FALSE(by_external.at("9").is_active_robot);
  EXPECT_EQ(shared::serialize_channel_conversation(by_external.at("9")), (json{{"sessionId", "c-missing"},
                                                                       {"platform", "telegram"},
                                                                       {"conversationType", "group"},
                                                                       {"externalId", "9"},
                                                                       {"displayName", "未知会话"},
                                                                       {"unreadCount", 0},
                                                                       {"robotCode", "other"},
                                                                       {"isActiveRobot", false}}));
  auto no_robot = shared::hydrate_im_conversations(connector::im::telegram::kTelegramPlatform, sessions, **store, std::nullopt);
  ASSERT_TRUE(no_robot);
  for (const auto& c : *no_robot) EXPECT_FALSE(c.is_active_robot);
}

TEST_F(ChannelHydrate, AnUnreadableIndexLeavesTitlesUnknownAndAFailedBuildKeepsTheList) {
  auto store = storage::file_store::FileStore::open(root() / "store");
  ASSERT_TRUE(store);
  const fs::path sessions = shared::im_sessions_path(channels(), connector::im::wechat::kWechatPlatform);
  shared::SessionsState state;
  state.path = sessions;
  state.insert("private:bot:1", "gone-1");
  ASSERT_TRUE(shared::save_sessions_state(state));
  const fs::path index = (*store)->root() / "index.json";
  fs::remove(index);
  fs::create_directories(index);  // a folder where the index file should be: it cannot be read
  llm::testing::AppLog log;
  auto list = shared::hydrate_im_conversations(connector::im::wechat::kWechatPlatform, sessions, **store, std::nullopt);
  ASSERT_TRUE(list) << list.error().full_text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).display_name, shared::kUnknownConversationTitle);
  EXPECT_EQ(list->at(0).platform, connector::im::wechat::kWechatPlatform);
  EXPECT_EQ(log.lines_with("[im] failed to read conversations during hydrate: ").size(), 1u);

  shared::ChannelConversationList kept;
  ASSERT_TRUE(shared::hydrate_channel_state(kept, connector::im::wechat::kWechatPlatform, sessions, **store, std::nullopt));
  ASSERT_EQ(kept.snapshot()->size(), 1u);
  // A sessions file that cannot be read: the list stays as it was.
  fs::remove(sessions);
  fs::create_directories(sessions);
  EXPECT_FALSE(shared::hydrate_channel_state(kept, connector::im::wechat::kWechatPlatform, sessions, **store, std::nullopt));
  EXPECT_EQ(kept.snapshot()->size(), 1u);
  fs::remove(sessions);
  kept.poison();
  Status refused = shared::hydrate_channel_state(kept, connector::im::wechat::kWechatPlatform, sessions, **store, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), shared::kChannelListUnavailableText);
}

}  // namespace
}  // namespace tarvo::connector::im_test
