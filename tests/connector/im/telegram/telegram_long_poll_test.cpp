// The long poll against the loopback Bot API: sorting, the resumable offset, the backoff on a manual
// clock, 401, the watchdog, and the ledger that keeps a resent or refetched message from being handled twice.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <thread>

#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "connector/im/dingtalk/stream_client.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/shared/inbound_helpers.h"
#include "connector/im/telegram/long_poll.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"
#include "support/im/telegram_bot_fixture.h"
#include "telegram_test_support.h"

namespace tarvo::connector::im::telegram {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 20s;

TgMessage message_of(const std::string& json) {
  auto m = deserialize_optional_TgMessage(json);
  EXPECT_TRUE(m && *m) << (m ? "" : m.error().full_text());
  return m && *m ? **m : TgMessage{};
}

class TelegramLongPoll : public im_test::RuntimeHomeTest {
 protected:
  struct Running {
    CancelToken cancel;
    std::future<void> done;
    async::Receiver<TelegramInboundMessage> rx;
    std::shared_ptr<std::vector<std::pair<im::shared::ChannelState, std::optional<std::string>>>> states;
    std::shared_ptr<std::mutex> states_mutex;
  };
  std::filesystem::path channels() const { return root() / "channels"; }

  Running start(async::Clock* clock = &async::system_clock(), std::string token = {}) {
    auto api = build_telegram_api_client(token.empty() ? fixture_.token() : token, fixture_.base_url());
    EXPECT_TRUE(api);
    auto [tx, rx] = async::make_channel<TelegramInboundMessage>(256);
    auto states = std::make_shared<std::vector<std::pair<im::shared::ChannelState, std::optional<std::string>>>>();
    auto mutex = std::make_shared<std::mutex>();
    TelegramLongPollInputs in;
    in.account_id = "b1";
    in.poll_client = *api;
    in.reply_client = *api;
    in.reply_targets = std::make_shared<ReplyTargetMap>();
    in.channels_root = channels();
    in.inbound = tx;
    in.report = [states, mutex](im::shared::ChannelState s, std::optional<std::string> t) {
      std::lock_guard lock(*mutex);
      states->emplace_back(s, std::move(t));
    };
    in.approvals = std::make_shared<ApprovalState>(*api);
    in.last_poll_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    in.reconnecting = std::make_shared<std::atomic<bool>>(false);
    in.clock = clock;
    CancelToken cancel = in.cancel;
    auto done = boost::asio::co_spawn(runtime_.executor(), telegram_long_poll_loop(std::move(in)),
                                      boost::asio::use_future);
    return Running{cancel, std::move(done), std::move(rx), states, mutex};
  }
  void stop(Running& r) {
    r.cancel.cancel();
    ASSERT_EQ(r.done.wait_for(kLimit), std::future_status::ready);
  }
  // The next handed-over message, or none by the deadline.
  std::optional<TelegramInboundMessage> next(Running& r) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = r.rx.try_receive()) {
        m->receipt.confirm();  // as the inbound road does once the message is queued
        return std::move(*m);
      }
      std::this_thread::yield();
    }
    return std::nullopt;
  }
  std::string offset_of(const test::TestRequest& r) {
    auto at = r.query.find("offset=");
    return r.query.substr(at + 7, r.query.find('&', at) - at - 7);
  }
  test::TelegramBotFixture fixture_;
};

TEST_F(TelegramLongPoll, SortingFirstRuleWins) {
  using K = MessageRoute::Kind;
  struct Row {
    const char* name;
    std::string json;
    K kind;
    SkipReason reason;
    std::optional<std::string> payload;
    std::string hint;
  };
  auto msg = [](const std::string& chat, const std::string& from, const std::string& rest) {
    return R"({"message_id":7,"chat":)" + chat + (from.empty() ? "" : R"(,"from":)" + from) + rest + "}";
  };
  const std::string priv = R"({"id":5,"type":"private"})";
  const std::string user = R"({"id":5,"first_name":"Ann"})";
  const std::vector<Row> rows = {
      {"group /start",
       msg(R"({"id":-100,"type":"group"})", user, R"(,"text":"/start ABC")"),
       K::Skip,
       SkipReason::NotPrivateChat,
       {},
       ""},
      {"no sender", msg(priv, "", R"(,"text":"hi")"), K::Skip, SkipReason::SenderMissing, {}, ""},
      {"bot sender",
       msg(priv, R"({"id":5,"is_bot":true})", R"(,"text":"/start X")"),
       K::Skip,
       SkipReason::SenderIsBot,
       {},
       ""},
      {"start payload", msg(priv, user, R"(,"text":"/startABC")"), K::PairingStart, SkipReason::NoPayload,
       "ABC", ""},
      {"start trimmed", msg(priv, user, R"(,"text":"/start  CODE1234 \n")"), K::PairingStart,
       SkipReason::NoPayload, "CODE1234", ""},
      {"start blank", msg(priv, user, R"(,"text":"/start   ")"), K::PairingStart, SkipReason::NoPayload,
       std::nullopt, ""},
      {"short /star", msg(priv, user, R"(,"text":"/star")"), K::Ordinary, SkipReason::NoPayload, {}, ""},
      {"voice",
       msg(priv, user, R"(,"voice":{"duration":3},"audio":{})"),
       K::UnsupportedMedia,
       SkipReason::NoPayload,
       {},
       "🤖 我暂不支持处理语音消息"},
      {"video note",
       msg(priv, user, R"(,"video_note":{})"),
       K::UnsupportedMedia,
       SkipReason::NoPayload,
       {},
       "🤖 我暂不支持处理视频"},
      {"animation",
       msg(priv, user, R"(,"animation":{})"),
       K::UnsupportedMedia,
       SkipReason::NoPayload,
       {},
       "🤖 我暂不支持处理动图"},
      {"location", msg(priv, user, R"(,"location":{"latitude":1})"), K::Skip, SkipReason::NoPayload, {}, ""},
      {"photo only",
       msg(priv, user, R"(,"photo":[{"file_id":"s"},{"file_id":"l"}])"),
       K::Ordinary,
       SkipReason::NoPayload,
       {},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = route_telegram_message(message_of(row.json));
    EXPECT_EQ(r.kind, row.kind);
    if (r.kind == K::Skip) {
      EXPECT_EQ(r.reason, row.reason);
    }
    EXPECT_EQ(r.payload, row.payload);
    EXPECT_EQ(r.hint, row.hint);
  }
  auto photo = build_inbound_message(
      "b1", 9,
      message_of(msg(priv, user,
                     R"(,"photo":[{"file_id":"s"},{"file_id":"l"}],"document":{"file_id":"d"},"date":100)")));
  ASSERT_EQ(photo.attachments.size(), 2u);
  EXPECT_EQ(photo.attachments[0].file_id, "l");
  EXPECT_EQ(photo.attachments[0].file_name, "photo-7.jpg");
  EXPECT_EQ(photo.attachments[1].file_name, "file-7.bin");
  EXPECT_EQ(photo.message_key, "tg-b1-9");
  EXPECT_EQ(photo.timestamp_ms, 100000);
  EXPECT_EQ(photo.body, "");
}

TEST_F(TelegramLongPoll, ResumesFromTheSavedOffsetAndSavesTheNext) {
  telegram_test::store_allowlist(channels(), {5});
  std::filesystem::create_directories(channels() / "telegram");
  save_long_poll_state(long_poll_state_path(channels(), "b1"), 7);
  for (int id : {7, 8, 9})
    fixture_.push_update({{"update_id", id},
                          {"message",
                           {{"message_id", id},
                            {"chat", {{"id", 5}, {"type", "private"}}},
                            {"from", {{"id", 5}}},
                            {"text", "m" + std::to_string(id)}}}});
  auto r = start();
  for (int i = 0; i < 3; ++i) {
    auto m = next(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "m" + std::to_string(7 + i));
  }
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", 2, kLimit));
  auto polls = fixture_.requests("getUpdates");
  EXPECT_EQ(offset_of(polls[0]), "7");
  EXPECT_EQ(offset_of(polls[1]), "10");
  EXPECT_EQ(polls[0].query, "offset=7&timeout=25&allowed_updates=%5B%22message%22%2C%22callback_query%22%5D");
  stop(r);
  auto text = storage::read_text_file(long_poll_state_path(channels(), "b1"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(R"({"lastOffset":10,"savedAt":")", 0), 0u) << *text;
  // A damaged file restarts at offset 0, silently.
  for (const char* damaged : {"{\"lastOff", "{\"savedAt\":\"x\"}"}) {
    ASSERT_TRUE(storage::write_atomic(long_poll_state_path(channels(), "b1"), damaged));
    EXPECT_EQ(load_long_poll_offset(long_poll_state_path(channels(), "b1")), 0);
  }
}

// The reconnect waits of the loops that reconnect, as a table, and the Telegram poll living by them on a
// manual clock.
class ImReconnectSchedule : public TelegramLongPoll {};

TEST_F(ImReconnectSchedule, EachPlatformWaitsByItsSchedule) {
  struct Case {
    const char* platform;
    std::function<std::vector<long>(int)> waits;  // the first n waits of failures in a row
    std::vector<long> expected;
  };
  auto shared_waits = [](int n) {
    im::shared::ReconnectBackoff backoff;
    std::vector<long> out;
    for (int i = 0; i < n; ++i) out.push_back(im::shared::next_reconnect_delay(backoff).count());
    return out;
  };
  auto dingtalk_waits = [](int n) {
    std::uint64_t delay = 1;
    std::vector<long> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(static_cast<long>(delay));
      delay = dingtalk::next_stream_delay(delay);
    }
    return out;
  };
  const Case cases[] = {
      {"telegram and feishu", shared_waits, {5, 15, 30, 60, 60, 60, 60, 60}},
      {"dingtalk", dingtalk_waits, {1, 2, 4, 8, 16, 32, 60, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(c.waits(8), c.expected);
  }
  im::shared::ReconnectBackoff backoff;
  for (int i = 0; i < 5; ++i) (void)im::shared::next_reconnect_delay(backoff);
  backoff.reset();
  EXPECT_EQ(im::shared::next_reconnect_delay(backoff).count(), 5) << "a success starts the schedule over";
}

TEST_F(ImReconnectSchedule, TelegramPollWaitsFiveFifteenThirtyThenEveryMinuteAndStartsOverAfterASuccess) {
  telegram_test::store_allowlist(channels(), {5});
  async::ManualClock clock;
  // The getUpdates answers in order, scripted up front: five failures, the message, a failure, a rate
  // limit asking for far too long, a failure.
  for (int i = 0; i < 5; ++i)
    fixture_.script("getUpdates", test::TelegramFault::of(test::TelegramFault::Kind::Html502));
  fixture_.script("getUpdates", test::TelegramFault::of(test::TelegramFault::Kind::Pass));
  fixture_.script("getUpdates", test::TelegramFault::of(test::TelegramFault::Kind::Html502));
  fixture_.script("getUpdates", test::TelegramFault::rate_limited(100000));
  fixture_.script("getUpdates", test::TelegramFault::of(test::TelegramFault::Kind::Html502));
  auto r = start(&clock);
  auto await_sleep = [&](std::chrono::seconds expected) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(*clock.next_deadline() - clock.now(), expected);
    clock.advance(expected);
  };
  for (auto wait : {5s, 15s, 30s, 60s, 60s}) await_sleep(wait);
  fixture_.push_text(5, "ok");
  ASSERT_TRUE(next(r));
  await_sleep(5s);
  // A rate limit waits what the platform asks, at most five minutes, and leaves the schedule alone.
  await_sleep(300s);
  await_sleep(15s);
  {
    std::lock_guard lock(*r.states_mutex);
    ASSERT_GE(r.states->size(), 7u);
    EXPECT_EQ((*r.states)[0].first, im::shared::ChannelState::Reconnecting);
    EXPECT_EQ((*r.states)[0].second->rfind(
                  "http connected-then-broke: parse telegram envelope status=502 Bad Gateway err=", 0),
              0u);
    EXPECT_EQ((*r.states)[5].first, im::shared::ChannelState::Connected);
  }
  stop(r);
}

// The Bot API unreachable for two minutes, then back: the poll reaches it at its next try by the schedule
// (at most a minute after its return), tries only a few times meanwhile, and the message waiting for it
// then comes in. On a manual clock: the waits are read, not timed.
TEST_F(ImReconnectSchedule, TelegramComesBackAfterAnOutageByItsScheduleAndSparesThePlatformMeanwhile) {
  telegram_test::store_allowlist(channels(), {5});
  async::ManualClock clock;
  fixture_.set_reachable(false);
  auto r = start(&clock);
  constexpr auto kOutage = 120s;
  // The poll's wait that is pending, once it sleeps.
  auto pending_wait = [&]() -> std::optional<async::Clock::MonoTime::duration> {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (clock.sleepers() != 1) return std::nullopt;
    return *clock.next_deadline() - clock.now();
  };
  async::Clock::MonoTime::duration down{0};
  std::optional<async::Clock::MonoTime::duration> wait;
  for (;;) {
    wait = pending_wait();
    ASSERT_TRUE(wait) << "the poll does not wait after a failure";
    if (down + *wait > kOutage) break;  // this wait spans the platform's return
    clock.advance(*wait);
    down += *wait;
  }
  const std::size_t tried = fixture_.requests("getUpdates").size();
  fixture_.set_reachable(true);
  fixture_.push_text(5, "back again");
  const auto late = down + *wait - kOutage;
  EXPECT_LE(late, 60s) << "the poll came back "
                       << std::chrono::duration_cast<std::chrono::seconds>(late).count()
                       << " s after the platform did";
  EXPECT_GE(tried, 3u);
  EXPECT_LE(tried, 6u) << "the platform was polled " << tried << " times in two minutes of outage";
  clock.advance(*wait);
  auto m = next(r);
  ASSERT_TRUE(m) << "no message after the platform came back";
  EXPECT_EQ(m->body, "back again");
  {
    std::lock_guard lock(*r.states_mutex);
    ASSERT_FALSE(r.states->empty());
    EXPECT_EQ(r.states->front().first, im::shared::ChannelState::Reconnecting);
    EXPECT_EQ(r.states->back().first, im::shared::ChannelState::Connected);
  }
  stop(r);
}

TEST_F(TelegramLongPoll, UnauthorizedEndsTheLoopWithNeedsReauthAndAStateFile) {
  auto r = start(&async::system_clock(), "1:wrong");
  ASSERT_EQ(r.done.wait_for(kLimit), std::future_status::ready);
  std::lock_guard lock(*r.states_mutex);
  ASSERT_EQ(r.states->size(), 1u);
  EXPECT_EQ(r.states->front().first, im::shared::ChannelState::NeedsReauth);
  EXPECT_EQ(r.states->front().second, "Unauthorized");
  EXPECT_TRUE(std::filesystem::exists(long_poll_state_path(channels(), "b1")));
}

TEST_F(TelegramLongPoll, RepliesByAllowListAndMedia) {
  telegram_test::store_allowlist(channels(), {5});
  fixture_.push_update({{"message",
                         {{"message_id", 1},
                          {"chat", {{"id", 5}, {"type", "private"}}},
                          {"from", {{"id", 5}}},
                          {"voice", {{"duration", 2}}}}}});
  fixture_.push_update({{"message",
                         {{"message_id", 2},
                          {"chat", {{"id", 6}, {"type", "private"}}},
                          {"from", {{"id", 6}}},
                          {"voice", {{"duration", 2}}}}}});
  fixture_.push_text(6, "hello?");
  fixture_.push_text(5, "done");
  auto r = start();
  auto m = next(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "done");
  stop(r);
  auto sent = fixture_.bodies("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["chat_id"], 5);
  EXPECT_EQ(sent[0]["text"], "🤖 我暂不支持处理语音消息");
  EXPECT_EQ(sent[1]["chat_id"], 6);
  EXPECT_EQ(sent[1]["text"], "你还未与 Tarvo 配对，请联系管理员在 Tarvo 桌面端获取配对二维码。");
}

TEST_F(TelegramLongPoll, NoMessageIsHandedOverTwiceAcrossRefetchesAndRestarts) {
  telegram_test::store_allowlist(channels(), {5});
  fixture_.ignore_offset(true);
  fixture_.script("getUpdates", test::TelegramFault::of(test::TelegramFault::Kind::Drop));
  fixture_.push_text(5, "hi");
  auto first = start();
  auto m = next(first);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "hi");
  auto seen = fixture_.requests("getUpdates").size();
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", seen + 3, kLimit));  // served "hi" again and again
  stop(first);
  EXPECT_FALSE(first.rx.try_receive());
  // A new process state over the same files: the server resends, nothing more is handed over.
  auto before = fixture_.requests("getUpdates").size();
  auto second = start();
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", before + 3, kLimit));
  stop(second);
  EXPECT_FALSE(second.rx.try_receive());
  EXPECT_TRUE(fixture_.requests("sendMessage").empty());
}

TEST_F(TelegramLongPoll, WatchdogRebuildsAfterTwoMinutesOfSilence) {
  async::ManualClock clock;
  auto api = *build_telegram_api_client(fixture_.token(), fixture_.base_url());
  auto last = std::make_shared<std::atomic<std::int64_t>>(0);
  auto reconnecting = std::make_shared<std::atomic<bool>>(false);
  auto states = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto now_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  };
  last->store(now_ms() - 119999);
  CancelToken cancel;
  auto done = boost::asio::co_spawn(runtime_.executor(),
                                    telegram_poll_watchdog(
                                        "b1", api,
                                        [states, mutex](im::shared::ChannelState, std::optional<std::string> t) {
                                          std::lock_guard lock(*mutex);
                                          states->push_back(t.value_or(""));
                                        },
                                        last, reconnecting, cancel, &clock),
                                    boost::asio::use_future);
  auto await_sleeper = [&] {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(clock.sleepers(), 1u);
  };
  await_sleeper();  // the first tick came at once and found 119,999 ms: nothing
  {
    std::lock_guard lock(*mutex);
    EXPECT_TRUE(states->empty());
  }
  last->store(now_ms() + 30000 - 120000);
  clock.advance(30s);
  await_sleeper();
  {
    std::lock_guard lock(*mutex);
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ(states->front(), "watchdog: long-poll stalled");
  }
  EXPECT_TRUE(reconnecting->load());
  EXPECT_EQ(last->load(), now_ms());
  cancel.cancel();
  ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
}

// One update that does not fit the typed records is logged by id and size and passed over: the offset
// moves past it, the next update is answered, and a restart does not meet it again.
using ImDurableInbound = TelegramLongPoll;

TEST_F(ImDurableInbound, AnUnreadableUpdateIsSkippedAndTheNextOneAnswered) {
  telegram_test::store_allowlist(channels(), {5});
  const nlohmann::json from = {{"id", 5}, {"first_name", "Ann"}};
  struct Row {
    const char* name;
    nlohmann::json message;
  };
  const std::vector<Row> rows = {
      {"no chat", {{"message_id", 1}, {"from", from}, {"text", "secret-no-chat"}}},
      {"chat as text", {{"message_id", 2}, {"from", from}, {"chat", "5"}, {"text", "secret-chat-text"}}},
      {"textual message id",
       {{"message_id", "3"}, {"from", from}, {"chat", {{"id", 5}, {"type", "private"}}}, {"text", "secret-id"}}},
  };
  std::int64_t last_bad = 0;
  for (const auto& row : rows) last_bad = fixture_.push_update({{"message", row.message}});
  const std::int64_t good = fixture_.push_text(5, "the next one");
  auto r = start();
  auto m = next(r);
  ASSERT_TRUE(m) << "the update after the unreadable ones was never handed over";
  EXPECT_EQ(m->body, "the next one");
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", 2, kLimit));
  EXPECT_EQ(offset_of(fixture_.requests("getUpdates")[1]), std::to_string(good + 1));
  stop(r);
  EXPECT_FALSE(r.rx.try_receive()) << "nothing else was handed over";
  auto text = storage::read_text_file(long_poll_state_path(channels(), "b1"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(R"({"lastOffset":)" + std::to_string(good + 1) + ",", 0), 0u) << *text;
  EXPECT_LT(last_bad, good);

  // Unreadable updates alone, last in the batch: the offset passes them all the same.
  const std::int64_t alone = fixture_.push_update({{"message", rows[0].message}});
  const auto polls = fixture_.requests("getUpdates").size();
  auto again = start();
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", polls + 2, kLimit));
  EXPECT_EQ(offset_of(fixture_.requests("getUpdates").back()), std::to_string(alone + 1));
  stop(again);
  EXPECT_FALSE(again.rx.try_receive());
}

TEST_F(ImDurableInbound, TheOffsetWaitsUntilTheRoadHasQueuedTheMessage) {
  telegram_test::store_allowlist(channels(), {5});
  const std::int64_t id = fixture_.push_text(5, "keep me");
  auto r = start();
  std::optional<TelegramInboundMessage> m;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!m && std::chrono::steady_clock::now() < deadline) {
    if (auto got = r.rx.try_receive())
      m = std::move(*got);
    else
      std::this_thread::yield();
  }
  ASSERT_TRUE(m);
  // Handed over, not yet queued: the poll waits for the road, so neither the offset nor its file moved.
  EXPECT_EQ(fixture_.requests("getUpdates").size(), 1u);
  auto before = storage::read_text_file(long_poll_state_path(channels(), "b1"));
  EXPECT_TRUE(!before || before->find(std::to_string(id + 1)) == std::string::npos) << *before;
  m->receipt.confirm();
  ASSERT_TRUE(fixture_.wait_for_calls("getUpdates", 2, kLimit));
  EXPECT_EQ(offset_of(fixture_.requests("getUpdates")[1]), std::to_string(id + 1));
  auto after = storage::read_text_file(long_poll_state_path(channels(), "b1"));
  ASSERT_TRUE(after) << "the offset is on file as soon as the batch is queued";
  EXPECT_EQ(after->rfind(R"({"lastOffset":)" + std::to_string(id + 1) + ",", 0), 0u) << *after;
  stop(r);
}

// The road closed under the poll (the channel switched off as a batch came): the refused update is not
// taken as handled, so the next start receives it and the ones after it again.
TEST_F(ImDurableInbound, AnUpdateTheClosedRoadRefusedComesAgainAtTheNextStart) {
  telegram_test::store_allowlist(channels(), {5});
  const std::int64_t first = fixture_.push_text(5, "first");
  fixture_.push_text(5, "second");
  auto r = start();
  r.rx.close();
  ASSERT_EQ(r.done.wait_for(kLimit), std::future_status::ready) << "the poll went on past a closed road";
  EXPECT_LE(load_long_poll_offset(long_poll_state_path(channels(), "b1")), first) << "saved past the refused one";

  auto again = start();
  auto m1 = next(again);
  auto m2 = next(again);
  ASSERT_TRUE(m1 && m2) << "a refused update was lost";
  EXPECT_EQ(m1->body, "first");
  EXPECT_EQ(m2->body, "second");
  stop(again);
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
