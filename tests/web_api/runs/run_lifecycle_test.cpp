// A run from its start to its end: the refusals of the start and what they leave, the records and their
// cancellation, and the run task's end-of-run work, seen through the routes and the browser event socket.
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "runs_fixture.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api::runs_test {
namespace {

bool is_record_time(const nlohmann::json& value) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

TEST(RunRecords, TheJsonFormHasSixKeysAndTheShortestExactFraction) {
  using namespace std::chrono;
  const system_clock::time_point base = sys_days{year{2026} / 12 / 19} + hours{8};
  RunRecord r{"r1", "c1", RunStatus::Failed, base, base + milliseconds{120}, "boom"};
  EXPECT_EQ(run_record_json(r).dump(),
            R"({"completedAt":"2026-12-19T08:00:00.120Z","conversationId":"c1","error":"boom","runId":"r1",)"
            R"("startedAt":"2026-12-19T08:00:00Z","status":"failed"})");
  r.completed_at = base + microseconds{1};
  EXPECT_EQ(run_record_json(r).at("completedAt"), "2026-12-19T08:00:00.000001Z");
  r.completed_at.reset();
  r.error.reset();
  r.status = RunStatus::Cancelling;
  auto j = run_record_json(r);
  EXPECT_EQ(j.size(), 6u);
  EXPECT_TRUE(j.at("completedAt").is_null());
  EXPECT_TRUE(j.at("error").is_null());
  EXPECT_EQ(j.at("status"), "cancelling");
}

TEST(RunRecords, CancellingFollowsTheStatusTheRecordHas) {
  RunsHarness h;
  h.make_conversation("c1");
  (void)h.turns().hold("c1");
  auto running = h.post_run("c1", {{"content", "one"}});
  auto queued = h.post_run("c1", {{"content", "two"}});
  ASSERT_EQ(queued.at("status"), "queued");

  auto post = [&](const std::string& path) { return h.post_json(path, "{}"); };
  // queued -> cancelled, its message out of the queue
  auto cancelled = post("/api/v1/runs/" + queued.at("runId").get<std::string>() + "/cancel");
  ASSERT_EQ(cancelled.head.status, 200) << cancelled.body;
  auto c = nlohmann::json::parse(cancelled.body);
  EXPECT_EQ(c.at("status"), "cancelled");
  EXPECT_TRUE(is_record_time(c.at("completedAt"))) << c.dump();
  EXPECT_TRUE(c.at("error").is_null());
  EXPECT_TRUE(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").empty());

  // running -> cancelling, twice, through the conversation's current run
  for (int i = 0; i < 2; ++i) {
    auto r = post("/api/v1/conversations/c1/runs/cancel-current");
    ASSERT_EQ(r.head.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.at("status"), "cancelling");
    EXPECT_TRUE(j.at("completedAt").is_null());
    EXPECT_EQ(j.at("runId"), running.at("runId"));
    EXPECT_TRUE(is_record_time(j.at("startedAt")));
  }
  // The turn then fails: the run still ends cancelled, with the error kept.
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().failures["c1"] = "turn stopped";
  }
  h.turns().release("c1");
  ASSERT_TRUE(h.wait_status(running.at("runId"), "cancelled"));
  auto ended = *h.record(running.at("runId"));
  EXPECT_EQ(ended.at("error"), "turn stopped");
  EXPECT_TRUE(is_record_time(ended.at("completedAt")));

  // A final record is answered unchanged; the conversation has no current run any more.
  auto again = post("/api/v1/runs/" + running.at("runId").get<std::string>() + "/cancel");
  EXPECT_EQ(nlohmann::json::parse(again.body), ended);
  auto none = post("/api/v1/conversations/c1/runs/cancel-current");
  EXPECT_EQ(none.head.status, 422);
  EXPECT_EQ(none.body, R"({"error":"该会话没有进行中的 Run"})");
  EXPECT_EQ(h.get("/api/v1/runs/active").body, "[]");
}

TEST(RunStart, EveryRefusalLeavesTheConversationFree) {
  RunsHarness h;
  h.make_conversation("c1");
  auto& book = *run_slots(*h.api()).run_book;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;
  };
  const Row rows[] = {
      {"occupied by a compaction",
       [&] {
         h.server().run([&]() -> async::Task<int> {
           auto g = co_await book.busy_mutex.lock();
           book.busy.insert("c1");
           co_return 0;
         }());
       },
       [&] {
         h.server().run([&]() -> async::Task<int> {
           auto g = co_await book.busy_mutex.lock();
           book.busy.erase("c1");
           co_return 0;
         }());
       },
       "该对话正在处理中"},
      {"run limit",
       [&] {
         for (int i = 0; i < 99; ++i)
           ASSERT_TRUE(runtime::run::begin_conversation_run(*agent_slots(*h.api()).run_registry,
                                                       "other-" + std::to_string(i), "r"));
       },
       [&] {
         for (int i = 0; i < 99; ++i)
           (void)runtime::run::finish_conversation_run(*agent_slots(*h.api()).run_registry,
                                                  "other-" + std::to_string(i), "r");
       },
       "Maximum concurrent conversations reached (99). Please wait."},
      {"runtime cannot be built",
       [&] {
         std::lock_guard l(h.turns().mutex);
         h.turns().build_failure = "未登录";
       },
       [&] {
         std::lock_guard l(h.turns().mutex);
         h.turns().build_failure.reset();
       },
       "未登录"},
  };
  for (const auto& row : rows) {
    row.arrange();
    int status = 0;
    auto answer = h.post_run("c1", {{"content", "hi"}}, &status);
    EXPECT_EQ(status, 422) << row.name;
    EXPECT_EQ(answer.at("error"), row.error) << row.name;
    row.undo();
    EXPECT_EQ(h.get("/api/v1/runs/active").body, "[]") << row.name;
    EXPECT_FALSE(runtime::run::lock_run_registry(*agent_slots(*h.api()).run_registry)->contains("c1")) << row.name;
    EXPECT_TRUE(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").empty()) << row.name;
  }
  // A conversation without conv.json has no workspace: refused, and left free too.
  int status = 0;
  auto missing = h.post_run("nowhere", {{"content", "hi"}}, &status);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(missing.at("error").get<std::string>().rfind("File corrupted and no backup available", 0), 0u)
      << missing.dump();
  EXPECT_EQ(h.get("/api/v1/runs/active").body, "[]");
  // After all of that, the conversation starts normally.
  auto ok = h.post_run("c1", {{"content", "hi"}}, &status);
  EXPECT_EQ(status, 200) << ok.dump();
  EXPECT_TRUE(h.wait_status(ok.at("runId"), "succeeded"));
}

// The cloud sync and a run never write one conversation at once: a run start waits while the sync writes
// a cloud version of the conversation, and the running conversation is kept from the sync until it ends.
TEST(RunStart, ARunAndTheCloudSyncTakeTheirConversationInTurn) {
  RunsHarness h;
  h.make_conversation("c1");
  auto apply = run_slots(*h.api()).run_book->sync_apply;
  auto kept_from_sync = [&] {
    return h.server().run([](std::shared_ptr<server::cloud_sync::SyncApplyLock> lock) -> async::Task<bool> {
      auto held = co_await lock->mutex.lock();
      co_return lock->held_conversation_ids.contains("c1");
    }(apply));
  };
  h.turns().hold("c1");
  // A commit of the sync under way: the run's start waits on the apply lock until it is done.
  auto commit = apply->mutex.try_lock();
  ASSERT_TRUE(commit);
  auto started = std::async(std::launch::async, [&] {
    int status = 0;
    auto answer = h.post_run("c1", {{"content", "hi"}}, &status);
    return std::pair{status, answer};
  });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return apply->mutex.waiting() == 1; }));
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(apply->held_conversation_ids.contains("c1"));
  commit.reset();
  ASSERT_EQ(started.wait_for(tarvo::test::kWaitLimit), std::future_status::ready);
  auto [status, answer] = started.get();
  ASSERT_EQ(status, 200) << answer.dump();
  // Running: the sync's gate refuses the conversation and its scan leaves it alone.
  EXPECT_TRUE(kept_from_sync());
  h.turns().release("c1");
  ASSERT_TRUE(h.wait_status(answer.at("runId"), "succeeded"));
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !kept_from_sync(); }));
}

struct Frame {
  std::string type;
  nlohmann::json payload;
};

TEST_F(RunTask, AFailedTurnIsReportedToBrowsersAndRecordedAsFailed) {
  RunsHarness h;
  h.make_conversation("c1");
  h.make_conversation("c2");
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().failures["c1"] = "model exploded";
    h.turns().error_flags["c2"] = true;
  }
  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  auto ws = h.server().ws_connect(o);
  ASSERT_TRUE(ws) << ws.error().full_text();
  auto failed = h.post_run("c1", {{"content", "hi"}});
  std::vector<Frame> frames;
  for (int i = 0; i < 3; ++i) {
    auto m = h.server().run(ws->read());
    ASSERT_TRUE(m) << m.error().full_text();
    auto j = nlohmann::json::parse(m->data);
    frames.push_back({j.at("type"), j.at("payload")});
  }
  const std::string run_id = failed.at("runId");
  EXPECT_EQ(frames[0].type, "streaming:error");
  EXPECT_EQ(frames[0].payload, (nlohmann::json{{"conversationId", "c1"}, {"runId", run_id}, {"error", "model exploded"},
                                               {"retryable", false}, {"handling", "terminal_error"}}));
  EXPECT_EQ(frames[1].type, "streaming:done");
  EXPECT_EQ(frames[1].payload, (nlohmann::json{{"conversationId", "c1"}, {"runId", run_id}}));
  EXPECT_EQ(frames[2].type, "agent:idle");
  EXPECT_EQ(frames[2].payload, (nlohmann::json{{"conversationId", "c1"}, {"runId", run_id}, {"scope", "primary"}}));
  ASSERT_TRUE(h.wait_status(run_id, "failed"));
  EXPECT_EQ(h.record(run_id)->at("error"), "model exploded");

  // A result that reports an error fails the run without an error text.
  auto flagged = h.post_run("c2", {{"content", "hi"}});
  ASSERT_TRUE(h.wait_status(flagged.at("runId"), "failed"));
  EXPECT_TRUE(h.record(flagged.at("runId"))->at("error").is_null());
  EXPECT_EQ(h.get("/api/v1/runs/active").body, "[]");
  EXPECT_TRUE(runtime::run::lock_run_registry(*agent_slots(*h.api()).run_registry)->empty());
}

TEST_F(RunTask, TheEndOfAnOlderRunLeavesTheNewerRunsEntries) {
  RunsHarness h;
  h.make_conversation("c1");
  (void)h.turns().hold("c1");
  auto first = h.post_run("c1", {{"content", "hi"}});
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  auto& book = *run_slots(*h.api()).run_book;
  // A newer run of the conversation took the current-run entry meanwhile.
  h.server().run([&]() -> async::Task<int> {
    auto g = co_await book.current_mutex.lock();
    book.current["c1"] = "newer";
    co_return 0;
  }());
  h.turns().release("c1");
  ASSERT_TRUE(h.wait_status(first.at("runId"), "succeeded"));
  auto current = h.server().run([&]() -> async::Task<std::string> {
    auto g = co_await book.current_mutex.lock();
    co_return book.current.count("c1") ? book.current["c1"] : std::string();
  }());
  EXPECT_EQ(current, "newer");
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
