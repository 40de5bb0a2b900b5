// The WhatsApp connector: its constant slots, the inbound queue, stop, and the reply state machine's
// timelines on a manual clock, read as the list of what reached the chat.
#include "connector/im/whatsapp/connector.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "../shared/im_test_support.h"
#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "connector/im/whatsapp/platform_id.h"
#include "recording_wa_client.h"
#include "support/log_capture.h"

namespace tarvo::connector::im::whatsapp_test {
namespace {

using namespace tarvo::connector::im::whatsapp;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Serves as both chat and sender in the default inbound reference, as in a private chat.
constexpr const char* kChat = "8613800000000@s.whatsapp.net";
// Expected lines are built from these prefixes. The trailing blank belongs to the recorded format,
// so an empty message is recorded as the bare prefix.
const std::string kSend = std::string("send ") + kChat + " ";
const std::string kEdit = std::string("edit ") + kChat + " ";
// The reactions name IN1, the user's own message, and not the placeholder that the connector
// sends.
const std::string kPending = std::string("react ⏳ ") + kChat + " IN1";
const std::string kDone = std::string("react ✅ ") + kChat + " IN1";
const std::string kFailed = std::string("react ❌ ") + kChat + " IN1";

// Joins a real connector to a recording client and a manual clock. Client and inbound reference
// are put into the connector's slots directly instead of through start, so the reply logic runs
// without a connection. The recorded lines are attempts in order, including those that were made
// to fail.
class ReplyTest : public connector::im_test::RuntimeHomeTest {
 protected:
  // The base set-up runs first. The client must be in its slot before a send, or the send fails as
  // not running, and without the inbound reference no reactions would be recorded.
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    connector_ =
        std::make_shared<whatsapp::WhatsappConnector>(fs_root() / "dl", WhatsAppStateReporter{}, clock_);
    set_client(client_);
    set_inbound("c1", WhatsAppInboundRef{kChat, kChat, "IN1", false});
  }
  std::filesystem::path fs_root() { return std::filesystem::temp_directory_path(); }
  // The lock is expected to be free between sends, so a held one fails the test at once instead of
  // blocking it. A null client stands for a channel that is not running.
  void set_client(std::shared_ptr<WaClient> client) {
    auto guard = connector_->client->mutex.try_lock();
    ASSERT_TRUE(guard);
    connector_->client->value = std::move(client);
  }
  // Assigning through the map's index replaces an earlier reference for the same session.
  void set_inbound(const std::string& id, WhatsAppInboundRef ref) {
    auto guard = connector_->last_inbound->lock.try_write();
    ASSERT_TRUE(guard);
    connector_->last_inbound->value[id] = std::move(ref);
  }
  // The session selects the reply state and the inbound reference, while the target chat stays
  // kChat whatever session is given.
  shared::ConnectorResult<void> send(shared::OutboundMessage message, std::string session = "c1") {
    return run(connector_->send(runtime::events::ImReplyTarget{std::move(session), kChat}, std::move(message)));
  }
  // A chunk carries only new text. The connector collects it, so A followed by B is shown as AB.
  shared::ConnectorResult<void> chunk(std::string text, bool final = false) {
    return send(shared::outbound::AiCardChunk{std::move(text), final});
  }
  // An entry exists while a reply is open, or after its final text could not be delivered. A reply
  // that ended properly leaves none.
  bool has_state(const std::string& session) {
    auto guard = connector_->reply_states->mutex.try_lock();
    return connector_->reply_states->value.count(session) > 0;
  }
  std::size_t count_edits() {
    std::size_t n = 0;
    // Searching backwards from position 0 matches only at the start of the line, so a message that
    // contains the word is not counted. The final edit is counted along with the intermediate
    // ones.
    for (const auto& line : client_->lines) n += line.rfind("edit ", 0) == 0;
    return n;
  }

  async::ManualClock clock_;
  std::shared_ptr<RecordingWaClient> client_ = std::make_shared<RecordingWaClient>();
  // Declared last and therefore destroyed first, before the client and the clock it was set up
  // with.
  std::shared_ptr<whatsapp::WhatsappConnector> connector_;
};

using WhatsappReplyMachine = ReplyTest;
using WhatsappConnector = ReplyTest;

TEST_F(WhatsappReplyMachine, ChunksWithinTwoSecondsGiveOneFinalEdit) {
  // The first chunk sends the reaction and the placeholder, and the interval to the first edit
  // starts here.
  ASSERT_TRUE(chunk("A"));
  clock_.advance(900ms);
  ASSERT_TRUE(chunk("B"));
  // C arrives 900 + 1099 = 1999 ms after the placeholder, just under two seconds, so B and C are
  // collected without an edit.
  clock_.advance(1099ms);
  ASSERT_TRUE(chunk("C"));
  // The closing chunk has no text of its own. It brings out everything collected so far in one
  // edit.
  ASSERT_TRUE(chunk("", true));
  EXPECT_EQ(client_->lines, (Lines{kPending, kSend + kPlaceholderText, kEdit + "m1 ABC", kDone}));
  EXPECT_FALSE(has_state("c1"));
}

TEST_F(WhatsappReplyMachine, ChunksThreeSecondsApartEditAsTheyCome) {
  ASSERT_TRUE(chunk("A"));
  clock_.advance(3s);
  ASSERT_TRUE(chunk("B"));
  clock_.advance(3s);
  ASSERT_TRUE(chunk("C"));
  ASSERT_TRUE(chunk("", true));
  // The last edit repeats ABC although nothing was added, because the final edit is made even when
  // the shown text is already complete.
  EXPECT_EQ(client_->lines, (Lines{kPending, kSend + kPlaceholderText, kEdit + "m1 AB", kEdit + "m1 ABC",
                                   kEdit + "m1 ABC", kDone}));
}

TEST_F(WhatsappReplyMachine, IntermediateEditsStopAfterFiveAtAnyRate) {
  ASSERT_TRUE(chunk("0"));
  // The chunks are spaced widely enough for an edit each time, so only the cap can hold edits
  // back. The first five rounds use it up, which leaves 012345 on display while later digits are
  // still collected.
  for (int i = 1; i <= 20; ++i) {
    clock_.advance(3s);
    ASSERT_TRUE(chunk(std::to_string(i % 10)));
  }
  EXPECT_EQ(count_edits(), 5u);  // chunks 2 to 6
  EXPECT_EQ(client_->lines.back(), kEdit + "m1 012345");
  // The final edit is not subject to the cap. It is the sixth and shows all 21 digits.
  ASSERT_TRUE(chunk("", true));
  EXPECT_EQ(count_edits(), 6u);
  EXPECT_EQ(client_->lines.back(), kDone);
  EXPECT_EQ(client_->lines[client_->lines.size() - 2], kEdit + "m1 012345678901234567890");
}

TEST_F(WhatsappReplyMachine, EditIntervalCountsWholeSeconds) {
  ASSERT_TRUE(chunk("A"));
  // 1999 ms is one whole second, which is below the limit of two. One more millisecond makes it
  // two, and the next chunk brings out B and C together.
  clock_.advance(1999ms);
  ASSERT_TRUE(chunk("B"));
  EXPECT_EQ(count_edits(), 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(chunk("C"));
  EXPECT_EQ(client_->lines.back(), kEdit + "m1 ABC");
}

TEST_F(WhatsappReplyMachine, SingleFinalIsOneMessageWithoutReaction) {
  // A final chunk with no open reply needs no placeholder, so it goes out as an ordinary message
  // and leaves nothing behind. The next call therefore starts from nothing too.
  ASSERT_TRUE(chunk("whole answer", true));
  ASSERT_TRUE(chunk("", true));  // no entry and no placeholder: an empty text goes out
  EXPECT_EQ(client_->lines, (Lines{kSend + "whole answer", kSend}));
}

TEST_F(WhatsappReplyMachine, FailedFinalEditFallsBackToANewMessage) {
  ASSERT_TRUE(chunk("A"));
  // Queued after the placeholder went out, so it strikes the final edit.
  client_->edit_failures.push_back(Error("edit window over"));
  testing::ProcessLog log;
  ASSERT_TRUE(chunk("B", true));
  // The failed edit is recorded as well. The new message carries the whole text AB and not just
  // the last chunk, and the reply still ends with the mark for success.
  EXPECT_EQ(client_->lines,
            (Lines{kPending, kSend + kPlaceholderText, kEdit + "m1 AB", kSend + "AB", kDone}));
  EXPECT_EQ(
      log.messages_with("[whatsapp] edit_final failed, falling back to send_text: fatal: edit window over")
          .size(),
      1u);
}

TEST_F(WhatsappReplyMachine, FailureMarker) {
  struct Case {
    const char* what;
    bool placeholder;
    Lines after_fail;
  };
  // An existing placeholder is edited into the failure text and the reaction changes to the failed
  // mark. With no placeholder a separate message with its own wording is sent, and no reaction is
  // made although an inbound reference exists.
  const Case cases[] = {
      {"after a placeholder",
       true,
       {kPending, kSend + kPlaceholderText, kEdit + "m1 " + kFailEditText, kFailed}},
      {"without a placeholder", false, {kSend + kFailMessageText}},
  };
  for (const auto& c : cases) {
    // Both rows use the same client, so the record starts empty for each.
    client_->lines.clear();
    if (c.placeholder) {
      ASSERT_TRUE(chunk("A"));
    }
    ASSERT_TRUE(send(shared::outbound::AiCardFail{}));
    EXPECT_EQ(client_->lines, c.after_fail) << c.what;
    EXPECT_FALSE(has_state("c1")) << c.what;
    client_->sent = 0;
  }
}

TEST_F(WhatsappReplyMachine, FailureAfterADeliveredFinalIsANewMessage) {
  ASSERT_TRUE(chunk("A"));
  // The delivered final removes the reply's entry. The failure then finds no placeholder to edit,
  // and the answer already shown is not overwritten.
  ASSERT_TRUE(chunk("", true));
  client_->lines.clear();
  ASSERT_TRUE(send(shared::outbound::AiCardFail{}));
  EXPECT_EQ(client_->lines, (Lines{kSend + kFailMessageText}));
}

TEST_F(WhatsappReplyMachine, FinalizedReplyIsNeverSentTwice) {
  // The final text itself fails to go out, so the reply is finished but undelivered.
  client_->send_failures.push_back(Error("connection reset"));
  auto failed = chunk("answer", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, shared::ConnectorError::Kind::Transient);
  // The entry has to stay after the failure. Without it the final chunk below would look like the
  // start of a new reply and go out as a second answer.
  ASSERT_TRUE(has_state("c1"));
  // Dropped chunks still report success, so the caller sees no error for text that was not sent.
  ASSERT_TRUE(chunk("late"));
  ASSERT_TRUE(chunk("again", true));
  EXPECT_EQ(client_->lines, (Lines{kSend + "answer"}));  // later chunks dropped
  // The failure marker is the one call here that still gets through. It goes out as a new message,
  // since no placeholder exists, and it closes the entry.
  ASSERT_TRUE(send(shared::outbound::AiCardFail{}));
  EXPECT_EQ(client_->lines.back(), kSend + kFailMessageText);
  EXPECT_FALSE(has_state("c1"));
}

// A chat that refuses the account (the service's forbidden answer): an answer is replaced by the failure
// message once; taken, the chat was told, refused too, the chat refuses the account. Either way the reply is
// over, so the conversation's next answer goes out whole; a refused notice is not replaced.
TEST_F(WhatsappReplyMachine, AChatThatRefusesTheAccountEndsTheReply) {
  const Error forbidden("forbidden: this chat does not accept messages from the account (403)");
  struct Case {
    const char* what;
    shared::OutboundMessage message;
    int refused_sends;  // of the answer and then of the failure message
    Lines lines;
    bool told;
  };
  // With one refusal the failure message gets through and the chat was told; with two, both sends
  // fail and the chat refuses the account. The notice gets no replacement, so a single refusal
  // already means that the chat refuses.
  const std::vector<Case> cases = {
      {"an answer, the failure message taken",
       shared::outbound::Markdown{"A"},
       1,
       {kSend + "A", kSend + kFailMessageText},
       true},
      {"an answer, the failure message refused",
       shared::outbound::Markdown{"A"},
       2,
       {kSend + "A", kSend + kFailMessageText},
       false},
      {"a final chunk",
       shared::outbound::AiCardChunk{"A", true},
       2,
       {kSend + "A", kSend + kFailMessageText},
       false},
      {"a notice", shared::outbound::Text{"N"}, 1, {kSend + "N"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_->lines.clear();
    // One queued failure is used up per send. The number matches the refused sends of the row, so
    // none is left over to strike the later chunk.
    for (int i = 0; i < c.refused_sends; ++i) client_->send_failures.push_back(forbidden);
    auto failed = send(c.message);
    ASSERT_FALSE(failed);
    // In these rows exactly one of the two flags is set.
    EXPECT_EQ(failed.error().chat_told, c.told);
    EXPECT_EQ(failed.error().chat_refuses, !c.told);
    EXPECT_EQ(client_->lines, c.lines);
    EXPECT_FALSE(has_state("c1"));
    client_->lines.clear();
    // A single message without reaction or edit shows that the refused reply left no entry behind.
    ASSERT_TRUE(chunk("next", true));
    EXPECT_EQ(client_->lines, (Lines{kSend + "next"}));
  }
  // A failure that is not the chat's refusal stays the send's own: nothing goes in its place.
  client_->lines.clear();
  client_->send_failures.push_back(Error("connection reset"));
  auto failed = send(shared::outbound::Markdown{"A"});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().chat_told || failed.error().chat_refuses);
  EXPECT_EQ(client_->lines, (Lines{kSend + "A"}));
}

TEST_F(WhatsappReplyMachine, FailedPlaceholderIsRetriedWithTheReaction) {
  // The reaction goes out before the placeholder, so it is already recorded when the placeholder's
  // send fails.
  client_->send_failures.push_back(Error("network down"));
  ASSERT_FALSE(chunk("A"));
  // The chunk that failed still had its text stored. This one repeats reaction and placeholder,
  // and the final edit shows AB, not just B.
  ASSERT_TRUE(chunk("B"));
  EXPECT_EQ(client_->lines, (Lines{kPending, kSend + kPlaceholderText, kPending, kSend + kPlaceholderText}));
  ASSERT_TRUE(chunk("", true));
  EXPECT_EQ(client_->lines.at(4), kEdit + "m1 AB");
}

TEST_F(WhatsappReplyMachine, ReactionsFollowTheInboundReference) {
  // In a group the chat and the author of the message differ, so the reaction must also name the
  // author, recorded after "by".
  set_inbound("group", WhatsAppInboundRef{"120363@g.us", "555@s.whatsapp.net", "G1", true});
  ASSERT_TRUE(chunk("A", false));
  ASSERT_TRUE(
      run(connector_->send(runtime::events::ImReplyTarget{"group", "120363@g.us"}, shared::outbound::AiCardChunk{"x", false})));
  // This session has no inbound reference. The placeholder still goes out, just without a
  // reaction.
  ASSERT_TRUE(run(connector_->send(runtime::events::ImReplyTarget{"none", kChat}, shared::outbound::AiCardChunk{"y", false})));
  EXPECT_EQ(client_->lines,
            (Lines{kPending, kSend + kPlaceholderText, "react ⏳ 120363@g.us G1 by 555@s.whatsapp.net",
                   "send 120363@g.us " + std::string(kPlaceholderText), kSend + kPlaceholderText}));
  client_->fail_reactions = true;  // best effort: the reply goes on
  ASSERT_TRUE(chunk("", true));
  // The attempted reaction is recorded last even though it fails, so the edit is the line before
  // it.
  EXPECT_EQ(client_->lines.at(client_->lines.size() - 2), kEdit + "m1 A");
}

TEST_F(WhatsappReplyMachine, TextAndMarkdownGoOutAtOnce) {
  // Plain text goes out exactly as given, asterisks included. Markdown is converted to the chat's
  // own marks: the heading sign is dropped and double asterisks become single ones.
  ASSERT_TRUE(send(shared::outbound::Text{"**plain**"}));
  ASSERT_TRUE(send(shared::outbound::Markdown{"# Head\n**bold**"}));
  EXPECT_EQ(client_->lines, (Lines{kSend + "**plain**", kSend + "Head\n*bold*"}));
  // An address that cannot be parsed is fatal and not transient, since sending again could not
  // succeed.
  auto bad = run(connector_->send(runtime::events::ImReplyTarget{"c1", "not-a-jid"}, shared::outbound::Text{"x"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, shared::ConnectorError::Kind::Fatal);
}

// A message's commit runs once the service answered that it took the message, never earlier: not when it
// refused it, found no connection, or the connection ended before its answer came (the message stays in
// flight, to be sent again or told at the next start). A channel without a client commits nothing.
TEST_F(WhatsappReplyMachine, ACommitRunsOnlyOnceTheServiceAnsweredThatItTookTheMessage) {
  struct Case {
    const char* what;
    shared::OutboundMessage message;
    std::optional<Error> failure;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"a notice taken", shared::outbound::Text{"N"}, std::nullopt, true},
      {"an answer taken", shared::outbound::Markdown{"A"}, std::nullopt, true},
      {"a notice refused by the service", shared::outbound::Text{"N"}, Error("rate limit reached"), false},
      {"a notice whose connection ended before the answer", shared::outbound::Text{"N"}, Error("connection closed"),
       false},
      {"a notice that found no connection", shared::outbound::Text{"N"},
       Error("not logged in: no connection to the service"), false},
      {"a final chunk", shared::outbound::AiCardChunk{"A", true}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_->lines.clear();
    if (c.failure) client_->send_failures.push_back(*c.failure);
    int calls = 0;
    std::size_t sends_at_commit = 0;
    // The callback holds references to locals of this round, which is sound because run returns
    // only after the send has finished. It notes how many lines were recorded at that moment, so a
    // commit made before the client was called would show 0.
    shared::ImConnector::SendCommit commit = [&]() -> async::Task<void> {
      ++calls;
      sends_at_commit = client_->lines.size();
      co_return;
    };
    auto sent = run(connector_->send_with_commit(runtime::events::ImReplyTarget{"c1", kChat}, c.message, commit));
    EXPECT_EQ(static_cast<bool>(sent), !c.failure);
    // A commit runs once per accepted message, not once per call made to the client.
    EXPECT_EQ(calls, c.committed ? 1 : 0);
    if (c.committed) {
      EXPECT_GE(sends_at_commit, 1u) << "committed before the service took the send";
    }
  }
  // With the client gone there is nobody to accept the message, so the commit must stay unused and
  // the send must report failure.
  set_client(nullptr);
  bool committed = false;
  shared::ImConnector::SendCommit commit = [&]() -> async::Task<void> {
    committed = true;
    co_return;
  };
  EXPECT_FALSE(run(connector_->send_with_commit(runtime::events::ImReplyTarget{"c1", kChat},
                                                shared::outbound::Text{"N"}, commit)));
  EXPECT_FALSE(committed) << "committed a notice that could not go";
}

TEST_F(WhatsappReplyMachine, NoClientIsTransientForEveryVariant) {
  set_client(nullptr);
  // One message of each variant, because they take different paths through the reply logic and
  // must all end in the same transient error.
  const shared::OutboundMessage messages[] = {shared::outbound::Text{"a"}, shared::outbound::Markdown{"b"},
                                      shared::outbound::AiCardChunk{"c", false}, shared::outbound::AiCardFail{}};
  for (const auto& message : messages) {
    auto sent = send(message);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), shared::ConnectorError::transient(kNotRunningText));
  }
  // The chunk must not open a reply when there is no client, or its text would turn up in a later
  // answer of the same session.
  EXPECT_FALSE(has_state("c1"));
}

TEST_F(WhatsappConnector, ConstantSlots) {
  EXPECT_EQ(connector_->platform(), connector::im::whatsapp::kWhatsappPlatform);
  EXPECT_EQ(connector_->capabilities(),
            (shared::ImConnectorCapabilities{.streams_by_editing = true,
                                             .receives_files = true,
                                             .private_chats = true,
                                             .sign_in = shared::ImSignIn::AccountQrCode}));
  // Both registration calls are refused, and their texts name the pairing calls that take their
  // place. The texts are compared in full.
  auto begin = run(connector_->begin_registration());
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().display(),
            "not supported: whatsapp::begin_registration — manager 走 start_pairing_session(paths)");
  auto poll = run(connector_->poll_registration("x"));
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().display(),
            "not supported: whatsapp::poll_registration — manager 走 poll_pairing_state()");
}

TEST_F(WhatsappConnector, SecondStartReplacesTheInboundQueue) {
  // Started twice with no stop in between, which must leave the newer queue as the one in use.
  auto first = run_boxed(connector_->start({}));
  auto second = run_boxed(connector_->start({}));
  ASSERT_TRUE(first && second);
  // The old queue reports its end at once instead of waiting for a message that could no longer
  // arrive.
  EXPECT_EQ(run(first->next()), std::nullopt);  // its sender was dropped
  // The sender is copied out inside the lambda so that the lock is released before the message is
  // sent.
  auto sender = [&] {
    auto guard = connector_->inbound_sender->mutex.try_lock();
    return *connector_->inbound_sender->value;
  }();
  shared::ImInboundMessage message;
  message.message_id = "w1";
  ASSERT_TRUE(run(sender.send(message)));
  auto got = run(second->next());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message_id, "w1");
}

TEST_F(WhatsappConnector, StopClearsTheLiveObjectsAndKeepsThePairing) {
  // Opens a reply, so that stop has an entry to clear.
  ASSERT_TRUE(chunk("A"));
  {
    // The inner block releases the lock before stop runs.
    auto guard = connector_->pairing_state->mutex.try_lock();
    connector_->pairing_state->value = pairing::Paired{"1@s.whatsapp.net", "Me"};
  }
  testing::ProcessLog log;
  ASSERT_TRUE(run(connector_->stop()));
  EXPECT_TRUE(log.messages_with("bot task aborted").empty());  // no run task was kept
  EXPECT_FALSE(has_state("c1"));
  // The inbound reference goes as well, so a reply after a restart cannot react to a message from
  // before it.
  EXPECT_EQ(run(connector_->inbound_ref("c1")), std::nullopt);
  EXPECT_FALSE(send(shared::outbound::Text{"x"}));  // no client any more
  // The pairing describes the account and not the running connection, so it must outlast the stop.
  auto guard = connector_->pairing_state->mutex.try_lock();
  EXPECT_TRUE(std::holds_alternative<pairing::Paired>(connector_->pairing_state->value));
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp_test
