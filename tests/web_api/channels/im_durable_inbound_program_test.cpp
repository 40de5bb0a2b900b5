// The real server program with a Telegram channel on the loopback Bot API, killed with SIGKILL while an
// IM-started turn streams and a second message waits behind it, then started again on the same data: every
// message the channel took is answered once or told in its chat that it failed, none twice, and the saved
// offset never lags what was queued. The same for DingTalk's stream and WhatsApp's service.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/telegram/api.h"
#include "connector/im/telegram/drafts.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/stored_config.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/program_chats.h"
#include "web_api/channels/stored_channel_configs.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace im = connector::im;
constexpr std::int64_t kUser = 42;

json answer_events(const std::string& text) {
  return json::array({{{"event", "content.delta"}, {"data", {{"delta", text}}}},
                      {{"event", "response.completed"},
                       {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}});
}

// The next turn streams "half " and then hangs until the server is killed.
void stream_half_then_stall(LoopbackCloudProgram& cloud) {
  cloud.control("gateway",
                {{"events", json::array({{{"event", "content.delta"}, {"data", {{"delta", "half "}}}}})},
                 {"stall", true}});
}

class ImDurableInboundTest : public tarvo::testing::FreshHomeTest {
 protected:
  std::vector<std::string> texts_to_user() {
    std::vector<std::string> out;
    for (const auto& b : telegram_.bodies("sendMessage"))
      if (b.value("chat_id", std::int64_t{0}) == kUser) out.push_back(b.value("text", ""));
    return out;
  }
  std::size_t count_of(const std::string& text) {
    auto all = texts_to_user();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }
  // What the chat shows now, once edits and deletions are applied.
  std::size_t shown_count(const std::string& text) {
    auto all = telegram_.chat_texts(kUser);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }
  bool no_pending_items(const fs::path& conversations) {
    return all_pending_file_items(conversations).empty();
  }
  // A first life of the server, signed in, with the Telegram channel of set_up_channel.
  void start_with_channel(ServerLives& lives) {
    lives.extra_env = {{"TARVO_TELEGRAM_API_BASE_URL", telegram_.base_url()}};
    lives.start();
    lives.sign_in();
    ASSERT_NO_FATAL_FAILURE(set_up_channel(lives));
  }
  // The Telegram channel set up through the routes, and user 42 paired through "/start <code>".
  void set_up_channel(ServerLives& lives) { set_up_telegram_chat(lives, telegram_, kUser); }

  tarvo::test::TelegramBotFixture telegram_;
};
using ImDurableInbound = ImDurableInboundTest;

TEST_F(ImDurableInbound, TelegramMessagesTakenBeforeAKillAreAnsweredOnceOrToldAfterTheRestart) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(start_with_channel(lives));

  // The first message's turn streams a piece and then hangs; the second, while it runs, is answered busy.
  stream_half_then_stall(cloud);
  telegram_.push_text(kUser, "first-durable");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() >= 1; }, 60s))
      << "the first turn never reached the model";
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  // The streamed preview is in the chat, and its message id on file with the turn's item.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return shown_count("half") == 1; }, 30s))
      << "no preview was sent";
  auto preview_on_file = [&] {
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.value("text", "").find("first-durable") != std::string::npos &&
          item.value(json::json_pointer("/messageMetadata/imDelivery.placeholder/state"), "") == "taken")
        return true;
    return false;
  };
  ASSERT_TRUE(tarvo::test::wait_until(preview_on_file, 30s)) << "the preview's message id is not on file";
  const std::int64_t second = telegram_.push_text(kUser, "second-durable");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_of(kImBusyNotice) == 1; }, 30s))
      << "the second message was not told the first is still being handled";
  // On file until its notice went, then gone: a stop before the notice would have run it at the next start.
  auto busy_on_file = [&] {
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.value("text", "").find("second-durable") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !busy_on_file(); }, 30s))
      << "the busy message was kept in pending.json after its notice went";
  fs::path state_file;
  for (const auto& entry : fs::recursive_directory_iterator(lives.data()))
    if (entry.path().filename() == "state-42.json") state_file = entry.path();
  ASSERT_FALSE(state_file.empty()) << "no saved offset";
  // Answered, so acknowledged: the saved offset is past it.
  const std::string offset = "\"lastOffset\":" + std::to_string(second + 1);
  EXPECT_TRUE(tarvo::test::wait_until(
      [&] { return tarvo::testing::read_text_file(state_file).find(offset) != std::string::npos; }, 30s))
      << "the saved offset lags what was answered: " << tarvo::testing::read_text_file(state_file);
  lives.kill();

  // An answer ready, in case the first message is run again rather than told.
  cloud.control("gateway", {{"events", answer_events("answer-after-restart-one")}});
  lives.start();
  lives.sign_in();
  auto answered = [&] {
    return shown_count("answer-after-restart") + shown_count(kImInterruptedNotice) +
               shown_count(connector::im::telegram::kTelegramFailureNotice) >=
           1;
  };
  ASSERT_TRUE(tarvo::test::wait_until(answered, 90s)) << "the first message was neither answered nor told";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle() && no_pending_items(*conversations); }, 60s))
      << "something stayed queued";
  lives.kill();

  // Exactly one outcome for the first message, finished in place of its preview; the busy one has its
  // notice and nothing more.
  const std::size_t answers = shown_count("answer-after-restart");
  const std::size_t told = shown_count(kImInterruptedNotice);
  const auto chat = telegram_.chat_texts(kUser);
  EXPECT_EQ(answers + told, 1u) << json(chat).dump();
  EXPECT_EQ(shown_count("half"), 0u) << "a stale preview stays: " << json(chat).dump();
  EXPECT_EQ(count_of(kImInterruptedNotice), 0u) << "the notice went as a new message beside the preview";
  EXPECT_EQ(count_of(kImBusyNotice), 1u) << json(chat).dump();
  EXPECT_LE(count_of("answer-after-restart-one"), 1u);
  std::size_t second_asked = 0;
  for (const auto& body : cloud.gateway_bodies())
    if (body.dump().find("second-durable") != std::string::npos) ++second_asked;
  EXPECT_EQ(second_asked, 0u) << "the busy message reached the model";
}

// A stop while the platform has the edit that puts the whole answer in the preview: the next start edits
// the preview into that answer again, never into the notice over it, and does not ask the model again.
TEST_F(ImDurableInbound, TelegramAnswerWhoseFinalEditWentAsTheServerStoppedIsNotOverwrittenByTheNotice) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(start_with_channel(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);

  // Life one: the answer streams into its preview; the edit that finishes it is held unanswered.
  cloud.control("gateway", {{"events", answer_events("final-edit-in-flight")}});
  telegram_.hold_next("editMessageText");
  telegram_.push_text(kUser, "telegram-in-flight");
  ASSERT_TRUE(telegram_.wait_held(1, 60s)) << "the preview's final edit never went";
  const auto asked = cloud.gateway_bodies().size();
  lives.kill();
  telegram_.release();

  // Life two: the preview shows the answer, and nothing stays.
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        return shown_count("final-edit-in-flight") == 1 && lives.idle() && no_pending_items(*conversations);
      },
      90s))
      << "the answer is not in the chat, or the message stayed queued: "
      << json(telegram_.chat_texts(kUser)).dump();
  lives.kill();
  const auto chat = telegram_.chat_texts(kUser);
  EXPECT_EQ(shown_count(kImInterruptedNotice), 0u)
      << "the notice went over the answer: " << json(chat).dump();
  EXPECT_EQ(count_of("final-edit-in-flight"), 1u)
      << "the answer went again as a message: " << json(chat).dump();
  EXPECT_EQ(cloud.gateway_bodies().size(), asked) << "the answered message was run again";
}

// A busy notice the platform refuses is the message's outcome all the same: no failure notice goes in its
// place, the message leaves the file, is not run at the next start, and is told nothing more. One refused
// for now (every try failing at the gateway) goes once the platform takes sends again, once.
using ImBusyNoticeRefused = ImDurableInboundTest;

TEST_F(ImBusyNoticeRefused, TelegramMessageWhoseBusyNoticeIsRefusedIsNeitherQueuedNorRunNorToldAgain) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(start_with_channel(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  auto on_file = [&](const std::string& text) {
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.value("text", "").find(text) != std::string::npos) return true;
    return false;
  };

  cloud.control(
      "gateway",
      {{"events", json::array({{{"event", "content.delta"}, {"data", {{"delta", "first-half "}}}}})},
       {"stall", true}});
  telegram_.push_text(kUser, "told-first");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return shown_count("first-half") == 1; }, 60s))
      << "no preview was sent";
  // Refused both ways a platform refuses: a chat it no longer finds, and every try failing at its gateway.
  using Fault = tarvo::test::TelegramFault;
  const std::vector<std::vector<Fault>> refusals = {
      {Fault::of(Fault::Kind::BadRequest, "chat not found")},
      std::vector<Fault>(connector::im::telegram::kTelegramSendAttempts, Fault::of(Fault::Kind::Html502))};
  for (const auto& faults : refusals) {
    const std::size_t tried = count_of(kImBusyNotice);
    for (const auto& fault : faults) telegram_.script("sendMessage", fault);
    telegram_.push_text(kUser, "told-second");
    ASSERT_TRUE(tarvo::test::wait_until([&] { return count_of(kImBusyNotice) > tried; }, 30s))
        << "the message was not answered busy";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return telegram_.scripted_left("sendMessage") == 0; }, 30s));
    EXPECT_TRUE(tarvo::test::wait_until([&] { return !on_file("told-second"); }, 60s))
        << "the message of the refused notice stays on file, to be run at the next start";
  }
  // The notice the gateway failed went once the scripted failures ran out; the one refused as a bad request
  // never did.
  EXPECT_EQ(shown_count(kImBusyNotice), 1u) << json(telegram_.chat_texts(kUser)).dump();
  EXPECT_EQ(shown_count(connector::im::telegram::kTelegramFailureNotice), 0u)
      << "a failure notice went in place of the refused busy notice: "
      << json(telegram_.chat_texts(kUser)).dump();
  lives.kill();

  cloud.control("gateway", {{"events", answer_events("answer-after-told")}});
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return shown_count(kImInterruptedNotice) == 1; }, 90s))
      << "the first message was not told: " << json(telegram_.chat_texts(kUser)).dump();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle() && no_pending_items(*conversations); }, 60s))
      << "something stayed queued";
  lives.kill();
  const auto chat = telegram_.chat_texts(kUser);
  EXPECT_EQ(shown_count(connector::im::telegram::kTelegramFailureNotice), 0u) << json(chat).dump();
  EXPECT_EQ(shown_count(kImBusyNotice), 1u) << json(chat).dump();
  EXPECT_EQ(shown_count("answer-after-told"), 0u)
      << "the message answered busy was run too: " << json(chat).dump();
  std::size_t second_asked = 0;
  for (const auto& body : cloud.gateway_bodies())
    second_asked += body.dump().find("told-second") != std::string::npos;
  EXPECT_EQ(second_asked, 0u) << "the message answered busy reached the model";
}

// The restart's notice of a message cut off by a kill is answered 429 and waits out its pause; a second kill
// lands in that wait (or before the 429 was read). Nothing notes the notice sent before the platform's answer
// says it took it, so the next start tells the chat rather than take the notice as given.
TEST_F(ImDurableInbound, TelegramNoticeWaitingOutA429WhenTheServerIsKilledIsToldByTheNextStart) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  ASSERT_NO_FATAL_FAILURE(start_with_channel(lives));
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  auto item_of = [&](const std::string& text) -> std::optional<json> {
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.value("text", "").find(text) != std::string::npos) return item;
    return std::nullopt;
  };
  // Nothing streams: the notice is a message of its own, not an edit of a preview.
  cloud.control("gateway", {{"events", json::array()}, {"stall", true}});
  const auto asked_before = cloud.gateway_bodies().size();
  telegram_.push_text(kUser, "cut-before-notice");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked_before; }, 60s))
      << "the turn never reached the model";
  ASSERT_TRUE(item_of("cut-before-notice")) << "the running turn's message is not on file";
  lives.kill();

  telegram_.script("sendMessage", tarvo::test::TelegramFault::rate_limited(120));
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return telegram_.scripted_left("sendMessage") == 0; }, 90s))
      << "the restart sent no notice";
  // The refused notice's message stays on file, not noted as sent.
  const json::json_pointer sent("/messageMetadata/" + std::string(kImOutcomeSentKey));
  const auto cut = item_of("cut-before-notice");
  ASSERT_TRUE(cut) << "the message left the file with its notice refused";
  EXPECT_FALSE(cut->contains(sent)) << "the refused notice is noted as sent: " << cut->dump();
  lives.kill();

  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return shown_count(kImInterruptedNotice) == 1; }, 90s))
      << "the chat was never told: " << json(telegram_.chat_texts(kUser)).dump();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle() && no_pending_items(*conversations); }, 60s))
      << "something stayed queued";
  lives.kill();
  EXPECT_EQ(shown_count(kImInterruptedNotice), 1u) << json(telegram_.chat_texts(kUser)).dump();
}

// The DingTalk platform's fixtures and a server whose second life restored the channel its first stored.
struct DingtalkLives {
  tarvo::test::DingtalkOpenApiFixture api;
  tarvo::test::DingtalkStreamFixture stream;
  tarvo::test::HttpTestServer chat;
  LoopbackCloudProgram cloud;
  ServerLives lives{cloud};
  std::optional<fs::path> conversations;

  void restore() {
    api.set_stream_endpoint(stream.url());
    chat.route("POST", "/hook", tarvo::test::HttpTestServer::text(200, R"({"errcode":0})"));
    lives.extra_env = {{"TARVO_DINGTALK_API_BASE_URL", api.url()}};
    lives.start();
    lives.sign_in();
    conversations = lives.conversations_dir();
    ASSERT_TRUE(conversations);
    ASSERT_NO_FATAL_FAILURE(store_dingtalk_channel(*conversations, "durable-key", "robot-x"));
    lives.kill();
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(stream.wait_for_connections(1)) << "the DingTalk channel was not restored";
  }
};

// Pushes `frame` until the model is asked more often than `asked_before`: DingTalk delivers a frame again
// until it is acknowledged, so one pushed to a connection the channel's start replaced at once is not lost.
bool push_until_asked(tarvo::test::DingtalkStreamFixture& stream, LoopbackCloudProgram& cloud,
                      const std::string& frame, std::size_t asked_before) {
  stream.push_text(frame);
  auto last_push = std::chrono::steady_clock::now();
  return tarvo::test::wait_until(
      [&] {
        if (cloud.gateway_bodies().size() > asked_before) return true;
        if (std::chrono::steady_clock::now() - last_push > 5s) {
          stream.push_text(frame);
          last_push = std::chrono::steady_clock::now();
        }
        return false;
      },
      120s);
}

// A private message of user `user` ("2": Bo, the user of most tests).
std::string dingtalk_callback(const std::string& frame_id, const std::string& msg_id, const std::string& text,
                              const std::string& webhook, const std::string& user = "2") {
  const std::string chat = user == "2" ? "cidPrivate" : "cidPrivate" + user;
  const json data = {
      {"msgtype", "text"},        {"text", {{"content", text}}},     {"msgId", msg_id},
      {"senderId", "$:u" + user}, {"senderStaffId", "staff" + user}, {"senderNick", "Bo" + user},
      {"conversationType", "1"},  {"conversationId", chat},          {"robotCode", "robot-x"},
      {"sessionWebhook", webhook}};
  return json{{"specVersion", "1.0"},
              {"type", "CALLBACK"},
              {"headers", {{"messageId", frame_id}, {"topic", "/v1.0/im/bot/messages/get"}}},
              {"data", data.dump()}}
      .dump();
}

// What the open platform was asked to show (cards and their updates), in one text.
std::string card_texts(const tarvo::test::DingtalkOpenApiFixture& api) {
  std::string all;
  for (const auto& r : api.requests())
    if (r.path.rfind("/v1.0/card/", 0) == 0) all += r.body + "\n";
  return all;
}

// The finishing updates (flowStatus 3) the open platform was sent that carry `text`: how many, and of which
// cards.
std::size_t finishes_with(const tarvo::test::DingtalkOpenApiFixture& api, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
    n += r.body.find("\"flowStatus\":\"3\"") != std::string::npos && r.body.find(text) != std::string::npos;
  return n;
}
std::set<std::string> cards_finished_with(const tarvo::test::DingtalkOpenApiFixture& api,
                                          const std::string& text) {
  std::set<std::string> ids;
  for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
    if (r.body.find("\"flowStatus\":\"3\"") != std::string::npos && r.body.find(text) != std::string::npos)
      ids.insert(json::parse(r.body).value("outTrackId", ""));
  return ids;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The acknowledgement waits for pending.json; after the kill the interrupted message's card is finished
// with the failure notice and the queued message is run once, its answer reaching the chat once.
using ImForwardDrain = ImDurableInboundTest;

// DingTalk forwards every chat's stream through one loop. One chat's card update is slow at the platform; a
// second chat's answer streams and its run ends meanwhile, its events still queued behind that update. Its
// turn waits for the loop to have handled them before it judges: the answer ends once, in its own card,
// never sent whole into the card the stream is still to fill, nor that card made again.
TEST_F(ImForwardDrain, DingtalkAnswerQueuedBehindAnotherChatsSlowCardEndsOnceInItsOwnCard) {
  DingtalkLives d;
  ASSERT_NO_FATAL_FAILURE(d.restore());
  auto& [api, stream, chat, cloud, lives, conversations] = d;
  api.hold("PUT", "/v1.0/card/streaming", "slow-chat-answer");
  cloud.control("gateway", {{"events", answer_events("slow-chat-answer")}});
  const auto asked_before = cloud.gateway_bodies().size();
  ASSERT_TRUE(push_until_asked(
      stream, cloud, dingtalk_callback("s1", "dt-s1", "first chat", chat.url("/hook"), "7"), asked_before));
  ASSERT_TRUE(api.wait_held(1)) << "the first chat's card never streamed";
  cloud.control("gateway", {{"events", answer_events("queued-chat-answer")}});
  stream.push_text(dingtalk_callback("s2", "dt-s2", "second chat", chat.url("/hook"), "8"));
  // Both runs are over; the second's events wait behind the held update.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        std::size_t asked = 0;
        for (const auto& body : cloud.gateway_bodies())
          asked += body.dump().find("second chat") != std::string::npos;
        return asked >= 1 && lives.idle();
      },
      60s))
      << "the second chat's turn never ran";
  api.release();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle() && no_pending_items(*conversations); }, 60s))
      << "something stayed queued";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return finishes_with(api, "queued-chat-answer") >= 1; }, 60s))
      << card_texts(api);
  lives.kill();
  std::size_t created = 0;
  std::string card;
  for (const auto& r : api.requests("PUT", "/v1.0/card/instances")) {
    if (r.body.find("\"flowStatus\":\"3\"") == std::string::npos) continue;
    if (r.body.find("queued-chat-answer") != std::string::npos) card = r.body;
  }
  created = api.requests("POST", "/v1.0/card/instances").size();
  EXPECT_EQ(finishes_with(api, "queued-chat-answer"), 1u) << card_texts(api);
  EXPECT_EQ(occurrences(card, "queued-chat-answer"), 1u)
      << "the answer was put into its card twice: " << card;
  EXPECT_EQ(created, 2u) << "a card was made again: " << card_texts(api);
  for (const auto& r : chat.requests())
    EXPECT_EQ(r.body.find("queued-chat-answer"), std::string::npos)
        << "the answer went a second way: " << r.body;
}

TEST_F(ImDurableInbound, DingtalkAcknowledgesOnlyWhatIsOnFileAndRunsItOnceAfterAKill) {
  DingtalkLives d;
  ASSERT_NO_FATAL_FAILURE(d.restore());
  auto& [api, stream, chat, cloud, lives, conversations] = d;

  stream_half_then_stall(cloud);
  const auto asked_before = cloud.gateway_bodies().size();
  const std::string first = dingtalk_callback("f1", "dt-m1", "dingtalk-first", chat.url("/hook"));
  ASSERT_TRUE(push_until_asked(stream, cloud, first, asked_before))
      << "the first turn never reached the model";
  stream.push_text(dingtalk_callback("f2", "dt-m2", "dingtalk-second", chat.url("/hook")));
  auto acked = [&](const std::string& frame) {
    for (const auto& r : stream.received())
      if (r.find("\"messageId\":\"" + frame + "\"") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return acked("f2"); }, 60s))
      << "the second message was never acknowledged";
  // Acknowledged, so it is on file already.
  bool on_file = false;
  for (const auto& item : all_pending_file_items(*conversations))
    on_file = on_file || item.value("text", "").find("dingtalk-second") != std::string::npos;
  EXPECT_TRUE(on_file) << "acknowledged before the message was in pending.json";
  lives.kill();

  cloud.control("gateway", {{"events", answer_events("dingtalk-answer-one")}});
  cloud.control("gateway", {{"events", answer_events("dingtalk-answer-two")}});
  lives.start();
  lives.sign_in();
  auto settled = [&] {
    const std::string shown = card_texts(api) + [&] {
      std::string hooks;
      for (const auto& r : chat.requests()) hooks += r.body;
      return hooks;
    }();
    return shown.find(kImInterruptedNotice) != std::string::npos;
  };
  // What the server said about it, for a failure's message.
  auto server_said = [&] {
    std::string said;
    for (const auto& entry : fs::recursive_directory_iterator(lives.home()))
      if (entry.is_regular_file() && entry.path().string().find("logs") != std::string::npos) {
        std::istringstream lines(tarvo::testing::read_text_file(entry.path()));
        for (std::string line; std::getline(lines, line);)
          if (line.find("dingtalk") != std::string::npos || line.find("pending") != std::string::npos ||
              line.find("IM ") != std::string::npos || line.find("run") != std::string::npos)
            said += line + "\n";
      }
    return said;
  };
  if (!tarvo::test::wait_until(settled, 90s))
    ADD_FAILURE() << "the interrupted message was not told: " << card_texts(api) << "\n" << server_said();
  // The restored turn's answer reaches the chat: in a finished card or, failing one, by the webhook.
  auto answers_shown = [&] {
    std::size_t n = 0;
    for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
      if (r.body.find("\"flowStatus\":\"3\"") != std::string::npos)
        n += occurrences(r.body, "dingtalk-answer-");
    for (const auto& r : chat.requests()) n += occurrences(r.body, "dingtalk-answer-");
    return n;
  };
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        std::size_t asked = 0;
        for (const auto& body : cloud.gateway_bodies())
          asked += body.dump().find("dingtalk-second") != std::string::npos;
        return asked >= 1 && lives.idle() && no_pending_items(*conversations) && answers_shown() >= 1;
      },
      60s))
      << "the queued message was not run and answered, or something stayed queued: " << card_texts(api)
      << "\n"
      << server_said();
  lives.kill();
  EXPECT_EQ(answers_shown(), 1u) << "the restored turn's answer was not delivered exactly once: "
                                 << card_texts(api);
  // No turn's card is left streaming: the card the lost turn opened (its id follows from the session and
  // the run) is the one finished with the notice, and every turn's card made ends finished. (A one-off
  // notice card is not a turn's.)
  std::set<std::string> made, finished;
  std::string interrupted_card;
  const auto turn_cards = [&] {
    auto all = api.requests("POST", "/v1.0/card/instances");
    std::erase_if(
        all, [](const auto& r) { return r.body.find("\"outTrackId\":\"card_run_") == std::string::npos; });
    return all;
  }();
  for (const auto& r : turn_cards) made.insert(json::parse(r.body).value("outTrackId", ""));
  for (const auto& r : api.requests("PUT", "/v1.0/card/instances")) {
    const auto body = json::parse(r.body);
    if (r.body.find("\"flowStatus\":\"3\"") == std::string::npos) continue;
    finished.insert(body.value("outTrackId", ""));
    if (r.body.find(kImInterruptedNotice) != std::string::npos)
      interrupted_card = body.value("outTrackId", "");
  }
  for (const auto& id : made)
    EXPECT_TRUE(finished.contains(id)) << id << " stays unfinished: " << card_texts(api);
  ASSERT_FALSE(turn_cards.empty());
  EXPECT_EQ(interrupted_card, json::parse(turn_cards.front().body).value("outTrackId", ""))
      << "the notice did not finish the lost turn's own card: " << card_texts(api);
  std::size_t second_asked = 0;
  for (const auto& body : cloud.gateway_bodies())
    second_asked += occurrences(body.dump(), "dingtalk-second") > 0 ? 1 : 0;
  EXPECT_EQ(second_asked, 1u) << "the queued message was asked of the model once";
}

// After a kill mid-turn the restart tells the DingTalk chat in the lost turn's card; killed again while that
// card is being finished (the platform has not answered the finish yet, whether or not the finish itself
// left), the item stays on file, and the next start finishes the card with the notice: no card is left
// streaming, the message is told. Until DingTalk answers, nothing says the card shows the notice, and
// finishing the same card again shows it once.
TEST_F(ImDurableInbound, DingtalkNoticeCardCutOffBeforeItsFinishIsToldByTheNextStart) {
  struct Row {
    const char* what;
    const char* held_path;  // the update of the notice's card whose answer the platform holds at the kill
    const char* held_body;
  };
  const std::vector<Row> rows = {
      {"killed at the card's last streaming update", "/v1.0/card/streaming", ""},
      {"killed at the card's finish", "/v1.0/card/instances", "\"flowStatus\":\"3\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DingtalkLives d;
    ASSERT_NO_FATAL_FAILURE(d.restore());
    auto& [api, stream, chat, cloud, lives, conversations] = d;

    // Life one: the turn streams into its card and hangs.
    stream_half_then_stall(cloud);
    const auto asked_before = cloud.gateway_bodies().size();
    const std::string frame = dingtalk_callback("f1", "dt-m1", "dingtalk-cut", chat.url("/hook"));
    ASSERT_TRUE(push_until_asked(stream, cloud, frame, asked_before)) << "the turn never reached the model";
    auto turn_cards = [&] {
      std::set<std::string> ids;
      for (const auto& r : api.requests("POST", "/v1.0/card/instances")) {
        const std::string id = json::parse(r.body).value("outTrackId", "");
        if (id.rfind("card_run_", 0) == 0) ids.insert(id);
      }
      return ids;
    };
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !turn_cards().empty(); }, 30s))
        << "no card for the turn";
    lives.kill();
    auto notice_finishes = [&] { return finishes_with(api, kImInterruptedNotice); };

    // Life two: the notice goes into the lost turn's card; the platform holds its answer to an update that
    // finishes it, and the server is killed before it hears back.
    api.hold("PUT", row.held_path, row.held_body);
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(api.wait_held(1)) << "the notice never reached the card: " << card_texts(api);
    // Only the platform's answer to the finish lets the item go: it is on file for as long as that answer
    // could still come (a moment longer than the old road took to let it go).
    (void)tarvo::test::wait_until([&] { return no_pending_items(*conversations); }, 5s);
    EXPECT_FALSE(no_pending_items(*conversations)) << "the item left the file before its card was finished";
    const std::size_t finished_before = notice_finishes();
    lives.kill();
    api.release();

    // Life three: the card is finished with the notice.
    lives.start();
    lives.sign_in();
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          return notice_finishes() > finished_before && lives.idle() && no_pending_items(*conversations);
        },
        90s))
        << "the message was not told, or stayed queued: " << card_texts(api);
    lives.kill();
    std::set<std::string> finished;
    for (const auto& r : api.requests("PUT", "/v1.0/card/instances"))
      if (r.body.find("\"flowStatus\":\"3\"") != std::string::npos)
        finished.insert(json::parse(r.body).value("outTrackId", ""));
    for (const auto& id : turn_cards())
      EXPECT_TRUE(finished.contains(id)) << id << " stays unfinished: " << card_texts(api);
    EXPECT_EQ(cards_finished_with(api, kImInterruptedNotice), std::set<std::string>{*turn_cards().begin()})
        << "the notice did not finish the lost turn's own card, or finished another: " << card_texts(api);
  }
}

// A streamed answer whose card finish the platform refuses leaves the card streaming in the chat: its item
// is not taken for told but stays on file, and the next start finishes the turn's own card with the answer
// it streamed; when DingTalk refuses that card for good then, the answer goes through the message's
// session webhook, never settled unseen.
TEST_F(ImDurableInbound, DingtalkStreamedCardWhoseFinishIsRefusedIsFinishedByTheNextStart) {
  struct Row {
    const char* what;
    bool card_refused_again;  // the next start cannot make the card either
  };
  const std::vector<Row> rows = {{"the card finished by the next start", false},
                                 {"the card refused again: the webhook", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DingtalkLives d;
    ASSERT_NO_FATAL_FAILURE(d.restore());
    auto& [api, stream, chat, cloud, lives, conversations] = d;
    auto finishes = [&](const std::string& text) { return cards_finished_with(api, text); };

    // Life one: the whole answer streams into the turn's card; every card update is refused from then on.
    cloud.control("gateway", {{"events", answer_events("refused-finish-answer")}});
    api.set_answer("PUT", "/v1.0/card/instances", 500, "{\"code\":\"busy\"}");
    const auto asked_before = cloud.gateway_bodies().size();
    const std::string frame = dingtalk_callback("f1", "dt-m1", "dingtalk-refused", chat.url("/hook"));
    ASSERT_TRUE(push_until_asked(stream, cloud, frame, asked_before)) << "the turn never reached the model";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !finishes("refused-finish-answer").empty(); }, 30s))
        << "the card's finish was never tried: " << card_texts(api);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle(); }, 60s)) << "the turn never ended";
    // A refused finish is not an answer in the chat: nothing lets the item go.
    (void)tarvo::test::wait_until([&] { return no_pending_items(*conversations); }, 5s);
    EXPECT_FALSE(no_pending_items(*conversations)) << "a card left streaming was taken for told";
    const std::string card = *finishes("refused-finish-answer").begin();
    const std::size_t tried = finishes_with(api, "refused-finish-answer");
    lives.kill();

    // Life two: the platform takes updates again, or still refuses the card: the answer reaches the chat
    // once, and nothing stays.
    if (row.card_refused_again) {
      // Refused for good now (a 5xx is DingTalk's own failure, tried again in place while it lasts).
      api.set_answer("PUT", "/v1.0/card/instances", 400, "{\"code\":\"param.invalid\"}");
      api.set_answer("POST", "/v1.0/card/instances", 400, "{\"code\":\"param.invalid\"}");
      api.set_answer("POST", "/v1.0/card/instances/deliver", 400, "{\"code\":\"param.invalid\"}");
    } else {
      api.set_answer("PUT", "/v1.0/card/instances", 0);
    }
    lives.start();
    lives.sign_in();
    auto posted_answer = [&] {
      std::size_t n = 0;
      for (const auto& r : chat.requests()) n += r.body.find("refused-finish-answer") != std::string::npos;
      return n;
    };
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          const bool reached = row.card_refused_again
                                   ? posted_answer() >= 1
                                   : finishes_with(api, "refused-finish-answer") > tried &&
                                         finishes("refused-finish-answer") == std::set<std::string>{card};
          return reached && lives.idle() && no_pending_items(*conversations);
        },
        90s))
        << "the answer did not reach the chat, or the message stayed queued: " << card_texts(api);
    lives.kill();
    EXPECT_EQ(card_texts(api).find(kImInterruptedNotice), std::string::npos)
        << "the chat was told to send again an answer it shows: " << card_texts(api);
    for (const auto& r : chat.requests())
      EXPECT_EQ(r.body.find(kImInterruptedNotice), std::string::npos) << r.body;
    if (row.card_refused_again) {
      EXPECT_EQ(posted_answer(), 1u) << "the answer went through the webhook twice";
    }
  }
}

// A stop after the platform took a streamed answer's finish, before the turn settled: the chat shows the
// answer, and the next start finishes the same card with it again, never with the notice over it, and does
// not ask the model again.
TEST_F(ImDurableInbound, DingtalkAnswerWhoseFinishWentAsTheServerStoppedIsNotOverwrittenByTheNotice) {
  DingtalkLives d;
  ASSERT_NO_FATAL_FAILURE(d.restore());
  auto& [api, stream, chat, cloud, lives, conversations] = d;
  auto finishes = [&](const std::string& text) { return cards_finished_with(api, text); };

  // Life one: the whole answer streams into the turn's card; the platform has its finish when the server
  // stops, and the server never hears back.
  cloud.control("gateway", {{"events", answer_events("finish-in-flight-answer")}});
  api.hold("PUT", "/v1.0/card/instances", "\"flowStatus\":\"3\"");
  const auto asked_before = cloud.gateway_bodies().size();
  const std::string frame = dingtalk_callback("f1", "dt-m1", "dingtalk-in-flight", chat.url("/hook"));
  ASSERT_TRUE(push_until_asked(stream, cloud, frame, asked_before)) << "the turn never reached the model";
  ASSERT_TRUE(api.wait_held(1)) << "the card's finish never went: " << card_texts(api);
  const auto asked = cloud.gateway_bodies().size();
  ASSERT_EQ(finishes("finish-in-flight-answer").size(), 1u) << card_texts(api);
  const std::string card = *finishes("finish-in-flight-answer").begin();
  lives.kill();
  api.release();

  // Life two: the card is finished with its answer again, and nothing stays.
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        return finishes_with(api, "finish-in-flight-answer") >= 2 && lives.idle() &&
               no_pending_items(*conversations);
      },
      90s))
      << "the card was not finished again, or the message stayed queued: " << card_texts(api);
  lives.kill();
  EXPECT_EQ(card_texts(api).find(kImInterruptedNotice), std::string::npos)
      << "the notice went over the answer: " << card_texts(api);
  EXPECT_EQ(finishes("finish-in-flight-answer"), std::set<std::string>{card}) << card_texts(api);
  EXPECT_EQ(cloud.gateway_bodies().size(), asked) << "the answered message was run again";
}

// What the WhatsApp client sent to a chat (new messages and edits), one entry per frame, with its kind.
std::vector<std::pair<std::string, std::string>> whatsapp_texts_to(
    const tarvo::test::WaServiceFixture& service, const std::string& chat) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& frame : service.frames()) {
    const auto j = json::parse(frame, nullptr, false);
    if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) continue;
    const std::string type = j.value("type", "");
    const std::string to = type == "send" ? j.value("to", "") : j.value("chat", "");
    if ((type == "send" || type == "edit") && to == chat)
      out.emplace_back(type, j["message"].value("text", ""));
  }
  return out;
}

// The WhatsApp channel paired over the loopback service and restored by the next life: a message whose
// turn hangs is in pending.json while the turn runs; after a kill the restart answers it or tells the chat
// it failed, once.
TEST_F(ImDurableInbound, WhatsappMessageCutOffByAKillIsAnsweredOrToldOnceAfterTheRestart) {
  tarvo::testing::TempDir tls;
  tarvo::test::WaServiceFixture service{tarvo::test::make_test_certificates(tls.path()), {}};
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_WHATSAPP_BASE_URL", service.url()},
                     {"TARVO_WHATSAPP_CA_FILE", tarvo::test::trusted_test_ca().string()}};
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  const fs::path config = conversations->parent_path() / "channels" / "whatsapp" / "config.json";
  im::whatsapp::WhatsAppChannelConfig paired;
  paired.jid = "15550001111@s.whatsapp.net";
  paired.push_name = "Fixture";
  paired.paired_at = "2024-01-02T03:04:05+00:00";
  paired.allow_from = std::vector<std::string>{"+1 555 0001"};
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(config, paired));
  // The stored channel comes back with the next life, pairs with the service and admits the sender.
  lives.kill();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        auto stored = im::whatsapp::load_whatsapp_channel_config(config);
        return stored && *stored && (*stored)->paired_at != paired.paired_at;
      },
      60s))
      << "the WhatsApp channel was not restored and paired";
  auto stored = im::whatsapp::load_whatsapp_channel_config(config);
  ASSERT_TRUE(stored && *stored);
  if ((*stored)->allow_from != paired.allow_from) {
    (*stored)->allow_from = paired.allow_from;
    ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(config, **stored));
  }
  const std::string chat = "15550001@s.whatsapp.net";
  auto push = [&](const std::string& id, const std::string& text) {
    const json frame{
        {"type", "message"},
        {"info", {{"id", id}, {"chat", chat}, {"sender", chat}, {"pushName", "Ann"}, {"timestamp", 1}}},
        {"message", {{"kind", "text"}, {"text", text}}}};
    return service.push(frame.dump());
  };

  stream_half_then_stall(cloud);
  const auto asked_before = cloud.gateway_bodies().size();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return push("w1", "whatsapp-durable"); }, 30s))
      << "the client never connected";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > asked_before; }, 60s))
      << "the turn never reached the model";
  bool on_file = false;
  for (const auto& item : all_pending_file_items(*conversations))
    on_file = on_file || item.value("text", "").find("whatsapp-durable") != std::string::npos;
  EXPECT_TRUE(on_file) << "the running turn's message is not in pending.json";
  // The reply's placeholder is in the chat, and its message id on file with the turn's item.
  auto placeholder_on_file = [&] {
    for (const auto& item : all_pending_file_items(*conversations))
      if (item.value("text", "").find("whatsapp-durable") != std::string::npos &&
          !item.value(json::json_pointer("/messageMetadata/imDelivery.placeholder/id"), std::string()).empty())
        return true;
    return false;
  };
  ASSERT_TRUE(tarvo::test::wait_until(placeholder_on_file, 30s))
      << "the placeholder's message id is not on file";
  // Its id goes on file before it is sent: killed once the service has it.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        for (const auto& text : service.chat_texts(chat))
          if (text == im::whatsapp::kPlaceholderText) return true;
        return false;
      },
      30s))
      << "the placeholder never reached the chat";
  lives.kill();

  cloud.control("gateway", {{"events", answer_events("whatsapp-answer-after-restart")}});
  lives.start();
  lives.sign_in();
  auto outcomes = [&] {
    std::size_t told = 0, answered_new = 0;
    bool answered = false;
    for (const auto& [type, text] : whatsapp_texts_to(service, chat)) {
      if (text.find(kImInterruptedNotice) != std::string::npos) ++told;
      if (text.find("whatsapp-answer-after-restart") != std::string::npos) {
        answered = true;
        if (type == "send") ++answered_new;
      }
    }
    return std::tuple{told, answered, answered_new};
  };
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        auto [told, answered, answered_new] = outcomes();
        return (told >= 1 || answered) && lives.idle() && no_pending_items(*conversations);
      },
      90s))
      << "the message was neither answered nor told, or it stayed queued: "
      << json(whatsapp_texts_to(service, chat)).dump();
  lives.kill();
  auto [told, answered, answered_new] = outcomes();
  const auto texts = whatsapp_texts_to(service, chat);
  EXPECT_EQ(told + (answered ? 1u : 0u), 1u) << json(texts).dump();
  EXPECT_LE(answered_new, 1u) << "the answer went out twice";
  // The placeholder the lost turn left was edited into its outcome, not left standing above a new message.
  const bool edited_in_place = std::any_of(texts.begin(), texts.end(), [](const auto& t) {
    return t.first == "edit" && (t.second.find(kImInterruptedNotice) != std::string::npos ||
                                 t.second.find("whatsapp-answer-after-restart") != std::string::npos);
  });
  EXPECT_TRUE(edited_in_place) << json(texts).dump();
  const auto notices_sent_new = std::count_if(texts.begin(), texts.end(), [](const auto& t) {
    return t.first == "send" && t.second.find(kImInterruptedNotice) != std::string::npos;
  });
  EXPECT_EQ(notices_sent_new, 0) << "the notice went as a new message beside the placeholder: "
                                 << json(texts).dump();
}

}  // namespace
}  // namespace tarvo::web_api::test
