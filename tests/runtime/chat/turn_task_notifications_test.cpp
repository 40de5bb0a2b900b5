/*
 * Follows reports of background tasks from the queue into a chat turn, both at its start and
 * between its iterations. The fixture gives the driver a queue that the test holds too, so a case
 * can add reports before run() or from within a tool call and then see what is left. A report is
 * first stored, which gives it a message id, and then joins the next model request. When storing
 * fails, the turn ends with an error and the reports not yet stored return to the queue.
 */
#include "runtime/chat/turn_task_notifications.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using testing::answer_step;

class TurnTaskNotifications : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    driver_->task_notifications = queue_;
  }
  // The queue's whole content as "conversation:task" texts, in order (taking it out and putting it back).
  std::vector<std::string> queued() {
    // Draining is the way to see the entries, so they are put back right after in the same order.
    // Between the two calls the queue is empty, so this is meant for use when no turn is running.
    auto all = queue_->drain();
    std::vector<std::string> out;
    for (const auto& n : all)
      out.push_back((n.conversation_id == conv_ ? "this:" : n.conversation_id + ":") + n.task_id);
    queue_->requeue_front(std::move(all));
    return out;
  }
  bool log_has(const std::string& text) const { return !log_.messages_with(text).empty(); }
  std::shared_ptr<agent::TaskNotificationQueue> queue_ = std::make_shared<agent::TaskNotificationQueue>();
  tarvo::testing::ProcessLog log_{"app_lib::runtime::chat::chat_turn_driver"};
};

TEST_F(TurnTaskNotifications, StartOfTurnStoresEachAndLeavesOtherConversationsQueued) {
  // The foreign report sits between the two own ones, so the turn has to pick entries by
  // conversation and not just take them from the front.
  queue_->enqueue("t1", "task one done", conv_, std::nullopt);
  queue_->enqueue("x1", "elsewhere", "other-conv", std::nullopt);
  queue_->enqueue("t2", "task two done", conv_, std::nullopt);
  host_->steps = {answer_step("ok")};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");

  EXPECT_EQ(queued(), std::vector<std::string>{"other-conv:x1"});
  EXPECT_EQ(host_->stored(), (std::vector<std::string>{"user:hello", "user:task one done",
                                                       "user:task two done", "assistant:ok"}));
  // The model sees both after the user's message, each with the id it was stored under.
  const std::vector<json> messages = host_->requests().at(0).messages;
  ASSERT_GE(messages.size(), 3u);
  // This is the last message, the second report. The user's own "hello" took the first id, msg-u1,
  // so the reports hold msg-u2 and msg-u3.
  const json& second_last = messages[messages.size() - 1];
  EXPECT_EQ(second_last.value("content", ""), "task two done");
  EXPECT_EQ(second_last.value("id", ""), "msg-u3");
  EXPECT_EQ(messages[messages.size() - 2].value("id", ""), "msg-u2");
  EXPECT_TRUE(
      log_has("[chat_turn_driver] drained 2 pending task notification(s): injected=2 reused_persisted=0"));
  // Each stored notification was announced as a user message.
  std::vector<std::string> announced;
  for (const auto& p : recorder_->all<events::event::MessagePersisted>())
    if (p.role == "user") announced.push_back(p.content.value("text", ""));
  // The announcements come in another order than the storage: both reports are announced before
  // the user's "hello", although "hello" was stored first.
  EXPECT_EQ(announced, (std::vector<std::string>{"task one done", "task two done", "hello"}));
}

TEST_F(TurnTaskNotifications, FailedPersistenceHandsBackTheUnstoredAtTheFront) {
  // The first report is stored, the second fails, and the third is handed back with it. The first
  // must not return to the queue, because the conversation already holds it and it would be
  // delivered twice.
  for (const char* id : {"t1", "t2", "t3"})
    queue_->enqueue(id, std::string("report ") + id, conv_, std::nullopt);
  // Call 1 stores the user's message; call 3 is the second notification.
  host_->failures["persist_user_message"] = {3};
  auto result = run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), kTaskNotificationsPersistFailed);
  // The failure comes before any model request, so no tokens are spent on a turn that lacks its
  // reports.
  EXPECT_FALSE(host_->called("run_llm_step"));
  // A task queued by another conversation meanwhile stays behind the handed-back ones.
  queue_->enqueue("x1", "elsewhere", "other-conv", std::nullopt);
  EXPECT_EQ(queued(), (std::vector<std::string>{"this:t2", "this:t3", "other-conv:x1"}));
  EXPECT_TRUE(log_has("not re-enqueueing 1 durable task notification(s); history owns retry delivery"));
  EXPECT_TRUE(log_has("re-enqueueing 2 task notification(s) after step failure or cancellation"));
  // The length is that of the failed report's text: "report t2" has 9 characters.
  EXPECT_TRUE(log_has("[task-notification][persist-error] conv=" + conv_ + " chars=9 error="));
}

TEST_F(TurnTaskNotifications, ResumeTurnRunsOnlyForWhatItDrains) {
  struct Case {
    const char* name;
    std::optional<std::string> durable_id;  // none: no entry; "": a fresh entry
    bool with_attachment;
    bool model_called;
  } cases[] = {
      {"empty queue", std::nullopt, false, false},
      {"fresh entry", "", false, true},
      {"durable entry still counts", "msg-old", false, true},
      {"marker with an attachment is an ordinary turn", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    // A new host and an emptied queue give each case a clean start. The event recorder is shared
    // by all cases, so its length is noted beforehand and compared afterwards.
    host_ = std::make_shared<testing::ScriptedHost>();
    (void)queue_->drain();
    const std::size_t events_before = recorder_->names().size();
    if (c.durable_id) {
      queue_->enqueue("t1", "bg done", conv_, std::nullopt);
      if (!c.durable_id->empty()) {
        // Enqueueing takes no stored id, so the entry is taken out, given one and put back. It
        // then looks like a report that an earlier turn stored but did not get to deliver.
        auto entries = queue_->drain();
        entries[0].persisted_message_id = *c.durable_id;
        queue_->requeue_front(std::move(entries));
      }
    }
    TurnRequest r = request(std::string(kResumeFromTaskNotification));
    if (c.with_attachment) {
      ChatAttachmentRef attachment;
      attachment.id = "a1";
      attachment.file_name = "a.txt";
      attachment.file_path = "/tmp/a.txt";
      r.attachments.push_back(std::move(attachment));
    }
    auto result = run(std::move(r));
    ASSERT_TRUE(result && *result) << c.name;
    EXPECT_EQ(host_->called("run_llm_step"), c.model_called) << c.name;
    if (!c.model_called) {
      // A resume turn with nothing to deliver is silent: it sends no event, not even for a start
      // or an end.
      EXPECT_EQ(recorder_->names().size(), events_before) << c.name;
      EXPECT_TRUE(
          log_has("resume turn skipped: both task-notification queue and lead inbox empty session=" + conv_));
    }
    // The marker itself is never stored, except as the words of an ordinary turn.
    const auto stored = host_->stored();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "user:" + std::string(kResumeFromTaskNotification)),
              c.with_attachment ? 1 : 0)
        << c.name;
    if (c.durable_id && !c.durable_id->empty()) {
      EXPECT_EQ(host_->stored().front(), "assistant:script ended") << c.name;
      EXPECT_TRUE(
          log_has("[task-notification][persist-reuse] conv=" + conv_ + " message_id=msg-old chars=7"));
    }
  }
}

TEST_F(TurnTaskNotifications, NotificationsArrivingMidTurnJoinTheNextIteration) {
  auto tool = add_tool("Bg", tools::tool_result_ok("Bg", "started", json{}));
  // The report arrives while the tool runs, after the turn's first look at the queue. Only another
  // look between iterations can bring it into the second request.
  tool->on_call = [this] { queue_->enqueue("t9", "background finished", conv_, std::nullopt); };
  host_->steps = {testing::tool_step({testing::call("c1", "Bg")}), answer_step("ok")};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const json& last = requests[1].messages.back();
  EXPECT_EQ(last.value("content", ""), "background finished");
  EXPECT_EQ(last.value("role", ""), "user");
  // The id shows that the report was stored before it was sent to the model.
  EXPECT_TRUE(last.contains("id"));
  EXPECT_EQ(queue_->size(), 0u);
}

TEST_F(TurnTaskNotifications, MidTurnPersistenceFailureEndsTheTurn) {
  auto tool = add_tool("Bg", tools::tool_result_ok("Bg", "started", json{}));
  tool->on_call = [this] { queue_->enqueue("t9", "background finished", conv_, std::nullopt); };
  host_->steps = {testing::tool_step({testing::call("c1", "Bg")}), answer_step("ok")};
  // The first call stores the user's message, so the second is the report that arrived during the
  // tool call.
  host_->failures["persist_user_message"] = {2};
  auto result = run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), kMidTurnTaskNotificationsPersistFailed);
  // The tool step used the only request; the turn ends instead of asking the model without the
  // report, which goes back to the queue.
  EXPECT_EQ(host_->requests().size(), 1u);
  EXPECT_EQ(queued(), std::vector<std::string>{"this:t9"});
}

TEST_F(TurnTaskNotifications, HandBackRules) {
  struct Case {
    const char* name;
    bool with_queue;
    std::optional<std::uint8_t> reason;
    std::size_t queued_after;
  } cases[] = {
      {"requeued", true, std::nullopt, 1},
      {"a soft stop requeues", true, std::uint8_t{2}, 1},
      {"a user interrupt consumes", true, kUserInterruptReason, 0},
      {"without a queue they are dropped", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<agent::TaskNotificationQueue>();
    // The second entry carries a stored id, so it is left to the conversation and at most one
    // entry returns. That is why the expected size is 1 and not 2. A user interrupt drops the
    // unstored one as well.
    std::vector<agent::TaskNotification> entries{{"t1", "a", conv_, std::nullopt, std::nullopt},
                                                 {"t2", "b", conv_, std::nullopt, std::string("msg-1")}};
    requeue_task_notifications(c.with_queue ? queue : nullptr, std::move(entries), c.reason);
    EXPECT_EQ(queue->size(), c.queued_after) << c.name;
  }
}

TEST_F(TurnTaskNotifications, IdGoesToTheNewestMatchingMessageWhenThePositionIsTaken) {
  std::vector<agent::TaskNotification> entries{{"t1", "done", conv_, std::nullopt, std::nullopt}};
  // The expected position holds a message with an id already; an older copy of the text has none.
  std::vector<json> messages{json{{"content", "done"}, {"role", "user"}},
                             json{{"content", "done"}, {"id", "msg-x"}, {"role", "user"}}};
  // The report is expected at the last position, but that message already has the id msg-x, which
  // must not be overwritten. The id therefore goes to the copy at index 0, and the mismatch is
  // logged.
  auto persisted =
      runtime::testing::run_on(rt_, persist_task_notifications(host_, conv_, std::move(entries),
                                                               std::move(messages), driver_->bus, "run-1"));
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ(persisted->messages[0].value("id", ""), "msg-u1");
  EXPECT_EQ(persisted->messages[1].value("id", ""), "msg-x");
  EXPECT_EQ(persisted->last_id, "msg-u1");
  EXPECT_EQ(persisted->notifications[0].persisted_message_id, "msg-u1");
  EXPECT_TRUE(log_has("reason=injected_position_mismatch"));
}

}  // namespace
}  // namespace tarvo::runtime::chat
