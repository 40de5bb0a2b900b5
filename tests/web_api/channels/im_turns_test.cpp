// The IM road through the run road, with a recording connector over the real pending queue, run registry
// and run book: a message runs at once or waits with the busy notice, a second turn of a running session is
// refused, a failed turn sends the failure marker and frees the session, a blank answer sends nothing, a
// drained IM item runs on its platform's connector, and a group member cannot answer for another's turn.
#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/wechat/connector.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/whatsapp/platform_id.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/run_registry.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "support/im/feishu_fixture.h"
#include "support/im/ilink_fixture.h"
#include "support/im/recording_connector.h"
#include "support/wait.h"
#include "support/test_home.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/feishu/feishu_inbound.h"
#include "web_api/channels/im_enqueued.h"
#include "web_api/channels/im_not_queued.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

using runs_test::RunsHarness;
namespace im = connector::im;

class ImTurns : public tarvo::testing::FreshHomeTest {};
using ImQueueDispatch = ImTurns;
using ImTurnRunner = ImTurns;
using ImPendingAnswer = ImTurns;
using ChannelHydrate = ImTurns;
using ImChatTexts = ImTurns;
using ImDeliveryLedger = ImTurns;

ImInboundTurn inbound(RunsHarness& h, std::shared_ptr<tarvo::test::RecordingConnector> connector,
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

// Runs a task without a value to its end on the server's runtime.
void run_to_end(RunsHarness& h, async::Task<void> task) {
  (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// The text of a sent text or Markdown message; empty for any other.
std::string text_of_sent(const im::shared::OutboundMessage& message) {
  if (const auto* t = std::get_if<im::shared::outbound::Text>(&message)) return t->text;
  if (const auto* m = std::get_if<im::shared::outbound::Markdown>(&message)) return m->text;
  return "";
}

std::size_t running_sessions(RunsHarness& h) {
  auto running = channel_slots(*h.api()).running_im_turns;
  return h.server().run([](std::shared_ptr<RunningImTurns> r) -> async::Task<std::size_t> {
    auto guard = co_await r->mutex.lock();
    co_return r->sessions.size();
  }(running));
}

TEST_F(ImQueueDispatch, ItemCarriesTheChatsOriginBindingAndMessageId) {
  RunsHarness h;
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(connector::im::feishu::kFeishuPlatform);
  struct Case {
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> client_message_id;
  };
  const Case cases[] = {
      {nlohmann::json{{"source", {{"messageId", "m-1"}}}}, "m-1"},
      {nlohmann::json{{"source", {{"messageId", 7}}}}, std::nullopt},
      {nlohmann::json{{"other", 1}}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ImInboundTurn turn = inbound(h, connector, "c1", "hi");
    turn.message_metadata = c.metadata;
    runtime::events::PendingItem item = im_pending_item(turn);
    EXPECT_EQ(item.client_message_id, c.client_message_id);
    EXPECT_EQ(item.message_metadata, c.metadata);
    EXPECT_EQ(item.id.rfind("im-run-", 0), 0u);
    EXPECT_EQ(item.id.size(), 7u + 36u);
    EXPECT_EQ(item.source, runtime::events::PendingSource::im(connector::im::feishu::kFeishuPlatform));
    const auto& origin = std::get<runtime::events::turn_origin::Im>(item.origin);
    EXPECT_EQ(origin.external_conversation_key, "chat-c1");
    EXPECT_EQ(origin.sender_id, "alice");
    EXPECT_FALSE(origin.account_id);
    const auto& binding = std::get<runtime::events::output_binding::Im>(item.output_binding);
    EXPECT_EQ(binding.target, (runtime::events::ImReplyTarget{"c1", "chat-c1"}));
    EXPECT_TRUE(binding.allow_streaming_reply);
  }
}

TEST_F(ImQueueDispatch, BusySessionGetsTheNoticeAndItsMessageRunsAfterTheTurn) {
  RunsHarness h;
  h.make_conversation("c1");
  run_to_end(h,
             run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(connector::im::feishu::kFeishuPlatform);
  (void)h.server().run(swap_running_connector(h.api(), connector::im::feishu::kFeishuPlatform, connector));
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["c1"] = "first answer";
  }
  auto gate = h.turns().hold("c1");
  std::thread first([&] { run_to_end(h, queue_im_message(inbound(h, connector, "c1", "one"))); });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  run_to_end(h, queue_im_message(inbound(h, connector, "c1", "two")));
  ASSERT_TRUE(connector->wait_for_sends(1));
  EXPECT_EQ(connector->sent().at(0).second, im::shared::OutboundMessage(im::shared::outbound::Text{kImQueuedNotice}));
  EXPECT_EQ(connector->sent().at(0).first, (runtime::events::ImReplyTarget{"c1", "chat-c1"}));

  h.turns().release("c1");
  first.join();
  // The answer of the first, then the drain runs the second on the running connector.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 2; }))
      << "the queued message never ran";
  ASSERT_TRUE(connector->wait_for_sends(3));
  auto sent = connector->sent();
  // Each answer under its own turn's key: the platform's sends take one.
  for (std::size_t i : {1u, 2u}) {
    const auto* answer = std::get_if<im::shared::outbound::Markdown>(&sent.at(i).second);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->text, "first answer");
    EXPECT_EQ(answer->send_key.rfind("answer:", 0), 0u) << answer->send_key;
  }
  EXPECT_NE(std::get<im::shared::outbound::Markdown>(sent.at(1).second).send_key,
            std::get<im::shared::outbound::Markdown>(sent.at(2).second).send_key);
  EXPECT_EQ(h.turns().requests().at(1).text, "two");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return running_sessions(h) == 0; }));
}

TEST_F(ImQueueDispatch, StoppedOrGoneGivesItsText) {
  RunsHarness h;
  runtime::pending::PendingChatRequest request = runtime::pending::new_pending_chat_request("c1", "x", {});
  runtime::events::output_binding::Im binding;
  binding.platform = connector::im::feishu::kFeishuPlatform;
  request.output_binding = binding;
  auto stopped = h.server().run(dispatch_pending_request(h.api(), request));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(runtime::pending::pending_dispatch_error_text(stopped.error()), "Feishu connector is not running");
  std::weak_ptr<WebApiState> gone;
  auto after = h.server().run(dispatch_pending_request(gone, request));
  ASSERT_FALSE(after);
  EXPECT_EQ(runtime::pending::pending_dispatch_error_text(after.error()), "Web API service stopped");
}

TEST_F(ImTurnRunner, SecondDispatchOfARunningSessionIsRefusedAndTheFirstGoesOn) {
  RunsHarness h;
  h.make_conversation("c1");
  auto connector = std::make_shared<tarvo::test::RecordingConnector>();
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["c1"] = "done";
  }
  auto gate = h.turns().hold("c1");
  std::thread first([&] { run_to_end(h, queue_im_message(inbound(h, connector, "c1", "one"))); });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  runtime::pending::PendingChatRequest again = runtime::pending::new_pending_chat_request("c1", "again", {});
  auto refused = h.server().run(run_im_turn(again, h.api(), connector, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(runtime::pending::pending_dispatch_error_text(refused.error()), kImSessionActiveText);
  EXPECT_EQ(h.turns().count(), 1u);
  h.turns().release("c1");
  first.join();
  ASSERT_EQ(connector->sent().size(), 1u);
  const auto sent = connector->sent();
  const auto* done = std::get_if<im::shared::outbound::Markdown>(&sent.at(0).second);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->text, "done");
  EXPECT_EQ(running_sessions(h), 0u);
}

TEST_F(ImTurnRunner, FailedTurnSendsTheFailureMarkerAndBlankAnswersSendNothing) {
  RunsHarness h;
  h.make_conversation("c1");
  h.make_conversation("c2");
  auto connector = std::make_shared<tarvo::test::RecordingConnector>();
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().failures["c1"] = "模型不可用";
    h.turns().results["c2"] = " \n\t ";
  }
  run_to_end(h, queue_im_message(inbound(h, connector, "c1", "one")));
  ASSERT_EQ(connector->sent().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<im::shared::outbound::AiCardFail>(connector->sent().at(0).second));
  EXPECT_EQ(running_sessions(h), 0u);
  // The session is free again: the next message of the same chat runs.
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().failures.erase("c1");
  }
  run_to_end(h, queue_im_message(inbound(h, connector, "c1", "two")));
  EXPECT_EQ(h.turns().count(), 2u);

  run_to_end(h, queue_im_message(inbound(h, connector, "c2", "blank")));
  EXPECT_EQ(h.turns().count(), 3u);
  // c1's second answer was empty too: nothing beyond the failure marker was sent.
  EXPECT_EQ(connector->sent().size(), 1u);
}

// A failed turn whose reply the connector streamed: its forwarding closes that reply as failed, and the
// runner's failure marker finds nothing left to close. The item leaves the file at once when the platform
// took the forwarding's close; a close it refused is told again while the program runs, the failure notice
// going once the platform takes it, and only then does the item leave the file.
TEST_F(ImTurnRunner, AFailedStreamedTurnLeavesTheFileOnlyWhenItsStreamsCloseWasTaken) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "the close was taken" : "the close was refused");
    RunsHarness h;
    h.make_conversation("c1");
    auto connector =
        std::make_shared<tarvo::test::RecordingConnector>(connector::im::feishu::kFeishuPlatform);
    // The channel runs it: a teller that tells the chat again goes through it.
    (void)h.server().run(swap_running_connector(h.api(), connector::im::feishu::kFeishuPlatform, connector));
    {
      std::lock_guard lock(h.turns().mutex);
      h.turns().failures["c1"] = "模型不可用";
    }
    // What the forwarding leaves once the run's text streamed and its failure closed the reply.
    auto streamed = std::make_shared<ReplySuppressionSet>();
    begin_suppressed_stream(*streamed, "c1");
    end_suppressed_stream(*streamed, "c1", closed);
    ImInboundTurn turn = inbound(h, connector, "c1", "failing-message");
    turn.suppression = streamed;
    run_to_end(h, queue_im_message(std::move(turn)));
    EXPECT_EQ(h.turns().count(), 1u);
    ASSERT_GE(connector->sent().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<im::shared::outbound::AiCardFail>(connector->sent().at(0).second));
    auto on_file = [&] {
      return tarvo::testing::read_text_file(h.conversations_dir() / "c1" / "pending.json")
                 .find("failing-message") != std::string::npos;
    };
    if (closed) {
      EXPECT_FALSE(on_file()) << "the told message stayed on file";
      EXPECT_EQ(connector->sent().size(), 1u);
    } else {
      EXPECT_TRUE(tarvo::test::wait_until([&] { return connector->sent().size() >= 2 && !on_file(); }))
          << "a message whose close was refused was not told again";
      ASSERT_GE(connector->sent().size(), 2u);
      EXPECT_EQ(text_of_sent(connector->sent().at(1).second), kImTurnFailedNotice);
      EXPECT_EQ(connector->sent().size(), 2u);
    }
    EXPECT_TRUE(tarvo::test::wait_until([&] { return running_sessions(h) == 0u; }));
  }
}

// Whether a chat text is one a Chinese reader reads: no word of Latin letters (an English error's text).
bool reads_chinese(const std::string& text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); });
}

std::string text_of(const im::shared::OutboundMessage& message) {
  if (const auto* t = std::get_if<im::shared::outbound::Text>(&message)) return t->text;
  if (const auto* m = std::get_if<im::shared::outbound::Markdown>(&message)) return m->text;
  return "";
}

// Every way a message of the shared road fails before its turn runs tells the chat in Chinese; the error's
// own (English) text stays in the log.
TEST_F(ImChatTexts, AMessageThatCannotRunIsToldInChineseOnEveryRoad) {
  struct Row {
    const char* name;
    std::function<void(RunsHarness&)> arrange;
  };
  const std::vector<Row> rows = {
      {"the runtime cannot be built",
       [](RunsHarness& h) {
         std::lock_guard lock(h.turns().mutex);
         h.turns().build_failure = "failed to activate user-scoped storage";
       }},
      {"the conversation was deleted",
       [](RunsHarness& h) {
         (void)h.server().run([](std::shared_ptr<WebApiState> s) -> async::Task<bool> {
           co_await run_slots(*s).pending_queue->purge_pending_session("c1");
           co_return true;
         }(h.api()));
       }},
  };
  for (const Row& row : rows) {
    RunsHarness h;
    h.make_conversation("c1");
    row.arrange(h);
    auto connector = std::make_shared<tarvo::test::RecordingConnector>();
    run_to_end(h, queue_im_message(inbound(h, connector, "c1", "hello")));
    ASSERT_TRUE(connector->wait_for_sends(1)) << row.name;
    const std::string told = text_of(connector->sent().at(0).second);
    EXPECT_TRUE(reads_chinese(told)) << row.name << ": " << told;
    EXPECT_EQ(h.turns().count(), 0u) << row.name;
  }
}

// The queue's refusals, each in Chinese after the one prefix.
TEST_F(ImChatTexts, EveryQueueRefusalReadsChinese) {
  using namespace runtime::pending::enqueue_error;
  const std::vector<runtime::pending::EnqueueError> refusals = {QueueFull{}, SessionArchived{},
                                                                SessionDeleted{}, LookupFailed{"未登录"}};
  for (const auto& refusal : refusals) {
    const std::string text = im_not_queued_text(refusal);
    EXPECT_EQ(text.rfind(kImNotQueuedPrefix, 0), 0u) << text;
    EXPECT_GT(text.size(), std::string(kImNotQueuedPrefix).size()) << text;
    EXPECT_TRUE(reads_chinese(text)) << runtime::pending::enqueue_error_debug_text(refusal) << ": " << text;
  }
}

// Indicators that prepare a card as told and count what they were asked.
class FakeIndicators final : public ImTurnIndicators {
 public:
  explicit FakeIndicators(bool card) : card_(card) {}
  async::Task<bool> prepare_card(runtime::pending::PendingChatRequest) override { co_return card_; }
  async::Task<void> show(runtime::pending::PendingChatRequest) override {
    ++shown;
    co_return;
  }
  async::Task<void> clear(runtime::pending::PendingChatRequest) override {
    ++cleared;
    co_return;
  }
  std::atomic<int> shown{0};
  std::atomic<int> cleared{0};

 private:
  bool card_;
};

TEST_F(ImTurnRunner, DeliveryRowsByPlatformCardAndSuppression) {
  struct Case {
    const char* what;
    runtime::events::ImPlatform platform;
    bool restored;
    std::optional<nlohmann::json> metadata;
    bool card;
    bool suppressed;
    std::optional<std::string> error;  // the dispatch's error text; none: success
    std::optional<im::shared::OutboundMessage> sent;
    bool permanent = false;
  };
  const nlohmann::json group_target = {{"dingtalkReplyTarget", {{"conversationType", "group"}}}};
  const Case cases[] = {
      {"dingtalk with a card", connector::im::dingtalk::kDingtalkPlatform, false, std::nullopt, true, false, std::nullopt,
       im::shared::outbound::AiCardChunk{"T", true}},
      {"restored dingtalk without a target", connector::im::dingtalk::kDingtalkPlatform, true, std::nullopt, true, false,
       kRestoredWithoutCardTargetText, std::nullopt, true},
      {"restored dingtalk whose card failed", connector::im::dingtalk::kDingtalkPlatform, true, group_target, false, false,
       kRestoredCardFailedText, std::nullopt},
      {"restored dingtalk with its card", connector::im::dingtalk::kDingtalkPlatform, true, group_target, true, false,
       std::nullopt, im::shared::outbound::AiCardChunk{"T", true}},
      {"dingtalk streamed without a card", connector::im::dingtalk::kDingtalkPlatform, false, std::nullopt, false, true,
       std::nullopt, im::shared::outbound::Markdown{"T"}},
      {"dingtalk streamed into its card", connector::im::dingtalk::kDingtalkPlatform, false, std::nullopt, true, true,
       std::nullopt, std::nullopt},
      {"whatsapp streamed", connector::im::whatsapp::kWhatsappPlatform, false, std::nullopt, false, true, std::nullopt,
       std::nullopt},
      {"telegram", connector::im::telegram::kTelegramPlatform, false, std::nullopt, false, false, std::nullopt,
       im::shared::outbound::Markdown{"T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunsHarness h;
    h.make_conversation("c1");
    {
      std::lock_guard lock(h.turns().mutex);
      h.turns().results["c1"] = "T";
    }
    auto indicators = std::make_shared<FakeIndicators>(c.card);
    channel_slots(*h.api()).indicators.at(c.platform) = indicators;
    auto connector = std::make_shared<tarvo::test::RecordingConnector>(c.platform);
    auto suppression = std::make_shared<ReplySuppressionSet>();
    if (c.suppressed) suppression->sessions.insert("c1");
    runtime::pending::PendingChatRequest request = runtime::pending::new_pending_chat_request("c1", "hi", {});
    runtime::events::output_binding::Im binding;
    binding.platform = c.platform;
    binding.target = runtime::events::ImReplyTarget{"c1", "chat-1"};
    request.output_binding = binding;
    request.message_metadata = c.metadata;
    request.restored_turn = c.restored;
    auto ran = h.server().run(run_im_turn(request, h.api(), connector, suppression));
    if (c.error) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(runtime::pending::pending_dispatch_error_text(ran.error()), *c.error);
      EXPECT_EQ(runtime::pending::is_permanent(ran.error()), c.permanent);
      EXPECT_EQ(h.turns().count(), 0u) << "no turn ran";
    } else {
      ASSERT_TRUE(ran) << runtime::pending::pending_dispatch_error_text(ran.error());
      EXPECT_EQ(h.turns().count(), 1u);
      EXPECT_EQ(indicators->shown.load(), indicators->cleared.load());
    }
    EXPECT_FALSE(suppression->sessions.contains("c1") && !c.error) << "the set was not consumed";
    if (c.sent) {
      ASSERT_EQ(connector->sent().size(), 1u);
      EXPECT_EQ(connector->sent().at(0).second, *c.sent);
    } else {
      EXPECT_TRUE(connector->sent().empty());
    }
    EXPECT_EQ(running_sessions(h), 0u);
  }
}

// An item the previous run of the program left in flight: a whole streamed answer on file finishes the lost
// turn's card again, or stands in the chat as it streamed; the chat is told to send again only when no
// answer had streamed, and a batch's other messages are answered by the one answer.
TEST_F(ImTurnRunner, AnInterruptedItemWithItsStreamedAnswerIsNeverToldToSendAgain) {
  using im::shared::OutboundMessage;
  namespace outbound = im::shared::outbound;
  const nlohmann::json card_target = {{"dingtalkReplyTarget", {{"conversationType", "group"}}}};
  auto with_answer = [](nlohmann::json metadata, nlohmann::json answer) {
    metadata[kImStreamedAnswerKey] = std::move(answer);
    return metadata;
  };
  auto finish_on_record = [](im::shared::DeliveryState state) {
    const im::shared::DeliveryRecord finish{
        im::shared::DeliveryKind::Finish, {}, "card_1", state, "the answer"};
    nlohmann::json metadata = nlohmann::json::object();
    metadata[im::shared::delivery_note_key(finish.kind)] = im::shared::delivery_json(finish);
    return metadata;
  };
  struct Case {
    const char* what;
    runtime::events::ImPlatform platform;
    nlohmann::json metadata;
    std::optional<OutboundMessage> sent;  // none: nothing is sent
  };
  const Case cases[] = {
      {"a card, nothing streamed", im::dingtalk::kDingtalkPlatform, card_target,
       outbound::AiCardChunk{kImInterruptedNotice, true}},
      {"a card, its answer streamed", im::dingtalk::kDingtalkPlatform,
       with_answer(card_target, {{"text", "the answer"}}), outbound::AiCardChunk{"the answer", true}},
      {"a card, its batch's answer streamed for another message", im::dingtalk::kDingtalkPlatform,
       with_answer(card_target, {{"text", "the answer"}, {kImLeftoverOwnerKey, "other"}}), std::nullopt},
      {"no card to address, nothing streamed", im::feishu::kFeishuPlatform, nlohmann::json::object(),
       outbound::Text{kImInterruptedNotice, "notice:m1"}},
      {"no card to address, its answer on its way as a message of its own", im::feishu::kFeishuPlatform,
       nlohmann::json{{kImKeyedAnswerKey, {{"text", "the answer"}, {"key", "answer:m1"}}}},
       outbound::Markdown{"the answer", "answer:m1"}},
      {"no card to address, its answer streamed", im::feishu::kFeishuPlatform,
       with_answer(nlohmann::json::object(), {{"text", "the answer"}, {kImLeftoverOwnerKey, "m1"}}),
       std::nullopt},
      // The card's finish on record (this version) in place of the streamed answer's note (the one before).
      {"no card to address, its finish on record with the answer", im::feishu::kFeishuPlatform,
       finish_on_record(im::shared::DeliveryState::Open), std::nullopt},
      {"its card's finish refused for good", im::feishu::kFeishuPlatform,
       finish_on_record(im::shared::DeliveryState::Refused), outbound::Markdown{"the answer", "answer:m1"}},
      {"its card's finish taken", im::feishu::kFeishuPlatform,
       finish_on_record(im::shared::DeliveryState::Taken), std::nullopt},
      {"its card noted finished by the previous version", im::feishu::kFeishuPlatform,
       nlohmann::json{{kFeishuCardKey, nullptr}}, std::nullopt},
      {"its placeholder's finish taken", im::whatsapp::kWhatsappPlatform,
       finish_on_record(im::shared::DeliveryState::Taken), std::nullopt},
      {"its placeholder's finish refused by the service", im::whatsapp::kWhatsappPlatform,
       finish_on_record(im::shared::DeliveryState::Refused), outbound::Markdown{"the answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunsHarness h;
    channel_slots(*h.api()).indicators.at(c.platform) = std::make_shared<FakeIndicators>(true);
    auto connector = std::make_shared<tarvo::test::RecordingConnector>(c.platform);
    channel_slots(*h.api()).slot(c.platform).connector = connector;
    runtime::events::PendingItem item;
    item.id = "m1";
    item.text = "hi";
    item.message_metadata = c.metadata;
    runtime::events::output_binding::Im binding;
    binding.platform = c.platform;
    binding.target = runtime::events::ImReplyTarget{"c1", "chat-1"};
    item.output_binding = binding;
    // As the start's restore reads it: an earlier version's notes put on the records.
    if (auto upgraded = im_restored_metadata(item)) item.message_metadata = std::move(*upgraded);
    run_to_end(h, tell_interrupted_im_item(h.api(), item));
    if (c.sent) {
      ASSERT_EQ(connector->sent().size(), 1u);
      EXPECT_EQ(connector->sent().at(0).second, *c.sent);
    } else {
      EXPECT_TRUE(connector->sent().empty());
    }
    EXPECT_EQ(running_sessions(h), 0u) << "the chat was not let go";
  }
}

// A message whose turn could not start is told so under a record of its own: on file open before the notice
// goes, with the message's notice key where the platform takes keys, and the message leaves the file only once
// the platform's answer told the chat. A kill between the send and its answer leaves the open record, from
// which the next start tells the chat again: under the same key where the chat shows one message per key
// (Feishu), told twice rather than never on WeChat (no key, no read-back). A notice the platform refused for
// good leaves nothing to tell; one whose connection broke is kept on file and told again while the channel
// runs.
TEST_F(ImDeliveryLedger, ATurnThatCouldNotStartIsToldUnderItsOwnRecordSettledOnlyByThePlatformsAnswer) {
  using im::shared::DeliveryKind;
  using im::shared::DeliveryState;
  enum class Platform { Wechat, Feishu };
  enum class End { Taken, KilledBeforeItsAnswer, RefusedForGood, ConnectionBroke };
  struct Row {
    const char* what;
    Platform platform;
    End end;
    std::size_t shown;  // the notices the chat shows in the end
  };
  const std::vector<Row> rows = {
      {"wechat: taken", Platform::Wechat, End::Taken, 1},
      {"wechat: a kill before its answer was read", Platform::Wechat, End::KilledBeforeItsAnswer, 2},
      {"wechat: the user out of the bot's reach", Platform::Wechat, End::RefusedForGood, 0},
      {"wechat: the connection broke after the platform read it", Platform::Wechat, End::ConnectionBroke, 2},
      {"feishu: a kill before its answer was read", Platform::Feishu, End::KilledBeforeItsAnswer, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tarvo::test::IlinkFixture ilink;
    tarvo::test::FeishuFixture open_platform;
    const auto platform =
        row.platform == Platform::Wechat ? im::wechat::kWechatPlatform : im::feishu::kFeishuPlatform;
    auto make_connector = [&](RunsHarness& h) -> std::shared_ptr<im::shared::ImConnector> {
      if (row.platform == Platform::Feishu) {
        im::feishu::FeishuConnectorOptions options;
        options.app_id = "cli_a";
        options.app_secret = "sec";
        options.api_base = open_platform.api_base();
        options.token = []() -> async::Task<Result<std::string>> { co_return std::string("t-notice"); };
        auto feishu = std::make_shared<im::feishu::FeishuConnector>(std::move(options));
        run_to_end(h, feishu->set_session_target("c1", im::feishu::FeishuSessionTarget{"chat_id", "chat-c1", "ou_1", "om_1"}));
        return feishu;
      }
      im::wechat::WechatConnectorSettings settings{"tok", "bot1", "self1", ilink.base_url(), "app", "1.0.6", {}};
      return std::make_shared<im::wechat::WechatConnector>(
          settings, net::HttpClient(im::wechat::wechat_registration_user_agent({})),
          [](im::shared::ChannelState, std::optional<std::string>) {});
    };
    // What the chat shows of the notice: the platform's own record of what it took (Feishu shows one message
    // per uuid).
    auto shown = [&] {
      if (row.platform == Platform::Wechat) return ilink.texts_to("chat-c1").size();
      std::set<std::string> uuids;
      for (const auto& body : open_platform.sent_messages())
        if (body.dump().find(kImTurnFailedNotice) != std::string::npos) uuids.insert(body.value("uuid", body.dump()));
      return uuids.size();
    };
    std::optional<runtime::events::PendingItem> at_the_kill;
    std::size_t shown_in_the_end = 0;
    {
      RunsHarness h;
      h.make_conversation("c1");
      {
        std::lock_guard lock(h.turns().mutex);
        h.turns().build_failure = "failed to activate user-scoped storage";
      }
      auto connector = make_connector(h);
      channel_slots(*h.api()).slot(platform).connector = connector;
      // The notice's first send is held on the platform's side until its record on file has been read.
      ilink.hold_sends();
      open_platform.hold_texts_holding(kImTurnFailedNotice);
      if (row.end == End::RefusedForGood) ilink.refuse_sends_to("chat-c1", true);
      if (row.end == End::ConnectionBroke) ilink.push_send_taken_then_closed();
      ImInboundTurn turn = inbound(h, nullptr, "c1", "hello");
      turn.connector = connector;
      turn.platform = platform;
      auto queued = std::async(std::launch::async, [&] { run_to_end(h, queue_im_message(std::move(turn))); });
      auto queue = run_slots(*h.api()).pending_queue;
      // The notice has gone and its answer is not read yet: the record on file is all a start would have.
      ASSERT_TRUE(tarvo::test::wait_until([&] { return ilink.sends_held() + open_platform.texts_held() == 1; }));
      const auto items = queue->in_flight_items("c1");
      ASSERT_EQ(items.size(), 1u);
      const std::string item_id = items.front().id;
      const auto record = im::shared::delivery_of(items.front().message_metadata, DeliveryKind::Notice);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->state, DeliveryState::Open);
      EXPECT_EQ(record->text, kImTurnFailedNotice);
      EXPECT_EQ(record->key.empty(), row.platform == Platform::Wechat) << record->key;
      if (row.end == End::KilledBeforeItsAnswer) at_the_kill = items.front();
      ilink.release_sends();
      open_platform.hold_texts_holding("");
      queued.wait();
      if (row.end == End::ConnectionBroke) {
        // Not told by the platform's word: kept on file with its record open, and told again while the
        // channel runs.
        const auto kept = queue->item_held("c1", item_id);
        ASSERT_TRUE(kept);
        const auto open = im::shared::delivery_of(kept->message_metadata, DeliveryKind::Notice);
        ASSERT_TRUE(open);
        EXPECT_EQ(open->state, DeliveryState::Open);
      }
      if (row.end != End::KilledBeforeItsAnswer) {
        // The message leaves the file only once the platform's answer told the chat.
        EXPECT_TRUE(tarvo::test::wait_until([&] { return !queue->item_held("c1", item_id); }));
        EXPECT_TRUE(tarvo::test::wait_until([&] { return shown() == row.shown; })) << shown();
      }
      EXPECT_EQ(h.turns().count(), 0u);
      shown_in_the_end = shown();
    }
    if (at_the_kill) {
      // The next start, from what the kill left on file.
      RunsHarness h;
      auto connector = make_connector(h);
      channel_slots(*h.api()).slot(platform).connector = connector;
      run_to_end(h, tell_interrupted_im_item(h.api(), *at_the_kill));
      if (row.platform == Platform::Wechat) {
        EXPECT_EQ(ilink.requests_to("/ilink/bot/sendmessage").size(), 2u) << "told again from the record";
      }
      shown_in_the_end = shown();
    }
    EXPECT_EQ(shown_in_the_end, row.shown);
  }
}

// An item the previous run left in flight is settled from its answer's and its notice's records alone: a taken
// record is the chat's outcome and nothing more goes; one refused for good leaves nothing to tell; an open one
// goes again under its key where the platform shows one message per key (Feishu), and is told where the
// platform cannot say what it took (WeChat, WeCom); the notice, the later try, decides over the answer. A file
// an earlier version wrote (its notes, no records) settles as it did once the start read them onto records.
TEST_F(ImDeliveryLedger, AnInterruptedMessageIsSettledFromItsAnswersAndNoticesRecordsAlone) {
  using im::shared::DeliveryKind;
  using im::shared::DeliveryRecord;
  using im::shared::DeliveryState;
  using im::shared::OutboundMessage;
  namespace outbound = im::shared::outbound;
  auto on_record = [](std::vector<DeliveryRecord> records) {
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& r : records) metadata[im::shared::delivery_note_key(r.kind)] = im::shared::delivery_json(r);
    return metadata;
  };
  const DeliveryRecord keyed_answer{DeliveryKind::Text, "answer:m1", {}, DeliveryState::Open, "the answer"};
  const DeliveryRecord answer{DeliveryKind::Text, {}, {}, DeliveryState::Open, "the answer"};
  const DeliveryRecord notice{DeliveryKind::Notice, {}, {}, DeliveryState::Open, kImInterruptedNotice};
  const DeliveryRecord keyed_notice{DeliveryKind::Notice, "notice:m1", {}, DeliveryState::Open, kImInterruptedNotice};
  const DeliveryRecord marker{DeliveryKind::Notice, {}, {}, DeliveryState::Open, kImTurnFailedNotice};
  const auto feishu = im::feishu::kFeishuPlatform;
  const auto wechat = im::wechat::kWechatPlatform;
  const auto wecom = im::wecom::kWecomPlatform;
  struct Case {
    const char* what;
    runtime::events::ImPlatform platform;
    nlohmann::json metadata;
    std::optional<OutboundMessage> sent;  // none: nothing is sent
  };
  const Case cases[] = {
      {"feishu: the answer's send unanswered", feishu, on_record({keyed_answer}),
       outbound::Markdown{"the answer", "answer:m1"}},
      {"feishu: the answer taken", feishu, on_record({im::shared::taken(keyed_answer)}), std::nullopt},
      {"feishu: the answer refused for good", feishu, on_record({im::shared::refused(keyed_answer)}), std::nullopt},
      {"feishu: the notice's send unanswered", feishu, on_record({keyed_answer, keyed_notice}),
       outbound::Text{kImInterruptedNotice, "notice:m1"}},
      {"feishu: the notice taken beside an open answer", feishu,
       on_record({keyed_answer, im::shared::taken(keyed_notice)}), std::nullopt},
      {"wechat: the answer's send unanswered", wechat, on_record({answer}), outbound::Text{kImInterruptedNotice, ""}},
      {"wechat: the answer taken", wechat, on_record({im::shared::taken(answer)}), std::nullopt},
      {"wechat: the notice's send unanswered", wechat, on_record({answer, notice}),
       outbound::Text{kImInterruptedNotice, ""}},
      {"wechat: the notice refused for good", wechat, on_record({answer, im::shared::refused(notice)}), std::nullopt},
      {"wecom: the failure marker's send unanswered", wecom, on_record({marker}),
       outbound::Text{kImTurnFailedNotice, ""}},
      {"wecom: the failure marker taken", wecom, on_record({im::shared::taken(marker)}), std::nullopt},
      {"feishu: the streamed answer's finish taken", feishu,
       on_record({keyed_answer, DeliveryRecord{DeliveryKind::Finish, {}, {}, DeliveryState::Taken, {}}}), std::nullopt},
      {"an earlier version's file: the outcome noted as sent", wechat, nlohmann::json{{kImOutcomeSentKey, true}},
       std::nullopt},
      {"an earlier version's file: the answer noted under its key", feishu,
       nlohmann::json{{kImKeyedAnswerKey, {{"text", "the answer"}, {"key", "answer:m1"}}}},
       outbound::Markdown{"the answer", "answer:m1"}},
      {"a record that does not read is never taken for an open one", wechat,
       nlohmann::json{{im::shared::delivery_note_key(DeliveryKind::Text), {{"kind", "text"}, {"state", "maybe"}}}},
       outbound::Text{kImInterruptedNotice, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunsHarness h;
    auto connector = std::make_shared<tarvo::test::RecordingConnector>(c.platform);
    channel_slots(*h.api()).slot(c.platform).connector = connector;
    runtime::events::PendingItem item;
    item.id = "m1";
    item.text = "hi";
    item.message_metadata = c.metadata;
    runtime::events::output_binding::Im binding;
    binding.platform = c.platform;
    binding.target = runtime::events::ImReplyTarget{"c1", "chat-1"};
    item.output_binding = binding;
    // As the start's restore reads it: an earlier version's notes put on the records.
    if (auto upgraded = im_restored_metadata(item)) item.message_metadata = std::move(*upgraded);
    run_to_end(h, tell_interrupted_im_item(h.api(), item));
    if (c.sent) {
      ASSERT_EQ(connector->sent().size(), 1u);
      EXPECT_EQ(connector->sent().at(0).second, *c.sent);
    } else {
      EXPECT_TRUE(connector->sent().empty());
    }
    EXPECT_EQ(running_sessions(h), 0u) << "the chat was not let go";
  }
}

// An enqueue cut off midway (the channel's stop aborts its wait for the file) leaves the road to ask the queue
// where the message stands: one handed out is run under its item (so that its answer settles it and no later
// start runs or tells it again), one behind a turn waits, one the queue never took or has settled is not on
// file.
TEST_F(ImDeliveryLedger, AMessageWhoseEnqueueWasCutOffIsRunUnderTheItemTheQueueHolds) {
  RunsHarness h;
  h.make_conversation("c1");
  auto queue = run_slots(*h.api()).pending_queue;
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(connector::im::telegram::kTelegramPlatform);
  auto enqueue = [&](const std::string& text) {
    ImInboundTurn turn = inbound(h, connector, "c1", text);
    turn.platform = connector::im::telegram::kTelegramPlatform;
    runtime::events::PendingItem item = im_pending_item(turn);
    const std::string id = item.id;
    const auto outcome = h.server().run(queue->enqueue_pending_item("c1", std::move(item)));
    EXPECT_TRUE(outcome.has_value()) << text;
    return std::make_pair(id, enqueued_as(outcome));
  };
  const auto [running, running_as] = enqueue("one");
  const auto [behind, behind_as] = enqueue("two");
  EXPECT_EQ(running_as, EnqueuedAs::HandedOut);
  EXPECT_EQ(behind_as, EnqueuedAs::Waits);
  struct Case {
    const char* what;
    std::string item_id;
    EnqueuedAs held;
  };
  const Case cases[] = {
      {"handed out to the road", running, EnqueuedAs::HandedOut},
      {"behind the conversation's turn", behind, EnqueuedAs::Waits},
      {"never reached the file", "im-run-never-taken", EnqueuedAs::NotOnFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(held_after_cut_enqueue(*queue, "c1", c.item_id), c.held);
  }
  // Answered under its item, it leaves the file: nothing of it is left for a start to run or tell.
  run_to_end(h, settle_delivered(h.api(), "c1", {running}));
  EXPECT_EQ(held_after_cut_enqueue(*queue, "c1", running), EnqueuedAs::NotOnFile);
}

TEST_F(ImQueueDispatch, AMessageWhileAConfirmationWaitsIsToldSoAndNotStored) {
  RunsHarness h;
  h.make_conversation("c1");
  {
    auto runs = runtime::run::lock_run_registry(*agent_slots(*h.api()).run_registry);
    runtime::run::RunEntry& entry = (*runs)["c1"];
    entry.run_id = "r-waiting";
    entry.state = runtime::run::RunState::SuspendedForHuman;
  }
  auto connector = std::make_shared<tarvo::test::RecordingConnector>();
  run_to_end(h, queue_im_message(inbound(h, connector, "c1", "again")));
  ASSERT_EQ(connector->sent().size(), 1u);
  EXPECT_EQ(connector->sent().at(0).second,
            im::shared::OutboundMessage(im::shared::outbound::Text{kImAwaitingConfirmationNotice}));
  EXPECT_TRUE(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").empty());
  EXPECT_EQ(h.turns().count(), 0u);
}

TEST_F(ChannelHydrate, ChannelStartRebuildsThePlatformsChatListThroughTheState) {
  RunsHarness h;
  auto context = im_channels_context(*h.api());
  ASSERT_TRUE(context);
  auto store = core(*h.api()).user_storage->file_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_conversation("c-1", "周报"));
  connector::im::shared::SessionsState sessions;
  sessions.path = connector::im::shared::im_sessions_path(context->channels_dir, connector::im::wecom::kWecomPlatform);
  sessions.insert(connector::im::shared::im_session_key(true, "bot-1", "u-9"), "c-1");
  ASSERT_TRUE(connector::im::shared::save_sessions_state(sessions));
  auto list = channel_slots(*h.api()).conversations.at(connector::im::wecom::kWecomPlatform);
  Status rebuilt = h.server().run(
      hydrate_platform_conversations(h.api(), connector::im::wecom::kWecomPlatform, std::string("bot-1")));
  ASSERT_TRUE(rebuilt) << rebuilt.error().full_text();
  auto entries = list->snapshot();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->at(0).display_name, "周报");
  EXPECT_TRUE(entries->at(0).is_active_robot);
  // A sessions file that cannot be read fails the rebuild and keeps the list.
  std::filesystem::remove(sessions.path);
  std::filesystem::create_directories(sessions.path);
  EXPECT_FALSE(
      h.server().run(hydrate_platform_conversations(h.api(), connector::im::wecom::kWecomPlatform, std::nullopt)));
  EXPECT_EQ(list->snapshot()->size(), 1u);
}

TEST_F(ImPendingAnswer, GroupApprovalFromAnotherSenderIsLeftUnconsumed) {
  RunsHarness h;
  auto session = h.add_live_session("c1");
  runtime::permissions::PendingPermissionRequest request;
  request.tool_call_id = "call_1";
  request.conversation_id = "c1";
  request.run_id = "r1";
  request.tool_name = "Write";
  request.message = "write a file?";
  auto waiting = session->pending_permissions->insert_pending_permission_request(request);
  ASSERT_TRUE(waiting);
  auto running = channel_slots(*h.api()).running_im_turns;
  run_to_end(h, [](std::shared_ptr<RunningImTurns> r) -> async::Task<void> {
    auto guard = co_await r->mutex.lock();
    r->sessions["c1"] = "alice";
  }(running));
  auto connector = std::make_shared<tarvo::test::RecordingConnector>();
  for (const char* other : {"bob", ""}) {
    bool consumed = h.server().run(
        resolve_pending_from_im_reply(h.api(), connector, "c1", "chat-c1", "同意", std::string(other)));
    EXPECT_FALSE(consumed) << other;
  }
  EXPECT_TRUE(session->pending_permissions->has_pending_permission_request("call_1"));
  EXPECT_TRUE(connector->sent().empty());
  // No live session: not consumed either.
  EXPECT_FALSE(h.server().run(resolve_pending_from_im_reply(h.api(), connector, "c9", "chat", "同意")));
  // The turn this test pretended was running ends, so the harness need not wait for it at its end.
  run_to_end(h, [](std::shared_ptr<RunningImTurns> r) -> async::Task<void> {
    auto guard = co_await r->mutex.lock();
    r->sessions.erase("c1");
  }(running));
}

using ImLedgerEveryRoad = tarvo::testing::FreshHomeTest;

// A file the previous version wrote keeps its notes beside the delivery records (the streamed answer, the
// keyed answer, a Telegram preview or a Feishu card noted null once finished): the first start reads them
// once onto the records they stand for, and the item is then settled exactly as the same moment on the
// records alone settles it (the same send under the same key, or nothing); read again, nothing changes, and
// no old note is left to read.
TEST_F(ImLedgerEveryRoad, AnEarlierVersionsNotesAreReadOnceOntoTheRecordsAndSettledAsTheyAre) {
  using im::shared::DeliveryKind;
  using im::shared::DeliveryRecord;
  using im::shared::DeliveryState;
  using im::shared::OutboundMessage;
  namespace outbound = im::shared::outbound;
  const nlohmann::json card_target = {{"dingtalkReplyTarget", {{"conversationType", "group"}}}};
  auto with = [](nlohmann::json metadata, const char* key, nlohmann::json value) {
    metadata[key] = std::move(value);
    return metadata;
  };
  auto on_record = [](nlohmann::json metadata, const DeliveryRecord& r, std::optional<std::string> owner = {}) {
    nlohmann::json value = im::shared::delivery_json(r);
    if (owner) value[kImLeftoverOwnerKey] = *owner;
    metadata[im::shared::delivery_note_key(r.kind)] = std::move(value);
    return metadata;
  };
  const nlohmann::json none = nlohmann::json::object();
  const DeliveryRecord finish_open{DeliveryKind::Finish, {}, {}, DeliveryState::Open, "the answer"};
  const DeliveryRecord finish_taken{DeliveryKind::Finish, {}, {}, DeliveryState::Taken, {}};
  const DeliveryRecord keyed_answer{DeliveryKind::Text, "answer:m1", {}, DeliveryState::Open, "the answer"};
  const auto dingtalk = im::dingtalk::kDingtalkPlatform;
  const auto feishu = im::feishu::kFeishuPlatform;
  const auto telegram = im::telegram::kTelegramPlatform;
  struct Row {
    const char* what;
    runtime::events::ImPlatform platform;
    nlohmann::json records;  // this version's file at that moment
    nlohmann::json earlier;  // the previous version's file at the same moment
    std::optional<OutboundMessage> sent;  // none: nothing is sent
  };
  const std::vector<Row> rows = {
      {"dingtalk: killed as the streamed answer's finish went", dingtalk, on_record(card_target, finish_open),
       with(card_target, kImStreamedAnswerKey, {{"text", "the answer"}}), outbound::AiCardChunk{"the answer", true}},
      {"dingtalk: the batch's answer finishes another message's card", dingtalk,
       on_record(card_target, finish_open, "other"),
       with(card_target, kImStreamedAnswerKey, {{"text", "the answer"}, {kImLeftoverOwnerKey, "other"}}),
       std::nullopt},
      {"feishu: killed as the answer went as a text of its own", feishu, on_record(none, keyed_answer),
       with(none, kImKeyedAnswerKey, {{"text", "the answer"}, {"key", "answer:m1"}}),
       outbound::Markdown{"the answer", "answer:m1"}},
      {"feishu: killed as the streamed answer's finish went", feishu, on_record(none, finish_open, "m1"),
       with(none, kImStreamedAnswerKey, {{"text", "the answer"}, {kImLeftoverOwnerKey, "m1"}}), std::nullopt},
      {"feishu: killed after Feishu took the card's end", feishu, on_record(none, finish_taken),
       with(none, kFeishuCardKey, nullptr), std::nullopt},
      {"telegram: killed after Telegram took the preview's end", telegram, on_record(none, finish_taken),
       with(none, "telegramPreview", nullptr), std::nullopt},
  };
  for (const Row& row : rows) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (earlier ? " (the previous version's file)" : ""));
      RunsHarness h;
      channel_slots(*h.api()).indicators.at(row.platform) = std::make_shared<FakeIndicators>(true);
      auto connector = std::make_shared<tarvo::test::RecordingConnector>(row.platform);
      channel_slots(*h.api()).slot(row.platform).connector = connector;
      runtime::events::PendingItem item;
      item.id = "m1";
      item.text = "hi";
      item.message_metadata = earlier ? row.earlier : row.records;
      runtime::events::output_binding::Im binding;
      binding.platform = row.platform;
      binding.target = runtime::events::ImReplyTarget{"c1", "chat-1"};
      item.output_binding = binding;
      // As the start's restore reads it.
      const auto upgraded = im_restored_metadata(item);
      EXPECT_EQ(upgraded.has_value(), earlier) << "this version's records were rewritten, or the old notes left";
      if (upgraded) {
        item.message_metadata = *upgraded;
        for (const char* old : {kImStreamedAnswerKey, kImKeyedAnswerKey, kFeishuCardKey, "telegramPreview"})
          EXPECT_FALSE(upgraded->contains(old)) << old << " is still on the item";
        EXPECT_FALSE(im_restored_metadata(item).has_value()) << "read twice";
      }
      run_to_end(h, tell_interrupted_im_item(h.api(), item));
      if (row.sent) {
        ASSERT_EQ(connector->sent().size(), 1u);
        EXPECT_EQ(connector->sent().at(0).second, *row.sent);
      } else {
        EXPECT_TRUE(connector->sent().empty());
      }
      EXPECT_EQ(running_sessions(h), 0u) << "the chat was not let go";
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
