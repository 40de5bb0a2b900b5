// Outbound calls that meet a 5xx, a network failure or a rate limit against the loopback Bot API: a
// rate-limit hint beyond reason is capped, answers after two 502s still arrive once and apart, and an
// answer that cannot be delivered leaves the chat a notice, the card an error and no text for the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/manual_clock.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/sender.h"
#include "net/http_message.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/wait.h"

namespace tarvo::connector::im::telegram {
namespace {

using test::TelegramFault;
using FK = TelegramFault::Kind;
using namespace std::chrono_literals;

net::HttpResponse envelope_answer(int status, std::string body) {
  net::HttpResponse r;
  r.head.status = status;
  r.body = std::move(body);
  return r;
}

class ImSendRetryTest : public im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    auto built = build_telegram_api_client(fixture_.token(), fixture_.base_url());
    ASSERT_TRUE(built) << built.error().full_text();
    api_ = *built;
    TelegramConnectorParts parts;
    parts.bot_id = "42";
    parts.api = api_;
    parts.channels_root = home() / "channels";
    parts.reporter = [this](im::shared::ChannelState state, std::optional<std::string> error) {
      std::lock_guard lock(states_mutex_);
      states_.emplace_back(state, std::move(error));
    };
    parts.pairings = PairingStore(clock_);
    parts.clock = &clock_;
    connector_ = std::make_shared<TelegramConnector>(std::move(parts));
  }
  // One streamed answer's last chunk, as the run events deliver it.
  im::shared::ConnectorResult<void> final_chunk(const std::string& session, const std::string& text) {
    im::shared::OutboundMessage chunk = im::shared::outbound::AiCardChunk{text, true};
    return run(connector_->send(tarvo::runtime::events::ImReplyTarget{session, "5"}, std::move(chunk)));
  }
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (auto& b : fixture_.bodies("sendMessage")) out.push_back(b.value("text", ""));
    return out;
  }
  std::vector<std::pair<im::shared::ChannelState, std::optional<std::string>>> states() {
    std::lock_guard lock(states_mutex_);
    return states_;
  }

  test::TelegramBotFixture fixture_;
  async::ManualClock clock_;
  std::shared_ptr<TelegramApi> api_;
  std::shared_ptr<TelegramConnector> connector_;
  std::mutex states_mutex_;
  std::vector<std::pair<im::shared::ChannelState, std::optional<std::string>>> states_;
};
using ImSendRetry = ImSendRetryTest;

// A storm of 429s while an answer streams: the retry_after of a refused call holds back every later call
// to that chat (the answer's own retry, a notice beside it), not only the retry of the refused one, and the
// answer is delivered once, in place of its preview.
using ImRateLimitStorm = ImSendRetryTest;

TEST_F(ImRateLimitStorm, RetryAfterHoldsBackEveryCallToTheChatAndTheAnswerGoesOnce) {
  api_->clock = &clock_;
  const tarvo::runtime::events::ImReplyTarget target{"s1", "5"};
  im::shared::OutboundMessage first = im::shared::outbound::AiCardChunk{"开头 ", false};
  ASSERT_TRUE(run(connector_->send(target, std::move(first))));
  ASSERT_EQ(fixture_.bodies("sendMessage").size(), 1u) << "no preview";

  // As many edits as a 5xx would be tried are refused with a pause of two seconds: a rate limit is waited
  // out past them.
  for (std::size_t i = 0; i < kTelegramSendAttempts; ++i)
    fixture_.script("editMessageText", TelegramFault::rate_limited(2));
  auto answer = std::async(std::launch::async, [&] { return final_chunk("s1", "完整的回答"); });
  ASSERT_TRUE(fixture_.wait_for_calls("editMessageText", 1, 30s));
  // The answer's retry waits out the pause on the chat's clock, and so does a notice to the same chat.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() >= 1; })) << "the retry did not wait";
  auto notice = std::async(std::launch::async, [&] {
    im::shared::OutboundMessage text = im::shared::outbound::Text{"通知"};
    return run(connector_->send(target, std::move(text)));
  });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() >= 2; })) << "the notice did not wait";
  EXPECT_EQ(fixture_.bodies("editMessageText").size(), 1u) << "a call went during the pause";
  EXPECT_EQ(fixture_.bodies("sendMessage").size(), 1u) << "a call went during the pause";
  for (std::size_t i = 1; i < kTelegramSendAttempts; ++i) {
    const std::size_t edits = fixture_.bodies("editMessageText").size();
    clock_.advance(2s);
    ASSERT_TRUE(fixture_.wait_for_calls("editMessageText", edits + 1, 30s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() >= 1; }));
  }
  clock_.advance(2s);
  auto delivered = answer.get();
  ASSERT_TRUE(delivered) << delivered.error().display();
  ASSERT_TRUE(notice.get());
  // Once, in place of the preview; the notice beside it.
  const auto shown = fixture_.chat_texts(5);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), std::string("开头 完整的回答")), 1) << shown.size();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), std::string("通知")), 1);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), std::string(kTelegramFailureNotice)), 0);
}

TEST_F(ImSendRetry, RetryAfterHintsAreCappedAtFiveMinutes) {
  struct Row {
    const char* name;
    std::string parameters;
    std::chrono::seconds expected;
  };
  const std::vector<Row> rows = {
      {"a trillion seconds", R"(,"parameters":{"retry_after":1000000000000})", 300s},
      {"the largest unsigned", R"(,"parameters":{"retry_after":18446744073709551615})", 300s},
      {"just over", R"(,"parameters":{"retry_after":301})", 300s},
      {"the cap itself", R"(,"parameters":{"retry_after":300})", 300s},
      {"an ordinary hint", R"(,"parameters":{"retry_after":7})", 7s},
      {"no hint", "", 1s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r =
        read_envelope<bool>(envelope_answer(429, R"({"ok":false,"error_code":429)" + row.parameters + "}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TelegramApiErrorKind::TooManyRequests);
    EXPECT_EQ(r.error().retry_after, row.expected);
  }
}

TEST_F(ImSendRetry, TheRetryPauseFollowsTheErrorAndEndsWithTheAttempts) {
  TelegramApiError server{TelegramApiErrorKind::ServerError, "Bad Gateway"};
  TelegramApiError broken{TelegramApiErrorKind::TransportConnected, "reset"};
  TelegramApiError limited{TelegramApiErrorKind::TooManyRequests, {}};
  limited.retry_after = 300s;
  TelegramApiError refused{TelegramApiErrorKind::Forbidden, "blocked"};
  struct Row {
    const char* name;
    TelegramApiError error;
    std::size_t attempt;
    std::optional<std::chrono::milliseconds> pause;
  };
  const std::vector<Row> rows = {
      {"5xx, first", server, 1, 500ms},
      {"5xx, second", server, 2, 1000ms},
      {"5xx, spent", server, kTelegramSendAttempts, std::nullopt},
      {"broken connection", broken, 1, 500ms},
      {"rate limit", limited, 1, 300000ms},
      {"rate limit past the other errors' attempts", limited, kTelegramSendAttempts, 300000ms},
      {"rate limit, spent", limited, kTelegramRateLimitedAttempts, std::nullopt},
      {"forbidden", refused, 1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(telegram_retry_pause(row.error, row.attempt), row.pause);
  }
}

TEST_F(ImSendRetry, TwoBadGatewaysThenSuccessDeliverBothAnswersOnceAndApart) {
  fixture_.script("sendMessage", TelegramFault::of(FK::Html502));
  fixture_.script("sendMessage", TelegramFault::of(FK::Html502));
  const std::string first = "第一个回答";
  const std::string second = "第二个回答";
  auto delivered = final_chunk("s1", first);
  ASSERT_TRUE(delivered) << delivered.error().display();
  ASSERT_TRUE(final_chunk("s1", second));
  // Two refused tries of the first answer, its delivery, then the second answer on its own.
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{first, first, first, second}));
  for (const auto& s : states()) EXPECT_NE(s.second.value_or("").rfind(kTelegramDeliveryFailedPrefix, 0), 0u);
}

TEST_F(ImSendRetry, AnAnswerThatCannotBeDeliveredLeavesANoticeTheCardErrorAndNoText) {
  for (std::size_t i = 0; i < kTelegramSendAttempts; ++i)
    fixture_.script("sendMessage", TelegramFault::of(FK::Html502));
  auto failed = final_chunk("s1", "丢失的回答");
  ASSERT_FALSE(failed);
  auto texts = sent_texts();
  ASSERT_EQ(texts.size(), kTelegramSendAttempts + 1);
  EXPECT_EQ(texts.back(), kTelegramFailureNotice) << "the chat is told";
  auto seen = states();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, im::shared::ChannelState::Connected);
  ASSERT_TRUE(seen.back().second);
  EXPECT_EQ(seen.back().second->rfind(kTelegramDeliveryFailedPrefix, 0), 0u) << *seen.back().second;
  EXPECT_TRUE(run(connector_->telegram_reply_already_delivered("s1")))
      << "the turn's end does not try the same answer again";
  EXPECT_FALSE(run(connector_->telegram_finish_refused("s1"))) << "the notice stands for the answer";

  // The next turn starts clean: nothing of the lost text leads its answer.
  run_void(connector_->reset_telegram_draft("s1"));
  ASSERT_TRUE(final_chunk("s1", "下一个回答"));
  EXPECT_EQ(sent_texts().back(), "下一个回答");
  // Delivered again: the card no longer says the channel fails to send.
  seen = states();
  EXPECT_EQ(seen.back().first, im::shared::ChannelState::Connected);
  EXPECT_FALSE(seen.back().second) << *seen.back().second;
}

// Refused too, the notice leaves the chat with nothing of the turn: the stream has ended without its end,
// which the turn's end must not take for delivered.
TEST_F(ImSendRetry, AnAnswerAndItsNoticeBothRefusedLeaveTheStreamWithoutItsEnd) {
  for (std::size_t i = 0; i < 2 * kTelegramSendAttempts; ++i)
    fixture_.script("sendMessage", TelegramFault::of(FK::Html502));
  auto failed = final_chunk("s1", "丢失的回答");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().chat_told);
  EXPECT_TRUE(run(connector_->telegram_stream_ended("s1")));
  EXPECT_TRUE(run(connector_->telegram_finish_refused("s1")));
  run_void(connector_->forget_telegram_finished("s1"));
  EXPECT_FALSE(run(connector_->telegram_finish_refused("s1"))) << "the next turn starts from nothing";
}

// While the failure notice of a lost answer is on its way, the stream does not read as ended: a turn's end
// that waits for it finds it ended only once the notice's fate is known, and then ended without its end
// where the notice was not taken, never "ended" with the chat holding nothing.
using ImFailureTold = ImSendRetryTest;

TEST_F(ImFailureTold, ATelegramStreamReadsEndedOnlyOnceItsFailureNoticesFateIsKnown) {
  api_->clock = &clock_;
  for (std::size_t i = 0; i < 2 * kTelegramSendAttempts; ++i)
    fixture_.script("sendMessage", TelegramFault::of(FK::Html502));
  auto answer = std::async(std::launch::async, [&] { return final_chunk("s1", "丢失的回答"); });
  // The answer's tries, each refused, the pause between them on the chat's clock.
  for (std::size_t sent = 1; sent < kTelegramSendAttempts; ++sent) {
    ASSERT_TRUE(fixture_.wait_for_calls("sendMessage", sent, 30s));
    ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() >= 1; })) << "no pause after try " << sent;
    clock_.advance(30s);
  }
  // The notice's first try was refused and its retry waits: its fate is open.
  ASSERT_TRUE(fixture_.wait_for_calls("sendMessage", kTelegramSendAttempts + 1, 30s));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() >= 1; })) << "the notice did not wait";
  const bool ended = run(connector_->telegram_stream_ended("s1"));
  const bool refused = run(connector_->telegram_finish_refused("s1"));
  EXPECT_FALSE(ended && !refused) << "the stream read as ended while the notice was on its way";
  EXPECT_TRUE(run(connector_->telegram_reply_already_delivered("s1")))
      << "the turn's end would try the same answer again";
  while (answer.wait_for(10ms) != std::future_status::ready) clock_.advance(30s);
  auto failed = answer.get();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().chat_told);
  EXPECT_TRUE(run(connector_->telegram_stream_ended("s1")));
  EXPECT_TRUE(run(connector_->telegram_finish_refused("s1"))) << "the chat has nothing of the turn";
}

// A preview whose final edit and the answer sent in its place are both refused, the failure notice taken
// (the platform back as the notice goes): the notice stands for the answer, and the preview does not stand
// beside it as it streamed.
TEST_F(ImFailureTold, ATelegramNoticeInPlaceOfAPreviewsLostFinishTakesThePreviewAway) {
  im::shared::OutboundMessage preview = im::shared::outbound::AiCardChunk{"预览片段", false};
  ASSERT_TRUE(run(connector_->send(tarvo::runtime::events::ImReplyTarget{"s1", "5"}, std::move(preview))));
  ASSERT_EQ(fixture_.bodies("sendMessage").size(), 1u);  // the fixture's first message id is 1000
  for (std::size_t i = 0; i < kTelegramSendAttempts; ++i) {
    fixture_.script("editMessageText", TelegramFault::of(FK::ServerError));
    fixture_.script("sendMessage", TelegramFault::of(FK::ServerError));
  }
  clock_.advance(2s);
  auto failed = final_chunk("s1", "和完整回答");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chat_told);
  EXPECT_EQ(fixture_.chat_texts(5), (std::vector<std::string>{kTelegramFailureNotice}))
      << "not the notice alone in the chat";
  auto deleted = fixture_.bodies("deleteMessage");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["message_id"], 1000);
  EXPECT_FALSE(run(connector_->telegram_finish_refused("s1"))) << "the notice stands for the answer";
}

TEST_F(ImSendRetry, AFinalEditRefusedWithAServerErrorReplacesThePreview) {
  // A preview first (sent), then the final edit refused on every try: the answer goes as a new message
  // and the stale preview is deleted.
  im::shared::OutboundMessage preview = im::shared::outbound::AiCardChunk{"预览片段", false};
  ASSERT_TRUE(run(connector_->send(tarvo::runtime::events::ImReplyTarget{"s1", "5"}, std::move(preview))));
  ASSERT_EQ(fixture_.bodies("sendMessage").size(), 1u);  // the fixture's first message id is 1000
  for (std::size_t i = 0; i < kTelegramSendAttempts; ++i)
    fixture_.script("editMessageText", TelegramFault::of(FK::ServerError));
  clock_.advance(2s);
  ASSERT_TRUE(final_chunk("s1", "和完整回答"));  // chunks are deltas of the one answer
  EXPECT_EQ(fixture_.requests("editMessageText").size(), kTelegramSendAttempts);
  EXPECT_EQ(sent_texts().back(), "预览片段和完整回答");
  auto deleted = fixture_.bodies("deleteMessage");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["message_id"], 1000);
}

// A send the platform answered with 2xx is delivered, whatever the answer's body holds: it goes once, and
// the chat hears no failure after it. Only a failed send goes again.
using TelegramSentOnce = ImSendRetryTest;

TEST_F(TelegramSentOnce, ATwoHundredAnswerIsADeliveryWhateverItsBody) {
  struct Case {
    const char* what;
    FK answer;
    std::size_t sends;  // sendMessage calls for the one answer
  };
  const Case cases[] = {
      {"a Message without chat.type", FK::SentWithoutChatType, 1},
      {"ok without a result", FK::SentWithoutResult, 1},
      {"a body that is no JSON", FK::SentNotJson, 1},
      {"a failure (502) is sent again", FK::Html502, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string session = "s" + std::to_string(++n);
    struct Road {
      const char* what;
      std::function<im::shared::ConnectorResult<void>(const std::string&)> send;
    };
    const Road roads[] = {
        {"streamed answer", [&](const std::string& text) { return final_chunk(session, text); }},
        {"Markdown answer",
         [&](const std::string& text) {
           im::shared::OutboundMessage m = im::shared::outbound::Markdown{text};
           return run(connector_->send(tarvo::runtime::events::ImReplyTarget{session, "5"}, std::move(m)));
         }},
    };
    for (const Road& road : roads) {
      SCOPED_TRACE(road.what);
      const std::size_t before = sent_texts().size();
      const std::string answer = std::string("回答 ") + c.what + " " + road.what;
      fixture_.script("sendMessage", TelegramFault::of(c.answer));
      auto delivered = road.send(answer);
      ASSERT_TRUE(delivered) << delivered.error().display();
      auto texts = sent_texts();
      ASSERT_EQ(texts.size(), before + c.sends);
      for (std::size_t i = before; i < texts.size(); ++i) EXPECT_EQ(texts[i], answer);
      run_void(connector_->reset_telegram_draft(session));
    }
  }
  for (const auto& text : sent_texts()) EXPECT_NE(text, kTelegramFailureNotice);
  for (const auto& s : states()) EXPECT_NE(s.second.value_or("").rfind(kTelegramDeliveryFailedPrefix, 0), 0u);
}

TEST_F(TelegramSentOnce, ARefusalInATwoHundredAnswerIsStillAFailureAndADocumentGoesOnce) {
  // ok false says the platform did not take it, whatever the status.
  const auto strict =
      read_sent_message(envelope_answer(200, R"({"ok":false,"error_code":403,"description":"no"})"));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, TelegramApiErrorKind::Forbidden);
  const auto unreadable_error = read_sent_message(envelope_answer(502, "<html>bad gateway</html>"));
  ASSERT_FALSE(unreadable_error) << "an unreadable answer without a 2xx status is no delivery";
  const auto odd =
      read_sent_message(envelope_answer(200, R"({"ok":true,"result":{"message_id":7,"chat":{"id":5}}})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->message_id, 7);
  EXPECT_EQ(odd->chat.id, 5);

  // A document answered oddly is not replaced by a failure notice.
  const auto file = home() / "files" / "report.txt";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "report";
  fixture_.script("sendDocument", TelegramFault::of(FK::SentWithoutChatType));
  const std::size_t before = sent_texts().size();
  auto first = run(telegram_send_rendered_chunks(std::nullopt, api_, "见附件\n" + file.string(), 5,
                                                 [](const std::filesystem::path&) { return true; }));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(fixture_.bodies("sendDocument").size(), 1u);
  ASSERT_EQ(sent_texts().size(), before + 1) << "the answer, and no notice that the file failed";
}

// Quotes: an answer quotes the message of its turn; a quote the platform no longer finds is dropped and
// the same text goes once more without it, on every road a send takes.
using ImReplyQuote = ImSendRetryTest;

TEST_F(ImReplyQuote, AQuoteThePlatformRefusesIsDroppedAndTheTextSentOnce) {
  struct Case {
    const char* what;
    std::function<im::shared::OutboundMessage()> message;
    std::string shown;
  };
  const Case cases[] = {
      {"a Markdown answer",
       [] { return im::shared::OutboundMessage{im::shared::outbound::Markdown{"回答一"}}; }, "回答一"},
      {"a streamed answer's end",
       [] {
         return im::shared::OutboundMessage{im::shared::outbound::AiCardChunk{"回答二", true}};
       },
       "回答二"},
      {"a notice", [] { return im::shared::OutboundMessage{im::shared::outbound::Text{"通知"}}; }, "通知"},
      {"the failure marker", [] { return im::shared::OutboundMessage{im::shared::outbound::AiCardFail{}}; },
       kTelegramFailureNotice},
  };
  std::int64_t quoted = 70;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string session = "q" + std::to_string(++n);
    ++quoted;
    run_void(connector_->set_chat_route(session, TelegramChatRoute{quoted, 5, 5}));
    fixture_.forget_message(quoted);  // the user deleted it
    const std::size_t before = fixture_.bodies("sendMessage").size();
    auto sent = run(connector_->send(tarvo::runtime::events::ImReplyTarget{session, "5"}, c.message()));
    ASSERT_TRUE(sent) << sent.error().display();
    const auto bodies = fixture_.bodies("sendMessage");
    ASSERT_EQ(bodies.size(), before + 2) << "refused with the quote, then sent once without";
    EXPECT_EQ(bodies[before]["reply_to_message_id"], quoted);
    EXPECT_FALSE(bodies[before + 1].contains("reply_to_message_id"));
    EXPECT_EQ(bodies[before + 1]["text"], c.shown);
    const auto shown = fixture_.chat_texts(5);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), c.shown), 1);
    run_void(connector_->set_chat_route(session, TelegramChatRoute{std::nullopt, 0, 0}));
  }
  for (const auto& s : states()) EXPECT_NE(s.second.value_or("").rfind(kTelegramDeliveryFailedPrefix, 0), 0u);
}

TEST_F(ImReplyQuote, AnAnswerQuotesItsTurnsMessageAndANoticeTheChatsLatest) {
  const tarvo::runtime::events::ImReplyTarget target{"s1", "5"};
  // The turn answers message 500; message 501 came meanwhile (and was told the chat is busy).
  run_void(connector_->set_chat_route("s1", TelegramChatRoute{501, 5, 5}));
  run_void(connector_->set_turn_reply_target("s1", 500));
  ASSERT_TRUE(run(connector_->send(target, im::shared::outbound::Text{"忙"})));
  ASSERT_TRUE(run(connector_->send(target, im::shared::outbound::Markdown{"答"})));
  run_void(connector_->set_turn_reply_target("s1", std::nullopt));
  ASSERT_TRUE(run(connector_->send(target, im::shared::outbound::Markdown{"下一个"})));
  const auto bodies = fixture_.bodies("sendMessage");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["reply_to_message_id"], 501);
  EXPECT_EQ(bodies[1]["reply_to_message_id"], 500);
  EXPECT_EQ(bodies[2]["reply_to_message_id"], 501) << "with no turn, the chat's latest";
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
