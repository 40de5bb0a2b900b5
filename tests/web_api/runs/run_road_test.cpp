// The one road every chat run takes: the typed request from the route to the turn, the headless turn and
// the queue's dispatch entering it like a browser's message, and the run book as the one owner of a run's
// state, which no reader sees half admitted or half finished.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/block_on.h"
#include "runs_fixture.h"
#include "runtime/session/session_runtime.h"
#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/runs/run_creation.h"
#include "web_api/runs/run_entry.h"

namespace tarvo::web_api::runs_test {
namespace {

// Gathers the two records that the run book's view takes beside the book's own, so that busy,
// registered, current and active come back in one answer and a test can compare them.
RunPeers peers_of(const WebApiState& state) {
  return RunPeers{agent_slots(state).run_registry, agent_slots(state).active_runs};
}

// Each case goes twice, once by an HTTP post and once by decoding the same JSON and calling
// create_conversation_run, and both must hand the turn the same values. Two cases by two ways give
// road-0 to road-3, so no run has to queue behind another in its conversation.
TEST(RunRoad, TheRequestReachesTheTurnWholeFromTheRouteAndFromARunBody) {
  struct Case {
    const char* what;
    nlohmann::json body;
    std::optional<std::string> agent;
    std::optional<std::string> client_id;
    std::optional<runtime::events::ReasoningMode> reasoning;
    runtime::run::PermissionMode permission;
  };
  // Names are trimmed and the text is not: "  analyst " must arrive as "analyst" and " c-1 " as
  // "c-1", while " hi " keeps its spaces. A blank name and a null client id both arrive as no
  // value, and a body without modes leaves the reasoning mode unset and gets FullAccess.
  const Case cases[] = {
      {"every member", {{"content", " hi "}, {"agentName", "  analyst "}, {"clientMessageId", " c-1 "},
                        {"reasoningMode", "deep"}, {"permissionMode", {{"plan", nullptr}}}},
       "analyst", "c-1", runtime::events::ReasoningMode::Deep, runtime::run::PermissionMode::Plan},
      {"blank names, no modes", {{"content", "x"}, {"agentName", "  "}, {"clientMessageId", nullptr}},
       std::nullopt, std::nullopt, std::nullopt, runtime::run::PermissionMode::FullAccess},
  };
  RunsHarness h;
  int n = 0;
  for (const auto& c : cases) {
    for (const bool from_route : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (from_route ? " (route)" : " (run body)"));
      const std::string conversation = "road-" + std::to_string(n++);
      h.make_conversation(conversation);
      nlohmann::json answer;
      if (from_route) {
        answer = h.post_run(conversation, c.body);
      } else {
        auto request = decode<CreateRunRequest>(c.body);
        ASSERT_TRUE(request) << request.error().message();
        // The JSON holds no conversation id. The route has it in its path, so here it is set
        // beside the decoded request.
        RunBody body;
        body.conversation_id = conversation;
        body.request = std::move(*request);
        auto made = h.server().run(create_conversation_run(h.api(), std::move(body)));
        ASSERT_TRUE(made) << made.error().message;
        answer = *made;
      }
      ASSERT_EQ(answer.value("status", ""), "running") << answer.dump();
      // The turn records its request before it ends, so once the run has succeeded, requests() is
      // not empty and its last entry belongs to this run.
      ASSERT_TRUE(h.wait_status(answer.at("runId"), "succeeded"));
      auto seen = h.turns().requests().back();
      EXPECT_EQ(seen.conversation_id, conversation);
      // The id the caller is given for the run is the id of the message the turn receives.
      EXPECT_EQ(seen.message_id, answer.at("runId"));
      EXPECT_EQ(seen.text, c.body.at("content"));
      EXPECT_EQ(seen.agent_name, c.agent);
      EXPECT_EQ(seen.client_message_id, c.client_id);
      EXPECT_EQ(seen.reasoning_mode, c.reasoning);
      EXPECT_EQ(seen.permission_mode, c.permission);
    }
  }
}

// A runtime of the server, as an employee holds it for its turn.
std::shared_ptr<agent_runtime::AgentRuntime> employee_runtime(RunsHarness& h, const std::string& conversation_id) {
  auto agent = std::make_shared<agent_runtime::AgentRuntime>();
  agent->conversation_id = conversation_id;
  agent->session = std::make_shared<runtime::session::SessionRuntime>();
  // The registry is the server's own, so a run registered through this runtime can show in the
  // views that peers_of feeds.
  agent->run_registry = agent_slots(*h.api()).run_registry;
  return agent;
}

// A run entered and awaited to its end: the turn's answer, or the refusal's or failure's text.
Result<agent_runtime::HeadlessTurnResult> run_to_end(RunsHarness& h, RunRequest request) {
  // The lambda captures nothing. State and request come in as parameters, which the coroutine
  // keeps in its own frame across each suspension.
  auto run = [](std::shared_ptr<WebApiState> state,
                RunRequest entered) -> async::Task<Result<agent_runtime::HeadlessTurnResult>> {
    auto started = co_await enter_run(std::move(state), std::move(entered));
    // A refused entry has no end to await. Its message is returned the same way as a failure's
    // text below, so a caller tells the two apart by the text alone.
    if (!started) co_return fail(started.error().message);
    RunOutcome end = co_await await_run_end(std::move(*started));
    // Failure is asked for first, then the answer. An outcome with neither gives a default result,
    // which callers see as success.
    if (const std::string* failure = end.failure_text()) co_return fail(*failure);
    if (const agent_runtime::HeadlessTurnResult* answer = end.answer()) co_return *answer;
    co_return agent_runtime::HeadlessTurnResult{};
  };
  return h.server().run(run(h.api(), std::move(request)));
}

// Each source that waits for its run's end, through the one entry.
using HeadlessEntry = std::function<Result<agent_runtime::HeadlessTurnResult>(RunsHarness&, std::string text)>;

struct NamedEntry {
  const char* what;
  HeadlessEntry run;
};

// The harness is an argument and not a capture, so one list serves both a test with a new harness
// per entry and a test that shares one. Both entries address "c1", which the test must have made
// first.
std::vector<NamedEntry> headless_entries() {
  return {
      {"the queue",
       [](RunsHarness& h, std::string text) {
         return run_to_end(h, RunRequest::queued(runtime::pending::new_pending_chat_request("c1", std::move(text), {})));
       }},
      {"an employee",
       [](RunsHarness& h, std::string text) {
         // The turn is given only its text. The conversation comes from the runtime it is entered
         // with.
         agent_runtime::ChatTurnRequest turn;
         turn.message = std::move(text);
         return run_to_end(h, RunRequest::employee(employee_runtime(h, "c1"), std::move(turn), "emp-1"));
       }},
  };
}

// The gate is set before the turn starts, so the turn cannot end while the test still looks at the
// occupied conversation.
TEST(RunRoad, AHeadlessTurnIsAdmittedRecordedAndFreedLikeABrowserRun) {
  for (const auto& entry : headless_entries()) {
    SCOPED_TRACE(entry.what);
    RunsHarness h;
    h.make_conversation("c1");
    (void)h.turns().hold("c1");
    std::optional<Result<agent_runtime::HeadlessTurnResult>> ended;
    // The entry blocks until its run ends, and the run stops at the gate, so it needs a thread of
    // its own while this one looks on and opens the gate.
    std::thread headless([&] { ended = entry.run(h, "from a schedule"); });
    // The count rises when the turn is recorded, just before it waits at its gate. From here on
    // the run is known to be held.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; })) << "the headless turn never ran";
    const runtime::pending::PendingChatRequest seen = h.turns().requests().back();
    EXPECT_EQ(seen.text, "from a schedule");
    EXPECT_EQ(seen.conversation_id, "c1");
    const std::string run_id = seen.message_id;

    // While it runs, the conversation is occupied for everyone: a browser's message waits in the queue.
    EXPECT_TRUE(h.wait_status(run_id, "running"));
    auto browser = h.post_run("c1", {{"content", "from the page"}});
    EXPECT_EQ(browser.value("status", ""), "queued") << browser.dump();
    auto active = nlohmann::json::parse(h.get("/api/v1/runs/active").body);
    EXPECT_EQ(active, nlohmann::json::array({"c1"}));

    // Release also takes the gate out of the script, so the browser's queued turn, which comes
    // next in the same conversation, finds none and runs through.
    h.turns().release("c1");
    // The thread writes the answer, so it may be read only after the join.
    headless.join();
    ASSERT_TRUE(ended && *ended) << (ended ? ended->error().message() : "no answer");
    EXPECT_FALSE((*ended)->is_error);
    EXPECT_TRUE(h.wait_status(run_id, "succeeded"));
    // The end freed the conversation and let the queue go on.
    EXPECT_TRUE(h.wait_status(browser.at("runId"), "succeeded"));
    EXPECT_EQ(h.turns().requests().back().text, "from the page");
  }
}

// Only the busy set is filled by hand, with no registry entry and no current run. Anything else
// that shows in a later view was therefore left behind by a refused start.
TEST(RunRoad, EveryEntryIsRefusedAloneWhileTheConversationIsOccupied) {
  RunsHarness h;
  h.make_conversation("c1");
  auto book = run_slots(*h.api()).run_book;
  // A compaction or an employee's run holds the conversation.
  (void)h.server().run([](std::shared_ptr<RunBook> b) -> async::Task<int> {
    // The guard is held over the insert, because the server's own coroutines use the same set, and
    // it lets go when this coroutine returns.
    auto guard = co_await b->busy_mutex.lock();
    b->busy.insert("c1");
    co_return 0;
  }(book));
  struct Entry {
    const char* what;
    // An entry that is let in gives an empty string, which fails the comparison with the busy
    // text.
    std::function<std::string()> start;  // the refusal's text
  };
  const Entry entries[] = {
      {"browser message",
       [&] {
         int status = 0;
         auto answer = h.post_run("c1", {{"content", "page"}}, &status);
         EXPECT_EQ(status, 422);
         return answer.value("error", "");
       }},
      {"queue dispatch",
       [&] {
         auto refused = h.server().run(start_conversation_run(h.api(), runtime::pending::new_pending_chat_request("c1", "q", {})));
         return refused ? std::string() : refused.error().message;
       }},
  };
  std::vector<Entry> all(std::begin(entries), std::end(entries));
  // The callable is copied into the new entry, since the list it comes from is a temporary that is
  // gone after this loop.
  for (const auto& headless : headless_entries())
    all.push_back({headless.what, [&h, run = headless.run] {
                     auto refused = run(h, "h");
                     return refused ? std::string() : refused.error().message();
                   }});
  for (const auto& e : all) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(e.start(), kConversationBusyText);
    // The view is taken after each entry, so that the trace names the one that freed the
    // conversation or left something behind.
    auto view = h.server().run(book->view(peers_of(*h.api()), "c1"));
    EXPECT_TRUE(view.busy) << "the present occupant keeps the conversation";
    EXPECT_FALSE(view.registered) << "a refused start leaves no registry entry";
    EXPECT_FALSE(view.current);
    EXPECT_FALSE(view.active);
  }
  EXPECT_EQ(h.turns().count(), 0u);
  // A refused message is not kept: nothing of it waits on file.
  EXPECT_TRUE(run_slots(*h.api()).pending_queue->in_flight_items("c1").empty());
  EXPECT_TRUE(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").empty());
}

// Three posters send eight messages each, 24 in all, while an observer keeps taking views. A later
// message can arrive while an earlier run goes on, so both direct starts and queued ones are
// watched.
TEST(RunOwner, NoReaderSeesARunHalfAdmittedOrHalfFinished) {
  RunsHarness h;
  const std::vector<std::string> conversations = {"o1", "o2", "o3"};
  for (const auto& c : conversations) h.make_conversation(c);
  auto book = run_slots(*h.api()).run_book;
  const RunPeers peers = peers_of(*h.api());
  std::atomic<bool> posting{true};
  std::atomic<int> views{0};
  std::mutex broken_mutex;
  std::vector<std::string> broken;
  std::thread observer([&] {
    while (posting.load()) {
      for (const auto& c : conversations) {
        auto v = h.server().run(book->view(peers, c));
        ++views;
        std::string what;
        // Nothing marks a conversation busy by hand here, so busy and registered must come and go
        // together.
        if (v.busy != v.registered.has_value()) what = "busy set and registry disagree";
        if (v.current.has_value() != v.active.has_value()) what = "current run and active runs disagree";
        // The rule goes one way: a current run needs a busy conversation and the same active run,
        // but a conversation may be busy and registered with no current run yet.
        if (v.current && (!v.busy || v.current != v.active)) what = "a current run outside the busy set";
        if (!what.empty()) {
          std::lock_guard lock(broken_mutex);
          broken.push_back(c + ": " + what);
        }
      }
    }
  });
  std::vector<std::thread> posters;
  for (const auto& c : conversations) {
    posters.emplace_back([&, c] {
      for (int i = 0; i < 8; ++i) {
        auto answer = h.post_run(c, {{"content", "m" + std::to_string(i)}});
        // A message may start at once or be queued, and either answer must name its run.
        EXPECT_TRUE(answer.contains("runId")) << answer.dump();
      }
    });
  }
  for (auto& t : posters) t.join();
  // Every run ends (queued ones after the queue's settle delay).
  auto& queue = *run_slots(*h.api()).pending_queue;
  // An empty queue is not enough, as the last run may still be going: a conversation is done when
  // nothing is pending or in flight and it is not busy.
  const bool settled = tarvo::test::wait_until([&] {
    for (const auto& c : conversations) {
      if (!queue.pending_items_snapshot(c).empty() || !queue.in_flight_items(c).empty()) return false;
      if (h.server().run(book->view(peers, c)).busy) return false;
    }
    return true;
  });
  // The observer is stopped only after the wait, not when the posters finish, so the ends of
  // queued runs are watched too. Its list is read after the join.
  posting.store(false);
  observer.join();
  EXPECT_TRUE(settled) << "not every run ended";
  EXPECT_GT(views.load(), 0);
  EXPECT_TRUE(broken.empty()) << broken.size() << " torn views, the first: " << broken.front();
  // A run stuck in all four places would break none of the observer's rules, so the release itself
  // is checked here.
  for (const auto& c : conversations) {
    auto v = h.server().run(book->view(peers, c));
    EXPECT_FALSE(v.busy || v.registered || v.current || v.active) << c << " still held after every run ended";
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
