// The Telegram turn runner on the run road with a scripted turn, a real Telegram connector and the
// loopback Bot API: one turn per session with the busy notice for the second message, typing repeated
// every 4 s on a manual clock and none after the stop, the answer suppressed for 90 s after a streamed
// reply, the failure marker, the early failure as the Chinese failure notice, and the read policy deciding
// which files of a reply are uploaded.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "connector/im/telegram/connector.h"
#include "support/im/telegram_bot_fixture.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/telegram/telegram_turn_part.h"
#include "web_api/channels/telegram/telegram_turn.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace fs = std::filesystem;
namespace tg = connector::im::telegram;
using runs_test::RunsHarness;
using namespace std::chrono_literals;

class TelegramTurnRunner : public tarvo::testing::FreshHomeTest {
 protected:
  std::shared_ptr<tg::TelegramConnector> make_connector(RunsHarness& h) {
    auto api = tg::build_telegram_api_client(fixture_.token(), fixture_.base_url());
    EXPECT_TRUE(api);
    tg::TelegramConnectorParts parts;
    parts.bot_id = "42";
    parts.api = *api;
    parts.channels_root = h.home() / "channels";
    parts.reporter = [](connector::im::shared::ChannelState, std::optional<std::string>) {};
    parts.pairings = tg::PairingStore(clock_);
    parts.clock = &clock_;
    auto c = std::make_shared<tg::TelegramConnector>(std::move(parts));
    c->set_attachment_policy(telegram_attachment_policy(h.api()));
    apis_.emplace_back(*api, api->use_count());
    connectors_.emplace_back(&h, c);
    return c;
  }
  // The typing indicator of each turn ends on the server's threads a moment after the turn, holding the
  // connector's API client till then. Declared after the harness, this stops each connector before the
  // harness's runtime stops, as the channel's stop does: the stop ends and awaits every indicator, so none
  // is left for the runtime to stop under (its frames would be reported as leaked).
  struct TypingEnds {
    TelegramTurnRunner* test;
    ~TypingEnds() {
      for (const auto& [h, c] : test->connectors_)
        (void)h->server().run([](std::shared_ptr<tg::TelegramConnector> con) -> async::Task<bool> {
          co_return static_cast<bool>(co_await con->stop());
        }(c));
      for (const auto& [api, holders] : test->apis_)
        EXPECT_TRUE(tarvo::test::wait_until([&] { return api.use_count() <= holders; }))
            << "a typing indicator outlived the connector's stop";
    }
  };
  TelegramTurnInputs inputs(RunsHarness& h, std::shared_ptr<tg::TelegramConnector> c, std::string chat = "5",
                            std::string session = "c1") {
    return TelegramTurnInputs{session, chat, "Ann", "hi", {}, h.api(), std::move(c)};
  }
  void run_turn(RunsHarness& h, TelegramTurnInputs in) {
    (void)h.server().run([](TelegramTurnInputs i) -> async::Task<bool> {
      co_await run_telegram_turn(std::move(i));
      co_return true;
    }(std::move(in)));
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& b : fixture_.bodies("sendMessage")) out.push_back(b.value("text", ""));
    return out;
  }
  void answer(RunsHarness& h, const std::string& text, const std::string& session = "c1") {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results[session] = text;
  }

  async::ManualClock clock_;
  tarvo::test::TelegramBotFixture fixture_;
  // Each connector's API client and how many held it once the connector was made.
  std::vector<std::pair<std::shared_ptr<tg::TelegramApi>, long>> apis_;
  std::vector<std::pair<RunsHarness*, std::shared_ptr<tg::TelegramConnector>>> connectors_;
};

TEST_F(TelegramTurnRunner, SecondMessageOfABusySessionGetsTheNoticeOnly) {
  RunsHarness h;
  TypingEnds typing_ends{this};
  h.make_conversation("c1");
  auto c = make_connector(h);
  answer(h, "first answer");
  auto gate = h.turns().hold("c1");
  std::thread first([&] { run_turn(h, inputs(h, c)); });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  run_turn(h, inputs(h, c));
  EXPECT_EQ(texts(), (std::vector<std::string>{kTelegramBusyNotice}));
  h.turns().release("c1");
  first.join();
  EXPECT_EQ(texts(), (std::vector<std::string>{kTelegramBusyNotice, "first answer"}));
  EXPECT_EQ(h.turns().count(), 1u);
  const auto request = h.turns().requests().at(0);
  EXPECT_EQ(request.channel_hint, runtime::pending::kImChannelHint);
  // Free again: the next message is a turn of its own.
  run_turn(h, inputs(h, c));
  EXPECT_EQ(h.turns().count(), 2u);
}

TEST_F(TelegramTurnRunner, TypingAtOnceThenEveryFourSecondsUntilTheStop) {
  RunsHarness h;
  TypingEnds typing_ends{this};
  h.make_conversation("c1");
  auto c = make_connector(h);
  answer(h, "done");
  auto gate = h.turns().hold("c1");
  std::thread turn([&] { run_turn(h, inputs(h, c)); });
  ASSERT_TRUE(fixture_.wait_for_calls("sendChatAction", 1, 30s));
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() == 1; }));
    clock_.advance(4s);
    ASSERT_TRUE(fixture_.wait_for_calls("sendChatAction", n, 30s));
  }
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() == 1; }));
  h.turns().release("c1");
  turn.join();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() == 0; }));
  clock_.advance(8s);
  EXPECT_EQ(fixture_.requests("sendChatAction").size(), 3u);
  for (auto& b : fixture_.bodies("sendChatAction")) EXPECT_EQ(b["action"], "typing");
  EXPECT_EQ(texts(), (std::vector<std::string>{"done"}));
}

TEST_F(TelegramTurnRunner, ChatIdThatIsNoNumberOnlySkipsTyping) {
  RunsHarness h;
  TypingEnds typing_ends{this};
  h.make_conversation("c1");
  auto c = make_connector(h);
  // The reply goes by the session's route when the chat id is no number.
  (void)h.server().run([](std::shared_ptr<tg::TelegramConnector> con) -> async::Task<bool> {
    co_await con->set_chat_route("c1", tg::TelegramChatRoute{std::nullopt, 5, 5});
    co_return true;
  }(c));
  answer(h, "answer");
  for (std::string bad : {"abc", "", "9223372036854775808"}) {
    run_turn(h, inputs(h, c, bad));
  }
  EXPECT_TRUE(fixture_.requests("sendChatAction").empty());
  EXPECT_EQ(h.turns().count(), 3u);
  EXPECT_EQ(texts(), (std::vector<std::string>{"answer", "answer", "answer"}));
}

TEST_F(TelegramTurnRunner, StreamedAnswerIsNotSentAgainForNinetySeconds) {
  RunsHarness h;
  TypingEnds typing_ends{this};
  h.make_conversation("c1");
  auto c = make_connector(h);
  answer(h, "streamed answer");
  struct Case {
    std::chrono::seconds age;
    bool sent;
  };
  auto finish_draft = [&] {
    (void)h.server().run([](std::shared_ptr<tg::TelegramConnector> con) -> async::Task<bool> {
      co_await con->finish_telegram_draft("c1");
      co_return true;
    }(c));
  };
  // The connector finished the turn's stream while the turn ran (its run held until then).
  for (const Case& row : {Case{90s, false}, Case{91s, true}}) {
    h.turns().hold("c1");
    const auto before = texts().size();
    const auto seen = h.turns().count();
    std::thread turn([&] { run_turn(h, inputs(h, c, "-100")); });
    ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == seen + 1; }));
    finish_draft();
    clock_.advance(row.age);
    h.turns().release("c1");
    turn.join();
    EXPECT_EQ(texts().size(), before + (row.sent ? 1 : 0)) << row.age.count();
  }
  // Finished before the turn began (an earlier turn's, or the notice of a lost one): this turn's answer
  // streamed nothing, and is sent.
  finish_draft();
  {
    const auto before = texts().size();
    run_turn(h, inputs(h, c, "-100"));
    EXPECT_EQ(texts().size(), before + 1) << "an earlier turn's finished stream was taken for this answer";
  }
  // Blank answers send nothing at all.
  answer(h, " \n\t ");
  const auto before = texts().size();
  run_turn(h, inputs(h, c, "-100"));
  EXPECT_EQ(texts().size(), before);
}

TEST_F(TelegramTurnRunner, FailuresReachTheChat) {
  RunsHarness h;
  TypingEnds typing_ends{this};
  h.make_conversation("c1");
  auto c = make_connector(h);
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().failures["c1"] = "model unavailable";
  }
  run_turn(h, inputs(h, c));
  EXPECT_EQ(texts().back(), tg::kTelegramFailureNotice);
  // A turn that cannot start reads the failure notice in Chinese, whatever the error's own text; that text
  // goes to the log only.
  for (const char* early : {"未登录", "failed to activate user-scoped storage"}) {
    h.make_conversation("c2");
    {
      std::lock_guard lock(h.turns().mutex);
      h.turns().build_failure = early;
    }
    run_turn(h, inputs(h, c, "5", "c2"));
    EXPECT_EQ(texts().back(), kImTurnFailedNotice) << early;
  }
  EXPECT_EQ(h.turns().count(), 1u);  // the early failures started no turn
  // Both paths freed the session and stopped the typing.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() == 0; }));
}

TEST_F(TelegramTurnRunner, OnlyFilesTheReadPolicyAllowsAreUploaded) {
  RunsHarness h;
  TypingEnds typing_ends{this};
  h.make_conversation("c1");
  auto c = make_connector(h);
  const fs::path workspace = h.home() / "defaultFolder";
  fs::create_directories(workspace);
  std::ofstream(workspace / "report.txt") << "report";
  const fs::path key = home() / ".ssh" / "id_rsa";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "secret";
  answer(h, "Results:\n" + (workspace / "report.txt").string() + "\n" + key.string() + "\n/etc/passwd\n[k](" +
                key.string() + ")");
  run_turn(h, inputs(h, c));
  auto documents = fixture_.bodies("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]["document"], "report.txt");
  const std::string sent = texts().at(0);
  EXPECT_NE(sent.find(key.string()), std::string::npos);
  EXPECT_NE(sent.find("/etc/passwd"), std::string::npos);
  EXPECT_EQ(sent.find((workspace / "report.txt").string()), std::string::npos);
}

// What a start reads of a Telegram item on file, whether the ledger wrote it or the version before it did
// (its preview as {"messageId"}, null once finished; its answer beside it): the preview to finish in place
// (only by an id Telegram returned, and only for the message it was for), whether the outcome is in the chat
// already, and the answer the preview is finished with.
TEST(TelegramPreviewOnFile, TheLedgerAndAnEarlierVersionsNotesSettleAlike) {
  using nlohmann::json;
  auto record = [](const char* kind, const char* state, const char* id, const char* text) {
    return json{{"kind", kind}, {"key", ""}, {"id", id}, {"state", state}, {"text", text}};
  };
  auto owned_by = [](json noted, const char* item) {
    noted[kImLeftoverOwnerKey] = item;
    return noted;
  };
  using Notes = std::vector<std::pair<std::string, json>>;
  struct Row {
    const char* what;
    Notes notes;
    std::optional<std::int64_t> preview;  // for item "a"
    bool finished;
    std::optional<std::string> answer;
  };
  const json preview = record("placeholder", "taken", "1007", "p");
  const std::vector<Row> rows = {
      {"ledger: preview open, its id never came", {{"imDelivery.placeholder", record("placeholder", "open", "", "p")}},
       std::nullopt, false, std::nullopt},
      {"ledger: preview taken", {{"imDelivery.placeholder", preview}}, 1007, false, std::nullopt},
      {"ledger: another message's preview", {{"imDelivery.placeholder", owned_by(preview, "b")}}, std::nullopt,
       false, std::nullopt},
      {"ledger: finish open",
       {{"imDelivery.placeholder", preview}, {"imDelivery.finish", record("finish", "open", "1007", "the answer")}},
       1007, false, "the answer"},
      {"ledger: finish refused",
       {{"imDelivery.placeholder", preview}, {"imDelivery.finish", record("finish", "refused", "1007", "the answer")}},
       1007, false, "the answer"},
      {"ledger: finish taken",
       {{"imDelivery.placeholder", preview}, {"imDelivery.finish", record("finish", "taken", "1007", "the answer")}},
       1007, true, "the answer"},
      {"ledger: the answer as a text of its own, taken", {{"imDelivery.text", record("text", "taken", "", "t")}},
       std::nullopt, true, std::nullopt},
      {"ledger: the failure notice, open", {{"imDelivery.notice", record("notice", "open", "", "n")}}, std::nullopt,
       false, std::nullopt},
      {"earlier version: preview noted", {{"telegramPreview", json{{"messageId", 1009}}}}, 1009, false,
       std::nullopt},
      {"earlier version: preview and its answer noted",
       {{"telegramPreview", json{{"messageId", 1009}}}, {kImStreamedAnswerKey, json{{"text", "the old answer"}}}},
       1009, false, "the old answer"},
      {"earlier version: preview finished", {{"telegramPreview", json(nullptr)}}, std::nullopt, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json noted = json::object();
    for (const auto& [key, value] : row.notes) noted[key] = value;
    // As the start's restore reads it: an earlier version's notes put on the records.
    ImOldNotesUpgrade upgrade = im_ledger_from_old_notes(noted);
    telegram_old_notes(noted, upgrade);
    const std::optional<json> metadata = with_old_notes_upgraded(noted, upgrade);
    for (const char* old : {"telegramPreview", kImStreamedAnswerKey})
      EXPECT_FALSE(metadata->contains(old)) << old << " is still read";
    EXPECT_EQ(telegram_preview_of(metadata, "a"), row.preview);
    EXPECT_EQ(telegram_preview_finished(metadata), row.finished);
    const auto answer = noted_streamed_answer(metadata, "a");
    EXPECT_EQ(answer ? std::optional<std::string>(answer->text) : std::nullopt, row.answer);
  }
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
