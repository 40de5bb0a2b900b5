#pragma once
// The crash-and-burst soak of the IM road, shared by the short test and the long benchmark: the real server
// program (a child, killed with SIGKILL and started again on the same data) with a Telegram channel on the
// loopback Bot API and a DingTalk channel on the loopback stream and open platform (DingTalk takes the
// shared road of the other platforms: queued with "已收到…", drained behind the running turn), and a model
// that echoes each message's marker slowly. Users of both platforms write interleaved messages while the
// server is killed at random points: before a message is acknowledged, after, while an answer streams, as
// soon as a restart answers, and twice in a row. Platforms act as theirs do: Telegram serves an update
// again until the saved offset passes it, DingTalk delivers a frame again until it is acknowledged.
// Between the kills the channels are switched off and on from the Channels page while answers stream (or as
// messages are written), the Bot API answers storms of 429s, and the DingTalk webhook and Feishu's cards
// answer storms of busy and frequency-limit codes inside their answers, the WhatsApp service its
// "rate-overlimit".
//
// At the end every message must have exactly one outcome in its chat: its answer (the echo with its end
// word) or a failure notice; no preview or card may be left unfinished, no pending.json keeps an item, and
// every Telegram notice quotes its own message. Feishu and WhatsApp users may write beside them (Feishu
// delivers an event again until it is acknowledged; WhatsApp has no receipt, so the soak lets each of its
// messages be taken before anything is killed), a DingTalk chat's session webhook may be dead (every post
// refused with a non-zero errcode, which must settle its message rather than loop), and each user's
// messages may come in pairs, the second written while the first is answered. WeChat users write through the
// iLink long poll (handed out again until a completed poll confirmed them; its sends answer busy and
// rate-limit codes inside a 200 in a storm), WeCom users through AI-bot callbacks (the client acknowledges no
// push, so, as with WhatsApp, each is let be taken before anything is killed). Where a platform can neither
// de-duplicate a send nor read back what it took, a message whose answer or notice was on record, its
// platform's answer unread, when a kill came may be told once more: counted apart, and only that.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_platform_list.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/stored_config.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/im/feishu_fixture.h"
#include "support/im/ilink_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/im/wa_service_fixture.h"
#include "support/im/wecom_aibot_fixture.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test::im_soak {

using namespace std::chrono_literals;

struct SoakPlan {
  std::uint64_t seed = 1;
  int telegram_users = 2;
  int dingtalk_users = 2;
  int feishu_users = 0;
  int whatsapp_users = 0;
  int wechat_users = 0;
  int wecom_users = 0;
  // The first this many DingTalk users write in a group the robot was removed from: its cards are refused
  // and its session webhook is dead (every post answered errcode 300001). Such a chat can be shown nothing,
  // so its messages are judged by what was tried: no more than one outcome each, nothing left queued.
  int dead_webhooks = 0;
  // Each user's messages in pairs, the second written as soon as the first's answer has begun: a queued
  // message in every batch.
  bool queued_pairs = false;
  int messages_per_user = 3;
  int kills = 4;
  // Channel switches (off and on while an answer streams) and storms of 429s from the Bot API, at random
  // messages other than the kills'.
  int channel_switches = 0;
  int rate_limit_storms = 0;
  // Storms of busy answers inside a 2xx or the platform's frequency limits, at random messages other than the
  // kills', switches' and storms': the next DingTalk session-webhook posts answered 200 with errcode 130101
  // ("send too fast") and -1 ("system busy"), the next Feishu card update with code 99991400, the next WeChat
  // sends with "ret" -1 (system busy) and errcode 45009 (sending too fast).
  int busy_answer_storms = 0;
  // A switch goes as soon as its message is written, not once its answer has begun.
  bool switch_as_written = false;
  // Outages of every platform at once, at random messages other than the kills', switches' and storms': from
  // just before the message is written, this long, every platform refuses what the server sends (Feishu's and
  // DingTalk's open APIs answer 503, the Bot API and WeChat's are out of reach, and the WhatsApp and WeCom
  // services take no new connection, so a client that lost its connection, at a kill, waits for its end). It
  // ends before a kill, a switch, or a WhatsApp or WeCom message is written.
  int outages = 0;
  std::chrono::milliseconds outage_length{4000};
  // Runs of ten kills in a row, each 0 to 3.5 s after the previous start (the first after the message was
  // acknowledged), at random messages other than the kills', switches' and storms'.
  int kill_runs = 0;
  // Every message's server killed 0 to 3.5 s after the message was acknowledged (taken), then started
  // again before the next one is written: a kill in a row for each message, the next one's landing on what
  // the start before it was settling.
  bool kill_after_each = false;
  // DingTalk's open platform makes no card (its card calls are not found): every answer and notice goes
  // through its message's session webhook.
  bool dingtalk_without_cards = false;
  // Between two messages of the burst, at most.
  std::chrono::milliseconds max_gap{300};
  // The echo: this many pieces, this far apart.
  int echo_pieces = 4;
  std::chrono::milliseconds echo_interval{150};
  // For the last outcomes once the burst and the kills are over.
  std::chrono::seconds settle_limit{180};
  std::function<void(const std::string&)> note = [](const std::string&) {};
};

struct SoakCounts {
  int messages = 0;
  int answered = 0;             // messages whose answer is in their chat
  int told = 0;                 // failure notices in the chats
  int silent = 0;               // messages with neither
  int doubled = 0;              // answers given twice, and outcomes beyond one per message
  int unfinished_previews = 0;  // previews and turn cards left as they streamed
  // Telegram previews and WhatsApp placeholders a kill cut off before their message id was on file: nothing
  // finds a message whose id was never kept, so the restart tells their message in one of its own (counted
  // apart).
  int previews_cut_before_kept = 0;
  // Messages of a dead chat whose outcome the platform refused before anything was shown (settled, unseen).
  int refused_unseen = 0;
  // Outcomes beyond one of a message whose answer or notice was on record with its platform's answer unread at
  // a kill, on a platform that offers no key and no read-back: told twice rather than never (counted apart).
  int told_twice_admitted = 0;
  int stuck_pending = 0;  // items still in a pending.json at the end
  int misquoted = 0;      // Telegram notices that quote no message, or another than their own
  int unissued_tokens = 0;  // WeChat replies without a context token the platform issued to their user
  int kills = 0;
  int switches = 0;
  int storms = 0;
  int busy_storms = 0;
  int outages = 0;
  std::vector<std::string> details;
  bool holds() const {
    return silent == 0 && doubled == 0 && unfinished_previews == 0 && stuck_pending == 0 && misquoted == 0 &&
           unissued_tokens == 0;
  }
  std::string summary() const {
    std::string s = "messages=" + std::to_string(messages) + " answered=" + std::to_string(answered) +
                    " told=" + std::to_string(told) + " silent=" + std::to_string(silent) +
                    " doubled=" + std::to_string(doubled) +
                    " unfinished_previews=" + std::to_string(unfinished_previews) +
                    " previews_cut_before_kept=" + std::to_string(previews_cut_before_kept) +
                    " refused_unseen=" + std::to_string(refused_unseen) +
                    " told_twice_admitted=" + std::to_string(told_twice_admitted) +
                    " stuck_pending=" + std::to_string(stuck_pending) +
                    " misquoted=" + std::to_string(misquoted) +
                    " unissued_tokens=" + std::to_string(unissued_tokens) + " kills=" + std::to_string(kills) +
                    " switches=" + std::to_string(switches) + " storms=" + std::to_string(storms) +
                    " busy_storms=" + std::to_string(busy_storms) + " outages=" + std::to_string(outages);
    return s;
  }
};

namespace detail {

inline constexpr const char* kEndWord = "echo-end";
inline constexpr const char* kMarkerPattern = "soak-[a-z]+[0-9]+-[0-9]+";

enum class KillPoint { BeforeAck, AfterAck, MidStream, DuringRecovery, TwiceInRow };
inline const char* kill_point_name(KillPoint k) {
  switch (k) {
    case KillPoint::BeforeAck:
      return "before-ack";
    case KillPoint::AfterAck:
      return "after-ack";
    case KillPoint::MidStream:
      return "mid-stream";
    case KillPoint::DuringRecovery:
      return "during-recovery";
    case KillPoint::TwiceInRow:
      return "twice-in-a-row";
  }
  return "?";
}

struct Message {
  bool telegram = true;
  char platform = 't';  // 't'elegram, 'd'ingTalk, 'f'eishu, 'w'hatsApp, 'x' WeChat, 'c' WeCom
  bool queued = false;  // written while the message before it (the same user's) is answered
  std::string platform_id;  // Feishu, WhatsApp, WeChat and WeCom: the message's id on the platform
  int user = 0;
  std::string marker;
  std::string frame;                     // DingTalk: the frame's id; Telegram: empty
  std::string body;                      // DingTalk: the frame as pushed
  std::int64_t telegram_message_id = 0;  // Telegram: the message's id in its chat
};

// What one chat finally shows: its answers (in order), its failure notices, and fragments left streaming.
struct ChatShows {
  std::vector<std::string> answers;
  int told = 0;
  // Busy notices: the outcome of a message answered busy, or one beside its answer when a stop came after the
  // notice went and before its item left the file (the message then runs at the next start). Never counted
  // as an outcome beyond one: a message without either is what must not happen.
  int busy = 0;
  int unfinished = 0;
  int cut_before_kept = 0;  // Telegram previews and WhatsApp placeholders cut off before their id was on file
};

inline bool is_busy_notice(const std::string& text) {
  return text.find("上一条消息还在处理中") != std::string::npos;
}
inline bool is_failure_notice(const std::string& text) {
  return text.find("处理失败") != std::string::npos || text.find("消息未能加入队列") != std::string::npos;
}

// One message, card content or webhook text as its chat finally shows it.
inline void tally_text(ChatShows& chat, const std::string& text, bool finished = true) {
  // A preview cut short may show no more than the echo's first letters ("echo s"): any echo without its end
  // word is a fragment, not only one that already names its marker.
  if (text.rfind("echo", 0) == 0 && text.find(kEndWord) == std::string::npos) {
    ++chat.unfinished;
    return;
  }
  if (text.find(kEndWord) != std::string::npos) {
    if (!finished) {
      ++chat.unfinished;
      return;
    }
    chat.answers.push_back(text);
    return;
  }
  if (is_busy_notice(text)) ++chat.busy;
  if (is_failure_notice(text)) ++chat.told;
}

// The markers an answer names, in order; its message's own is the newest (the highest number). The model sees
// a message whose turn a stop cut off (its chat was told) as history of the next turn, so an earlier marker
// in an answer may be that context as well as a drained batch's own earlier message: either is allowed.
inline std::vector<std::pair<int, std::string>> answer_markers(const std::string& text) {
  static const std::regex marker(kMarkerPattern);
  std::vector<std::pair<int, std::string>> out;
  for (std::sregex_iterator m(text.begin(), text.end(), marker), end; m != end; ++m) {
    const std::string word = m->str();
    out.emplace_back(std::atoi(word.substr(word.rfind('-') + 1).c_str()), word);
  }
  return out;
}

inline std::string wa_jid(int user) { return "1555010" + std::to_string(user) + "@s.whatsapp.net"; }
inline std::string wa_sender(int user) { return "+1 555 010" + std::to_string(user); }
inline std::string feishu_chat(int user) { return "oc_soak" + std::to_string(user); }
inline std::string wechat_user(int user) { return "wx-soak" + std::to_string(user); }
inline std::string wecom_user(int user) { return "wc-soak" + std::to_string(user); }

// The platform of a soak chat's letter.
inline runtime::events::ImPlatform soak_platform(char letter) {
  const char* id = letter == 't'   ? "telegram"
                   : letter == 'd' ? "dingtalk"
                   : letter == 'f' ? "feishu"
                   : letter == 'w' ? "whatsapp"
                   : letter == 'x' ? "wechat"
                                   : "wecom";
  for (runtime::events::ImPlatform platform : connector::im::shared::im_platforms())
    if (platform.id() == std::string_view(id)) return platform;
  return connector::im::shared::im_platforms().front();
}

// Whether a pending item (as on file) has its answer's or notice's record open: written before the send, the
// platform's answer not read.
inline bool delivery_open(const nlohmann::json& item) {
  namespace shared = connector::im::shared;
  for (shared::DeliveryKind kind : {shared::DeliveryKind::Text, shared::DeliveryKind::Notice}) {
    const nlohmann::json::json_pointer state("/messageMetadata/" + shared::delivery_note_key(kind) + "/state");
    if (item.contains(state) && item.at(state) == "open") return true;
  }
  return false;
}

// The text a Feishu message shows: its content's "text", else the content as sent.
inline std::string feishu_text(const nlohmann::json& message) {
  const std::string content = message.value("content", "");
  const auto parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_object() && parsed.contains("text") && parsed["text"].is_string()) return parsed["text"];
  return content;
}

inline std::string dingtalk_frame(const std::string& frame_id, const std::string& msg_id, int user,
                                  const std::string& text, const std::string& webhook, bool dead = false) {
  const std::string u = std::to_string(user);
  const nlohmann::json data = {
      {"msgtype", "text"},        {"text", {{"content", text}}},     {"msgId", msg_id},
      {"senderId", "$:soak" + u}, {"senderStaffId", "staff" + u},    {"senderNick", "Soak" + u},
      {"conversationType", dead ? "2" : "1"},
      {"conversationId", (dead ? "cidDead" : "cidSoak") + u},
      {"robotCode", "robot-soak"},
      {"sessionWebhook", webhook}};
  return nlohmann::json{{"specVersion", "1.0"},
                        {"type", "CALLBACK"},
                        {"headers", {{"messageId", frame_id}, {"topic", "/v1.0/im/bot/messages/get"}}},
                        {"data", data.dump()}}
      .dump();
}

}  // namespace detail

// Runs the soak; throws std::runtime_error when it cannot even be set up.
inline SoakCounts run_im_crash_soak(const SoakPlan& plan) {
  using namespace detail;
  namespace im = connector::im;
  std::mt19937_64 random(plan.seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  tarvo::test::TelegramBotFixture telegram;
  tarvo::test::DingtalkOpenApiFixture api;
  tarvo::test::DingtalkStreamFixture stream;
  api.set_stream_endpoint(stream.url());
  if (plan.dingtalk_without_cards)
    for (const char* path : {"/v1.0/card/instances", "/v1.0/card/instances/deliver"})
      api.set_answer("POST", path, 404, R"({"code":"notFound","message":"no route"})");
  tarvo::test::FeishuFixture feishu;
  tarvo::testing::TempDir wa_tls;
  tarvo::test::WaServiceFixture wa{tarvo::test::make_test_certificates(wa_tls.path()), {}};
  tarvo::test::IlinkFixture ilink;
  ilink.serve_long_poll();
  tarvo::test::WecomAibotFixture wecom;
  wecom.set_auto_ack(true);
  tarvo::test::HttpTestServer hooks;
  // The webhook's busy answers still to give, and the posts it answered so (never shown in the chat).
  struct HookRefusals {
    std::mutex mutex;
    std::deque<std::string> busy;                              // guarded by mutex
    std::multiset<std::pair<std::string, std::string>> posts;  // path and body; guarded by mutex
  };
  auto refusals = std::make_shared<HookRefusals>();
  hooks.route("POST", "/hook/*", [refusals](const tarvo::test::TestRequest& r, tarvo::test::TestExchange& ex) {
    std::string answer = R"({"errcode":0})";
    {
      std::lock_guard lock(refusals->mutex);
      if (!refusals->busy.empty()) {
        answer = refusals->busy.front();
        refusals->busy.pop_front();
        refusals->posts.emplace(r.path, r.body);
      }
    }
    ex.respond(200, answer);
  });
  // A session webhook the platform no longer takes (the bot removed, the webhook expired): final.
  hooks.route("POST", "/deadhook/*",
              tarvo::test::HttpTestServer::text(200, R"({"errcode":300001,"errmsg":"session expired"})"));
  LoopbackCloudProgram cloud;
  cloud.control("gateway-echo", {{"pattern", kMarkerPattern},
                                 {"endWord", kEndWord},
                                 {"deltas", plan.echo_pieces},
                                 {"firstEventDelayMs", plan.echo_interval.count()},
                                 {"eventIntervalMs", plan.echo_interval.count()}});
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_TELEGRAM_API_BASE_URL", telegram.base_url()},
                     {"TARVO_DINGTALK_API_BASE_URL", api.url()},
                     {"TARVO_FEISHU_API_BASE_URL", feishu.api_base()},
                     {"TARVO_WHATSAPP_BASE_URL", wa.url()},
                     {"TARVO_WHATSAPP_CA_FILE", tarvo::test::trusted_test_ca().string()},
                     {"TARVO_WECHAT_ILINK_BASE_URL", ilink.base_url()},
                     {"TARVO_WECOM_AIBOT_BASE_URL", wecom.url()}};
  SoakCounts counts;

  // ---- set-up: the Telegram channel with its users paired, the DingTalk channel stored ----
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  if (!conversations) throw std::runtime_error("no conversations folder");
  auto saved = lives.call(net::HttpMethod::post, "/channels/telegram/config",
                          nlohmann::json{{"token", telegram.token()}}.dump());
  if (saved.status() != 200) throw std::runtime_error("Telegram channel not saved: " + saved.text());
  auto telegram_user = [](int u) { return std::int64_t{7100} + u; };
  for (int u = 0; u < plan.telegram_users; ++u) {
    auto pairing = lives.call(net::HttpMethod::post, "/channels/telegram/pairing");
    if (pairing.status() != 200) throw std::runtime_error("no pairing code: " + pairing.text());
    const std::string code = nlohmann::json::parse(pairing.text()).at("code");
    telegram.push_text(telegram_user(u), "/start " + code, "Soak" + std::to_string(u));
    if (!tarvo::test::wait_until(
            [&] {
              auto pending = lives.call(net::HttpMethod::get, "/channels/telegram/pairings/pending");
              return pending.status() == 200 && pending.text().find(code) != std::string::npos;
            },
            60s))
      throw std::runtime_error("the pairing request never arrived");
    auto approved = lives.call(net::HttpMethod::post, "/channels/telegram/pairings/" + code + "/approve");
    if (approved.status() != 200) throw std::runtime_error("pairing not approved: " + approved.text());
  }
  for (int u = 0; u < plan.dead_webhooks; ++u) api.set_robot_in_group("cidDead" + std::to_string(u), false);
  im::dingtalk::DingtalkStoredConfig config;
  config.enabled = true;
  config.credentials = {"soak-key", "sec", im::shared::CredentialStorageMode::PlaintextFallback};
  config.bot.robot_code = "robot-soak";
  config.registration.source = im::dingtalk::kDingtalkRegistrationSource;
  config.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00"};
  if (!im::dingtalk::save_dingtalk_stored_config(conversations->parent_path() / "channels", config))
    throw std::runtime_error("DingTalk channel not stored");
  if (plan.feishu_users > 0) {
    im::feishu::FeishuStoredConfig feishu_config;
    feishu_config.enabled = true;
    feishu_config.credentials = {"cli_soak", "sec", im::shared::CredentialStorageMode::PlaintextFallback};
    feishu_config.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00", 2};
    if (!im::feishu::save_feishu_stored_config(conversations->parent_path() / "channels", feishu_config))
      throw std::runtime_error("Feishu channel not stored");
  }
  if (plan.whatsapp_users > 0) {
    // Paired by the service, then every soak sender admitted (a pairing stores the account with nobody).
    namespace wa_im = connector::im::whatsapp;
    const fs::path wa_config = conversations->parent_path() / "channels" / "whatsapp" / "config.json";
    wa_im::WhatsAppChannelConfig stored;
    stored.jid = "15550109999@s.whatsapp.net";
    stored.push_name = "Soak";
    stored.paired_at = "2024-01-02T03:04:05+00:00";
    if (!wa_im::save_whatsapp_channel_config(wa_config, stored)) throw std::runtime_error("no WhatsApp config");
    auto on = lives.call(net::HttpMethod::patch, "/channels/whatsapp/enabled", R"({"enabled":true})");
    if (on.status() != 200) throw std::runtime_error("WhatsApp channel not enabled: " + on.text());
    std::optional<wa_im::WhatsAppChannelConfig> paired;
    if (!tarvo::test::wait_until(
            [&] {
              auto now = wa_im::load_whatsapp_channel_config(wa_config);
              if (!now || !*now || (*now)->paired_at == stored.paired_at) return false;
              paired = **now;
              return true;
            },
            60s))
      throw std::runtime_error("the WhatsApp channel was not paired");
    std::vector<std::string> senders;
    for (int u = 0; u < plan.whatsapp_users; ++u) senders.push_back(wa_sender(u));
    paired->allow_from = senders;
    if (!wa_im::save_whatsapp_channel_config(wa_config, *paired))
      throw std::runtime_error("WhatsApp senders not admitted");
  }
  if (plan.wechat_users > 0) {
    // The QR login as the Channels page runs it: the code scanned and confirmed, the channel polling.
    auto started = lives.call(net::HttpMethod::post, "/channels/wechat/registration");
    if (started.status() != 200) throw std::runtime_error("no WeChat login: " + started.text());
    const std::string code = nlohmann::json::parse(started.text()).at("deviceCode");
    ilink.push_qr_status(nlohmann::json{{"status", "confirmed"},
                                        {"bot_token", "wx-soak-token"},
                                        {"ilink_bot_id", "wx-soak-bot"},
                                        {"ilink_user_id", "wx-soak-owner"},
                                        {"baseurl", ilink.base_url()}}
                             .dump());
    auto polled = lives.call(net::HttpMethod::post, "/channels/wechat/registration/" + code + "/poll");
    if (polled.status() != 200 || nlohmann::json::parse(polled.text()).value("state", "") != "success")
      throw std::runtime_error("the WeChat login did not succeed: " + polled.text());
  }
  if (plan.wecom_users > 0) {
    auto saved_wecom = lives.call(net::HttpMethod::post, "/channels/wecom/config",
                                  nlohmann::json{{"botId", "b1"}, {"secret", "soak-secret"}}.dump());
    if (saved_wecom.status() != 200) throw std::runtime_error("WeCom channel not saved: " + saved_wecom.text());
  }

  std::size_t connections = 0;
  int feishu_connections = 0;
  int wa_connections = 0;
  std::size_t wechat_polls = 0;
  std::size_t wecom_subscribes = 0;
  std::map<std::string, int> wecom_user_of;  // a callback's req_id -> its user
  std::uint64_t feishu_seq = 1000;
  std::vector<Message> messages;
  auto feishu_acked = [&](const Message& m) {
    for (const auto& r : feishu.ws_received())
      if (r.frame && r.frame->header("message_id") == m.platform_id) return true;
    return false;
  };
  auto feishu_push = [&](const Message& m) {
    feishu.push_frame(tarvo::test::feishu_message_frame(
        ++feishu_seq,
        tarvo::test::feishu_message_event(m.platform_id, "p2p", feishu_chat(m.user),
                                          "ou_soak" + std::to_string(m.user), "text",
                                          {{"text", "please echo " + m.marker}}),
        m.platform_id));
  };
  auto wa_push = [&](const Message& m) {
    const nlohmann::json frame{{"type", "message"},
                               {"info",
                                {{"id", m.platform_id},
                                 {"chat", wa_jid(m.user)},
                                 {"sender", wa_jid(m.user)},
                                 {"pushName", "Soak" + std::to_string(m.user)},
                                 {"timestamp", 1}}},
                               {"message", {{"kind", "text"}, {"text", "please echo " + m.marker}}}};
    if (!tarvo::test::wait_until([&] { return wa.push(frame.dump()); }, 60s))
      throw std::runtime_error("the WhatsApp client never connected");
  };
  // Whether the WhatsApp client reacted to the message: it does so once the message is queued on file.
  auto wa_reacted = [&](const Message& m) {
    for (const auto& frame : wa.frames()) {
      if (frame.find(m.platform_id) == std::string::npos) continue;
      const auto j = nlohmann::json::parse(frame, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "send" || !j.contains("message")) continue;
      const auto& sent = j["message"];
      if (sent.is_object() && sent.value("kind", "") == "reaction" &&
          sent.value(nlohmann::json::json_pointer("/key/id"), std::string()) == m.platform_id)
        return true;
    }
    return false;
  };
  // The WeChat channel polls anew, the WeCom channel subscribes anew (after a start or a switch).
  auto wait_wechat = [&] {
    if (plan.wechat_users == 0) return;
    if (!tarvo::test::wait_until([&] { return ilink.requests_to("/ilink/bot/getupdates").size() > wechat_polls; }, 60s))
      throw std::runtime_error("the WeChat channel did not come back");
    wechat_polls = ilink.requests_to("/ilink/bot/getupdates").size();
  };
  auto wait_wecom = [&] {
    if (plan.wecom_users == 0) return;
    if (!wecom.wait_for_cmd("aibot_subscribe", wecom_subscribes + 1))
      throw std::runtime_error("the WeCom channel did not come back");
    wecom_subscribes = wecom.received_with_cmd("aibot_subscribe").size();
  };
  // Connections anew after a start or a switch: Feishu and WhatsApp (and WeChat and WeCom).
  auto wait_feishu_wa = [&] {
    wait_wechat();
    wait_wecom();
    if (plan.feishu_users > 0) {
      if (!feishu.wait_for_ws_connections(feishu_connections + 1, 60s))
        throw std::runtime_error("the Feishu channel did not come back");
      feishu_connections = feishu.ws_connections();
    }
    if (plan.whatsapp_users > 0) {
      if (!tarvo::test::wait_until([&] { return wa.connections() > wa_connections; }, 60s))
        throw std::runtime_error("the WhatsApp channel did not come back");
      wa_connections = wa.connections();
    }
  };
  auto acked = [&](const Message& m) {
    const std::string needle = "\"messageId\":\"" + m.frame + "\"";
    for (const auto& r : stream.received())
      if (r.find(needle) != std::string::npos) return true;
    return false;
  };
  std::set<std::size_t> pushed;  // DingTalk messages pushed at least once
  // Started again: the channels back, and DingTalk delivers again what was never acknowledged.
  auto restart = [&](bool redeliver) {
    lives.start();
    lives.sign_in();
    if (plan.dingtalk_users > 0) {
      if (!stream.wait_for_connections(connections + 1, 60s))
        throw std::runtime_error("the DingTalk channel did not come back");
      connections = stream.targets().size();
    }
    wait_feishu_wa();
    if (!redeliver) return;
    for (std::size_t i : pushed) {
      if (messages[i].platform == 'd' && !acked(messages[i])) stream.push_text(messages[i].body);
      if (messages[i].platform == 'f' && !feishu_acked(messages[i])) feishu_push(messages[i]);
    }
  };
  // The Telegram messages whose item was on file at a kill without its preview's message id: what the
  // restarted program reads is what a preview it cannot replace is judged by.
  std::set<std::int64_t> preview_id_not_kept;
  std::set<std::int64_t> previews_kept;  // preview message ids on file at a kill
  // WhatsApp chats whose item was on file at a kill without its placeholder's message id, how often: as with
  // Telegram, a placeholder sent but never noted is one the restart cannot find again.
  std::map<std::string, int> wa_placeholder_not_kept;
  // Chats of a platform that offers no key and no read-back, with a message whose answer or notice was on
  // record unread at a kill: told once more at most, per such kill.
  std::map<std::string, int> told_twice_allowed;
  auto kill = [&] {
    lives.kill();
    ++counts.kills;
    // What the next life's channels must add to, to count as back.
    wechat_polls = ilink.requests_to("/ilink/bot/getupdates").size();
    wecom_subscribes = wecom.received_with_cmd("aibot_subscribe").size();
    for (const auto& item : all_pending_file_items(*conversations)) {
      static const std::regex any_marker("soak-([a-z])([0-9]+)-[0-9]+");
      std::smatch found;
      const std::string text = item.value("text", "");
      if (!delivery_open(item) || !std::regex_search(text, found, any_marker)) continue;
      const char letter = found[1].str().front();
      if (connector::im::shared::admits_told_twice(
              connector::im::shared::im_platform_descriptor(soak_platform(letter)).delivery))
        ++told_twice_allowed[found[1].str() + found[2].str()];
    }
    // At most one a kill and chat, and only while the chat shows a placeholder: an item still waiting in the
    // queue has none to note.
    std::set<int> not_kept;
    for (const auto& item : all_pending_file_items(*conversations)) {
      static const std::regex wa_marker("soak-w([0-9]+)-[0-9]+");
      std::smatch found;
      const std::string text = item.dump();
      if (!std::regex_search(text, found, wa_marker)) continue;
      if (!item.contains(nlohmann::json::json_pointer("/messageMetadata/imDelivery.placeholder")))
        not_kept.insert(std::atoi(found[1].str().c_str()));
    }
    for (int u : not_kept) {
      const auto texts = wa.chat_texts(wa_jid(u));
      if (std::find(texts.begin(), texts.end(), connector::im::whatsapp::kPlaceholderText) != texts.end())
        ++wa_placeholder_not_kept["w" + std::to_string(u)];
    }
    const nlohmann::json::json_pointer quoted("/messageMetadata/telegramReplyTo/messageId");
    // The preview's delivery record: its message_id once Telegram's answer returned one.
    const nlohmann::json::json_pointer preview("/messageMetadata/imDelivery.placeholder");
    for (const auto& item : all_pending_file_items(*conversations)) {
      if (!item.contains(quoted) || !item.at(quoted).is_number_integer()) continue;
      const nlohmann::json record = item.value(preview, nlohmann::json());
      const std::string id = record.is_object() && record.value("state", "") == "taken" ? record.value("id", "") : "";
      if (id.empty())
        preview_id_not_kept.insert(item.at(quoted).get<std::int64_t>());
      else
        previews_kept.insert(std::stoll(id));
    }
  };
  lives.kill();
  wechat_polls = ilink.requests_to("/ilink/bot/getupdates").size();
  wecom_subscribes = wecom.received_with_cmd("aibot_subscribe").size();
  restart(false);

  const auto soak_began = std::chrono::steady_clock::now();
  // ---- the burst: every user's messages in order, the users interleaved ----
  // With pairs, a unit is a user's two messages, the second queued behind the first.
  // Each platform's users in turn: the letter of their chats and how many.
  const std::vector<std::pair<char, int>> platform_users = {
      {'t', plan.telegram_users}, {'d', plan.dingtalk_users}, {'f', plan.feishu_users},
      {'w', plan.whatsapp_users}, {'x', plan.wechat_users},   {'c', plan.wecom_users}};
  int users = 0;
  for (const auto& entry : platform_users) users += entry.second;
  std::vector<std::pair<int, int>> units;  // user, messages in the unit
  for (int u = 0; u < users; ++u) {
    if (!plan.queued_pairs) {
      for (int k = 0; k < plan.messages_per_user; ++k) units.emplace_back(u, 1);
      continue;
    }
    for (int k = 0; k < plan.messages_per_user / 2; ++k) units.emplace_back(u, 2);
    if (plan.messages_per_user % 2) units.emplace_back(u, 1);
  }
  std::shuffle(units.begin(), units.end(), random);
  std::vector<int> next(users, 0);
  for (const auto& [u, in_unit] : units) for (int k = 0; k < in_unit; ++k) {
    Message m;
    m.queued = k > 0;
    int first = 0;
    for (const auto& [letter, count] : platform_users) {
      if (u < first + count) {
        m.platform = letter;
        break;
      }
      first += count;
    }
    m.telegram = m.platform == 't';
    m.user = u - first;
    m.marker = std::string("soak-") + m.platform + std::to_string(m.user) + "-" + std::to_string(next[u]++);
    if (m.platform == 'd') {
      m.frame = "frame-" + m.marker;
      const bool dead = m.user < plan.dead_webhooks;
      // Where DingTalk makes no card, each message's own webhook (as the platform hands each one): what is
      // said about a message is checked to go through it.
      const std::string own = plan.dingtalk_without_cards ? "?m=" + m.marker : "";
      m.body = dingtalk_frame(m.frame, "msg-" + m.marker, m.user, "please echo " + m.marker,
                              hooks.url((dead ? "/deadhook/" : "/hook/") + std::to_string(m.user)) + own, dead);
    }
    if (m.platform == 'f') m.platform_id = "om_" + m.marker;
    if (m.platform == 'w') m.platform_id = "wa-" + m.marker;
    if (m.platform == 'x') m.platform_id = std::to_string(9000 + messages.size());
    if (m.platform == 'c') m.platform_id = "wcmsg-" + m.marker;
    messages.push_back(std::move(m));
  }
  counts.messages = static_cast<int>(messages.size());

  // Where the kills fall, and of which kind: every kind as often as the count allows, in a random order.
  std::map<std::size_t, KillPoint> kills;
  {
    std::vector<KillPoint> kinds;
    for (int k = 0; k < plan.kills; ++k) kinds.push_back(static_cast<KillPoint>(k % 5));
    std::shuffle(kinds.begin(), kinds.end(), random);
    std::vector<std::size_t> at(messages.size());
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    std::shuffle(at.begin(), at.end(), random);
    for (int k = 0; k < plan.kills && k < static_cast<int>(at.size()); ++k) kills[at[k]] = kinds[k];
  }

  // Where the switches and storms fall: messages no kill takes; then the runs of kills, drawn last so that a
  // kept seed places everything else as it did before there were runs.
  std::map<std::size_t, bool> switches;  // message -> whether it switches (else a storm)
  std::set<std::size_t> kill_runs;
  std::set<std::size_t> busy_storms;
  std::set<std::size_t> outages;
  {
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (!kills.contains(i)) free.push_back(i);
    std::shuffle(free.begin(), free.end(), random);
    std::size_t next_free = 0;
    for (int k = 0; k < plan.channel_switches && next_free < free.size(); ++k)
      switches[free[next_free++]] = true;
    for (int k = 0; k < plan.rate_limit_storms && next_free < free.size(); ++k)
      switches[free[next_free++]] = false;
    for (int k = 0; k < plan.kill_runs && next_free < free.size(); ++k) kill_runs.insert(free[next_free++]);
    for (int k = 0; k < plan.busy_answer_storms && next_free < free.size(); ++k)
      busy_storms.insert(free[next_free++]);
    for (int k = 0; k < plan.outages && next_free < free.size(); ++k) outages.insert(free[next_free++]);
  }
  // The channel of a message switched off and on through the Channels page.
  auto switch_channel = [&](const Message& m) {
    const std::string path = std::string("/channels/") + std::string(soak_platform(m.platform).id()) + "/enabled";
    for (const bool enabled : {false, true}) {
      auto r = lives.call(net::HttpMethod::patch, path, nlohmann::json{{"enabled", enabled}}.dump());
      if (r.status() != 200) throw std::runtime_error("channel switch refused: " + r.text());
    }
    ++counts.switches;
    if (m.platform == 'x') return wait_wechat();
    if (m.platform == 'c') return wait_wecom();
    if (m.platform == 'f' || m.platform == 'w') {
      if (m.platform == 'f' && !feishu.wait_for_ws_connections(feishu_connections + 1, 60s))
        throw std::runtime_error("the Feishu channel did not come back after its switch");
      feishu_connections = feishu.ws_connections();
      if (m.platform == 'w' && !tarvo::test::wait_until([&] { return wa.connections() > wa_connections; }, 60s))
        throw std::runtime_error("the WhatsApp channel did not come back after its switch");
      wa_connections = wa.connections();
      for (std::size_t i : pushed)
        if (messages[i].platform == 'f' && !feishu_acked(messages[i])) feishu_push(messages[i]);
      return;
    }
    if (m.telegram) return;
    if (!stream.wait_for_connections(connections + 1, 60s))
      throw std::runtime_error("the DingTalk channel did not come back after its switch");
    connections = stream.targets().size();
    // DingTalk delivers again, on the new connection, what was never acknowledged.
    for (std::size_t i : pushed)
      if (messages[i].platform == 'd' && !acked(messages[i])) stream.push_text(messages[i].body);
  };
  // A storm: the next sends and edits of the bot are refused with 429 and a pause of a second.
  auto storm = [&] {
    for (int k = 0; k < 3; ++k)
      telegram.script("editMessageText", tarvo::test::TelegramFault::rate_limited(1));
    for (int k = 0; k < 2; ++k) telegram.script("sendMessage", tarvo::test::TelegramFault::rate_limited(1));
    // The WhatsApp service's own rate limit, in its words.
    if (plan.whatsapp_users > 0)
      wa.answer_next({tarvo::test::kWaRateOverlimitError, tarvo::test::kWaRateOverlimitError});
    ++counts.storms;
    plan.note("storm " + std::to_string(counts.storms));
  };

  // An outage of every platform at once, begun now and ended once its length has passed (end_outage_if_due).
  std::optional<std::chrono::steady_clock::time_point> outage_ends;
  auto set_all_down = [&](bool down) {
    feishu.set_down(down);
    api.set_down(down);
    telegram.set_reachable(!down);
    ilink.set_down(down);
    wa.set_down(down);
    wecom.set_down(down);
  };
  auto begin_outage = [&] {
    set_all_down(true);
    outage_ends = std::chrono::steady_clock::now() + plan.outage_length;
    ++counts.outages;
    plan.note("outage " + std::to_string(counts.outages));
  };
  auto end_outage_if_due = [&](bool wait) {
    if (!outage_ends) return;
    if (wait) std::this_thread::sleep_until(*outage_ends);
    if (std::chrono::steady_clock::now() < *outage_ends) return;
    set_all_down(false);
    outage_ends.reset();
    plan.note("outage over");
  };

  // A storm of busy answers inside a 2xx: each platform's documented rate-limit and busy codes, once each.
  auto busy_storm = [&] {
    {
      std::lock_guard lock(refusals->mutex);
      refusals->busy.push_back(R"({"errcode":130101,"errmsg":"send too fast"})");
      refusals->busy.push_back(R"({"errcode":-1,"errmsg":"系统繁忙"})");
    }
    if (plan.feishu_users > 0) feishu.queue_card_update_codes({99991400});
    if (plan.whatsapp_users > 0) wa.answer_next({tarvo::test::kWaRateOverlimitError});
    if (plan.wechat_users > 0) {
      ilink.push_send_reply(200, R"({"ret":-1,"errmsg":"system busy"})");
      ilink.push_send_reply(200, R"({"ret":0,"errcode":45009,"errmsg":"freq limit"})");
    }
    ++counts.busy_storms;
    plan.note("busy storm " + std::to_string(counts.busy_storms));
  };

  // A WeCom user's chat: the replies and active messages the platform took, as their markdown.
  auto wecom_texts = [&](int user) {
    std::vector<std::string> out;
    for (const auto& r : wecom.received()) {
      if (r.refused || !r.frame.is_object()) continue;
      const std::string cmd = r.frame.value("cmd", "");
      if (cmd != "aibot_respond_msg" && cmd != "aibot_send_msg") continue;
      const std::string req = r.frame.value(nlohmann::json::json_pointer("/headers/req_id"), std::string());
      const std::string to = r.frame.value(nlohmann::json::json_pointer("/body/chatid"), std::string());
      const auto by_req = wecom_user_of.find(req);
      const bool mine = cmd == "aibot_send_msg" ? to == wecom_user(user)
                                                : by_req != wecom_user_of.end() && by_req->second == user;
      if (mine) out.push_back(r.frame.value(nlohmann::json::json_pointer("/body/markdown/content"), std::string()));
    }
    return out;
  };
  // What the chats show now, for a message's progress.
  auto shown_anywhere = [&](const Message& m, bool finished_only) {
    if (m.platform == 'x' || m.platform == 'c') {
      const auto texts = m.platform == 'x' ? ilink.texts_to(wechat_user(m.user)) : wecom_texts(m.user);
      for (const auto& t : texts)
        if (t.find(m.marker) != std::string::npos && (!finished_only || t.find(kEndWord) != std::string::npos))
          return true;
      return false;
    }
    if (m.telegram) {
      for (const auto& t : telegram.chat_texts(telegram_user(m.user)))
        if (t.find(m.marker) != std::string::npos &&
            (!finished_only || t.find(kEndWord) != std::string::npos))
          return true;
      return false;
    }
    if (m.platform == 'f') {
      for (const auto& r : feishu.card_requests())
        if (r.body.find(m.marker) != std::string::npos) return true;
      for (const auto& s : feishu.sent_messages())
        if (s.dump().find(m.marker) != std::string::npos) return true;
      return false;
    }
    if (m.platform == 'w') {
      // The placeholder shows until the answer ends; the reaction to the message says it is the one running.
      for (const auto& t : wa.chat_texts(wa_jid(m.user)))
        if (t.find(m.marker) != std::string::npos) return true;
      return wa_reacted(m);
    }
    for (const auto& r : api.requests("PUT"))
      if (r.body.find(m.marker) != std::string::npos) return true;
    // A dead chat's cards are refused: what it was given went to its webhook.
    for (const auto& r : hooks.requests())
      if (r.body.find(m.marker) != std::string::npos) return true;
    return false;
  };
  auto on_file = [&](const Message& m) {
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.dump().find(m.marker) != std::string::npos) return true;
    return false;
  };

  // The busy notices a Telegram chat shows: a message answered busy is never on file and never streams.
  auto busy_notices = [&](const Message& m) {
    if (m.platform != 't' && m.platform != 'w') return std::size_t{0};
    const auto texts =
        m.telegram ? telegram.chat_texts(telegram_user(m.user)) : wa.chat_texts(wa_jid(m.user));
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("上一条消息还在处理中") != std::string::npos;
    }));
  };
  // Whether an earlier message of the same WhatsApp chat has its busy notice still on its way (its record
  // open on file): shown after the next message is written, it would read as that message's.
  auto wa_busy_on_its_way = [&](const Message& m) {
    static const nlohmann::json::json_pointer notice("/messageMetadata/imDelivery.notice/state");
    const std::string chat = std::string("soak-w") + std::to_string(m.user) + "-";
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.value("text", std::string()).find(chat) != std::string::npos &&
          item.value(notice, std::string()) == "open")
        return true;
    return false;
  };
  // Whether the server has the message: on file or answered busy, acknowledged (DingTalk, Feishu).
  auto taken = [&](const Message& m, const std::function<bool()>& answered_busy) {
    switch (m.platform) {
      case 'd':
        return acked(m);
      case 'f':
        return feishu_acked(m);
      case 'w':
      case 'x':
      case 'c':
        return on_file(m) || answered_busy() || shown_anywhere(m, false);
      default:
        return on_file(m) || answered_busy();
    }
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    const std::size_t busy_before = busy_notices(m);
    plan.note("send " + m.marker + " at " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - soak_began)
                                 .count()) +
              " ms");
    auto answered_busy = [&] { return busy_notices(m) > busy_before; };
    // A kill's restart and a switch wait for the channels to connect again: an outage ends first.
    if (kills.contains(i) || switches.contains(i) || kill_runs.contains(i)) end_outage_if_due(true);
    auto event = switches.find(i);
    if (event != switches.end() && !event->second) storm();
    if (busy_storms.contains(i)) busy_storm();
    end_outage_if_due(false);
    if (outages.contains(i)) {
      end_outage_if_due(true);
      begin_outage();
    }
    // The WhatsApp and WeCom services push a message only over the client's connection, which an outage
    // keeps from being made again: the outage ends before such a message is written.
    if (m.platform == 'w' || m.platform == 'c') end_outage_if_due(true);
    // A queued message: written once the answer of the one before it has begun.
    if (m.queued && i > 0)
      (void)tarvo::test::wait_until([&] { return shown_anywhere(messages[i - 1], false); }, 15s);
    if (m.telegram) {
      messages[i].telegram_message_id = telegram.message_id_of(telegram.push_text(
          telegram_user(m.user), "please echo " + m.marker, "Soak" + std::to_string(m.user)));
    } else if (m.platform == 'd') {
      stream.push_text(m.body);
      pushed.insert(i);
    } else if (m.platform == 'f') {
      feishu_push(m);
      pushed.insert(i);
    } else if (m.platform == 'x') {
      // The long poll hands it out until a completed poll confirmed it: a kill loses nothing.
      ilink.post_message(nlohmann::json{{"message_id", std::stoll(m.platform_id)},
                                        {"from_user_id", wechat_user(m.user)},
                                        {"message_type", 1},
                                        {"context_token", "ctx-" + m.platform_id},
                                        {"item_list", {{{"type", 1}, {"text_item", {{"text", "please echo " + m.marker}}}}}}}
                             .dump());
    } else if (m.platform == 'c') {
      const std::string req = "cb-" + m.marker;
      wecom_user_of[req] = m.user;
      wecom.push_message_callback(req, tarvo::test::wecom_callback_body(m.platform_id, wecom_user(m.user), "text",
                                                                        {{"content", "please echo " + m.marker}}));
      // No acknowledgement of a push: the message is the server's only once it is on file.
      (void)tarvo::test::wait_until([&] { return on_file(m) || shown_anywhere(m, false); }, 30s);
    } else {
      // No receipt: a message the client read is the server's only once it is on file (or answered busy), and
      // the chat's busy notices count as this message's only once those of its earlier messages went.
      (void)tarvo::test::wait_until([&] { return !wa_busy_on_its_way(m); }, 15s);
      const std::size_t wa_busy_before = busy_notices(m);
      wa_push(m);
      (void)tarvo::test::wait_until(
          [&] { return on_file(m) || busy_notices(m) > wa_busy_before || shown_anywhere(m, false); }, 30s);
    }
    if (event != switches.end() && event->second) {
      plan.note("switch " + std::to_string(counts.switches + 1) + " at " + m.marker);
      if (!plan.switch_as_written)
        (void)tarvo::test::wait_until([&] { return shown_anywhere(m, false) || answered_busy(); }, 30s);
      switch_channel(m);
      continue;
    }
    if (plan.kill_after_each) {
      (void)tarvo::test::wait_until([&] { return taken(m, answered_busy); }, 30s);
      const int after = pick(0, 3500);
      plan.note("kill " + std::to_string(counts.kills + 1) + " " + std::to_string(after) + " ms after " +
                m.marker + " was taken");
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      kill();
      restart(true);
      continue;
    }
    if (kill_runs.contains(i)) {
      plan.note("ten kills in a row from kill " + std::to_string(counts.kills + 1) + " at " + m.marker);
      (void)tarvo::test::wait_until([&] { return taken(m, answered_busy); }, 30s);
      for (int k = 0; k < 10; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 3500)));
        kill();
        restart(true);
      }
      continue;
    }
    auto kill_at = kills.find(i);
    if (kill_at == kills.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, static_cast<int>(plan.max_gap.count()))));
      continue;
    }
    const KillPoint point = kill_at->second;
    plan.note("kill " + std::to_string(counts.kills + 1) + " (" + kill_point_name(point) + ") at " +
              m.marker);
    switch (point) {
      case KillPoint::BeforeAck:
        kill();
        restart(true);
        break;
      case KillPoint::AfterAck:
        (void)tarvo::test::wait_until([&] { return taken(m, answered_busy); },
                                      30s);
        kill();
        restart(true);
        break;
      case KillPoint::MidStream:
        (void)tarvo::test::wait_until([&] { return shown_anywhere(m, false) || answered_busy(); }, 30s);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(pick(0, static_cast<int>(plan.echo_interval.count()))));
        kill();
        restart(true);
        break;
      case KillPoint::DuringRecovery:
        (void)tarvo::test::wait_until([&] { return taken(m, answered_busy); },
                                      30s);
        kill();
        // Killed again as soon as the restart answers, before it could finish what the first life left.
        lives.start();
        kill();
        restart(true);
        break;
      case KillPoint::TwiceInRow:
        (void)tarvo::test::wait_until([&] { return shown_anywhere(m, false) || answered_busy(); }, 30s);
        kill();
        restart(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 1500)));
        kill();
        restart(true);
        break;
    }
  }

  // ---- the end: every outcome in, nothing queued, then counted ----
  auto dead_chat = [&](const std::string& chat) {
    return chat.size() > 1 && chat[0] == 'd' && std::atoi(chat.c_str() + 1) < plan.dead_webhooks;
  };
  auto chat_of = [](const Message& m) { return std::string(1, m.platform) + std::to_string(m.user); };
  // Every chat's final view: Telegram's after its edits, DingTalk's turn cards (each chat's by the deliver
  // that put it there) and webhook texts (each user's own hook).
  auto tally = [&] {
    std::map<std::string, ChatShows> chats;
    for (int u = 0; u < plan.telegram_users; ++u)
      for (const auto& shown : telegram.chat_messages(telegram_user(u))) {
        ChatShows& chat = chats["t" + std::to_string(u)];
        const int unfinished = chat.unfinished;
        tally_text(chat, shown.text);
        if (chat.unfinished > unfinished && preview_id_not_kept.contains(shown.quotes) &&
            !previews_kept.contains(shown.message_id)) {
          --chat.unfinished;
          ++chat.cut_before_kept;
        }
      }
    // A turn card's final state: its last update naming a finished (3) or failed (5) flow, else unfinished.
    struct Card {
      std::string chat = "d?";
      std::string content;
      bool finished = false;
    };
    std::map<std::string, Card> cards;  // outTrackId -> card
    for (const auto& r : api.requests("POST", "/v1.0/card/instances")) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      const std::string id = body.is_object() ? body.value("outTrackId", "") : "";
      if (id.rfind("card_run_", 0) == 0 && !plan.dingtalk_without_cards) cards.emplace(id, Card{});
    }
    for (const auto& r : api.requests("POST", "/v1.0/card/instances/deliver")) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      auto it = cards.find(body.value("outTrackId", ""));
      const std::string space = body.value("openSpaceId", "");
      const auto staff = space.rfind(".staff");
      const auto dead = space.rfind("IM_GROUP.cidDead");
      if (it != cards.end() && staff != std::string::npos) it->second.chat = "d" + space.substr(staff + 6);
      if (it != cards.end() && dead != std::string::npos) it->second.chat = "d" + space.substr(dead + 16);
    }
    for (const auto& r : api.requests("PUT")) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      auto it = cards.find(body.value("outTrackId", ""));
      if (it == cards.end()) continue;
      const auto params =
          body.value("cardData", nlohmann::json::object()).value("cardParamMap", nlohmann::json::object());
      const std::string flow = params.value("flowStatus", "");
      if (flow == "3" || flow == "5") {
        it->second.content = params.value("msgContent", "");
        it->second.finished = true;
      }
    }
    for (const auto& entry : cards) {
      const Card& card = entry.second;
      // Finished showing a piece of an answer (a card made again mid-stream holds only what came after):
      // the chat has no answer there.
      const bool fragment = !card.content.empty() && card.content.find(kEndWord) == std::string::npos &&
                            !is_failure_notice(card.content) && !is_busy_notice(card.content) &&
                            card.content.find("已收到") == std::string::npos;
      // A dead chat's refused cards were never shown: only what finished counts, as an outcome tried.
      if ((!card.finished || fragment) && dead_chat(card.chat)) continue;
      if (!card.finished || fragment) {
        ++chats[card.chat].unfinished;
        continue;
      }
      tally_text(chats[card.chat], card.content);
    }
    // Dead webhooks' posts too: the message was given its outcome, which the platform refused for good.
    std::multiset<std::pair<std::string, std::string>> refused_posts;
    {
      std::lock_guard lock(refusals->mutex);
      refused_posts = refusals->posts;
    }
    for (const auto& r : hooks.requests()) {
      // A post the webhook answered busy reached nobody.
      if (auto refused = refused_posts.find({r.path, r.body}); refused != refused_posts.end()) {
        refused_posts.erase(refused);
        continue;
      }
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      std::string text = body.value("text", nlohmann::json::object()).value("content", "");
      if (text.empty()) text = body.value("markdown", nlohmann::json::object()).value("text", "");
      tally_text(chats["d" + r.path.substr(r.path.rfind('/') + 1)], text);
    }
    // Feishu: each card's last content in the chat its interactive message went to, and the plain messages.
    if (plan.feishu_users > 0) {
      constexpr const char* kCards = "/open-apis/cardkit/v1/cards/";
      std::map<std::string, std::string> card_text;
      for (const auto& r : feishu.card_requests()) {
        if (r.method != "PUT" || r.path.rfind(kCards, 0) != 0) continue;
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) continue;
        const std::size_t from = std::string(kCards).size();
        card_text[r.path.substr(from, r.path.find('/', from) - from)] = body["content"];
      }
      auto chat_of_receiver = [&](const nlohmann::json& sent) {
        const std::string to = sent.value("receive_id", "");
        for (int u = 0; u < plan.feishu_users; ++u)
          if (to == feishu_chat(u) || to == "ou_soak" + std::to_string(u)) return "f" + std::to_string(u);
        return std::string("f?");
      };
      for (const auto& sent : feishu.sent_messages()) {
        if (sent.value("msg_type", "") != "interactive") {
          tally_text(chats[chat_of_receiver(sent)], feishu_text(sent));
          continue;
        }
        const std::string content = sent.value("content", "");
        for (const auto& [id, text] : card_text)
          if (content.find("\"" + id + "\"") != std::string::npos) tally_text(chats[chat_of_receiver(sent)], text);
      }
    }
    for (int u = 0; u < plan.wechat_users; ++u)
      for (const auto& text : ilink.texts_to(wechat_user(u))) tally_text(chats["x" + std::to_string(u)], text);
    for (int u = 0; u < plan.wecom_users; ++u)
      for (const auto& text : wecom_texts(u)) tally_text(chats["c" + std::to_string(u)], text);
    for (int u = 0; u < plan.whatsapp_users; ++u) {
      const std::string name = "w" + std::to_string(u);
      int not_kept = wa_placeholder_not_kept[name];
      for (const auto& text : wa.chat_texts(wa_jid(u))) {
        ChatShows& chat = chats[name];
        if (text != connector::im::whatsapp::kPlaceholderText)
          tally_text(chat, text);
        else if (not_kept > 0) {
          --not_kept;
          ++chat.cut_before_kept;
        } else {
          ++chat.unfinished;
        }
      }
    }
    return chats;
  };
  auto stuck = [&] { return static_cast<int>(all_pending_file_items(*conversations).size()); };
  // Every chat shows as many outcomes as it has messages (answers naming them, and notices).
  auto complete = [&](const std::map<std::string, ChatShows>& chats) {
    std::map<std::string, int> outcomes;
    for (const auto& entry : chats) {
      outcomes[entry.first] += entry.second.told + entry.second.busy;
      std::set<std::string> named;
      for (const auto& text : entry.second.answers)
        for (const auto& marker : answer_markers(text)) named.insert(marker.second);
      outcomes[entry.first] += static_cast<int>(named.size());
    }
    std::map<std::string, int> sent;
    for (const auto& m : messages)
      if (!dead_chat(chat_of(m))) ++sent[chat_of(m)];
    return std::all_of(sent.begin(), sent.end(),
                       [&](const auto& c) { return outcomes[c.first] >= c.second; });
  };
  end_outage_if_due(true);
  const auto settle_deadline = std::chrono::steady_clock::now() + plan.settle_limit;
  auto last_redelivery = std::chrono::steady_clock::now();
  // Nothing running, nothing on file and no call to any platform for a minute: no outcome is still coming,
  // and what is missing is counted now rather than at the deadline.
  std::size_t calls_seen = 0;
  auto last_call = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < settle_deadline) {
    const bool quiet = lives.idle() && stuck() == 0;
    if (quiet && complete(tally())) break;
    const std::size_t calls = telegram.requests("sendMessage").size() +
                              telegram.requests("editMessageText").size() +
                              telegram.requests("deleteMessage").size() + api.requests("POST").size() +
                              api.requests("PUT").size() + hooks.requests().size() +
                              feishu.card_requests().size() + feishu.sent_messages().size() +
                              wa.frames().size() + ilink.requests_to("/ilink/bot/sendmessage").size() +
                              wecom.received().size();
    if (calls != calls_seen) {
      calls_seen = calls;
      last_call = std::chrono::steady_clock::now();
    } else if (quiet && std::chrono::steady_clock::now() - last_call > 60s) {
      break;
    }
    // DingTalk keeps delivering what was never acknowledged.
    if (std::chrono::steady_clock::now() - last_redelivery > 5s) {
      for (std::size_t i : pushed) {
        if (messages[i].platform == 'd' && !acked(messages[i])) stream.push_text(messages[i].body);
        if (messages[i].platform == 'f' && !feishu_acked(messages[i])) feishu_push(messages[i]);
      }
      last_redelivery = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(200ms);  // polling the fixtures' records, within the settle deadline
  }
  // A moment of quiet, so that an answer or notice sent twice has time to show before the count.
  std::this_thread::sleep_for(2s);
  const std::map<std::string, ChatShows> chats = tally();
  counts.stuck_pending = stuck();
  lives.kill();
  // Every life's log (one file the lives append to) and the data they left, for a run to be read after.
  if (const char* keep = std::getenv("TARVO_SOAK_KEEP_LOGS"); keep && *keep) {
    // Each seed in a folder of its own: a test running several seeds keeps every one's.
    std::error_code copy_ec;
    const fs::path kept = fs::path(keep) / ("seed-" + std::to_string(plan.seed));
    const auto how = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::create_directories(kept, copy_ec);
    fs::copy(lives.home(), kept / "home", how, copy_ec);
    // The log folder and stderr by themselves too: a file the copy of the home trips on stops it.
    fs::create_directories(kept / "logs", copy_ec);
    fs::copy(lives.home() / ".vostrand" / "logs", kept / "logs", how, copy_ec);
    fs::copy(lives.stderr_path(), kept / "stderr.log", how, copy_ec);
    fs::copy(*conversations, kept / "conversations", how, copy_ec);
  }

  // Per chat: a message whose marker is an answer's newest has that answer as its own; one named only as an
  // earlier marker is a batch's (answered) or context beside a later message (told); the chat's notices
  // cover every other message, and none may be left over.
  std::vector<std::string> without;
  for (const auto& entry : chats) {
    const std::string& chat = entry.first;
    const ChatShows& shows = entry.second;
    counts.unfinished_previews += shows.unfinished;
    counts.previews_cut_before_kept += shows.cut_before_kept;
    counts.told += shows.told + shows.busy;
    if (chat == "d?" && shows.told + static_cast<int>(shows.answers.size()) > 0)
      counts.details.push_back("a turn card reached no known chat");
  }
  // The platform takes a WeChat reply only under a context token it issued with one of that user's messages:
  // also the replies of a later life (a notice after a kill, an answer after a switch).
  {
    std::map<std::string, std::set<std::string>> issued;
    for (const auto& m : messages)
      if (m.platform == 'x') issued[wechat_user(m.user)].insert("ctx-" + m.platform_id);
    for (const auto& r : ilink.requests_to("/ilink/bot/sendmessage")) {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("msg") || !body["msg"].is_object()) continue;
      const auto& msg = body["msg"];
      const std::string to = msg.value("to_user_id", "");
      const std::string token = msg.contains("context_token") && msg["context_token"].is_string()
                                    ? msg["context_token"].get<std::string>()
                                    : std::string();
      if (issued[to].contains(token)) continue;
      ++counts.unissued_tokens;
      counts.details.push_back("a WeChat reply to " + to + " carries " +
                               (token.empty() ? std::string("no context token") : "the token " + token + " not issued to it"));
    }
  }
  std::map<std::string, std::vector<const Message*>> by_chat;
  for (const auto& m : messages) by_chat[chat_of(m)].push_back(&m);
  for (const auto& entry : by_chat) {
    const std::string& chat = entry.first;
    auto shown = chats.find(chat);
    const ChatShows none;
    const ChatShows& shows = shown == chats.end() ? none : shown->second;
    std::map<std::string, int> named;  // marker -> answers naming it
    std::set<std::string> own;
    for (const auto& text : shows.answers) {
      const auto markers = answer_markers(text);
      if (markers.empty()) continue;
      own.insert(std::max_element(markers.begin(), markers.end())->second);
      for (const auto& marker : markers) ++named[marker.second];
    }
    // A Telegram notice quotes its own message: one of this chat's, never one its answer went to. Only a
    // notice the chat shows is judged: one an outage refused (its connection reset unanswered) never
    // reached it.
    if (!entry.second.empty() && entry.second.front()->telegram) {
      std::map<std::int64_t, const Message*> by_id;
      for (const Message* m : entry.second) by_id[m->telegram_message_id] = m;
      const std::int64_t chat_id = telegram_user(entry.second.front()->user);
      std::map<std::pair<std::string, std::int64_t>, int> in_chat;  // (text, quoted) -> messages showing it
      for (const auto& message : telegram.chat_messages(chat_id)) ++in_chat[{message.text, message.quotes}];
      for (const auto& body : telegram.bodies("sendMessage")) {
        if (body.value("chat_id", std::int64_t{0}) != chat_id) continue;
        const std::string text = body.value("text", "");
        const bool failure = is_failure_notice(text);
        if (!failure && !is_busy_notice(text)) continue;
        const std::int64_t quoted = body.value("reply_to_message_id", std::int64_t{0});
        if (int& left = in_chat[{text, quoted}]; left > 0)
          --left;
        else
          continue;
        auto about = by_id.find(quoted);
        if (about == by_id.end() || (failure && own.contains(about->second->marker))) {
          ++counts.misquoted;
          counts.details.push_back(chat + ": notice \"" + text + "\" quotes " +
                                   (about == by_id.end() ? std::string("no message of the chat")
                                                         : about->second->marker + ", which has its answer"));
        }
      }
    }
    int beside = 0;  // named only as an earlier marker
    int unnamed = 0;
    // Telegram: the messages some notice quotes, so that one with neither an answer nor a notice is named.
    std::set<std::int64_t> quoted_ids;
    if (!entry.second.empty() && entry.second.front()->telegram)
      for (const auto& body : telegram.bodies("sendMessage"))
        if (body.value("chat_id", std::int64_t{0}) == telegram_user(entry.second.front()->user))
          quoted_ids.insert(body.value("reply_to_message_id", std::int64_t{0}));
    for (const Message* m : entry.second) {
      auto it = named.find(m->marker);
      if (it == named.end()) {
        ++unnamed;
        without.push_back(m->marker);
        if (m->telegram && !quoted_ids.contains(m->telegram_message_id))
          counts.details.push_back(m->marker + " (message " + std::to_string(m->telegram_message_id) +
                                   "): no answer and no notice quotes it");
        continue;
      }
      if (it->second > 1) {
        counts.doubled += it->second - 1;
        counts.details.push_back(m->marker + " answered " + std::to_string(it->second) + " times");
      }
      if (!own.contains(m->marker)) ++beside;
    }
    const int notices = shows.told + shows.busy;
    const int notices_for_beside = std::clamp(notices - unnamed, 0, beside);
    counts.answered += static_cast<int>(entry.second.size()) - unnamed - notices_for_beside;
    if (notices < unnamed && dead_chat(chat)) {
      counts.refused_unseen += unnamed - notices;
    } else if (notices < unnamed) {
      counts.silent += unnamed - notices;
      counts.details.push_back(chat + ": " + std::to_string(unnamed - notices) + " silent (" +
                               std::to_string(unnamed) + " without an answer, " + std::to_string(notices) +
                               " notices)");
    }
    if (shows.told > unnamed + beside) {
      // Told once more for each kill that found a message's answer or notice on record unread, where the
      // platform offers no key and no read-back; any other notice beyond one is a fault.
      const int beyond = shows.told - unnamed - beside;
      const auto allowed = told_twice_allowed.find(chat);
      const int admitted = std::min(beyond, allowed == told_twice_allowed.end() ? 0 : allowed->second);
      counts.told_twice_admitted += admitted;
      if (beyond > admitted) {
        counts.doubled += beyond - admitted;
        counts.details.push_back(chat + ": " + std::to_string(beyond - admitted) +
                                 " failure notices beyond one per message");
      }
    }
  }
  // What the chats show, for a failure's message.
  // TARVO_SOAK_DUMP: for a run that holds as well.
  // Each message's outcome through its own webhook: its answer, or a failure notice.
  if (plan.dingtalk_without_cards)
    for (const auto& m : messages) {
      if (m.platform != 'd') continue;
      bool own_outcome = false;
      for (const auto& r : hooks.requests()) {
        if (r.query != "m=" + m.marker) continue;
        const bool answer = r.body.find(m.marker) != std::string::npos && r.body.find(kEndWord) != std::string::npos;
        own_outcome = own_outcome || answer || is_failure_notice(r.body);
      }
      if (own_outcome) continue;
      ++counts.misquoted;
      counts.details.push_back(m.marker + " was given no outcome through its own webhook");
    }
  if (!counts.holds() || std::getenv("TARVO_SOAK_DUMP")) {
    for (const auto& [chat, shows] : chats)
      counts.details.push_back("chat " + chat + ": answers " + nlohmann::json(shows.answers).dump() + ", told " +
                               std::to_string(shows.told) + ", busy " + std::to_string(shows.busy) +
                               ", unfinished " + std::to_string(shows.unfinished));
    for (int u = 0; u < plan.telegram_users; ++u)
      counts.details.push_back("telegram chat " + std::to_string(u) + ": " +
                               nlohmann::json(telegram.chat_texts(telegram_user(u))).dump());
    for (const auto& r : telegram.server().requests()) {
      const std::string method = r.path.substr(r.path.rfind('/') + 1);
      if (method != "sendMessage" && method != "editMessageText" && method != "deleteMessage") continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      counts.details.push_back(
          "telegram " + method + " chat " + body.value("chat_id", nlohmann::json()).dump() + " message " +
          body.value("message_id", nlohmann::json()).dump() + ": " + body.value("text", ""));
    }
    for (const auto& r : hooks.requests())
      counts.details.push_back("dingtalk webhook " + r.target + ": " + r.body);
    for (int u = 0; u < plan.whatsapp_users; ++u)
      counts.details.push_back("whatsapp chat " + std::to_string(u) + ": " +
                               nlohmann::json(wa.chat_texts(wa_jid(u))).dump());
    for (int u = 0; u < plan.wechat_users; ++u)
      counts.details.push_back("wechat chat " + std::to_string(u) + ": " +
                               nlohmann::json(ilink.texts_to(wechat_user(u))).dump());
    for (int u = 0; u < plan.wecom_users; ++u)
      counts.details.push_back("wecom chat " + std::to_string(u) + ": " + nlohmann::json(wecom_texts(u)).dump());
    for (const auto& sent : feishu.sent_messages()) counts.details.push_back("feishu message: " + sent.dump());
    for (const auto& r : feishu.card_requests())
      counts.details.push_back("feishu card " + r.method + " " + r.path + ": " + r.body);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*conversations, ec))
      counts.details.push_back("conversation " + entry.path().filename().string() + ": " +
                               nlohmann::json(stored_user_texts(entry.path())).dump());
    for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
      if (r.body.find("\"flowStatus\":\"3\"") != std::string::npos ||
          r.body.find("\"flowStatus\":\"5\"") != std::string::npos)
        counts.details.push_back("dingtalk card: " + r.body);
  }
  if (counts.silent > 0)
    for (const auto& marker : without) counts.details.push_back(marker + " has no answer");
  return counts;
}

}  // namespace tarvo::web_api::test::im_soak
