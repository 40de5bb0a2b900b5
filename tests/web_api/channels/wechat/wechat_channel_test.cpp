// The WeChat channel in the web API against the loopback iLink service and the run road: a message becomes
// one turn of its chat's conversation and its answer goes back once with the chat's context token;
// attachments are fetched from the service's CDN; prompts of the channel's conversations are forwarded;
// starts and stops run one at a time and reports of an earlier start change nothing.
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/sha256.h"
#include "connector/im/wechat/connector.h"
#include "connector/im/wechat/media.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/stored_config.h"
#include "storage/crypto.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/wechat/wechat_channel_support.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace im = connector::im;
using im::shared::ChannelState;
using tarvo::test::wait_until;

// The fixture adds nothing of its own to the fresh home. Each test builds a WechatHarness in its
// body, so the loopback service, the scripted turns and the channel end with that test. The alias
// below gives the same class a second suite name.
class WechatInbound : public tarvo::testing::FreshHomeTest {};
using WechatLifecycle = WechatInbound;

// 32 hex digits, so a 16-byte AES key. The attachment test encrypts the served file with it, hands
// it to the channel as the image's aeskey, and then checks that it stays out of the log.
constexpr const char* kHexKey = "00112233445566778899aabbccddeeff";

// Without a token the context_token key is left out altogether, not sent as null or empty. The
// outermost braces of item_list make it an array of one item, the shape sent_text reads back from
// replies.
nlohmann::json text_message(std::int64_t id, const std::string& from, const std::string& text,
                            std::optional<std::string> token = std::nullopt) {
  nlohmann::json m = {{"message_id", id},
                      {"from_user_id", from},
                      {"message_type", 1},
                      {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
  if (token) m["context_token"] = *token;
  return m;
}
// Wraps the messages as one successful poll reply. Callers brace even a single message, so that
// msgs is an array.
std::string updates(nlohmann::json msgs) {
  return nlohmann::json{{"ret", 0}, {"msgs", std::move(msgs)}}.dump();
}

// Unwraps the msg object of each send recorded so far. It does not wait, so a test first waits for
// the sends it expects.
std::vector<nlohmann::json> sent_messages(const tarvo::test::IlinkFixture& ilink) {
  std::vector<nlohmann::json> out;
  for (const auto& r : ilink.requests_to("/ilink/bot/sendmessage"))
    out.push_back((*parse_json(r.body))["msg"]);
  return out;
}
std::string sent_text(const nlohmann::json& msg) { return msg["item_list"][0]["text_item"]["text"]; }

// Reads the sessions file from disk, so a test sees what the channel saved and not what it holds
// in memory.
nlohmann::json sessions_json(WechatHarness& w) {
  return *parse_json(tarvo::testing::read_text_file(w.sessions_file()));
}

TEST_F(WechatInbound, OneTurnPerMessageAnsweredOnceWithTheContextToken) {
  WechatHarness w;
  w.seed_config();
  im::shared::SessionsState seeded;
  seeded.path = w.sessions_file();
  // The key is made of the bot id from seed_config (bot1) and the sender (u1). Note that "c1"
  // plays two parts in this test: it is the conversation id here and the context token in the
  // messages below.
  seeded.insert("private:bot1:u1", "c1");  // the chat's conversation from an earlier run
  ASSERT_TRUE(im::shared::save_sessions_state(seeded));
  {
    // The scripted results are shared with the running server, hence the mutex. The block gives it
    // back before the channel starts.
    std::lock_guard lock(w.h.turns().mutex);
    w.h.turns().results["c1"] = "the answer";
  }
  // Subscribed before the start, so the announcement of the message cannot go out before there is
  // a receiver for it.
  auto events = core(*w.h.api()).host_events.subscribe();
  w.ilink.push_updates(200, updates({text_message(11, "u1", "hello", "c1")}));
  w.ilink.push_updates(200, updates({text_message(11, "u1", "hello", "c1")}));  // delivered again
  ASSERT_TRUE(w.start());

  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/sendmessage", 1));
  const auto getupdates = w.ilink.requests_to("/ilink/bot/getupdates");
  EXPECT_EQ(getupdates[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(getupdates[0].header("iLink-App-ClientVersion"), "65542");
  EXPECT_EQ(getupdates[0].body, R"({"get_updates_buf":"","base_info":{"channel_version":"1.0.6"}})");
  // The first poll takes the message and the second its copy, so a third request shows that the
  // copy's reply has come back. Counting the sends any earlier could pass simply because the copy
  // had not arrived yet.
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/getupdates", 3));  // the duplicate has been answered
  const auto sent = sent_messages(w.ilink);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["to_user_id"], "u1");
  EXPECT_EQ(sent[0]["context_token"], "c1");
  EXPECT_EQ(sent_text(sent[0]), "the answer");
  EXPECT_EQ(w.h.turns().count(), 1u);
  EXPECT_EQ(w.h.turns().requests()[0].conversation_id, "c1");
  EXPECT_EQ(w.state(), ChannelState::Connected);

  bool announced = false;
  // Takes what is already queued without waiting and passes over other events. The flag is needed
  // because the payload checks sit inside the loop and would be skipped without a sound if no such
  // event came.
  while (auto got = events.try_recv())
    if (got->kind == HostEventRecv::Kind::event && got->event->name == "channel:message") {
      EXPECT_EQ(got->event->payload["platform"], "wechat");
      EXPECT_EQ(got->event->payload["sessionId"], "c1");
      EXPECT_EQ(got->event->payload["textPreview"], "hello");
      announced = true;
    }
  EXPECT_TRUE(announced);
  // The message and its copy leave one entry in the channel's conversation list.
  auto list = channel_slots(*w.h.api()).conversations.at(connector::im::wechat::kWechatPlatform);
  ASSERT_EQ(list->snapshot()->size(), 1u);
  EXPECT_EQ(list->snapshot()->at(0).session_id, "c1");
}

TEST_F(WechatInbound, ANewChatGetsItsConversationAndAPromptIsForwardedOnce) {
  WechatHarness w;
  w.seed_config();
  w.ilink.push_updates(200, updates({text_message(21, "u2", "first")}));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_until([&] { return w.h.turns().count() == 1; }));
  // Nothing was seeded, so the id is the channel's own choice and has to be read back. Only the
  // turn was waited for, which means the mapping must be on disk by the time that turn is counted.
  const auto sessions = sessions_json(w)["sessions"];
  ASSERT_TRUE(sessions.contains("private:bot1:u2")) << sessions.dump();
  const std::string id = sessions["private:bot1:u2"];
  EXPECT_EQ(w.h.turns().requests()[0].conversation_id, id);

  // The emitter's copy of a prompt of that conversation, then one of a conversation that is not WeChat's.
  auto subscribers = agent_slots(*w.h.api()).channel_subscribers.at(connector::im::wechat::kWechatPlatform);
  auto sender = subscribers->sender_for(id);
  ASSERT_TRUE(sender);
  // Three events that must send nothing go ahead of the valid prompt: another kind of event,
  // another conversation, and a conversationId that is a number. Of the five events sent in this
  // test, two reach the user.
  ASSERT_TRUE(
      sender->try_send(HostEvent{"interaction:required", {{"conversationId", id}, {"kind", "other"}}}));
  ASSERT_TRUE(
      sender->try_send(HostEvent{"permission:ask", {{"conversationId", "elsewhere"}, {"toolName", "Bash"}}}));
  // The wrong type must be passed over without ending the forwarding: the prompts after it are
  // still expected to arrive.
  ASSERT_TRUE(sender->try_send(HostEvent{"permission:ask", {{"conversationId", 7}}}));
  ASSERT_TRUE(sender->try_send(HostEvent{"permission:ask", {{"conversationId", id}, {"toolName", "Bash"}}}));
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/sendmessage", 1));
  // Sent only after the first prompt has gone out, which fixes the order of the two replies. It
  // also shows that forwarding goes on after one prompt.
  ASSERT_TRUE(sender->try_send(HostEvent{"permission:ask", {{"conversationId", id}, {"toolName", "Write"}}}));
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/sendmessage", 2));
  const auto sent = sent_messages(w.ilink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["to_user_id"], "u2");
  EXPECT_NE(sent_text(sent[0]).find("Bash"), std::string::npos) << sent_text(sent[0]);
  EXPECT_NE(sent_text(sent[1]).find("Write"), std::string::npos);

  w.stop();
  // Stopping ends the subscription: the same subscribers object, held since before the stop, no
  // longer gives a sender for this conversation.
  EXPECT_FALSE(subscribers->sender_for(id));
}

TEST_F(WechatInbound, AttachmentsFromTheCdn) {
  WechatHarness w;
  w.seed_config();
  // 8 signature bytes and 100 more make 108, which is not a multiple of the 16-byte AES block. The
  // stored file can equal this only if the padding is removed after decryption.
  const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(100, 'p');
  const std::string good =
      w.ilink.add_cdn_file("pic", connector::im::wechat_test::openssl_ecb(w.h.home(), kHexKey, picture));
  // Both kinds of image carry the same valid key and differ only in the URL, so a failure comes
  // from the download and not from the decryption.
  auto image = [&](const std::string& url) {
    return nlohmann::json{{"type", 2}, {"image_item", {{"aeskey", kHexKey}, {"media", {{"full_url", url}}}}}};
  };
  const std::string missing = w.ilink.base_url() + "/cdn/missing";
  // Neither message has a text item or a message_type. With both images lost, the user gets the
  // fixed reply and no turn runs; with one saved, the turn runs with what there is.
  nlohmann::json both_fail = {
      {"message_id", 31}, {"from_user_id", "u3"}, {"item_list", {image(missing), image(missing)}}};
  nlohmann::json one_saved = {
      {"message_id", 32}, {"from_user_id", "u3"}, {"item_list", {image(good), image(missing)}}};
  tarvo::testing::ProcessLog log("app_lib::server::im_attachments");
  w.ilink.push_updates(200, updates({both_fail}));
  w.ilink.push_updates(200, updates({one_saved}));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/sendmessage", 1));
  ASSERT_TRUE(wait_until([&] { return w.h.turns().count() == 1; }));
  const auto sent = sent_messages(w.ilink);
  EXPECT_EQ(sent_text(sent.at(0)), kAttachmentsAllFailedReply);
  const auto turn = w.h.turns().requests()[0];
  // The file is named by the SHA-256 of the decrypted bytes, not by the message or the URL.
  const auto stored = w.h.home() / "tmp" / "wechat_downloads" / (sha256_hex(picture) + ".jpg");
  EXPECT_EQ(tarvo::testing::read_text_file(stored), picture);
  EXPECT_NE(turn.text.find("wechat-image-32.jpg"), std::string::npos)
      << turn.text;  // the failed one is named
  // Only the saved image becomes an attachment; the lost one is present in the turn as a name in
  // its text.
  ASSERT_EQ(turn.attachments.size(), 1u);
  EXPECT_EQ(turn.attachments[0].file_path, stored.string());
  // The name is built from the message id, so the two lost images of message 31 log the same line
  // twice. The lost image of message 32 logs its own id and is not counted here.
  EXPECT_EQ(
      log.messages_with("[im/wechat] attachment download failed message_id=31 file_name=wechat-image-31.jpg "
                        "error=wechat CDN download failed: status=404 Not Found")
          .size(),
      2u);
  for (const auto& line : log.messages_with("[im/wechat]")) EXPECT_EQ(line.find(kHexKey), std::string::npos);
}

TEST_F(WechatLifecycle, ConfigurationStates) {
  WechatHarness w;
  tarvo::testing::ProcessLog log("app_lib::web_api::channels::wechat");
  // With no configuration, a restore quietly reports Unconfigured, while the explicit start below
  // fails and leaves ConfigError with the message.
  w.restore();
  EXPECT_EQ(w.state(), ChannelState::Unconfigured);
  auto missing = w.start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "WeChat channel is not configured");
  EXPECT_EQ(w.snapshot(),
            (ChannelRuntimeState{ChannelState::ConfigError, "WeChat channel is not configured"}));

  // A token stored encrypted while the master key is not there.
  w.seed_config();
  // The first dereference unwraps the result of the load, the arrow below the optional
  // configuration inside it.
  auto config = *im::wechat::load_wechat_stored_config(w.channels());
  // The token text stays as it was and only its storage mode changes. The start must refuse it,
  // not use the stored text as a plain token.
  config->credentials.bot_token_storage = im::shared::CredentialStorageMode::SecureStorage;
  ASSERT_TRUE(im::wechat::save_wechat_stored_config(w.channels(), *config));
  auto locked = w.start();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message,
            "WeChat bot_token is marked SecureStorage but SecureStorage is unavailable");
  EXPECT_EQ(w.state(), ChannelState::ConfigError);

  // Running, then started again with the configuration disabled: the worker is left alone.
  w.seed_config();
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/getupdates", 1));
  // Rewrites only the file. The start that follows reads the switch, reports Disconnected and
  // succeeds, yet does not take the running worker away.
  w.seed_config(false);
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.state(), ChannelState::Disconnected);
  auto& slots = wechat_channel_slots(*w.h.api());
  // The worker may be looked at only under its mutex, which is locked by awaiting. The slots come
  // in as a parameter because a coroutine's frame keeps its parameters, while captures would stay
  // in the lambda object.
  EXPECT_TRUE(w.h.server().run([](WechatChannelSlots* s) -> async::Task<bool> {
    auto guard = co_await s->worker_mutex.lock();
    co_return s->worker.has_value();
  }(&slots)));
  EXPECT_TRUE(w.h.server().run(running_connector(w.h.api(), connector::im::wechat::kWechatPlatform)));

  // Compared as a difference, since the starts above have already moved the counter. Two stops add
  // 2, although the second finds no worker.
  const auto before = slots.generation->load();
  w.stop();
  w.stop();  // nothing running: still counted
  EXPECT_EQ(slots.generation->load(), before + 2);
  EXPECT_FALSE(w.h.server().run(running_connector(w.h.api(), connector::im::wechat::kWechatPlatform)));
  w.restore();
  EXPECT_EQ(w.state(), ChannelState::Disconnected);
}

TEST_F(WechatLifecycle, ReportsOfAStoppedStartChangeNothing) {
  WechatHarness w;
  w.seed_config();
  tarvo::testing::ProcessLog log("app_lib::connector::im::wechat::runtime");
  // Held before the start, so the first poll hangs and the state stays at Connecting until the
  // test lets it go.
  w.ilink.hold_updates();
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/getupdates", 1));  // in flight, held
  EXPECT_EQ(w.state(), ChannelState::Connecting);
  w.stop();
  // The expiry is queued before the release, so the poll of the stopped start is the one that
  // receives it. Here the code comes in errcode with ret 0; further down it comes in ret itself,
  // and both count as expired.
  w.ilink.push_updates(200, R"({"ret":0,"errcode":-14})");
  w.ilink.release_updates();
  // The log line proves that the old runtime read the expiry. Without this wait, the state check
  // below could pass before the report was made.
  ASSERT_TRUE(
      wait_until([&] { return !log.messages_with("[wechat-runtime] session expired (errcode=").empty(); }));
  // The stop itself leaves the shown state at Connecting. An accepted late report would have
  // turned it into NeedsReauth.
  EXPECT_EQ(w.state(), ChannelState::Connecting);

  // A current start's expiry is shown.
  w.ilink.set_updates(R"({"ret":-14})");
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_until([&] { return w.state() == ChannelState::NeedsReauth; }));
  EXPECT_EQ(w.snapshot().last_error, "微信会话已过期，请重新扫码登录");
}

TEST_F(WechatLifecycle, OverlappingStartsLeaveOneLongPoll) {
  WechatHarness w;
  w.seed_config();
  tarvo::testing::ProcessLog log("app_lib::connector::im::wechat::runtime");
  // Both starts are spawned before either is joined, so they overlap. Each task holds its own
  // shared pointer to the state.
  auto both = [](std::shared_ptr<WebApiState> state) -> async::Task<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = async::spawn(executor, [state]() -> async::Task<void> {
      (void)co_await start_platform_channel(state, connector::im::wechat::kWechatPlatform);
    });
    auto second = async::spawn(executor, [state]() -> async::Task<void> {
      (void)co_await start_platform_channel(state, connector::im::wechat::kWechatPlatform);
    });
    (void)co_await first.join();
    (void)co_await second.join();
    co_return true;
  };
  ASSERT_TRUE(w.h.server().run(both(w.h.api())));
  ASSERT_TRUE(wait_until([&] { return log.messages_with("[wechat-runtime] cancel observed").size() == 1; }));
  // Two loops started and one cancelled leaves a single one polling: the later start stops the
  // worker of the earlier before it runs its own.
  EXPECT_EQ(log.messages_with("[wechat-runtime] long-poll loop starting").size(), 2u);
  EXPECT_EQ(wechat_channel_slots(*w.h.api()).generation->load(), 4u);  // stop and start, twice, in turn
}

TEST_F(WechatLifecycle, RegistrationStoresTheBotOnlyEncrypted) {
  WechatHarness w;
  auto context = *im_channels_context(*w.h.api());
  const auto file = im::shared::channel_config_path(context.channels_dir, connector::im::wechat::kWechatPlatform);
  // A user id of spaces only counts as missing, as values are trimmed before they are checked.
  auto blank = complete_wechat_registration(context, "t", "b", "  ", "https://x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "ilink_user_id is required");
  auto unkeyed = complete_wechat_registration(context, "secret-token", "b", "u", "https://x");
  ASSERT_FALSE(unkeyed);  // no master key: never stored in the clear
  EXPECT_FALSE(std::filesystem::exists(file));

  // The context is the test's own copy, so the key set here serves the registrations below and
  // leaves the server's state as it was.
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  context.master_key = std::make_shared<const storage::SecureStorage>(key);
  auto first = complete_wechat_registration(context, " secret-token ", " b ", " u ", " https://x ");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->connection, ChannelState::Disconnected);
  const std::string written = tarvo::testing::read_text_file(file);
  // Looks at the raw file, because loading it would not show whether the token was written in
  // plain text.
  EXPECT_EQ(written.find("secret-token"), std::string::npos);
  EXPECT_NE(written.find("secureStorage"), std::string::npos);
  auto stored = *im::wechat::load_wechat_stored_config(context.channels_dir);
  EXPECT_EQ(stored->bot, (im::wechat::WechatStoredBot{"b", "u", "https://x"}));
  EXPECT_TRUE(stored->enabled);
  // Set far back, so that the time of the second registration cannot be mistaken for it.
  // Registering another bot replaces the bot but must keep the creation time.
  stored->metadata.created_at = "2020-01-01T00:00:00+00:00";
  ASSERT_TRUE(im::wechat::save_wechat_stored_config(context.channels_dir, *stored));
  ASSERT_TRUE(complete_wechat_registration(context, "t2", "b2", "u2", "https://y"));
  EXPECT_EQ((*im::wechat::load_wechat_stored_config(context.channels_dir))->metadata.created_at,
            "2020-01-01T00:00:00+00:00");
}

// A platform that confirms its cursor only with the poll that carries it hands a message out again after the
// channel started anew (a switch, a reconnect): the message is known by its platform id and neither run nor
// answered twice, and the chat's next message runs as usual.
using ImRedeliveredOnce = tarvo::testing::FreshHomeTest;

TEST_F(ImRedeliveredOnce, WechatMessageHandedOutAgainAfterTheChannelStartsAnewIsNotRunAgain) {
  WechatHarness w;
  w.seed_config();
  im::shared::SessionsState seeded;
  seeded.path = w.sessions_file();
  seeded.insert("private:bot1:u1", "c1");
  ASSERT_TRUE(im::shared::save_sessions_state(seeded));
  {
    std::lock_guard lock(w.h.turns().mutex);
    w.h.turns().results["c1"] = "the answer";
  }
  w.ilink.push_updates(200, updates({text_message(11, "u1", "hello", "c1")}));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/sendmessage", 1));
  ASSERT_TRUE(w.h.im_turns_let_go());
  w.stop();

  {
    std::lock_guard lock(w.h.turns().mutex);
    // The conversation gets a new scripted answer, so the reply after the second start can be told
    // from the first one.
    w.h.turns().results["c1"] = "the next answer";
  }
  // Both replies are queued before the start, the copy of message 11 ahead of message 12. The id
  // has to be remembered across the stop, unlike in the first test, where the copy came within one
  // start.
  w.ilink.push_updates(200, updates({text_message(11, "u1", "hello", "c1")}));  // handed out again
  w.ilink.push_updates(200, updates({text_message(12, "u1", "again", "c1")}));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.ilink.wait_for("/ilink/bot/sendmessage", 2)) << "the next message was not answered";
  ASSERT_TRUE(w.h.im_turns_let_go());
  const auto sent = sent_messages(w.ilink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent_text(sent[0]), "the answer");
  EXPECT_EQ(sent_text(sent[1]), "the next answer") << "the message handed out again was answered again";
  // Three deliveries, two turns: message 11 once, before the stop, and message 12 after it.
  EXPECT_EQ(w.h.turns().count(), 2u) << "the message handed out again was run again";
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
