// What the real-program tests of several platforms do the same way with a chat on its loopback stand-in: a
// Telegram user paired through "/start <code>", a WhatsApp sender admitted once the account is paired anew,
// and the texts a DingTalk chat was shown for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/whatsapp/stored_config.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/wait.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {

// Telegram user `user` paired through "/start <code>" and approved. Call under ASSERT_NO_FATAL_FAILURE.
inline void pair_telegram_user(ServerLives& lives, tarvo::test::TelegramBotFixture& bot, std::int64_t user) {
  using namespace std::chrono_literals;
  auto pairing = lives.call(net::HttpMethod::post, "/channels/telegram/pairing");
  ASSERT_EQ(pairing.status(), 200) << pairing.text();
  const std::string code = nlohmann::json::parse(pairing.text()).at("code");
  bot.push_text(user, "/start " + code, "Ann");
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        auto pending = lives.call(net::HttpMethod::get, "/channels/telegram/pairings/pending");
        return pending.status() == 200 && pending.text().find(code) != std::string::npos;
      },
      30s))
      << "the pairing request never arrived";
  auto approved = lives.call(net::HttpMethod::post, "/channels/telegram/pairings/" + code + "/approve");
  ASSERT_EQ(approved.status(), 200) << approved.text();
}

// The Telegram channel saved with the bot's token, and user `user` paired. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void set_up_telegram_chat(ServerLives& lives, tarvo::test::TelegramBotFixture& bot, std::int64_t user) {
  auto saved = lives.call(net::HttpMethod::post, "/channels/telegram/config",
                          nlohmann::json{{"token", bot.token()}}.dump());
  ASSERT_EQ(saved.status(), 200) << saved.text();
  ASSERT_NO_FATAL_FAILURE(pair_telegram_user(lives, bot, user));
}

// Once the service has paired the WhatsApp account (config.json written anew, its `paired_at` other than
// `paired_before`), `sender` is admitted again: a pairing stores the account with nobody allowed. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void admit_whatsapp_sender_after_pairing(const std::filesystem::path& config,
                                                const std::string& paired_before, const std::string& sender) {
  using namespace std::chrono_literals;
  namespace wa = connector::im::whatsapp;
  std::optional<wa::WhatsAppChannelConfig> paired;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        auto stored = wa::load_whatsapp_channel_config(config);
        if (!stored || !*stored || (*stored)->paired_at == paired_before) return false;
        paired = **stored;
        return true;
      },
      60s))
      << "the WhatsApp channel was not paired";
  paired->allow_from = std::vector<std::string>{sender};
  ASSERT_TRUE(wa::save_whatsapp_channel_config(config, *paired));
}

// Every text a DingTalk chat was shown for good: the finished cards' contents and the webhook messages.
inline std::vector<std::string> dingtalk_shown_texts(const tarvo::test::DingtalkOpenApiFixture& api) {
  using json = nlohmann::json;
  std::vector<std::string> out;
  for (const auto& r : api.requests("PUT", "/v1.0/card/instances")) {
    const auto body = json::parse(r.body, nullptr, false);
    const auto params = body.is_object() ? body.value(json::json_pointer("/cardData/cardParamMap"), json::object())
                                         : json::object();
    if (params.value("flowStatus", "") == "3") out.push_back(params.value("msgContent", ""));
  }
  for (const auto& r : api.requests("POST", "/robot/sendBySession")) out.push_back(r.body);
  return out;
}

}  // namespace tarvo::web_api::test
