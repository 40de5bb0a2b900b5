// Teammates against the model peer on loopback, with real team state, inboxes and the real SendMessage
// tool: the worker's start, idle loop and clean-up, its turns and the delivery of replies nobody sent.
#include "runtime/worker/teammate_worker.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/manual_clock.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_paths.h"
#include "runtime/worker/teammate_fallback.h"
#include "runtime/agent/worker_fixture.h"
#include "runtime/tools/builtin/team/send_message.h"
#include "runtime/tools/builtin/team/task_tools.h"
#include "support/log_capture.h"

namespace tarvo::runtime::agent::testing {
namespace {

using agent::TeammateRunArgs;

// Counts characters, not bytes: each one takes three bytes in UTF-8, so chars(300) is 900 bytes
// long. Tests use it for replies long enough to pass the deliverable-reply guard, which turns away
// anything under 120 characters.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "研";
  return s;
}

// A team "t" in conversation "conv-1" with its lead registered under "team-lead" and its inbox.
class TeamState {
 public:
  std::shared_ptr<TeamRegistry> teams = std::make_shared<TeamRegistry>();
  std::shared_ptr<AgentNameRegistry> names = std::make_shared<AgentNameRegistry>();
  std::shared_ptr<InboxRegistry> inboxes = std::make_shared<InboxRegistry>();
  std::shared_ptr<TeammateCancellationRegistry> cancellations = std::make_shared<TeammateCancellationRegistry>();
  std::shared_ptr<LeadIdleSupervisor> lead_idle = std::make_shared<LeadIdleSupervisor>();
  // No lead worker runs in these tests. They read this inbox themselves to see what a teammate
  // delivered.
  std::shared_ptr<AgentInbox> lead_inbox = new_agent_inbox();
  TeamHandle team;

  // Has to finish before args() is called, because the team handle is empty until then and args()
  // copies it into the run arguments.
  async::Task<void> create() {
    TeamRecord record;
    record.session_id = "conv-1";
    record.team_name = "t";
    // The id "lead-1" is also the key of the lead's inbox and the spawned_by value in args(). A
    // reply to the lead is looked up from the name "team-lead" to this id and then to the inbox,
    // so the three must agree.
    record.lead = TeamMember{"lead-1", "team-lead", std::nullopt, {}, {}};
    team = new_team_handle(std::move(record));
    (void)co_await teams->insert_team("conv-1", "t", team);
    (void)co_await names->register_agent_name("conv-1", "t", "team-lead", "lead-1");
    co_await inboxes->register_agent_inbox("conv-1", "t", "lead-1", lead_inbox);
  }
};

class TeammateTest : public ModelPeerTest {
 protected:
  // The base set-up goes first because the steps after it use what the base fixture provides, such
  // as the tool registry and the root directory.
  void SetUp() override {
    ModelPeerTest::SetUp();
    run(registry::register_runtime_tool(tool_registry, std::make_shared<tools::builtin::team::SendMessageTool>()));
    run(registry::register_runtime_tool(tool_registry, std::make_shared<tools::builtin::team::TaskListTool>()));
    run(state.create());
    // Only the path is set here. The directory is not created, and some tests rely on that when
    // they check that a worker wrote nothing.
    conv_dir = root() / "conv-1";
  }
  // Catches teammates that a test left running, for instance when an ASSERT returned before
  // stop(). They must end before the fixture goes away, since each worker holds a plain pointer to
  // its clock.
  void TearDown() override {
    for (auto& [handle, done] : running) {
      cancellation::cancel_handle_with_reason(handle, cancellation::CancellationReason::UserCancelled);
      // EXPECT and not ASSERT, so that a teammate that hangs does not keep the others from being
      // cancelled or the base tear-down from running.
      EXPECT_EQ(done.wait_for(test::kWaitLimit), std::future_status::ready);
    }
    ModelPeerTest::TearDown();
  }

  // Describes a teammate of team "t" without starting or registering it. The agent id is derived
  // from the name, so "researcher" becomes "agent-researcher", the id seen in file names and
  // registry lookups. With an empty prompt the teammate makes no request of its own and waits for
  // its inbox.
  TeammateRunArgs args(std::string name = "researcher", std::string prompt = "research the topic") {
    TeammateRunArgs a;
    agent::TeammateLlmEngine engine;
    engine.settings_snapshot = agent::WorkerAppSettings{true, fixture_settings()};
    engine.gateway = gateway;
    engine.tool_registry = tool_registry;
    // The same shared registries go in twice, here for the engine and again below for the worker
    // itself. Both must point at the state the tests inspect.
    engine.team = agent::TeamServices{state.teams, state.names, state.inboxes, state.lead_idle,
                                             state.cancellations};
    a.engine = std::move(engine);
    a.meta.agent_id = "agent-" + name;
    a.meta.name = name;
    a.meta.team_id = "t";
    a.meta.spawned_by = "lead-1";
    a.meta.spawned_at = std::chrono::system_clock::now();
    a.meta.boot_system_prompt = "You research.";
    a.first_task = std::move(prompt);
    a.conversation_id = "conv-1";
    a.agent_id = a.meta.agent_id;
    a.team_name = "t";
    a.team = state.team;
    a.inbox = new_agent_inbox();
    // A new handle for each teammate, so cancelling one leaves the others running. stop() also
    // uses it to find the worker.
    a.cancellation = cancellation::new_cancellation_handle();
    a.agent_names = state.names;
    a.inbox_registry = state.inboxes;
    a.cancellation_registry = state.cancellations;
    a.team_storage_root = conv_dir;
    return a;
  }
  // Registers the teammate as the Agent tool does and starts its worker.
  cancellation::CancellationHandle start(TeammateRunArgs a) {
    // Copied out first, because the arguments are moved into the worker below and the caller needs
    // the handle to stop it.
    cancellation::CancellationHandle handle = a.cancellation;
    // run() waits for this coroutine, so all registrations are in place before the worker starts,
    // and the references it takes stay valid throughout.
    run([](TeamState& s, TeammateRunArgs& a) -> async::Task<void> {
      (void)co_await s.names->register_agent_name("conv-1", "t", a.meta.name, a.agent_id);
      co_await s.inboxes->register_agent_inbox("conv-1", "t", a.agent_id, a.inbox);
      co_await s.cancellations->register_handle("conv-1", "t", a.agent_id, a.cancellation);
      // The guard lives until the coroutine returns, so the new member is added under the team's
      // lock.
      auto guard = co_await s.team->mutex.lock();
      s.team->record.teammates.push_back(TeamMember{a.agent_id, a.meta.name, TeammateData{}, {}, {}});
    }(state, a));
    runtime::worker::TeammateWorkerServices services;
    // A plain pointer into the fixture. Copying the services into a shared pointer does not extend
    // the clock's life, so the worker must end before the fixture does.
    services.clock = &clock;
    // The future becomes ready when the worker coroutine has returned, clean-up included. That
    // makes waiting on it enough before looking at the registries.
    running.emplace_back(handle, boost::asio::co_spawn(rt.executor(),
                                                         runtime::worker::run_teammate_worker(std::move(a),
                                                                             std::make_shared<const runtime::worker::TeammateWorkerServices>(services)),
                                                         boost::asio::use_future));
    return handle;
  }
  // Stops the teammate and waits for its clean-up.
  void stop(const cancellation::CancellationHandle& handle) {
    cancellation::cancel_handle_with_reason(handle, cancellation::CancellationReason::UserCancelled);
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (it->first != handle) continue;
      // A failed ASSERT leaves only this helper, not the calling test. The entry then stays in the
      // list, and TearDown cancels and waits once more.
      ASSERT_EQ(it->second.wait_for(test::kWaitLimit), std::future_status::ready) << "the teammate did not stop";
      // Removed so that TearDown does not wait for this worker again. The iterator is invalid
      // afterwards, hence the return.
      running.erase(it);
      return;
    }
  }
  std::filesystem::path transcript(const std::string& agent_id) const {
    return TeamPaths{conv_dir, "t"}.teammate_transcript_path(agent_id);
  }
  // Takes the items out of the inbox, so a second call sees only what arrived in between.
  std::vector<InboxItem> lead_items() { return run(drain_agent_inbox(state.lead_inbox)); }
  // What waits for the lead, put back for a later look.
  std::vector<InboxItem> lead_items_peek() {
    // Meant for wait_until conditions, which can be evaluated many times. A plain drain there
    // would take away the items that the assertions after the wait want to read.
    auto items = lead_items();
    run(requeue_inbox_messages(state.lead_inbox, items));
    return items;
  }
  // A file that does not exist yet gives an empty list, because the first getline fails. Tests can
  // therefore poll a path before the worker has created it.
  static std::vector<std::string> read_lines_of(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TeamState state;
  std::filesystem::path conv_dir;
  async::ManualClock clock;
  // Workers not yet stopped, each with the handle that cancels it and the future that reports its
  // end.
  std::vector<std::pair<cancellation::CancellationHandle, std::future<void>>> running;
};


// Three suite names over one fixture: the worker's life from start to clean-up, the handling of
// single turns, and the delivery function called directly.
class TeammateWorker : public TeammateTest {};
class TeammateTurn : public TeammateTest {};
class TeammateFallback : public TeammateTest {};

TEST_F(TeammateWorker, ASpawnedTeammateAnswersTheLeadAndCleansUpWhenStopped) {
  const std::string reply = chars(300);
  // Queued before the start, because the spawn prompt makes the worker send its first request
  // without further input.
  cloud.queue_gateway_script(answer(reply));
  cancellation::CancellationHandle handle = start(args());
  ASSERT_TRUE(test::wait_until([&] { return !read_lines_of(TeamPaths{conv_dir, "t"}.team_chat_jsonl()).empty(); }))
      << "no team chat line";

  const json meta = json::parse(tarvo::testing::read_text_file(TeamPaths{conv_dir, "t"}.teammates_dir() /
                                                               "agent-researcher.meta.json"));
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(meta["kind"], "teammate");
  EXPECT_EQ(meta["team_id"], "t");
  EXPECT_EQ(meta["agent_name"], "researcher");
  const auto lines = jsonl(transcript("agent-researcher"));
  // At least three entries: the system text, the prompt and the reply.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["from"], "system");
  EXPECT_NE(lines[0]["content"].get<std::string>().find("你是团队 \"t\" 的成员。"), std::string::npos);
  EXPECT_EQ(lines[1]["from"], "team-lead") << "the spawn prompt comes as a message from the lead";
  EXPECT_EQ(lines[1]["content"], "research the topic");
  const auto chat = jsonl(TeamPaths{conv_dir, "t"}.team_chat_jsonl());
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["from"], "researcher");
  EXPECT_EQ(chat[0]["to"], "team-lead");
  EXPECT_EQ(chat[0]["text"], reply);
  // The wait above watched only the chat file, so this check relies on the inbox push being done
  // by the time the chat line can be read.
  const auto items = lead_items();
  ASSERT_EQ(items.size(), 1u);
  const auto* delivered = std::get_if<InboxMessage>(&items[0]);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->from, InboxSender::teammate("researcher"));
  EXPECT_EQ(delivered->message["content"], reply);
  EXPECT_EQ(metrics_named("agent.lead_idle.enqueue").size(), 1u);
  // The first request: the reminder first, then the prompt.
  const std::string body = request_body(0).dump();
  // This also fails when the reminder is absent, since find then returns npos, the largest value.
  EXPECT_LT(body.find("团队协作"), body.find("research the topic"));

  // stop() returns after the worker has finished, so the lookups below need no further waiting.
  stop(handle);
  EXPECT_FALSE(run(state.names->resolve_agent_id_by_name("conv-1", "t", "researcher")));
  EXPECT_FALSE(run(state.inboxes->get_agent_inbox("conv-1", "t", "agent-researcher")));
  EXPECT_FALSE(run(state.cancellations->get_handle("conv-1", "t", "agent-researcher")));
  // Read without the team's lock, which is fine here because the worker was the only other user of
  // the record and has ended.
  EXPECT_TRUE(state.team->record.teammates.empty());
}

TEST_F(TeammateWorker, WithoutATeamRootThereAreNoFilesAndNoReminder) {
  cloud.queue_gateway_script(answer(chars(200)));
  TeammateRunArgs a = args();
  // Without a storage root there is no chat file to wait for, so the test watches the lead's inbox
  // instead.
  a.team_storage_root.reset();
  cancellation::CancellationHandle handle = start(std::move(a));
  ASSERT_TRUE(test::wait_until([&] { return !lead_items_peek().empty(); })) << "the reply never reached the lead";
  stop(handle);
  // The directory was never made by the fixture, so its absence shows that neither transcript,
  // sidecar nor chat was written.
  EXPECT_FALSE(std::filesystem::exists(conv_dir));
  EXPECT_EQ(request_body(0).dump().find("团队协作"), std::string::npos);
}

TEST_F(TeammateWorker, AnEmptyTeamIdSkipsTheSidecarButTheTeammateStillWorks) {
  // The capture starts before the worker, because the sidecar is written early and its failure
  // would otherwise be missed.
  tarvo::testing::ProcessLog log;
  cloud.queue_gateway_script(answer(chars(200)));
  TeammateRunArgs a = args();
  // Only the metadata loses the team id. The team name in the run arguments is still "t", so
  // registries and delivery keep working.
  a.meta.team_id = "";
  cancellation::CancellationHandle handle = start(std::move(a));
  ASSERT_TRUE(test::wait_until([&] { return !lead_items_peek().empty(); }));
  stop(handle);
  EXPECT_FALSE(std::filesystem::exists(TeamPaths{conv_dir, "t"}.teammates_dir() / "agent-researcher.meta.json"));
  EXPECT_EQ(log.messages_with("failed to write transcript sidecar: Teammate AgentTranscriptMeta.team_id must hold "
                              "the team_name (agent_id=agent-researcher)")
                .size(),
            1u);
  EXPECT_EQ(log.messages_with("cleanup complete").size(), 1u);
}

TEST_F(TeammateWorker, LegacyShutdownItemsAndHeartbeatsDoNotEndTheTeammate) {
  TeammateRunArgs a = args("analyst", "");
  // Kept aside because the arguments are moved into start(), while the test still has to push
  // items to this inbox.
  std::shared_ptr<AgentInbox> inbox = a.inbox;
  cancellation::CancellationHandle handle = start(std::move(a));
  // The teammate must already be asleep on the manual clock. Advancing earlier could move the time
  // before the heartbeat wait has begun, and that wait would then not end.
  ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() >= 1; })) << "the idle loop never waited";
  ASSERT_TRUE(run(push_inbox_message(inbox, InboxShutdown{"old"})).has_value());
  clock.advance(runtime::worker::kTeammateHeartbeat);
  // Reads the heartbeat time under the team's lock, since the running worker writes the same
  // record. front() is enough, as this team has a single teammate.
  auto last_active = [&] {
    return run([](TeamHandle team) -> async::Task<TeamTime> {
      auto guard = co_await team->mutex.lock();
      co_return team->record.teammates.front().last_active_at;
    }(state.team));
  };
  // start() leaves the time at its default value, so any other value means that a heartbeat was
  // recorded.
  ASSERT_TRUE(test::wait_until([&] { return last_active() != TeamTime{}; })) << "no heartbeat";
  // Queued before the question is pushed, so the answer is ready when the teammate wakes and sends
  // its request.
  cloud.queue_gateway_script(answer(chars(150)));
  InboxItem question = InboxMessage{InboxSender::lead(), json{{"type", "text"}, {"content", "still there?"}}};
  ASSERT_TRUE(run(push_inbox_message(inbox, std::move(question))).has_value());
  ASSERT_TRUE(test::wait_until([&] { return !lead_items_peek().empty(); })) << "the teammate stopped answering";
  stop(handle);
}

TEST_F(TeammateWorker, AOneShotModeReturnsAtOnceAndTouchesNothing) {
  TeammateRunArgs a = args();
  a.mode = agent::WorkerMode::AsyncOneShot;
  // Runs the worker directly, without registering it or giving it a clock. run() waits for the
  // coroutine, so a worker that entered its idle loop would hold up the test here.
  run(runtime::worker::run_teammate_worker(std::move(a), std::make_shared<const runtime::worker::TeammateWorkerServices>()));
  EXPECT_FALSE(std::filesystem::exists(conv_dir));
  EXPECT_TRUE(cloud.gateway_bodies().empty());
}

TEST_F(TeammateTurn, RepliesToSystemOrWithNoIterationsStayWithTheTeammate) {
  struct Case {
    const char* name;
    std::uint64_t max_iterations;
    std::size_t requests;
  };
  const Case cases[] = {{"a message from system", 8, 1}, {"no iterations", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model peer is shared by both cases and keeps earlier requests, so only the difference
    // counts. The first case goes from 0 to 1, the second stays at 1.
    const std::size_t before = cloud.gateway_bodies().size();
    // 300 characters would count as a deliverable reply. Its absence from the lead's inbox is
    // therefore due to the sender being the system, not to the length.
    if (c.requests) cloud.queue_gateway_script(answer(chars(300)));
    // Different names give different agent ids, so the second case does not read the transcript of
    // the first.
    TeammateRunArgs a = args(c.max_iterations ? "watcher" : "idler", "");
    a.max_iterations = c.max_iterations;
    const std::string id = a.agent_id;
    std::shared_ptr<AgentInbox> inbox = a.inbox;
    cancellation::CancellationHandle handle = start(std::move(a));
    InboxItem note = InboxMessage{InboxSender::system(), json{{"type", "text"}, {"content", "a note"}}};
    ASSERT_TRUE(run(push_inbox_message(inbox, std::move(note))).has_value());
    // With iterations left, the last transcript entry is the reply. With none, the note itself
    // stays last, because no request follows it. The default in value() covers entries without
    // content.
    ASSERT_TRUE(test::wait_until([&] {
      const auto lines = jsonl(transcript(id));
      return !lines.empty() && lines.back().value("content", "") == (c.requests ? chars(300) : "a note");
    })) << tarvo::testing::read_text_file(transcript(id));
    stop(handle);
    EXPECT_EQ(cloud.gateway_bodies().size(), before + c.requests);
    EXPECT_TRUE(lead_items().empty());
  }
}

TEST_F(TeammateTurn, APreparatoryReplyIsNudgedTwiceThenNothingIsDelivered) {
  // Three replies are needed: the first answer and one after each of the two nudges.
  for (int i = 0; i < 3; ++i) cloud.queue_gateway_script(answer("稍后发"));
  tarvo::testing::ProcessLog log;
  cancellation::CancellationHandle handle = start(args());
  // Nothing is delivered in this test, so the log line is what shows that the teammate has given
  // up.
  ASSERT_TRUE(test::wait_until([&] { return !log.messages_with("gave up after non-deliverable replies").empty(); }));
  stop(handle);
  // Two entries for three replies: the first and second lead to a nudge, while the third ends in
  // the giving-up message.
  EXPECT_EQ(log.messages_with("produced non-deliverable reply reason=preparatory").size(), 2u);
  EXPECT_EQ(cloud.gateway_bodies().size(), 3u);
  // The second request must carry the nudge, which names team-lead as the reader.
  EXPECT_NE(request_body(1).dump().find("目标读者是 team-lead"), std::string::npos);
  EXPECT_TRUE(lead_items().empty());
  EXPECT_FALSE(std::filesystem::exists(TeamPaths{conv_dir, "t"}.team_chat_jsonl()));
  const auto lines = jsonl(transcript("agent-researcher"));
  bool gave_up = false;
  for (const auto& l : lines)
    gave_up = gave_up || l.value("error", "") == "Teammate ended without deliverable reply after 2 retries: preparatory";
  EXPECT_TRUE(gave_up);
}

TEST_F(TeammateTurn, StoppingDuringAStreamEndsTheTurnAndFreesTheName) {
  cloud.queue_gateway_script(hangs_after("working"));
  cancellation::CancellationHandle handle = start(args());
  // The request has to arrive before the stop, otherwise the cancellation could hit the worker
  // before the stream has begun.
  ASSERT_TRUE(cloud.wait_for_gateway_requests(1));
  stop(handle);
  const auto lines = jsonl(transcript("agent-researcher"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (json{{"role", "tool"}, {"content", ""}, {"error", "turn cancelled"}}));
  EXPECT_TRUE(lead_items().empty());
  // Uses another agent id on purpose: a new teammate must be able to take over the name once the
  // clean-up has removed the old entry.
  EXPECT_TRUE(run(state.names->register_agent_name("conv-1", "t", "researcher", "agent-2")).has_value())
      << "the name can be registered again";
}

TEST_F(TeammateTurn, ASentMessageIsTheOnlyDelivery) {
  cloud.queue_gateway_script(calls({call_event(
      "c1", "SendMessage", {{"to", "team-lead"}, {"message", {{"type", "text"}, {"content", "findings"}}}, {"summary", "s"}})}));
  // Four characters would be too short for a deliverable reply. It passes without a nudge because
  // the message was already sent by the tool in this turn.
  cloud.queue_gateway_script(answer("done"));
  tarvo::testing::ProcessLog log;
  cancellation::CancellationHandle handle = start(args());
  // The second request shows that the tool call has been handled and the model asked again.
  ASSERT_TRUE(test::wait_until([&] { return cloud.gateway_bodies().size() >= 2; }));
  ASSERT_TRUE(test::wait_until([&] { return lead_items_peek().size() >= 1; }))
      << tarvo::testing::read_text_file(transcript("agent-researcher"));
  stop(handle);
  // Exactly one item: the tool's message. The closing "done" must not be delivered as well.
  const auto items = lead_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<InboxMessage>(items[0]).message["content"], "findings");
  EXPECT_TRUE(log.messages_with("non-deliverable").empty()) << "no nudge after SendMessage";
}

TEST_F(TeammateTurn, TwoInvalidCallsDeliverTheFailureText) {
  // A space and a dot are both outside the allowed tool-name pattern. The first bad call gets a
  // retry, with a notice in the second request, and the second one ends the turn with the failure
  // text.
  cloud.queue_gateway_script(calls({call_event("c1", "Send Message", json::object())}));
  cloud.queue_gateway_script(calls({call_event("c2", "send.message", json::object())}));
  cancellation::CancellationHandle handle = start(args());
  ASSERT_TRUE(test::wait_until([&] { return !lead_items_peek().empty(); }));
  stop(handle);
  const auto items = lead_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<InboxMessage>(items[0]).message["content"],
            "Teammate failed: the model returned an invalid tool call after automatic retry.");
  EXPECT_NE(request_body(1).dump().find("非法工具调用"), std::string::npos);
}

TEST_F(TeammateFallback, DeliveryFollowsTheReplyTarget) {
  // Calls the delivery function without a worker. "analyst" gets a name and an inbox, "ghost" only
  // a name, and "nobody" neither, so that each step of the lookup can fail on its own.
  std::shared_ptr<AgentInbox> analyst = new_agent_inbox();
  run([](TeamState& s, std::shared_ptr<AgentInbox> inbox) -> async::Task<void> {
    (void)co_await s.names->register_agent_name("conv-1", "t", "analyst", "agent-a");
    co_await s.inboxes->register_agent_inbox("conv-1", "t", "agent-a", inbox);
    (void)co_await s.names->register_agent_name("conv-1", "t", "ghost", "agent-g");
  }(state, analyst));
  runtime::worker::TeammateDeliveryWiring wiring{"conv-1", "t", conv_dir, state.names, state.inboxes, nullptr, state.lead_idle};
  // A null log means that the case must end silently, without any idle log line.
  struct Case {
    const char* name;
    std::string text;
    InboxSender target;
    bool to_lead, to_analyst;
    const char* log;
  };
  // Blank text, the system and the sender itself are dropped without a log line, while a failed
  // lookup is logged. The lead's text is trimmed before it is sent and counted: two spaces on each
  // side go, and the remaining three characters give chars=3 although they take nine bytes.
  const Case cases[] = {
      {"blank", " \n\t ", InboxSender::lead(), false, false, nullptr},
      {"system", "answer", InboxSender::system(), false, false, nullptr},
      {"oneself", "answer", InboxSender::teammate("researcher"), false, false, nullptr},
      {"the lead", "  研究完  ", InboxSender::lead(), true, false, "target=team-lead chars=3"},
      {"another teammate", "answer", InboxSender::teammate("analyst"), false, true, "target=analyst chars=6"},
      {"unknown name", "answer", InboxSender::teammate("nobody"), false, false, "target name unresolved"},
      {"no inbox", "answer", InboxSender::teammate("ghost"), false, false, "target inbox missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::ProcessLog log("app_lib::runtime::agent");
    // The chat file grows over all cases, so each one compares the line count before and after its
    // own delivery.
    const std::size_t chat_before = read_lines_of(TeamPaths{conv_dir, "t"}.team_chat_jsonl()).size();
    run(runtime::worker::deliver_teammate_idle_fallback("researcher", c.text, c.target, wiring));
    // Draining both inboxes in every round also empties them for the next case.
    const auto lead = lead_items();
    const auto other = run(drain_agent_inbox(analyst));
    EXPECT_EQ(lead.size(), c.to_lead ? 1u : 0u);
    EXPECT_EQ(other.size(), c.to_analyst ? 1u : 0u);
    const std::size_t chat_after = read_lines_of(TeamPaths{conv_dir, "t"}.team_chat_jsonl()).size();
    EXPECT_EQ(chat_after - chat_before, (c.to_lead || c.to_analyst) ? 1u : 0u);
    if (c.log) {
      EXPECT_EQ(log.messages_with(c.log).size(), 1u);
    } else {
      EXPECT_TRUE(log.messages_with("[TeammateIdle]").empty());
    }
    if (c.to_lead) { EXPECT_EQ(std::get<InboxMessage>(lead[0]).message["content"], "研究完"); }
  }
  // Counts over the whole table: of the two successful deliveries, the one to the analyst adds no
  // entry.
  EXPECT_EQ(metrics_named("agent.lead_idle.enqueue").size(), 1u) << "only the lead is woken";
}

}  // namespace
}  // namespace tarvo::runtime::agent::testing
