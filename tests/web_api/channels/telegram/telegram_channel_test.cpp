// The Telegram channel inside the server, against the loopback Bot API: its lifecycle (start, stop, the
// generation that silences an old connector, the restore), the inbound messages and the downloads of their
// files, the run-event forwarder, the bot-token route and the pairing routes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "runtime/pending/pending_queue.h"
#include "storage/crypto.h"
#include "storage/text_io.h"
#include "support/im/recording_connector.h"
#include "support/im/telegram_bot_fixture.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/channels/telegram/telegram_channel_state.h"
#include "web_api/channels/telegram/telegram_download.h"
#include "web_api/channels/telegram/telegram_reply_lanes.h"
#include "web_api/channels/telegram/telegram_routes.h"
#include "web_api/channels/telegram/telegram_turn.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
namespace tg = connector::im::telegram;
using runs_test::RunsHarness;
using tarvo::test::TelegramFault;
using namespace std::chrono_literals;

class TelegramChannelTest : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path channels(RunsHarness& h) { return im_channels_context(*h.api())->channels_dir; }
  void store_config(RunsHarness& h, bool enabled, std::vector<std::int64_t> allowed = {}) {
    im::telegram::TelegramStoredConfig c;
    c.enabled = enabled;
    c.credentials = {fixture_.token(), im::shared::CredentialStorageMode::PlaintextFallback};
    c.bot = {"42", "tarvo_test_bot", "Tarvo"};
    c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00"};
    for (auto id : allowed) c.allowlist.push_back({id, "Ann", std::nullopt, "2026-12-01T00:00:00+00:00"});
    ASSERT_TRUE(im::telegram::save_telegram_stored_config(channels(h), c));
  }
  void prepare(RunsHarness& h) {
    telegram_channel_state(*h.api()).api_base_url = fixture_.base_url();
    core(*h.api()).boot.master_key =
        std::make_shared<const storage::SecureStorage>(std::array<std::uint8_t, 32>{7});
  }
  template <class T>
  T run(RunsHarness& h, async::Task<T> task) {
    return h.server().run(std::move(task));
  }
  void run_void(RunsHarness& h, async::Task<void> task) {
    (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // Whether every turn of the channel has let go of its chat within the wait.
  bool every_turn_let_go(RunsHarness& h) {
    auto sessions = telegram_turn_sessions(*h.api());
    return tarvo::test::wait_until([&] {
      return run(h, [](std::shared_ptr<TelegramTurnSessions> b) -> async::Task<bool> {
        auto guard = co_await b->lock.lock();
        co_return b->sessions.empty();
      }(sessions));
    });
  }
  bool worker_running(RunsHarness& h) {
    return run(h, [](std::shared_ptr<WebApiState> s) -> async::Task<bool> {
      auto& channel = telegram_channel_state(*s);
      auto guard = co_await channel.worker_mutex.lock();
      co_return channel.worker.has_value();
    }(h.api()));
  }
  im::shared::ChannelState current_state(RunsHarness& h) {
    return channel_runtime_snapshot(*h.api(), connector::im::telegram::kTelegramPlatform).connection;
  }
  nlohmann::json json_of(const net::HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  tarvo::test::TelegramBotFixture fixture_;
};

using TelegramLifecycle = TelegramChannelTest;
using TelegramDownload = TelegramChannelTest;
using TelegramEventForwarder = TelegramChannelTest;
using TelegramConfigRoute = TelegramChannelTest;
using TelegramPairingRoutes = TelegramChannelTest;

TEST_F(TelegramLifecycle, StartRunsTheWorkerStopEndsItAndSilencesItsReports) {
  RunsHarness h;
  prepare(h);
  store_config(h, true);
  ASSERT_TRUE(run(h, start_telegram_channel(h.api())));
  EXPECT_TRUE(worker_running(h));
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", 1, 30s));
  // Starting a running channel restarts it: the old worker stops, one runs.
  const auto before_restart = telegram_channel_state(*h.api()).generation->load();
  ASSERT_TRUE(run(h, start_telegram_channel(h.api())));
  EXPECT_EQ(telegram_channel_state(*h.api()).generation->load(), before_restart + 2);
  EXPECT_TRUE(worker_running(h));
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return current_state(h) == im::shared::ChannelState::Connected; }));

  auto ctx = *im_channels_context(*h.api());
  const auto generation = telegram_channel_state(*h.api()).generation->load();
  auto old_reporter = telegram_state_reporter(h.api(), ctx, generation);
  run_void(h, stop_telegram_channel(h.api()));
  EXPECT_FALSE(worker_running(h));
  EXPECT_EQ(telegram_channel_state(*h.api()).generation->load(), generation + 1);
  old_reporter(im::shared::ChannelState::NeedsReauth, "late");
  EXPECT_EQ(current_state(h), im::shared::ChannelState::Connected);
  // A stop without a worker still moves the generation on.
  run_void(h, stop_telegram_channel(h.api()));
  EXPECT_EQ(telegram_channel_state(*h.api()).generation->load(), generation + 2);
}

TEST_F(TelegramLifecycle, RestorePublishesWithoutStartingWhenNothingShouldRun) {
  RunsHarness h;
  prepare(h);
  run_void(h, restore_telegram_channel(h.api()));
  EXPECT_EQ(current_state(h), im::shared::ChannelState::Unconfigured);
  store_config(h, false);
  run_void(h, restore_telegram_channel(h.api()));
  EXPECT_EQ(current_state(h), im::shared::ChannelState::Disconnected);
  EXPECT_FALSE(worker_running(h));
  auto worker = run(h, require_telegram_worker(h.api()));
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message, kTelegramWorkerNotRunning);
  // A token kept encrypted without a master key: configError with the top-level message.
  im::telegram::TelegramStoredConfig c = **im::telegram::load_telegram_stored_config(channels(h));
  c.enabled = true;
  c.credentials.bot_token_storage = im::shared::CredentialStorageMode::SecureStorage;
  ASSERT_TRUE(im::telegram::save_telegram_stored_config(channels(h), c));
  core(*h.api()).boot.master_key.reset();
  auto started = run(h, start_telegram_channel(h.api()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kTelegramNoSecureStorage);
  EXPECT_EQ(current_state(h), im::shared::ChannelState::ConfigError);
}

TEST_F(TelegramDownload, NamesAndTypes) {
  struct Row {
    std::string name;
    std::string sanitized;
    std::optional<std::string> mime;
  };
  const std::vector<Row> rows = {
      {"a/b\\c.txt", "a_b_c.txt", "text/plain"},
      {"REPORT.PDF", "REPORT.PDF", "application/pdf"},
      {"  ", "file.bin", std::nullopt},
      {"tab\there.xlsx", "tab_here.xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {std::string(250, 'n'), std::string(200, 'n'), std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sanitize_download_file_name(r.name), r.sanitized) << r.name;
    EXPECT_EQ(download_mime_type(sanitize_download_file_name(r.name)), r.mime) << r.name;
  }
  EXPECT_EQ(percent_encode_unreserved("a b/c~-._Z9"), "a%20b%2Fc~-._Z9");
}

TEST_F(TelegramDownload, DownloadAddressesOfThePublicApiAreChecked) {
  struct Row {
    std::string url;
    std::optional<std::string> refusal;
  };
  const std::vector<Row> rows = {
      {"https://api.telegram.org/file/bot1:x/photos/a.jpg", std::nullopt},
      {"http://api.telegram.org/file/bot1:x/a", "SSRF rejected: scheme http not allowed"},
      {"https://evil.example/file/bot1:x/a", "SSRF rejected: host Some(\"evil.example\") not allowed"},
      {"http://evil.example/a", "SSRF rejected: host Some(\"evil.example\") not allowed"},
  };
  for (const auto& r : rows) {
    auto refused = check_telegram_download_address(r.url);
    EXPECT_EQ(refused ? std::optional<std::string>(refused->text) : std::nullopt, r.refusal) << r.url;
  }
  auto broken = check_telegram_download_address("::not a url");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->text.rfind("invalid url: ", 0), 0u);
}

TEST_F(TelegramDownload, SameDocumentTwiceIsOneFileAndFailuresRetryAsTheyShould) {
  RunsHarness h;
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  const fs::path folder = h.home() / "tmp" / "telegram_downloads";
  TelegramDownloadContext context{folder, api};
  auto first = run(h, fetch_telegram_file(context, "doc1", "a/b\\c.txt", std::nullopt));
  auto again = run(h, fetch_telegram_file(context, "doc1", "a/b\\c.txt", std::nullopt));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->path, again->path);
  EXPECT_EQ(first->path.filename().string(), first->digest.substr(0, 16) + "-a_b_c.txt");
  EXPECT_EQ(first->mime, "text/plain");
  auto photo = run(h, fetch_telegram_file(context, "doc1", "p.png", std::string("image/jpeg")));
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->mime, "image/jpeg");
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(folder)) files += e.path().filename().string().front() == '.' ? 0 : 1;
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(fixture_.bodies("getFile").size(), 3u);

  struct Case {
    TelegramFault::Kind fault;
    std::size_t attempts;
    std::string error;
  };
  for (const Case& c :
       {Case{TelegramFault::Kind::NotFound, 3, "api: http connected-then-broke: download status=404"},
        Case{TelegramFault::Kind::Unauthorized, 1, "api: invalid token / unauthorized: Unauthorized"}}) {
    tarvo::test::TelegramBotFixture fixture;
    auto failing = *tg::build_telegram_api_client(fixture.token(), fixture.base_url());
    for (int i = 0; i < 3; ++i) fixture.script("file", TelegramFault::of(c.fault));
    auto got =
        run(h, fetch_telegram_file(TelegramDownloadContext{folder, failing}, "x", "x.txt", std::nullopt));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    std::size_t downloads = 0;
    for (auto& r : fixture.server().requests()) downloads += r.path.rfind("/file/bot", 0) == 0 ? 1 : 0;
    EXPECT_EQ(downloads, c.attempts);
  }
}

TEST_F(TelegramEventForwarder, PermissionTextRows) {
  EXPECT_EQ(telegram_permission_text({{"runId", "r"}, {"toolCallId", "t"}}),
            "需要你确认后才能继续。\n\n**工具调用**\n此操作需要你的确认后才能继续。");
  EXPECT_EQ(telegram_permission_text({{"runId", "r"},
                                      {"toolCallId", "t"},
                                      {"toolName", " Bash "},
                                      {"message", "run ls"},
                                      {"suggestions", nlohmann::json::array({" x ", 3, "", "  "})}}),
            "需要你确认后才能继续。\n\n**Bash**\nrun ls\n\n建议：\n- x");
  EXPECT_FALSE(telegram_permission_text({{"runId", "r"}, {"toolCallId", "  "}}));
}

TEST_F(TelegramEventForwarder, OnlyRoutedConversationsReachTheChat) {
  RunsHarness h;
  tg::TelegramConnectorParts parts;
  parts.bot_id = "42";
  parts.api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  parts.channels_root = h.home() / "channels";
  parts.reporter = [](im::shared::ChannelState, std::optional<std::string>) {};
  auto connector = std::make_shared<tg::TelegramConnector>(std::move(parts));
  run_void(h, connector->set_chat_route("c1", tg::TelegramChatRoute{std::nullopt, 5, 5}));
  run_void(h, [](std::shared_ptr<tg::TelegramConnector> c) -> async::Task<void> {
    auto guard = co_await c->typing()->lock.lock();
    c->typing()->entries[{"c1", "run"}] = CancelToken();
  }(connector));

  auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
  auto push = [&](std::string name, nlohmann::json payload) { (void)tx.try_send(HostEvent{name, payload}); };
  push("streaming:delta", {{"conversationId", "c2"}, {"delta", "elsewhere"}});  // no route
  push("streaming:delta", {{"delta", "no conversation"}});
  push("streaming:delta", {{"conversationId", "c1"}, {"delta", ""}});
  push("permission:ask", {{"conversationId", "c1"}, {"runId", "r1"}, {"toolCallId", "t1"}});
  push("permission:ask", {{"conversationId", "c1"}, {"runId", "r1"}});  // missing toolCallId: a warning
  push("streaming:error", {{"conversationId", "c1"}});
  { auto drop = std::move(tx); }
  run_void(h, TelegramReplyLanes::run(std::make_shared<TelegramReplyLanes>(connector), std::move(rx)));

  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  // Rendered like the answers: the emphasis is bold, not its stars.
  EXPECT_EQ(messages[0]["text"], "需要你确认后才能继续。\n\n<b>工具调用</b>\n此操作需要你的确认后才能继续。");
  EXPECT_EQ(messages[0]["parse_mode"], "HTML");
  EXPECT_TRUE(messages[0].contains("reply_markup"));
  EXPECT_EQ(messages[1]["text"], tg::kTelegramFailureNotice);
  EXPECT_TRUE(connector->typing()->entries.empty());
}

TEST_F(TelegramConfigRoute, TokenIsCheckedStoredEncryptedAndTheChannelRestarted) {
  RunsHarness h;
  prepare(h);
  auto wrong = h.post_json("/api/v1/channels/telegram/config", R"({"token":"999:wrong"})");
  EXPECT_EQ(wrong.head.status, 422);
  EXPECT_EQ(json_of(wrong)["error"], "token 验证失败：invalid token / unauthorized: Unauthorized");
  EXPECT_FALSE(fs::exists(channels(h) / "telegram" / "config.json"));

  auto r = h.post_json("/api/v1/channels/telegram/config", R"({"token":")" + fixture_.token() + R"("})");
  ASSERT_EQ(r.head.status, 200) << r.body;
  auto view = json_of(r);
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["config"]["source"], "TELEGRAM_BOT_TOKEN");
  std::ifstream in(channels(h) / "telegram" / "config.json");
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find(fixture_.token()), std::string::npos);
  EXPECT_TRUE(worker_running(h));
  run_void(h, stop_telegram_channel(h.api()));
}

TEST_F(TelegramPairingRoutes, PairApproveListAndRemove) {
  RunsHarness h;
  prepare(h);
  store_config(h, true, {7});
  auto started = h.post_json("/api/v1/channels/telegram/pairing", "");
  ASSERT_EQ(started.head.status, 200) << started.body;
  auto pairing = json_of(started);
  const std::string code = pairing["code"];
  EXPECT_EQ(pairing["expiresInSeconds"], 300);
  EXPECT_EQ(pairing["deepLink"], "https://t.me/tarvo_test_bot?start=" + code);

  // Not attached yet: not listed; approving it consumes it.
  EXPECT_EQ(json_of(h.get("/api/v1/channels/telegram/pairings/pending")), nlohmann::json::array());
  auto early = h.post_json("/api/v1/channels/telegram/pairings/" + code + "/approve", "");
  EXPECT_EQ(json_of(early)["error"], "pairing code has no pairer attached");
  auto gone = h.post_json("/api/v1/channels/telegram/pairings/" + code + "/approve", "");
  EXPECT_EQ(json_of(gone)["error"], "pairing code not found or expired");

  const std::string second = json_of(h.post_json("/api/v1/channels/telegram/pairing", ""))["code"];
  fixture_.push_text(42, "/start " + second, "Bob");
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return json_of(h.get("/api/v1/channels/telegram/pairings/pending")).size() == 1; }));
  auto approved = h.post_json("/api/v1/channels/telegram/pairings/" + second + "/approve", "");
  ASSERT_EQ(approved.head.status, 200) << approved.body;
  EXPECT_EQ(json_of(approved), (nlohmann::json{{"firstName", "Bob"}, {"userId", 42}, {"username", nullptr}}));
  auto users = json_of(h.get("/api/v1/channels/telegram/pairings/users"));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["userId"], 42);
  bool greeted = false;
  for (auto& m : fixture_.bodies("sendMessage")) greeted = greeted || m["text"] == kTelegramGreeting;
  EXPECT_TRUE(greeted);

  EXPECT_EQ(json_of(h.del("/api/v1/channels/telegram/pairings/NOPE")), nullptr);
  for (std::string bad : {"1.5", "abc", "9223372036854775808"}) {
    auto refused = h.del("/api/v1/channels/telegram/users/" + bad);
    EXPECT_EQ(refused.head.status, 422);
    EXPECT_EQ(json_of(refused)["error"], "缺少或无效的 userId 参数");
  }
  auto removed = h.del("/api/v1/channels/telegram/users/42");
  ASSERT_EQ(removed.head.status, 200) << removed.body;
  EXPECT_EQ(json_of(removed)["platform"], "telegram");
  EXPECT_EQ(json_of(h.get("/api/v1/channels/telegram/pairings/users")).size(), 1u);
  bool farewell = false;
  for (auto& m : fixture_.bodies("sendMessage")) farewell = farewell || m["text"] == kTelegramFarewell;
  EXPECT_TRUE(farewell);
  run_void(h, stop_telegram_channel(h.api()));
}

}  // namespace
}  // namespace tarvo::web_api::channels_test

namespace tarvo::web_api::channels_test {
namespace {

// A storm of 429s on one chat while another streams: the paused chat's pause holds back that chat only,
// and a turn's drain of its chat ends only once the run's end is in the chat, so the turn never takes a
// stream still waiting out its pause for one that sent nothing (and sends the answer a second time).
using ImRateLimitStorm = TelegramChannelTest;

TEST_F(ImRateLimitStorm, OneChatsPauseHoldsOnlyThatChatAndTheDrainWaitsForItsEnd) {
  RunsHarness h;
  async::ManualClock clock;
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  api->clock = &clock;
  tg::TelegramConnectorParts parts;
  parts.bot_id = "42";
  parts.api = api;
  parts.channels_root = h.home() / "channels";
  parts.reporter = [](im::shared::ChannelState, std::optional<std::string>) {};
  parts.clock = &clock;
  auto connector = std::make_shared<tg::TelegramConnector>(std::move(parts));
  run_void(h, connector->set_chat_route("paused", tg::TelegramChatRoute{std::nullopt, 5, 5}));
  run_void(h, connector->set_chat_route("other", tg::TelegramChatRoute{std::nullopt, 6, 6}));

  auto lanes = std::make_shared<TelegramReplyLanes>(connector);
  auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
  auto forwarding = std::async(std::launch::async, [&, events = std::move(rx)]() mutable {
    run_void(h, TelegramReplyLanes::run(lanes, std::move(events)));
  });
  auto push = [&](std::string name, nlohmann::json payload) { (void)tx.try_send(HostEvent{name, payload}); };

  push("streaming:delta", {{"conversationId", "paused"}, {"delta", "开头 "}});
  ASSERT_TRUE(fixture_.wait_for_calls("sendMessage", 1, 30s)) << "no preview";
  // The run's end meets a 429 with a pause of two seconds.
  fixture_.script("editMessageText", TelegramFault::rate_limited(2));
  push("streaming:delta", {{"conversationId", "paused"}, {"delta", "完整的回答"}});
  push("streaming:done", {{"conversationId", "paused"}});
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock.sleepers() >= 1; }))
      << "the chat's retry did not wait";
  auto drained =
      std::async(std::launch::async, [&, events = tx] { return run(h, lanes->drain("paused", events)); });

  // The other chat streams and ends while the first waits.
  push("streaming:delta", {{"conversationId", "other"}, {"delta", "另一个回答"}});
  push("streaming:done", {{"conversationId", "other"}});
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    const auto shown = fixture_.chat_texts(6);
    return std::count(shown.begin(), shown.end(), std::string("另一个回答")) == 1;
  })) << "one chat's pause held back another chat";
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout)
      << "drained before the run's end was in the chat";
  EXPECT_EQ(fixture_.chat_texts(5), std::vector<std::string>{"开头"}) << "a call went during the pause";

  clock.advance(2s);
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(fixture_.chat_texts(5), std::vector<std::string>{"开头 完整的回答"})
      << "not once, in place of its preview";
  EXPECT_EQ(fixture_.chat_texts(6), std::vector<std::string>{"另一个回答"});

  // A drain after the channel's lanes stopped says so at once.
  { auto drop = std::move(tx); }
  forwarding.get();
  auto [late_tx, late_rx] = async::make_unbounded_channel<HostEvent>();
  EXPECT_FALSE(run(h, lanes->drain("paused", late_tx)));
}

// The channel switched off and on while a turn streams: the new connection's lanes show nothing of the
// turn that runs on the earlier one (it tells its chat itself once it sees its channel left), while its own
// turns and runs of other roads stream as before.
using TelegramSwitchedLanes = TelegramChannelTest;

TEST_F(TelegramSwitchedLanes, AStreamOfATurnOnAnEarlierConnectionIsNotShown) {
  RunsHarness h;
  auto make_connector = [&] {
    tg::TelegramConnectorParts parts;
    parts.bot_id = "42";
    parts.api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
    parts.channels_root = h.home() / "channels";
    parts.reporter = [](im::shared::ChannelState, std::optional<std::string>) {};
    return std::make_shared<tg::TelegramConnector>(std::move(parts));
  };
  auto earlier = make_connector();
  auto connector = make_connector();
  run_void(h, connector->set_chat_route("earlier-turn", tg::TelegramChatRoute{std::nullopt, 5, 5}));
  run_void(h, connector->set_chat_route("own-turn", tg::TelegramChatRoute{std::nullopt, 6, 6}));
  run_void(h, connector->set_chat_route("page-run", tg::TelegramChatRoute{std::nullopt, 7, 7}));
  auto turns = std::make_shared<TelegramTurnSessions>();
  turns->sessions = {{"earlier-turn", earlier.get()}, {"own-turn", connector.get()}};

  auto lanes = std::make_shared<TelegramReplyLanes>(connector, turns);
  auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
  auto forwarding = std::async(std::launch::async, [&, events = std::move(rx)]() mutable {
    run_void(h, TelegramReplyLanes::run(lanes, std::move(events)));
  });
  auto push = [&](std::string name, nlohmann::json payload) { (void)tx.try_send(HostEvent{name, payload}); };
  for (const char* conversation : {"earlier-turn", "own-turn", "page-run"}) {
    push("streaming:delta",
         {{"conversationId", conversation}, {"delta", std::string("尾巴 ") + conversation}});
    push("streaming:done", {{"conversationId", conversation}});
  }
  for (const char* conversation : {"earlier-turn", "own-turn", "page-run"})
    EXPECT_TRUE(run(h, lanes->drain(conversation, tx))) << conversation;
  EXPECT_EQ(fixture_.chat_texts(5), std::vector<std::string>{}) << "the earlier connection's turn was shown";
  EXPECT_EQ(fixture_.chat_texts(6), std::vector<std::string>{"尾巴 own-turn"});
  EXPECT_EQ(fixture_.chat_texts(7), std::vector<std::string>{"尾巴 page-run"});
  { auto drop = std::move(tx); }
  forwarding.get();
}

using TelegramInbound = TelegramChannelTest;

tg::TelegramInboundMessage inbound(std::string chat, std::string text, std::string message_id = "500") {
  tg::TelegramInboundMessage m;
  m.chat_id = chat;
  m.external_conversation_key = chat;
  m.sender_id = chat;
  m.sender_name = "Ann";
  m.body = std::move(text);
  m.message_id = std::move(message_id);
  m.platform_message_id = m.message_id;
  return m;
}

// A connector of bot 42 that is not started: the inbound loop only records routes in it and sends through it.
std::shared_ptr<tg::TelegramConnector> bare_connector(std::shared_ptr<tg::TelegramApi> api,
                                                      fs::path channels) {
  tg::TelegramConnectorParts parts;
  parts.bot_id = "42";
  parts.api = std::move(api);
  parts.channels_root = std::move(channels);
  parts.reporter = [](im::shared::ChannelState, std::optional<std::string>) {};
  return std::make_shared<tg::TelegramConnector>(std::move(parts));
}

// Runs the inbound loop over `messages` to its end (the stream closes after the last).
void run_inbound(RunsHarness& h, std::shared_ptr<tg::TelegramConnector> connector,
                 std::vector<tg::TelegramInboundMessage> messages, TelegramDownloadContext downloads) {
  auto [tx, rx] = async::make_channel<tg::TelegramInboundMessage>(16);
  for (auto& m : messages) ASSERT_TRUE(tx.try_send(std::move(m)));
  { auto drop = std::move(tx); }
  auto [events_tx, events_rx] = async::make_unbounded_channel<HostEvent>();
  auto ctx = *im_channels_context(*h.api());
  TelegramInboundInputs in{
      im::shared::im_sessions_path(ctx.channels_dir, connector::im::telegram::kTelegramPlatform),
      "tg-42",
      std::move(rx),
      CancelToken(),
      std::move(connector),
      std::move(events_tx),
      std::move(downloads),
      h.api()};
  (void)h.server().run([](TelegramInboundInputs i) -> async::Task<bool> {
    co_await run_telegram_inbound_loop(std::move(i));
    co_return true;
  }(std::move(in)));
}

TEST_F(TelegramInbound, FirstMessageMakesTheConversationLaterOnesReuseIt) {
  RunsHarness h;
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto connector = bare_connector(api, channels(h));
  auto events = core(*h.api()).host_events.subscribe();
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  TelegramDownloadContext downloads{h.home() / "tmp" / "telegram_downloads", api};
  const long holders = api.use_count();  // the test's own: the connector, the downloads and this one

  // All downloads failed and no text: the notice, and no turn.
  tg::TelegramInboundMessage photo = inbound("77", "");
  photo.attachments.push_back({"gone", "photo.jpg", tg::TelegramInboundAttachment::Kind::Image});
  fixture_.script("file", TelegramFault::of(TelegramFault::Kind::Unauthorized));
  run_inbound(h, connector, {inbound("7", thirty, "not-a-number"), inbound("7", thirty + "!"), photo},
              downloads);

  auto sessions = im::shared::load_sessions_state(
      im::shared::im_sessions_path(channels(h), connector::im::telegram::kTelegramPlatform), nullptr);
  ASSERT_TRUE(sessions);
  ASSERT_TRUE(sessions->sessions.contains("private:tg-42:7"));
  ASSERT_TRUE(sessions->sessions.contains("private:tg-42:77"));
  EXPECT_EQ(sessions->sessions.size(), 2u);
  const std::string conversation = sessions->sessions.at("private:tg-42:7");

  std::vector<nlohmann::json> announced;
  while (auto got = events.try_recv())
    if (got->kind == HostEventRecv::Kind::event && got->event->name == "channel:message")
      announced.push_back(got->event->payload);
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0], (nlohmann::json{{"platform", "telegram"},
                                          {"sessionId", conversation},
                                          {"senderNick", "Ann"},
                                          {"textPreview", thirty}}));
  EXPECT_EQ(announced[1]["textPreview"], thirty + "...");

  // The route of the last message of the chat: a reply-to that parsed.
  auto route = run(h, connector->chat_route(conversation));
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (tg::TelegramChatRoute{500, 7, 7}));
  bool notice = false;
  for (auto& m : fixture_.bodies("sendMessage")) notice = notice || m["text"] == "附件下载全部失败，请重发。";
  EXPECT_TRUE(notice);
  // The photo's chat got no turn: every turn the script saw is of the first chat.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() >= 1; }));
  for (auto& r : h.turns().requests()) EXPECT_EQ(r.conversation_id, conversation);
  const fs::path conv_json = h.conversations_dir() / conversation / "conv.json";
  EXPECT_TRUE(fs::exists(conv_json));
  // The turns have let go and their typing indicators ended (each holds the API client till then) before
  // the harness stops: its runtime must not stop under one still asking the platform.
  EXPECT_TRUE(every_turn_let_go(h)) << "a turn never let go";
  EXPECT_TRUE(tarvo::test::wait_until([&] { return api.use_count() <= holders; }))
      << "a typing indicator outlived its turn";
}

TEST_F(TelegramInbound, ARouteWithoutANumericReplyToHasNone) {
  RunsHarness h;
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto connector = bare_connector(api, channels(h));
  const long holders = api.use_count();  // the test's own: the connector and this one
  run_inbound(h, connector, {inbound("x", "hello", "abc")}, TelegramDownloadContext{h.home() / "dl", api});
  auto sessions = im::shared::load_sessions_state(
      im::shared::im_sessions_path(channels(h), connector::im::telegram::kTelegramPlatform), nullptr);
  ASSERT_TRUE(sessions && sessions->sessions.contains("private:tg-42:x"));
  auto route = run(h, connector->chat_route(sessions->sessions.at("private:tg-42:x")));
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (tg::TelegramChatRoute{std::nullopt, 0, 0}));
  // The turn the message started has let go, and its typing indicator ended, before the harness stops.
  EXPECT_TRUE(every_turn_let_go(h));
  EXPECT_TRUE(tarvo::test::wait_until([&] { return api.use_count() <= holders; }))
      << "a typing indicator outlived its turn";
}

// A Telegram message that comes while its conversation's turn runs, or just as it ends (its run is over,
// its answer still on the way to the chat), is answered busy and runs nothing; never a failure notice.
// A message as the long poll hands it over, with its update key.
tg::TelegramInboundMessage keyed(std::string chat, std::string text, std::string message_id) {
  tg::TelegramInboundMessage m = inbound(std::move(chat), std::move(text), message_id);
  m.message_key = "tg-42-" + message_id;
  return m;
}

using ImBusyNotice = TelegramChannelTest;

// The texts the bot sent to chat `chat`, in order.
std::vector<std::string> sent_to(const tarvo::test::TelegramBotFixture& f, std::int64_t chat) {
  std::vector<std::string> out;
  for (auto& b : f.bodies("sendMessage"))
    if (b.value("chat_id", std::int64_t{0}) == chat) out.push_back(b.value("text", ""));
  return out;
}

std::string pending_files_text(const fs::path& root) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() == "pending.json") all += tarvo::testing::read_text_file(entry.path());
  return all;
}

TEST_F(ImBusyNotice, AMessageAsTheTurnEndsIsAnsweredBusyAndTheNextOneRuns) {
  RunsHarness h;
  run_void(h,
           run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto connector = bare_connector(api, channels(h));
  TelegramDownloadContext downloads{h.home() / "dl", api};
  const long holders = api.use_count();  // the test's own: the connector, the downloads and this one
  h.turns().default_result = "the answer";

  // The first turn's answer is held at the platform: its run has ended, the turn has not.
  fixture_.hold_next("sendMessage");
  run_inbound(h, connector, {keyed("7", "first", "501")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; })) << "the first turn never ran";
  ASSERT_TRUE(fixture_.wait_held(1, std::chrono::seconds(30))) << "the answer never left";
  run_inbound(h, connector, {keyed("7", "second", "502")}, downloads);
  // The notice goes in a task of its own, beside the inbound loop.
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    const auto so_far = sent_to(fixture_, 7);
    return std::count(so_far.begin(), so_far.end(), std::string(kImBusyNotice)) == 1;
  })) << "the chat was not told";
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return pending_files_text(h.home()).find("second") == std::string::npos;
  })) << "the busy message was kept";
  EXPECT_EQ(h.turns().count(), 1u) << "the busy message ran";

  fixture_.release();
  ASSERT_TRUE(every_turn_let_go(h)) << "the first turn never let go";
  run_inbound(h, connector, {keyed("7", "third", "503")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 2; }))
      << "the next message never ran";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_to(fixture_, 7).size() == 3; }));
  const auto all = sent_to(fixture_, 7);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("the answer")), 2) << "each turn answered once";
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string(kImBusyNotice)), 1);
  for (const auto& text : sent_to(fixture_, 7)) EXPECT_NE(text, tg::kTelegramFailureNotice);
  // The second turn settles its item once its answer is in; the test ends after it has let go.
  ASSERT_TRUE(every_turn_let_go(h)) << "the second turn never let go";
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return pending_files_text(h.home()).find("third") == std::string::npos;
  })) << "the answered message stayed on file";
  // Each turn's typing indicator ends on the server's threads after the turn, holding the API client till
  // then: the harness's runtime must not stop under one.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return api.use_count() <= holders; }))
      << "a typing indicator outlived its turn";
}

TEST_F(ImBusyNotice, AMessageWhileAnotherRoadsRunHoldsTheConversationIsAnsweredBusy) {
  RunsHarness h;
  run_void(h,
           run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto connector = bare_connector(api, channels(h));
  TelegramDownloadContext downloads{h.home() / "dl", api};
  h.turns().default_result = "the answer";
  run_inbound(h, connector, {keyed("7", "first", "501")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_to(fixture_, 7).size() == 1; }));
  auto sessions = im::shared::load_sessions_state(
      im::shared::im_sessions_path(channels(h), connector::im::telegram::kTelegramPlatform), nullptr);
  ASSERT_TRUE(sessions && sessions->sessions.contains("private:tg-42:7"));
  const std::string conversation = sessions->sessions.at("private:tg-42:7");
  ASSERT_TRUE(every_turn_let_go(h));

  // The page's message runs in the conversation (held), then the chat writes: answered busy, and a turn
  // the Telegram road starts anyway while the run road is occupied is answered busy too, never failed.
  auto gate = h.turns().hold(conversation);
  auto page = h.post_run(conversation, {{"content", "from the page"}});
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 2; })) << page.dump();
  run_inbound(h, connector, {keyed("7", "second", "502")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_to(fixture_, 7).size() == 2; }));
  run_void(h,
           run_telegram_turn(TelegramTurnInputs{conversation, "7", "Ann", "third", {}, h.api(), connector}));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_to(fixture_, 7).size() == 3; }));
  EXPECT_EQ(sent_to(fixture_, 7), (std::vector<std::string>{"the answer", kImBusyNotice, kImBusyNotice}));
  EXPECT_EQ(h.turns().count(), 2u) << "a busy message ran";
  h.turns().release(conversation);
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return pending_files_text(h.home()).find("second") == std::string::npos; }));
}

// A reply quote names the message the answer is for: under a burst the running turn's answer quotes its
// own message and the busy notice the later one; a quote the user deleted is dropped and the answer still
// arrives, once.
using ImReplyQuote = TelegramChannelTest;

// The sendMessage bodies of chat `chat` whose text is `text`.
std::vector<nlohmann::json> sent_bodies(const tarvo::test::TelegramBotFixture& f, std::int64_t chat,
                                        const std::string& text) {
  std::vector<nlohmann::json> out;
  for (auto& b : f.bodies("sendMessage"))
    if (b.value("chat_id", std::int64_t{0}) == chat && b.value("text", "") == text) out.push_back(b);
  return out;
}

// While the platform holds the busy notice unanswered, the file holds the message with its notice's delivery
// still open: a stop then has the next start tell the chat again, never run the message (never a busy notice
// and an answer for one message). The item leaves the file once the platform has answered the notice.
TEST_F(ImBusyNotice, TheBusyMessageLeavesTheFileOnlyOnceThePlatformAnsweredItsNotice) {
  RunsHarness h;
  run_void(h,
           run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto connector = bare_connector(api, channels(h));
  TelegramDownloadContext downloads{h.home() / "dl", api};
  const long holders = api.use_count();
  h.turns().default_result = "the answer";
  h.turns().every_gate = std::make_shared<async::Notify>();
  run_inbound(h, connector, {keyed("7", "first", "500")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; })) << "the first turn never ran";

  // The inbound loop awaits the notice's send: it runs beside the test, which reads the file meanwhile.
  fixture_.hold_next("sendMessage");
  std::thread second([&] { run_inbound(h, connector, {keyed("7", "second", "501")}, downloads); });
  const bool held = fixture_.wait_held(1, std::chrono::seconds(30));
  const std::string while_held = held ? pending_files_text(h.home()) : std::string();
  fixture_.release();
  second.join();
  ASSERT_TRUE(held) << "the busy notice never left";
  EXPECT_NE(while_held.find("second"), std::string::npos)
      << "the busy message left the file before its notice";
  EXPECT_NE(while_held.find(connector::im::shared::delivery_note_key(connector::im::shared::DeliveryKind::Notice)),
            std::string::npos)
      << "the notice went before its delivery was on file";
  EXPECT_TRUE(std::regex_search(while_held, std::regex(R"("state"\s*:\s*"open")")))
      << "the notice counted as given before the platform answered it: " << while_held;
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return pending_files_text(h.home()).find("second") == std::string::npos;
  })) << "the busy message stayed on file after its notice went";
  EXPECT_EQ(sent_bodies(fixture_, 7, kImBusyNotice).size(), 1u);

  h.turns().every_gate->notify_one();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_bodies(fixture_, 7, "the answer").size() == 1; }));
  h.turns().every_gate.reset();
  ASSERT_TRUE(every_turn_let_go(h)) << "the first turn never let go";
  EXPECT_EQ(h.turns().count(), 1u) << "the busy message ran";
  EXPECT_TRUE(tarvo::test::wait_until([&] { return api.use_count() <= holders; }))
      << "a typing indicator outlived its turn";
}

TEST_F(ImReplyQuote, TheAnswerQuotesItsOwnMessageAndARefusedQuoteIsDropped) {
  RunsHarness h;
  run_void(h,
           run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto api = *tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto connector = bare_connector(api, channels(h));
  TelegramDownloadContext downloads{h.home() / "dl", api};
  h.turns().default_result = "the answer";
  h.turns().every_gate = std::make_shared<async::Notify>();
  run_inbound(h, connector, {keyed("7", "first", "500")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  run_inbound(h, connector, {keyed("7", "second", "501")}, downloads);
  h.turns().every_gate->notify_one();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_bodies(fixture_, 7, "the answer").size() == 1; }));
  EXPECT_EQ(sent_bodies(fixture_, 7, "the answer")[0]["reply_to_message_id"], 500)
      << "quoted a later message";
  // The busy notice goes in a task of its own, beside the inbound loop.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sent_bodies(fixture_, 7, kImBusyNotice).size() == 1; }))
      << "the busy notice never went";
  EXPECT_EQ(sent_bodies(fixture_, 7, kImBusyNotice)[0]["reply_to_message_id"], 501);

  // The user deletes the next message before its answer comes: the answer goes without the quote.
  h.turns().every_gate.reset();
  ASSERT_TRUE(every_turn_let_go(h));
  fixture_.forget_message(600);
  run_inbound(h, connector, {keyed("7", "third", "600")}, downloads);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fixture_.chat_texts(7).size() == 3; }))
      << "the answer to the deleted message never arrived";
  const auto answers = sent_bodies(fixture_, 7, "the answer");
  ASSERT_EQ(answers.size(), 3u) << "refused with the quote, then once without";
  EXPECT_EQ(answers[1]["reply_to_message_id"], 600);
  EXPECT_FALSE(answers[2].contains("reply_to_message_id"));
  const auto shown = fixture_.chat_texts(7);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), std::string("the answer")), 2);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), std::string(tg::kTelegramFailureNotice)), 0);
  // The last turn has let go (its item settled) before the harness stops.
  EXPECT_TRUE(every_turn_let_go(h));
}

// The generic road as a turn ends: a message that comes while the last turn's answer is still on its way
// (its run over, its runner not gone) is told it waits and runs after, never lost; Telegram and WhatsApp
// answer it busy instead (their own tests).
ImInboundTurn generic_turn(RunsHarness& h, std::shared_ptr<tarvo::test::RecordingConnector> connector,
                           const std::string& session, const std::string& text) {
  ImInboundTurn turn;
  turn.session_id = session;
  turn.external_conversation_key = "chat-" + session;
  turn.sender_label = "Alice";
  turn.sender_id = "alice";
  turn.turn_text = text;
  turn.state = h.api();
  turn.connector = std::move(connector);
  turn.platform = connector::im::feishu::kFeishuPlatform;
  return turn;
}

void run_generic(RunsHarness& h, async::Task<void> task) {
  (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

std::size_t im_runners(RunsHarness& h) {
  auto running = channel_slots(*h.api()).running_im_turns;
  return h.server().run([](std::shared_ptr<RunningImTurns> r) -> async::Task<std::size_t> {
    auto guard = co_await r->mutex.lock();
    co_return r->sessions.size();
  }(running));
}

TEST_F(ImBusyNotice, TheGenericRoadQueuesAMessageThatComesAsTheTurnEnds) {
  RunsHarness h;
  h.make_conversation("c1");
  run_generic(
      h, run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(connector::im::feishu::kFeishuPlatform);
  (void)h.server().run(swap_running_connector(h.api(), connector::im::feishu::kFeishuPlatform, connector));
  h.turns().default_result = "an answer";
  auto delivering = connector->hold_next_send();
  std::thread first([&] { run_generic(h, queue_im_message(generic_turn(h, connector, "c1", "one"))); });
  // The first answer is being delivered: the run is over, the runner still holds the session.
  ASSERT_TRUE(connector->wait_for_sends(1, std::chrono::seconds(30)));
  ASSERT_EQ(im_runners(h), 1u);
  std::thread second([&] { run_generic(h, queue_im_message(generic_turn(h, connector, "c1", "two"))); });
  // Not run while the turn in front still delivers: the chat is told it waits.
  ASSERT_TRUE(connector->wait_for_sends(2, std::chrono::seconds(60))) << "the second message was not told";
  EXPECT_EQ(connector->sent().at(1).second,
            im::shared::OutboundMessage(im::shared::outbound::Text{kImQueuedNotice}));
  EXPECT_EQ(h.turns().count(), 1u);
  delivering->notify_one();
  first.join();
  second.join();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 2; }, std::chrono::seconds(60)))
      << "the message that came as the turn ended was lost";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return im_runners(h) == 0; }));
  EXPECT_EQ(h.turns().requests().at(1).text, "two");
  for (const auto& [target, message] : connector->sent())
    EXPECT_NE(message, im::shared::OutboundMessage(im::shared::outbound::AiCardFail{}));
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
