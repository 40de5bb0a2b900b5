/*
 * Exercises the pending queue from a session's first message to its last settled item, over real
 * files, a manual clock and scripted dispatchers. A message either starts a turn at once or waits;
 * a kick starts a drain, which groups the waiting items into batches and hands them to the
 * dispatcher; a failed batch returns to the queue and may be tried again after a delay. Drains and
 * file writes run beside the test thread, so the tests wait for a state, a log line or an event
 * before they assert, and let posted work run before they assert that nothing happened.
 */
#include "runtime/pending/pending_queue.h"

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "pending_queue_fixture.h"
#include "support/im_platform_ids.h"
#include "support/log_capture.h"

namespace tarvo::runtime::pending_test {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: the harness keeps a reference to home_ and builds the manager
// over its folders, so home_ has to be made first. Destruction runs the other way, and the harness
// stops the manager while the folders still exist.
class PendingQueue : public ::testing::Test {
 protected:
  PendingHome home_;
  QueueHarness h_{home_};
  tarvo::testing::ProcessLog log_{"app_lib::runtime::pending_queue"};
};

TEST_F(PendingQueue, FirstMessageOfAnIdleSessionStartsAtOnceAndTheNextWaits) {
  auto first = h_.enqueue("s1", item("a"));
  ASSERT_TRUE(first);
  const auto* now = std::get_if<pending::enqueue_outcome::DispatchNow>(&*first);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->request.message_id, "a");
  EXPECT_EQ(now->request.text, "text of a");
  EXPECT_FALSE(now->request.queued_batch);
  EXPECT_FALSE(now->request.channel_hint);

  // Sent before the first run registered: queued, and no drain, since a turn is about to start.
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  auto second = h_.enqueue("s1", item("b"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<pending::enqueue_outcome::Queued>(*second));
  // The handed-back message a is in flight and no longer part of the waiting queue, so the
  // snapshot names b alone.
  EXPECT_EQ(ids(std::get<pending::enqueue_outcome::Queued>(*second).snapshot), std::vector<std::string>{"b"});
  // Before the test asserts that no call came, the I/O thread gets to run whatever the enqueue
  // posted; without this a wrongly started drain might simply not have run yet.
  h_.settle();
  h_.flush("s1");
  EXPECT_EQ(fake->calls(), 0);
  EXPECT_EQ(ids(h_.queue().pending_items_snapshot("s1")), std::vector<std::string>{"b"});
  auto queued_events = h_.recorder().events();
  ASSERT_EQ(queued_events.size(), 1u) << "DispatchNow emits nothing";
  EXPECT_EQ(queued_events[0].conversation_id, "s1");
  EXPECT_EQ(queued_events[0].run_id, "pending");
  EXPECT_EQ(std::get<events::event::PendingQueued>(queued_events[0].event).item.id, "b");
  // The handed-back message stays on file beside the queued one until its run settles it.
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"a", "b"}));

  // The caller hands the session back: the waiting message goes out.
  h_.queue().release_pending_session("s1");
  h_.wait_events<events::event::PendingDrained>(1);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  EXPECT_EQ(fake->requests()[0].message_id, "b");
}

TEST_F(PendingQueue, RefusalsComeBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::function<void(QueueHarness&, PendingHome&, const std::string&)> setup;
    std::function<void(const pending::EnqueueResult&)> check;
  };
  const Case cases[] = {
      {"archived",
       [](QueueHarness& h, PendingHome& home, const std::string& s) {
         home.archive(s);
         h.suspend(s, "waits");  // archived wins over a waiting confirmation
       },
       [](const pending::EnqueueResult& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(pending::enqueue_error_debug_text(r.error()), "SessionArchived");
       }},
      {"awaiting confirmation", [](QueueHarness& h, PendingHome&, const std::string& s) { h.suspend(s, "approve?"); },
       [](const pending::EnqueueResult& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(std::get<pending::enqueue_outcome::AwaitingConfirmation>(*r).text, std::optional<std::string>("approve?"));
       }},
      {"awaiting confirmation without reason",
       [](QueueHarness& h, PendingHome&, const std::string& s) { h.suspend(s, std::nullopt); },
       [](const pending::EnqueueResult& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(std::get<pending::enqueue_outcome::AwaitingConfirmation>(*r).text, std::nullopt);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a session of its own, so a state set up for one cannot decide the next.
    const std::string session = "r" + std::to_string(n++);
    c.setup(h_, home_, session);
    c.check(h_.enqueue(session, item("x")));
    h_.settle();
    EXPECT_TRUE(h_.queue().pending_items_snapshot(session).empty());
    // A refused or diverted message leaves no trace: not in memory, not on disk and, as checked
    // after the loop, in no event.
    EXPECT_FALSE(fs::exists(home_.file_of(session)));
  }
  EXPECT_TRUE(h_.recorder().events().empty());

  // Signed out, whether a conversation is archived cannot be read: the refusal says so, and what failed,
  // instead of calling every conversation archived.
  home_.sign_out();
  // Signing out affects the whole fixture, so this part has to stay last. The message is for a
  // session the loop never touched.
  auto signed_out = h_.enqueue("r9", item("x"));
  ASSERT_FALSE(signed_out);
  const auto* failed = std::get_if<pending::enqueue_error::LookupFailed>(&signed_out.error());
  ASSERT_NE(failed, nullptr) << pending::enqueue_error_debug_text(signed_out.error());
  EXPECT_FALSE(failed->reason.empty());
  EXPECT_EQ(pending::enqueue_error_debug_text(signed_out.error()),
            "无法确认对话是否已归档：" + failed->reason);
}

TEST_F(PendingQueue, BusySessionHoldsFiftyAndTakesOneMoreAfterARemoval) {
  // With a run registered, the first message waits like the others. On an idle session m0 would be
  // handed back to start a turn and would not stand among the waiting items.
  h_.begin_run("s1");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(h_.enqueue("s1", item("m" + std::to_string(i))));
  // m0 to m49 fill the 50 places; m50 is refused, and fits once the removal of m7 has brought the
  // count down to 49.
  auto full = h_.enqueue("s1", item("m50"));
  ASSERT_FALSE(full);
  EXPECT_EQ(pending::enqueue_error_debug_text(full.error()), "QueueFull { limit: 50 }");
  EXPECT_EQ(std::string(pending::kCannotQueuePrefix) + pending::enqueue_error_debug_text(full.error()),
            "消息无法排队: QueueFull { limit: 50 }");

  EXPECT_FALSE(h_.run(h_.queue().remove_pending_item("s1", "nope")));
  EXPECT_FALSE(h_.run(h_.queue().remove_pending_item("other", "m1")));
  EXPECT_TRUE(h_.run(h_.queue().remove_pending_item("s1", "m7")));
  EXPECT_EQ(h_.recorder().all<events::event::PendingRemoved>().size(), 1u) << "only a real removal is announced";
  auto fits = h_.enqueue("s1", item("m50"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::get<pending::enqueue_outcome::Queued>(*fits).snapshot.size(), 50u);
  h_.flush("s1");
  EXPECT_EQ(file_items(home_.file_of("s1")), h_.queue().pending_items_snapshot("s1"));
}

TEST_F(PendingQueue, RemovalTakesEveryItemWithTheId) {
  h_.begin_run("s1");
  // Ids need not be unique in the queue: dup is accepted twice. One removal takes both, and the
  // event goes out once for the id, not once per item.
  for (const char* id : {"a", "dup", "b", "dup"}) ASSERT_TRUE(h_.enqueue("s1", item(id)));
  EXPECT_TRUE(h_.run(h_.queue().remove_pending_item("s1", "dup")));
  EXPECT_EQ(ids(h_.queue().pending_items_snapshot("s1")), (std::vector<std::string>{"a", "b"}));
  auto removed = h_.recorder().all<events::event::PendingRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].item_id, "dup");
}

// What a running turn showed in its chat is noted on its own in-flight items only, beside their metadata,
// and is on file when the call returns; a waiting or settled item gets nothing.
TEST_F(PendingQueue, NotesGoOnFileWithTheInFlightItemsOnly) {
  events::PendingItem a = item("a");
  a.message_metadata = nlohmann::json{{"source", {{"messageId", "m-a"}}}};
  ASSERT_TRUE(h_.enqueue("s1", a));  // handed back to be run: in flight
  ASSERT_TRUE(h_.enqueue("s1", item("b")));  // waits behind it
  const nlohmann::json preview = {{"messageId", 1007}};
  // Both ids are passed, but only a is in flight; the result is true although b was left out.
  EXPECT_TRUE(h_.run(h_.queue().note_in_flight_metadata("s1", {"a", "b"}, "telegramPreview", preview)));
  // No flush comes first, so this read holds the call to its promise that the file is written when
  // it returns.
  auto on_file = file_items(home_.file_of("s1"));
  ASSERT_TRUE(on_file);
  ASSERT_EQ(ids(*on_file), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE((*on_file)[0].message_metadata);
  EXPECT_EQ(*(*on_file)[0].message_metadata,
            (nlohmann::json{{"source", {{"messageId", "m-a"}}}, {"telegramPreview", preview}}));
  EXPECT_FALSE((*on_file)[1].message_metadata) << "a waiting item is no part of the running turn";
  // Cleared by a later note; nothing for an item no longer in flight or an unknown session.
  EXPECT_TRUE(h_.run(h_.queue().note_in_flight_metadata("s1", {"a"}, "telegramPreview", nullptr)));
  // A null note is stored as a null value; the key is not removed, and at() would throw if it
  // were.
  EXPECT_TRUE((*file_items(home_.file_of("s1")))[0].message_metadata->at("telegramPreview").is_null());
  // Settling takes a out of flight, so the same note that was accepted before now finds no item
  // and gives false.
  h_.queue().settle_pending_items("s1", {"a"});
  EXPECT_FALSE(h_.run(h_.queue().note_in_flight_metadata("s1", {"a"}, "telegramPreview", preview)));
  EXPECT_FALSE(h_.run(h_.queue().note_in_flight_metadata("nobody", {"a"}, "telegramPreview", preview)));
}

TEST_F(PendingQueue, DrainBatchesCompatibleItemsAndClearsTheFile) {
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.begin_run("s1");
  // A and B share the default route and reasoning mode and form one batch; C answers to an IM chat
  // and needs its own. One kick therefore leads to two dispatch calls.
  events::PendingItem a = item("A");
  a.sender_nick = "Bob";
  events::PendingItem b = item("B");
  b.sender_nick = "Ann";
  // The two paths test how the file name is found: the last part after either kind of slash, with
  // a trailing slash ignored, so C:\docs\plan.pdf gives plan.pdf and /tmp/ gives tmp.
  b.attachments = {events::PendingAttachment{"f1", "C:\\docs\\plan.pdf", "application/pdf", 42, "raw"},
                   events::PendingAttachment{"f2", "/tmp/", std::nullopt, std::nullopt, std::nullopt}};
  events::PendingItem c = item("C");
  c.source = events::PendingSource::im(tarvo::testing::im_ids::telegram);
  c.output_binding = im_binding();
  c.sender_nick = "";
  for (auto* i : {&a, &b, &c}) ASSERT_TRUE(h_.enqueue("s1", *i));

  h_.settle();
  h_.queue().kick_pending_session("s1");
  h_.settle();
  EXPECT_EQ(fake->calls(), 0) << "a busy session is not drained";
  // Exactly one line: it comes from the explicit kick. Messages arriving in a busy session start
  // no drain of their own.
  EXPECT_EQ(log_.messages_with("[pending] drain skipped — session s1 still busy").size(), 1u);
  EXPECT_EQ(h_.queue().pending_items_snapshot("s1").size(), 3u);

  h_.end_run("s1");
  h_.queue().kick_pending_session("s1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 2; }));
  auto requests = fake->requests();
  // The last item of the batch gives the request its text and id, with its sender's name in front;
  // A is carried in queued_batch alone.
  EXPECT_EQ(requests[0].text, "[Ann]: text of B");
  EXPECT_EQ(requests[0].message_id, "B");
  ASSERT_TRUE(requests[0].queued_batch);
  EXPECT_EQ(ids(*requests[0].queued_batch), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(requests[0].channel_hint);
  ASSERT_EQ(requests[0].attachments.size(), 2u);
  EXPECT_EQ(requests[0].attachments[0],
            (chat::ChatAttachmentRef{"f1", "plan.pdf", "C:\\docs\\plan.pdf", "file", "application/pdf",
                                     "application/pdf", "raw", 42}));
  // Without a type in the item, one of the two type fields falls back to application/octet-stream
  // and the other stays empty; a missing size becomes 0.
  EXPECT_EQ(requests[0].attachments[1],
            (chat::ChatAttachmentRef{"f2", "tmp", "/tmp/", "file", "application/octet-stream", std::nullopt,
                                     std::nullopt, 0}));
  EXPECT_EQ(requests[1].text, "text of C") << "an empty nickname adds no prefix";
  EXPECT_EQ(ids(*requests[1].queued_batch), std::vector<std::string>{"C"});
  ASSERT_TRUE(requests[1].channel_hint);
  EXPECT_EQ(requests[1].channel_hint->size(), 364u);
  EXPECT_EQ(requests[1].output_binding, events::OutputBinding(im_binding()));

  h_.wait_events<events::event::PendingDrained>(1);
  EXPECT_EQ(h_.recorder().all<events::event::PendingDrained>()[0].drained_ids,
            (std::vector<std::string>{"A", "B", "C"}));
  // The drained items stay on file until their runs settle them; then the file is cleared.
  h_.flush("s1");
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"A", "B", "C"}));
  h_.queue().settle_pending_items("s1", {"A", "B", "C"});
  h_.flush("s1");
  EXPECT_TRUE(kept_empty(home_.file_of("s1"))) << "an emptied queue keeps its file";
  EXPECT_FALSE(fs::exists(home_.marks() / "s1")) << "but not its mark";
  EXPECT_EQ(h_.queue().pending_retry_count("s1"), 0u);
}

TEST_F(PendingQueue, BatchesSplitOnReasoningModeAndAnswerRoute) {
  struct Case {
    const char* what;
    std::function<void(events::PendingItem&)> change;
    std::size_t batches;
  };
  const Case cases[] = {
      {"same route and mode", [](events::PendingItem&) {}, 1},
      {"other reasoning mode", [](events::PendingItem& i) { i.reasoning_mode = events::ReasoningMode::Deep; },
       2},
      {"permission mode and source do not matter",
       [](events::PendingItem& i) {
         i.permission_mode = run::PermissionMode::Plan;
         i.agent_name = "x";
       },
       1},
      {"other chat",
       [](events::PendingItem& i) {
         std::get<events::output_binding::Im>(i.output_binding).target.external_conversation_key = "c2";
       },
       2},
      {"other session key",
       [](events::PendingItem& i) {
         std::get<events::output_binding::Im>(i.output_binding).target.session_id = "s2";
       },
       2},
      {"streaming differs",
       [](events::PendingItem& i) {
         std::get<events::output_binding::Im>(i.output_binding).allow_streaming_reply = false;
       },
       2},
      {"other platform",
       [](events::PendingItem& i) {
         std::get<events::output_binding::Im>(i.output_binding).platform = tarvo::testing::im_ids::feishu;
       },
       2},
      {"app only beside IM",
       [](events::PendingItem& i) { i.output_binding = events::output_binding::AppOnly{}; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both items start with the same IM route and differ in id alone, so a second batch can only
    // come from the change made in the case. Permission mode and agent name may differ within a
    // batch; the reasoning mode and the parts of the route changed above may not.
    events::PendingItem first = item("1");
    first.output_binding = im_binding();
    events::PendingItem second = first;
    second.id = "2";
    c.change(second);
    EXPECT_EQ(pending::group_pending_batches({first, second}).size(), c.batches);
  }
}

TEST_F(PendingQueue, FailedDispatchIsRetriedWithBackoff) {
  struct Case {
    const char* what;
    int failures;
    bool permanent;
    std::vector<std::string> retries;  // the retry lines, in order
    const char* ending;                // the error line after the last failure, or nullptr
    int calls;
  };
  // One first attempt and at most three retries: four failures use up all 4 calls, with waits of
  // 1, 2 and 4 seconds between them. A permanent failure ends after its first call.
  const Case cases[] = {
      {"fails twice, then succeeds",
       2,
       false,
       {"[pending] retrying dispatch for session S in 1s (retry 1/3)",
        "[pending] retrying dispatch for session S in 2s (retry 2/3)"},
       nullptr,
       3},
      {"four failures",
       4,
       false,
       {"[pending] retrying dispatch for session S in 1s (retry 1/3)",
        "[pending] retrying dispatch for session S in 2s (retry 2/3)",
        "[pending] retrying dispatch for session S in 4s (retry 3/3)"},
       "[pending] dispatch retries exhausted for session S; items remain queued",
       4},
      {"permanent", 1, true, {}, "[pending] permanent dispatch failure for session S; items remain queued", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string s = "f" + std::to_string(n++);
    auto replace = [&](std::string text) {
      // Swaps the placeholder S for the session name: the word session and its blank take 8
      // characters, so the S stands 8 past the match. For f0 the text becomes session f0. The text
      // has to contain session S, or find returns npos.
      text.replace(text.find("session S") + 8, 1, s);
      return text;
    };
    log_.clear();
    auto fake = std::make_shared<FakeDispatcher>(c.failures, c.permanent);
    h_.install(fake);
    const std::size_t snapshots_before = h_.recorder().all<events::event::PendingSnapshot>().size();
    h_.begin_run(s);
    ASSERT_TRUE(h_.enqueue(s, item(s + "-x")));
    ASSERT_TRUE(h_.enqueue(s, item(s + "-y")));
    h_.end_run(s);
    h_.queue().kick_pending_session(s);
    const std::chrono::seconds delays[] = {1s, 2s, 4s};
    for (std::size_t r = 0; r < c.retries.size(); ++r) {
      // The clock may move only once the retry sleeps on it; moved earlier, the time would pass
      // before the delay had begun.
      h_.wait_sleepers(1);
      ASSERT_TRUE(tarvo::test::wait_until([&] { return !log_.messages_with(replace(c.retries[r])).empty(); }));
      EXPECT_EQ(ids(*file_items(home_.file_of(s))), (std::vector<std::string>{s + "-x", s + "-y"}))
          << "the requeued items are on disk before the retry";
      // Stops 1 ms short, for example at 999 ms of the first delay, and then adds the last one,
      // which pins the delay to the exact millisecond.
      h_.clock().advance(delays[r] - 1ms);
      EXPECT_EQ(h_.clock().sleepers(), 1u) << "not before the full delay";
      h_.clock().advance(1ms);
    }
    ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == c.calls; }));
    if (c.ending) {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return !log_.messages_with(replace(c.ending)).empty(); }));
      EXPECT_EQ(h_.queue().pending_items_snapshot(s).size(), 2u);
    } else {
      ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.queue().pending_items_snapshot(s).empty(); }));
    }
    // Each failed call gives one snapshot event and one log line and raises the count by one: 2, 4
    // and 1 for the three cases.
    const std::size_t failures = static_cast<std::size_t>(std::min(c.failures, c.calls));
    h_.wait_events<events::event::PendingSnapshot>(snapshots_before + failures);
    h_.settle();
    EXPECT_EQ(h_.clock().sleepers(), 0u) << "nothing further is scheduled";
    EXPECT_EQ(h_.queue().pending_retry_count(s), static_cast<std::uint32_t>(failures))
        << "a successful drain keeps the count";
    EXPECT_EQ(log_.messages_with("[pending] dispatcher failed for session " + s + ": connector").size(), failures);
  }

  // After the retries ran out, a kick starts again from a count of 0.
  auto ok = std::make_shared<FakeDispatcher>();
  h_.install(ok);
  // f1 is the session of the four failures. Its count stands at 4, beyond the last retry, and the
  // explicit kick sets it back to 0 before the two items are drained.
  h_.queue().kick_pending_session("f1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return ok->calls() == 1; }));
  EXPECT_EQ(ids(*ok->requests()[0].queued_batch), (std::vector<std::string>{"f1-x", "f1-y"}));
  EXPECT_EQ(h_.queue().pending_retry_count("f1"), 0u);
}

TEST_F(PendingQueue, RequeuedItemsGoAheadOfThoseThatArrivedMeanwhile) {
  // The dispatcher lets a new message in while it fails the first batch.
  class Interleaving final : public pending::PendingDispatcher {
   public:
    explicit Interleaving(QueueHarness& h) : h_(h) {}
    async::Task<pending::PendingDispatchStatus> dispatch(pending::PendingChatRequest request) override {
      ++calls;
      if (calls == 1) {
        // The failing turn had registered before it failed: the newcomer waits.
        h_.begin_run("s1", "run-2");
        std::string session = "s1";
        events::PendingItem late = item("late");
        late.reasoning_mode = events::ReasoningMode::Deep;
        // Awaited directly because this code runs on the I/O thread itself. The harness's enqueue
        // blocks its caller until that thread has done the work, and with only one such thread it
        // would wait for ever.
        auto queued = co_await h_.queue().enqueue_pending_item(std::move(session), std::move(late));
        EXPECT_TRUE(queued && std::holds_alternative<pending::enqueue_outcome::Queued>(*queued));
        // The run ends before the failure is returned, so the retry finds the session idle; a busy
        // session is not drained.
        h_.end_run("s1", "run-2");
        co_return tl::unexpected(pending::PendingDispatchError(Error("down")));
      }
      // Batches are recorded on the I/O thread and read by the test thread, hence the lock. No
      // await happens while it is held.
      std::lock_guard lock(mutex);
      seen.push_back(*request.queued_batch);
      co_return pending::PendingDispatchStatus{};
    }
    std::vector<std::vector<events::PendingItem>> batches() {
      std::lock_guard lock(mutex);
      return seen;
    }
    QueueHarness& h_;
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<std::vector<events::PendingItem>> seen;
  };
  auto d = std::make_shared<Interleaving>(h_);
  h_.install(d);
  h_.begin_run("s1");
  events::PendingItem deep = item("deep");
  deep.reasoning_mode = events::ReasoningMode::Deep;
  for (const auto& i : {item("a"), deep}) ASSERT_TRUE(h_.enqueue("s1", i));
  h_.end_run("s1");
  h_.queue().kick_pending_session("s1");
  h_.wait_events<events::event::PendingSnapshot>(1);
  EXPECT_EQ(ids(h_.recorder().all<events::event::PendingSnapshot>()[0].items),
            (std::vector<std::string>{"a", "deep", "late"}))
      << "the failing batch and the undispatched one come first";
  h_.wait_sleepers(1);
  h_.clock().advance(1s);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return d->batches().size() == 2; }));
  auto seen = d->batches();
  EXPECT_EQ(ids(seen[0]), std::vector<std::string>{"a"});
  // The retry groups the restored queue afresh: deep and late share a reasoning mode and now go
  // out as one batch, although they arrived at different times.
  EXPECT_EQ(ids(seen[1]), (std::vector<std::string>{"deep", "late"}));
}

TEST_F(PendingQueue, ResumeMarkersAreDrainedButNeverDispatched) {
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("m1", events::kResumeFromTaskNotification)));
  events::PendingItem with_file = item("m2", events::kResumeFromTaskNotification);
  with_file.attachments = {events::PendingAttachment{"f", "/x", std::nullopt, std::nullopt, std::nullopt}};
  h_.end_run("s1");
  h_.queue().kick_pending_session("s1");
  h_.wait_events<events::event::PendingDrained>(1);
  h_.settle();
  EXPECT_EQ(h_.recorder().all<events::event::PendingDrained>()[0].drained_ids, std::vector<std::string>{"m1"});
  EXPECT_EQ(fake->calls(), 0);
  EXPECT_EQ(log_.messages_with("[pending] dropped 1 internal task-notification resume sentinel(s)").size(), 1u);
  EXPECT_TRUE(events::is_resume_marker(item("m", events::kResumeFromTaskNotification)));
  EXPECT_FALSE(events::is_resume_marker(with_file)) << "a marker text with a file is a user message";
}

TEST_F(PendingQueue, WithoutADispatcherTheQueueStaysAsItWas) {
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("a")));
  h_.flush("s1");
  const std::string before = tarvo::testing::read_text_file(home_.file_of("s1"));
  h_.end_run("s1");
  h_.queue().kick_pending_session("s1");
  // The log line is the sign that the drain ran and gave up, as the queue and the file do not
  // change; only after it do the unchanged states below mean something.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return !log_.messages_with("[pending] no dispatcher set; items remain queued").empty(); }));
  h_.settle();
  h_.flush("s1");
  EXPECT_EQ(ids(h_.queue().pending_items_snapshot("s1")), std::vector<std::string>{"a"});
  EXPECT_EQ(tarvo::testing::read_text_file(home_.file_of("s1")), before);
  EXPECT_TRUE(h_.recorder().all<events::event::PendingDrained>().empty());

  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.queue().kick_pending_session("s1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
}

TEST_F(PendingQueue, SettleKickWaitsForTheSettleDelay) {
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("a")));
  h_.end_run("s1");
  h_.queue().kick_pending_session_after_settle("s1");
  h_.wait_sleepers(1);
  // A second settle kick replaces the first drain instead of adding one.
  h_.queue().kick_pending_session_after_settle("s1");
  // Gives the replaced drain time to end and the new one to start its sleep, so that one sleeper
  // means one drain left.
  h_.settle();
  h_.wait_sleepers(1);
  // 1199 ms and then 1 ms: the settle delay is exactly 1200 ms from the kick, since the clock
  // stood still until here.
  h_.clock().advance(1199ms);
  h_.settle();
  EXPECT_EQ(fake->calls(), 0);
  h_.clock().advance(1ms);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  h_.wait_events<events::event::PendingDrained>(1);
  h_.settle();
  EXPECT_EQ(h_.recorder().all<events::event::PendingDrained>().size(), 1u);
}

TEST_F(PendingQueue, MessageForAnIdleSessionWithWaitingItemsKicksADrain) {
  // Items wait on an idle session after their retries ran out; a new message brings them all out.
  auto failing = std::make_shared<FakeDispatcher>(1, true);
  h_.install(failing);
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("a")));
  h_.end_run("s1");
  h_.queue().kick_pending_session("s1");
  // The permanent failure leaves a in the queue with no retry to come; the snapshot event shows
  // that the failed drain has put it back before the dispatcher is changed.
  h_.wait_events<events::event::PendingSnapshot>(1);
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  auto queued = h_.enqueue("s1", item("b"));
  ASSERT_TRUE(queued);
  // The session is idle, yet b is queued and not handed back, since it would otherwise overtake a.
  EXPECT_EQ(ids(std::get<pending::enqueue_outcome::Queued>(*queued).snapshot), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  EXPECT_EQ(ids(*fake->requests()[0].queued_batch), (std::vector<std::string>{"a", "b"}));
  // The failure had raised the count to 1; the drain started by the new message counts from 0
  // again.
  EXPECT_EQ(h_.queue().pending_retry_count("s1"), 0u);
}

TEST_F(PendingQueue, QuickEnqueuesAndRemovalsLeaveTheFinalQueueOnDisk) {
  h_.begin_run("s1");
  // All on the I/O thread, back to back, so the writer always has a newer queue waiting.
  auto burst = [](pending::PendingQueueManager& q) -> async::Task<int> {
    const std::string session = "s1";
    for (int i = 0; i < 40; ++i) {
      events::PendingItem next = item("m" + std::to_string(i));
      (void)co_await q.enqueue_pending_item(session, std::move(next));
      // Every third round removes the item added one round before: round 2 adds m2 and removes m1.
      // From 0 to 39 this happens in 13 rounds (2, 5 and so on up to 38), so 40 - 13 = 27 items
      // remain.
      if (i % 3 == 2) {
        std::string gone = "m" + std::to_string(i - 1);
        (void)co_await q.remove_pending_item(session, std::move(gone));
      }
    }
    co_return 0;
  };
  (void)h_.run(burst(h_.queue()));
  h_.flush("s1");
  const auto final_queue = h_.queue().pending_items_snapshot("s1");
  EXPECT_EQ(final_queue.size(), 27u);
  EXPECT_EQ(file_items(home_.file_of("s1")), final_queue);
  EXPECT_FALSE(fs::exists(home_.file_of("s1").string() + ".tmp"));
  EXPECT_TRUE(log_.messages_with("write_pending").empty());
}

TEST_F(PendingQueue, NothingIsWrittenWhileNobodyIsSignedIn) {
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("a")));
  h_.flush("s1");
  ASSERT_TRUE(fs::exists(home_.file_of("s1")));
  // Signed out after queueing: the queue and its events go on in memory alone.
  home_.sign_out();
  EXPECT_TRUE(h_.run(h_.queue().remove_pending_item("s1", "a")));
  h_.flush("s1");
  // Memory and disk now differ: a has been removed from the queue, while the file still names it,
  // since nothing is written after the sign-out.
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), std::vector<std::string>{"a"});
  EXPECT_EQ(h_.recorder().all<events::event::PendingRemoved>().size(), 1u);
}

TEST_F(PendingQueue, DrainSleepingWhenTheManagerGoesEndsQuietly) {
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("a")));
  h_.flush("s1");
  h_.end_run("s1");
  h_.queue().schedule_pending_drain("s1", 5s);
  h_.wait_sleepers(1);
  std::weak_ptr<pending::PendingQueueManager> weak = h_.queue_ptr();
  // The harness holds the only lasting strong pointer, so the reset destroys the manager while its
  // drain still sleeps. From here on h_.queue() must not be used, and the harness's destructor
  // skips the stop.
  h_.queue_ptr().reset();
  EXPECT_TRUE(weak.expired()) << "a sleeping drain keeps no strong reference";
  // Wakes the drain after its manager is gone; it has to end without a dispatch and without
  // touching the file.
  h_.clock().advance(5s);
  h_.settle();
  EXPECT_EQ(fake->calls(), 0);
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), std::vector<std::string>{"a"});
}

TEST_F(PendingQueue, StopEndsASleepingDrainAndSchedulesNoMore) {
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.begin_run("s1");
  ASSERT_TRUE(h_.enqueue("s1", item("a")));
  h_.end_run("s1");
  h_.queue().schedule_pending_drain("s1", 5s);
  h_.wait_sleepers(1);
  // No clock advance: the stop ends the drain itself, and waits for the file writer.
  h_.run(h_.queue().stop());
  EXPECT_EQ(h_.clock().sleepers(), 0u);
  EXPECT_TRUE(h_.queue().pending_writes_idle("s1"));
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), std::vector<std::string>{"a"}) << "queued items stay on file";

  // A kick after the stop has to be ignored; the 10 s advance would wake a drain it had put to
  // sleep. The harness stops the manager a second time when it is destroyed, so stop() has to bear
  // being repeated.
  h_.queue().kick_pending_session("s1");
  h_.clock().advance(10s);
  h_.settle();
  EXPECT_EQ(h_.clock().sleepers(), 0u);
  EXPECT_EQ(fake->calls(), 0);
  EXPECT_EQ(ids(h_.queue().pending_items_snapshot("s1")), std::vector<std::string>{"a"});
}

TEST_F(PendingQueue, KickAllDrainsEverySessionWithItemsOnce) {
  // k3 has had a run but holds no item; it must cause neither a call nor an event.
  for (const char* s : {"k1", "k2", "k3"}) h_.begin_run(s);
  ASSERT_TRUE(h_.enqueue("k1", item("a")));
  ASSERT_TRUE(h_.enqueue("k2", item("b")));
  for (const char* s : {"k1", "k2", "k3"}) h_.end_run(s);
  auto fake = std::make_shared<FakeDispatcher>();
  h_.install(fake);
  h_.queue().kick_all_pending_sessions();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 2; }));
  h_.wait_events<events::event::PendingDrained>(2);
  h_.settle();
  EXPECT_EQ(fake->calls(), 2);
  std::vector<std::string> sessions;
  for (const auto& r : fake->requests()) sessions.push_back(r.conversation_id);
  // The test relies on no order between the sessions' drains, so the ids are sorted before they
  // are compared.
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"k1", "k2"}));
}

TEST(PendingQueueTexts, DurationsAndErrorsReadAsTheLogsWriteThem) {
  using namespace std::chrono_literals;
  EXPECT_EQ(pending::duration_debug_text(1s), "1s");
  EXPECT_EQ(pending::duration_debug_text(4s), "4s");
  EXPECT_EQ(pending::duration_debug_text(1200ms), "1.2s");
  EXPECT_EQ(pending::duration_debug_text(250ms), "250ms");
  EXPECT_EQ(std::string(pending::kImChannelHint).size(), 364u);
  EXPECT_EQ(pending::pending_dispatch_error_text(pending::PermanentPendingDispatchError{"gone"}), "gone");
}

// A long-lived server runs many conversations once each: their settled sessions must not stay behind,
// while a deleted one keeps refusing and one with a queued message keeps it.
TEST_F(PendingQueue, SettledSessionsLeaveNothingBehind) {
  constexpr int kSessions = 20;
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = "run-once-" + std::to_string(i);
    auto first = h_.enqueue(session, item("m" + std::to_string(i)));
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<pending::enqueue_outcome::DispatchNow>(*first));
    // Settling takes the message out of flight and the release hands the session back; after both
    // nothing is left to track.
    h_.queue().settle_pending_items(session, {"m" + std::to_string(i)});
    h_.queue().release_pending_session(session);
  }
  // Purged without ever having held a message, the session is tracked all the same, because it has
  // to be known as deleted to refuse later messages.
  h_.run(h_.queue().purge_pending_session("deleted"));
  h_.begin_run("busy");
  ASSERT_TRUE(h_.enqueue("busy", item("q")));
  // Waited for and not asserted at once, as sessions may be forgotten by work that is still
  // running. Of 22 sessions, namely 20 run once, one deleted and one busy, 2 stay.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.queue().tracked_sessions() == 2; }))
      << "sessions kept: " << h_.queue().tracked_sessions() << ", want the deleted and the busy one";
  EXPECT_TRUE(h_.queue().is_purged("deleted"));
  EXPECT_EQ(ids(h_.queue().pending_items_snapshot("busy")), std::vector<std::string>{"q"});
  EXPECT_EQ(h_.queue().pending_retry_count("run-once-0"), 0u);

  // A forgotten session is a fresh one: its next message starts at once and its file holds only that.
  auto again = h_.enqueue("run-once-0", item("n"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<pending::enqueue_outcome::DispatchNow>(*again));
  h_.flush("run-once-0");
  EXPECT_EQ(ids(*file_items(home_.file_of("run-once-0"))), std::vector<std::string>{"n"});
  EXPECT_FALSE(h_.run(h_.queue().enqueue_pending_item("deleted", item("late"))));
}

}  // namespace
}  // namespace tarvo::runtime::pending_test
