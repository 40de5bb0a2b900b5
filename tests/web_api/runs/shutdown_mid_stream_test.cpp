// The real server program stopped by SIGTERM while a model answer still streams from the loopback cloud: a
// run whose deltas go out over an open event socket, a run whose account signed out mid-answer, and an IM
// turn. The stream's handlers must end before the program's statics (the gate's request registry
// among them) are destroyed: the program exits with status 0 and its stderr holds no sanitizer report.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "net/ws_client.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/wait.h"
#include "web_api/channels/program_chats.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace shutdown_mid_stream {

using namespace std::chrono_literals;

// Two hundred deltas 20 ms apart: four seconds of answer, its chunks close enough together that one comes
// while the program ends, so the signal lands in its middle.
constexpr int kSlowDeltas = 200;
constexpr auto kDeltaInterval = 20ms;
// The deltas the page sees before the signal: the stream is well under way.
constexpr int kDeltasSeen = 25;
constexpr std::int64_t kChatUser = 5151;

// The browser's event socket on the server, read on a runtime of the test's own.
class EventSocket {
 public:
  explicit EventSocket(const std::string& host) {
    runtime_.start();
    auto connected = async::block_on(runtime_.executor(), connect("ws://" + host + "/api/events"));
    if (connected) socket_.emplace(std::move(*connected));
  }
  bool is_open() const { return socket_.has_value(); }
  // Whether `count` frames holding `marker` came within `limit`.
  bool saw(const std::string& marker, int count, std::chrono::milliseconds limit) {
    return async::block_on(runtime_.executor(), wait_for(*socket_, marker, count, limit));
  }

 private:
  static async::Task<std::optional<net::WsClient>> connect(std::string url) {
    net::WsConnectOptions options;
    options.proxy = net::ProxyConfig::none();
    options.subprotocols = {"tarvo-web-v1"};
    auto ws = co_await net::WsClient::connect(std::move(url), std::move(options));
    if (!ws) co_return std::nullopt;
    co_return std::move(*ws);
  }
  static async::Task<Result<bool>> read_until(net::WsClient& ws, std::string marker, int count) {
    while (count > 0) {
      auto message = co_await ws.read();
      if (!message) co_return false;
      if (message->data.find(marker) != std::string::npos) --count;
    }
    co_return true;
  }
  static async::Task<bool> wait_for(net::WsClient& ws, std::string marker, int count,
                                    std::chrono::milliseconds limit) {
    auto found = co_await async::with_timeout(read_until(ws, std::move(marker), count), limit);
    co_return found && *found;
  }
  async::Runtime runtime_{async::Runtime::Options{1, 1}};
  std::optional<net::WsClient> socket_;
};

class ShutdownMidStream : public ::testing::Test {
 protected:
  // The server signed in, the next model answer a slow stream.
  void start_server(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    lives_.extra_env = std::move(extra_env);
    lives_.start();
    lives_.sign_in();
    cloud_.queue_slow_answer(kSlowDeltas, kDeltaInterval);
  }

  // A web run of a new conversation answered by the slow stream, seen streaming on the event socket.
  void start_web_run(EventSocket& events) {
    ASSERT_TRUE(events.is_open()) << "the event socket did not open";
    int status = 0;
    auto run = lives_.post_run(lives_.new_conversation(), "tell me slowly", status);
    ASSERT_EQ(status, 200) << run.dump();
    ASSERT_TRUE(events.saw("streaming:delta", kDeltasSeen, 60s)) << "the answer's deltas did not reach the page";
  }

  // SIGTERM while the answer still streams: a clean end, no sanitizer report.
  void expect_clean_end() {
    auto ended = lives_.program().terminate();
    ASSERT_TRUE(ended) << "tarvo_web_api did not end after SIGTERM";
    const std::string err = tarvo::testing::read_text_file(lives_.stderr_path());
    EXPECT_EQ(ended->code, 0) << err;
    EXPECT_FALSE(ended->signal) << err;
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "WARNING: ThreadSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << report << " in tarvo_web_api's stderr:\n" << err;
  }

  LoopbackCloudProgram cloud_;
  ServerLives lives_{cloud_};
};

// The deltas seen once, then no page listening: the run streams on alone.
TEST_F(ShutdownMidStream, APlainRunEndsCleanly) {
  start_server();
  {
    EventSocket events(lives_.program().host());
    ASSERT_NO_FATAL_FAILURE(start_web_run(events));
  }
  expect_clean_end();
}

// The event socket stays open and keeps receiving the answer's deltas until the signal.
TEST_F(ShutdownMidStream, ARunStreamingToAnOpenEventSocketEndsCleanly) {
  start_server();
  EventSocket events(lives_.program().host());
  ASSERT_NO_FATAL_FAILURE(start_web_run(events));
  expect_clean_end();
}

// The account signs out while its answer streams; the signal comes right after.
TEST_F(ShutdownMidStream, ARunWhoseAccountSignedOutEndsCleanly) {
  start_server();
  {
    EventSocket events(lives_.program().host());
    ASSERT_NO_FATAL_FAILURE(start_web_run(events));
  }
  auto out = lives_.call(net::HttpMethod::del, "/account/session");
  ASSERT_EQ(out.status(), 200) << out.text();
  expect_clean_end();
}

// A Telegram message's turn, stopped once its model stream has begun.
TEST_F(ShutdownMidStream, AnImTurnEndsCleanly) {
  tarvo::test::TelegramBotFixture bot;
  start_server({{"TARVO_TELEGRAM_API_BASE_URL", bot.base_url()}});
  ASSERT_NO_FATAL_FAILURE(set_up_telegram_chat(lives_, bot, kChatUser));
  bot.push_text(kChatUser, "tell me slowly");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !cloud_.gateway_bodies().empty(); }, 60s))
      << "the chat's turn never asked the model";
  expect_clean_end();
}

}  // namespace shutdown_mid_stream
}  // namespace tarvo::web_api::test
