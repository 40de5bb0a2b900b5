// The real server program on each platform's loopback stand-in, where two roads of an IM turn meet: a message
// that arrives while another answer runs (answered once by the turn drained behind it, or told busy once), a
// refusal the platform says is final (settled, never told again at the next start), a busy notice cut off by
// a kill (given and not run, or run, never neither), and a WhatsApp, DingTalk or Feishu channel switched off
// and on while its answer streams and the chat writes again (the earlier reply finished whole, never a tail,
// also through a kill; on WhatsApp the new message told busy and nothing else, on DingTalk and Feishu
// answered behind it in a card of its own). And what a platform's outage leaves: a message cut by a kill
// before, during or after it is told once the platform takes sends again, without a restart; a failed run
// whose card the platform refused tells its chat by the road left; every answer's send is on record before it
// goes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/feishu/card_stream.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/stored_config.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/im/feishu_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/http_test_server.h"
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
namespace wa = connector::im::whatsapp;
namespace feishu = connector::im::feishu;

std::size_t count_holding(const std::vector<std::string>& texts, const std::string& a,
                          const std::string& b = {}) {
  return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(a) != std::string::npos && (b.empty() || t.find(b) != std::string::npos);
  }));
}

// The end of what the server's lives wrote, for a failure's message.
std::string log_tail(const ServerLives& lives) {
  const std::string all = tarvo::testing::read_text_file(lives.stderr_path());
  return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

// Whether the model was asked with `marker` in its request.
bool model_asked_with(LoopbackCloudProgram& cloud, const std::string& marker) {
  for (const auto& body : cloud.gateway_bodies())
    if (body.dump().find(marker) != std::string::npos) return true;
  return false;
}

// One chat of one platform on its stand-in, and the server's lives with its channel running.
class RoadChat {
 public:
  virtual ~RoadChat() = default;
  virtual const char* name() const = 0;
  // The platform answers a message that comes during a turn with the busy notice (else it waits, queued).
  virtual bool answers_busy() const = 0;
  // The first life with the channel running and the chat admitted. Call under ASSERT_NO_FATAL_FAILURE.
  virtual void start(ServerLives& lives) = 0;
  // The chat writes `text`, once.
  virtual void write(const std::string& text) = 0;
  // What the chat was shown: each message, card and webhook post as one text (as last edited).
  virtual std::vector<std::string> shown() = 0;
  std::string dump() { return json(shown()).dump(); }
  // Everything sent to the chat, what is still streaming included.
  virtual std::string everything() { return dump(); }
  // How many messages holding `text` were sent to the chat, taken or not.
  virtual std::size_t sends_of(const std::string& text) = 0;
  // Whether the answer to `marker` has begun to show in the chat (its first piece, or its placeholder).
  virtual bool answer_begun(const std::string& marker) {
    return everything().find("piece " + marker) != std::string::npos;
  }
  // An outage of the platform, or its end: while down nothing the server sends reaches the chat.
  virtual void set_down(bool down) = 0;
};

class FeishuRoadChat final : public RoadChat {
 public:
  const char* name() const override { return "feishu"; }
  std::size_t sends_of(const std::string& text) override { return count_holding(shown(), text); }
  void set_down(bool down) override { platform_.set_down(down); }
  bool answers_busy() const override { return false; }
  void start(ServerLives& lives) override {
    lives.extra_env = {{"TARVO_FEISHU_API_BASE_URL", platform_.api_base()}};
    lives.start();
    lives.sign_in();
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    ASSERT_NO_FATAL_FAILURE(store_feishu_channel(*conversations, "cli_roads"));
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(platform_.wait_for_ws_connections(1, 60s)) << "the Feishu channel was not restored";
  }
  void write(const std::string& text) override {
    ++written_;
    last_text_ = text;
    const std::string id = "om_roads_" + std::to_string(written_);
    platform_.push_frame(tarvo::test::feishu_message_frame(
        static_cast<std::uint64_t>(300 + written_),
        tarvo::test::feishu_message_event(id, "p2p", "oc_roads", "ou_roads", "text", {{"text", text}}), id));
  }
  // The platform delivers the last message again, under its own id (as it does one it holds unacknowledged).
  void deliver_last_again() {
    const std::string id = "om_roads_" + std::to_string(written_);
    platform_.push_frame(tarvo::test::feishu_message_frame(
        static_cast<std::uint64_t>(900 + written_),
        tarvo::test::feishu_message_event(id, "p2p", "oc_roads", "ou_roads", "text", {{"text", last_text_}}),
        id));
  }
  std::vector<std::string> shown() override {
    constexpr const char* kCards = "/open-apis/cardkit/v1/cards/";
    std::map<std::string, std::string> cards;
    for (const auto& r : platform_.card_requests()) {
      if (r.method != "PUT" || r.path.rfind(kCards, 0) != 0) continue;
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("content")) continue;
      const std::size_t from = std::string(kCards).size();
      cards[r.path.substr(from, r.path.find('/', from) - from)] = body.value("content", "");
    }
    std::vector<std::string> out;
    for (const auto& [id, text] : cards) out.push_back(text);
    for (const auto& m : platform_.sent_messages())
      if (m.value("msg_type", "") != "interactive") out.push_back(m.value("content", ""));
    return out;
  }
  std::string everything() override {
    std::string all;
    for (const auto& r : platform_.http().requests())
      if (r.path.rfind("/open-apis/cardkit/", 0) == 0 || r.path == "/open-apis/im/v1/messages")
        all += r.method + " " + r.path + " " + r.body + "\n";
    return all;
  }
  // Switched off and on from the Channels page, its long connection made anew.
  void switch_off_and_on(ServerLives& lives) {
    const int connections = platform_.ws_connections();
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "feishu", false));
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "feishu", true));
    ASSERT_TRUE(platform_.wait_for_ws_connections(connections + 1, 60s)) << "the Feishu channel did not come back";
  }
  // Switched on from the Channels page (after being switched off), its long connection made anew.
  void switch_on(ServerLives& lives) {
    const int connections = platform_.ws_connections();
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "feishu", true));
    ASSERT_TRUE(platform_.wait_for_ws_connections(connections + 1, 60s)) << "the Feishu channel did not come back";
  }
  // Started again on the same data, its long connection made anew.
  void restart(ServerLives& lives) {
    const int connections = platform_.ws_connections();
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(platform_.wait_for_ws_connections(connections + 1, 60s)) << "the Feishu channel was not restored";
  }
  // Card deliveries taken but their answers held (see FeishuFixture::hold_card_deliveries).
  void hold_card_deliveries(bool held) { platform_.hold_card_deliveries(held); }
  // Every message send (a text, a card's delivery) is answered so from now on; (200, "") takes them again.
  void set_message_reply(int status, std::string body) { platform_.set_message_reply(status, std::move(body)); }
  // Texts holding `text` taken but their answers held; an empty text lets them go.
  void hold_texts_holding(std::string text) { platform_.hold_texts_holding(std::move(text)); }
  int texts_held() const { return platform_.texts_held(); }
  // The uuids the text messages were sent under, one per send made (a repeat the platform showed once too).
  std::vector<std::string> text_uuids() {
    std::vector<std::string> out;
    for (const auto& r : platform_.http().requests()) {
      if (r.method != "POST" || r.path != "/open-apis/im/v1/messages") continue;
      const auto body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("msg_type", "") == "text") out.push_back(body.value("uuid", ""));
    }
    return out;
  }
  // Card ends taken but their answers held (see FeishuFixture::hold_card_ends).
  void hold_card_ends(bool held) { platform_.hold_card_ends(held); }
  int card_deliveries_held() const { return platform_.card_deliveries_held(); }
  // The cards delivered to the chat, by their ids, in order.
  std::vector<std::string> delivered_cards() {
    std::vector<std::string> out;
    for (const auto& m : platform_.sent_messages()) {
      if (m.value("msg_type", "") != "interactive") continue;
      const auto content = json::parse(m.value("content", ""), nullptr, false);
      if (content.is_object()) out.push_back(content.value(json::json_pointer("/data/card_id"), std::string()));
    }
    return out;
  }
  // The bot taken out of the chat (the platform answers 230002), or let in again.
  void set_bot_in_chat(bool in_chat) { platform_.set_bot_in_chat("oc_roads", in_chat); }
  // What the chat shows of the message sends from the `from`-th on (those the platform took, when it
  // refused the ones before): the texts, and the delivered cards with the content they were last given.
  std::vector<std::string> shown_from(std::size_t from) {
    std::map<std::string, std::string> content;
    constexpr const char* kCards = "/open-apis/cardkit/v1/cards/";
    const std::size_t at = std::string(kCards).size();
    for (const auto& r : platform_.card_requests()) {
      const auto body = json::parse(r.body, nullptr, false);
      if (r.method == "PUT" && r.path.rfind(kCards, 0) == 0 && body.is_object() && body.contains("content"))
        content[r.path.substr(at, r.path.find('/', at) - at)] = body.value("content", "");
    }
    std::vector<std::string> out;
    const auto messages = platform_.sent_messages();
    for (std::size_t i = from; i < messages.size(); ++i) {
      const auto& m = messages[i];
      if (m.value("msg_type", "") != "interactive") {
        out.push_back(m.value("content", ""));
        continue;
      }
      const auto card = json::parse(m.value("content", ""), nullptr, false);
      if (card.is_object()) out.push_back(content[card.value(json::json_pointer("/data/card_id"), std::string())]);
    }
    return out;
  }
  std::size_t sends() const { return platform_.sent_messages().size(); }
  // The calls of `method` to paths starting with `prefix`, answered or refused.
  std::size_t calls_to(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : platform_.http().requests()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }
  // The cards the chat was given text in, and those whose streaming was switched off, by their ids.
  std::set<std::string> turn_cards() { return card_ids(false); }
  std::set<std::string> finished_cards() { return card_ids(true); }
  // Every content a card was given, in order.
  std::vector<std::string> card_contents() {
    std::vector<std::string> out;
    for (const auto& r : platform_.card_requests()) {
      const auto body = json::parse(r.body, nullptr, false);
      if (r.method == "PUT" && body.is_object() && body.contains("content"))
        out.push_back(body.value("content", ""));
    }
    return out;
  }

 private:
  std::set<std::string> card_ids(bool finished) {
    constexpr const char* kCards = "/open-apis/cardkit/v1/cards/";
    const std::size_t from = std::string(kCards).size();
    std::set<std::string> ids;
    for (const auto& r : platform_.card_requests()) {
      if (r.path.rfind(kCards, 0) != 0) continue;
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      const bool ends = r.method == "PATCH" && body.value("settings", "").find("false") != std::string::npos;
      if (!finished || ends) ids.insert(r.path.substr(from, r.path.find('/', from) - from));
    }
    return ids;
  }
  tarvo::test::FeishuFixture platform_;
  int written_ = 0;
  std::string last_text_;
};

class DingtalkRoadChat final : public RoadChat {
 public:
  const char* name() const override { return "dingtalk"; }
  std::size_t sends_of(const std::string& text) override { return count_holding(shown(), text); }
  void set_down(bool down) override { api.set_down(down); }
  bool answers_busy() const override { return false; }
  void start(ServerLives& lives) override {
    api.set_stream_endpoint(stream_.url());
    lives.extra_env = {{"TARVO_DINGTALK_API_BASE_URL", api.url()}};
    lives.start();
    lives.sign_in();
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    ASSERT_NO_FATAL_FAILURE(store_dingtalk_channel(*conversations, "roads-key", "robot-x"));
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(stream_.wait_for_connections(connections_ + 1)) << "the DingTalk channel was not restored";
  }
  // Started again on the same data, its stream connected anew.
  void restart(ServerLives& lives) {
    connections_ = static_cast<int>(stream_.targets().size());
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(stream_.wait_for_connections(connections_ + 1)) << "the DingTalk channel was not restored";
  }
  void write(const std::string& text) override { write_through(text, "roads"); }
  // The chat writes `text` with the session webhook of session `webhook` (DingTalk hands each message one).
  void write_through(const std::string& text, const std::string& webhook) {
    ++written_;
    const std::string n = std::to_string(written_);
    const json data = {{"msgtype", "text"},         {"text", {{"content", text}}},
                       {"msgId", "roads-m" + n},    {"senderId", "$:u9"},
                       {"senderStaffId", "staff9"}, {"senderNick", "Cai"},
                       {"conversationType", "1"},   {"conversationId", "cidRoads"},
                       {"robotCode", "robot-x"},    {"sessionWebhook", api.session_webhook(webhook)}};
    stream_.push_text(json{{"specVersion", "1.0"},
                           {"type", "CALLBACK"},
                           {"headers", {{"messageId", "roads-f" + n}, {"topic", "/v1.0/im/bot/messages/get"}}},
                           {"data", data.dump()}}
                          .dump());
  }
  std::vector<std::string> shown() override { return dingtalk_shown_texts(api); }
  std::string everything() override {
    std::string all;
    for (const auto& r : api.requests())
      if (r.path.rfind("/v1.0/card/", 0) == 0 || r.path == "/robot/sendBySession") all += r.body + "\n";
    return all;
  }
  std::size_t webhook_posts() { return api.requests("POST", "/robot/sendBySession").size(); }
  // The texts posted through the session webhook of session `webhook`, in order.
  std::vector<std::string> posts_through(const std::string& webhook) {
    std::vector<std::string> out;
    for (const auto& r : api.requests("POST", "/robot/sendBySession"))
      if (r.query == "session=" + webhook) out.push_back(r.body);
    return out;
  }
  // Switched off and on from the Channels page, its stream connected anew.
  void switch_off_and_on(ServerLives& lives) {
    connections_ = static_cast<int>(stream_.targets().size());
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "dingtalk", false));
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "dingtalk", true));
    ASSERT_TRUE(stream_.wait_for_connections(connections_ + 1)) << "the DingTalk channel did not come back";
  }
  // The turn cards made for the chat, and those finished (or closed as failed), by their ids.
  std::set<std::string> turn_cards() { return card_ids("POST", false); }
  std::set<std::string> finished_cards() { return card_ids("PUT", true); }
  // Every content a card was given (streamed or finished), in order.
  std::vector<std::string> card_contents() {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) {
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      if (r.path == "/v1.0/card/streaming")
        out.push_back(body.value("content", ""));
      else if (r.method == "PUT" && r.path == "/v1.0/card/instances")
        out.push_back(body.value(json::json_pointer("/cardData/cardParamMap/msgContent"), std::string()));
    }
    return out;
  }

  tarvo::test::DingtalkOpenApiFixture api;

 private:
  std::set<std::string> card_ids(const char* method, bool finished) {
    std::set<std::string> ids;
    for (const auto& r : api.requests(method, "/v1.0/card/instances")) {
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      const std::string id = body.value("outTrackId", "");
      const std::string flow =
          body.value(json::json_pointer("/cardData/cardParamMap/flowStatus"), std::string());
      if (id.rfind("card_run_", 0) == 0 && (!finished || flow == "3" || flow == "5")) ids.insert(id);
    }
    return ids;
  }
  tarvo::test::DingtalkStreamFixture stream_;
  int written_ = 0;
  int connections_ = 0;
};

constexpr std::int64_t kTelegramUser = 4242;

class TelegramRoadChat final : public RoadChat {
 public:
  const char* name() const override { return "telegram"; }
  void set_down(bool down) override { bot.set_reachable(!down); }
  bool answers_busy() const override { return true; }
  void start(ServerLives& lives) override {
    lives.extra_env = {{"TARVO_TELEGRAM_API_BASE_URL", bot.base_url()}};
    lives.start();
    lives.sign_in();
    ASSERT_NO_FATAL_FAILURE(set_up_telegram_chat(lives, bot, kTelegramUser));
  }
  void write(const std::string& text) override { bot.push_text(kTelegramUser, text); }
  std::vector<std::string> shown() override { return bot.chat_texts(kTelegramUser); }
  // The sendMessage calls to the chat holding `text`, answered or not.
  std::size_t sends_of(const std::string& text) override {
    std::size_t n = 0;
    for (const auto& b : bot.bodies("sendMessage"))
      n += b.value("chat_id", std::int64_t{0}) == kTelegramUser &&
           b.value("text", "").find(text) != std::string::npos;
    return n;
  }

  tarvo::test::TelegramBotFixture bot;
};

constexpr const char* kWaChat = "15550002@s.whatsapp.net";
constexpr const char* kWaSender = "+1 555 0002";

class WhatsappRoadChat final : public RoadChat {
 public:
  WhatsappRoadChat() : service{tarvo::test::make_test_certificates(tls_.path()), {}} {}
  const char* name() const override { return "whatsapp"; }
  void set_down(bool down) override {
    service.set_down(down);
    if (down) service.drop_connection();
  }
  bool answers_busy() const override { return true; }
  void start(ServerLives& lives) override {
    lives.extra_env = {{"TARVO_WHATSAPP_BASE_URL", service.url()},
                       {"TARVO_WHATSAPP_CA_FILE", tarvo::test::trusted_test_ca().string()}};
    lives.start();
    lives.sign_in();
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const fs::path config = conversations->parent_path() / "channels" / "whatsapp" / "config.json";
    wa::WhatsAppChannelConfig stored;
    stored.jid = "15550002222@s.whatsapp.net";
    stored.push_name = "Fixture";
    stored.paired_at = "2024-01-02T03:04:05+00:00";
    ASSERT_TRUE(wa::save_whatsapp_channel_config(config, stored));
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", true));
    ASSERT_NO_FATAL_FAILURE(admit_whatsapp_sender_after_pairing(config, stored.paired_at, kWaSender));
  }
  void write(const std::string& text) override { (void)write_message(text); }
  // The chat's new message, by its id.
  std::string write_message(const std::string& text) { return write_content({{"kind", "text"}, {"text", text}}); }
  // The chat's new message of any kind (the service's message object), by its id.
  std::string write_content(const json& content) {
    const std::string id = "wa-roads-" + std::to_string(++written_);
    const json frame{{"type", "message"},
                     {"info",
                      {{"id", id}, {"chat", kWaChat}, {"sender", kWaChat}, {"pushName", "Ann"}, {"timestamp", 1}}},
                     {"message", content}};
    EXPECT_TRUE(tarvo::test::wait_until([&] { return service.push(frame.dump()); }, 60s))
        << "the WhatsApp client never connected";
    return id;
  }
  std::vector<std::string> shown() override { return service.chat_texts(kWaChat); }
  // The send commands to the chat holding `text` that the service read whole.
  std::size_t sends_of(const std::string& text) override {
    std::size_t n = 0;
    for (const auto& frame : service.frames()) {
      const auto j = json::parse(frame, nullptr, false);
      n += j.is_object() && j.value("type", "") == "send" && j.value("to", "") == kWaChat &&
           j.value(json::json_pointer("/message/text"), std::string()).find(text) != std::string::npos;
    }
    return n;
  }
  // The placeholder shows until the answer ends: the first piece waits in it.
  bool answer_begun(const std::string& marker) override {
    return RoadChat::answer_begun(marker) || count_holding(shown(), wa::kPlaceholderText) >= 1;
  }
  // Started again on the same data, its client connected anew.
  void restart(ServerLives& lives) {
    const int connections = service.connections();
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(tarvo::test::wait_until([&] { return service.connections() > connections; }, 60s))
        << "the WhatsApp channel was not restored";
  }
  // The reactions the client sent to message `id`.
  std::vector<std::string> reactions_to(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& frame : service.frames()) {
      const auto j = json::parse(frame, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "send" || !j.contains("message")) continue;
      const auto& m = j["message"];
      if (m.is_object() && m.value("kind", "") == "reaction" &&
          m.value(json::json_pointer("/key/id"), std::string()) == id)
        out.push_back(m.value("text", ""));
    }
    return out;
  }

 private:
  tarvo::testing::TempDir tls_;

 public:
  tarvo::test::WaServiceFixture service;

 private:
  int written_ = 0;
};

class WechatRoadChat final : public RoadChat {
 public:
  const char* name() const override { return "wechat"; }
  void set_down(bool down) override { chat.ilink_.set_down(down); }
  bool answers_busy() const override { return false; }
  void start(ServerLives& lives) override {
    lives.extra_env = chat.env();
    lives.start();
    lives.sign_in();
    ASSERT_NO_FATAL_FAILURE(chat.log_in(lives));
  }
  void write(const std::string& text) override { (void)chat.write(text); }
  std::vector<std::string> shown() override { return chat.texts(); }
  // The sendmessage calls holding `text`, taken or not.
  std::size_t sends_of(const std::string& text) override {
    std::size_t n = 0;
    for (const auto& r : chat.ilink_.requests_to("/ilink/bot/sendmessage")) n += r.body.find(text) != std::string::npos;
    return n;
  }

  WechatProgramChat chat;
};

class WecomRoadChat final : public RoadChat {
 public:
  WecomRoadChat() { wecom.set_auto_ack(true); }
  const char* name() const override { return "wecom"; }
  void set_down(bool down) override {
    wecom.set_down(down);
    if (down) wecom.drop();
  }
  bool answers_busy() const override { return false; }
  void start(ServerLives& lives) override {
    lives.extra_env = {{"TARVO_WECOM_AIBOT_BASE_URL", wecom.url()}};
    lives.start();
    lives.sign_in();
    auto saved = lives.call(net::HttpMethod::post, "/channels/wecom/config", json{{"botId", "b1"}, {"secret", "s"}}.dump());
    ASSERT_EQ(saved.status(), 200) << saved.text();
    ASSERT_TRUE(wecom.wait_for_cmd("aibot_subscribe", 1)) << "the WeCom channel never subscribed";
  }
  void write(const std::string& text) override {
    ++written_;
    wecom.push_message_callback("cb-" + std::to_string(written_),
                                tarvo::test::wecom_callback_body("msg-" + std::to_string(written_), "u1", "text",
                                                                 {{"content", text}}));
  }
  // Every reply and active message the platform took, as its markdown.
  std::vector<std::string> shown() override {
    std::vector<std::string> out;
    for (const auto& r : replies())
      if (!r.refused) out.push_back(content_of(r));
    return out;
  }
  std::size_t sends_of(const std::string& text) override {
    std::size_t n = 0;
    for (const auto& r : replies()) n += content_of(r).find(text) != std::string::npos;
    return n;
  }
  tarvo::test::WecomAibotFixture wecom;

 private:
  std::vector<tarvo::test::WecomAibotFixture::Received> replies() const {
    std::vector<tarvo::test::WecomAibotFixture::Received> out;
    for (const char* cmd : {"aibot_respond_msg", "aibot_send_msg"})
      for (auto& r : wecom.received_with_cmd(cmd)) out.push_back(std::move(r));
    return out;
  }
  static std::string content_of(const tarvo::test::WecomAibotFixture::Received& r) {
    return r.frame.is_object() ? r.frame.value(json::json_pointer("/body/markdown/content"), std::string()) : "";
  }
  int written_ = 0;
};

// Every platform's chat, made afresh for each row.
struct PlatformRow {
  const char* what;
  std::function<std::unique_ptr<RoadChat>()> make;
};
std::vector<PlatformRow> platform_rows() {
  return {
      {"feishu", [] { return std::unique_ptr<RoadChat>(std::make_unique<FeishuRoadChat>()); }},
      {"dingtalk", [] { return std::unique_ptr<RoadChat>(std::make_unique<DingtalkRoadChat>()); }},
      {"telegram", [] { return std::unique_ptr<RoadChat>(std::make_unique<TelegramRoadChat>()); }},
      {"whatsapp", [] { return std::unique_ptr<RoadChat>(std::make_unique<WhatsappRoadChat>()); }},
  };
}

// The chat was never told of a failure, a restart or a lost channel.
void expect_no_failure_notice(RoadChat& chat) {
  const auto shown = chat.shown();
  for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice, kImTurnFailedNotice})
    EXPECT_EQ(count_holding(shown, notice), 0u) << notice << ": " << chat.dump();
}

using ImQueuedTurnAnsweredOnce = tarvo::testing::FreshHomeTest;

// On every platform, a first message and one that arrives while its answer runs: the first is answered once;
// the second is answered once by the turn drained behind it (after at most the acknowledgement that it
// waits), or, where the platform answers busy, told busy once and never run. Nothing comes twice, nothing
// stays queued.
TEST_F(ImQueuedTurnAnsweredOnce, EveryPlatformAnswersTheRunningAndTheWaitingMessageOnceEach) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const PlatformRow& row : platform_rows()) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RoadChat> chat = row.make();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string first = "soak-q" + std::to_string(n) + "-0";
    const std::string second = "soak-q" + std::to_string(n) + "-1";
    const std::string alone = "soak-q" + std::to_string(n) + "-2";
    ++n;

    // A first message alone: answered once.
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + alone);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the first message never reached the model";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat->shown(), alone, kEchoEndWord) >= 1; }, 60s))
        << "the first message was not answered: " << chat->dump();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));

    // A message while the next answer runs.
    hold_answer_after_first_piece(cloud, first, kEchoEndWord);
    const std::size_t before = cloud.gateway_bodies().size();
    chat->write("please answer " + first);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > before; }, 60s))
        << "the running message never reached the model";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(first); }, 30s))
        << "the running answer never streamed: " << chat->everything();
    chat->write("please answer " + second);
    if (chat->answers_busy()) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat->shown(), kImBusyNotice) >= 1; }, 30s))
          << "the waiting message was not told busy: " << chat->dump();
    } else {
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return all_pending_file_items(*conversations).size() == 2; }, 30s))
          << "the waiting message is not queued: " << json(all_pending_file_items(*conversations)).dump();
    }
    cloud.control("gateway-release", json::object());
    ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat->shown(), first, kEchoEndWord) >= 1; }, 60s))
        << "the running message was not answered: " << chat->dump();
    if (!chat->answers_busy()) {
      ASSERT_TRUE(
          tarvo::test::wait_until([&] { return count_holding(chat->shown(), second, kEchoEndWord) >= 1; }, 60s))
          << "the waiting message was not answered: " << chat->dump();
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    // A second answer comes a moment after the first, if at all.
    std::this_thread::sleep_for(1500ms);

    const auto shown = chat->shown();
    EXPECT_EQ(count_holding(shown, alone), 1u) << chat->dump();
    EXPECT_EQ(count_holding(shown, first), 1u) << "the running message's answer came twice: " << chat->dump();
    if (chat->answers_busy()) {
      EXPECT_EQ(count_holding(shown, kImBusyNotice), 1u) << chat->dump();
      EXPECT_EQ(count_holding(shown, second), 0u) << "a message told busy was answered: " << chat->dump();
      EXPECT_FALSE(model_asked_with(cloud, second)) << "a message told busy was run";
    } else {
      EXPECT_EQ(count_holding(shown, second), 1u) << "the waiting message's answer came twice: " << chat->dump();
      EXPECT_EQ(count_holding(shown, kImBusyNotice), 0u) << chat->dump();
      EXPECT_LE(count_holding(shown, kImQueuedNotice), 1u) << chat->dump();
    }
    expect_no_failure_notice(*chat);
    lives.kill();
  }
}

// A Telegram answer whose final edit of its preview waits out 429s when the channel is switched off and on
// from the Channels page: the turn loses its channel with its whole answer streamed, and the notice that
// ends its preview is that answer. The preview shows the answer once, never twice in a row (the connector's
// own final edit and the notice meet in one preview).
TEST_F(ImQueuedTurnAnsweredOnce, ATelegramAnswerWaitingOutA429AcrossAChannelSwitchShowsOnce) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  TelegramRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-s0-0";
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), "piece " + marker) >= 1; }, 30s))
      << "no preview: " << chat.dump();

  // The channel is switched off and on while the answer waits; the rest of it streams after, its edits
  // waiting out a storm of 429s.
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", false));
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", true));
  for (int i = 0; i < 2; ++i) {
    chat.bot.script("editMessageText", tarvo::test::TelegramFault::rate_limited(1));
    chat.bot.script("sendMessage", tarvo::test::TelegramFault::rate_limited(1));
  }
  cloud.control("gateway-release", json::object());
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), marker, kEchoEndWord) >= 1; }, 30s))
      << "the answer never showed: " << chat.dump();
  // The last retries land a moment after the item settles.
  std::this_thread::sleep_for(3s);
  const auto shown = chat.shown();
  std::size_t ends = 0;
  for (const auto& text : shown)
    for (std::size_t at = text.find(kEchoEndWord); at != std::string::npos; at = text.find(kEchoEndWord, at + 1))
      ++ends;
  EXPECT_EQ(ends + count_holding(shown, kImChannelLeftNotice), 1u)
      << "the answer shows twice, or beside a notice: " << chat.dump();
  EXPECT_EQ(count_holding(shown, "piece " + marker) - count_holding(shown, marker, kEchoEndWord), 0u)
      << "the preview stays as it streamed: " << chat.dump();
  EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 0u) << chat.dump();
  lives.kill();
}

// How a switch test's row runs: where the channel is switched off and on, and whether the server is killed
// once the switched turn has handed its message over.
struct SwitchRow {
  const char* what;
  bool switched_before_first_piece;
  bool killed_after_the_turn = false;
};

// A chat whose channel is switched off and on while an answer streams into its card (or before any text
// reached it), a second message written meanwhile, and, where the row says so, the server killed as the
// switched turn ends and started again: the answer reaches the chat whole, once (or the chat is told the
// channel left); the later message is answered once (or told so where the kill cut its turn off); every
// card made is finished, none holds only a tail, and none starts from another turn. `card_before_text`:
// the platform's card is made before the answer's first text reaches it.
template <typename Chat>
void answer_across_a_switch(LoopbackCloudProgram& cloud, const SwitchRow& row, const std::string& marker,
                            const std::string& later, bool card_before_text) {
  SCOPED_TRACE(row.what);
  Chat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord, row.switched_before_first_piece);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  if (!row.switched_before_first_piece) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answer_begun(marker); }, 30s))
        << "the card never streamed: " << chat.everything();
  } else if (card_before_text) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !chat.turn_cards().empty(); }, 30s))
        << "the turn's card was never made: " << chat.everything();
  }

  ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
  // The channel that runs now follows the chat, so the rest of the switched answer reaches its forwarding.
  chat.write("please answer " + later);
  // The message is on the running channel before the held answer goes on.
  std::this_thread::sleep_for(1s);
  cloud.control("gateway-release", json::object());
  if (row.killed_after_the_turn) {
    // The turn has ended and handed its message over to the channel that runs now: killed at once.
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          for (const auto& item : all_pending_file_items(*conversations))
            if (item.value(json::json_pointer(std::string("/messageMetadata/") + kImChannelLeftKey), false))
              return true;
          return false;
        },
        60s))
        << "the turn never handed its message over: " << chat.everything();
    lives.kill();
    lives.start();
    lives.sign_in();
  }

  auto dump = [&] { return chat.dump() + "\n" + chat.everything(); };
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  // The later message is answered; where the kill cut its turn off, the next start tells it so instead.
  auto later_outcomes = [&] {
    const auto now = chat.shown();
    return count_holding(now, later, kEchoEndWord) + count_holding(now, kImInterruptedNotice);
  };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return later_outcomes() >= 1; }, 30s))
      << "the later message was never answered: " << dump();
  // A card finished twice, or a tail sent after the turn settled, has time to show.
  std::this_thread::sleep_for(2s);
  const auto shown = chat.shown();
  EXPECT_EQ(
      count_holding(shown, "whole " + marker, kEchoEndWord) + count_holding(shown, kImChannelLeftNotice), 1u)
      << "the switched turn's answer is not in the chat once: " << dump();
  EXPECT_EQ(later_outcomes(), 1u) << dump();
  for (const auto& text : shown) EXPECT_FALSE(text.empty()) << "a card finished empty: " << dump();
  if (!row.killed_after_the_turn) {
    EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 0u) << dump();
  }
  for (const auto& card : chat.turn_cards())
    EXPECT_TRUE(chat.finished_cards().contains(card)) << card << " is left as it streamed: " << dump();
  // No card ever showed one turn's tail: whatever holds an answer's end holds its beginning, and nothing of
  // the earlier answer comes into the later one's card.
  for (const auto& text : chat.card_contents()) {
    if (text.find("whole " + marker) != std::string::npos) {
      EXPECT_NE(text.find("piece " + marker), std::string::npos) << "a card of a tail: " << text;
    }
    if (text.find(later) != std::string::npos) {
      EXPECT_EQ(text.find(marker), std::string::npos) << "the next card starts from another turn: " << text;
    }
  }
  lives.kill();
}

// A DingTalk answer whose card the channel made when the channel is switched off and on, and the chat writes
// again meanwhile, whether the switch came after the answer's first piece streamed into the card or before
// any text reached it: the answer reaches the chat whole, once, never as a card finished empty, left
// streaming or holding only its tail; the message behind it is answered in a card that starts with its own.
TEST_F(ImQueuedTurnAnsweredOnce, ADingtalkAnswerAcrossAChannelSwitchEndsWholeAndTheNextCardStartsClean) {
  const std::vector<SwitchRow> rows = {{"switched after the first piece streamed", false},
                                       {"switched before the first piece", true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const std::string at = "soak-d" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(
        answer_across_a_switch<DingtalkRoadChat>(cloud, rows[n], at + "-1", at + "-2", true));
  }
}

// The same on Feishu, and, in one row, the server killed as soon as the switched turn had ended: the start
// after the kill never takes a card of the tail the new channel saw for the answer.
TEST_F(ImQueuedTurnAnsweredOnce, AFeishuAnswerAcrossAChannelSwitchEndsWholeOnceAlsoThroughAKill) {
  const std::vector<SwitchRow> rows = {
      {"switched after the first piece streamed", false},
      {"switched before the first piece", true},
      {"switched after the first piece, killed as the turn ended", false, true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const std::string at = "soak-f" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(
        answer_across_a_switch<FeishuRoadChat>(cloud, rows[n], at + "-1", at + "-2", false));
  }
}

// A DingTalk chat whose cards cannot be made, so that everything it is told goes through session webhooks,
// and DingTalk hands each message a webhook of its own: a message written while another is answered, in each
// kind of turn (queued behind the running answer, the pair cut by a restart, the pair across a channel
// switch). Each message's answer or notice goes through its own message's webhook, once; none through the
// other's.
TEST_F(ImQueuedTurnAnsweredOnce, EachDingtalkReplyGoesThroughItsOwnMessagesWebhook) {
  enum class Between { Nothing, Restart, Switch };
  struct Row {
    const char* what;
    Between between;  // what comes between the second message and the first's answer going on
  };
  const std::vector<Row> rows = {{"queued behind the running answer", Between::Nothing},
                                 {"the pair cut by a restart", Between::Restart},
                                 {"the pair across a channel switch", Between::Switch}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DingtalkRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    chat.api.set_answer("POST", "/v1.0/card/instances", 500, R"({"code":"busy"})");
    chat.api.set_answer("POST", "/v1.0/card/instances/deliver", 500, R"({"code":"busy"})");
    const std::string first = "soak-h" + std::to_string(n) + "-1";
    const std::string second = "soak-h" + std::to_string(n) + "-2";
    const std::string first_hook = "hook-" + first;
    const std::string second_hook = "hook-" + second;
    ++n;
    hold_answer_after_first_piece(cloud, first, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write_through("please answer " + first, first_hook);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the first message never reached the model";
    if (row.between == Between::Switch) {
      ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
    }
    chat.write_through("please answer " + second, second_hook);
    ASSERT_TRUE(
        tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 2; }, 30s))
        << "the second message is not queued: " << json(all_pending_file_items(*conversations)).dump();
    if (row.between == Between::Restart) {
      ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    }
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    // A reply sent twice, or late, has time to show.
    std::this_thread::sleep_for(2s);

    auto dump = [&] {
      return "first's webhook: " + json(chat.posts_through(first_hook)).dump() +
             "\nsecond's webhook: " + json(chat.posts_through(second_hook)).dump() + "\nall: " + chat.dump();
    };
    struct Expect {
      const std::string& marker;
      const std::string& hook;
      const std::string& other;
    };
    for (const Expect& e : {Expect{first, first_hook, second}, Expect{second, second_hook, first}}) {
      const auto posts = chat.posts_through(e.hook);
      const std::size_t answers = count_holding(posts, e.marker, kEchoEndWord);
      std::size_t notices = 0;
      for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice, kImTurnFailedNotice})
        notices += count_holding(posts, notice);
      EXPECT_EQ(answers + notices, 1u)
          << e.marker << " is not answered or told once through its own webhook: " << dump();
      for (const auto& post : posts)
        EXPECT_EQ(post.find(e.other + " " + kEchoEndWord), std::string::npos)
            << "the other message's answer came through " << e.hook << ": " << dump();
    }
    EXPECT_EQ(count_holding(chat.posts_through(first_hook), kImQueuedNotice), 0u)
        << "the second message's acknowledgement went through the first's webhook: " << dump();
    EXPECT_EQ(count_holding(chat.posts_through("roads"), ""), 0u) << dump();
    lives.kill();
  }
}

using ImFinalRefusalSettles = tarvo::testing::FreshHomeTest;

// A DingTalk chat whose session webhook is dead (the webhook expired, the robot removed): the answer that
// goes through it is refused once and settled, and no later start tells the chat of a restart, whether the
// refusal met the turn's answer or the notice of a turn a kill cut off.
TEST_F(ImFinalRefusalSettles, ADeadDingtalkWebhookSettlesTheMessageAndNoStartTellsItAgain) {
  constexpr const char* kDeadWebhook = R"({"errcode":300001,"errmsg":"session webhook expired"})";
  struct Row {
    const char* what;
    bool killed_mid_answer;  // the refusal meets the next start's notice, not the answer
  };
  const std::vector<Row> rows = {{"the answer refused", false}, {"the restart notice refused", true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DingtalkRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-r" + std::to_string(n++) + "-0";
    // No AI card can be made: what the chat is told goes through the webhook.
    chat.api.set_answer("POST", "/v1.0/card/instances", 500, R"({"code":"busy"})");
    chat.api.set_answer("POST", "/v1.0/card/instances/deliver", 500, R"({"code":"busy"})");
    if (!row.killed_mid_answer) chat.api.set_answer("POST", "/robot/sendBySession", 200, kDeadWebhook);
    if (row.killed_mid_answer) hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the message never reached the model";
    if (row.killed_mid_answer) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
      chat.api.set_answer("POST", "/robot/sendBySession", 200, kDeadWebhook);
      ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
      cloud.control("gateway-release", json::object());
    }
    // Tried, refused, settled.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.webhook_posts() >= 1; }, 60s))
        << "nothing went to the webhook: " << chat.everything() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(chat.webhook_posts(), 1u) << "the dead webhook was tried again: " << chat.dump();

    // The next start has nothing to tell.
    ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(chat.webhook_posts(), 1u) << "a start told the chat again: " << chat.dump();
    EXPECT_TRUE(all_pending_file_items(*conversations).empty())
        << json(all_pending_file_items(*conversations)).dump();
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, kImInterruptedNotice), row.killed_mid_answer ? 1u : 0u) << chat.dump();
    lives.kill();
  }
}

using ImBusyNoticeCommitted = tarvo::testing::FreshHomeTest;

// What the next start made of a message told busy when the kill came.
enum class BusyOutcome {
  given,   // the notice is in the chat (twice at most), the message never runs
  either,  // given, or no notice and the message runs and is answered; never both, never neither
};

// A message told busy while another answer runs, the server killed at one moment of its notice. The notice's
// delivery is on file before it goes, so once it may have left the message is never run: a start that finds
// it still open (its answer unread, taken or refused) tells the chat again, which neither Telegram nor
// WhatsApp lets the program avoid (no key, no read-back: told twice rather than never). Killed before the
// record was on file, the message runs instead. Never neither, never a busy notice and an answer both.
TEST_F(ImBusyNoticeCommitted, AKillAtTheBusyNoticeLeavesItGivenOrTheMessageRunNeverNeither) {
  using Arm = std::function<void(RoadChat&)>;
  using Armed = std::function<bool(RoadChat&, const fs::path&)>;
  struct Row {
    const char* what;
    std::function<std::unique_ptr<RoadChat>()> make;
    Arm arm;             // before the message that is told busy
    Armed armed;         // the moment of the kill
    Arm after_kill;      // the platform let go
    BusyOutcome outcome;
  };
  auto telegram = [] { return std::unique_ptr<RoadChat>(std::make_unique<TelegramRoadChat>()); };
  auto whatsapp = [] { return std::unique_ptr<RoadChat>(std::make_unique<WhatsappRoadChat>()); };
  auto bot = [](RoadChat& chat) -> tarvo::test::TelegramBotFixture& { return static_cast<TelegramRoadChat&>(chat).bot; };
  auto service = [](RoadChat& chat) -> tarvo::test::WaServiceFixture& {
    return static_cast<WhatsappRoadChat&>(chat).service;
  };
  const Arm nothing = [](RoadChat&) {};
  const std::vector<Row> rows = {
      {"telegram: killed with the notice at the platform, its answer unread", telegram,
       [&](RoadChat& chat) { bot(chat).hold_next("sendMessage"); },
       [&](RoadChat& chat, const fs::path&) { return bot(chat).wait_held(1, 30s); },
       [&](RoadChat& chat) { bot(chat).release(); }, BusyOutcome::given},
      {"telegram: killed with the notice at the platform, its 429 unread", telegram,
       [&](RoadChat& chat) {
         bot(chat).hold_next("sendMessage");
         bot(chat).script("sendMessage", tarvo::test::TelegramFault::rate_limited(60));
       },
       [&](RoadChat& chat, const fs::path&) { return bot(chat).wait_held(1, 30s); },
       [&](RoadChat& chat) { bot(chat).release(); }, BusyOutcome::given},
      {"telegram: killed while the notice waits out a 429", telegram,
       [&](RoadChat& chat) { bot(chat).script("sendMessage", tarvo::test::TelegramFault::rate_limited(60)); },
       [&](RoadChat& chat, const fs::path&) {
         if (!tarvo::test::wait_until([&] { return chat.sends_of(kImBusyNotice) >= 1; }, 30s)) return false;
         // The 429's answer reaches the program (and its note of the send is taken back) first.
         std::this_thread::sleep_for(1s);
         return true;
       },
       nothing, BusyOutcome::given},
      {"whatsapp: killed before the notice went", whatsapp, nothing,
       [](RoadChat&, const fs::path& conversations) {
         return tarvo::test::wait_until([&] { return all_pending_file_items(conversations).size() >= 2; }, 30s);
       },
       nothing, BusyOutcome::either},
      {"whatsapp: killed between the notice's first bytes and its last", whatsapp,
       [&](RoadChat& chat) { service(chat).hold_reading_at(kImBusyNotice); },
       [&](RoadChat& chat, const fs::path&) {
         return tarvo::test::wait_until([&] { return service(chat).reading_held(); }, 30s);
       },
       [&](RoadChat& chat) { service(chat).release_reading(); }, BusyOutcome::given},
      {"whatsapp: killed with the notice at the platform", whatsapp,
       [&](RoadChat& chat) { service(chat).hold_ack_of(kImBusyNotice); },
       [&](RoadChat& chat, const fs::path&) {
         return tarvo::test::wait_until([&] { return service(chat).acks_held() >= 1; }, 30s);
       },
       [&](RoadChat& chat) { service(chat).release_acks(); }, BusyOutcome::given},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RoadChat> chat = row.make();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string running = "soak-b" + std::to_string(n) + "-0";
    const std::string busy = "soak-b" + std::to_string(n) + "-1";
    ++n;
    hold_answer_after_first_piece(cloud, running, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + running);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(running); }, 30s))
        << "the answer never began: " << chat->everything();

    row.arm(*chat);
    chat->write("please answer " + busy);
    ASSERT_TRUE(row.armed(*chat, *conversations)) << "the busy notice never left: " << chat->everything();
    lives.kill();
    row.after_kill(*chat);
    cloud.control("gateway-release", json::object());
    // What the platform had of the notice has come in.
    std::this_thread::sleep_for(500ms);
    lives.start();
    lives.sign_in();
    if (row.outcome == BusyOutcome::given) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat->shown(), kImBusyNotice) >= 1; }, 90s))
          << "the chat was never told busy: " << chat->dump();
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat->shown();
    const std::size_t told = count_holding(shown, kImBusyNotice);
    const std::size_t answered = count_holding(shown, busy, kEchoEndWord);
    EXPECT_NE(told >= 1, answered >= 1) << "told busy and answered, or neither: " << chat->dump();
    EXPECT_LE(told, 2u) << chat->dump();
    EXPECT_LE(answered, 1u) << chat->dump();
    if (row.outcome == BusyOutcome::given) {
      EXPECT_FALSE(model_asked_with(cloud, busy)) << "a message told busy was run after the start";
      EXPECT_GE(told, 1u) << chat->dump();
    }
    lives.kill();
  }
}

using ImWhatsappSwitchMidAnswer = tarvo::testing::FreshHomeTest;

// The WhatsApp channel switched off and on while an answer streams into its placeholder, and the chat
// writes again before that answer ends: the earlier reply is finished (or its chat told), never left a
// fragment; the new message gets the busy notice and nothing else (no reply, no reaction), and is not run.
TEST_F(ImWhatsappSwitchMidAnswer, TheEarlierReplyEndsAndTheNewMessageIsOnlyToldBusy) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-w0-0";
  const std::string later = "soak-w0-1";
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), wa::kPlaceholderText) >= 1; }, 30s))
      << "no placeholder: " << chat.dump();

  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", false));
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", true));
  const std::string later_id = chat.write_message("please answer " + later);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), kImBusyNotice) >= 1; }, 60s))
      << "the new message was not told busy: " << chat.dump();
  cloud.control("gateway-release", json::object());

  auto shown_count = [&](const std::string& text) { return count_holding(chat.shown(), text); };
  auto shown_with = [&](const std::string& a, const std::string& b) { return count_holding(chat.shown(), a, b); };
  auto dump = [&] { return chat.dump(); };
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  ASSERT_NO_FATAL_FAILURE(expect_told_once_without_fragment(shown_count, shown_with, marker, kEchoEndWord, dump));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shown_count(wa::kPlaceholderText), 0u) << "a placeholder stays: " << chat.dump();
  EXPECT_EQ(shown_count(kImBusyNotice), 1u) << chat.dump();
  EXPECT_EQ(shown_count("whole " + marker) + shown_count(kImChannelLeftNotice), 1u)
      << "the earlier turn's reply came twice: " << chat.dump();
  EXPECT_EQ(shown_count(later), 0u) << chat.dump();
  EXPECT_FALSE(model_asked_with(cloud, later)) << "a message told busy was run";
  EXPECT_TRUE(chat.reactions_to(later_id).empty())
      << "the new message got the earlier turn's reactions: " << json(chat.reactions_to(later_id)).dump();
  EXPECT_EQ(shown_count(kImInterruptedNotice), 0u) << "told of a restart that never was: " << chat.dump();
  EXPECT_TRUE(chat.service.foreign_edits().empty())
      << "an edit named a message the service never gave: " << json(chat.service.foreign_edits()).dump();

  // The chat's next message runs and is answered.
  ASSERT_NO_FATAL_FAILURE(expect_next_answered(
      lives, *conversations, [&] { chat.write("please answer soak-w0-2"); }, shown_with, "soak-w0-2", kEchoEndWord,
      dump));
  lives.kill();
}

// A message the client has read but not yet handed to its conversation (its file still downloading) when the
// channel is switched off: the stop hands it on, and the channel's next start answers it once. Never lost,
// never twice, never told busy or of a restart.
TEST_F(ImWhatsappSwitchMidAnswer, AMessageReadAsTheChannelStopsIsAnsweredOnceAfterTheNextStart) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  tarvo::test::HttpTestServer media;
  std::atomic<bool> let_go{false};
  media.route("GET", "/media/*", [&](const tarvo::test::TestRequest&, tarvo::test::TestExchange& exchange) {
    while (!let_go.load() && exchange.pause(20ms)) {
    }
    exchange.respond(200, "minutes of the weekly meeting\n", {{"Content-Type", "text/plain"}});
  });
  const std::string marker = "soak-w1-0";
  chat.write_content({{"kind", "document"},
                      {"url", media.url("/media/minutes.txt")},
                      {"mimetype", "text/plain"},
                      {"fileName", "minutes.txt"},
                      {"caption", "please answer " + marker}});
  ASSERT_TRUE(media.wait_for_requests([](const auto& requests) { return !requests.empty(); }, 30s))
      << "the client never fetched the message's file";

  // Switched off while the message is between the client and its conversation; the file comes once the
  // client has ended.
  std::thread off([&] { set_channel_enabled(lives, "whatsapp", false); });
  const int connections = chat.service.connections();
  std::this_thread::sleep_for(1s);
  let_go.store(true);
  off.join();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_FALSE(model_asked_with(cloud, marker)) << "the message ran on the channel that stopped";
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", true));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.connections() > connections; }, 30s));

  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), marker, kEchoEndWord) >= 1; }, 60s))
      << "the message read as the channel stopped was never answered: " << chat.dump() << "\n" << log_tail(lives);
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1500ms);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << "answered twice: " << chat.dump();
  for (const char* notice : {kImBusyNotice, kImInterruptedNotice, kImChannelLeftNotice, kImTurnFailedNotice})
    EXPECT_EQ(count_holding(shown, notice), 0u) << notice << ": " << chat.dump();
  EXPECT_EQ(count_holding(shown, wa::kPlaceholderText), 0u) << "a placeholder stays: " << chat.dump();
  lives.kill();
}

using ImAnswerClasses = tarvo::testing::FreshHomeTest;

// Completes, in the pending.json files, every answer's delivery record still open as the platform's answer
// would have: what a kill between that record's completion and its message leaving the file leaves.
void mark_open_answers_taken(const fs::path& conversations) {
  const std::string key = connector::im::shared::delivery_note_key(connector::im::shared::DeliveryKind::Text);
  int marked = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(conversations, ec)) {
    const fs::path file = entry.path() / "pending.json";
    auto document = json::parse(tarvo::testing::read_text_file(file), nullptr, false);
    if (!document.is_object() || !document.contains("items")) continue;
    for (auto& item : document["items"]) {
      const json::json_pointer state("/messageMetadata/" + key + "/state");
      if (!item.contains(state) || item.at(state) != "open") continue;
      item[state] = "taken";
      ++marked;
    }
    tarvo::testing::write_text_file(file, document.dump(2));
  }
  ASSERT_GT(marked, 0) << "no answer's record was open on file";
}

// A DingTalk chat told everything through its session webhook (no card can be made), the webhook answering
// 200 with a busy errcode before it takes the answer: the answer is posted again after a back-off and reaches
// the chat once; a final errcode settles the message at once and no start tells it again.
TEST_F(ImAnswerClasses, ADingtalkWebhookBusyInsideA2xxIsTriedAgainAndTheAnswerGoesOnce) {
  struct Row {
    const char* what;
    std::vector<std::string> refusals;  // what the webhook answers (status 200) before it takes posts
    bool answered;
  };
  const std::string too_fast = R"({"errcode":130101,"errmsg":"send too fast"})";
  const std::string busy = R"({"errcode":-1,"errmsg":"系统繁忙"})";
  const std::vector<Row> rows = {{"send too fast once", {too_fast}, true},
                                 {"system busy twice", {busy, busy}, true},
                                 {"the webhook expired", {R"({"errcode":300001,"errmsg":"expired"})"}, false}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DingtalkRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    chat.api.set_answer("POST", "/v1.0/card/instances", 500, R"({"code":"busy"})");
    chat.api.set_answer("POST", "/v1.0/card/instances/deliver", 500, R"({"code":"busy"})");
    for (const auto& refusal : row.refusals) chat.api.answer_next("POST", "/robot/sendBySession", 200, refusal);
    const std::string marker = "soak-c" + std::to_string(n++) + "-0";
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.webhook_posts() > row.refusals.size() - !row.answered; },
                                        60s))
        << "the answer was not posted again: " << chat.dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    std::this_thread::sleep_for(2s);
    // The posts the webhook took: those after the refused ones.
    const auto posts = chat.posts_through("roads");
    std::vector<std::string> taken;
    if (posts.size() > row.refusals.size()) taken.assign(posts.begin() + row.refusals.size(), posts.end());
    if (row.answered) {
      EXPECT_EQ(count_holding(taken, marker, kEchoEndWord), 1u) << json(posts).dump();
      EXPECT_EQ(taken.size(), 1u) << "more than the answer was taken: " << json(posts).dump();
    } else {
      EXPECT_EQ(posts.size(), 1u) << "a final refusal was tried again: " << json(posts).dump();
    }
    for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice, kImTurnFailedNotice})
      EXPECT_EQ(count_holding(posts, notice), 0u) << notice << ": " << json(posts).dump();
    EXPECT_TRUE(all_pending_file_items(*conversations).empty());
    lives.kill();
  }
}

// A message's answer cut by a kill at each moment of its send, on each platform: before its card (or
// preview) shows, while it streams, once the platform has the send's last byte and will take it, and once it
// has the last byte but refuses it (a 429, a busy errcode inside a 200) with the answer unread; for an answer
// sent as a message of its own (a DingTalk webhook post, WeChat, WeCom) also once its record was completed
// and before its message left the file (nothing more is told), and before the send with the next start's own
// notice cut again at the platform (told again where the platform offers no key). Whatever the moment, the
// next start leaves the chat answered or told, never silent: a send whose answer was never read counts as
// not told (told twice at worst, never nowhere), and nothing stays queued.
TEST_F(ImAnswerClasses, AKillAtEachMomentOfAnAnswersSendLeavesTheChatAnsweredOrTold) {
  using Arm = std::function<void(RoadChat&, const std::string&)>;
  using Armed = std::function<bool(RoadChat&, const std::string&)>;
  struct Row {
    const char* what;
    std::function<std::unique_ptr<RoadChat>()> make;
    bool first_piece_held;  // the model holds back the whole answer (else all but its first piece)
    Arm arm;                // before the message is written
    Armed armed;            // the moment of the kill
    Arm after_kill;         // the platform lets go of what it held
    bool told;              // the next start must tell the chat (nothing it can take for an answer went)
    bool released = false;  // the model ends the answer before the moment (its send is what is held)
    std::size_t refused = 0;  // posts the platform recorded and refused (shown by the stand-in all the same)
    // The kill came once the platform's answer was read and its record completed, before the message left the
    // file: what is on file then is the taken record (the next start tells nothing).
    bool marked_taken = false;
    // The next start's own send is cut the same way: held at the platform by `recovery`, then killed; the start
    // after tells the chat again where the platform offers no key (so at most `most_told` notices).
    Arm recovery = nullptr;
    Armed recovery_held = nullptr;
    std::size_t most_told = 1;
  };
  auto telegram = [] { return std::unique_ptr<RoadChat>(std::make_unique<TelegramRoadChat>()); };
  auto dingtalk = [] { return std::unique_ptr<RoadChat>(std::make_unique<DingtalkRoadChat>()); };
  auto bot = [](RoadChat& chat) -> tarvo::test::TelegramBotFixture& { return static_cast<TelegramRoadChat&>(chat).bot; };
  auto api = [](RoadChat& chat) -> tarvo::test::DingtalkOpenApiFixture& {
    return static_cast<DingtalkRoadChat&>(chat).api;
  };
  // DingTalk makes no card: the answer goes as a post of its own through the message's session webhook.
  auto no_cards = [&](RoadChat& chat) {
    api(chat).set_answer("POST", "/v1.0/card/instances", 500, R"({"code":"busy"})");
    api(chat).set_answer("POST", "/v1.0/card/instances/deliver", 500, R"({"code":"busy"})");
  };
  const Arm nothing = [](RoadChat&, const std::string&) {};
  const Armed begun = [](RoadChat& chat, const std::string& marker) {
    return tarvo::test::wait_until([&] { return chat.answer_begun(marker); }, 30s);
  };
  // The model was asked; nothing of the answer is out.
  const Armed asked = [](RoadChat&, const std::string&) {
    std::this_thread::sleep_for(300ms);
    return true;
  };
  const std::string too_fast = R"({"errcode":130101,"errmsg":"send too fast"})";
  // WeChat's sends carry no key and its answer no id, WeCom's neither: a send the platform took whose answer a
  // kill cut is told again (twice rather than never), one whose answer was read and marked is not.
  auto wechat = [] { return std::unique_ptr<RoadChat>(std::make_unique<WechatRoadChat>()); };
  auto wecom = [] { return std::unique_ptr<RoadChat>(std::make_unique<WecomRoadChat>()); };
  auto ilink = [](RoadChat& chat) -> tarvo::test::IlinkFixture& { return static_cast<WechatRoadChat&>(chat).chat.ilink_; };
  auto aibot = [](RoadChat& chat) -> tarvo::test::WecomAibotFixture& { return static_cast<WecomRoadChat&>(chat).wecom; };
  const Arm hold_wechat = [&](RoadChat& chat, const std::string&) { ilink(chat).hold_sends(); };
  const Armed wechat_held = [&](RoadChat& chat, const std::string&) {
    const std::size_t before = ilink(chat).sends_held();
    return tarvo::test::wait_until([&] { return ilink(chat).sends_held() > before; }, 60s);
  };
  const Arm release_wechat = [&](RoadChat& chat, const std::string&) { ilink(chat).release_sends(); };
  // WeCom: the platform takes the reply and its acknowledgement never comes.
  const Arm hold_wecom = [&](RoadChat& chat, const std::string&) { aibot(chat).set_auto_ack(false); };
  const Armed wecom_held = [&](RoadChat& chat, const std::string&) {
    const std::size_t before = chat.sends_of("");
    return tarvo::test::wait_until([&] { return chat.sends_of("") > before; }, 60s);
  };
  const Armed wecom_answer_held = [&](RoadChat& chat, const std::string& marker) {
    return tarvo::test::wait_until([&] { return chat.sends_of(marker) > 0; }, 60s);
  };
  const Arm release_wecom = [&](RoadChat& chat, const std::string&) { aibot(chat).set_auto_ack(true); };
  Row wechat_taken{"wechat: the answer taken, before its message left the file", wechat, true, hold_wechat,
                   wechat_held, release_wechat, false, true};
  wechat_taken.marked_taken = true;
  Row wechat_recovery{"wechat: before the send, then during the next start's recovery", wechat, true, nothing, asked,
                      release_wechat, true};
  wechat_recovery.recovery = hold_wechat;
  wechat_recovery.recovery_held = wechat_held;
  wechat_recovery.most_told = 2;
  Row wecom_taken{"wecom: the answer taken, before its message left the file", wecom, true, hold_wecom,
                  wecom_answer_held, release_wecom, false, true};
  wecom_taken.marked_taken = true;
  Row wecom_recovery{"wecom: before the send, then during the next start's recovery", wecom, true, nothing, asked,
                     release_wecom, true};
  wecom_recovery.recovery = hold_wecom;
  wecom_recovery.recovery_held = wecom_held;
  wecom_recovery.most_told = 2;
  Row dingtalk_taken{"dingtalk: the answer's post taken, before its message left the file", dingtalk, true,
                     [&](RoadChat& chat, const std::string& marker) {
                       no_cards(chat);
                       api(chat).hold("POST", "/robot/sendBySession", "whole " + marker);
                     },
                     [&](RoadChat& chat, const std::string&) { return api(chat).wait_held(1, 60s); },
                     [&](RoadChat& chat, const std::string&) { api(chat).release(); }, false, true};
  dingtalk_taken.marked_taken = true;
  const std::vector<Row> rows = {
      dingtalk_taken,
      {"wechat: before the send", wechat, true, nothing, asked, nothing, true},
      {"wechat: the answer at the platform, its answer unread", wechat, true, hold_wechat, wechat_held,
       release_wechat, true, true},
      wechat_taken,
      wechat_recovery,
      {"wecom: before the send", wecom, true, nothing, asked, nothing, true},
      {"wecom: the answer at the platform, its acknowledgement unread", wecom, true, hold_wecom, wecom_answer_held,
       release_wecom, true, true},
      wecom_taken,
      wecom_recovery,
      {"telegram: before the preview", telegram, true, nothing, asked, nothing, true},
      {"telegram: mid-preview", telegram, false, nothing, begun, nothing, true},
      {"telegram: the preview's last byte at the platform, taken", telegram, false,
       [&](RoadChat& chat, const std::string&) { bot(chat).hold_next("sendMessage"); },
       [&](RoadChat& chat, const std::string&) { return bot(chat).wait_held(1, 30s); },
       [&](RoadChat& chat, const std::string&) { bot(chat).release(); }, false},
      {"telegram: the preview's last byte at the platform, refused 429 unread", telegram, false,
       [&](RoadChat& chat, const std::string&) {
         bot(chat).hold_next("sendMessage");
         bot(chat).script("sendMessage", tarvo::test::TelegramFault::rate_limited(1));
       },
       [&](RoadChat& chat, const std::string&) { return bot(chat).wait_held(1, 30s); },
       [&](RoadChat& chat, const std::string&) { bot(chat).release(); }, true},
      {"dingtalk: before the card", dingtalk, true, nothing, asked, nothing, true},
      {"dingtalk: mid-card", dingtalk, false, nothing, begun, nothing, true},
      {"dingtalk: the answer's last byte at the platform, taken", dingtalk, true,
       [&](RoadChat& chat, const std::string& marker) {
         no_cards(chat);
         api(chat).hold("POST", "/robot/sendBySession", "whole " + marker);
       },
       [&](RoadChat& chat, const std::string&) { return api(chat).wait_held(1, 60s); },
       [&](RoadChat& chat, const std::string&) { api(chat).release(); }, false, true},
      {"dingtalk: the answer's last byte at the platform, refused send-too-fast unread", dingtalk, true,
       [&](RoadChat& chat, const std::string& marker) {
         no_cards(chat);
         api(chat).hold("POST", "/robot/sendBySession", "whole " + marker);
         api(chat).answer_next("POST", "/robot/sendBySession", 200, too_fast);
       },
       [&](RoadChat& chat, const std::string&) { return api(chat).wait_held(1, 60s); },
       [&](RoadChat& chat, const std::string&) { api(chat).release(); }, true, true, 1},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RoadChat> chat = row.make();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-m" + std::to_string(n++) + "-0";
    // The answer is whole once released: the rows that hold the platform release the model at once.
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord, row.first_piece_held);
    row.arm(*chat, marker);
    const std::size_t asked_before = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked_before; }, 60s))
        << "the message never reached the model";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
    if (row.released) cloud.control("gateway-release", json::object());
    ASSERT_TRUE(row.armed(*chat, marker)) << "the moment never came: " << chat->everything() << "\n"
                                          << log_tail(lives);
    lives.kill();
    row.after_kill(*chat, marker);
    // A release is a permit the next held answer would take: one only for the answer the kill left held.
    if (!row.released) cloud.control("gateway-release", json::object());
    if (row.marked_taken) {
      ASSERT_NO_FATAL_FAILURE(mark_open_answers_taken(*conversations));
    }
    const std::size_t refused_posts = row.refused;
    if (row.recovery) {
      row.recovery(*chat, marker);
      lives.start();
      lives.sign_in();
      ASSERT_TRUE(row.recovery_held(*chat, marker)) << "the next start sent nothing: " << chat->dump() << "\n"
                                                    << log_tail(lives);
      lives.kill();
      row.after_kill(*chat, marker);
    }
    lives.start();
    lives.sign_in();
    auto told_or_answered = [&] {
      const auto shown = chat->shown();
      return count_holding(shown, kImInterruptedNotice) + count_holding(shown, marker, kEchoEndWord);
    };
    ASSERT_TRUE(tarvo::test::wait_until([&] { return told_or_answered() > refused_posts; }, 90s))
        << "the chat was told nothing after the start: " << chat->dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat->shown();
    if (row.told) {
      EXPECT_GE(count_holding(shown, kImInterruptedNotice), 1u) << "not told: " << chat->dump();
    }
    if (row.marked_taken) {
      EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 0u) << "told beside its answer: " << chat->dump();
      EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << chat->dump();
    }
    EXPECT_LE(count_holding(shown, kImInterruptedNotice), row.most_told) << chat->dump();
    EXPECT_LE(count_holding(shown, marker, kEchoEndWord), 1u + refused_posts) << "answered twice: " << chat->dump();
    lives.kill();
  }
}

// A WeChat answer refused busy or too fast inside a 200 for longer than one send's tries: the server keeps
// running, so no start comes to settle it; once the platform takes sends again the answer reaches the chat
// once, without a restart, no notice beside it, the message never run again and nothing left on file.
TEST_F(ImAnswerClasses, AWechatAnswerRefusedBusyInsideA200GoesOnceTheStormEndsWithoutARestart) {
  struct Row {
    const char* what;
    std::vector<std::string> refusals;  // what sendmessage answers (status 200) before it takes sends
  };
  const std::string busy = R"({"ret":-1,"errmsg":"system busy"})";
  const std::string too_fast = R"({"ret":0,"errcode":45009,"errmsg":"freq limit"})";
  const std::vector<Row> rows = {
      {"system busy, then too fast, past one send's tries", {busy, too_fast, busy, too_fast, busy}},
      {"too fast through two sends' tries", {too_fast, too_fast, too_fast, too_fast, too_fast, too_fast, too_fast}},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WechatRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    for (const auto& refusal : row.refusals) chat.chat.ilink_.push_send_reply(200, refusal);
    const std::string marker = "soak-x" + std::to_string(n++) + "-0";
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), marker, kEchoEndWord) >= 1; }, 90s))
        << "the answer never went once the platform took sends: " << json(chat.shown()).dump() << "\n"
        << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(1500ms);
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << "answered twice: " << json(shown).dump();
    for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice, kImTurnFailedNotice})
      EXPECT_EQ(count_holding(shown, notice), 0u) << notice << ": " << json(shown).dump();
    std::size_t runs = 0;
    const auto bodies = cloud.gateway_bodies();
    for (std::size_t i = asked; i < bodies.size(); ++i) runs += bodies[i].dump().find(marker) != std::string::npos;
    EXPECT_EQ(runs, 1u) << "the message was run again";
    EXPECT_TRUE(all_pending_file_items(*conversations).empty());
    lives.kill();
  }
}

// A WeChat or WeCom answer whose send failed on the network after the platform read it may stand in the
// chat, and nothing says whether it does (no key, no read-back): the chat is told once, the answer never sent a
// second time. One the platform refused (its status said no) shows nothing and goes again while the server
// runs. Each ends without a restart, the message run once and nothing left on file.
TEST_F(ImAnswerClasses, AWechatOrWecomAnswerLostOnTheNetworkIsToldNeverSentTwiceAndARefusedOneGoesAgain) {
  enum class Fault { WechatTakenThenClosed, WechatServerFailure, WecomDroppedBeforeItsAcknowledgement };
  struct Row {
    const char* what;
    Fault fault;
    bool told;  // a notice told once beside the answer (the turn's failure, or its channel's leaving)
  };
  const std::vector<Row> rows = {
      {"wechat: the connection closes after the platform took the answer", Fault::WechatTakenThenClosed,
       true},
      {"wechat: a 502 refused the answer", Fault::WechatServerFailure, false},
      {"wecom: the connection drops after the reply was written, before its acknowledgement",
       Fault::WecomDroppedBeforeItsAcknowledgement, true},
  };
  const std::vector<const char*> notices = {kImInterruptedNotice, kImChannelLeftNotice, kImTurnFailedNotice};
  auto told = [&](const std::vector<std::string>& shown) {
    std::size_t n = 0;
    for (const char* notice : notices) n += count_holding(shown, notice);
    return n;
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RoadChat> chat;
    if (row.fault == Fault::WecomDroppedBeforeItsAcknowledgement)
      chat = std::make_unique<WecomRoadChat>();
    else
      chat = std::make_unique<WechatRoadChat>();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    auto* wechat = dynamic_cast<WechatRoadChat*>(chat.get());
    auto* wecom = dynamic_cast<WecomRoadChat*>(chat.get());
    if (row.fault == Fault::WechatTakenThenClosed) wechat->chat.ilink_.push_send_taken_then_closed();
    if (row.fault == Fault::WechatServerFailure) wechat->chat.ilink_.push_send_reply(502, "bad gateway");
    if (wecom) wecom->wecom.set_auto_ack(false);
    const std::string marker = "soak-n" + std::to_string(n++) + "-0";
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    if (wecom) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->sends_of(kEchoEndWord) >= 1; }, 90s))
          << chat->dump() << "\n" << log_tail(lives);
      wecom->wecom.set_auto_ack(true);
      wecom->wecom.drop();
    }
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      return count_holding(chat->shown(), marker, kEchoEndWord) >= 1 &&
             (!row.told || told(chat->shown()) >= 1);
    }, 90s)) << chat->dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(1500ms);
    const auto shown = chat->shown();
    EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << "answered twice: " << chat->dump();
    EXPECT_EQ(chat->sends_of(marker), 1u + (row.fault == Fault::WechatServerFailure)) << chat->dump();
    EXPECT_EQ(told(shown), row.told ? 1u : 0u) << chat->dump();
    std::size_t runs = 0;
    const auto bodies = cloud.gateway_bodies();
    for (std::size_t i = asked; i < bodies.size(); ++i) runs += bodies[i].dump().find(marker) != std::string::npos;
    EXPECT_EQ(runs, 1u) << "the message was run again";
    EXPECT_TRUE(all_pending_file_items(*conversations).empty());
    lives.kill();
  }
}

// A Feishu turn whose card the platform refuses for a while (unreachable, rate limited: a refusal that
// passes), so that nothing of it reaches the chat: the answer is not kept silent until the next start; it goes
// once the platform takes sends again, without a restart, once, with no notice beside it, and nothing stays on
// file.
TEST_F(ImAnswerClasses, AFeishuAnswerWhoseCardIsRefusedForAWhileGoesOnceTheRefusalsEndWithoutARestart) {
  struct Row {
    const char* what;
    int status;
    const char* body;
  };
  const std::vector<Row> rows = {
      {"the platform unreachable", 503, R"({"code":503,"msg":"service unavailable"})"},
      {"rate limited", 429, R"({"code":99991400,"msg":"request trigger frequency limit"})"},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeishuRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-r" + std::to_string(n++) + "-0";
    chat.set_message_reply(row.status, row.body);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    // The turn ran and ended while every send was refused.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.sends() >= 1 && lives.idle(); }, 60s))
        << chat.everything();
    std::this_thread::sleep_for(1s);
    const std::size_t refused = chat.sends();
    chat.set_message_reply(200, "");
    auto dump = [&] { return json(chat.shown_from(refused)).dump() + "\n" + chat.everything(); };
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return count_holding(chat.shown_from(refused), marker, kEchoEndWord) >= 1; }, 60s))
        << "the answer never went once the platform took sends: " << dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(1500ms);
    const auto shown = chat.shown_from(refused);
    EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << "not answered once: " << dump();
    EXPECT_EQ(shown.size(), 1u) << "more than the answer: " << dump();
    std::size_t runs = 0;
    const auto bodies = cloud.gateway_bodies();
    for (std::size_t i = asked; i < bodies.size(); ++i) runs += bodies[i].dump().find(marker) != std::string::npos;
    EXPECT_EQ(runs, 1u) << "the message was run again";
    lives.kill();
  }
}

// Feishu's texts go under a uuid the platform shows once within the hour: the restart notice of a message
// whose turn a kill cut off before its card existed goes as a text of its own, and when a second kill lands
// after the platform took it but before its answer was read, the next start sends it again under the same
// uuid. The chat shows it once.
TEST_F(ImAnswerClasses, AFeishuNoticeWhoseSendAKillLeftUnreadGoesAgainUnderItsUuidAndShowsOnce) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  FeishuRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-u0-0";
  // The model holds the whole answer: nothing streams, so no card is made before the kill.
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord, true);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
  lives.kill();
  cloud.control("gateway-release", json::object());
  // The next start tells the chat in a text, which the platform takes; a kill lands before its answer is read.
  chat.hold_texts_holding(kImInterruptedNotice);
  ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
  auto dump = [&] { return chat.dump() + "\n" + chat.everything(); };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.texts_held() >= 1; }, 60s))
      << "the notice never went as a text: " << dump() << "\n" << log_tail(lives);
  lives.kill();
  chat.hold_texts_holding("");
  ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(2s);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 1u) << "not told once: " << dump();
  EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 0u) << dump();
  // The notice cut by the kill went again, under the uuid it first went under.
  std::map<std::string, int> tries;
  for (const auto& uuid : chat.text_uuids()) ++tries[uuid];
  EXPECT_TRUE(std::any_of(tries.begin(), tries.end(), [](const auto& t) { return !t.first.empty() && t.second >= 2; }))
      << "the notice cut by the kill did not go again under its uuid: " << dump();
  lives.kill();
}

// A WhatsApp busy notice the client could not send for want of a logged-in session: the service answering it
// "not logged in" (a session whose login has not resumed yet), the connection lost while it waits and the
// login slow to come back, or a kill while it waits and the next start's login slow to come back. None is the
// chat's answer: the notice goes once the client is logged in again, once, and its message is never run.
TEST_F(ImAnswerClasses, AWhatsappBusyNoticeRefusedForWantOfALoginGoesOnceTheClientIsLoggedInAgain) {
  enum class Then { nothing, connection_lost, killed };
  struct Row {
    const char* what;
    Then then;  // after the service's first "not logged in"
  };
  const std::vector<Row> rows = {
      {"the service answers the notice \"not logged in\"", Then::nothing},
      {"the connection lost as the notice waits, its login slow to resume", Then::connection_lost},
      {"killed as the notice waits, the next start's login slow to resume", Then::killed},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WhatsappRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string running = "soak-l" + std::to_string(n) + "-0";
    const std::string busy = "soak-l" + std::to_string(n) + "-1";
    ++n;
    hold_answer_after_first_piece(cloud, running, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + running);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answer_begun(running); }, 30s))
        << "the answer never began: " << chat.everything();
    chat.service.answer_next({tarvo::test::kWaNotLoggedInError, tarvo::test::kWaNotLoggedInError});
    chat.write("please answer " + busy);
    auto dump = [&] { return chat.dump() + "\n" + log_tail(lives); };
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          for (const auto& frame : chat.service.refused_frames())
            if (frame.find(kImBusyNotice) != std::string::npos) return true;
          return false;
        },
        30s))
        << "the busy notice was never refused: " << dump();
    if (row.then != Then::nothing) {
      chat.service.hold_resumes();
      chat.service.drop_connection();
    }
    if (row.then == Then::killed) {
      const int connections = chat.service.connections();
      lives.kill();
      lives.start();
      lives.sign_in();
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.connections() > connections; }, 60s))
          << "the next start's client never came";
    }
    if (row.then != Then::nothing) {
      // The notice meets a client without a login meanwhile.
      std::this_thread::sleep_for(3s);
      chat.service.release_resumes();
    }
    ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), kImBusyNotice) >= 1; }, 90s))
        << "the chat was never told busy: " << dump();
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, kImBusyNotice), 1u) << "not told busy once: " << dump();
    EXPECT_EQ(count_holding(shown, busy, kEchoEndWord), 0u) << dump();
    EXPECT_FALSE(model_asked_with(cloud, busy)) << "a message told busy was run";
    EXPECT_LE(count_holding(shown, running, kEchoEndWord), 1u) << dump();
    lives.kill();
  }
}

using ImSwitchKeepsMessages = tarvo::testing::FreshHomeTest;

// A WhatsApp answer cut by a kill, and a message written while the next start is still telling the chat of
// it (the notice's answer held by the service): no turn runs, so the message is never told busy; it waits
// behind the notice and is answered once.
TEST_F(ImSwitchKeepsMessages, AWhatsappMessageWrittenAsAStartTellsALostTurnIsAnsweredNotToldBusy) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string lost = "soak-k0-0";
  const std::string next = "soak-k0-1";
  hold_answer_after_first_piece(cloud, lost, kEchoEndWord);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + lost);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), wa::kPlaceholderText) >= 1; }, 30s))
      << "no placeholder: " << chat.dump();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
  chat.service.hold_ack_of(kImInterruptedNotice);
  ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
  cloud.control("gateway-release", json::object());
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 60s))
      << "the start never told the lost turn: " << chat.dump() << "\n" << log_tail(lives);
  chat.write("please answer " + next);
  // The message is in (queued) while the notice still holds the session.
  std::this_thread::sleep_for(1s);
  chat.service.release_acks();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), next, kEchoEndWord) >= 1; }, 60s))
      << "the message written as the start told the chat was not answered: " << chat.dump() << "\n"
      << log_tail(lives);
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1500ms);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, kImBusyNotice), 0u) << "told busy though no turn ran: " << chat.dump();
  EXPECT_EQ(count_holding(shown, next, kEchoEndWord), 1u) << chat.dump();
  EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 1u) << chat.dump();
  lives.kill();
}

// A Feishu answer that ends as its channel is switched off and on, and a message written as soon as the
// channel is back: whether the answer ended while the channel was off (its turn handed over first) or as it
// came back (the hand-over and the new turn's card racing), the new message is answered in a card of its own,
// and the first card keeps the first answer (never the second's text, never overwritten, never re-opened by
// the first turn), and every card is finished.
TEST_F(ImSwitchKeepsMessages, AFeishuMessageWrittenAsTheChannelComesBackGetsACardOfItsOwn) {
  struct Row {
    const char* what;
    bool ends_while_off;  // the answer ends and its turn is handed over before the channel is back
    bool written_before;  // the message comes in on the channel before the switch, queued behind the answer
    bool end_held = false;  // the platform takes the first card's end but holds its answer across the switch
  };
  const std::vector<Row> rows = {{"the answer ends while the channel is off", true, false},
                                 {"the answer ends as the channel comes back", false, false},
                                 {"the message queued before the switch, the answer ending as it comes back",
                                  false, true},
                                 {"the first card's end unanswered as the channel switches", false, false, true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeishuRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string first = "soak-k" + std::to_string(2 + n) + "-0";
    const std::string later = "soak-k" + std::to_string(2 + n) + "-1";
    ++n;
    hold_answer_after_first_piece(cloud, first, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + first);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answer_begun(first); }, 30s))
        << "the card never streamed: " << chat.everything();
    if (row.written_before) {
      chat.write("please answer " + later);
      ASSERT_TRUE(
          tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 2; }, 30s))
          << "the later message was not queued";
    }
    if (row.end_held) {
      chat.hold_card_ends(true);
      cloud.control("gateway-release", json::object());
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return chat.calls_to("PATCH", "/open-apis/cardkit/v1/cards/") >= 1; }, 30s))
          << "the first card's end never went: " << chat.everything();
    }
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "feishu", false));
    cloud.control("gateway-release", json::object());
    // Ended while the channel is off: its turn hands its message over to the channel's next start.
    if (row.ends_while_off) {
      ASSERT_NO_FATAL_FAILURE(wait_handed_over(lives, *conversations));
    }
    ASSERT_NO_FATAL_FAILURE(chat.switch_on(lives));
    if (!row.written_before) chat.write("please answer " + later);
    if (row.end_held) chat.hold_card_ends(false);

    auto dump = [&] { return chat.dump() + "\n" + chat.everything(); };
    ASSERT_TRUE(
        tarvo::test::wait_until([&] { return count_holding(chat.shown(), later, kEchoEndWord) >= 1; }, 60s))
        << "the later message was not answered: " << dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, "whole " + first, kEchoEndWord) + count_holding(shown, kImChannelLeftNotice),
              1u)
        << "the first answer is not in the chat once: " << dump();
    EXPECT_EQ(count_holding(shown, later, kEchoEndWord), 1u) << dump();
    for (const auto& text : chat.card_contents())
      if (text.find(later) != std::string::npos) {
        EXPECT_EQ(text.find(first), std::string::npos) << "one card holds both turns: " << text;
      }
    for (const auto& card : chat.turn_cards())
      EXPECT_TRUE(chat.finished_cards().contains(card)) << card << " is left as it streamed: " << dump();
    lives.kill();
  }
}

struct AfterSwitchRow {
  const char* what;
  bool switched_before_first_piece;
  bool finish_held = false;
};
const std::vector<AfterSwitchRow> kAfterSwitchRows = {
    {"switched after the first piece streamed", false},
    {"switched before the first piece", true},
    {"switched as the card's finish waits for its answer", false, true}};

// A chat whose answer streamed across a channel switch, then writes again once that turn has ended: the new
// message's turn is the session's own from its start, whatever the switched stream left of the session's
// state (its forwarding stopped while the card's finish waited for its answer, say), so its card streams and
// is finished with its answer, and nothing stays queued. `hold_finish` holds the answer of the first card's
// finish (true) or lets it go (false); `finish_held` says whether it is held now.
template <typename Chat>
void message_after_a_switched_turn(Chat& chat, LoopbackCloudProgram& cloud, const std::string& tag,
                                   bool switched_before_first_piece, bool finish_held_at_switch,
                                   const std::function<void(Chat&, const std::string&, bool)>& hold_finish,
                                   const std::function<bool(Chat&)>& finish_held, bool card_before_text) {
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string first = tag + "-0";
  const std::string after = tag + "-1";
  hold_answer_after_first_piece(cloud, first, kEchoEndWord, switched_before_first_piece);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + first);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  if (!switched_before_first_piece) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answer_begun(first); }, 30s))
        << "the card never streamed: " << chat.everything();
  } else if (card_before_text) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !chat.turn_cards().empty(); }, 30s))
        << "the turn's card was never made: " << chat.everything();
  }
  auto dump = [&] { return chat.dump() + "\n" + chat.everything(); };
  if (finish_held_at_switch) {
    hold_finish(chat, first, true);
    cloud.control("gateway-release", json::object());
    ASSERT_TRUE(tarvo::test::wait_until([&] { return finish_held(chat); }, 60s))
        << "the card's finish never went: " << dump();
    ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
    hold_finish(chat, first, false);
  } else {
    ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
    cloud.control("gateway-release", json::object());
  }
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        const auto shown = chat.shown();
        return count_holding(shown, "whole " + first, kEchoEndWord) + count_holding(shown, kImChannelLeftNotice) >= 1;
      },
      60s))
      << "the switched turn never reached the chat: " << dump() << "\n" << log_tail(lives);
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  // The switched turn is over; the chat writes again.
  chat.write("please answer " + after);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), after, kEchoEndWord) >= 1; }, 60s))
      << "the message after the switched turn was never answered: " << dump() << "\n" << log_tail(lives);
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1s);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, after, kEchoEndWord), 1u) << dump();
  for (const auto& card : chat.turn_cards())
    EXPECT_TRUE(chat.finished_cards().contains(card)) << card << " is left as it streamed: " << dump();
  lives.kill();
}

// Every row of kAfterSwitchRows on a fresh chat of the platform, its markers named from `tag`.
template <typename Chat>
void messages_after_switched_turns(const std::string& tag,
                                   const std::function<void(Chat&, const std::string&, bool)>& hold_finish,
                                   const std::function<bool(Chat&)>& finish_held, bool card_before_text) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  for (std::size_t n = 0; n < kAfterSwitchRows.size(); ++n) {
    SCOPED_TRACE(kAfterSwitchRows[n].what);
    Chat chat;
    ASSERT_NO_FATAL_FAILURE(message_after_a_switched_turn<Chat>(
        chat, cloud, tag + std::to_string(n), kAfterSwitchRows[n].switched_before_first_piece,
        kAfterSwitchRows[n].finish_held, hold_finish, finish_held, card_before_text));
  }
}

TEST_F(ImSwitchKeepsMessages, ADingtalkMessageAfterATurnThatStreamedAcrossASwitchIsAnsweredInItsCard) {
  auto hold = [](DingtalkRoadChat& chat, const std::string& marker, bool held) {
    if (held)
      chat.api.hold("PUT", "/v1.0/card/instances", "whole " + marker);
    else
      chat.api.release();
  };
  auto held = [](DingtalkRoadChat& chat) { return chat.api.held() >= 1; };
  messages_after_switched_turns<DingtalkRoadChat>("soak-s", hold, held, true);
}

// A DingTalk channel switched off and on while its turn's card is being delivered, DingTalk answering the
// delivery only after the switch: the card is on record under its outTrackId before it goes, so the message
// ends with one outcome, its answer or the notice that its channel left, in one card that is not left
// streaming; never both, never the card beside a post of the same.
TEST_F(ImSwitchKeepsMessages, ADingtalkCardWhoseDeliveryASwitchCutEndsWithOneOutcome) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  DingtalkRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-w0-0";
  chat.api.hold("POST", "/v1.0/card/instances/deliver");
  chat.write("please answer " + marker);
  ASSERT_TRUE(chat.api.wait_held(1, 60s)) << "the card was never delivered: " << chat.everything();
  std::thread answer([&] {
    std::this_thread::sleep_for(300ms);
    chat.api.release();
  });
  ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
  answer.join();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(2s);
  const auto shown = chat.shown();
  const std::size_t answers = count_holding(shown, marker, kEchoEndWord);
  const std::size_t notices =
      count_holding(shown, kImChannelLeftNotice) + count_holding(shown, kImInterruptedNotice);
  EXPECT_EQ(answers + notices, 1u) << "not one outcome: " << chat.everything() << "\n" << log_tail(lives);
  for (const std::string& card : chat.turn_cards())
    EXPECT_TRUE(chat.finished_cards().contains(card)) << "a card is left streaming: " << chat.everything();
  lives.kill();
}

// A DingTalk turn whose card was being made (or delivered) when the channel was switched off and on: the
// turn begins with no card of the channel that runs now. The chat writes again on that channel while the
// answer streams, so the channel follows the chat and sees the rest of the stream: the turn has claimed its
// chat's stream, so no forwarding makes a card of that tail, and the turn's end gives the whole answer in one
// card under the key its card was made under. The first message is answered once, in one card holding the
// whole answer, with no second card, no text beside it and no notice; the second in a card of its own.
TEST_F(ImSwitchKeepsMessages, ADingtalkTurnBegunWithoutACardAcrossASwitchIsAnsweredOnceInOneCard) {
  struct Row {
    const char* what;
    const char* held;  // the card call DingTalk answers only after the switch
  };
  const std::vector<Row> rows = {{"switched while its card was made", "/v1.0/card/instances"},
                                 {"switched while its card was delivered", "/v1.0/card/instances/deliver"}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(rows[n].what);
    DingtalkRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-v" + std::to_string(n) + "-1";
    const std::string later = "soak-v" + std::to_string(n) + "-2";
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    chat.api.hold("POST", rows[n].held);
    chat.write("please answer " + marker);
    ASSERT_TRUE(chat.api.wait_held(1, 60s)) << "the turn's card was never made: " << chat.everything();
    ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.api.release();
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
        << "the turn never ran: " << chat.everything();
    // The channel that runs now follows the chat before the rest of the answer streams.
    chat.write("please answer " + later);
    std::this_thread::sleep_for(1s);
    cloud.control("gateway-release", json::object());
    auto dump = [&] { return chat.dump() + "\n" + chat.everything() + "\n" + log_tail(lives); };
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          const auto shown = chat.shown();
          return count_holding(shown, marker, kEchoEndWord) >= 1 && count_holding(shown, later, kEchoEndWord) >= 1;
        },
        60s))
        << "a message was never answered: " << dump();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    // A second card, a text or a notice beside them has time to show.
    std::this_thread::sleep_for(2s);
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << "not answered once: " << dump();
    EXPECT_EQ(count_holding(shown, later, kEchoEndWord), 1u) << dump();
    EXPECT_EQ(count_holding(shown, kImChannelLeftNotice) + count_holding(shown, kImInterruptedNotice), 0u)
        << dump();
    EXPECT_EQ(count_holding(chat.posts_through("roads"), marker), 0u) << "a text beside the card: " << dump();
    // One card of each turn, each finished; the first one's holds its whole answer, never a tail.
    EXPECT_EQ(chat.turn_cards().size(), 2u) << dump();
    for (const std::string& card : chat.turn_cards())
      EXPECT_TRUE(chat.finished_cards().contains(card)) << card << " is left streaming: " << dump();
    for (const std::string& text : chat.card_contents()) {
      if (text.find("whole " + marker) != std::string::npos) {
        EXPECT_NE(text.find("piece " + marker), std::string::npos) << "a card of a tail: " << dump();
      }
      if (text.find(later) != std::string::npos) {
        EXPECT_EQ(text.find(marker), std::string::npos) << "the next card starts from another turn: " << dump();
      }
    }
    lives.kill();
  }
}

TEST_F(ImSwitchKeepsMessages, AFeishuMessageAfterATurnThatStreamedAcrossASwitchIsAnsweredInItsCard) {
  auto hold = [](FeishuRoadChat& chat, const std::string&, bool held) { chat.hold_card_ends(held); };
  auto held = [](FeishuRoadChat& chat) { return chat.calls_to("PATCH", "/open-apis/cardkit/v1/cards/") >= 1; };
  messages_after_switched_turns<FeishuRoadChat>("soak-g", hold, held, false);
}

// Each start of the Feishu channel sees its messages afresh, so that one a switch cut off after it was seen
// but before it was on file runs when the platform delivers it again; one that was answered is still known
// by its id after the switch, and a delivery of it again is answered nowhere a second time.
TEST_F(ImSwitchKeepsMessages, AFeishuMessageDeliveredAgainAfterASwitchIsAnsweredOnce) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  FeishuRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-r0-0";
  chat.write("please answer " + marker);
  auto dump = [&] { return chat.dump() + "\n" + chat.everything(); };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), marker, kEchoEndWord) >= 1; }, 60s))
      << "never answered: " << dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  ASSERT_NO_FATAL_FAILURE(chat.switch_off_and_on(lives));
  chat.deliver_last_again();
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  EXPECT_EQ(count_holding(chat.shown(), marker, kEchoEndWord), 1u) << "answered again: " << dump();
  lives.kill();
}

// A WhatsApp chat that refused the account and lets it in again: the message written right after is
// answered, never told busy.
TEST_F(ImSwitchKeepsMessages, AWhatsappMessageAfterARefusalClearsIsAnswered) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  chat.service.block_chat(kWaChat, true);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer soak-k1-0");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  chat.service.block_chat(kWaChat, false);
  chat.write("please answer soak-k1-1");
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return count_holding(chat.shown(), "soak-k1-1", kEchoEndWord) >= 1; }, 60s))
      << "the message after the refusal cleared was not answered: " << chat.dump() << "\n" << log_tail(lives);
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  EXPECT_EQ(count_holding(chat.shown(), kImBusyNotice), 0u) << chat.dump();
  lives.kill();
}

// The WhatsApp channel switched off while the service has the reply's placeholder and has not answered it
// yet: the stop lets that send hear its answer, so the placeholder's id (the service's own) is on file and
// the answer finishes it once the channel is back. Neither the placeholder nor a second copy of the answer
// stays beside it, and no edit names an id the service never gave.
TEST_F(ImSwitchKeepsMessages, AWhatsappPlaceholderInFlightAtASwitchIsFinishedByTheServicesId) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-k2-0";
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
  chat.service.hold_ack_of(wa::kPlaceholderText);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 30s))
      << "no placeholder: " << chat.dump();
  // The service answers while the channel is stopping.
  std::thread answer([&] {
    std::this_thread::sleep_for(1s);
    chat.service.release_acks();
  });
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", false));
  answer.join();
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", true));
  cloud.control("gateway-release", json::object());
  auto shown_count = [&](const std::string& text) { return count_holding(chat.shown(), text); };
  auto shown_with = [&](const std::string& a, const std::string& b) { return count_holding(chat.shown(), a, b); };
  auto dump = [&] { return chat.dump() + "\n" + log_tail(lives); };
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  ASSERT_NO_FATAL_FAILURE(expect_told_once_without_fragment(shown_count, shown_with, marker, kEchoEndWord, dump));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shown_count(wa::kPlaceholderText), 0u) << "the placeholder stays: " << dump();
  EXPECT_EQ(chat.shown().size(), 1u) << "the answer went beside the placeholder: " << dump();
  EXPECT_TRUE(chat.service.foreign_edits().empty())
      << "an edit named a message the service never gave: " << json(chat.service.foreign_edits()).dump();
  lives.kill();
}

// The WhatsApp channel switched off after the turn's run has ended while the service still holds the
// placeholder's ack: the turn hands its message over with the placeholder open, and the service's answer (its
// id) comes as the channel stops. That answer is kept on the message, so the channel that runs again finishes
// that placeholder in place: the answer shows once, never also as a message of its own beside it.
TEST_F(ImSwitchKeepsMessages, AWhatsappPlaceholderAckedAfterItsTurnHandedOverIsFinishedOnceInPlace) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-k3-0";
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
  chat.service.hold_ack_of(wa::kPlaceholderText);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 30s))
      << "no placeholder: " << chat.dump();
  // The run ends while the placeholder's ack is held: the turn waits for its stream behind that send.
  cloud.control("gateway-release", json::object());
  std::this_thread::sleep_for(1500ms);
  // The service answers while the channel is stopping, after the turn let its message go.
  std::thread answer([&] {
    std::this_thread::sleep_for(1s);
    chat.service.release_acks();
  });
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", false));
  answer.join();
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", true));
  auto dump = [&] { return chat.dump() + "\n" + log_tail(lives); };
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1500ms);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, "whole " + marker, kEchoEndWord), 1u) << "not answered once: " << dump();
  for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice})
    EXPECT_EQ(count_holding(shown, notice), 0u) << "told to write again beside its answer: " << dump();
  EXPECT_EQ(count_holding(shown, wa::kPlaceholderText), 0u) << "the placeholder stays: " << dump();
  EXPECT_EQ(shown.size(), 1u) << "the answer went beside the placeholder: " << dump();
  EXPECT_TRUE(chat.service.foreign_edits().empty())
      << "an edit named a message the service never gave: " << json(chat.service.foreign_edits()).dump();
  lives.kill();
}

// The WhatsApp channel switched off just after an answer's run ended, the service holding the placeholder's
// ack: the turn hands its message over, and only then does the placeholder's finish go (the service taking it
// as the channel stops). The finish is on the record of the message it answers, so the channel that runs
// again finds the answer in the chat: the placeholder is edited into the answer once, never a second time.
TEST_F(ImSwitchKeepsMessages,
       AWhatsappFinishFirstSentAfterItsTurnHandedOverIsOnItsMessagesRecordAndMadeOnce) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  WhatsappRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-k4-0";
  const std::string whole = "whole " + marker;
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
  chat.service.hold_ack_of(wa::kPlaceholderText);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 30s))
      << "no placeholder: " << chat.dump();
  // The run ends while the placeholder's ack is held: its finish waits behind that send.
  cloud.control("gateway-release", json::object());
  std::this_thread::sleep_for(1500ms);
  chat.service.hold_ack_of(whole);
  // As the channel stops: the placeholder's ack, then the finish that follows it, taken and answered.
  std::thread answer([&] {
    std::this_thread::sleep_for(1s);
    chat.service.release_acks();
    if (tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 4s)) {
      std::this_thread::sleep_for(300ms);
      chat.service.release_acks();
    }
  });
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", false));
  answer.join();
  auto dump = [&] { return chat.dump() + "\n" + log_tail(lives); };
  // The finish went, after the turn let its message go.
  auto edits_into_answer = [&] {
    std::size_t n = 0;
    for (const auto& frame : chat.service.frames()) {
      const auto j = json::parse(frame, nullptr, false);
      n += j.is_object() && j.value("type", "") == "edit" &&
           j.value(json::json_pointer("/message/text"), std::string()).find(whole) != std::string::npos;
    }
    return n;
  };
  const std::size_t edited = edits_into_answer();
  ASSERT_GE(edited, 1u) << "the finish did not go as the channel stopped: " << dump();
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "whatsapp", true));
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1500ms);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, whole, kEchoEndWord), 1u) << "not answered once: " << dump();
  EXPECT_EQ(shown.size(), 1u) << "more than the placeholder finished: " << dump();
  EXPECT_EQ(edits_into_answer(), edited) << "the placeholder was edited into the answer again: " << dump();
  for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice})
    EXPECT_EQ(count_holding(shown, notice), 0u) << "told to write again beside its answer: " << dump();
  EXPECT_TRUE(chat.service.foreign_edits().empty())
      << "an edit named a message the service never gave: " << json(chat.service.foreign_edits()).dump();
  lives.kill();
}

// The channel switched off and on while a streamed answer's finish waits for the platform's answer (Feishu's
// end of the card's streaming mode, WhatsApp's ack of the placeholder's final edit): the finish's record
// names the card or placeholder by the id the platform returned and carries the whole answer, so the
// channel that runs again finishes it in place with it, once, with nothing left streaming beside it.
TEST_F(ImSwitchKeepsMessages, AStreamedAnswerWhoseFinishASwitchLeftUnansweredEndsWholeOnceInPlace) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const bool on_feishu : {true, false}) {
    SCOPED_TRACE(on_feishu ? "feishu" : "whatsapp");
    std::optional<FeishuRoadChat> feishu;
    std::optional<WhatsappRoadChat> whatsapp;
    RoadChat* chat = nullptr;
    if (on_feishu)
      chat = &feishu.emplace();
    else
      chat = &whatsapp.emplace();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-s2-" + std::to_string(n++);
    const std::string whole = "whole " + marker;
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord, true);
    if (feishu)
      feishu->hold_card_ends(true);
    else
      whatsapp->service.hold_ack_of(whole);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    cloud.control("gateway-release", json::object());
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return feishu ? !feishu->finished_cards().empty() : whatsapp->service.acks_held() >= 1; }, 30s))
        << "no finish was held: " << chat->everything();
    ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, chat->name(), false));
    if (feishu)
      feishu->hold_card_ends(false);
    else
      whatsapp->service.release_acks();
    if (feishu) {
      ASSERT_NO_FATAL_FAILURE(feishu->switch_on(lives));
    } else {
      ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, chat->name(), true));
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(1500ms);
    const auto shown = chat->shown();
    auto dump = [&] { return chat->dump() + "\n" + chat->everything() + "\n" + log_tail(lives); };
    EXPECT_EQ(count_holding(shown, whole, kEchoEndWord), 1u) << "not answered once: " << dump();
    for (const char* notice : {kImInterruptedNotice, kImChannelLeftNotice})
      EXPECT_EQ(count_holding(shown, notice), 0u) << "told to write again beside its answer: " << dump();
    EXPECT_EQ(shown.size(), 1u) << "more than the one card or message: " << dump();
    if (feishu) {
      const auto cards = feishu->delivered_cards();
      ASSERT_EQ(cards.size(), 1u) << dump();
      EXPECT_TRUE(feishu->finished_cards().contains(cards.front()))
          << "the card is left streaming: " << dump();
    } else {
      EXPECT_EQ(count_holding(shown, wa::kPlaceholderText), 0u) << "the placeholder stays: " << dump();
      EXPECT_TRUE(whatsapp->service.foreign_edits().empty())
          << "an id the service never gave was edited: " << dump();
    }
    lives.kill();
  }
}

// Whether a Telegram item on file holds its preview's delivery record taken with the message_id Telegram
// returned.
bool telegram_preview_id_on_file(const fs::path& conversations) {
  const json::json_pointer state("/messageMetadata/imDelivery.placeholder/state");
  const json::json_pointer id("/messageMetadata/imDelivery.placeholder/id");
  for (const auto& item : all_pending_file_items(conversations))
    if (item.value(state, std::string()) == "taken" && !item.value(id, std::string()).empty()) return true;
  return false;
}

// A Telegram channel switched off and on from the Channels page while a reply streams into its preview (its
// message_id on file): with the rest of the answer still to come, with the preview's finish at Telegram as
// the channel stops, and with a kill while the channel is off. The preview is finished once in place by the
// message_id Telegram returned, with the answer or the notice, never an answer beside it, never an edit of an
// id Telegram never returned, never the preview left as it streamed.
TEST_F(ImSwitchKeepsMessages, ATelegramPreviewStreamingAcrossASwitchIsFinishedOnceByTheIdTelegramReturned) {
  enum class Cut { RestToCome, FinishAtTelegram, KilledWhileOff };
  struct Row {
    const char* what;
    Cut cut;
  };
  const std::vector<Row> rows = {{"the rest of the answer still to come", Cut::RestToCome},
                                 {"the preview's finish at Telegram as the channel stops", Cut::FinishAtTelegram},
                                 {"killed while the channel is off", Cut::KilledWhileOff}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TelegramRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-k3-" + std::to_string(n++);
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return telegram_preview_id_on_file(*conversations); }, 30s))
        << "no preview id on file: " << chat.dump() << "\n" << log_tail(lives);
    switch (row.cut) {
      case Cut::RestToCome:
        ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", false));
        ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", true));
        cloud.control("gateway-release", json::object());
        break;
      case Cut::FinishAtTelegram: {
        chat.bot.hold_next("editMessageText");
        cloud.control("gateway-release", json::object());
        ASSERT_TRUE(chat.bot.wait_held(1, 30s)) << "the preview's finish never went: " << chat.dump();
        // Telegram answers while the channel is stopping.
        std::thread answer([&] {
          std::this_thread::sleep_for(1s);
          chat.bot.release();
        });
        ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", false));
        answer.join();
        ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", true));
        break;
      }
      case Cut::KilledWhileOff:
        ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", false));
        lives.kill();
        cloud.control("gateway-release", json::object());
        lives.start();
        lives.sign_in();
        ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", true));
        break;
    }
    auto turn_texts = [&] {
      std::vector<std::string> out;
      for (const auto& text : chat.shown())
        if (text.find(marker) != std::string::npos || text.find(kImInterruptedNotice) != std::string::npos ||
            text.find(kImChannelLeftNotice) != std::string::npos)
          out.push_back(text);
      return out;
    };
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          const auto texts = turn_texts();
          return count_holding(texts, marker, kEchoEndWord) + count_holding(texts, kImInterruptedNotice) +
                     count_holding(texts, kImChannelLeftNotice) >=
                 1;
        },
        60s))
        << "the chat was told nothing: " << chat.dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto texts = turn_texts();
    EXPECT_EQ(texts.size(), 1u) << "not finished once in its preview: " << chat.dump();
    EXPECT_EQ(count_holding(texts, marker) - count_holding(texts, marker, kEchoEndWord), 0u)
        << "the preview stays as it streamed: " << chat.dump();
    EXPECT_LE(count_holding(texts, marker, kEchoEndWord), 1u) << "answered twice: " << chat.dump();
    EXPECT_TRUE(chat.bot.foreign_edits().empty())
        << "an edit named a message Telegram never returned: " << json(chat.bot.foreign_edits()).dump();
    lives.kill();
  }
}

// A Telegram message told busy while an answer streams, its notice at Telegram as the channel is switched off
// and on: the switch ends the channel's inbound loop, never the notice the message on file waits for. The
// chat is told busy once, the running message answered once, and nothing stays queued.
TEST_F(ImSwitchKeepsMessages, ATelegramBusyNoticeAtTelegramAsTheChannelSwitchesIsToldOnceAndSettles) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  TelegramRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string running = "soak-k4-0";
  const std::string busy = "soak-k4-1";
  hold_answer_after_first_piece(cloud, running, kEchoEndWord);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + running);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return telegram_preview_id_on_file(*conversations); }, 30s))
      << "no preview: " << chat.dump();
  chat.bot.hold_next("sendMessage");
  chat.write("please answer " + busy);
  ASSERT_TRUE(chat.bot.wait_held(1, 30s)) << "the busy notice never went: " << chat.dump() << "\n" << log_tail(lives);
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", false));
  chat.bot.release();
  ASSERT_NO_FATAL_FAILURE(set_channel_enabled(lives, "telegram", true));
  cloud.control("gateway-release", json::object());
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(2s);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, kImBusyNotice), 1u) << "not told busy once: " << chat.dump();
  EXPECT_EQ(count_holding(shown, busy), 0u) << "the message told busy was run: " << chat.dump();
  EXPECT_LE(count_holding(shown, running, kEchoEndWord) + count_holding(shown, kImChannelLeftNotice), 1u)
      << chat.dump();
  lives.kill();
}

using ImLeftOpenFinished = tarvo::testing::FreshHomeTest;

// A WhatsApp placeholder cut by a kill, before and after the service's answer to it was read. With the
// service's id on file the next start finishes it in place with the notice; without one nothing may address
// it (the service gives message ids, and an edit must name one it gave), so the notice goes beside it: the
// admitted trade-off of a platform with no key and no read-back. Never an edit of an id the service never gave.
TEST_F(ImLeftOpenFinished, AWhatsappPlaceholderIsFinishedOnlyByTheIdTheServiceReturned) {
  struct Row {
    const char* what;
    bool ack_read;  // the kill came after the placeholder's answer was read
  };
  const std::vector<Row> rows = {{"its answer unread", false}, {"its answer read", true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WhatsappRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-l0-" + std::to_string(n++);
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    if (!row.ack_read) chat.service.hold_ack_of(wa::kPlaceholderText);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    if (row.ack_read) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), wa::kPlaceholderText) >= 1; }, 30s))
          << "no placeholder: " << chat.dump();
      // Its id is on file once the answer was read.
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] {
            const json::json_pointer id(
                "/messageMetadata/" +
                connector::im::shared::delivery_note_key(connector::im::shared::DeliveryKind::Placeholder) + "/id");
            for (const auto& item : all_pending_file_items(*conversations))
              if (!item.value(id, std::string()).empty()) return true;
            return false;
          },
          30s));
    } else {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 30s))
          << "no placeholder: " << chat.dump();
    }
    lives.kill();
    chat.service.release_acks();
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat.shown(), kImInterruptedNotice) >= 1; }, 60s))
        << "the chat was never told: " << chat.dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(1500ms);
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 1u) << chat.dump();
    EXPECT_TRUE(chat.service.foreign_edits().empty()) << "an id the service never gave was edited: " << chat.dump();
    if (row.ack_read) {
      EXPECT_EQ(count_holding(shown, wa::kPlaceholderText), 0u) << "the placeholder stays: " << chat.dump();
      EXPECT_EQ(shown.size(), 1u) << "the notice went beside the placeholder: " << chat.dump();
    } else {
      EXPECT_LE(shown.size(), 2u) << chat.dump();
    }
    lives.kill();
  }
}

// A WhatsApp turn that fails after its reply began: the failure text closes the placeholder, on record before
// it goes. Left alone it settles the message; killed after the service took it and before its ack was read,
// the next start finishes the placeholder in place with it again, by the id the service returned. Either way
// the chat ends with the one failure text where the placeholder stood: never told anew beside it, never the
// placeholder left open, never an empty message. A turn that fails before its first piece is told once in a
// failure message of its own.
TEST_F(ImLeftOpenFinished, AWhatsappFailureTextClosingItsPlaceholderIsSettledFromItsRecordOnce) {
  struct Row {
    const char* what;
    bool piece;   // a first piece streamed before the failure
    bool killed;  // killed with the failure text at the service, its ack unread
    std::vector<std::string> shown;
  };
  const std::vector<Row> rows = {
      {"its ack read", true, false, {wa::kFailEditText}},
      {"killed before its ack was read", true, true, {wa::kFailEditText}},
      {"failed before its first piece", false, false, {wa::kFailMessageText}},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WhatsappRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-f" + std::to_string(n++) + "-0";
    // A first piece, then the model's error: the turn fails with its placeholder in the chat.
    const json piece = {{"event", "content.delta"}, {"data", {{"delta", "piece " + marker}}}};
    const json error = {{"event", "response.error"}, {"data", "model unavailable"}};
    const json events = row.piece ? json::array({piece, error}) : json::array({error});
    cloud.control("gateway", {{"events", events}, {"gateBefore", row.piece ? 1 : 0}});
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    if (row.piece) {
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return count_holding(chat.shown(), wa::kPlaceholderText) >= 1; }, 30s))
          << "no placeholder: " << chat.dump();
    }
    if (row.killed) chat.service.hold_ack_of(wa::kFailEditText);
    cloud.control("gateway-release", json::object());
    auto dump = [&] { return chat.dump() + "\n" + log_tail(lives); };
    if (row.killed) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.service.acks_held() >= 1; }, 30s))
          << "the failure text never went: " << dump();
      lives.kill();
      chat.service.release_acks();
      ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(chat.shown(), row.shown) << "not told once: " << dump();
    EXPECT_TRUE(chat.service.foreign_edits().empty())
        << "an id the service never gave was edited: " << dump();
    lives.kill();
  }
}

// A Feishu card whose delivery a kill left unsettled: taken with its answer unread, or refused as too
// frequent. The card's delivery goes under a key of its own, so the next start delivers it again under that
// key (the chat shows it once, and the answer names its message) and finishes it in place with the notice:
// told once, never a card finished that the chat never received, never the notice twice.
TEST_F(ImLeftOpenFinished, AFeishuCardWhoseDeliveryAKillCutIsDeliveredUnderItsKeyAndFinishedOnce) {
  struct Row {
    const char* what;
    bool refused;  // the delivery was refused (429), else taken with its answer held
  };
  const std::vector<Row> rows = {{"taken, its answer unread", false}, {"refused as too frequent", true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeishuRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-l1-" + std::to_string(n++);
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    if (row.refused)
      chat.set_message_reply(429, R"({"code":99991400,"msg":"request trigger frequency limit"})");
    else
      chat.hold_card_deliveries(true);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    if (row.refused) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.delivered_cards().size() >= 1; }, 30s))
          << "no card delivery was tried: " << chat.everything();
      std::this_thread::sleep_for(500ms);
    } else {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.card_deliveries_held() >= 1; }, 30s))
          << "no card was delivered: " << chat.everything();
    }
    lives.kill();
    chat.hold_card_deliveries(false);
    chat.set_message_reply(200, "");
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto cards = chat.delivered_cards();
    ASSERT_GE(cards.size(), 1u) << chat.everything();
    EXPECT_EQ(std::set<std::string>(cards.begin(), cards.end()).size(), 1u) << chat.everything();
    EXPECT_TRUE(chat.finished_cards().contains(cards.front()))
        << "the card is left streaming: " << chat.everything() << "\n" << log_tail(lives);
    EXPECT_GE(count_holding(chat.card_contents(), kImInterruptedNotice), 1u)
        << "the card was not finished with the notice: " << chat.everything();
    EXPECT_EQ(count_holding(chat.shown(), kImInterruptedNotice), 1u) << "not told once: " << chat.dump();
    lives.kill();
  }
}

// A streamed answer cut at its finish, on Feishu (the card's last text and the end of its streaming mode) and
// on WhatsApp (the placeholder's final edit): a kill before the finish goes, after it went and before the
// platform's answer was read, after that answer and before the message left the file, and again during the
// next start's own finish. The finish's record, on file before it went with the whole answer and naming the
// card or placeholder by the id the platform returned, lets the next start finish it in place with that
// answer: the chat ends with the answer, or (the finish never began) the notice, once, in the one card or
// message, with nothing left streaming and no edit of an id the platform never gave.
TEST_F(ImLeftOpenFinished, AStreamedAnswerCutAtItsFinishIsFinishedInPlaceByTheReturnedIdOnce) {
  enum class Moment {
    BeforeTheFinish,
    FinishWentItsAnswerUnread,
    AnsweredBeforeTheMark,
    DuringTheNextRecovery
  };
  struct Row {
    const char* what;
    bool feishu;
    Moment moment;
  };
  const std::vector<Row> rows = {
      {"feishu, before the finish", true, Moment::BeforeTheFinish},
      {"feishu, the finish went, its answer unread", true, Moment::FinishWentItsAnswerUnread},
      {"feishu, answered before the mark", true, Moment::AnsweredBeforeTheMark},
      {"feishu, again during the next start's finish", true, Moment::DuringTheNextRecovery},
      {"whatsapp, before the finish", false, Moment::BeforeTheFinish},
      {"whatsapp, the finish went, its answer unread", false, Moment::FinishWentItsAnswerUnread},
      {"whatsapp, answered before the mark", false, Moment::AnsweredBeforeTheMark},
      {"whatsapp, again during the next start's finish", false, Moment::DuringTheNextRecovery},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<FeishuRoadChat> feishu;
    std::optional<WhatsappRoadChat> whatsapp;
    RoadChat* chat = nullptr;
    if (row.feishu)
      chat = &feishu.emplace();
    else
      chat = &whatsapp.emplace();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-l2-" + std::to_string(n++);
    const std::string whole = "whole " + marker;
    const bool finish_held =
        row.moment == Moment::FinishWentItsAnswerUnread || row.moment == Moment::DuringTheNextRecovery;
    // Where the finish is held, the whole answer comes at once: the placeholder's one edit is its finish.
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord, finish_held);
    // Holds the next finish's answer (taken by the platform, its answer not given).
    auto hold_finish = [&] {
      if (feishu)
        feishu->hold_card_ends(true);
      else
        whatsapp->service.hold_ack_of(whole);
    };
    auto finish_held_now = [&] {
      if (feishu) return !feishu->finished_cards().empty();
      return whatsapp->service.acks_held() >= 1;
    };
    auto let_go = [&] {
      if (feishu)
        feishu->hold_card_ends(false);
      else
        whatsapp->service.release_acks();
    };
    auto restart = [&] {
      if (feishu)
        feishu->restart(lives);
      else
        whatsapp->restart(lives);
    };
    if (finish_held) hold_finish();
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    switch (row.moment) {
      case Moment::BeforeTheFinish:
        ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(marker); }, 30s))
            << chat->everything();
        std::this_thread::sleep_for(500ms);
        break;
      case Moment::FinishWentItsAnswerUnread:
      case Moment::DuringTheNextRecovery:
        cloud.control("gateway-release", json::object());
        ASSERT_TRUE(tarvo::test::wait_until(finish_held_now, 30s))
            << "no finish was held: " << chat->everything();
        break;
      case Moment::AnsweredBeforeTheMark:
        cloud.control("gateway-release", json::object());
        ASSERT_TRUE(tarvo::test::wait_until(
            [&] { return count_holding(chat->shown(), whole, kEchoEndWord) >= 1; }, 30s))
            << chat->everything();
        break;
    }
    if (row.moment == Moment::DuringTheNextRecovery) {
      // The next start's own finish is held and cut the same way.
      lives.kill();
      let_go();
      if (feishu)
        feishu->hold_card_ends(true);
      else
        whatsapp->service.hold_ack_of(whole);
      ASSERT_NO_FATAL_FAILURE(restart());
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] {
            if (feishu)
              return feishu->finished_cards().size() >= 1 &&
                     count_holding(feishu->card_contents(), whole) >= 2;
            return whatsapp->service.acks_held() >= 1;
          },
          60s))
          << "the next start did not finish it: " << chat->everything() << "\n"
          << log_tail(lives);
    }
    lives.kill();
    let_go();
    cloud.control("gateway-release", json::object());
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(1500ms);
    const auto shown = chat->shown();
    auto dump = [&] { return chat->dump() + "\n" + chat->everything() + "\n" + log_tail(lives); };
    const std::size_t answered = count_holding(shown, whole, kEchoEndWord);
    const std::size_t told = count_holding(shown, kImInterruptedNotice);
    if (row.moment == Moment::BeforeTheFinish) {
      EXPECT_EQ(answered + told, 1u) << dump();
    } else {
      EXPECT_EQ(answered, 1u) << "not answered once: " << dump();
      EXPECT_EQ(told, 0u) << "told to write again beside its answer: " << dump();
    }
    EXPECT_EQ(shown.size(), 1u) << "more than the one card or message: " << dump();
    EXPECT_EQ(count_holding(shown, "piece " + marker) - count_holding(shown, "piece " + marker, kEchoEndWord),
              0u)
        << "a fragment stays: " << dump();
    if (feishu) {
      const auto cards = feishu->delivered_cards();
      ASSERT_EQ(cards.size(), 1u) << dump();
      EXPECT_TRUE(feishu->finished_cards().contains(cards.front()))
          << "the card is left streaming: " << dump();
    } else {
      EXPECT_EQ(count_holding(shown, wa::kPlaceholderText), 0u) << "the placeholder stays: " << dump();
      EXPECT_TRUE(whatsapp->service.foreign_edits().empty())
          << "an id the service never gave was edited: " << dump();
    }
    lives.kill();
  }
}

// A Telegram reply killed at each moment of its sends: before its preview went, with the preview at Telegram
// and its answer unread, with the preview's message_id on file, with its finish at Telegram and its answer
// unread, and again during the next start's recovery. The next start finishes the preview in place by the
// message_id Telegram returned (with the answer its finish carried, else the notice), or tells the chat in a
// message of its own where no id came back: the chat ends answered or told once, never an edit of an id
// Telegram never returned, and the preview stays as it streamed only where its id never came back (the
// admitted trade-off: Telegram takes no key and reads nothing back).
TEST_F(ImLeftOpenFinished, ATelegramPreviewKilledAtEachMomentIsFinishedOnceByTheIdTelegramReturned) {
  using Step = std::function<bool(TelegramRoadChat&, const fs::path&, LoopbackCloudProgram&)>;
  struct Row {
    const char* what;
    bool first_piece_held;  // the model holds back the whole answer (else all but its first piece)
    Step moment;            // brings the moment of the kill about; false when it never came
    bool answer_may_show;   // the finish went before the kill: its answer may be what the chat shows
    bool preview_may_stand; // the preview's id never came back: it may stay beside the notice
    bool cut_recovery = false;  // a second kill lands as the next start finishes the preview
    bool released = false;      // the moment let the model end the answer
  };
  const Step asked = [](TelegramRoadChat&, const fs::path&, LoopbackCloudProgram&) {
    std::this_thread::sleep_for(300ms);
    return true;
  };
  const Step preview_held = [](TelegramRoadChat& chat, const fs::path&, LoopbackCloudProgram&) {
    return chat.bot.wait_held(1, 30s);
  };
  const Step preview_on_file = [](TelegramRoadChat&, const fs::path& conversations, LoopbackCloudProgram&) {
    return tarvo::test::wait_until([&] { return telegram_preview_id_on_file(conversations); }, 30s);
  };
  const Step finish_held = [&](TelegramRoadChat& chat, const fs::path& conversations, LoopbackCloudProgram& cloud) {
    if (!preview_on_file(chat, conversations, cloud)) return false;
    chat.bot.hold_next("editMessageText");
    cloud.control("gateway-release", json::object());
    return chat.bot.wait_held(1, 30s);
  };
  const std::vector<Row> rows = {
      {"before the preview's send", true, asked, false, false},
      {"the preview at Telegram, its answer unread", false, preview_held, false, true},
      {"the preview's message_id on file", false, preview_on_file, false, false},
      {"the finish at Telegram, its answer unread", false, finish_held, true, false, false, true},
      {"the preview's message_id on file, then again in the next start's recovery", false, preview_on_file,
       false, false, true},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TelegramRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-l2-" + std::to_string(n++);
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord, row.first_piece_held);
    // The preview's answer held: its id never comes back.
    if (row.preview_may_stand) chat.bot.hold_next("sendMessage");
    const std::size_t asked_before = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked_before; }, 60s))
        << "the message never reached the model";
    ASSERT_TRUE(row.moment(chat, *conversations, cloud))
        << "the moment never came: " << chat.everything() << "\n" << log_tail(lives);
    lives.kill();
    chat.bot.release();
    if (!row.released) cloud.control("gateway-release", json::object());
    if (row.cut_recovery) {
      // The next start's finish of the preview goes, and its answer is lost to a second kill.
      chat.bot.hold_next("editMessageText");
      lives.start();
      lives.sign_in();
      ASSERT_TRUE(chat.bot.wait_held(1, 60s)) << "the start never finished the preview: " << log_tail(lives);
      lives.kill();
      chat.bot.release();
    }
    lives.start();
    lives.sign_in();
    auto told = [&] {
      const auto shown = chat.shown();
      return count_holding(shown, kImInterruptedNotice) + count_holding(shown, marker, kEchoEndWord);
    };
    ASSERT_TRUE(tarvo::test::wait_until([&] { return told() >= 1; }, 90s))
        << "the chat was told nothing after the start: " << chat.dump() << "\n" << log_tail(lives);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat.shown();
    const std::size_t answered = count_holding(shown, marker, kEchoEndWord);
    const std::size_t noticed = count_holding(shown, kImInterruptedNotice);
    EXPECT_EQ(answered + noticed, 1u) << "not answered or told once: " << chat.dump();
    if (!row.answer_may_show) {
      EXPECT_EQ(answered, 0u) << chat.dump();
    }
    EXPECT_TRUE(chat.bot.foreign_edits().empty())
        << "an edit named a message Telegram never returned: " << json(chat.bot.foreign_edits()).dump();
    const std::size_t standing = count_holding(shown, marker) - answered;
    if (row.preview_may_stand) {
      EXPECT_LE(standing, 1u) << chat.dump();
    } else {
      EXPECT_EQ(standing, 0u) << "the preview stays as it streamed: " << chat.dump();
      const auto of_the_turn = std::count_if(shown.begin(), shown.end(), [&](const std::string& text) {
        return text.find(marker) != std::string::npos || text.find(kImInterruptedNotice) != std::string::npos;
      });
      EXPECT_EQ(of_the_turn, 1) << "the outcome went beside the preview: " << chat.dump();
    }
    lives.kill();
  }
}

// A Telegram turn that fails after its preview streamed, killed at each moment of the failure marker that
// finishes the preview: without a kill (the run's failure and the turn's end both close the preview), with the
// marker's edit at Telegram and its answer unread, with its answer read, and again as the next start finishes
// the preview. The marker is on the ledger before it goes, naming the
// preview by the message_id Telegram returned: the next start finishes that preview in place (the marker or
// the restart notice), and the chat is told once, never a second message beside the preview.
TEST_F(ImLeftOpenFinished, ATelegramFailureMarkerCutByAKillFinishesThePreviewOnceByItsId) {
  enum class Cut { None, MarkerAtTelegram, MarkerAnswered, MarkerAtTelegramThenRecoveryCut };
  struct Row {
    const char* what;
    Cut cut;
  };
  const std::vector<Row> rows = {
      {"no kill: the run's failure and the turn's end both close the preview", Cut::None},
      {"the marker at Telegram, its answer unread", Cut::MarkerAtTelegram},
      {"the marker answered, killed before the turn settled", Cut::MarkerAnswered},
      {"the marker at Telegram, then the next start's finish cut too", Cut::MarkerAtTelegramThenRecoveryCut},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TelegramRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-f2-" + std::to_string(n++);
    // The first piece streams into the preview; the model then fails.
    cloud.control("gateway",
                  {{"events", json::array({{{"event", "content.delta"}, {"data", {{"delta", "piece " + marker + " "}}}},
                                           {{"event", "response.error"},
                                            {"data", {{"error", {{"type", "upstream_error"}, {"message", "model failed"}}}}}}})},
                   {"gateBefore", 1}});
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return telegram_preview_id_on_file(*conversations); }, 30s))
        << "no preview id on file: " << chat.dump() << "\n" << log_tail(lives);
    if (row.cut == Cut::MarkerAnswered || row.cut == Cut::None) {
      cloud.control("gateway-release", json::object());
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return count_holding(chat.shown(), std::string(kImTurnFailedNotice)) >= 1; }, 30s))
          << "the marker never showed: " << chat.dump();
    } else {
      chat.bot.hold_next("editMessageText");
      cloud.control("gateway-release", json::object());
      ASSERT_TRUE(chat.bot.wait_held(1, 30s)) << "the marker's edit never went: " << log_tail(lives);
    }
    if (row.cut != Cut::None) lives.kill();
    chat.bot.release();
    if (row.cut == Cut::MarkerAtTelegramThenRecoveryCut) {
      chat.bot.hold_next("editMessageText");
      lives.start();
      lives.sign_in();
      ASSERT_TRUE(chat.bot.wait_held(1, 60s)) << "the start never finished the preview: " << log_tail(lives);
      lives.kill();
      chat.bot.release();
    }
    if (row.cut != Cut::None) {
      lives.start();
      lives.sign_in();
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat.shown();
    const std::size_t failed = count_holding(shown, kImTurnFailedNotice);
    const std::size_t restarted = count_holding(shown, kImInterruptedNotice);
    EXPECT_EQ(failed + restarted, 1u) << "not told once: " << chat.dump();
    EXPECT_EQ(count_holding(shown, marker), 0u) << "the preview stays as it streamed: " << chat.dump();
    EXPECT_TRUE(chat.bot.foreign_edits().empty())
        << "an edit named a message Telegram never returned: " << json(chat.bot.foreign_edits()).dump();
    const auto sent_of_turn = std::count_if(shown.begin(), shown.end(), [&](const std::string& text) {
      return text.find(marker) != std::string::npos || text.find(kImTurnFailedNotice) != std::string::npos ||
             text.find(kImInterruptedNotice) != std::string::npos;
    });
    EXPECT_EQ(sent_of_turn, 1) << "a message beside the preview: " << chat.dump();
    lives.kill();
  }
}

// A Feishu turn that fails ends its stream twice (the failure, then the turn's done): a card that streamed
// ends once with the failure, with or without a kill right after, and no second card (an empty one, or one
// the next start finishes with the restart notice) follows it into the chat; a turn that fails before any
// text streamed is told the failure in a text of its own, never left with an empty card or nothing.
TEST_F(ImLeftOpenFinished, AFailedFeishuTurnEndsItsOneCardWithTheFailureAndNoCardFollows) {
  struct Row {
    const char* what;
    bool streamed;  // a piece of the answer streamed into a card before the failure
    bool killed;    // a kill once the failure shows
  };
  const std::vector<Row> rows = {
      {"the run fails", true, false},
      {"the run fails, then a kill", true, true},
      {"the run fails before any text", false, false},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeishuRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-f3-" + std::to_string(n++);
    json events = json::array();
    if (row.streamed) events.push_back({{"event", "content.delta"}, {"data", {{"delta", "piece " + marker + " "}}}});
    events.push_back({{"event", "response.error"},
                      {"data", {{"error", {{"type", "upstream_error"}, {"message", "model failed"}}}}}});
    cloud.control("gateway", {{"events", events}, {"gateBefore", row.streamed ? 1 : 0}});
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    if (row.streamed) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answer_begun(marker); }, 30s)) << chat.everything();
    }
    cloud.control("gateway-release", json::object());
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          return count_holding(chat.shown(), feishu::kCardFailureText) >= 1 &&
                 (!row.streamed || !chat.finished_cards().empty());
        },
        30s))
        << "the failure never reached the chat: " << chat.everything();
    if (row.killed) {
      ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const auto shown = chat.shown();
    auto dump = [&] { return chat.dump() + "\n" + chat.everything(); };
    EXPECT_EQ(count_holding(shown, feishu::kCardFailureText), 1u) << "not told once: " << dump();
    EXPECT_EQ(shown.size(), 1u) << "more than the one card or text: " << dump();
    const auto cards = chat.delivered_cards();
    ASSERT_EQ(cards.size(), row.streamed ? 1u : 0u) << "a card followed the failure: " << dump();
    if (row.streamed) {
      EXPECT_TRUE(chat.finished_cards().contains(cards.front())) << "the card is left streaming: " << dump();
    }
    lives.kill();
  }
}

// A DingTalk turn's card cut by a kill at each moment of its delivery and of its end, the next start's own
// delivery cut again in one row: the card goes under the outTrackId it was made under (DingTalk keeps one
// card per outTrackId), so the next start delivers it again under that key when DingTalk's answer was never
// read (the turn runs again into it), finishes it in place with the notice when DingTalk took it, and ends
// it with the answer again when the stop cut its finish. One card for the message, finished, never left
// streaming beside a notice, never answered twice.
TEST_F(ImLeftOpenFinished, ADingtalkCardCutAtEachMomentIsFinishedOnceUnderItsOutTrackId) {
  struct Row {
    const char* what;
    const char* held_path;  // the card call DingTalk holds unanswered at the kill (none: it answers)
    const char* held_body;  // only of bodies holding this
    bool answer_whole;      // the model ends the answer before the kill (its finish is what is cut)
    bool cut_recovery;      // the next start's delivery is held and killed as well
    bool answered;          // the chat ends with the answer (else with the restart notice)
  };
  // A turn's card comes before the turn: a kill at its delivery finds the message not yet taken in, and the
  // next start runs it again into the same card.
  const std::vector<Row> rows = {
      {"the card's deliver went, its answer unread", "/v1.0/card/instances/deliver", "", false, false, true},
      {"the card taken, streaming", nullptr, "", false, false, false},
      {"its finish went, its answer unread", "/v1.0/card/instances", "\"flowStatus\":\"3\"", true, false, true},
      {"the card's deliver unread, and again during the next start's recovery", "/v1.0/card/instances/deliver", "",
       false, true, true},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DingtalkRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-k" + std::to_string(n++) + "-0";
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    const std::string method = row.held_path && std::string(row.held_path) == "/v1.0/card/instances" ? "PUT" : "POST";
    if (row.held_path) chat.api.hold(method, row.held_path, row.held_body);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat.write("please answer " + marker);
    // A held delivery holds the turn before it asks the model (its card comes first).
    if (!row.held_path || row.answer_whole) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    }
    if (row.answer_whole) cloud.control("gateway-release", json::object());
    if (row.held_path) {
      ASSERT_TRUE(chat.api.wait_held(1, 60s)) << "the card call never came: " << chat.everything();
    } else {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answer_begun(marker); }, 60s))
          << "the card never streamed: " << chat.everything();
    }
    lives.kill();
    chat.api.release();
    cloud.control("gateway-release", json::object());
    if (row.cut_recovery) {
      const std::size_t delivers = chat.api.requests("POST", "/v1.0/card/instances/deliver").size();
      chat.api.hold("POST", "/v1.0/card/instances/deliver");
      ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return chat.api.requests("POST", "/v1.0/card/instances/deliver").size() > delivers; }, 60s))
          << "the next start delivered nothing: " << chat.everything() << "\n" << log_tail(lives);
      lives.kill();
      chat.api.release();
    }
    ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    // Each card's last content: what its finished (3) or failed (5) update showed last.
    std::map<std::string, std::string> ends;
    for (const auto& r : chat.api.requests("PUT", "/v1.0/card/instances")) {
      const auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      const std::string flow = body.value(json::json_pointer("/cardData/cardParamMap/flowStatus"), std::string());
      if (flow == "3" || flow == "5")
        ends[body.value("outTrackId", "")] =
            body.value(json::json_pointer("/cardData/cardParamMap/msgContent"), std::string());
    }
    const std::set<std::string> cards = chat.turn_cards();
    ASSERT_EQ(cards.size(), 1u) << "not one card for the message: " << chat.everything() << "\n" << log_tail(lives);
    const std::string card = *cards.begin();
    ASSERT_TRUE(ends.contains(card)) << "the card is left streaming: " << chat.everything() << "\n" << log_tail(lives);
    const std::string answer = "whole " + marker + " " + kEchoEndWord;
    if (row.answered) {
      EXPECT_NE(ends[card].find(answer), std::string::npos) << "not ended with its answer: " << chat.everything();
      EXPECT_EQ(count_holding(chat.posts_through("roads"), kImInterruptedNotice), 0u) << chat.everything();
      EXPECT_EQ(ends[card].find(kImInterruptedNotice), std::string::npos) << chat.everything();
    } else {
      EXPECT_NE(ends[card].find(kImInterruptedNotice), std::string::npos)
          << "not ended with the notice: " << chat.everything();
      // Told in the card, never beside it as well.
      EXPECT_EQ(count_holding(chat.posts_through("roads"), kImInterruptedNotice), 0u) << chat.everything();
    }
    if (!row.held_path) {
      // DingTalk had taken the card: finished in place, never made again.
      std::size_t creates = 0;
      for (const auto& r : chat.api.requests("POST", "/v1.0/card/instances"))
        creates += r.body.find(card) != std::string::npos;
      EXPECT_EQ(creates, 1u) << "the card was made again: " << chat.everything();
    }
    lives.kill();
  }
}

using ImRefusalBounded = tarvo::testing::FreshHomeTest;

// A chat that refuses the bot while an answer of many pieces streams: the refusal costs a few calls for the
// message, not one per piece; the message settles, and no later start tells the chat again.
TEST_F(ImRefusalBounded, ARefusingChatCostsAFewCallsPerMessageAndNoStartTellsItAgain) {
  struct Row {
    const char* what;
    std::function<std::unique_ptr<RoadChat>()> make;
    std::function<void(RoadChat&)> refuse;
    std::function<std::size_t(RoadChat&)> calls;  // what the refusal cost, over every start
    std::function<void(RoadChat&, ServerLives&)> restart;
    std::size_t bound;
  };
  auto feishu = [](RoadChat& chat) -> FeishuRoadChat& { return static_cast<FeishuRoadChat&>(chat); };
  auto whatsapp = [](RoadChat& chat) -> WhatsappRoadChat& { return static_cast<WhatsappRoadChat&>(chat); };
  const std::vector<Row> rows = {
      {"feishu: the bot is not in the chat (230002)",
       [] { return std::unique_ptr<RoadChat>(std::make_unique<FeishuRoadChat>()); },
       [&](RoadChat& chat) { feishu(chat).set_bot_in_chat(false); },
       [&](RoadChat& chat) {
         return feishu(chat).calls_to("POST", "/open-apis/im/v1/messages") +
                feishu(chat).calls_to("POST", "/open-apis/cardkit/v1/cards");
       },
       [&](RoadChat& chat, ServerLives& lives) { feishu(chat).restart(lives); }, 6},
      {"whatsapp: the chat refuses the account",
       [] { return std::unique_ptr<RoadChat>(std::make_unique<WhatsappRoadChat>()); },
       [&](RoadChat& chat) { whatsapp(chat).service.block_chat(kWaChat, true); },
       [&](RoadChat& chat) { return whatsapp(chat).service.refused_frames().size(); },
       [&](RoadChat& chat, ServerLives& lives) { whatsapp(chat).restart(lives); }, 6},
  };
  LoopbackCloudProgram cloud;
  // Many pieces, each a send where a refusal would be tried again per piece.
  echo_unscripted_markers(cloud, kEchoEndWord, 30);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RoadChat> chat = row.make();
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    row.refuse(*chat);
    const std::string marker = "soak-r" + std::to_string(50 + n++) + "-0";
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    const std::size_t cost = row.calls(*chat);
    EXPECT_GE(cost, 1u);
    EXPECT_LE(cost, row.bound) << "the refusal was tried per piece: " << chat->everything();
    ASSERT_NO_FATAL_FAILURE(row.restart(*chat, lives));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(row.calls(*chat), cost) << "a start told the refusing chat again: " << chat->everything();
    EXPECT_TRUE(all_pending_file_items(*conversations).empty())
        << json(all_pending_file_items(*conversations)).dump();
    lives.kill();
  }
}

// Each platform's chat by its name, made afresh.
std::unique_ptr<RoadChat> make_road_chat(const std::string& platform) {
  if (platform == "feishu") return std::make_unique<FeishuRoadChat>();
  if (platform == "dingtalk") return std::make_unique<DingtalkRoadChat>();
  if (platform == "telegram") return std::make_unique<TelegramRoadChat>();
  if (platform == "whatsapp") return std::make_unique<WhatsappRoadChat>();
  if (platform == "wechat") return std::make_unique<WechatRoadChat>();
  return std::make_unique<WecomRoadChat>();
}
const std::vector<std::string> kSixPlatforms = {"feishu",   "dingtalk", "telegram",
                                                "whatsapp", "wechat",   "wecom"};
// Whether the platform's chat shows an answer as it streams (a card, a preview, a placeholder).
bool streams_answers(const std::string& platform) { return platform != "wechat" && platform != "wecom"; }

// How many answers the channel's status says wait for the platform (-1 when the status does not read).
int answers_waiting(ServerLives& lives, const std::string& platform) {
  auto status = lives.call(net::HttpMethod::get, "/channels/" + platform);
  if (status.status() != 200) return -1;
  const auto body = json::parse(status.text(), nullptr, false);
  return body.is_object() ? body.value("answersWaiting", -1) : -1;
}

// Whether what the answer of the message holding `text` first put in the chat (a card, a preview, a
// placeholder) has the platform's answer on file: a record taken, or a note of the id the platform returned.
bool first_send_answered_on_file(const fs::path& conversations, const std::string& text) {
  for (const auto& item : all_pending_file_items(conversations)) {
    if (item.value("text", "").find(text) == std::string::npos) continue;
    const auto metadata = item.value("messageMetadata", json::object());
    if (!metadata.is_object()) continue;
    for (const auto& [key, value] : metadata.items()) {
      if (key == "source" || !value.is_object()) continue;
      if (value.value("state", "") == "taken") return true;
      if (value.contains("messageId") && value["messageId"].is_string() &&
          !value["messageId"].get<std::string>().empty())
        return true;
    }
  }
  return false;
}

// When the platform's outage begins, against the kill that cuts the message's turn.
enum class OutageFrom {
  BeforeTheKill,  // the turn's own sends meet it; it lasts through the next start
  AfterTheKill,   // while the server is down, lasting past the next start for longer than a minute
  AtTheStart,     // as the server starts again, before the account is signed in
};
// Where the turn is when the kill comes.
enum class KillAt {
  Asked,      // the model was asked, nothing of the answer is out
  MidAnswer,  // the answer's first piece shows (a card, a preview, a placeholder)
};
struct OutageCase {
  std::string platform;
  OutageFrom from;
  KillAt at;
};
// gtest names a case by this in the test's full name.
void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << c.platform
      << (c.from == OutageFrom::BeforeTheKill  ? " down before the kill"
          : c.from == OutageFrom::AfterTheKill ? " down after the kill"
                                               : " down at the start")
      << (c.at == KillAt::Asked ? ", killed as asked" : ", killed mid-answer");
}
std::string outage_case_name(const ::testing::TestParamInfo<OutageCase>& info) {
  const char* from = info.param.from == OutageFrom::BeforeTheKill  ? "DownBeforeTheKill"
                     : info.param.from == OutageFrom::AfterTheKill ? "DownAfterTheKill"
                                                                   : "DownAtTheStart";
  return info.param.platform + "_" + from +
         (info.param.at == KillAt::Asked ? "_KilledAsked" : "_KilledMidAnswer");
}
std::vector<OutageCase> outage_cases() {
  std::vector<OutageCase> out;
  for (const auto& platform : kSixPlatforms)
    for (OutageFrom from : {OutageFrom::BeforeTheKill, OutageFrom::AfterTheKill, OutageFrom::AtTheStart})
      for (KillAt at : {KillAt::Asked, KillAt::MidAnswer})
        // WeChat and WeCom show nothing of an answer before it is whole.
        if (at == KillAt::Asked || streams_answers(platform)) out.push_back({platform, from, at});
  return out;
}

class ImOutageSettled : public tarvo::testing::FreshHomeTest,
                        public ::testing::WithParamInterface<OutageCase> {};

// A message whose turn a kill cuts, its platform down before the kill, from the kill on, or from the next
// start on: the restarted server tells the chat (or gives it the answer) as soon as the platform takes sends
// again, however long the outage lasted (past a minute in the rows from the kill), with no second restart;
// while it waits the channel's status says an answer is waiting. Told once, no fragment left standing,
// nothing left on file; and the chat's next message is answered once, nothing the lost turn left standing
// for its reply.
TEST_P(ImOutageSettled, AMessageCutByAKillIsToldOnceThePlatformTakesSendsAgain) {
  const OutageCase& row = GetParam();
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  std::unique_ptr<RoadChat> chat = make_road_chat(row.platform);
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat->start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-o1-0";
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord, row.at == KillAt::Asked);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat->write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
      << "the message never reached the model";
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s));
  if (row.at == KillAt::MidAnswer) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(marker); }, 30s))
        << "the answer never began: " << chat->everything();
    // A kill before the platform's answer of it was read is the case each platform's notes admit (told beside
    // what stands), not this one.
    ASSERT_TRUE(
        tarvo::test::wait_until([&] { return first_send_answered_on_file(*conversations, marker); }, 30s))
        << "the answer's first send was never answered on file: "
        << json(all_pending_file_items(*conversations)).dump();
  }
  if (row.from == OutageFrom::BeforeTheKill) {
    // The answer ends inside the outage: what it sends is refused for a while before the kill.
    chat->set_down(true);
    cloud.control("gateway-release", json::object());
    std::this_thread::sleep_for(2s);
  }
  lives.kill();
  // A release is a permit the next held answer would take: one only for the answer the kill left held.
  if (row.from != OutageFrom::BeforeTheKill) cloud.control("gateway-release", json::object());
  if (row.from == OutageFrom::AfterTheKill) chat->set_down(true);
  lives.start();
  if (row.from == OutageFrom::AtTheStart) chat->set_down(true);
  lives.sign_in();
  auto dump = [&] { return chat->dump() + "\n" + chat->everything() + "\n" + log_tail(lives); };
  // The restarted server waits for the platform, and its channel's status says so.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return answers_waiting(lives, row.platform) >= 1; }, 60s))
      << "the channel's status never said an answer waits: " << dump();
  // Longer than a minute in the rows from the kill on: the chat is still told without a restart.
  std::this_thread::sleep_for(row.from == OutageFrom::AfterTheKill ? 70s : 3s);
  chat->set_down(false);
  auto told = [&] {
    const auto shown = chat->shown();
    return count_holding(shown, kImInterruptedNotice) + count_holding(shown, kImTurnFailedNotice) +
           count_holding(shown, marker, kEchoEndWord);
  };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return told() >= 1; }, 150s))
      << "the chat was told nothing once its platform was back: " << dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  EXPECT_TRUE(tarvo::test::wait_until([&] { return answers_waiting(lives, row.platform) == 0; }, 30s))
      << "the channel's status still says answers wait: " << dump();
  std::this_thread::sleep_for(2s);
  const auto shown = chat->shown();
  EXPECT_EQ(told(), 1u) << "not told once: " << dump();
  EXPECT_EQ(count_holding(shown, marker) - count_holding(shown, marker, kEchoEndWord), 0u)
      << "a fragment of the answer stands in the chat: " << dump();
  const std::string next = "soak-o1-1";
  chat->write("please answer " + next);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat->shown(), next, kEchoEndWord) >= 1; }, 60s))
      << "the next message was not answered: " << dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_holding(chat->shown(), next, kEchoEndWord), 1u) << "the next message not answered once: " << dump();
  // The next answer may echo the first marker too (where the first stands unanswered in the conversation).
  EXPECT_EQ(told() - count_holding(chat->shown(), marker, next), 1u)
      << "the first message not told once: " << dump();
  lives.kill();
}

INSTANTIATE_TEST_SUITE_P(, ImOutageSettled, ::testing::ValuesIn(outage_cases()), outage_case_name);

// Whether the server's logs hold `text`.
bool logged(const ServerLives& lives, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(lives.home(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().string().find("logs") != std::string::npos &&
        tarvo::testing::read_text_file(it->path()).find(text) != std::string::npos)
      return true;
  return false;
}

using ImOutageMidAnswer = tarvo::testing::FreshHomeTest;

// A Feishu message written while the open API is down: the answer's first piece finds no card to go into
// (making one is refused), its rest comes once the platform is back and makes the card. That card shows the
// whole answer, the refused piece first, never only the answer's tail; answered once, nothing left on file.
// (A DingTalk turn whose card could not be made answers whole at its end: its stream is the turn's.)
TEST_F(ImOutageMidAnswer, AFeishuCardMadeAfterTheOutageShowsTheWholeAnswer) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  std::unique_ptr<RoadChat> chat = make_road_chat("feishu");
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat->start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-o2-0";
  hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
  chat->set_down(true);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat->write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s))
      << "the message never reached the model";
  // The first piece met the outage: no card took it.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return logged(lives, "Feishu reply forwarding failed"); }, 30s))
      << "the first piece was never refused: " << chat->everything();
  chat->set_down(false);
  cloud.control("gateway-release", json::object());
  auto dump = [&] { return chat->dump() + "\n" + chat->everything() + "\n" + log_tail(lives); };
  const std::string whole = "piece " + marker + " whole " + marker + " " + kEchoEndWord;
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return count_holding(chat->shown(), marker, kEchoEndWord) >= 1; }, 60s))
      << "the answer never ended in the chat: " << dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(1s);
  const auto shown = chat->shown();
  EXPECT_EQ(count_holding(shown, whole), 1u) << "the chat lacks the whole answer: " << dump();
  EXPECT_EQ(count_holding(shown, marker), 1u) << "not answered once: " << dump();
  lives.kill();
}

// The events of a run whose model fails once its first piece went out (held until "gateway-release").
json failing_run_events(const std::string& marker) {
  return json{
      {"events",
       json::array({{{"event", "content.delta"}, {"data", {{"delta", "piece " + marker + " "}}}},
                    {{"event", "response.error"},
                     {"data", {{"error", {{"type", "upstream_error"}, {"message", "model failed"}}}}}}})},
      {"gateBefore", 1}};
}

using ImFailureTold = tarvo::testing::FreshHomeTest;

// A run that fails on a chat whose card, placeholder or preview the platform refused (or, on WeChat and
// WeCom, whose first failure text it refused for now): the chat is told of the failure by the road that is
// left, once (DingTalk through the message's session webhook, the others in a message of their own), and
// the message leaves the file.
TEST_F(ImFailureTold, AFailedRunWhoseCardWasRefusedTellsItsChatOnceByTheRoadLeft) {
  struct Row {
    const char* platform;
    // Before the message: what the platform refuses of the turn's first sends.
    std::function<void(RoadChat&)> refuse;
    // Once the run's first piece was met: the platform takes sends again (where it refused them all).
    std::function<void(RoadChat&)> let_go;
  };
  auto feishu = [](RoadChat& c) -> FeishuRoadChat& { return static_cast<FeishuRoadChat&>(c); };
  auto dingtalk = [](RoadChat& c) -> DingtalkRoadChat& { return static_cast<DingtalkRoadChat&>(c); };
  auto telegram = [](RoadChat& c) -> TelegramRoadChat& { return static_cast<TelegramRoadChat&>(c); };
  auto whatsapp = [](RoadChat& c) -> WhatsappRoadChat& { return static_cast<WhatsappRoadChat&>(c); };
  auto wechat = [](RoadChat& c) -> WechatRoadChat& { return static_cast<WechatRoadChat&>(c); };
  auto wecom = [](RoadChat& c) -> WecomRoadChat& { return static_cast<WecomRoadChat&>(c); };
  const auto nothing = [](RoadChat&) {};
  const std::vector<Row> rows = {
      {"feishu", [&](RoadChat& c) { feishu(c).set_down(true); },
       [&](RoadChat& c) { feishu(c).set_down(false); }},
      {"dingtalk",
       [&](RoadChat& c) {
         dingtalk(c).api.set_answer("POST", "/v1.0/card/instances", 400, R"({"code":"param.invalid"})");
         dingtalk(c).api.set_answer("POST", "/v1.0/card/instances/deliver", 400,
                                    R"({"code":"param.invalid"})");
       },
       nothing},
      {"telegram",
       [&](RoadChat& c) {
         telegram(c).bot.script("sendMessage",
                                tarvo::test::TelegramFault::of(tarvo::test::TelegramFault::Kind::BadRequest,
                                                               "message is too long"));
       },
       nothing},
      {"whatsapp",
       [&](RoadChat& c) { whatsapp(c).service.answer_next({tarvo::test::kWaRateOverlimitError}); }, nothing},
      {"wechat",
       [&](RoadChat& c) {
         wechat(c).chat.ilink_.push_send_reply(200, R"({"ret":-1,"errmsg":"system busy"})");
       },
       nothing},
      {"wecom",
       [&](RoadChat& c) {
         wecom(c).wecom.refuse_replies(tarvo::test::WecomAibotFixture::Refusal{45009, "busy"});
       },
       [&](RoadChat& c) { wecom(c).wecom.refuse_replies(std::nullopt); }},
  };
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.platform);
    std::unique_ptr<RoadChat> chat = make_road_chat(row.platform);
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-t" + std::to_string(n++) + "-0";
    cloud.control("gateway", failing_run_events(marker));
    row.refuse(*chat);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    // The first piece met the refusal (or went nowhere): then the run fails.
    std::this_thread::sleep_for(2s);
    row.let_go(*chat);
    cloud.control("gateway-release", json::object());
    auto dump = [&] { return chat->dump() + "\n" + chat->everything() + "\n" + log_tail(lives); };
    // The failure as each platform words it (WhatsApp's closes what streamed with "生成失败").
    auto failures = [&] {
      const auto shown = chat->shown();
      return count_holding(shown, "处理失败") + count_holding(shown, "生成失败");
    };
    ASSERT_TRUE(tarvo::test::wait_until([&] { return failures() >= 1; }, 90s))
        << "the failed run told its chat nothing: " << dump();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(failures(), 1u) << "not told once: " << dump();
    lives.kill();
  }
}

// The platform goes down as a turn answers, no kill (before the answer's first piece went, or once it
// shows): the answer's end and the failure notice in its place are refused (Telegram's connection broken off after each request went, so nothing
// tells whether it took them; WhatsApp's client not logged in). The message stays on file, is told (or given
// its answer) once as soon as the platform is back, and never settles with nothing in its chat; the chat's
// next message is answered once, nothing the cut reply left standing for it.
TEST_F(ImFailureTold, AnAnswerWhoseEndAndNoticeMeetAnOutageIsToldOnceThePlatformIsBack) {
  struct Row {
    std::string platform;
    bool before_first_piece;  // down before anything of the answer went out
  };
  std::vector<Row> rows;
  for (const std::string& platform : kSixPlatforms) {
    rows.push_back({platform, true});
    if (streams_answers(platform)) rows.push_back({platform, false});
  }
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.platform + (row.before_first_piece ? ", down before the first piece" : ", down mid-answer"));
    std::unique_ptr<RoadChat> chat = make_road_chat(row.platform);
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-e" + std::to_string(n++) + "-0";
    auto dump = [&] { return chat->dump() + "\n" + chat->everything() + "\n" + log_tail(lives); };
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord, row.before_first_piece);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    if (!row.before_first_piece) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(marker); }, 30s)) << dump();
    }
    chat->set_down(true);
    cloud.control("gateway-release", json::object());
    // The turn's end met the outage: the message waits on file for the platform, and the status says so.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return answers_waiting(lives, row.platform) >= 1; }, 60s))
        << "the channel's status never said an answer waits: " << dump();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(all_pending_file_items(*conversations).empty())
        << "the message left the file with nothing in its chat: " << dump();
    chat->set_down(false);
    auto told = [&] {
      const auto shown = chat->shown();
      return count_holding(shown, "处理失败") + count_holding(shown, marker, kEchoEndWord);
    };
    ASSERT_TRUE(tarvo::test::wait_until([&] { return told() >= 1; }, 90s))
        << "the chat was told nothing once its platform was back: " << dump();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const std::string next = "soak-e" + std::to_string(n - 1) + "-1";
    chat->write("please answer " + next);
    EXPECT_TRUE(tarvo::test::wait_until([&] { return count_holding(chat->shown(), next, kEchoEndWord) >= 1; }, 60s))
        << "the next message was not answered: " << dump();
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    // The next answer may echo the first marker too (where the first stands unanswered in the conversation).
    EXPECT_EQ(told() - count_holding(chat->shown(), marker, next), 1u) << "not told once: " << dump();
    EXPECT_EQ(count_holding(chat->shown(), next, kEchoEndWord), 1u) << "the next message not answered once: " << dump();
    lives.kill();
  }
}

// A Feishu run that fails before any card: its failure goes as a text under the message's key (Feishu's
// uuid). A kill after Feishu took it, before its answer was read, leaves it open: the next start sends it
// again under the same uuid, and the chat shows one failure text, never a restart notice beside it.
TEST_F(ImFailureTold, AFeishuFailureTextCutByAKillGoesAgainUnderItsUuidAndShowsOnce) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  FeishuRoadChat chat;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(chat.start(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const std::string marker = "soak-t9-0";
  json events =
      json::array({{{"event", "response.error"},
                    {"data", {{"error", {{"type", "upstream_error"}, {"message", "model failed"}}}}}}});
  cloud.control("gateway", {{"events", events}, {"gateBefore", 0}});
  chat.hold_texts_holding(feishu::kCardFailureText);
  const std::size_t asked = cloud.gateway_bodies().size();
  chat.write("please answer " + marker);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
  cloud.control("gateway-release", json::object());
  auto dump = [&] { return chat.dump() + "\n" + chat.everything() + "\n" + log_tail(lives); };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.texts_held() >= 1; }, 60s))
      << "the failure never went as a text: " << dump();
  lives.kill();
  chat.hold_texts_holding("");
  ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
  std::this_thread::sleep_for(2s);
  const auto shown = chat.shown();
  EXPECT_EQ(count_holding(shown, "处理失败"), 1u) << "not told once: " << dump();
  EXPECT_EQ(count_holding(shown, kImInterruptedNotice), 0u) << dump();
  const auto uuids = chat.text_uuids();
  ASSERT_GE(uuids.size(), 2u) << "the failure text did not go again: " << dump();
  for (const auto& uuid : uuids)
    EXPECT_EQ(uuid, uuids.front()) << "a text went under another uuid: " << dump();
  EXPECT_FALSE(uuids.front().empty()) << "the failure text went without a uuid: " << dump();
  lives.kill();
}

// The delivery records on file of the message holding `text`: each "imDelivery.<kind>" of its metadata.
std::vector<json> delivery_records_on_file(const fs::path& conversations, const std::string& text) {
  std::vector<json> out;
  for (const auto& item : all_pending_file_items(conversations)) {
    if (item.value("text", "").find(text) == std::string::npos) continue;
    const auto metadata = item.value("messageMetadata", json::object());
    if (!metadata.is_object()) continue;
    for (const auto& [key, value] : metadata.items())
      if (key.rfind("imDelivery.", 0) == 0) out.push_back(value);
  }
  return out;
}

// A Feishu card that shows the whole answer, killed before its streaming ends (as the run's end reaches the
// card's record, before the card's last update; as the platform took the end but its answer was lost; or
// then Feishu went down and the start came into the outage): the next start finishes the card with the answer
// its record holds, never with the failure over it, and the chat is told nothing more.
TEST_F(ImFailureTold, AFeishuCardShowingTheWholeAnswerKilledBeforeItsStreamingEndsIsFinishedAsAnswered) {
  struct Row {
    const char* what;
    bool killed_at_the_record;  // else once the card's end went, its answer held
    bool down_over_the_restart;
  };
  const std::vector<Row> rows = {{"killed as the run's end is on record", true, false},
                                 {"its end's answer lost", false, false},
                                 {"Feishu down over the restart", false, true}};
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeishuRoadChat chat;
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat.start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-w" + std::to_string(n++) + "-0";
    auto dump = [&] { return chat.dump() + "\n" + chat.everything() + "\n" + log_tail(lives); };
    if (row.killed_at_the_record) {
      // The whole answer streams into the card; the run's end waits until released.
      cloud.control(
          "gateway",
          {{"events",
            json::array(
                {{{"event", "content.delta"}, {"data", {{"delta", marker + " " + kEchoEndWord}}}},
                 {{"event", "response.completed"},
                  {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}})},
           {"gateBefore", 1}});
      chat.write("please answer " + marker);
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return count_holding(chat.card_contents(), marker, kEchoEndWord) >= 1; }, 60s))
          << "the card did not show the whole answer: " << dump();
      cloud.control("gateway-release", json::object());
      auto finish_on_record = [&] {
        for (const auto& r : delivery_records_on_file(*conversations, marker))
          if (r.value("kind", "") == "finish" && r.value("text", "").find(kEchoEndWord) != std::string::npos)
            return true;
        return false;
      };
      ASSERT_TRUE(tarvo::test::wait_until(finish_on_record, 60s))
          << "the card's finish never went on record: " << dump();
    } else {
      chat.hold_card_ends(true);
      chat.write("please answer " + marker);
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return chat.calls_to("PATCH", "/open-apis/cardkit/v1/cards/") >= 1; }, 60s))
          << "the card's end never went: " << dump();
    }
    ASSERT_GE(count_holding(chat.card_contents(), marker, kEchoEndWord), 1u)
        << "the card did not show the whole answer: " << dump();
    if (row.down_over_the_restart) chat.set_down(true);
    const std::size_t patches = chat.calls_to("PATCH", "/open-apis/cardkit/v1/cards/");
    lives.kill();
    chat.hold_card_ends(false);
    ASSERT_NO_FATAL_FAILURE(chat.restart(lives));
    if (row.down_over_the_restart) {
      // The start met the outage: its finish of the card was refused before Feishu came back.
      ASSERT_TRUE(tarvo::test::wait_until(
          [&] { return chat.calls_to("PATCH", "/open-apis/cardkit/v1/cards/") > patches; }, 60s))
          << "the start never tried the card: " << dump();
      chat.set_down(false);
    }
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const auto shown = chat.shown();
    EXPECT_EQ(count_holding(shown, marker, kEchoEndWord), 1u) << "not answered once: " << dump();
    EXPECT_EQ(count_holding(shown, "处理失败"), 0u) << "the answer was overwritten: " << dump();
    const auto contents = chat.card_contents();
    ASSERT_FALSE(contents.empty());
    EXPECT_NE(contents.back().find(kEchoEndWord), std::string::npos)
        << "the card's last text is not the answer: " << dump();
    for (const auto& card : chat.turn_cards())
      EXPECT_TRUE(chat.finished_cards().contains(card)) << card << " is left as it streamed: " << dump();
    lives.kill();
  }
}

using ImLedgerEveryRoad = tarvo::testing::FreshHomeTest;

// Holding, on each platform's stand-in, the send that puts the answer in the chat (a card's or preview's
// finish, a placeholder's last edit, a text of its own), and answering it.
struct AnswerHold {
  const char* platform;
  std::function<void(RoadChat&, const std::string& marker)> hold;  // the platform holds its answer
  std::function<bool(RoadChat&)> held;                             // the send is held there now
  std::function<void(RoadChat&)> release;                          // the platform answers it
};
std::vector<AnswerHold> answer_holds() {
  auto feishu = [](RoadChat& c) -> FeishuRoadChat& { return static_cast<FeishuRoadChat&>(c); };
  auto dingtalk = [](RoadChat& c) -> DingtalkRoadChat& { return static_cast<DingtalkRoadChat&>(c); };
  auto telegram = [](RoadChat& c) -> TelegramRoadChat& { return static_cast<TelegramRoadChat&>(c); };
  auto whatsapp = [](RoadChat& c) -> WhatsappRoadChat& { return static_cast<WhatsappRoadChat&>(c); };
  auto wechat = [](RoadChat& c) -> WechatRoadChat& { return static_cast<WechatRoadChat&>(c); };
  auto wecom = [](RoadChat& c) -> WecomRoadChat& { return static_cast<WecomRoadChat&>(c); };
  // WeCom's reply holding the answer, acknowledged by hand once held.
  auto wecom_reply_id = [wecom](RoadChat& c) -> std::string {
    for (const auto& r : wecom(c).wecom.received_with_cmd("aibot_respond_msg"))
      if (r.text.find(kEchoEndWord) != std::string::npos)
        return r.frame.value(json::json_pointer("/headers/req_id"), std::string());
    return {};
  };
  return {
      {"feishu", [feishu](RoadChat& c, const std::string&) { feishu(c).hold_card_ends(true); },
       [feishu](RoadChat& c) { return !feishu(c).finished_cards().empty(); },
       [feishu](RoadChat& c) { feishu(c).hold_card_ends(false); }},
      {"dingtalk",
       [dingtalk](RoadChat& c, const std::string& marker) {
         dingtalk(c).api.hold("PUT", "/v1.0/card/instances", "whole " + marker);
       },
       [dingtalk](RoadChat& c) { return dingtalk(c).api.held() >= 1; },
       [dingtalk](RoadChat& c) { dingtalk(c).api.release(); }},
      {"telegram", [telegram](RoadChat& c, const std::string&) { telegram(c).bot.hold_next("editMessageText"); },
       [telegram](RoadChat& c) { return telegram(c).bot.wait_held(1, 1ms); },
       [telegram](RoadChat& c) { telegram(c).bot.release(); }},
      {"whatsapp",
       [whatsapp](RoadChat& c, const std::string& marker) { whatsapp(c).service.hold_ack_of("whole " + marker); },
       [whatsapp](RoadChat& c) { return whatsapp(c).service.acks_held() >= 1; },
       [whatsapp](RoadChat& c) { whatsapp(c).service.release_acks(); }},
      {"wechat", [wechat](RoadChat& c, const std::string&) { wechat(c).chat.ilink_.hold_sends(); },
       [wechat](RoadChat& c) { return wechat(c).chat.ilink_.sends_held() >= 1; },
       [wechat](RoadChat& c) { wechat(c).chat.ilink_.release_sends(); }},
      {"wecom", [wecom](RoadChat& c, const std::string&) { wecom(c).wecom.set_auto_ack(false); },
       [wecom_reply_id](RoadChat& c) { return !wecom_reply_id(c).empty(); },
       [wecom, wecom_reply_id](RoadChat& c) {
         wecom(c).wecom.ack(wecom_reply_id(c));
         wecom(c).wecom.set_auto_ack(true);
       }},
  };
}

// On every platform the send that puts the answer in the chat (a card's or preview's finish, a placeholder's
// last edit, a text of its own) is on the message's record before it goes: held at the platform, the record
// is on file and open, holding the whole answer; once the platform answers, the record is settled by that
// answer alone (the message leaves the file) and the chat shows the answer once.
TEST_F(ImLedgerEveryRoad, TheAnswersSendIsOnRecordBeforeItGoesAndSettledByThePlatformsAnswer) {
  using Row = AnswerHold;
  const std::vector<Row> rows = answer_holds();
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.platform);
    std::unique_ptr<RoadChat> chat = make_road_chat(row.platform);
    ServerLives lives(cloud);
    ASSERT_NO_FATAL_FAILURE(chat->start(lives));
    auto conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    const std::string marker = "soak-l" + std::to_string(n++) + "-0";
    hold_answer_after_first_piece(cloud, marker, kEchoEndWord);
    const std::size_t asked = cloud.gateway_bodies().size();
    chat->write("please answer " + marker);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
    if (streams_answers(row.platform)) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(marker); }, 30s))
          << chat->everything();
    }
    row.hold(*chat, marker);
    cloud.control("gateway-release", json::object());
    auto dump = [&] {
      return chat->dump() + "\n" + json(all_pending_file_items(*conversations)).dump() + "\n" +
             log_tail(lives);
    };
    ASSERT_TRUE(tarvo::test::wait_until([&] { return row.held(*chat); }, 60s))
        << "the answer's send never came: " << dump();
    // Held at the platform: on record, open, with the whole answer, before anything settled it.
    const auto records = delivery_records_on_file(*conversations, marker);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const json& r) {
                              return r.value("state", "") == "open" &&
                                     r.value("text", "").find("whole " + marker) != std::string::npos;
                            }))
        << "no open record holds the answer while its send is held: " << dump();
    row.release(*chat);
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(count_holding(chat->shown(), marker, kEchoEndWord), 1u) << "not answered once: " << dump();
    expect_no_failure_notice(*chat);
    lives.kill();
  }
}

// Rewrites, in the pending.json files, the records the message holding `text` has on file into the notes the
// previous version kept beside or instead of them on `platform`: DingTalk's streamed answer beside the card's
// finish, WhatsApp's placeholder under its own key, and Telegram's preview as a version before kept it.
// Returns how many notes it made.
int as_the_previous_version_wrote(const fs::path& conversations, const std::string& text,
                                  const std::string& platform) {
  const std::string finish_key =
      connector::im::shared::delivery_note_key(connector::im::shared::DeliveryKind::Finish);
  const std::string placeholder_key =
      connector::im::shared::delivery_note_key(connector::im::shared::DeliveryKind::Placeholder);
  int made = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(conversations, ec)) {
    const fs::path file = entry.path() / "pending.json";
    auto document = json::parse(tarvo::testing::read_text_file(file), nullptr, false);
    if (!document.is_object() || !document.contains("items")) continue;
    for (auto& item : document["items"]) {
      if (item.value("text", "").find(text) == std::string::npos || !item.contains("messageMetadata")) continue;
      json& metadata = item["messageMetadata"];
      if (platform == "dingtalk" && metadata.contains(finish_key) &&
          !metadata[finish_key].value("text", "").empty()) {
        metadata[kImStreamedAnswerKey] = {{"text", metadata[finish_key]["text"]}};
        ++made;
      }
      if ((platform == "whatsapp" || platform == "telegram") && metadata.contains(placeholder_key)) {
        json record = metadata[placeholder_key];
        metadata.erase(placeholder_key);
        const std::string id = record.value("id", "");
        if (platform == "whatsapp") {
          if (!id.empty()) record["messageId"] = id;
          metadata[wa::kWhatsappPlaceholderKey] = record;
        } else {
          metadata["telegramPreview"] = {{"messageId", std::stoll(id)}};
        }
        ++made;
      }
    }
    tarvo::testing::write_text_file(file, document.dump(2));
  }
  return made;
}

// Which file the start after the kill finds.
enum class FileFrom { ThisVersion, ThePreviousVersion };
// Where the answer is when the kill comes: the model asked, nothing of the answer sent; its first send (a
// card, a preview, a placeholder) taken and its id on record, the answer still streaming; or the send that
// puts the whole answer in the chat on record and held at the platform, which takes it (or answers it) only
// after the kill, before the next start or while that start settles the message.
enum class CutAt { BeforeTheAnswer, MidAnswer, TheAnswersSend };
enum class TakenBy { TheStart, ItsSettling };

// A kill at each of `moments` of the answer on every platform, the file as this version left it or as the
// previous version wrote it at that moment: the start settles every road from the records alone (reading
// the previous version's notes once onto them). Where the platform finishes a card, preview or placeholder
// by the id it returned, the chat is told once (the answer, or the restart notice in place of what
// streamed), no fragment of the answer left standing and, once the whole answer was on its way, no
// failure; on WeChat and WeCom, whose answer goes as a text of its own with no key and no read-back, the
// chat is told (the admitted case: told beside an answer that may stand) and shows the answer no more than
// once; a kill before anything of the answer went is told once everywhere. Nothing is left on file.
struct Moment {
  CutAt cut;
  FileFrom file;
  TakenBy taken;
};
void settle_each_moment(const std::vector<Moment>& moments, const std::string& series) {
  LoopbackCloudProgram cloud;
  echo_unscripted_markers(cloud, kEchoEndWord);
  int n = 0;
  for (const AnswerHold& row : answer_holds()) {
    const std::string platform = row.platform;
    const bool in_place = streams_answers(platform);
    for (const Moment& moment : moments) {
      const bool earlier = moment.file == FileFrom::ThePreviousVersion;
      const bool mid = moment.cut == CutAt::MidAnswer;
      const bool before = moment.cut == CutAt::BeforeTheAnswer;
      // Nothing streams on WeChat and WeCom; the previous version kept Feishu's records, WeChat's and WeCom's
      // as this one does, and DingTalk's as well until the whole answer was on its way.
      if (mid && !in_place) continue;
      if (earlier && (platform == "feishu" || !in_place || (mid && platform == "dingtalk"))) continue;
      SCOPED_TRACE(platform + (before ? ", before the answer" : mid ? ", mid-answer" : ", at the answer's send") +
                   (earlier ? ", the previous version's file" : "") +
                   (mid || before                       ? ""
                    : moment.taken == TakenBy::TheStart ? ", taken before the start"
                                                        : ", taken as it settles"));
      std::unique_ptr<RoadChat> chat = make_road_chat(platform);
      ServerLives lives(cloud);
      ASSERT_NO_FATAL_FAILURE(chat->start(lives));
      auto conversations = lives.conversations_dir();
      ASSERT_TRUE(conversations);
      const std::string marker = "soak-" + series + std::to_string(n++) + "-0";
      hold_answer_after_first_piece(cloud, marker, kEchoEndWord, before);
      const std::size_t asked = cloud.gateway_bodies().size();
      chat->write("please answer " + marker);
      ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked; }, 60s));
      auto dump = [&] {
        return chat->dump() + "\n" + json(all_pending_file_items(*conversations)).dump() + "\n" + log_tail(lives);
      };
      if (in_place && !before) {
        ASSERT_TRUE(tarvo::test::wait_until([&] { return chat->answer_begun(marker); }, 30s)) << chat->everything();
      }
      if (before) {
        ASSERT_TRUE(
            tarvo::test::wait_until([&] { return all_pending_file_items(*conversations).size() == 1; }, 30s))
            << "the message is not on file: " << dump();
      } else if (mid) {
        ASSERT_TRUE(
            tarvo::test::wait_until([&] { return first_send_answered_on_file(*conversations, marker); }, 30s))
            << "the answer's first send was never answered on file: " << dump();
      } else {
        row.hold(*chat, marker);
        cloud.control("gateway-release", json::object());
        ASSERT_TRUE(tarvo::test::wait_until([&] { return row.held(*chat); }, 60s))
            << "the answer's send never came: " << dump();
      }
      lives.kill();
      // A release is a permit the next held answer would take: one only for the answer the kill left held.
      if (mid || before) cloud.control("gateway-release", json::object());
      if (earlier) {
        ASSERT_GT(as_the_previous_version_wrote(*conversations, marker, platform), 0)
            << "nothing on file to write as the previous version did: " << dump();
      }
      const bool held = !mid && !before;
      if (held && moment.taken == TakenBy::TheStart) row.release(*chat);
      lives.start();
      lives.sign_in();
      if (held && moment.taken == TakenBy::ItsSettling) row.release(*chat);
      ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
      std::this_thread::sleep_for(2s);
      // What the chat shows in the end: a DingTalk card as its last finish left it (finished again in place,
      // it is the same card), each other message as last edited.
      std::vector<std::string> shown;
      if (auto* dingtalk = dynamic_cast<DingtalkRoadChat*>(chat.get())) {
        std::map<std::string, std::string> ends;
        for (const auto& r : dingtalk->api.requests("PUT", "/v1.0/card/instances")) {
          const auto body = json::parse(r.body, nullptr, false);
          if (!body.is_object()) continue;
          const std::string flow = body.value(json::json_pointer("/cardData/cardParamMap/flowStatus"), std::string());
          if (flow == "3" || flow == "5")
            ends[body.value("outTrackId", "")] =
                body.value(json::json_pointer("/cardData/cardParamMap/msgContent"), std::string());
        }
        for (const auto& [card, end] : ends) shown.push_back(end);
        for (const auto& post : dingtalk->posts_through("roads")) shown.push_back(post);
      } else {
        shown = chat->shown();
      }
      const std::size_t answers = count_holding(shown, marker, kEchoEndWord);
      const std::size_t notices = count_holding(shown, kImInterruptedNotice);
      if (in_place) {
        EXPECT_EQ(answers + notices, 1u) << "not told once: " << dump();
        if (held) {
          EXPECT_EQ(answers, 1u) << "not answered: " << dump();
        }
        // What the answer streamed into was finished in place by the id on record, not left beside it.
        EXPECT_EQ(count_holding(shown, marker) - answers, 0u) << "a fragment of the answer stands: " << dump();
        EXPECT_EQ(count_holding(shown, wa::kPlaceholderText), 0u) << "a placeholder stands: " << dump();
      } else if (before) {
        EXPECT_EQ(answers + notices, 1u) << "not told once: " << dump();
      } else {
        EXPECT_LE(answers, 1u) << "answered twice: " << dump();
        EXPECT_GE(answers + notices, 1u) << "told nothing: " << dump();
      }
      lives.kill();
    }
  }
}

// Before anything of the answer went, and once its first send is in the chat.
TEST_F(ImLedgerEveryRoad, AKillBeforeOrMidAnswerIsSettledFromTheRecordsAloneOnEveryPlatform) {
  settle_each_moment({{CutAt::BeforeTheAnswer, FileFrom::ThisVersion, TakenBy::TheStart},
                      {CutAt::MidAnswer, FileFrom::ThisVersion, TakenBy::TheStart}},
                     "k");
}

// As the send that puts the whole answer in the chat is held at the platform.
TEST_F(ImLedgerEveryRoad, AKillAtTheAnswersSendIsSettledFromTheRecordsAloneOnEveryPlatform) {
  settle_each_moment({{CutAt::TheAnswersSend, FileFrom::ThisVersion, TakenBy::TheStart},
                      {CutAt::TheAnswersSend, FileFrom::ThisVersion, TakenBy::ItsSettling}},
                     "j");
}

// The same moments on the file the previous version wrote: its notes read once onto the records.
TEST_F(ImLedgerEveryRoad, AFileThePreviousVersionWroteIsSettledOnceAtTheFirstStart) {
  settle_each_moment({{CutAt::MidAnswer, FileFrom::ThePreviousVersion, TakenBy::TheStart},
                      {CutAt::TheAnswersSend, FileFrom::ThePreviousVersion, TakenBy::TheStart}},
                     "v");
}

}  // namespace
}  // namespace tarvo::web_api::test
