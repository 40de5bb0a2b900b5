// The sub-agent's model loop and its ending, against the model peer on loopback.
#include "runtime/worker/subagent_worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/agent/worker_fixture.h"
#include "runtime/events/subagent_envelope.h"

namespace tarvo::runtime::agent::testing {
namespace {

using agent::SubagentRunOutput;
using agent::SubagentWorkerSetup;

// "Edit" asks the user before it runs.
class AskingTool final : public tools::RuntimeTool {
 public:
  std::string name() const override { return "Edit"; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry("Edit", "edits a file");
  }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    // The ask stops the run before call() is reached, so the "edited" result below must not show
    // up in a transcript.
    tools::PermissionAsk ask;
    ask.message = "may I edit?";
    co_return tools::PermissionResult{ask};
  }
  async::Task<tools::ToolCallResult> call(json, tools::ToolExecutionContext) const override {
    co_return tools::tool_result_ok("Edit", "edited", json::object());
  }
};

// An ordered_json iterates in insertion order, so comparing this list checks the order of an
// envelope's keys as well as their presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class SubagentWorkerTest : public ModelPeerTest {
 protected:
  SubagentWorkerSetup setup(std::uint64_t max_iterations = 8) {
    SubagentWorkerSetup s;
    s.task_prompt = "summarise a.txt";
    s.system_prompt = "You help.";
    s.max_iterations = max_iterations;
    // Every setup gets its own handle, so a test that cancels one run does not affect another.
    s.cancellation = cancellation::new_cancellation_handle();
    s.run_context.tool_registry = tool_registry;
    s.run_context.gateway = gateway;
    s.run_context.app_settings = std::make_shared<agent::WorkerAppSettings>(
        agent::WorkerAppSettings{true, fixture_settings()});
    s.run_context.conversation_id = "conv-1";
    return s;
  }
  // Consumes the setup and blocks until the worker has ended. A test that must act while the
  // worker is running has to start it in another way.
  Result<SubagentRunOutput> work(SubagentWorkerSetup s) {
    return run(runtime::worker::run_subagent_worker(std::move(s), services));
  }
  // The envelope as the runtime events reader sees it.
  nlohmann::ordered_json envelope_json(const SubagentRunOutput& out) {
    // The text is a fixed prefix followed by JSON. The reader must accept the whole text, and the
    // prefix is then cut off by its length to get at the keys. If the rest does not parse, an
    // empty value comes back and the caller's own checks fail.
    const std::string text = events::format_subagent_envelope(out.envelope);
    EXPECT_TRUE(events::parse_subagent_envelope(text).has_value()) << text;
    auto j = parse_json_ordered(text.substr(events::kSubagentEnvelopePrefix.size()));
    return j ? *j : nlohmann::ordered_json();
  }
  std::vector<SubagentTranscriptEntryRecord> stored(const SubagentRunOutput& out) {
    // Dereferences transcript_ref unchecked, so it may be used only on an output that carries one.
    // The loaded value is tested twice, once for a failed load and once for a transcript that is
    // not there.
    auto t = stores->transcripts->load_transcript(*out.envelope.transcript_ref);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : std::vector<SubagentTranscriptEntryRecord>{};
  }

  std::shared_ptr<AgentStores> stores = std::make_shared<AgentStores>(build_memory_agent_stores());
  // Shares the pointer held in stores, which is how a test can read what the worker wrote. A test
  // that replaces services->stores no longer sees its run through stores.
  std::shared_ptr<runtime::worker::SubagentWorkerServices> services =
      std::make_shared<runtime::worker::SubagentWorkerServices>(runtime::worker::SubagentWorkerServices{stores, {}, nullptr});
};

// Adds nothing to the fixture; the two empty classes only give the loop and the ending separate
// suite names.
class SubagentLoop : public SubagentWorkerTest {};
class SubagentEnding : public SubagentWorkerTest {};

TEST_F(SubagentLoop, PlainTextAnswerEndsTheRunAfterOneIteration) {
  cloud.queue_gateway_script(answer("The summary."));
  auto out = work(setup());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->final_output, "The summary.");
  EXPECT_EQ(out->iterations, 1u);
  ASSERT_TRUE(out->envelope.transcript_ref);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with the prefix.
  EXPECT_EQ(out->envelope.transcript_ref->rfind("subagent://sub-", 0), 0u) << "no parent run: a sub- worker";
  const nlohmann::ordered_json env = envelope_json(*out);
  EXPECT_EQ(keys_of(env), (std::vector<std::string>{"schemaVersion", "output", "iterationsUsed",
                                                    "transcriptSnapshot", "transcriptRef", "terminalStopReason"}));
  EXPECT_EQ(env["terminalStopReason"], "end_turn");
  const json body = request_body(0);
  // The transcript's reference belongs to the envelope and must not reach the model, while the
  // prompt must.
  EXPECT_EQ(body.dump().find("subagent://"), std::string::npos);
  EXPECT_NE(body.dump().find("summarise a.txt"), std::string::npos);
  EXPECT_EQ(stores->invocations->list().size(), 0u) << "no parent run id, no invocation record";
}

// A tool call with an unusable name, such as one with a space or a dot, gets one more request
// within the same iteration. A second bad call ends the run with an error text in final_output,
// and the Result itself still holds a value.
TEST_F(SubagentLoop, AnInvalidToolCallIsRetriedOnceWithAReminderSentOnly) {
  struct Case {
    const char* name;
    std::vector<GatewayScript> scripts;
    std::string output;
    std::size_t requests;
  };
  const std::string reminder(runtime::worker::kInvalidToolCallReminder);
  const Case cases[] = {
      {"retry then answer", {calls({call_event("c1", "Read file", json::object())}), answer("fine now")}, "fine now", 2},
      {"two invalid calls",
       {calls({call_event("c1", "Read file", json::object())}), calls({call_event("c2", "read.file", json::object())})},
       "Sub-agent stream error: invalid tool call",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer keeps the bodies of all cases, so each case finds its own requests from this
    // offset: the first at before, the retry at before + 1.
    const std::size_t before = cloud.gateway_bodies().size();
    for (const auto& s : c.scripts) cloud.queue_gateway_script(s);
    auto out = work(setup());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->final_output, c.output);
    EXPECT_EQ(out->iterations, 1u) << "the retry counts no iteration";
    ASSERT_EQ(cloud.gateway_bodies().size(), before + c.requests);
    // Dumping the reminder as JSON gives it the same quotes and escapes that it has inside the
    // dumped body, so a plain text search can find it.
    EXPECT_EQ(request_body(before).dump().find(json(reminder).dump()), std::string::npos);
    EXPECT_NE(request_body(before + 1).dump().find(json(reminder).dump()), std::string::npos)
        << "the retry request carries the reminder";
    for (const auto& e : stored(*out)) EXPECT_EQ(e.content.find("非法工具调用"), std::string::npos);
  }
  // One invalid call in the first case and two in the second.
  EXPECT_EQ(metrics_named("llm.tool_call.invalid").size(), 3u);
}

TEST_F(SubagentLoop, EmptyMaxTokensResponsesAreRecoveredTwiceThenReported) {
  // Three scripts for one first try and two recoveries. Unlike the retry of an invalid tool call,
  // each of these counts as an iteration, hence iterations=3 beside 2 recovery attempts in the
  // checks below.
  for (int i = 0; i < 3; ++i) cloud.queue_gateway_script(stream_of({completed_event("max_tokens")}));
  auto out = work(setup());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->final_output.rfind("子代理在 2 次内部重试后,仍以 stop_reason=max_tokens 结束", 0), 0u)
      << out->final_output;
  EXPECT_NE(out->final_output.find("(iterations=3, max_tokens=8192)"), std::string::npos) << out->final_output;
  EXPECT_EQ(out->envelope.max_tokens_recovery_attempts, 2u);
  EXPECT_EQ(envelope_json(*out)["terminalStopReason"], "max_tokens");
  const auto entries = stored(*out);
  // The prompt, three markers for empty turns and a user message after each of the first two: 1 +
  // 3 + 2 = 6.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[1].content, "[empty turn: stop_reason=MaxTokens]");
  EXPECT_EQ(entries[2].role, "user");
}

// Both failures come back as a successful Result whose final_output starts with the error's
// prefix. The prefix tells a stream that broke off from a request that was refused.
TEST_F(SubagentLoop, StreamFailuresAndModelErrorsEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    GatewayScript script;
    std::string prefix;
  };
  const Case cases[] = {
      {"error after text",
       stream_of({text_event("partial"),
                  {"response.error", R"({"error":{"type":"upstream_error","message":"model failed"}})"}}),
       "Sub-agent stream error: "},
      {"request refused", [] {
         // Built in a lambda that is called on the spot, because status and body have to be set on
         // a default script inside the table.
         GatewayScript s;
         s.status = 400;
         s.body = R"({"error":{"type":"invalid_request_error","message":"no such model"}})";
         return s;
       }(),
       "Sub-agent LLM error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.queue_gateway_script(c.script);
    auto out = work(setup());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->final_output.rfind(c.prefix, 0), 0u) << out->final_output;
    EXPECT_EQ(out->final_output.find("partial"), std::string::npos) << "the error wins over the partial text";
  }
}

TEST_F(SubagentLoop, AnAlreadyCancelledParentCallsNoModel) {
  SubagentWorkerSetup s = setup();
  // Cancelled before the setup is moved into the worker, so the run finds the handle already
  // cancelled when it starts, and must end before its first iteration.
  cancellation::cancel_handle_with_reason(s.cancellation, cancellation::CancellationReason::UserCancelled);
  auto out = work(std::move(s));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->final_output, "Sub-agent cancelled.");
  EXPECT_EQ(out->iterations, 0u);
  EXPECT_TRUE(cloud.gateway_bodies().empty());
}

TEST_F(SubagentLoop, AToolRoundFeedsTheNextRequestAndReportsItsFiles) {
  // Both Read calls return this same text, so each path is found twice and has to be reported
  // once.
  read_tool->set_content("report ready\n- **File**: /tmp/out/report.md\nsaved /data/generated/result.json.");
  cloud.queue_gateway_script(calls({call_event("c1", "Read", {{"path", "a.txt"}})}));
  cloud.queue_gateway_script(calls({call_event("c2", "Read", {{"path", "b.txt"}})}));
  cloud.queue_gateway_script(answer("done"));
  auto out = work(setup());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->final_output, "done");
  // Two tool rounds and the answer. Request 1, counted from 0, is the first that can carry a tool
  // result.
  EXPECT_EQ(out->iterations, 3u);
  EXPECT_NE(request_body(1).dump().find("report ready"), std::string::npos);
  // Sorting puts /data before /tmp, although the text names the /tmp file first.
  EXPECT_EQ(out->generated_files,
            (std::vector<std::string>{"/data/generated/result.json", "/tmp/out/report.md"}))
      << "sorted, each once";
  ASSERT_EQ(out->envelope.terminal_tool_results.size(), 2u);
  EXPECT_EQ(out->envelope.terminal_tool_results[0].tool_call_id, "c1");
  EXPECT_TRUE(out->envelope.terminal_tool_results[0].success);
  const auto entries = stored(*out);
  // The prompt, then an assistant and a tool entry for each of the two rounds, then the answer: 1
  // + 2 * 2 + 1 = 6.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].role, "tool");
  EXPECT_EQ(entries[2].tool_call_id, "c1");
  EXPECT_EQ(entries[2].tool_name, "Read");
}

TEST_F(SubagentEnding, FilesAreFoundOnFileLinesAndGeneratedJsonWords) {
  struct Case {
    const char* content;
    std::vector<std::string> files;
  };
  // Paths come in the order found, not sorted as in a finished run. The carriage return, the
  // closing full stop and the brackets around a path are not part of it. A Windows path after
  // File: gives nothing, and a path named on two lines is listed once. The last two rows belong
  // together: z.txt is reported in a text that also holds a .json, while y.txt is not reported in
  // a text without one.
  const Case cases[] = {
      {"- **File**: /tmp/out/report.md\r\nsaved /data/generated/result.json.",
       {"/tmp/out/report.md", "/data/generated/result.json"}},
      {"File: C:\\out\\report.md", {}},
      {"  **File**:  /a/b.txt  \nFile: /a/b.txt", {"/a/b.txt"}},
      {"see (/x/generated/y.json) and /x/generated/z.txt", {"/x/generated/y.json", "/x/generated/z.txt"}},
      {"/x/generated/y.txt without the extension word", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(runtime::worker::detect_result_files(c.content, std::nullopt), c.files);
  }
  // The second argument names a path that the content also names, and the result must still list
  // it only once.
  EXPECT_EQ(runtime::worker::detect_result_files("File: /a", std::string("/a")), std::vector<std::string>{"/a"});
}

TEST_F(SubagentEnding, TheSnapshotKeepsTheLastSixteenEntriesCutAtACharacterBoundary) {
  std::vector<events::SubAgentTranscriptEntry> entries;
  // Numbered m0 to m39, so the last sixteen start at index 40 - 16 = 24, which is the "m24"
  // expected below.
  for (int i = 0; i < 40; ++i) entries.push_back({"user", "m" + std::to_string(i), std::nullopt, std::nullopt});
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "汉";  // 900 bytes
  entries.back().content = long_text;
  const auto snapshot = runtime::worker::transcript_snapshot(entries);
  ASSERT_EQ(snapshot.size(), 16u);
  EXPECT_EQ(snapshot.front().content, "m24");
  // The character takes 3 bytes in UTF-8 and 266 * 3 = 798. One more would make 801, so a cut at
  // 800 bytes has to step back to 798 to avoid leaving part of a character.
  EXPECT_EQ(snapshot.back().content.size(), 798u) << "whole characters only";
  // The cut applies to the snapshot's copy; the entries passed in keep their full text.
  EXPECT_EQ(entries.back().content.size(), 900u);
}

TEST_F(SubagentEnding, APermissionAskEndsTheRunAndGoesBackToTheParent) {
  run(registry::register_runtime_tool(tool_registry, std::make_shared<AskingTool>()));
  // Three calls in one turn: the first runs, the second asks, and the third must not run once the
  // ask has ended the turn.
  cloud.queue_gateway_script(calls({call_event("c1", "Read", {{"path", "a"}}), call_event("c2", "Edit", {{"path", "a"}}),
                                    call_event("c3", "Read", {{"path", "b"}})}));
  SubagentWorkerSetup s = setup();
  // Needed to find the transcript afterwards. The run fails and returns no envelope, so the
  // child's id can only be read from the invocation record, which is written when there is a
  // parent run.
  s.parent_run_id = "run-1";
  auto out = work(std::move(s));
  // An ask is returned as an error, whereas model failures, cancellation and the iteration limit
  // give a value with a final text.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Subagent tool 'Edit' (tool_call_id=c2) requires confirmation: may I edit?");
  const auto failed = metrics_named("subagent.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["payload"]["reason"], "permission_ask");
  EXPECT_EQ(cloud.gateway_bodies().size(), 1u);
  const auto records = stores->invocations->list();
  ASSERT_EQ(records.size(), 1u);
  auto t = stores->transcripts->load_transcript("subagent://" + records[0].child_run_id);
  ASSERT_TRUE(t && *t);
  const auto& entries = **t;
  ASSERT_EQ(entries.size(), 4u) << "user, assistant, the first result, the ask; the third is dropped";
  EXPECT_EQ(entries[3].content, "Permission Ask required");
}

TEST_F(SubagentEnding, AParentRunRecordsTheInvocationAndItsEnding) {
  auto files = load_agent_invocations(tarvo_home() / "agent_invocations.json", tarvo_home() / "subagent_transcripts");
  ASSERT_TRUE(files) << files.error().message();
  // Swaps in stores backed by files before the run starts. The fixture's stores still points at
  // the memory ones, so the checks below read the files from disk instead.
  services->stores = std::make_shared<AgentStores>(*files);
  cloud.queue_gateway_script(answer("recorded"));
  SubagentWorkerSetup s = setup();
  s.parent_run_id = "run-1";
  auto out = work(std::move(s));
  ASSERT_TRUE(out) << out.error().message();
  auto records = agent_invocations_from_json_array(tarvo::testing::read_text_file(tarvo_home() / "agent_invocations.json"));
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  const AgentInvocationRecord& r = (*records)[0];
  EXPECT_EQ(r.status, AgentInvocationStatus::Completed);
  EXPECT_EQ(r.parent_run_id, "run-1");
  EXPECT_EQ(r.child_run_id.rfind("child-", 0), 0u);
  // The record and the envelope must agree on the child's id, as the transcript's file name is
  // made from it too.
  EXPECT_EQ(*out->envelope.transcript_ref, "subagent://" + r.child_run_id);
  EXPECT_TRUE(std::filesystem::exists(tarvo_home() / "subagent_transcripts" / (r.child_run_id + ".json")));
  EXPECT_EQ(metrics_named("subagent.completed").size(), 1u);
}

TEST_F(SubagentEnding, CancellingWhileTheModelStreamsEndsTheRunAsCancelled) {
  cloud.queue_gateway_script(hangs_after("thinking..."));
  SubagentWorkerSetup s = setup();
  s.parent_run_id = "run-1";
  // Copied before s is moved away, so that the test keeps a handle through which it can cancel the
  // running worker.
  cancellation::CancellationHandle parent = s.cancellation;
  // Spawned with a future instead of work(), which would block this thread until the end and leave
  // nobody to cancel the run.
  auto future = boost::asio::co_spawn(rt.executor(), runtime::worker::run_subagent_worker(std::move(s), services), boost::asio::use_future);
  // Waits until the request has reached the peer. Cancelling sooner could end the run before it
  // calls the model, which is a different path with its own test.
  ASSERT_TRUE(cloud.wait_for_gateway_requests(1)) << "the model was never called";
  cancellation::cancel_handle_with_reason(parent, cancellation::CancellationReason::UserCancelled);
  // The wait is bounded, so a run that ignores the cancellation fails here instead of blocking in
  // get().
  ASSERT_EQ(future.wait_for(test::kWaitLimit), std::future_status::ready) << "the cancelled run did not end";
  auto out = future.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->final_output, "Sub-agent cancelled.");
  const auto records = stores->invocations->list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, AgentInvocationStatus::Cancelled);
  const auto failed = metrics_named("subagent.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "subagent cancelled");
  // The table of running streams is read under its mutex; a count of 0 shows that the cancelled
  // child left no entry behind.
  auto lock = runs->mutex().lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->count(records[0].child_run_id), 0u) << "the stream's entry is cleared";
}

TEST_F(SubagentEnding, TheIterationLimitEndsARunThatKeepsUsingTools) {
  cloud.queue_gateway_script(calls({call_event("c1", "Read", {{"path", "a"}})}));
  // With a limit of 1 the tool round uses up the only iteration, so the result of the Read is
  // never sent back to the model.
  auto out = work(setup(1));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->final_output, "Sub-agent reached iteration limit.");
  EXPECT_FALSE(envelope_json(*out).contains("terminalStopReason"));
  auto none = work(setup(0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->final_output, "Sub-agent reached iteration limit.");
  EXPECT_EQ(none->iterations, 0u);
  // The run with a limit of 0 sends nothing, so the single request of the first run is still the
  // total.
  EXPECT_EQ(cloud.gateway_bodies().size(), 1u);
}

}  // namespace
}  // namespace tarvo::runtime::agent::testing
