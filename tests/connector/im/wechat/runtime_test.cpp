// The long poll against the loopback iLink service on a manual clock: the request it sends, the cursor and
// time-out it carries, the back-off of its shared failure counter, the session-expiry pause, the states it
// reports, and which messages reach the queue in what form.
#include "connector/im/wechat/runtime.h"

#include <mutex>

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/task_handle.h"
#include "common/base64.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/wechat/wechat_test_support.h"
#include "support/im/ilink_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::connector::im::wechat_test {
namespace {

using namespace wechat;
using std::chrono::milliseconds;

class WechatLongPoll : public connector::im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    ilink_.set_updates(kParkingReply);
  }
  void TearDown() override {
    if (handle_) {
      cancel_.cancel();
      (void)run(handle_->join());
    }
    RuntimeHomeTest::TearDown();
  }
  void start() {
    auto [tx, rx] = async::make_channel<WechatInboundMessage>(64);
    rx_.emplace(std::move(rx));
    WechatRuntimeConfig config{ilink_.base_url() + "/", " tok ", "app", "1.0.6", "bot1", "self1"};
    auto report = [this](shared::ChannelState state, std::optional<std::string> text) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(state, std::move(text));
    };
    WechatLongPollInputs inputs{std::move(config), std::move(tx), report, cancel_, &clock_, poll_state_file_};
    handle_ = async::spawn(runtime_.executor(), wechat_long_poll_loop(std::move(inputs)));
  }
  // The loop's next pause, once it has reached it.
  milliseconds pause() {
    EXPECT_TRUE(test::wait_until([&] { return clock_.sleepers() == 1; })) << "the loop never paused";
    auto deadline = clock_.next_deadline();
    return deadline ? std::chrono::duration_cast<milliseconds>(*deadline - clock_.now()) : milliseconds(-1);
  }
  void resume(milliseconds d) {
    const auto before = ilink_.requests_to("/ilink/bot/getupdates").size();
    clock_.advance(d);
    ASSERT_TRUE(ilink_.wait_for("/ilink/bot/getupdates", before + 1));
  }
  std::vector<std::pair<shared::ChannelState, std::optional<std::string>>> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // What reached the queue until the loop paused, each receipt confirmed as the inbound road does once
  // the message is queued (the loop waits for it before it goes on).
  std::vector<WechatInboundMessage> received_until_pause() {
    std::vector<WechatInboundMessage> out;
    auto take = [&] {
      while (auto m = rx_->try_receive()) {
        m->message.receipt.confirm();
        out.push_back(std::move(*m));
      }
    };
    EXPECT_TRUE(test::wait_until([&] {
      take();
      return clock_.sleepers() == 1;
    })) << "the loop never paused";
    take();
    return out;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : ilink_.requests_to("/ilink/bot/getupdates")) out.push_back(r.body);
    return out;
  }

  // Stops the loop started last, so that the next start() begins another life.
  void stop() {
    cancel_.cancel();
    (void)run(handle_->join());
    handle_.reset();
    cancel_ = CancelToken{};
  }

  std::optional<std::filesystem::path> poll_state_file_;
  test::IlinkFixture ilink_;
  async::ManualClock clock_;
  CancelToken cancel_;
  std::optional<async::Receiver<WechatInboundMessage>> rx_;
  std::optional<async::TaskHandle> handle_;
  std::mutex mutex_;
  std::vector<std::pair<shared::ChannelState, std::optional<std::string>>> reports_;
  tarvo::testing::ProcessLog log_{"app_lib::connector::im::wechat::runtime"};
};

TEST_F(WechatLongPoll, RequestCursorAndTimeOut) {
  ilink_.push_updates(200, R"({"ret":0,"get_updates_buf":"c1","longpolling_timeout_ms":200000})");
  ilink_.push_updates(200, R"({"get_updates_buf":""})");  // an empty cursor keeps the old one
  start();
  EXPECT_EQ(pause(), milliseconds(1500));
  const auto requests = ilink_.requests_to("/ilink/bot/getupdates");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"get_updates_buf":"","base_info":{"channel_version":"1.0.6"}})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("iLink-App-ClientVersion"), "65542");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"get_updates_buf":"c1","base_info":{"channel_version":"1.0.6"}})");
  EXPECT_EQ(requests[2].body, requests[1].body);
  EXPECT_EQ(reports(), (decltype(reports()){{shared::ChannelState::Connected, std::nullopt}}));

  struct Case {
    std::optional<std::int64_t> hint;
    int seconds;
  };
  const Case cases[] = {{std::nullopt, 35}, {0, 35},     {1, 5},        {4000, 5},
                        {5000, 5},          {35000, 35}, {200000, 120}, {300000, 120}};
  for (const auto& c : cases)
    EXPECT_EQ(next_poll_timeout(std::chrono::seconds(35), c.hint).count(), c.seconds) << c.hint.value_or(-1);
}

TEST_F(WechatLongPoll, FailuresShareOneCounter) {
  ilink_.push_updates(500, "busy");
  ilink_.push_updates(200, "not json");
  ilink_.push_updates(200, R"({"ret":0,"errcode":5})");
  ilink_.push_updates(503, "");
  ilink_.push_updates(500, "busy");
  ilink_.push_updates(500, "busy");  // the sixth failure starts the count again
  ilink_.push_updates(200, R"({"ret":0,"errcode":0})");
  start();
  const milliseconds expected[] = {milliseconds(1500), milliseconds(1500),  milliseconds(1500),
                                   milliseconds(1500), milliseconds(30000), milliseconds(1500)};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(pause(), expected[i]);
    EXPECT_EQ(ilink_.requests_to("/ilink/bot/getupdates").size(), i + 1);  // nothing before the pause ends
    resume(expected[i]);
  }
  EXPECT_EQ(pause(), milliseconds(1500));  // the parking reply after one success
  EXPECT_EQ(reports(), (decltype(reports()){{shared::ChannelState::Connected, std::nullopt}}));
  EXPECT_FALSE(
      log_.messages_with("[wechat-runtime] getUpdates failed (2/5): wechat getUpdates parse; raw=not json")
          .empty());
  EXPECT_FALSE(log_.messages_with("[wechat-runtime] getUpdates failed (1/5): wechat getUpdates HTTP 500 "
                                  "Internal Server Error: busy")
                   .empty());
}

TEST_F(WechatLongPoll, SessionExpiryPausesAndKeepsTheCursor) {
  ilink_.push_updates(200, R"({"get_updates_buf":"keep"})");
  ilink_.push_updates(200, R"({"ret":0,"errcode":-14})");
  ilink_.push_updates(200, R"({"ret":-14})");
  ilink_.push_updates(200, R"({"ret":0})");
  start();
  ASSERT_EQ(pause(), milliseconds(300000));
  resume(milliseconds(300000));
  ASSERT_EQ(pause(), milliseconds(300000));
  resume(milliseconds(300000));
  EXPECT_EQ(pause(), milliseconds(1500));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(sent[i], R"({"get_updates_buf":"keep","base_info":{"channel_version":"1.0.6"}})");
  const std::optional<std::string> expired = kWechatSessionExpiredText;
  EXPECT_EQ(reports(),
            (decltype(reports()){{shared::ChannelState::Connected, std::nullopt},
                                 {shared::ChannelState::NeedsReauth, expired},
                                 {shared::ChannelState::NeedsReauth, expired}}));  // connected only once
  EXPECT_EQ(log_.messages_with("[wechat-runtime] session expired (errcode=").size(), 2u);
}

TEST_F(WechatLongPoll, CancelDuringALongPauseEndsAtOnce) {
  ilink_.set_fault(test::IlinkFixture::Fault::Status500);
  start();
  for (int i = 0; i < 4; ++i) resume(pause());
  ASSERT_EQ(pause(), milliseconds(30000));
  cancel_.cancel();
  EXPECT_TRUE(run(handle_->join()));
  handle_.reset();
  EXPECT_EQ(ilink_.requests_to("/ilink/bot/getupdates").size(), 5u);
}

// What the loop keeps across lives: the cursor and ids of a reply whose messages were all queued, read back
// by the next start of the same bot, which polls on from that cursor and passes none of those ids again;
// another bot's file, or one that cannot be read, starts afresh.
TEST_F(WechatLongPoll, KeepsTheCursorAndIdsOfAQueuedReplyForTheNextLife) {
  poll_state_file_ = home() / "channels" / "wechat" / kWechatPollStateFile;
  struct Row {
    const char* what;
    std::optional<std::string> file;
    std::string first_cursor;
    std::vector<std::string> queued;
  };
  const Row rows[] = {
      {"no file", std::nullopt, "", {"11", "12"}},
      {"another bot's",
       R"({"botId":"other","getUpdatesBuf":"c9","seenMessageIds":["11"]})",
       "",
       {"11", "12"}},
      {"not JSON", "{\"botId\":", "", {"11", "12"}},
      {"this bot's", R"({"botId":"bot1","getUpdatesBuf":"c9","seenMessageIds":["11"]})", "c9", {"12"}},
  };
  auto text = [](std::int64_t id, const char* words) {
    return nlohmann::json{{"message_id", id},
                          {"from_user_id", "u1"},
                          {"context_token", "t" + std::to_string(id)},
                          {"item_list", {{{"type", 1}, {"text_item", {{"text", words}}}}}}};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(*poll_state_file_);
    if (row.file) {
      std::filesystem::create_directories(poll_state_file_->parent_path());
      tarvo::testing::write_text_file(*poll_state_file_, *row.file);
    }
    const std::size_t before = ilink_.requests_to("/ilink/bot/getupdates").size();
    ilink_.push_updates(
        200,
        nlohmann::json{{"ret", 0}, {"get_updates_buf", "c10"}, {"msgs", {text(11, "old"), text(12, "new")}}}
            .dump());
    start();
    std::vector<std::string> queued;
    for (const auto& m : received_until_pause()) queued.push_back(m.message.message_id);
    EXPECT_EQ(queued, row.queued);
    const auto polls = ilink_.requests_to("/ilink/bot/getupdates");
    ASSERT_GT(polls.size(), before);
    EXPECT_EQ(polls[before].body,
              R"({"get_updates_buf":")" + row.first_cursor + R"(","base_info":{"channel_version":"1.0.6"}})");
    const auto kept = load_wechat_poll_state(*poll_state_file_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bot_id, "bot1");
    EXPECT_EQ(kept->cursor, "c10");
    ASSERT_FALSE(kept->seen_ids.empty());
    EXPECT_EQ(kept->seen_ids.back(), "12");
    // The user's latest token goes with them, for the replies of the next life.
    EXPECT_EQ(kept->context_tokens, (std::map<std::string, std::string>{{"u1", "t12"}}));
    stop();
  }
}

TEST_F(WechatLongPoll, WhichMessagesReachTheQueue) {
  const std::string key_upper = "00112233445566778899AABBCCDDEEFF";
  nlohmann::json msgs = nlohmann::json::array({
      {{"message_id", 1},
       {"from_user_id", "u1"},
       {"message_type", 2},
       {"item_list", {{{"type", 1}, {"text_item", {{"text", "echo"}}}}}}},
      {{"message_id", 2},
       {"from_user_id", "u1"},
       {"message_state", 1},
       {"item_list", {{{"type", 1}, {"text_item", {{"text", "gen"}}}}}}},
      {{"message_id", 3},
       {"from_user_id", ""},
       {"item_list", {{{"type", 1}, {"text_item", {{"text", "x"}}}}}}},
      {{"message_id", 4},
       {"from_user_id", "u1"},
       {"context_token", "c1"},
       {"create_time_ms", 77},
       {"item_list", {{{"type", 1}, {"text_item", {{"text", "hello"}}}}}}},
      {{"message_id", 4},
       {"from_user_id", "u1"},
       {"item_list", {{{"type", 1}, {"text_item", {{"text", "dup"}}}}}}},
      {{"from_user_id", "u2"}, {"item_list", {{{"type", 3}}}}},
      {{"from_user_id", "u2"}, {"item_list", {{{"type", 3}}}}},  // the same "wechat-noid-u2"
      {{"message_id", 5},
       {"from_user_id", "u3"},
       {"item_list",
        {{{"type", 1}, {"text_item", {{"text", "see"}}}},
         {{"type", 2},
          {"image_item", {{"aeskey", key_upper}, {"media", {{"full_url", "https://cdn/i"}}}}}}}}},
      {{"message_id", 6},
       {"from_user_id", "u3"},
       {"item_list",
        {{{"type", 4}, {"file_item", {{"media", {{"full_url", "https://cdn/f"}, {"aes_key", "Zm9v"}}}}}}}}},
      {{"message_id", 7},
       {"from_user_id", "u3"},
       {"item_list",
        {{{"type", 2},
          {"is_completed", false},
          {"image_item", {{"media", {{"full_url", "u"}, {"aes_key", "k"}}}}}},
         {{"type", 2}, {"image_item", {{"aeskey", "abc"}, {"media", {{"full_url", "u"}}}}}}}}},
      {{"message_id", 8}, {"from_user_id", "u3"}, {"item_list", {{{"type", 9}}}}},
      {{"message_id", "bad"}, {"from_user_id", "u4"}},
      {{"message_id", 9},
       {"from_user_id", "u4"},
       {"item_list", {{{"type", 1}, {"text_item", {{"text", "after bad"}}}}}}},
  });
  ilink_.push_updates(200, nlohmann::json{{"ret", 0}, {"msgs", msgs}}.dump());
  ilink_.push_updates(200, nlohmann::json{{"ret", 0}, {"msgs", {msgs[3]}}}.dump());  // delivered again
  start();
  const auto got = received_until_pause();
  ASSERT_EQ(pause(), milliseconds(1500));
  struct Want {
    std::string id;
    std::string chat;
    std::string text;
    std::vector<shared::ImInboundFile> files;
    std::optional<std::string> token;
  };
  const std::vector<Want> want = {
      {"4", "u1", "hello", {}, "c1"},
      {"wechat-noid-u2", "u2", "[语音]", {}, std::nullopt},
      {"5",
       "u3",
       "",
       {{"wechat://" + base64_encode(std::string("00112233445566778899aabbccddeeff")) + "@https://cdn/i",
         "wechat-image-5.jpg", false}},
       std::nullopt},
      {"6", "u3", "", {{"wechat://Zm9v@https://cdn/f", "wechat-file-6.bin", true}}, std::nullopt},
      {"7", "u3", "[图片]\n[图片]", {}, std::nullopt},  // both images dropped, their placeholders stay
      {"9", "u4", "after bad", {}, std::nullopt},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].message.message_id, want[i].id);
    EXPECT_EQ(got[i].message.chat_id, want[i].chat);
    EXPECT_EQ(got[i].message.sender_id, want[i].chat);
    EXPECT_EQ(got[i].message.text, want[i].text);
    EXPECT_EQ(got[i].message.files, want[i].files);
    EXPECT_EQ(got[i].message.account, "bot1");
    EXPECT_TRUE(got[i].message.one_to_one);
    EXPECT_EQ(got[i].context_token, want[i].token);
  }
  EXPECT_EQ(got[0].message.time_ms, 77);
  const char* reasons[] = {
      "msg_id=1 reason=echo_message_type_2",    "msg_id=2 reason=state_generating(1)",
      "msg_id=3 reason=from_user_id_empty",     "msg_id=4 reason=dedup_hit",
      "msg_id=wechat-noid-u2 reason=dedup_hit", "msg_id=8 reason=text_empty from=u3 items=1"};
  for (const char* reason : reasons)
    EXPECT_FALSE(log_.messages_with(std::string("[wechat-runtime] skip ") + reason).empty()) << reason;
  EXPECT_EQ(log_.messages_with("[wechat-runtime] skip msg_id=4 reason=dedup_hit").size(), 2u);
  EXPECT_FALSE(log_.messages_with(
                       "[wechat-api] image aeskey hex→base64 failed msg_id=7: hex16 expects 32 chars, got 3")
                   .empty());
  EXPECT_FALSE(log_.messages_with("[wechat-api] skip incomplete item type=2 msg_id=7").empty());
}

}  // namespace
}  // namespace tarvo::connector::im::wechat_test
