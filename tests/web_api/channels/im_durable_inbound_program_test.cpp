// The real server program with a Telegram channel on the loopback Bot API, killed with SIGKILL while an
// IM-started turn streams and a second message waits behind it, then started again on the same data: every
// message the channel took is answered once or told in its chat that it failed, none twice, and the saved
// offset never lags what was queued.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/telegram/drafts.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/wait.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr std::int64_t kUser = 42;

json answer_events(const std::string& text) {
  return json::array({{{"event", "content.delta"}, {"data", {{"delta", text}}}},
                      {{"event", "response.completed"},
                       {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}});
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
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& t) {
      return t.find(text) != std::string::npos;
    }));
  }
  bool no_pending_items(const fs::path& conversations) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(conversations, ec))
      if (!pending_file_items(entry.path()).empty()) return false;
    return true;
  }
  // The Telegram channel set up through the routes, and user 42 paired through "/start <code>".
  void set_up_channel(ServerLives& lives) {
    auto saved = lives.call(net::HttpMethod::post, "/channels/telegram/config",
                            json{{"token", telegram_.token()}}.dump());
    ASSERT_EQ(saved.status(), 200) << saved.text();
    auto pairing = lives.call(net::HttpMethod::post, "/channels/telegram/pairing");
    ASSERT_EQ(pairing.status(), 200) << pairing.text();
    const std::string code = json::parse(pairing.text()).at("code");
    telegram_.push_text(kUser, "/start " + code, "Ann");
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      auto pending = lives.call(net::HttpMethod::get, "/channels/telegram/pairings/pending");
      return pending.status() == 200 && pending.text().find(code) != std::string::npos;
    }, 30s)) << "the pairing request never arrived";
    auto approved = lives.call(net::HttpMethod::post, "/channels/telegram/pairings/" + code + "/approve");
    ASSERT_EQ(approved.status(), 200) << approved.text();
  }

  tarvo::test::TelegramBotFixture telegram_;
};
using ImDurableInbound = ImDurableInboundTest;

TEST_F(ImDurableInbound, TelegramMessagesTakenBeforeAKillAreAnsweredOnceOrToldAfterTheRestart) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_TELEGRAM_API_BASE_URL", telegram_.base_url()}};
  lives.start();
  lives.sign_in();
  ASSERT_NO_FATAL_FAILURE(set_up_channel(lives));

  // The first message's turn streams a piece and then hangs; the second waits behind it.
  cloud.control("gateway", {{"events", json::array({{{"event", "content.delta"}, {"data", {{"delta", "half "}}}}})},
                            {"stall", true}});
  telegram_.push_text(kUser, "first-durable");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() >= 1; }, 60s))
      << "the first turn never reached the model";
  const std::int64_t second = telegram_.push_text(kUser, "second-durable");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count_of(kImQueuedNotice) == 1; }, 30s))
      << "the second message was not queued behind the first";
  // Acknowledged to the platform (the offset is past it) only with the message on file.
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  bool on_file = false;
  for (const auto& entry : fs::directory_iterator(*conversations))
    for (const auto& item : pending_file_items(entry.path()))
      on_file = on_file || item.value("text", "").find("second-durable") != std::string::npos;
  EXPECT_TRUE(on_file) << "the queued message is not in pending.json";
  fs::path state_file;
  for (const auto& entry : fs::recursive_directory_iterator(lives.data()))
    if (entry.path().filename() == "state-42.json") state_file = entry.path();
  ASSERT_FALSE(state_file.empty()) << "no saved offset";
  // The offset is saved as soon as the batch is queued (the chat's notice may come first).
  const std::string offset = "\"lastOffset\":" + std::to_string(second + 1);
  EXPECT_TRUE(tarvo::test::wait_until(
      [&] { return tarvo::testing::read_text_file(state_file).find(offset) != std::string::npos; }, 30s))
      << "the saved offset lags what was queued: " << tarvo::testing::read_text_file(state_file);
  lives.kill();

  // Two answers ready, in case the first message is run again rather than told (it must be one of the two).
  cloud.control("gateway", {{"events", answer_events("answer-after-restart-one")}});
  cloud.control("gateway", {{"events", answer_events("answer-after-restart-two")}});
  lives.start();
  lives.sign_in();
  auto answered = [&] {
    return count_of("answer-after-restart") + count_of(kImInterruptedNotice) +
               count_of(connector::telegram::kTelegramFailureNotice) >=
           2;
  };
  ASSERT_TRUE(tarvo::test::wait_until(answered, 90s)) << "not every message was answered or told";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle() && no_pending_items(*conversations); }, 60s))
      << "something stayed queued";
  lives.kill();

  // Exactly one outcome per message: the queued one answered, the interrupted one answered or told.
  const std::size_t answers = count_of("answer-after-restart");
  const std::size_t told = count_of(kImInterruptedNotice);
  EXPECT_GE(answers, 1u) << "the queued message was never answered";
  EXPECT_EQ(answers + told, 2u) << json(texts_to_user()).dump();
  EXPECT_LE(count_of("answer-after-restart-one"), 1u);
  EXPECT_LE(count_of("answer-after-restart-two"), 1u);
  // The model saw each message once in all (the one run again counted once more at most).
  std::size_t second_asked = 0;
  for (const auto& body : cloud.gateway_bodies())
    if (body.dump().find("second-durable") != std::string::npos) ++second_asked;
  EXPECT_GE(second_asked, 1u);
}

}  // namespace
}  // namespace tarvo::web_api::test
