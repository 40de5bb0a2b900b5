// What the Channels screen's buttons answer, inside the server against the loopback platforms: a pasted
// bot token is used and stored without its surrounding white space, a malformed one is refused in plain
// Chinese before any request, the card says connected once getMe answers, and a greeting DingTalk never
// took is no "sent".
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "storage/crypto.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/dingtalk/dingtalk_channel.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
using runs_test::RunsHarness;
using tarvo::test::TelegramFault;
using namespace std::chrono_literals;

// The loopback platforms are fixture members while each test's RunsHarness is a local of the test
// body, so the server is destroyed before the platforms it talks to.
class ImChannelTextsTest : public tarvo::testing::FreshHomeTest {
 protected:
  // This base URL is set without a harness, so it outlasts the test's server; TearDown resets it
  // so that a later test doesn't inherit this fixture's address.
  void SetUp() override { connector::im::dingtalk::set_dingtalk_api_base_url(dingtalk_.url()); }
  void TearDown() override { connector::im::dingtalk::set_dingtalk_api_base_url(""); }

  fs::path channels(RunsHarness& h) { return im_channels_context(*h.api())->channels_dir; }
  // Call it after the harness is built and before the first request: the Telegram address and the
  // master key belong to that harness's own state.
  void prepare(RunsHarness& h) {
    telegram_channel_state(*h.api()).api_base_url = telegram_.base_url();
    // The list sets the first byte to 7 and the language zeroes the other 31, so the key is the
    // same on every run.
    core(*h.api()).boot.master_key =
        std::make_shared<const storage::SecureStorage>(std::array<std::uint8_t, 32>{7});
  }
  // With exceptions off, a body that isn't JSON gives a discarded value instead of throwing here.
  nlohmann::json json_of(const net::HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  // Takes a new snapshot on each call, so a wait loop can poll it for a change.
  im::shared::ChannelState telegram_state(RunsHarness& h) {
    return channel_runtime_snapshot(*h.api(), connector::im::telegram::kTelegramPlatform).connection;
  }
  // The state goes in as a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object. The bool merely gives run a result to
  // discard.
  void stop_telegram(RunsHarness& h) {
    (void)h.server().run([](std::shared_ptr<WebApiState> s) -> async::Task<bool> {
      co_await stop_telegram_channel(std::move(s));
      co_return true;
    }(h.api()));
  }

  tarvo::test::TelegramBotFixture telegram_;
  tarvo::test::DingtalkOpenApiFixture dingtalk_;
};
using ImChannelTexts = ImChannelTextsTest;

TEST_F(ImChannelTexts, APastedTokenIsTrimmedForUseAndStorage) {
  RunsHarness h;
  prepare(h);
  // The long poll never answers: only getMe can make the card say connected.
  telegram_.script("getUpdates", TelegramFault::of(TelegramFault::Kind::NoAnswer));
  // White space of four kinds, on both ends: space and tab before, carriage return and newline
  // after.
  const std::string pasted = " \t" + telegram_.token() + "\r\n";
  auto r = h.post_json("/api/v1/channels/telegram/config", nlohmann::json{{"token", pasted}}.dump());
  ASSERT_EQ(r.head.status, 200) << r.body;
  // The fixture serves only the exact token's path: getMe went with the trimmed token.
  ASSERT_FALSE(telegram_.requests("getMe").empty());
  // Checks every recorded getMe, so one untrimmed request among several would still fail.
  for (const auto& request : telegram_.requests("getMe"))
    EXPECT_EQ(request.path, "/bot" + telegram_.token() + "/getMe");

  auto loaded = im::telegram::load_telegram_stored_config(channels(h));
  // Two checks in one: the load succeeded, and it found a stored config.
  ASSERT_TRUE(loaded && *loaded);
  auto token = resolve_telegram_bot_token(*im_channels_context(*h.api()));
  ASSERT_TRUE(token) << token.error().full_text();
  EXPECT_EQ(token->second, telegram_.token()) << "stored without the white space";
  // Polled because the card's state may change only after the config request has been answered.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return telegram_state(h) == im::shared::ChannelState::Connected; }))
      << "the card waits for the first long poll instead of getMe";
  // The scripted long poll is still unanswered, so the channel is stopped before the harness goes
  // away.
  stop_telegram(h);
}

TEST_F(ImChannelTexts, AMalformedTokenIsRefusedInChineseBeforeAnyRequest) {
  RunsHarness h;
  prepare(h);
  struct Row {
    const char* name;
    std::string token;
    std::string starts_with;
  };
  // White space alone trims to nothing and so gets the same prompt as an empty field, while a
  // space inside survives trimming and is a format error.
  const std::vector<Row> rows = {
      {"empty", "", "请输入 Bot Token"},
      {"only white space", " \n ", "请输入 Bot Token"},
      {"no colon", "123456TEST-token", "token 格式不正确"},
      {"space inside", "123456:TEST token", "token 格式不正确"},
      {"letters before the colon", "abc:TEST-token", "token 格式不正确"},
      {"nothing after the colon", "123456:", "token 格式不正确"},
      {"quoted", "\"123456:TEST-token\"", "token 格式不正确"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.post_json("/api/v1/channels/telegram/config", nlohmann::json{{"token", row.token}}.dump());
    EXPECT_EQ(r.head.status, 422) << r.body;
    // A reply without "error" yields an empty string, which then fails the prefix check below.
    const std::string error = json_of(r).value("error", "");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with the prefix.
    EXPECT_EQ(error.rfind(row.starts_with, 0), 0u) << error;
    // These words would show that a raw URL or HTTP client error had leaked into the text meant
    // for the user.
    for (const char* raw : {"URL", "builder", "http"}) EXPECT_EQ(error.find(raw), std::string::npos) << error;
  }
  // Checked after the loop, since all rows share one server: a single request or saved file from
  // any row fails the test.
  EXPECT_TRUE(telegram_.requests("getMe").empty()) << "a malformed token is never sent";
  EXPECT_FALSE(fs::exists(channels(h) / "telegram" / "config.json"));
}

TEST_F(ImChannelTexts, AGreetingIsSentOnlyWhenDingtalkTookIt) {
  RunsHarness h;
  im::dingtalk::DingtalkStoredConfig c;
  c.enabled = true;
  // This test doesn't call prepare, so it sets no master key; the credentials are saved in the
  // plaintext mode.
  c.credentials = {"texts-greet-key", "sec", im::shared::CredentialStorageMode::PlaintextFallback};
  c.bot.robot_code = "robot-x";
  c.registration.source = im::dingtalk::kDingtalkRegistrationSource;
  c.registration.corp_id = "corp";
  c.registration.user_id = "u1";
  c.metadata = {"2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00"};
  ASSERT_TRUE(im::dingtalk::save_dingtalk_stored_config(channels(h), c));
  auto greet = [&] { return h.server().run(send_dingtalk_greeting(h.api())); };

  struct Row {
    const char* name;
    int token_status;  // 0: tokens are issued
    int card_status;   // 0: cards are taken
    bool sent;
  };
  // The token failures come first, while no row has yet been issued a token, so an earlier token
  // can't hide them.
  const std::vector<Row> rows = {
      {"the token request refused", 401, 0, false},
      {"the token endpoint broken", 500, 0, false},
      {"the card refused", 0, 403, false},
      {"everything taken", 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets all three answers again, because they persist between rows: the 0 in the third
    // row clears the 500 left by the second.
    dingtalk_.set_token_failure(row.token_status, R"({"code":"InvalidAuthentication"})");
    // A refused creation is reconciled through the delivery: the card counts as refused when both are.
    dingtalk_.set_answer("POST", "/v1.0/card/instances", row.card_status, R"({"code":"Forbidden"})");
    dingtalk_.set_answer("POST", "/v1.0/card/instances/deliver", row.card_status, R"({"code":"Forbidden"})");
    auto got = greet();
    if (row.sent) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ((*got)["status"], "sent");
    } else {
      // The streamed dump runs only when the assertion fails, which is when there is a value to
      // print.
      ASSERT_FALSE(got) << got->dump();
      // The caller sees 422 and one fixed text whichever step failed, not DingTalk's own 401, 500
      // or 403.
      EXPECT_EQ(got.error().status, 422);
      EXPECT_EQ(got.error().message, kDingtalkGreetingFailedText);
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
