/*
 * Runs whole rounds of tool calls through run_tool_round with scripted tools and checks which
 * calls run, which run together and which are answered without running. The fixture wires a
 * dispatcher, an event bus and a run context into one engine; round() hands calls to the driver
 * and turns each result into a short line. What happened on the way is read from three records:
 * the journal written by the tools, the events caught by the recorder, and the milestones in the
 * metrics file. The tools write to the journal that was current when they were added, so a test
 * that replaces it must add its tools again.
 */
#include "runtime/chat/tool_round_driver.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/uuid.h"
#include "runtime/tools/capability_resolver.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;
using tools::ToolCallResult;

// What the fake tools did, in order, shared by the tools of one test.
struct Journal {
  // Guards both fields below, since calls of one batch may write from different threads while
  // another call polls the counter.
  std::mutex mutex;
  std::vector<std::string> lines;
  int started = 0;

  // The line and the counter change under one lock, so a waiting call that sees the new count can
  // rely on the matching start line being there.
  void note(const std::string& line, bool start) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    if (start) ++started;
  }
  int started_count() {
    std::lock_guard lock(mutex);
    return started;
  }
  // Returns a copy, which the test can sort and compare without holding the lock.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A tool with a concurrency flag and a scripted answer. With `meet` > 1 a call waits until that many calls
// of the round have started, which only happens when they run together (deadline: a clear error answer).
class FakeTool : public tools::RuntimeTool {
 public:
  FakeTool(std::string name, bool safe, ToolCallResult answer, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), safe_(safe), answer_(std::move(answer)), journal_(std::move(journal)) {}

  // Values 0 and 1 both switch the waiting off. It is a plain field, so set it before the round
  // starts.
  int meet = 0;
  std::shared_ptr<cancellation::CancellationHandle> cancel_run;  // the call stops the run, as a user would meanwhile
  // Returned unchanged by check_permissions. When it is set, the catalog entry also declares a
  // capability.
  std::optional<tools::PermissionResult> pre_check;

  std::string name() const override { return name_; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    auto entry = tools::new_catalog_tool_entry(name_, "fake");
    if (pre_check) entry.capabilities = {"workspace:write"};
    co_return entry;
  }
  bool is_concurrency_safe(const json&) const override { return safe_; }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    co_return pre_check;
  }
  async::Task<ToolCallResult> call(json input, tools::ToolExecutionContext) const override {
    // The fixture's call() stores the call id under "tag", so journal lines name the call and not
    // the tool. An input without a tag falls back to the tool name.
    const std::string tag = input.value("tag", name_);
    journal_->note("start " + tag, true);
    if (meet > 1) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // With meet at 2, the first call notes its start, sees a count of 1 and sleeps; the second
      // call raises the count to 2 and both go on. If the driver ran them one after the other, the
      // first would give up after ten seconds with an error and leave no end line.
      while (journal_->started_count() < meet) {
        if (std::chrono::steady_clock::now() > deadline)
          co_return tl::unexpected(tools::execution_failed(tag + " ran without its batch"));
        // Awaiting the sleep gives the thread back between polls, so the partner call can start
        // even when few threads are available.
        co_await async::sleep_for(std::chrono::milliseconds(1));  // polling the journal, deadline above
      }
    }
    // The run is cancelled between this call's start and its end, so the call itself still
    // finishes with its scripted answer and the effect shows on the calls after it.
    if (cancel_run) cancellation::cancel_handle_with_reason(*cancel_run, cancellation::CancellationReason::UserCancelled);
    journal_->note("end " + tag, false);
    // The answer is copied, so the same tool can serve several calls of a round.
    co_return answer_;
  }

 private:
  std::string name_;
  bool safe_;
  ToolCallResult answer_;
  std::shared_ptr<Journal> journal_;
};

using testing::EventRecorder;

// "executing <id>" / "completed <id> <content>" in order.
std::vector<std::string> tool_lines(const EventRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events()) {
    if (auto* x = std::get_if<events::event::ToolExecuting>(&e.event)) out.push_back("executing " + x->tool_call_id);
    // An error is marked by the word "error" between id and content, for example "completed d
    // error ...".
    if (auto* c = std::get_if<events::event::ToolCompleted>(&e.event))
      out.push_back("completed " + c->tool_call_id + (c->is_error ? " error " : " ") + c->content);
  }
  return out;
}

bool is_tool_message_id(const std::string& id) {
  // The prefix "tool-" is five characters long; what follows must parse as a UUID.
  return id.rfind("tool-", 0) == 0 && Uuid::parse(id.substr(5)).has_value();
}

// "<id> <content>" for a result, with "synthetic" or "error" marks.
std::string describe(const chat::RoundToolResult& r) {
  // A synthetic completion is a result the driver made up for a call that did not run, either
  // blocked or cancelled.
  if (const auto* s = std::get_if<chat::SyntheticToolCompletion>(&r))
    return s->tool_call_id + " synthetic " + s->content;
  const auto& o = std::get<query_engine::ToolCallOutcome>(r);
  if (const auto* done = std::get_if<query_engine::outcome::Completed>(&o))
    return done->tool_call_id + (done->result.is_error ? " error " : " ") + done->result.content;
  if (const auto* ask = std::get_if<query_engine::outcome::AskRequired>(&o)) return ask->tool_call_id + " ask";
  // Reached for an outcome that is neither completed nor waiting for permission; the tests here
  // expect no such line.
  return "interaction";
}

class ToolRoundDriver : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    // Milestones are read back through the registered home, so one has to be registered before the
    // first round.
    storage::register_data_home_dir(tarvo_home());
    rt_.start();
    engine_->dispatcher = dispatcher_;
    engine_->bus = events::new_event_bus();
    // The run id "run-1" and the conversation id set here are the ones milestones() looks for in
    // each record.
    engine_->run_context =
        agent::AgentRunContext{conv_, "run-1", run::PermissionMode::AcceptEdits, cancellation::new_cancellation_handle()};
    events::subscribe_runtime_events(engine_->bus, recorder_);
    // The default tools cover three cases: a read that may share a batch, a write that may not,
    // and a shell command that fails.
    add("Read", true, tools::tool_result_ok("Read", "read ok", json{}));
    add("Write", false, tools::tool_result_ok("Write", "written", json{}));
    add("Bash", false, tl::unexpected(tools::execution_failed("exit 1")));
  }
  void TearDown() override { rt_.stop(); }

  // Uses the dispatcher and journal that are current at the time of the call. The returned pointer
  // refers to the registered object, so a test can still set its fields before the round.
  std::shared_ptr<FakeTool> add(std::string name, bool safe, ToolCallResult answer) {
    auto tool = std::make_shared<FakeTool>(std::move(name), safe, std::move(answer), journal_);
    dispatcher_->register_tool(tool);
    return tool;
  }
  static tools::RuntimeToolCall call(std::string id, std::string name, json input = json::object()) {
    // The tag is taken before the id is moved away and is not trimmed. An input that is no object
    // stays as it is, which lets a test send an array to the driver.
    if (input.is_object()) input["tag"] = id;
    return tools::RuntimeToolCall{std::move(id), std::move(name), std::nullopt, std::move(input)};
  }
  // Keeps the raw results in last_ for checks on message ids. If the round itself fails, no lines
  // come back and last_ keeps its previous value.
  std::vector<std::string> round(std::vector<tools::RuntimeToolCall> calls) {
    auto out =
        testing::run_on(rt_, chat::run_tool_round(std::move(calls), engine_, engine_->run_context, engine_->bus));
    std::vector<std::string> lines;
    if (!out) return lines;
    for (const auto& r : *out) lines.push_back(describe(r));
    last_ = std::move(*out);
    return lines;
  }
  // The round's milestones: "event ok payload-without-toolName [error]".
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    // The home registered first in this process (registration happens once); records are told apart by
    // this test's own conversation id.
    std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = parse_json(line);
      // Skips lines that do not parse, records of other tests and events outside the "tool.round."
      // group.
      if (!j || j->value("conversationId", "") != conv_ || j->value("event", "").rfind("tool.round.", 0) != 0)
        continue;
      json payload = j->value("payload", json::object());
      // A milestone belongs to the round and not to one tool, so tool name and call id must be
      // present and empty; a missing field would read "missing" and fail. The name is then erased
      // to keep the expected strings short.
      EXPECT_EQ(payload.value("toolName", "missing"), "");
      EXPECT_EQ(j->value("toolCallId", "missing"), "");
      EXPECT_EQ(j->value("runId", ""), "run-1");
      payload.erase("toolName");
      std::string text =
          j->value("event", "") + (j->value("ok", false) ? " ok " : " failed ") + payload.dump();
      if (j->contains("error")) text += " " + j->value("error", "");
      out.push_back(text);
    }
    return out;
  }

  // Unique per test, which is what separates this test's records in a metrics file shared by the
  // whole process.
  const std::string conv_ = "conv-" + new_uuid_v4_text();
  async::Runtime rt_{test::checked_runtime_options()};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<tools::ToolDispatcher> dispatcher_ =
      std::make_shared<tools::ToolDispatcher>(std::make_shared<tools::StorelessCapabilityResolver>());
  std::shared_ptr<query_engine::QueryEngine> engine_ = std::make_shared<query_engine::QueryEngine>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  // The results of the latest successful round, in the order the driver returned them.
  std::vector<chat::RoundToolResult> last_;
};

TEST_F(ToolRoundDriver, EveryCallIsCheckedBeforeAnyRuns) {
  engine_->allowed_tool_names = std::vector<std::string>{"Read", "Grep"};
  tarvo::testing::ProcessLog log("app_lib::runtime::chat::tool_round_driver");
  // Six calls go in: the first has blanks around id and name, the next three lack an id, a name or
  // an object as input, "d" is not in the allowed list, and "e" is plain. Dropped calls leave no
  // result, so three lines come back, in call order.
  auto results = round({call(" a ", "\tRead "), call("   ", "Read"), call("b", "  "),
                        call("c", "Read", json::array()), call("d", "Write"), call("e", "Read")});
  EXPECT_EQ(results,
            (std::vector<std::string>{
                "a read ok",
                "d synthetic Error: Tool 'Write' is not available in the current analysis step. Available "
                "tools: Read, Grep",
                "e read ok"}));
  // The refusal is published before any call runs; ids reach every event trimmed.
  auto events = tool_lines(*recorder_);
  // Stops here on an empty list, because front() below needs an element.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(),
            "completed d error Error: Tool 'Write' is not available in the current analysis step. "
            "Available tools: Read, Grep");
  // The two reads run together, so either may start first; neither waits inside, so each ends before the
  // other starts.
  const auto journal = journal_->snapshot();
  // The double space is the untrimmed tag: the driver trims the id it reports but passes the input
  // to the tool as it came.
  const std::vector<std::string> a_first{"start  a ", "end  a ", "start e", "end e"};
  const std::vector<std::string> e_first{"start e", "end e", "start  a ", "end  a "};
  EXPECT_TRUE(journal == a_first || journal == e_first) << ::testing::PrintToString(journal);
  EXPECT_NE(std::find(events.begin(), events.end(), "executing a"), events.end());
  const auto& blocked = std::get<chat::SyntheticToolCompletion>(last_[1]);
  // The result and its event must carry the same message id, so that both refer to one message.
  // There is no duration, as the tool never ran.
  EXPECT_TRUE(is_tool_message_id(blocked.message_id)) << blocked.message_id;
  EXPECT_EQ(recorder_->all<events::event::ToolCompleted>().front().message_id, blocked.message_id);
  EXPECT_FALSE(recorder_->all<events::event::ToolCompleted>().front().duration_ms.has_value());

  // The index counts positions in the list as it was sent, starting at 0. The count falls from 6
  // to 3 because the invalid calls are dropped, while the blocked call "d" still counts.
  EXPECT_EQ(
      milestones(),
      (std::vector<std::string>{
          R"(tool.round.started ok {"callCount":6})",
          R"(tool.round.invalid_call failed {"index":1} tool_call_id is empty)",
          R"(tool.round.invalid_call failed {"index":2} tool_name is empty for id b)",
          R"(tool.round.invalid_call failed {"index":3} tool args must be a JSON object for id c name Read)",
          R"(tool.round.completed ok {"callCount":3})"}));
  EXPECT_EQ(log.messages_with("[ToolRoundDriver] dropping invalid tool call: ").size(), 3u);
  EXPECT_EQ(log.messages_with("[ToolRoundDriver] Blocked tool 'Write' (id=d) — not in allowed set").size(),
            1u);
}

TEST_F(ToolRoundDriver, AllowListsAndEmptyRounds) {
  struct Case {
    std::optional<std::vector<std::string>> allowed;
    std::string result;
  };
  // No list means no restriction, whereas an empty list blocks every call. Names are compared with
  // their case, so "write" does not admit "Write".
  const Case cases[] = {
      {std::nullopt, "w written"},
      {std::vector<std::string>{"Write"}, "w written"},
      {std::vector<std::string>{},
       "w synthetic Error: Tool 'Write' is not available in the current analysis step. "
       "Available tools: "},
      {std::vector<std::string>{"write"},
       "w synthetic Error: Tool 'Write' is not available in the current analysis "
       "step. Available tools: write"},
  };
  for (const auto& c : cases) {
    engine_->allowed_tool_names = c.allowed;
    EXPECT_EQ(round({call("w", "Write")}), std::vector<std::string>{c.result});
  }
  // A round without calls still logs its start and its completion.
  EXPECT_TRUE(round({}).empty());
  auto m = milestones();
  ASSERT_GE(m.size(), 2u);
  // The four rounds of the loop logged under the same conversation id, so the last two records are
  // the ones that belong to the empty round.
  EXPECT_EQ(std::vector<std::string>(m.end() - 2, m.end()),
            (std::vector<std::string>{R"(tool.round.started ok {"callCount":0})",
                                      R"(tool.round.completed ok {"callCount":0})"}));
}

TEST_F(ToolRoundDriver, SafeCallsRunTogetherAndShellCallsAloneAndFailuresCancelTheRest) {
  auto batch_read = [](std::string id) { return call(std::move(id), "MeetRead"); };
  tools::PermissionAsk ask;
  // The ask is set up once and given to Bash in the last case alone.
  ask.message = "run it?";
  ask.reason = tools::PermissionReason::other("test");
  struct Case {
    std::string name;
    std::vector<tools::RuntimeToolCall> calls;
    std::vector<std::string> results;
    // The expected journal lists tools that really ran, so cancelled calls and the shell call that
    // asks are absent from it.
    std::vector<std::string> journal;
    bool bash_asks = false;
  };
  // Two reads that meet can succeed only when they overlap, so their plain "read ok" is itself the
  // proof of a shared batch. The other cases show that a shell call splits the reads around it,
  // that a failed Bash call cancels everything after it, and that a failed write or a pending
  // question cancels nothing.
  const Case cases[] = {
      {"two reads together, then the failing shell cancels the last read",
       {batch_read("r1"), batch_read("r2"), call("sh", "Bash"), call("r3", "Read")},
       {"r1 read ok", "r2 read ok", "sh error tool execution failed: exit 1",
        "r3 synthetic Cancelled because the earlier Bash call failed."},
       {"start r1", "start r2", "end r1", "end r2", "start sh", "end sh"}},
      {"a batch never crosses a shell call",
       {call("r1", "Read"), call("p", "PowerShell"), call("r2", "Read")},
       {"r1 read ok", "p ps ok", "r2 read ok"},
       {"start r1", "end r1", "start p", "end p", "start r2", "end r2"}},
      {"a failing shell call cancels every later call",
       {call("sh", "Bash"), call("r", "Read"), call("w", "Write")},
       {"sh error tool execution failed: exit 1",
        "r synthetic Cancelled because the earlier Bash call failed.",
        "w synthetic Cancelled because the earlier Bash call failed."},
       {"start sh", "end sh"}},
      {"a failing call of another tool cancels nothing",
       {call("w", "FailWrite"), call("sh2", "Bash"), call("r", "Read")},
       {"w error tool execution failed: nope", "sh2 error tool execution failed: exit 1",
        "r synthetic Cancelled because the earlier Bash call failed."},
       {"start w", "end w", "start sh2", "end sh2"}},
      {"a shell call that asks does not cancel the rest",
       {call("sh", "Bash"), call("r", "Read")},
       {"sh ask", "r read ok"},
       {"start r", "end r"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Journal and dispatcher are replaced before the tools are added, since add() hands the one to
    // the tool and registers the tool with the other.
    journal_ = std::make_shared<Journal>();
    dispatcher_ = std::make_shared<tools::ToolDispatcher>(std::make_shared<tools::StorelessCapabilityResolver>());
    engine_->dispatcher = dispatcher_;
    add("Read", true, tools::tool_result_ok("Read", "read ok", json{}));
    add("MeetRead", true, tools::tool_result_ok("MeetRead", "read ok", json{}))->meet = 2;
    add("Write", false, tools::tool_result_ok("Write", "written", json{}));
    add("PowerShell", false, tools::tool_result_ok("PowerShell", "ps ok", json{}));
    add("FailWrite", false, tl::unexpected(tools::execution_failed("nope")));
    auto bash = add("Bash", false, tl::unexpected(tools::execution_failed("exit 1")));
    if (c.bash_asks) bash->pre_check = ask;
    recorder_ = std::make_shared<EventRecorder>();
    // A new bus goes with the new recorder, so events of an earlier case cannot reach the
    // comparison at the end of the loop.
    engine_->bus = events::new_event_bus();
    events::subscribe_runtime_events(engine_->bus, recorder_);

    EXPECT_EQ(round(c.calls), c.results);
    // Calls of one batch run side by side, so they may start and end in any order: runs of "start" lines and
    // runs of "end" lines are compared as sets (every start of a batch still comes before its first end).
    auto journal = journal_->snapshot();
    for (std::size_t i = 0; i < journal.size();) {
      // The kind includes the space, "start " or "end ". For "start r2", "start r1", "end r1",
      // "end r2" the first run covers indexes 0 to 1 and the second 2 to 3, and each is sorted on
      // its own. In a serial journal each run has one line, so nothing moves and the exact order
      // is checked.
      const std::string kind = journal[i].substr(0, journal[i].find(' ') + 1);
      std::size_t j = i;
      while (j < journal.size() && journal[j].rfind(kind, 0) == 0) ++j;
      std::sort(journal.begin() + i, journal.begin() + j);
      i = j;
    }
    EXPECT_EQ(journal, c.journal);
    // Every cancelled call has its ToolCompleted event, in call order, with the result's message id.
    std::vector<std::string> synthetic_events, synthetic_ids, event_ids;
    for (const auto& r : last_)
      if (const auto* s = std::get_if<chat::SyntheticToolCompletion>(&r)) synthetic_ids.push_back(s->message_id);
    for (const auto& e : recorder_->all<events::event::ToolCompleted>())
      if (e.content.rfind("Cancelled because", 0) == 0) event_ids.push_back(e.message_id);
    // Comparing the vectors checks number, order and ids at once; when nothing was cancelled, both
    // are empty.
    EXPECT_EQ(event_ids, synthetic_ids);
  }
}

TEST_F(ToolRoundDriver, StoppingTheTurnCancelsTheCallsNotYetStarted) {
  auto stopper = add("Stopper", false, tools::tool_result_ok("Stopper", "stopped the turn", json{}));
  // The handle is built from the one in the run context, so cancelling through it stops this very
  // round.
  stopper->cancel_run = std::make_shared<cancellation::CancellationHandle>(engine_->run_context.cancel);
  // Stopper is not safe to run with others, so it runs alone and the two later calls have not
  // started when the cancellation arrives.
  auto results = round({call("s", "Stopper"), call("r", "Read"), call("w", "Write")});
  EXPECT_EQ(results, (std::vector<std::string>{"s stopped the turn",
                                               "r synthetic Cancelled because the turn was stopped.",
                                               "w synthetic Cancelled because the turn was stopped."}));
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{"start s", "end s"}));
  auto events = tool_lines(*recorder_);
  // Makes sure that events.end() - 2 stays inside the vector.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"completed r error Cancelled because the turn was stopped.",
                                      "completed w error Cancelled because the turn was stopped."}));
  auto m = milestones();
  ASSERT_FALSE(m.empty());
  // A stopped round still closes with an ok milestone, and its count includes the two calls that
  // were cancelled.
  EXPECT_EQ(m.back(), R"(tool.round.completed ok {"callCount":3})");
}

TEST_F(ToolRoundDriver, AFailingBusKeepsTheRoundsOwnResults) {
  // The recorder refuses completion events, which are the ones the driver publishes for blocked
  // calls.
  recorder_->refuse_when(testing::refuse_kind<events::event::ToolCompleted>("bus refused the event"));
  engine_->allowed_tool_names = std::vector<std::string>{"Read"};
  tarvo::testing::ProcessLog log("app_lib::runtime::chat::tool_round_driver");
  auto results = round({call("w1", "Write"), call("w2", "Write")});
  ASSERT_EQ(results.size(), 2u);
  // The blocked results must come back although their events could not be delivered; each failed
  // delivery leaves one log line instead.
  EXPECT_EQ(results[0].rfind("w1 synthetic Error: Tool 'Write'", 0), 0u);
  EXPECT_EQ(log.messages_with("[ToolRoundDriver] failed to emit blocked completion for w").size(), 2u);
}

TEST_F(ToolRoundDriver, WithoutADispatcherEveryCallRunsAloneAndFails) {
  // A missing dispatcher does not fail the round: each call gets its own error result, and the
  // first error does not cancel the second call.
  engine_->dispatcher = nullptr;
  auto results = round({call("r1", "Read"), call("r2", "Read")});
  EXPECT_EQ(results, (std::vector<std::string>{"r1 error Error: tool dispatcher not configured",
                                               "r2 error Error: tool dispatcher not configured"}));
}

}  // namespace
}  // namespace tarvo::runtime
