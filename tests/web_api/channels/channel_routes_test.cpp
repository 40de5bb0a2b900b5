// The channel management routes against the real server: the six views, the IM conversations, secret
// reveal, enable and disable, deletion, the connector restore job and the registration start and poll (the
// Feishu app-registration service as a loopback fixture speaking its form-encoded wire).
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/time_text.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/whatsapp/platform_id.h"
#include "runtime/mcp/manager.h"
#include "runtime/registry/tool_registry.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "support/http_test_server.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_server.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/connector_restore.h"
#include "web_api/channels/whatsapp/whatsapp_pairing_poll.h"
#include "web_api/host_services.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
using json = nlohmann::json;
using channel_fixture::ChannelServer;
using channel_fixture::Reply;
using runtime::events::ImPlatform;
using tarvo::testing::list_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// The token is stored just as given, and `mode` alone says how it is to be read. A test can
// therefore mark text as encrypted that never was and reach the failure path.
im::telegram::TelegramStoredConfig telegram_record(std::string token, im::shared::CredentialStorageMode mode,
                                         bool enabled = true) {
  im::telegram::TelegramStoredConfig c;
  c.enabled = enabled;
  c.credentials.bot_token_encrypted = std::move(token);
  c.credentials.bot_token_storage = mode;
  c.bot = {"777", "tarvo_bot", "Tarvo"};
  // Old fixed times, so that a test can tell a kept creation time from a rewritten update time.
  c.metadata = {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05+00:00"};
  return c;
}

// An app record with its secret in plain text, so it can be read without a master key. The last
// metadata value, 1, is the provisioning version, which differs from the 2 a finished registration
// writes.
im::feishu::FeishuStoredConfig feishu_record(std::string app_id, bool enabled = true) {
  im::feishu::FeishuStoredConfig c;
  c.enabled = enabled;
  c.credentials = {std::move(app_id), "s3cr3t-feishu", im::shared::CredentialStorageMode::PlaintextFallback};
  c.metadata = {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05+00:00", 1};
  return c;
}

// A start that reports the platform connected, recording that it ran.
ChannelStartFn connected_start(ImPlatform platform, std::shared_ptr<int> calls) {
  // The counter goes up before anything else, so a start is counted even when there is no channels
  // context to publish into. It is shared between the test and the callback, which runs inside the
  // server.
  return [platform, calls](std::shared_ptr<WebApiState> state) -> async::Task<ApiResult<void>> {
    ++*calls;
    auto context = im_channels_context(*state);
    if (context)
      publish_channel_state(*state, *context, platform, connector::im::shared::ChannelState::Connected,
                            std::nullopt);
    co_return ApiResult<void>{};
  };
}

// ---- views ----

TEST(ChannelRoutes, SignedOutAnswers) {
  // No user is signed in. The rows show which checks come before the sign-in check: an unknown
  // platform, or one with no registration of the asked kind, gets its own text, and only then does
  // a supported platform answer that nobody is signed in.
  ChannelServer server(false);
  struct Row {
    net::HttpMethod method;
    std::string path;
    int status;
    std::string error;  // the error text, or the whole body for a 200
  };
  // Platform names are read in any case, so "Telegram" is known, while "Lark" is not a platform
  // and is quoted back as it was written. The conversation list needs no user and answers an empty
  // array with 200.
  const Row rows[] = {
      {net::HttpMethod::post, "/channels/telegram/registration", 422, "Telegram 请直接填写 Bot Token 配置。"},
      {net::HttpMethod::post, "/channels/Telegram/registration", 422, "Telegram 请直接填写 Bot Token 配置。"},
      {net::HttpMethod::post, "/channels/Lark/registration", 422, "Unsupported channel platform: Lark"},
      {net::HttpMethod::post, "/channels/wecom/registration/x/poll", 422, "该频道不使用此注册轮询接口"},
      {net::HttpMethod::post, "/channels/telegram/registration/x/poll", 422, "该频道不使用此注册轮询接口"},
      {net::HttpMethod::get, "/channels/conversations", 200, "[]"},
      {net::HttpMethod::get, "/channels", 422, "未登录"},
      {net::HttpMethod::get, "/channels/telegram", 422, "未登录"},
      {net::HttpMethod::get, "/channels/lark", 422, "Unsupported channel platform: lark"},
      {net::HttpMethod::post, "/channels/telegram/secret/reveal", 422, "未登录"},
      {net::HttpMethod::post, "/channels/whatsapp/registration/whatsapp/poll", 422,
       "WhatsApp 后台服务未启动"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto got = server.call(row.method, row.path);
    EXPECT_EQ(got.status, row.status) << got.text;
    EXPECT_EQ(row.status == 200 ? got.text : got.error(), row.error);
  }
  // A parameter given twice is a query that cannot be read, which is a 400 and not the 422 of a
  // readable but refused request. Only the start of the text is compared, leaving the detail after
  // it free to change.
  auto twice = server.get("/channels/conversations?platform=telegram&platform=feishu");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.text.rfind("Failed to deserialize query string", 0), 0u) << twice.text;
  // The body is well formed, so what refuses this request is the missing user.
  auto disable = server.call(net::HttpMethod::patch, "/channels/telegram/enabled", R"({"enabled":false})");
  EXPECT_EQ(disable.error(), "未登录");
}

TEST(ChannelRoutes, SixUnconfiguredViewsInTheirOrderAndTheDetailReadsAnyCase) {
  ChannelServer server;
  auto list = server.get("/channels");
  ASSERT_EQ(list.status, 200) << list.text;
  // In the cards' order, each with the name the page gives it and how its card offers its secret and
  // registration.
  struct Row {
    const char* platform;
    const char* name;
    bool reveals_secret;
    bool registers_by_code;
  };
  // The flags agree with what the routes do: the platforms marked as not revealing a secret,
  // WeChat and WhatsApp, are the ones whose reveal route refuses, and Telegram and WeCom, not
  // registered by code, are refused by the registration routes.
  const std::vector<Row> rows = {
      {"dingtalk", "钉钉", true, true},      {"feishu", "飞书", true, true},
      {"wechat", "微信", false, true},       {"wecom", "企业微信", true, false},
      {"telegram", "Telegram", true, false}, {"whatsapp", "WhatsApp", false, true}};
  ASSERT_EQ(list.body().size(), rows.size()) << list.text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // The whole object is compared, so an added or missing key fails the row as surely as a wrong
    // value. Unconfigured platforms are listed with nulls instead of being left out.
    EXPECT_EQ(list.body()[i], (json{{"answersWaiting", 0},
                                    {"capability", "available"},
                                    {"config", nullptr},
                                    {"configured", false},
                                    {"connection", "unconfigured"},
                                    {"displayName", row.name},
                                    {"enabled", false},
                                    {"lastConnectedAt", nullptr},
                                    {"lastError", nullptr},
                                    {"platform", row.platform},
                                    {"registersByCode", row.registers_by_code},
                                    {"revealsSecret", row.reveals_secret}}));
  }
  // The detail and the other answers carry the view alone.
  EXPECT_FALSE(server.get("/channels/telegram").body().contains("displayName"));
  EXPECT_EQ(server.get("/channels/Telegram").body()["platform"], "telegram");
  // The path segment is percent-decoded and then trimmed, so " feishu " still finds its platform.
  EXPECT_EQ(server.get("/channels/%20feishu%20").body()["platform"], "feishu");
}

// The first record holds a plain token, which the view can mask without a key. The second replaces
// it with one marked encrypted, which cannot be read here.
TEST(ChannelRoutes, StoredRecordShowsItsMaskedSecretAndOneBadRecordFailsTheListOnly) {
  ChannelServer server;
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback)));
  auto view = server.get("/channels/telegram").body();
  EXPECT_EQ(view["configured"], true);
  // Only the last four characters of the token, "wxyz", stay readable behind the bullets.
  EXPECT_EQ(view["config"]["appSecretMasked"], "••••••••••••wxyz");
  EXPECT_EQ(view["config"]["source"], "TELEGRAM_BOT_TOKEN");

  // Marked encrypted while the state has no master key.
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record("opaque", im::shared::CredentialStorageMode::SecureStorage)));
  // The list builds a view for each platform, so one unreadable secret makes the whole answer a
  // 422 with that platform's error. Asking for another platform alone never touches the bad record
  // and still works.
  auto list = server.get("/channels");
  EXPECT_EQ(list.status, 422);
  EXPECT_EQ(list.error(), "Telegram bot_token marked SecureStorage but SecureStorage is unavailable");
  EXPECT_EQ(server.get("/channels/dingtalk").status, 200);
}

TEST(ChannelRoutes, RuntimeStateShowsWhenEnabledAndAPoisonedCellReadsUnconfigured) {
  ChannelServer server;
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback)));
  // A reference to the very cell the server reads, so setting or poisoning it here shows in the
  // next request without a channel having to run.
  auto& cell = channel_lifecycle_slots(server.api()).runtime.at(connector::im::telegram::kTelegramPlatform);
  cell.set({connector::im::shared::ChannelState::Reconnecting, "socket closed"});
  auto view = server.get("/channels/telegram").body();
  EXPECT_EQ(view["connection"], "reconnecting");
  EXPECT_EQ(view["lastError"], "socket closed");
  // A poisoned cell must not fail the request: the view falls back to the default state, with
  // "unconfigured" and no error text, although the telegram record is still stored and enabled.
  cell.poison();
  view = server.get("/channels/telegram").body();
  EXPECT_EQ(view["connection"], "unconfigured");
  EXPECT_EQ(view["lastError"], nullptr);
}

TEST(ChannelRoutes, SecretRevealRows) {
  ChannelServer server;
  // The quote and the backslash have to be escaped in the JSON answer. Comparing the parsed body
  // with the original shows that the escaping loses nothing.
  const std::string tricky = "12:ab\"c\\d";
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record(tricky, im::shared::CredentialStorageMode::PlaintextFallback)));
  auto revealed = server.call(net::HttpMethod::post, "/channels/TELEGRAM/secret/reveal");
  ASSERT_EQ(revealed.status, 200) << revealed.text;
  EXPECT_EQ(revealed.body(), json(tricky)) << "a bare JSON string that decodes to the stored text";
  struct Row {
    std::string platform;
    std::string error;
  };
  // Two kinds of refusal share the 422. WeChat and WhatsApp never reveal a secret, whether
  // configured or not, while the other three would but have no record here. Telegram is missing
  // from the table because its record was saved above.
  const Row rows[] = {{"wechat", "wechat 暂不支持查看密钥"},
                      {"whatsapp", "whatsapp 暂不支持查看密钥"},
                      {"feishu", "Feishu channel is not configured"},
                      {"wecom", "Wecom channel is not configured"},
                      {"DingTalk", "DingTalk channel is not configured"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.platform);
    auto got = server.call(net::HttpMethod::post, "/channels/" + row.platform + "/secret/reveal");
    EXPECT_EQ(got.status, 422);
    EXPECT_EQ(got.error(), row.error);
  }
}

// ---- conversations ----

im::shared::ChannelConversation chat(std::string id, ImPlatform p, bool group = false) {
  // Only the id, the platform and the group flag vary; the other fields are fixed, so the full
  // JSON comparison below can name them: external id "ext", display name "name", robot code "bot",
  // no unread messages, robot active.
  return im::shared::ChannelConversation{std::move(id), p, group, "ext", "name", 0, "bot", true};
}

void fill(WebApiState& api, ImPlatform p, std::vector<im::shared::ChannelConversation> list) {
  // Replaces the platform's whole list and does not append to it, so a second call for the same
  // platform drops what the first one put in.
  ASSERT_TRUE(channel_slots(api).conversations.at(p)->replace(std::move(list)));
}

TEST(ChannelConversationsRoute, ListsInPlatformOrderAndFilters) {
  ChannelServer server(false);
  fill(server.api(), connector::im::telegram::kTelegramPlatform, {chat("t1", connector::im::telegram::kTelegramPlatform)});
  // "w2" comes before "w1" on purpose: the answer has to keep the order of the stored list, and
  // sorting by id would swap them.
  fill(server.api(), connector::im::wechat::kWechatPlatform, {chat("w2", connector::im::wechat::kWechatPlatform), chat("w1", connector::im::wechat::kWechatPlatform)});
  fill(server.api(), connector::im::wecom::kWecomPlatform, {chat("c1", connector::im::wecom::kWecomPlatform, true)});
  fill(server.api(), connector::im::dingtalk::kDingtalkPlatform, {chat("d1", connector::im::dingtalk::kDingtalkPlatform)});
  fill(server.api(), connector::im::whatsapp::kWhatsappPlatform, {chat("a1", connector::im::whatsapp::kWhatsappPlatform)});
  // Returns the session ids in the order of the answer, which is all the order and filter checks
  // need. A status other than 200 is reported with the body's text.
  auto ids = [&](const std::string& query) {
    auto got = server.get("/channels/conversations" + query);
    EXPECT_EQ(got.status, 200) << got.text;
    std::vector<std::string> out;
    for (const auto& c : got.body()) out.push_back(c["sessionId"]);
    return out;
  };
  // Conversations go by DingTalk, Feishu, WeCom, WeChat, Telegram, WhatsApp. This is not the order
  // of the channel cards, where WeChat stands before WeCom. Feishu has no conversation here and
  // leaves no gap.
  EXPECT_EQ(ids(""), (std::vector<std::string>{"d1", "c1", "w2", "w1", "t1", "a1"}));
  EXPECT_EQ(ids("?platform=wecom"), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ids("?platform=%20WeCom%20"), (std::vector<std::string>{"c1"}));
  // A parameter the route does not know is ignored, unlike a repeated `platform`, which is
  // refused.
  EXPECT_EQ(ids("?platform=wechat&other=1"), (std::vector<std::string>{"w2", "w1"}));

  auto all = server.get("/channels/conversations").body();
  EXPECT_EQ(all[0]["conversationType"], "private");
  EXPECT_EQ(all[1]["conversationType"], "group");
  // The full object for one group chat fixes the set of keys and their spelling; the other chats
  // are checked by id alone.
  EXPECT_EQ(all[1], (json{{"conversationType", "group"},
                          {"displayName", "name"},
                          {"externalId", "ext"},
                          {"isActiveRobot", true},
                          {"platform", "wecom"},
                          {"robotCode", "bot"},
                          {"sessionId", "c1"},
                          {"unreadCount", 0}}));
  // An empty value is not the same as no filter: it is refused like an unknown platform. The text
  // here does not quote the name, unlike the one from the other channel routes.
  for (const std::string bad : {"?platform=", "?platform=lark"}) {
    auto got = server.get("/channels/conversations" + bad);
    EXPECT_EQ(got.status, 422) << bad;
    EXPECT_EQ(got.error(), "Unsupported channel platform") << bad;
  }
}

TEST(ChannelConversationsRoute, APoisonedListAnswersItsPlatformsText) {
  struct Row {
    std::vector<ImPlatform> poisoned;
    std::string error;
  };
  const Row rows[] = {
      {{connector::im::telegram::kTelegramPlatform}, "Telegram 会话状态不可用"},
      {{connector::im::feishu::kFeishuPlatform}, "飞书会话状态不可用"},
      {{connector::im::wecom::kWecomPlatform}, "企业微信会话状态不可用"},
      {{connector::im::wechat::kWechatPlatform}, "个人微信会话状态不可用"},
      {{connector::im::dingtalk::kDingtalkPlatform}, "钉钉会话状态不可用"},
      {{connector::im::whatsapp::kWhatsappPlatform}, "WhatsApp 会话状态不可用"},
      // The first in the lock order speaks: WeCom is locked before DingTalk.
      {{connector::im::dingtalk::kDingtalkPlatform, connector::im::wecom::kWecomPlatform}, "企业微信会话状态不可用"},
  };
  // A new server for each row, so that a list poisoned by one row cannot answer for the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    ChannelServer server(false);
    for (auto p : row.poisoned) channel_slots(server.api()).conversations.at(p)->poison();
    // The filter asks for Telegram in every row, yet a poisoned list of another platform still
    // fails the request. All lists are read before the filter applies, so one broken list blocks
    // them all.
    auto got = server.get("/channels/conversations?platform=telegram");
    EXPECT_EQ(got.status, 422);
    EXPECT_EQ(got.error(), row.error);
  }
}

// ---- enable, disable, delete ----

TEST(ChannelEnableDelete, DisableSavesTheFlagAndAnnouncesDisconnectedOnce) {
  ChannelServer server;
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback)));
  // An earlier failure is put in place so that disabling has something to overwrite: the answer
  // must show "disconnected" and the old error text must be gone.
  channel_lifecycle_slots(server.api())
      .runtime.at(connector::im::telegram::kTelegramPlatform)
      .set({connector::im::shared::ChannelState::ConfigError, "old failure"});
  auto stops = std::make_shared<int>(0);
  // The replaced stop only counts and publishes nothing, so the single event expected below has to
  // come from the disable route itself.
  server.ops(connector::im::telegram::kTelegramPlatform).stop = [stops](std::shared_ptr<WebApiState>) -> async::Task<void> {
    ++*stops;
    co_return;
  };
  // The unknown field "other" is ignored; only `enabled` is read.
  auto got =
      server.call(net::HttpMethod::patch, "/channels/telegram/enabled", R"({"enabled":false,"other":1})");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body()["enabled"], false);
  EXPECT_EQ(got.body()["connection"], "disconnected");
  EXPECT_EQ(got.body()["lastError"], nullptr);
  EXPECT_EQ(*stops, 1);
  auto stored = im::telegram::load_telegram_stored_config(server.channels());
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->enabled);
  // Disabling rewrites the record but keeps its creation time. The update time moves on and is
  // written with the offset "+00:00", the same spelling as the other stored times.
  EXPECT_EQ((*stored)->metadata.created_at, "2024-01-02T03:04:05+00:00");
  EXPECT_NE((*stored)->metadata.updated_at, "2024-01-02T03:04:05+00:00");
  EXPECT_TRUE((*stored)->metadata.updated_at.ends_with("+00:00")) << (*stored)->metadata.updated_at;
  auto events = server.events("channel:platform-state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"]["connection"], "disconnected");
  EXPECT_EQ(events[0]["state"]["platform"], "telegram");
}

// Two states published at once from two threads: the page's last frame is always the state a read finds.
TEST(ChannelRoutes, TheLastStateFrameIsTheStateAReadFinds) {
  ChannelServer server;
  auto context = im_channels_context(server.api());
  ASSERT_TRUE(context);
  const ImPlatform platform = connector::im::telegram::kTelegramPlatform;
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(),
      telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback)));
  for (int round = 0; round < 40; ++round) {
    // The latch holds both threads until each has arrived, so the two publishes start as close
    // together as possible. The race is not certain to occur in a single round, hence the forty
    // rounds.
    std::latch go(2);
    auto publish = [&](im::shared::ChannelState connection) {
      go.arrive_and_wait();
      publish_channel_state(server.api(), *context, platform, connection, std::nullopt);
    };
    std::thread a(publish, im::shared::ChannelState::Connected);
    std::thread b(publish, im::shared::ChannelState::Disconnected);
    a.join();
    b.join();
    // Both threads have been joined, so both publishes are complete before the frames and the
    // state are read.
    auto frames = server.events("channel:platform-state");
    ASSERT_FALSE(frames.empty());
    // Either thread may win; the test only asks that the frame and the state agree. If the state
    // ended as connected while the disconnected frame went out last, the page would show a wrong
    // connection until the next change.
    const bool connected =
        channel_runtime_snapshot(server.api(), platform).connection == im::shared::ChannelState::Connected;
    ASSERT_EQ(frames.back()["state"]["connection"], std::string(connected ? "connected" : "disconnected"))
        << "round " << round;
  }
}

TEST(ChannelEnableDelete, EnableStartsAndAFailedStartKeepsTheFlag) {
  ChannelServer server;
  // Stored as disabled, so that the request has a flag to change and a start to make.
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(),
      telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback, false)));
  auto starts = std::make_shared<int>(0);
  server.ops(connector::im::telegram::kTelegramPlatform).start = connected_start(connector::im::telegram::kTelegramPlatform, starts);
  auto on = server.call(net::HttpMethod::patch, "/channels/telegram/enabled", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(on.body()["connection"], "connected");
  EXPECT_EQ(*starts, 1);

  server.ops(connector::im::telegram::kTelegramPlatform).start = [](std::shared_ptr<WebApiState>) -> async::Task<ApiResult<void>> {
    co_return tl::unexpected(unprocessable_error("token rejected"));
  };
  // The first request left the flag on, so the record is saved as disabled again. Without this,
  // the final check would pass on the old value and say nothing about the failed start.
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(),
      telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback, false)));
  auto failed = server.call(net::HttpMethod::patch, "/channels/telegram/enabled", R"({"enabled":true})");
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.error(), "token rejected");
  auto stored = im::telegram::load_telegram_stored_config(server.channels());
  ASSERT_TRUE(stored && *stored);
  // The flag is written before the start is tried and is not taken back when the start fails.
  EXPECT_TRUE((*stored)->enabled) << "a failed start leaves the flag on for the next restore";
}

TEST(ChannelEnableDelete, RefusalsWriteNothing) {
  ChannelServer server;
  // A file that is not JSON. Enabling must report the read failure and must not replace the file
  // with a new record, since its contents could then no longer be recovered.
  write_text_file(server.channels() / "whatsapp" / "config.json", "{not json");
  struct Row {
    std::string platform;
    std::string body;
    int status;
    std::string error_prefix;
  };
  // Each row is stopped at a different point: no record, an unreadable record, an unknown
  // platform, and a body whose flag is the string "false" and not a boolean. The last has an empty
  // prefix, which matches any text, so only its status is checked.
  const Row rows[] = {
      {"wecom", R"({"enabled":true})", 422, "Wecom channel is not configured"},
      {"whatsapp", R"({"enabled":true})", 422, "read whatsapp config.json failed: "},
      {"lark", R"({"enabled":true})", 422, "Unsupported channel platform: lark"},
      {"telegram", R"({"enabled":"false"})", 422, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.platform + " " + row.body);
    auto got = server.call(net::HttpMethod::patch, "/channels/" + row.platform + "/enabled", row.body);
    EXPECT_EQ(got.status, row.status) << got.text;
    EXPECT_EQ(got.error().rfind(row.error_prefix, 0), 0u) << got.error();
  }
  // No folder may appear for a platform that was refused, the broken file has to stay as it was,
  // and no state may be announced.
  EXPECT_FALSE(fs::exists(server.channels() / "wecom"));
  EXPECT_FALSE(fs::exists(server.channels() / "telegram"));
  EXPECT_EQ(read_text_file(server.channels() / "whatsapp" / "config.json"), "{not json");
  EXPECT_TRUE(server.events("channel:platform-state").empty());
}

TEST(ChannelEnableDelete, DeleteRemovesOnlyTheConfigAndAnnouncesWhereThePlatformDoes) {
  ChannelServer server;
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback)));
  // A second file beside the config, to show that deletion removes the one file and leaves the
  // folder and the rest of its contents.
  write_text_file(server.channels() / "telegram" / "sessions.json", "{}");
  ASSERT_TRUE(im::feishu::save_feishu_stored_config(server.channels(), feishu_record("cli_1")));
  fill(server.api(), connector::im::telegram::kTelegramPlatform, {chat("t1", connector::im::telegram::kTelegramPlatform)});

  auto gone = server.call(net::HttpMethod::del, "/channels/telegram");
  ASSERT_EQ(gone.status, 200) << gone.text;
  // The answer is the view of an unconfigured platform without the card's own keys, such as
  // displayName, which only the list adds.
  EXPECT_EQ(gone.body(), (json{{"answersWaiting", 0},
                               {"capability", "available"},
                               {"config", nullptr},
                               {"configured", false},
                               {"connection", "unconfigured"},
                               {"enabled", false},
                               {"lastConnectedAt", nullptr},
                               {"lastError", nullptr},
                               {"platform", "telegram"}}));
  EXPECT_EQ(list_dir(server.channels() / "telegram"), (std::vector<std::string>{"sessions.json"}));
  // The conversations held in memory are emptied too, although sessions.json stays on disk.
  EXPECT_EQ(server.get("/channels/conversations?platform=telegram").text, "[]");
  auto events = server.events("channel:platform-state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"]["connection"], "unconfigured");

  // Deleting a record that is already gone succeeds and announces the state once more. The count
  // of two below is therefore one event for each Telegram deletion and none for Feishu.
  EXPECT_EQ(server.call(net::HttpMethod::del, "/channels/telegram").status, 200) << "twice is fine";
  EXPECT_EQ(server.call(net::HttpMethod::del, "/channels/feishu").status, 200);
  EXPECT_FALSE(fs::exists(server.channels() / "feishu" / "config.json"));
  EXPECT_EQ(server.events("channel:platform-state").size(), 2u) << "Feishu's deletion announces nothing";
}

TEST(ChannelEnableDelete, AFolderInPlaceOfTheFileIsRefusedAfterTheStop) {
  ChannelServer server;
  // A folder with the file's name makes the removal fail on the file system, which is a simple way
  // to reach the error path without changing permissions.
  fs::create_directories(server.channels() / "wecom" / "config.json");
  auto stops = std::make_shared<int>(0);
  server.ops(connector::im::wecom::kWecomPlatform).stop = [stops](std::shared_ptr<WebApiState>) -> async::Task<void> {
    ++*stops;
    co_return;
  };
  auto got = server.call(net::HttpMethod::del, "/channels/wecom");
  EXPECT_EQ(got.status, 422);
  EXPECT_EQ(got.error(), "Is a directory");
  // The stop comes before the removal, so a refused deletion still leaves the channel stopped
  // while its config stays in place.
  EXPECT_EQ(*stops, 1);
  EXPECT_TRUE(fs::is_directory(server.channels() / "wecom" / "config.json"));
}

TEST(ChannelEnableDelete, SignedOutDeleteStopsAndEmptiesTheListButKeepsNothingElse) {
  ChannelServer server(false);
  fill(server.api(), connector::im::dingtalk::kDingtalkPlatform, {chat("d1", connector::im::dingtalk::kDingtalkPlatform)});
  auto stops = std::make_shared<int>(0);
  server.ops(connector::im::dingtalk::kDingtalkPlatform).stop = [stops](std::shared_ptr<WebApiState>) -> async::Task<void> {
    ++*stops;
    co_return;
  };
  // Without a user there is no config to find, and the answer says so. The stop and the emptying
  // of the in-memory list happen all the same, so no channel or chat is left over from an earlier
  // user.
  auto got = server.call(net::HttpMethod::del, "/channels/dingtalk");
  EXPECT_EQ(got.error(), "未登录");
  EXPECT_EQ(*stops, 1);
  EXPECT_EQ(server.get("/channels/conversations").text, "[]");
}

// ---- the restore job ----

TEST(ConnectorRestoreJob, AnMcpFailureFailsTheJobWhileTheChannelsStillComeBack) {
  // The setup callback gives the state an MCP manager, which the restore job needs in order to
  // read the broken MCP config written below and fail on it.
  ChannelServer server(true, [](WebApiState& api) {
    host_services(api).mcp_servers =
        std::make_shared<runtime::mcp::McpServerManager>(std::make_shared<runtime::registry::ToolRegistry>());
  });
  // The MCP config belongs to the user, whose root is the folder that holds `channels`.
  const fs::path user_root = server.channels().parent_path();
  write_text_file(runtime::mcp::mcp_server_config_path(user_root, fs::path()), "{broken");
  // The platforms are set up to end differently: Telegram is enabled with a good record, Feishu is
  // disabled, WeCom has a file without the needed fields, and the other three have no record.
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(
      server.channels(), telegram_record("123456:ABCDEFwxyz", im::shared::CredentialStorageMode::PlaintextFallback)));
  ASSERT_TRUE(im::feishu::save_feishu_stored_config(server.channels(), feishu_record("cli_1", false)));
  write_text_file(server.channels() / "wecom" / "config.json", "{}");
  auto starts = std::make_shared<int>(0);
  server.ops(connector::im::telegram::kTelegramPlatform).start = connected_start(connector::im::telegram::kTelegramPlatform, starts);

  // Runs the job from the test and then waits for its final form, so the events read below are
  // those of a finished job.
  server.run(start_connector_restore_job(server.api_ptr()));
  auto job = server.finished_job();
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["kind"], "connector-restore");
  EXPECT_EQ((*job)["status"], "failed");
  // The error names the part that failed, with "MCP: " in front. Only this prefix is fixed, as the
  // rest comes from the parser.
  EXPECT_EQ((*job)["error"].get<std::string>().rfind("MCP: ", 0), 0u) << (*job)["error"];
  EXPECT_EQ(*starts, 1);

  std::vector<std::string> statuses;
  // The updates are checked in order: the job is announced as queued before it runs, and it ends
  // with one final status.
  for (const auto& e : server.events("job:updated")) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "failed"}));
  // Later events overwrite earlier ones, so the map holds the last state published for each
  // platform. The expected values follow the records: a good start is connected, a disabled record
  // disconnected, an unreadable one configError, and no record unconfigured.
  std::map<std::string, std::string> published;
  for (const auto& e : server.events("channel:platform-state"))
    published[e["state"]["platform"]] = e["state"]["connection"];
  EXPECT_EQ(published, (std::map<std::string, std::string>{{"dingtalk", "unconfigured"},
                                                           {"feishu", "disconnected"},
                                                           {"wecom", "configError"},
                                                           {"wechat", "unconfigured"},
                                                           {"telegram", "connected"},
                                                           {"whatsapp", "unconfigured"}}));
}

TEST(ConnectorRestoreJob, WithoutAUserTheJobSucceedsWithTheFixedList) {
  ChannelServer server(false);
  server.run(start_connector_restore_job(server.api_ptr()));
  auto job = server.finished_job();
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["status"], "succeeded");
  // The list is fixed and is no record of what was started: it names MCP and all six platforms
  // although there was no user and so nothing to restore.
  EXPECT_EQ((*job)["result"],
            (json{{"restored", {"mcp", "dingtalk", "feishu", "wecom", "wechat", "telegram", "whatsapp"}}}));
  EXPECT_TRUE(server.events("channel:platform-state").empty());
  // The runtime cell still equals a default one, so the job skipped the channels without writing a
  // state, in line with the missing events.
  EXPECT_TRUE(channel_lifecycle_slots(server.api()).runtime.at(connector::im::dingtalk::kDingtalkPlatform).snapshot() ==
              ChannelRuntimeState{});
}

// ---- registration ----

// The Feishu app-registration service: answers the scripted reply, records the forms it received.
class FeishuRegistrationFixture {
 public:
  FeishuRegistrationFixture() {
    http_.route("POST", "/oauth/v1/app/registration",
                [this](const tarvo::test::TestRequest&, auto& exchange) {
                  // The handler runs on the fixture's server while the test sets the next reply,
                  // so both take the same lock.
                  std::lock_guard lock(mutex_);
                  exchange.respond(status_, body_, net::HttpHeaders{{"content-type", content_type_}});
                });
  }
  // Status, body and type change together under one lock, so a request cannot get the status of
  // one reply with the body of another.
  void reply(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(type);
  }
  // The raw request bodies in the order they came in: front() is the first call and back() the
  // latest.
  std::vector<std::string> forms() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.body);
    return out;
  }
  std::string base() const { return http_.url(""); }

 private:
  tarvo::test::HttpTestServer http_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string content_type_;
};

TEST(ChannelRegistration, FeishuBeginRows) {
  FeishuRegistrationFixture feishu;
  // Points the registration client at the loopback fixture for the length of the test.
  tarvo::testing::ScopedEnv base("TARVO_FEISHU_REGISTRATION_BASE_URL", feishu.base());
  ChannelServer server;
  const std::string ok =
      R"({"device_code":"dc1","user_code":"UC 1","verification_uri":"https://x.test/verify","interval":5,"expires_in":600})";

  feishu.reply(200, ok);
  auto fresh = server.call(net::HttpMethod::post, "/channels/feishu/registration");
  ASSERT_EQ(fresh.status, 200) << fresh.text;
  auto start = fresh.body();
  EXPECT_EQ(start["deviceCode"], "dc1");
  EXPECT_EQ(start["userCode"], "UC 1");
  EXPECT_EQ(start["verificationUri"], "https://x.test/verify");
  EXPECT_EQ(start["intervalSeconds"], 5);
  EXPECT_EQ(start["expiresInSeconds"], 600);
  EXPECT_EQ(start["source"], "FEISHU_DEVICE_CODE");
  const std::string link = start["verificationUriComplete"];
  // The code "UC 1" has to be percent-encoded as "UC%201" in the link. The comparison stops at
  // "addons=", whose value is not checked, and the end of the link is checked separately.
  EXPECT_EQ(
      link.rfind("https://x.test/verify?user_code=UC%201&from=sdk&source=node-sdk%2Ftarvo&tp=sdk&addons=", 0),
      0u)
      << link;
  // With no stored app the link asks for a new one to be created; once a record is stored, the
  // same call ends with that app's id instead.
  EXPECT_TRUE(link.ends_with("&createOnly=true")) << link;
  EXPECT_EQ(feishu.forms().back(),
            "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");

  // Saving a record is enough to change the link: the route reads the stored config at each start
  // of a registration.
  ASSERT_TRUE(im::feishu::save_feishu_stored_config(server.channels(), feishu_record("cli_stored")));
  auto known = server.call(net::HttpMethod::post, "/channels/feishu/registration").body();
  EXPECT_TRUE(known["verificationUriComplete"].get<std::string>().ends_with("&clientID=cli_stored"));

  struct Row {
    int status;
    std::string body;
    std::string error;
  };
  // The rows fail at different stages: an HTTP error is quoted with its status and body, a missing
  // interval or a repeated key is a parse failure, and a relative address passes the JSON stage
  // but is refused as a link.
  const Row rows[] = {
      {503, "down for maintenance",
       "feishu registration begin failed: 503 Service Unavailable down for maintenance"},
      {200, R"({"device_code":"d","user_code":"u","verification_uri":"https://x.test/v","expires_in":1})",
       "parse feishu registration begin resp"},
      {200,
       R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"https://x.test/v","interval":1,"expires_in":1})",
       "parse feishu registration begin resp"},
      {200,
       R"({"device_code":"d","user_code":"u","verification_uri":"/relative","interval":1,"expires_in":1})",
       "parse feishu registration URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // The replies are sent as plain text, yet the last row still gets as far as the link check, so
    // the body is parsed whatever its declared type.
    feishu.reply(row.status, row.body, "text/plain");
    auto got = server.call(net::HttpMethod::post, "/channels/feishu/registration");
    EXPECT_EQ(got.status, 422);
    EXPECT_EQ(got.error(), row.error);
  }
}

TEST(ChannelRegistration, FeishuPollRowsAndASuccessSavesAndStarts) {
  FeishuRegistrationFixture feishu;
  tarvo::testing::ScopedEnv base("TARVO_FEISHU_REGISTRATION_BASE_URL", feishu.base());
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  // A successful registration stores its secret encrypted, which needs a master key. The fixture's
  // default state has none, so the callback supplies one.
  ChannelServer server(true, [key](WebApiState& api) {
    core(api).boot.master_key = std::make_shared<storage::SecureStorage>(key);
  });
  auto starts = std::make_shared<int>(0);
  server.ops(connector::im::feishu::kFeishuPlatform).start = connected_start(connector::im::feishu::kFeishuPlatform, starts);
  struct Row {
    int status;
    std::string body;
    std::string state;  // empty: a 422 with `reason`
    std::string reason;
  };
  // A 400 is a normal answer while the user has not finished: its error code picks the state. The
  // description is shown in place of the code when there is one, as in "user said no". A 500, or a
  // body that is no object, is a failure of the poll itself and becomes a 422.
  const Row rows[] = {
      {400, R"({"error":"authorization_pending"})", "waiting", "authorization_pending"},
      {400, R"({"error":"slow_down"})", "waiting", "slow_down"},
      {400, R"({"error":"access_denied","error_description":"user said no"})", "fail", "user said no"},
      {400, R"({"error":"expired_token"})", "expired", "expired_token"},
      {400, R"({"error":"something_else"})", "unknown", "something_else"},
      {200, R"({"client_id":"cli_only"})", "unknown", ""},
      {500, "boom", "", "feishu registration poll failed: 500 Internal Server Error boom"},
      {200, "[]", "", "parse feishu registration poll resp"},
      {200, R"({"client_id":"  ","client_secret":"sec"})", "", "飞书注册成功但缺少 client_id"},
      {200, R"({"client_id":"cli_x","client_secret":" "})", "", "飞书注册成功但缺少 client_secret"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    feishu.reply(row.status, row.body);
    auto got = server.call(net::HttpMethod::post, "/channels/feishu/registration/dev%201/poll");
    // Rows without a state are refused polls, which carry error text and no body to inspect.
    if (row.state.empty()) {
      EXPECT_EQ(got.status, 422) << got.text;
      EXPECT_EQ(got.error(), row.reason);
      continue;
    }
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.body()["state"], row.state);
    // An empty reason in the table stands for JSON null. A reply with a client id but no secret
    // key at all is "unknown" with no reason, whereas a secret made of blanks is a 422.
    EXPECT_EQ(got.body()["failReason"], row.reason.empty() ? json(nullptr) : json(row.reason));
    EXPECT_EQ(got.body()["platformState"], nullptr);
  }
  // The device code is decoded from the path, "dev%201" to "dev 1", and encoded again as a form
  // value, where the space becomes a plus sign.
  EXPECT_EQ(feishu.forms().front(), "action=poll&device_code=dev+1");
  // Checked after all the rows, so it covers the waiting, failed and refused polls alike: none of
  // them saves a config or starts the channel.
  EXPECT_FALSE(fs::exists(server.channels() / "feishu" / "config.json")) << "nothing saved before a success";
  EXPECT_EQ(*starts, 0);

  // Both values are present now, so this one poll saves the record, starts the channel and reports
  // the connection the start published.
  feishu.reply(200, R"({"client_id":"cli_new","client_secret":"sec_new"})");
  auto done = server.call(net::HttpMethod::post, "/channels/feishu/registration/dev1/poll");
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body()["state"], "success");
  EXPECT_EQ(done.body()["clientId"], "cli_new");
  EXPECT_EQ(done.body()["platformState"]["connection"], "connected");
  EXPECT_EQ(done.body()["config"]["appKey"], "cli_new");
  EXPECT_EQ(*starts, 1);
  auto stored = im::feishu::load_feishu_stored_config(server.channels());
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().full_text());
  EXPECT_EQ((*stored)->credentials.app_id, "cli_new");
  EXPECT_EQ((*stored)->credentials.app_secret_storage, im::shared::CredentialStorageMode::SecureStorage);
  // Searches the raw file, since loading the record would not show whether the secret's plain text
  // had reached the disk.
  EXPECT_EQ(read_text_file(server.channels() / "feishu" / "config.json").find("sec_new"), std::string::npos)
      << "the secret is stored encrypted";
}

// What a finished registration writes to channels/feishu/config.json, read back from the file itself: a new
// record with provisioning version 2, over no record, a disabled one or one of another version alike, the
// first binding's time kept; the Channels screen's view says the same.
TEST(FeishuRegistrationRecord, EveryRegistrationWritesVersionTwo) {
  FeishuRegistrationFixture feishu;
  tarvo::testing::ScopedEnv base("TARVO_FEISHU_REGISTRATION_BASE_URL", feishu.base());
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  // The same key object goes to the server and stays with the test, which uses it below to decrypt
  // what the server wrote.
  auto master = std::make_shared<storage::SecureStorage>(key);
  ChannelServer server(true, [master](WebApiState& api) { core(api).boot.master_key = master; });
  auto starts = std::make_shared<int>(0);
  server.ops(connector::im::feishu::kFeishuPlatform).start =
      connected_start(connector::im::feishu::kFeishuPlatform, starts);
  // The old record has the app id "cli_old" and its own creation time, so the test can tell what
  // the registration replaced from what it carried over.
  const auto versioned = [](std::uint32_t version, bool enabled, std::string created) {
    auto c = feishu_record("cli_old", enabled);
    c.metadata = {std::move(created), "2024-02-02T00:00:00+00:00", version};
    return c;
  };
  struct Row {
    const char* what;
    std::optional<im::feishu::FeishuStoredConfig> before;
    std::string created_at;  // empty: the time of this registration
  };
  // An older version, a disabled record and a higher version must all end as version 2 and
  // enabled. Version 7 shows that the number is set and neither raised by one nor kept when
  // larger.
  const Row rows[] = {
      {"no record", std::nullopt, ""},
      {"a record of version 0", versioned(0, true, "2023-05-06T07:08:09+00:00"), "2023-05-06T07:08:09+00:00"},
      {"a disabled record of version 1", versioned(1, false, "2024-01-02T03:04:05+00:00"),
       "2024-01-02T03:04:05+00:00"},
      {"a record of version 7", versioned(7, true, "2022-12-31T23:59:59+00:00"), "2022-12-31T23:59:59+00:00"},
  };
  const fs::path file = server.channels() / "feishu" / "config.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The previous row left its record behind, so the file is removed first; otherwise the "no
    // record" case would depend on the order of the rows. Removing a file that does not exist is
    // no error.
    fs::remove(file);
    if (row.before) {
      ASSERT_TRUE(im::feishu::save_feishu_stored_config(server.channels(), *row.before));
    }
    const auto started_at = std::chrono::system_clock::now();
    // The id and the secret come with blanks and a tab around them. The stored values must be
    // trimmed: " cli_new " becomes "cli_new".
    feishu.reply(200, R"({"client_id":" cli_new ","client_secret":"  sec_new\t"})");
    auto done = server.call(net::HttpMethod::post, "/channels/feishu/registration/dev1/poll");
    ASSERT_EQ(done.status, 200) << done.text;
    ASSERT_EQ(done.body()["state"], "success");

    const json written = json::parse(read_text_file(file));
    EXPECT_EQ(written["schemaVersion"], 1);
    EXPECT_EQ(written["platform"], "feishu");
    EXPECT_EQ(written["configured"], true);
    EXPECT_EQ(written["enabled"], true);
    EXPECT_EQ(written["credentials"]["appId"], "cli_new");
    EXPECT_EQ(written["credentials"]["appSecretStorage"], "secureStorage");
    // Decrypts the stored text with the shared key, which shows both that it was encrypted and
    // that the trimmed secret is what went in.
    auto secret = im::shared::resolve_stored_secret(written["credentials"]["appSecretEncrypted"].get<std::string>(),
                                                    im::shared::CredentialStorageMode::SecureStorage, master.get(),
                                                    connector::im::feishu::kFeishuPlatform);
    ASSERT_TRUE(secret) << secret.error().full_text();
    EXPECT_EQ(*secret, "sec_new");
    EXPECT_EQ(written["metadata"]["provisioningVersion"], 2);
    const std::string created = written["metadata"]["createdAt"];
    const std::string updated = written["metadata"]["updatedAt"];
    const auto updated_time = parse_rfc3339(updated);
    ASSERT_TRUE(updated_time) << updated;
    // The start time is cut to whole seconds in case the stored text has no fraction: a start at
    // 12:00:00.7 and a record of 12:00:00 would otherwise look as if the record came first.
    EXPECT_GE(*updated_time, std::chrono::floor<std::chrono::seconds>(started_at));
    if (row.created_at.empty()) {
      // A first binding has no earlier time to keep, so both times are the moment of this
      // registration.
      EXPECT_EQ(created, updated);
    } else {
      EXPECT_EQ(created, row.created_at);
    }

    const json view = server.get("/channels/feishu").body();
    EXPECT_EQ(view["config"]["provisioningVersion"], 2) << view.dump();
    EXPECT_EQ(done.body()["config"]["provisioningVersion"], 2) << done.body().dump();
  }
  // One start for each of the four rows, the formerly disabled record included.
  EXPECT_EQ(*starts, 4);
}

TEST(ChannelRegistration, WhatsappPairingRows) {
  ChannelServer server;
  auto pairing = std::make_shared<WhatsappPairing>();
  // The source reads the shared value anew at each poll, so the loop below changes the pairing
  // without installing another source.
  whatsapp_pairing_slot(server.api()).source = [pairing]() -> async::Task<WhatsappPairing> {
    co_return *pairing;
  };
  const auto now = std::chrono::system_clock::now();
  struct Row {
    WhatsappPairing pairing;
    std::string state;
    json reason;
  };
  // Remaining time is cut down to whole seconds: 400 ms gives 0 and is still waiting, and 59.9 s
  // gives 59 for as long as the poll comes within 0.9 s of `now`. Only a time already past is
  // expired.
  const Row rows[] = {
      {{WhatsappPairing::Kind::Qr, "2@abc", now + std::chrono::milliseconds(400), "", ""},
       "waiting",
       json{{"expires_in_seconds", 0}, {"kind", "qr"}, {"qr_url", "2@abc"}}.dump()},
      {{WhatsappPairing::Kind::Qr, "2@abc", now + std::chrono::seconds(59) + std::chrono::milliseconds(900),
        "", ""},
       "waiting",
       json{{"expires_in_seconds", 59}, {"kind", "qr"}, {"qr_url", "2@abc"}}.dump()},
      {{WhatsappPairing::Kind::Qr, "2@abc", now - std::chrono::seconds(1), "", ""},
       "expired",
       "QR code expired"},
      {{WhatsappPairing::Kind::NotConnected, "", {}, "", ""}, "waiting", nullptr},
      {{WhatsappPairing::Kind::Paired, "", {}, "15550001@s.whatsapp.net", "Ann"},
       "success",
       json{{"jid", "15550001@s.whatsapp.net"}, {"kind", "whatsapp_success"}, {"push_name", "Ann"}}.dump()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    *pairing = row.pairing;
    auto got = server.call(net::HttpMethod::post, "/channels/whatsapp/registration/whatsapp/poll");
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.body()["state"], row.state);
    // For a code and for a success, failReason carries a string that itself holds JSON, not a
    // nested object, so the rows compare with dumped text. The json type sorts its keys, which
    // fixes their order.
    EXPECT_EQ(got.body()["failReason"], row.reason);
    if (row.state == "success") {
      EXPECT_EQ(got.body()["clientId"], "15550001@s.whatsapp.net");
      EXPECT_EQ(got.body()["platformState"]["platform"], "whatsapp");
    }
  }
}

// The DingTalk registration API: one scripted answer per call, every body recorded.
class DingtalkRegistrationFixture {
 public:
  // Each route captures its own copy of the call's name and looks up the answer when the request
  // comes, so a later reply() changes what it sends. "init" and "begin" have working answers from
  // the start; "poll" has an empty body until a test scripts it.
  DingtalkRegistrationFixture() {
    for (std::string call : {"init", "begin", "poll"})
      http_.route(
          "POST", "/app/registration/" + call, [this, call](const tarvo::test::TestRequest&, auto& exchange) {
            std::lock_guard lock(mutex_);
            exchange.respond(200, answers_[call], net::HttpHeaders{{"content-type", "application/json"}});
          });
    reply("init", R"({"errcode":0,"nonce":"n1"})");
    reply("begin", R"({"errcode":0,"device_code":"dc1","user_code":"UC1","interval":3,"expires_in":900})");
  }
  void reply(const std::string& call, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[call] = std::move(body);
  }
  std::vector<tarvo::test::TestRequest> requests() const { return http_.requests(); }
  std::string base() const { return http_.url(""); }

 private:
  tarvo::test::HttpTestServer http_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
};

TEST(DingtalkRegistration, RoutesBeginPollAndASuccessSavesAndStarts) {
  DingtalkRegistrationFixture dingtalk;
  // Blanks around the address and slashes at its end are put in on purpose. The path recorded
  // below must be exactly "/app/registration/init", so both have to be removed before the paths
  // are joined.
  tarvo::testing::ScopedEnv base("DINGTALK_REGISTRATION_BASE_URL", " " + dingtalk.base() + "// ");
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  ChannelServer server(true, [key](WebApiState& api) {
    core(api).boot.master_key = std::make_shared<storage::SecureStorage>(key);
  });
  auto starts = std::make_shared<int>(0);
  server.ops(connector::im::dingtalk::kDingtalkPlatform).start = connected_start(connector::im::dingtalk::kDingtalkPlatform, starts);

  auto begun = server.call(net::HttpMethod::post, "/channels/dingtalk/registration");
  ASSERT_EQ(begun.status, 200) << begun.text;
  EXPECT_EQ(begun.body()["deviceCode"], "dc1");
  EXPECT_EQ(begun.body()["intervalSeconds"], 3);
  EXPECT_EQ(begun.body()["source"], "RERI_ROVE");
  EXPECT_TRUE(begun.body()["verificationUriComplete"].get<std::string>().ends_with(
      "?user_code=UC1&source=RERI_ROVE"));
  auto sent = dingtalk.requests();
  // Starting a registration takes two calls: the first fetches a nonce and the second sends it
  // back, which is why "n1" turns up in the second body.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.at(0).path, "/app/registration/init");
  EXPECT_EQ(sent.at(0).body, R"({"source":"RERI_ROVE"})");
  EXPECT_EQ(sent.at(1).body, R"({"nonce":"n1","source":"RERI_ROVE"})");

  // The service accepted the poll, with errcode 0, and reports that the registration failed. That
  // is a 200 with state "fail", and every other field is present as null.
  dingtalk.reply("poll", R"({"errcode":0,"status":"FAIL","fail_reason":"denied"})");
  auto failed = server.call(net::HttpMethod::post, "/channels/dingtalk/registration/dc1/poll");
  ASSERT_EQ(failed.status, 200) << failed.text;
  EXPECT_EQ(failed.body(), (json{{"state", "fail"},
                                 {"clientId", nullptr},
                                 {"robotCode", nullptr},
                                 {"config", nullptr},
                                 {"platformState", nullptr},
                                 {"failReason", "denied"}}));
  // A non-zero errcode means the poll itself was refused, so it is a 422. The reply has no
  // message, so "unknown error" takes its place beside the code.
  dingtalk.reply("poll", R"({"errcode":40001})");
  auto refused = server.call(net::HttpMethod::post, "/channels/dingtalk/registration/dc1/poll");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.error(), "DingTalk registration poll failed: unknown error (errcode=40001)");
  EXPECT_EQ(*starts, 0);

  // The success reply has no robot code. The answer says null, while the stored record falls back
  // to the client id "k" and notes where the value came from.
  dingtalk.reply("poll", R"({"errcode":0,"status":"SUCCESS","client_id":"k","client_secret":"s"})");
  auto done = server.call(net::HttpMethod::post, "/channels/dingtalk/registration/dc1/poll");
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body()["state"], "success");
  EXPECT_EQ(done.body()["clientId"], "k");
  EXPECT_EQ(done.body()["robotCode"], nullptr);
  EXPECT_EQ(done.body()["platformState"]["connection"], "connected");
  EXPECT_EQ(done.body()["config"]["appKey"], "k");
  EXPECT_EQ(*starts, 1);
  // Read from the file itself, as the fallback robot code and its source are not part of the
  // poll's answer.
  const auto stored = json::parse(read_text_file(server.channels() / "dingtalk" / "config.json"));
  EXPECT_EQ(stored["bot"]["robotCode"], "k");
  EXPECT_EQ(stored["bot"]["robotCodeSource"], "appKeyFallback");
  EXPECT_EQ(stored["credentials"]["appSecretStorage"], "secureStorage");
  // The stored text must differ from the secret "s" that the service sent, since the record is
  // marked as encrypted.
  EXPECT_NE(stored["credentials"]["appSecretEncrypted"], "s");
  // Polling sends the device code from the path together with the same source value as the two
  // opening calls, and needs no nonce.
  EXPECT_EQ(dingtalk.requests().back().body, R"({"device_code":"dc1","source":"RERI_ROVE"})");
}

}  // namespace
}  // namespace tarvo::web_api::test
