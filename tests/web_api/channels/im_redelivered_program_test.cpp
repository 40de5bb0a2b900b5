// The real server program, killed right after it answered a message and started again on the same data,
// meets a platform that hands that message out again (its offset or acknowledgement was lost with the
// kill): the durable inbound record knows the message by its platform id, so it is neither run nor answered
// a second time, and the chat's next message runs as usual. Telegram serves the update again, WeCom pushes
// the callback again on its new connection, DingTalk delivers the frame whose acknowledgement the kill lost
// again, Feishu pushes the event of the same message_id again on its new long connection, WhatsApp's service
// hands the message with the same id again, WeChat's long poll hands out again what no completed poll
// confirmed (once with the cursor and ids the channel kept, once with that file lost, when only the durable
// queue knows the message).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/whatsapp/stored_config.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/im/feishu_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/im/wa_service_fixture.h"
#include "support/im/wecom_aibot_fixture.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/program_chats.h"
#include "web_api/channels/stored_channel_configs.h"
#include "web_api/channels/wechat/wechat_program_chat.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kRedeliveredEndWord = "echo-end";

// How often the model was asked with `marker` in the request and not `later` (a later turn carries the
// earlier message as its history).
std::size_t asked_with(LoopbackCloudProgram& cloud, const std::string& marker, const std::string& later) {
  std::size_t n = 0;
  for (const auto& body : cloud.gateway_bodies()) {
    const std::string text = body.dump();
    n += text.find(marker) != std::string::npos && text.find(later) == std::string::npos;
  }
  return n;
}

using ImRedeliveredOnce = tarvo::testing::FreshHomeTest;

TEST_F(ImRedeliveredOnce, AMessageHandedOutAgainAfterAKillIsNeitherRunNorAnsweredTwice) {
  struct Platform {
    const char* what;
    // Sets the channel up in the first life.
    std::function<void(ServerLives&)> set_up;
    // The chat writes `text` (a fresh message, or the same one handed out again).
    std::function<void(const std::string& text, bool again)> write;
    // The chat's answers that hold `text`.
    std::function<std::size_t(const std::string& text)> answers_with;
    // After a start: the channel runs again.
    std::function<void()> back;
    std::vector<std::pair<std::string, std::string>> env;
    // Between the kill and the next start.
    std::function<void(ServerLives&)> before_restart;
    // At the end: the platform did hand the message out again.
    std::function<void()> handed_out_again;
  };
  tarvo::test::TelegramBotFixture telegram;
  tarvo::test::WecomAibotFixture wecom;
  wecom.set_auto_ack(true);
  constexpr std::int64_t kUser = 42;
  int wecom_callbacks = 0;
  std::string wecom_last_body;
  std::vector<Platform> platforms;
  platforms.push_back(Platform{
      "Telegram",
      [&](ServerLives& lives) {
        ASSERT_NO_FATAL_FAILURE(set_up_telegram_chat(lives, telegram, kUser));
      },
      [&](const std::string& text, bool again) {
        // Again: from now on the platform serves every update again, as when the offset that passed them
        // was lost.
        if (again)
          telegram.ignore_offset(true);
        else
          telegram.push_text(kUser, text);
      },
      [&](const std::string& text) {
        // What the chat shows once edits are applied.
        std::size_t n = 0;
        for (const auto& shown : telegram.chat_texts(kUser))
          n += shown.find(text) != std::string::npos && shown.find(kRedeliveredEndWord) != std::string::npos;
        return n;
      },
      [] {},
      {{"TARVO_TELEGRAM_API_BASE_URL", telegram.base_url()}},
      {},
      {}});
  platforms.push_back(Platform{
      "WeCom",
      [&](ServerLives& lives) {
        auto saved = lives.call(net::HttpMethod::post, "/channels/wecom/config",
                                json{{"botId", "b1"}, {"secret", "s"}}.dump());
        ASSERT_EQ(saved.status(), 200) << saved.text();
        ASSERT_TRUE(wecom.wait_for_cmd("aibot_subscribe", 1)) << "the WeCom channel never subscribed";
      },
      [&](const std::string& text, bool again) {
        if (!again) {
          ++wecom_callbacks;
          wecom_last_body = tarvo::test::wecom_callback_body("msg-" + std::to_string(wecom_callbacks), "u1",
                                                             "text", {{"content", text}})
                                .dump();
        }
        // The same callback (its msgid) on whichever connection is open now.
        wecom.push_message_callback("cb-" + std::to_string(wecom_callbacks) + (again ? "-again" : ""),
                                    json::parse(wecom_last_body));
      },
      [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& f : wecom.received())
          if (f.text.find("aibot_") != std::string::npos && f.text.find(text) != std::string::npos &&
              f.text.find(kRedeliveredEndWord) != std::string::npos)
            ++n;
        return n;
      },
      [&] { ASSERT_TRUE(wecom.wait_for_cmd("aibot_subscribe", 2)) << "the WeCom channel did not come back"; },
      {{"TARVO_WECOM_AIBOT_BASE_URL", wecom.url()}},
      {},
      {}});
  tarvo::test::DingtalkOpenApiFixture dingtalk_api;
  tarvo::test::DingtalkStreamFixture dingtalk_stream;
  tarvo::test::HttpTestServer dingtalk_chat;
  dingtalk_api.set_stream_endpoint(dingtalk_stream.url());
  dingtalk_chat.route("POST", "/hook", tarvo::test::HttpTestServer::text(200, R"({"errcode":0})"));
  int dingtalk_frames = 0;
  std::size_t dingtalk_connections = 0;
  std::string dingtalk_last_frame;
  platforms.push_back(Platform{
      "DingTalk",
      [&](ServerLives& lives) {
        // The channel as a stored configuration that the next start restores.
        auto conversations = lives.conversations_dir();
        ASSERT_TRUE(conversations);
        ASSERT_NO_FATAL_FAILURE(store_dingtalk_channel(*conversations, "redelivered-key", "robot-r"));
        lives.kill();
        lives.start();
        lives.sign_in();
        ASSERT_TRUE(dingtalk_stream.wait_for_connections(1)) << "the DingTalk channel was not restored";
      },
      [&](const std::string& text, bool again) {
        if (!again) {
          ++dingtalk_frames;
          const json data = {{"msgtype", "text"},
                             {"text", {{"content", text}}},
                             {"msgId", "dt-r" + std::to_string(dingtalk_frames)},
                             {"senderId", "$:r1"},
                             {"senderStaffId", "staff-r1"},
                             {"senderNick", "Ro"},
                             {"conversationType", "1"},
                             {"conversationId", "cidRedelivered"},
                             {"robotCode", "robot-r"},
                             {"sessionWebhook", dingtalk_chat.url("/hook")}};
          dingtalk_last_frame = json{
              {"specVersion", "1.0"},
              {"type", "CALLBACK"},
              {"headers",
               {{"messageId", "frame-r" + std::to_string(dingtalk_frames)},
                {"topic", "/v1.0/im/bot/messages/get"}}},
              {"data", data.dump()}}.dump();
        }
        // The same frame (its msgId) on whichever connection is open now.
        dingtalk_stream.push_text(dingtalk_last_frame);
      },
      [&](const std::string& text) {
        // In a finished card, or by the session webhook.
        std::size_t n = 0;
        for (const auto& r : dingtalk_api.requests("PUT", "/v1.0/card/instances"))
          n += r.body.find("\"flowStatus\":\"3\"") != std::string::npos &&
               r.body.find(text) != std::string::npos &&
               r.body.find(kRedeliveredEndWord) != std::string::npos;
        for (const auto& r : dingtalk_chat.requests())
          n +=
              r.body.find(text) != std::string::npos && r.body.find(kRedeliveredEndWord) != std::string::npos;
        return n;
      },
      [&] {
        ASSERT_TRUE(dingtalk_stream.wait_for_connections(dingtalk_connections + 1))
            << "the DingTalk channel did not come back";
      },
      {{"TARVO_DINGTALK_API_BASE_URL", dingtalk_api.url()}},
      [&](ServerLives&) { dingtalk_connections = dingtalk_stream.targets().size(); },
      {}});
  tarvo::testing::TempDir wa_tls;
  tarvo::test::WaServiceFixture wa_service{tarvo::test::make_test_certificates(wa_tls.path()), {}};
  const std::string wa_chat = "15550002@s.whatsapp.net";
  int wa_messages = 0;
  std::string wa_last_frame;
  platforms.push_back(Platform{
      "WhatsApp",
      [&](ServerLives& lives) {
        // Paired on file, restored and paired again with the service by the next start.
        auto conversations = lives.conversations_dir();
        ASSERT_TRUE(conversations);
        const std::filesystem::path config =
            conversations->parent_path() / "channels" / "whatsapp" / "config.json";
        connector::im::whatsapp::WhatsAppChannelConfig paired;
        paired.jid = "15550001111@s.whatsapp.net";
        paired.push_name = "Fixture";
        paired.paired_at = "2024-01-02T03:04:05+00:00";
        paired.allow_from = std::vector<std::string>{"+1 555 0002"};
        ASSERT_TRUE(connector::im::whatsapp::save_whatsapp_channel_config(config, paired));
        lives.kill();
        lives.start();
        lives.sign_in();
        ASSERT_TRUE(tarvo::test::wait_until(
            [&] {
              auto stored = connector::im::whatsapp::load_whatsapp_channel_config(config);
              return stored && *stored && (*stored)->paired_at != paired.paired_at;
            },
            60s))
            << "the WhatsApp channel was not restored and paired";
        auto stored = connector::im::whatsapp::load_whatsapp_channel_config(config);
        ASSERT_TRUE(stored && *stored);
        if ((*stored)->allow_from != paired.allow_from) {
          (*stored)->allow_from = paired.allow_from;
          ASSERT_TRUE(connector::im::whatsapp::save_whatsapp_channel_config(config, **stored));
        }
      },
      [&](const std::string& text, bool again) {
        if (!again) {
          ++wa_messages;
          wa_last_frame = json{{"type", "message"},
                               {"info",
                                {{"id", "wa-r" + std::to_string(wa_messages)},
                                 {"chat", wa_chat},
                                 {"sender", wa_chat},
                                 {"pushName", "Ann"},
                                 {"timestamp", 1}}},
                               {"message", {{"kind", "text"}, {"text", text}}}}
                              .dump();
        }
        // The same message (its id) on whichever connection is open now.
        ASSERT_TRUE(tarvo::test::wait_until([&] { return wa_service.push(wa_last_frame); }, 60s))
            << "the WhatsApp client never connected";
      },
      [&](const std::string& text) {
        // The frames that show the answer: sent whole or as the edit of its placeholder.
        std::size_t n = 0;
        for (const auto& frame : wa_service.frames()) {
          const auto j = json::parse(frame, nullptr, false);
          if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) continue;
          const std::string type = j.value("type", "");
          const std::string to = type == "send" ? j.value("to", "") : j.value("chat", "");
          const std::string shown = j["message"].value("text", "");
          n += (type == "send" || type == "edit") && to == wa_chat && shown.find(text) != std::string::npos &&
               shown.find(kRedeliveredEndWord) != std::string::npos;
        }
        return n;
      },
      [] {},
      {{"TARVO_WHATSAPP_BASE_URL", wa_service.url()},
       {"TARVO_WHATSAPP_CA_FILE", tarvo::test::trusted_test_ca().string()}},
      {},
      {}});
  tarvo::test::FeishuFixture feishu;
  int feishu_messages = 0;
  int feishu_connections = 0;
  std::uint64_t feishu_seq = 0;
  std::string feishu_last_text;
  platforms.push_back(Platform{
      "Feishu",
      [&](ServerLives& lives) {
        auto conversations = lives.conversations_dir();
        ASSERT_TRUE(conversations);
        ASSERT_NO_FATAL_FAILURE(store_feishu_channel(*conversations, "cli_r"));
        lives.kill();
        lives.start();
        lives.sign_in();
        ASSERT_TRUE(feishu.wait_for_ws_connections(1, 60s)) << "the Feishu channel was not restored";
      },
      [&](const std::string& text, bool again) {
        if (!again) {
          ++feishu_messages;
          feishu_last_text = text;
        }
        ++feishu_seq;
        // The same message (its message_id) in a new frame on the connection open now.
        feishu.push_frame(tarvo::test::feishu_message_frame(
            feishu_seq,
            tarvo::test::feishu_message_event("om_r" + std::to_string(feishu_messages), "p2p", "oc_r", "ou_r",
                                              "text", {{"text", feishu_last_text}}),
            "frame-r" + std::to_string(feishu_seq)));
      },
      [&](const std::string& text) {
        // A message of its own, or the final update of the card it streamed into.
        std::size_t n = 0;
        for (const auto& m : feishu.sent_messages()) {
          const std::string content = m.value("content", "");
          n += content.find(text) != std::string::npos &&
               content.find(kRedeliveredEndWord) != std::string::npos;
        }
        // Each card that shows the answer counts once, however many updates carried it.
        std::set<std::string> cards;
        const std::string prefix = "/open-apis/cardkit/v1/cards/";
        for (const auto& r : feishu.card_requests())
          if (r.method == "PUT" && r.path.rfind(prefix, 0) == 0 && r.body.find(text) != std::string::npos &&
              r.body.find(kRedeliveredEndWord) != std::string::npos)
            cards.insert(r.path.substr(prefix.size(), r.path.find('/', prefix.size()) - prefix.size()));
        n += cards.size();
        return n;
      },
      [&] {
        ASSERT_TRUE(feishu.wait_for_ws_connections(feishu_connections + 1, 60s))
            << "the Feishu channel did not come back";
      },
      {{"TARVO_FEISHU_API_BASE_URL", feishu.api_base()}},
      [&](ServerLives&) { feishu_connections = feishu.ws_connections(); },
      {}});
  // WeChat's platform, as a long poll that starts every poll from the cursor it last saw completed: the
  // poll held when the kill came never completed, so the answered message is handed out again.
  for (const bool kept_file_lost : {false, true}) {
    auto chat = std::make_shared<WechatProgramChat>();
    chat->ilink_.hand_out_from_confirmed(true);
    auto last = std::make_shared<std::int64_t>(0);
    auto polls_before = std::make_shared<std::size_t>(0);
    platforms.push_back(Platform{
        kept_file_lost ? "WeChat, its kept cursor lost" : "WeChat",
        [chat](ServerLives& lives) { ASSERT_NO_FATAL_FAILURE(chat->log_in(lives)); },
        [chat, last](const std::string& text, bool again) {
          if (!again) *last = chat->write(text);  // again: the platform does it by itself
        },
        [chat](const std::string& text) { return chat->shown_with(text, kRedeliveredEndWord); },
        [chat, polls_before] {
          ASSERT_TRUE(chat->ilink_.wait_for("/ilink/bot/getupdates", *polls_before + 1))
              << "the WeChat channel did not come back";
        },
        chat->env(),
        [chat, kept_file_lost, polls_before](ServerLives& lives) {
          *polls_before = chat->ilink_.requests_to("/ilink/bot/getupdates").size();
          if (!kept_file_lost) return;
          // A data home put back without the channel's poll state: only the durable queue knows the message.
          std::error_code ec;
          std::size_t removed = 0;
          for (auto it = std::filesystem::recursive_directory_iterator(lives.data(), ec);
               !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == "poll_state.json") {
              std::filesystem::remove(it->path(), ec);
              ++removed;
            }
          ASSERT_EQ(removed, 1u) << "the channel kept no poll state";
        },
        [chat, last] {
          EXPECT_GE(chat->ilink_.times_handed_out(*last), 2u) << "the platform never handed it out again";
        }});
  }

  int n = 0;
  for (Platform& p : platforms) {
    SCOPED_TRACE(p.what);
    const std::string first = "soak-r" + std::to_string(n) + "-0";
    const std::string next = "soak-r" + std::to_string(n) + "-1";
    ++n;
    LoopbackCloudProgram cloud;
    echo_unscripted_markers(cloud, kRedeliveredEndWord, 1);
    ServerLives lives(cloud);
    lives.extra_env = p.env;
    lives.start();
    lives.sign_in();
    ASSERT_NO_FATAL_FAILURE(p.set_up(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);

    // Life one: answered, off the queue; then killed.
    p.write("please answer " + first, false);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return p.answers_with(first) >= 1; }, 60s)) << "never answered";
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    lives.kill();
    if (p.before_restart) {
      ASSERT_NO_FATAL_FAILURE(p.before_restart(lives));
    }

    // Life two: the platform hands the message out again, then the chat writes a new one.
    lives.start();
    lives.sign_in();
    ASSERT_NO_FATAL_FAILURE(p.back());
    p.write("please answer " + first, true);
    // The redelivered message comes before the new one: once the new one is answered, it has been handled.
    p.write("please answer " + next, false);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return p.answers_with(next) >= 1; }, 60s))
        << "the next message was not answered";
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    lives.kill();
    EXPECT_EQ(asked_with(cloud, first, next), 1u) << "the message handed out again was run again";
    EXPECT_EQ(p.answers_with(first), 1u) << "the message handed out again was answered again";
    if (p.handed_out_again) p.handed_out_again();
  }
}

// A platform that honours the cursor: the restarted program's first poll carries the cursor of the reply
// it had put in the durable queue before the kill, so the message is not handed out again at all, and the
// chat's next message is answered.
TEST_F(ImRedeliveredOnce, WechatPollsOnFromTheCursorItKeptAcrossAKill) {
  WechatProgramChat chat;
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kRedeliveredEndWord, 1);
  ServerLives lives(cloud);
  lives.extra_env = chat.env();
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(chat.log_in(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::int64_t first = chat.write("please answer soak-k0-0");
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return chat.shown_with("soak-k0-0", kRedeliveredEndWord) == 1; }, 60s))
      << "never answered";
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  // The poll after the answered message's reply carries its cursor, unconfirmed while it is held.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    const auto carried = chat.ilink_.carried_cursors();
    return !carried.empty() && !carried.back().empty();
  }));
  const std::string cursor = chat.ilink_.carried_cursors().back();
  lives.kill();
  EXPECT_EQ(chat.ilink_.confirmed_cursor(), "") << "the held poll completed before the kill";

  const std::size_t polls = chat.ilink_.carried_cursors().size();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(chat.ilink_.wait_for("/ilink/bot/getupdates", polls + 1));
  EXPECT_EQ(chat.ilink_.carried_cursors().at(polls), cursor) << "the restarted channel polled from the start";
  chat.write("please answer soak-k0-1");
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return chat.shown_with("soak-k0-1", kRedeliveredEndWord) == 1; }, 60s))
      << "the next message was not answered";
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  lives.kill();
  EXPECT_EQ(chat.ilink_.times_handed_out(first), 1u);
  EXPECT_EQ(chat.shown_with("soak-k0-0", kRedeliveredEndWord), 1u);
  EXPECT_EQ(asked_with(cloud, "soak-k0-0", "soak-k0-1"), 1u);
}

// Killed while the message's turn runs, before any answer: the restart tells the user once that the reply
// was cut off, and the message the platform hands out again (no completed poll confirmed it) is neither run
// again nor answered after that notice.
TEST_F(ImRedeliveredOnce, WechatMessageCutOffByAKillIsToldOnceAndNotRunWhenHandedOutAgain) {
  WechatProgramChat chat;
  chat.ilink_.hand_out_from_confirmed(true);
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = chat.env();
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(chat.log_in(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  cloud.control("gateway", {{"events", json::array()}, {"stall", true}});
  const std::size_t asked = cloud.gateway_bodies().size();
  const std::int64_t cut = chat.write("please answer soak-q0-0");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
      << "the turn never reached the model";
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
  const std::size_t polls = chat.ilink_.requests_to("/ilink/bot/getupdates").size();
  lives.kill();

  echo_unscripted_markers(cloud, kRedeliveredEndWord, 1);
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(chat.ilink_.wait_for("/ilink/bot/getupdates", polls + 1)) << "the channel did not come back";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.shown_count(kImInterruptedNotice) >= 1; }, 90s))
      << "the cut-off message was not told: " << json(chat.texts()).dump();
  chat.write("please answer soak-q0-1");
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return chat.shown_with("soak-q0-1", kRedeliveredEndWord) == 1; }, 60s))
      << "the next message was not answered: " << json(chat.texts()).dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  lives.kill();
  EXPECT_GE(chat.ilink_.times_handed_out(cut), 2u) << "the platform never handed it out again";
  EXPECT_EQ(chat.shown_count(kImInterruptedNotice), 1u) << json(chat.texts()).dump();
  // (The next message's answer echoes the history it was asked with, the cut-off message among it.)
  EXPECT_EQ(
      chat.shown_with("soak-q0-0", kRedeliveredEndWord) - chat.shown_with("soak-q0-1", kRedeliveredEndWord),
      0u)
      << "answered after its notice: " << json(chat.texts()).dump();
  EXPECT_EQ(asked_with(cloud, "soak-q0-0", "soak-q0-1"), 1u) << "the message handed out again was run again";
}

// Killed while a confirmed message's turn runs: the next life's notice is the first reply to that user in
// its life, and it goes under the context token the platform issued with the user's message (the platform
// takes a reply under no other), as does the answer of the user's next message.
TEST_F(ImRedeliveredOnce, WechatRepliesOfTheNextLifeCarryTheTokenTheUsersMessageCameWith) {
  WechatProgramChat chat;
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = chat.env();
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(chat.log_in(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  cloud.control("gateway", {{"events", json::array()}, {"stall", true}});
  const std::size_t asked = cloud.gateway_bodies().size();
  const std::int64_t cut = chat.write("please answer soak-t0-0");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
      << "the turn never reached the model";
  // Its reply's cursor went with the next poll: the platform does not hand the message out again.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    const auto carried = chat.ilink_.carried_cursors();
    return !carried.empty() && !carried.back().empty();
  }));
  lives.kill();

  echo_unscripted_markers(cloud, kRedeliveredEndWord, 1);
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.shown_count(kImInterruptedNotice) >= 1; }, 90s))
      << "the cut-off message was not told: " << json(chat.texts()).dump();
  EXPECT_EQ(chat.ilink_.times_handed_out(cut), 1u);
  const std::vector<std::string> told = chat.reply_tokens();
  ASSERT_EQ(told.size(), 1u) << json(chat.texts()).dump();
  EXPECT_EQ(told[0], "ctx-" + std::to_string(cut));
  const std::int64_t next = chat.write("please answer soak-t0-1");
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return chat.shown_with("soak-t0-1", kRedeliveredEndWord) == 1; }, 60s))
      << "the next message was not answered: " << json(chat.texts()).dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  lives.kill();
  EXPECT_EQ(chat.reply_tokens().back(), "ctx-" + std::to_string(next));
}

}  // namespace
}  // namespace tarvo::web_api::test
