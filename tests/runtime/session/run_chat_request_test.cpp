/*
 * Drives run_chat_request from the test thread through a real async runtime and checks what a turn
 * leaves behind: events on the bus, log lines and the maps of SessionRuntime. With no turn_runner
 * set, the turn takes a fallback that echoes the message, which serves to check the event order
 * and the error paths. Tests that set turn_runner capture the driver built for the turn, fail on
 * purpose and then inspect its wiring. Further tests cover stopping a session and releasing its
 * entries in the team registries.
 */
#include "runtime/session/run_chat_request.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team.h"
#include "runtime/agent/team_registries.h"
#include "runtime/tools/capability_resolver.h"
#include "storage/file_store/conversation_meta.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime {
namespace {

using testing::EventRecorder;

// Refuses every envelope after the first `fail_from` (none when negative), naming it by its number.
EventRecorder::Refusal refuse_after(int fail_from) {
  // n counts from 1, refused envelopes included: with fail_from 2, envelopes 1 and 2 pass and the
  // third gives "sink refused envelope 3". fail_from is captured by value because the returned
  // function outlives this call.
  return [fail_from](const events::RuntimeEventEnvelope&, std::size_t n) -> std::optional<std::string> {
    if (fail_from >= 0 && static_cast<int>(n) > fail_from)
      return "sink refused envelope " + std::to_string(n);
    return std::nullopt;
  };
}

// Answers with the same folder for every id, so a test must keep to one conversation where the
// folder matters.
class FixedFolders : public session::ConversationFolders {
 public:
  explicit FixedFolders(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::filesystem::path> conversation_dir(const std::string&) const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Folders whose store also keeps the turn-stage files, as the signed-in user's store does.
class StagedFolders : public FixedFolders {
 public:
  using FixedFolders::FixedFolders;
  std::optional<std::filesystem::path> turn_stage_file(const std::string& id) const override {
    // "c1" gives /stages/c1.json. The path is only put together here; nothing is created.
    return std::filesystem::path("/stages") / (id + ".json");
  }
};

// Cancels the session's handle while the turn is being prepared, as a stop arriving then would.
class CancellingResolver : public session::WorkspaceResolver {
 public:
  // Holds a plain pointer because the runtime owns the resolver through workspace_resolver; a
  // shared pointer back would form a cycle and keep both alive.
  explicit CancellingResolver(runtime::session::SessionRuntime* runtime) : runtime_(runtime) {}
  async::Task<Result<std::optional<session::AuthorizedWorkspace>>> resolve(std::string conversation_id,
                                                                  tools::ToolExecutionContext) override {
    {
      // at() throws for an unknown id, so this also relies on the session's handle being in the
      // map before the workspace is resolved. The inner braces free the mutex before the coroutine
      // returns.
      std::lock_guard lock(runtime_->session_handles_mutex);
      cancellation::cancel_handle_with_reason(runtime_->session_handles.at(conversation_id),
                                cancellation::CancellationReason::UserCancelled);
    }
    // This text must not reach the caller: the test expects the turn to end with the
    // cancellation's error instead.
    co_return fail("resolver unavailable");
  }

 private:
  runtime::session::SessionRuntime* runtime_;
};

// Without a team the request leaves the active team to the registry or conv.json. The directories
// are granted to the session, not just to this turn.
session::SessionChatRequest request(std::string text, std::vector<std::filesystem::path> dirs = {},
                           std::optional<std::string> team = std::nullopt) {
  session::SessionChatRequest r;
  r.turn.message = std::move(text);
  r.turn.team_name = std::move(team);
  r.additional_directories = std::move(dirs);
  return r;
}

// Shares its name with runtime::session::SessionRuntime, the object under test, which is written
// with its namespace for that reason.
class SessionRuntime : public tarvo::testing::FreshHomeTest {
 protected:
  SessionRuntime() {
    rt_.start();
    // The folder is named but not created, so the first run has to make it.
    runtime_->default_folder = dir_.path() / "default";
  }
  // Stops the runtime before the members are destroyed. Otherwise runtime_ and dir_, declared
  // after rt_, would go first while a task might still use them.
  ~SessionRuntime() override { rt_.stop(); }

  // Blocks the test thread until the turn has ended, so locals that a turn_runner fills by
  // reference may be read as soon as it returns.
  Status run(session::SessionChatRequest r, const std::string& conv = "c1", const std::string& run_id = "r1") {
    return async::block_on(rt_.executor(),
                           session::run_chat_request(runtime_, std::move(r), conv, std::nullopt, run_id));
  }

  async::Runtime rt_{test::checked_runtime_options()};
  tarvo::testing::TempDir dir_;
  std::shared_ptr<runtime::session::SessionRuntime> runtime_ = std::make_shared<runtime::session::SessionRuntime>();
};

TEST_F(SessionRuntime, HostLessRunEchoesTheMessageAsDeltaPersistedMessageAndEnd) {
  auto sink = std::make_shared<EventRecorder>();
  events::subscribe_runtime_events(runtime_->bus, sink);
  tarvo::testing::ProcessLog log("app_lib::runtime::session::run_chat_request");

  ASSERT_TRUE(run(request("hello")));

  const auto envelopes = sink->events();
  ASSERT_EQ(envelopes.size(), 4u);
  for (const auto& e : envelopes) {
    EXPECT_EQ(e.conversation_id, "c1");
    EXPECT_EQ(e.run_id, "r1");
  }
  EXPECT_TRUE(std::holds_alternative<events::event::RunStarted>(envelopes[0].event));
  EXPECT_EQ(std::get<events::event::TextDelta>(envelopes[1].event).delta, "runtime:hello");
  const auto& persisted = std::get<events::event::MessagePersisted>(envelopes[2].event);
  // The message id is the run id behind "msg-", and the content repeats the text of the delta.
  EXPECT_EQ(persisted.message_id, "msg-r1");
  EXPECT_EQ(persisted.role, "assistant");
  EXPECT_EQ(persisted.content, (nlohmann::json{{"text", "runtime:hello"}}));
  EXPECT_TRUE(std::holds_alternative<events::event::StreamDone>(envelopes[3].event));

  std::vector<std::string> lines;
  for (const auto& r : log.records()) lines.push_back(r.message);
  const std::string folder = (dir_.path() / "default").string();
  // The whole log is compared, so the order counts: the workspace is settled before the turn
  // starts. "exists=false" is logged before the folder is created, while the check below finds it
  // in place.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[session_runtime] run_chat_request enter conv=c1 run=r1",
                "[session_runtime] build_driver_for_turn conv=c1",
                "[session_runtime] query_engine_for_session enter session=c1",
                "[session_runtime] query_engine_for_session defaultFolder path=" + folder + " exists=false",
                "[session_runtime] query_engine_for_session authorized_workspace=" + folder,
                "[session_runtime] run_chat_turn starting conv=c1",
                "[session_runtime] run_chat_turn finished conv=c1 ok=true",
            }));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(SessionRuntime, FirstFailingEmitEndsTheFallbackWithItsErrorButRunStartedIsIgnored) {
  struct Case {
    const char* name;
    int fail_from;  // envelopes accepted before the sink refuses
    const char* error;
    std::size_t delivered;
  };
  // The delivered count includes the refused envelope. With 0 the sink also refuses RunStarted,
  // but the run goes on and fails at the delta, envelope 2; with 3 it fails at the end event,
  // envelope 4.
  const Case cases[] = {
      {"RunStartedRefusedOnly", 0, "sink refused envelope 2", 2},  // refuses everything: the delta ends it
      {"PersistedRefused", 2, "sink refused envelope 3", 3},
      {"EndRefused", 3, "sink refused envelope 4", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<EventRecorder>(refuse_after(c.fail_from));
    // A new bus per case leaves the previous case's refusing sink behind.
    runtime_->bus = events::new_event_bus();
    events::subscribe_runtime_events(runtime_->bus, sink);
    auto done = run(request("hi"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(sink->events().size(), c.delivered);
  }
}

TEST_F(SessionRuntime, RunCancelledBeforeTheFallbackFailsAndTheNextRequestGetsAFreshHandle) {
  runtime_->workspace_resolver = std::make_shared<CancellingResolver>(runtime_.get());
  auto sink = std::make_shared<EventRecorder>();
  events::subscribe_runtime_events(runtime_->bus, sink);
  tarvo::testing::ProcessLog log("app_lib::runtime::session::run_chat_request");

  auto done = run(request("hello"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), session::kTurnAlreadyCancelledText);
  const auto envelopes = sink->events();
  // RunStarted and RunCancelled, with no delta: the cancellation is seen before anything is
  // echoed.
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::event::RunCancelled>(envelopes[1].event));
  EXPECT_EQ(log.messages_with("ok=false").size(), 1u);

  // The cancelled handle stays in the map after the turn; it is the next request that replaces it.
  cancellation::CancellationHandle first;
  {
    std::lock_guard lock(runtime_->session_handles_mutex);
    first = runtime_->session_handles.at("c1");
  }
  ASSERT_TRUE(cancellation::cancellation_reason(first));
  // Removing the resolver keeps the second turn from being cancelled as well.
  runtime_->workspace_resolver = nullptr;
  ASSERT_TRUE(run(request("again"), "c1", "r2"));
  std::lock_guard lock(runtime_->session_handles_mutex);
  EXPECT_NE(runtime_->session_handles.at("c1"), first);
  EXPECT_FALSE(cancellation::cancellation_reason(runtime_->session_handles.at("c1")));
}

TEST_F(SessionRuntime, SessionStateIsMadeOnceAndDirectoriesStayGrantedForLaterTurns) {
  const auto granted = dir_.path() / "granted";
  ASSERT_TRUE(run(request("one", {granted})));
  std::shared_ptr<tools::FileStateCache> cache;
  cancellation::CancellationHandle handle;
  {
    // The lock ends with this block, because the next run works on the same map while this thread
    // waits for it.
    std::lock_guard lock(runtime_->base_contexts_mutex);
    ASSERT_EQ(runtime_->base_contexts.size(), 1u);
    cache = runtime_->base_contexts.at("c1").context.file_state_cache;
    ASSERT_TRUE(cache);
  }
  {
    std::lock_guard lock(runtime_->session_handles_mutex);
    handle = runtime_->session_handles.at("c1");
  }
  ASSERT_TRUE(run(request("two"), "c1", "r2"));
  ASSERT_TRUE(run(request("other"), "c2", "r3"));
  std::lock_guard lock(runtime_->base_contexts_mutex);
  // Session c1 keeps its one entry over two turns; the second entry belongs to c2. Request "two"
  // names no directory, yet the one granted by "one" is still listed.
  EXPECT_EQ(runtime_->base_contexts.size(), 2u);
  EXPECT_EQ(runtime_->base_contexts.at("c1").context.file_state_cache, cache);
  EXPECT_EQ(runtime_->base_contexts.at("c1").working_dirs->dirs, std::vector<std::filesystem::path>{granted});
  EXPECT_TRUE(runtime_->base_contexts.at("c2").working_dirs->dirs.empty());
  std::lock_guard handles(runtime_->session_handles_mutex);
  EXPECT_EQ(runtime_->session_handles.at("c1"), handle);
}

TEST_F(SessionRuntime, WorkspaceFallsBackToTheProfileFolderOrToNone) {
  runtime_->default_folder.reset();
  tarvo::testing::ProcessLog log("app_lib::runtime::session::run_chat_request");
  ASSERT_TRUE(run(request("a")));
  // The first run finds no folder and makes it, so this one logs exists=true. The missing default
  // folder is reported in both turns.
  ASSERT_TRUE(run(request("b"), "c1", "r2"));
  const auto profile_folder = home() / ".vostrand" / "defaultFolder";
  EXPECT_TRUE(std::filesystem::is_directory(profile_folder));
  EXPECT_EQ(log.messages_with("default_folder not injected, using hardcoded fallback").size(), 2u);
  EXPECT_EQ(log.messages_with("defaultFolder path=" + profile_folder.string() + " exists=false").size(), 1u);
  EXPECT_EQ(log.messages_with("defaultFolder path=" + profile_folder.string() + " exists=true").size(), 1u);

  // A file where the folder should be: the turn runs without a workspace.
  std::ofstream(dir_.path() / "blocker") << "x";
  runtime_->default_folder = dir_.path() / "blocker" / "default";
  log.clear();
  ASSERT_TRUE(run(request("c"), "c9", "r9"));
  EXPECT_EQ(log.messages_with("failed to create defaultFolder for session c9: ").size(), 1u);
  EXPECT_EQ(log.messages_with("query_engine_for_session authorized_workspace=(none)").size(), 1u);
}

TEST_F(SessionRuntime, ActiveTeamComesFromTheRequestElseTheRegistryElseConvJson) {
  const auto conv_dir = dir_.path() / "conv";
  std::filesystem::create_directories(conv_dir);
  storage::file_store::ConversationMeta meta;
  meta.id = "c1";
  meta.title = "t";
  meta.created_at = meta.updated_at = "2026-01-01T00:00:00Z";
  meta.active_team_name = "alpha";
  ASSERT_TRUE(storage::file_store::write_conversation_meta(conv_dir / "conv.json", meta));
  EXPECT_EQ(session::read_conversation_team_name(conv_dir), std::optional<std::string>("alpha"));
  EXPECT_EQ(session::read_conversation_team_name(dir_.path()), std::nullopt) << "no conv.json";

  auto teams = std::make_shared<agent::TeamRegistry>();
  runtime_->team_registries.teams = teams;
  runtime_->conversation_folders = std::make_shared<FixedFolders>(conv_dir);
  auto active = [&] { return async::block_on(rt_.executor(), teams->get_active_team_name("c1")); };

  // The registry has no name for c1 yet, so conv.json supplies "alpha". The next request names
  // "beta", which is put in the registry, and the third finds it there.
  ASSERT_TRUE(run(request("restore")));
  EXPECT_EQ(active(), std::optional<std::string>("alpha"));
  ASSERT_TRUE(run(request("name it", {}, "beta"), "c1", "r2"));
  EXPECT_EQ(active(), std::optional<std::string>("beta"));
  ASSERT_TRUE(run(request("keep"), "c1", "r3"));
  EXPECT_EQ(active(), std::optional<std::string>("beta")) << "the registry's name wins over conv.json";
}

TEST_F(SessionRuntime, TurnThroughTheDriverGetsTheSessionWiringAndOnlyTheOuterErrorComesBack) {
  std::shared_ptr<chat::RuntimeChatTurnDriver> seen_driver;
  chat::TurnRequest seen_request;
  runtime_->turn_runner = [&](std::shared_ptr<chat::RuntimeChatTurnDriver> driver,
                              std::shared_ptr<chat::ChatRuntimeHost>,
                              chat::TurnRequest turn) -> async::Task<Result<chat::TurnReport>> {
    seen_driver = driver;
    seen_request = turn;
    // context() makes "turn failed" the outer error and keeps "model step failed" as its cause;
    // the caller gets the outer text without the cause.
    co_return tl::unexpected(Error("model step failed").context("turn failed"));
  };
  tarvo::testing::ProcessLog log("app_lib::runtime::session::run_chat_request");

  auto done = run(request("do it", {dir_.path()}), "c1", "r7");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "turn failed");
  EXPECT_TRUE(done.error().causes().empty()) << "causes are not appended";
  EXPECT_EQ(log.messages_with("run_chat_turn finished conv=c1 ok=false").size(), 1u);

  ASSERT_TRUE(seen_driver);
  EXPECT_EQ(seen_request.conversation_id, "c1");
  EXPECT_EQ(seen_request.run_id, "r7");
  EXPECT_EQ(seen_request.message, "do it");
  ASSERT_TRUE(seen_request.cancel);
  auto engine = seen_driver->query_engine;
  ASSERT_TRUE(engine);
  // Both must hold the same handle, or a stop could reach the turn and miss the engine, or the
  // reverse.
  EXPECT_EQ(engine->run_context.cancel, seen_request.cancel);
  EXPECT_EQ(engine->authorized_workspace, (dir_.path() / "default").string());
  EXPECT_EQ(seen_driver->permission_control_plane, runtime_->pending_permissions);
  ASSERT_TRUE(engine->base_context);
  EXPECT_TRUE(engine->base_context->file_state_cache);
  std::lock_guard lock(engine->run_local_grants->mutex);
  // The request's additional directories reach the engine as grants, which are read under their
  // own mutex.
  EXPECT_EQ(engine->run_local_grants->dirs, std::vector<std::filesystem::path>{dir_.path()});
}

TEST_F(SessionRuntime, TheDriverKeepsItsStagesWhereTheFoldersSay) {
  // A page loaded in the middle of a turn reads the stage (and its retries) from this file.
  std::vector<std::shared_ptr<chat::RuntimeChatTurnDriver>> drivers;
  runtime_->turn_runner = [&](std::shared_ptr<chat::RuntimeChatTurnDriver> driver,
                              std::shared_ptr<chat::ChatRuntimeHost>,
                              chat::TurnRequest) -> async::Task<Result<chat::TurnReport>> {
    drivers.push_back(driver);
    // Failing at once is enough, as the test needs nothing but the driver's wiring; the results of
    // run() are cast to void for that reason.
    co_return tl::unexpected(Error("stop here"));
  };
  (void)run(request("one"), "c1", "r1");
  // The folders are set between two turns of the same session, so the second driver shows that
  // they are looked up per turn.
  runtime_->conversation_folders = std::make_shared<StagedFolders>(dir_.path());
  (void)run(request("two"), "c1", "r2");
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_FALSE(drivers[0]->turn_stage_store) << "no folders, no stage file";
  ASSERT_TRUE(drivers[1]->turn_stage_store);
  EXPECT_EQ(drivers[1]->turn_stage_store("c1"), std::filesystem::path("/stages/c1.json"));
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

TEST_F(SessionRuntime, ReleasingASessionEmptiesOnlyItsEntriesOfTheConfiguredRegistries) {
  session::SessionTeamRegistries regs;
  regs.teams = std::make_shared<agent::TeamRegistry>();
  regs.agent_names = std::make_shared<agent::AgentNameRegistry>();
  regs.cancellations =
      std::make_shared<agent::TeammateCancellationRegistry>();  // the inbox registry is not configured
  // The generic lambda accepts tasks of different result types; the task is moved, since running
  // it uses it up.
  auto on_rt = [&](auto task) { return async::block_on(rt_.executor(), std::move(task)); };
  // Both sessions use the same team, agent name and agent id, so the conversation id alone tells
  // their entries apart; a release keyed by team name would empty "kept" too.
  for (const char* conv : {"gone", "kept"}) {
    ASSERT_TRUE(on_rt(regs.teams->insert_team(conv, "t", agent::new_team_handle(agent::TeamRecord{}))));
    on_rt(regs.teams->set_active_team_name(conv, "t"));
    ASSERT_TRUE(on_rt(regs.agent_names->register_agent_name(conv, "t", "worker", "a1")));
    on_rt(regs.cancellations->register_handle(conv, "t", "a1", cancellation::new_cancellation_handle()));
  }

  // The inbox registry is left unset, so the release has to pass over it and still empty the
  // others.
  on_rt(session::release_session_registries(regs, "gone"));

  EXPECT_FALSE(on_rt(regs.teams->has_session_entry("gone")));
  EXPECT_EQ(on_rt(regs.teams->get_active_team_name("gone")), std::nullopt);
  EXPECT_EQ(on_rt(regs.agent_names->resolve_agent_id_by_name("gone", "t", "worker")), std::nullopt);
  EXPECT_EQ(on_rt(regs.cancellations->get_handle("gone", "t", "a1")), std::nullopt);
  EXPECT_TRUE(on_rt(regs.teams->has_session_entry("kept")));
  EXPECT_EQ(on_rt(regs.teams->get_active_team_name("kept")), std::optional<std::string>("t"));
  EXPECT_EQ(on_rt(regs.agent_names->resolve_agent_id_by_name("kept", "t", "worker")),
            std::optional<std::string>("a1"));
  EXPECT_TRUE(on_rt(regs.cancellations->get_handle("kept", "t", "a1")));
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

TEST_F(SessionRuntime, StoppingASessionCancelsItsQuestionsAndReleasesItsTeams) {
  auto rx_question = runtime_->interactions->register_pending_interaction(
      run::InteractionRequest{"q1", "c1", "r1", "call-q", "AskUserQuestion", "askUserQuestion", {}});
  // q2 belongs to c2 and shows that the stop stays within one conversation.
  auto rx_other = runtime_->interactions->register_pending_interaction(
      run::InteractionRequest{"q2", "c2", "r2", "call-o", "AskUserQuestion", "askUserQuestion", {}});
  permissions::PendingPermissionRequest ask;
  ask.tool_call_id = "call-p";
  ask.conversation_id = "c1";
  auto rx_permission = runtime_->pending_permissions->insert_pending_permission_request(ask);
  ASSERT_TRUE(rx_question && rx_other && rx_permission);
  auto teams = std::make_shared<agent::TeamRegistry>();
  runtime_->team_registries.teams = teams;
  async::block_on(rt_.executor(), teams->set_active_team_name("c1", "t"));

  // The stop is called from inside a coroutine so that it runs on the executor while the test
  // thread waits. When it returns, the question and the permission request of c1 have already been
  // answered, which is why try_receive can be used below without waiting.
  auto counts = async::block_on(rt_.executor(), [this]() -> async::Task<session::SessionStopCounts> {
    co_return session::cancel_pending_requests_on_stop(runtime_, "c1");
  }());

  // One of each: call-p and q1 belong to c1, q2 does not.
  EXPECT_EQ(counts.permissions, 1u);
  EXPECT_EQ(counts.interactions, 1u);
  auto answer = rx_question->try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<run::interaction_answer::Cancel>(*answer).reason, run::kSessionStoppedInteractionMessage);
  auto resolution = rx_permission->try_receive();
  ASSERT_TRUE(resolution);
  EXPECT_EQ(std::get<permissions::resolution::Cancel>(*resolution).message,
            permissions::kSessionStoppedPermissionMessage);
  EXPECT_TRUE(runtime_->interactions->has_pending_interaction("q2"));
  // The clean-up of the registries may finish after the counts are returned, so the team name is
  // polled until it is gone.
  ASSERT_TRUE(test::wait_until([&] {
    return !async::block_on(rt_.executor(), teams->get_active_team_name("c1")).has_value();
  })) << "the session clean-up did not run";

  auto engine = std::make_shared<query_engine::QueryEngine>();
  engine->run_context.conversation_id = "c2";
  // Without a registry the engine has no team name; once it has one, the name is looked up by the
  // conversation id in run_context, here "c2".
  EXPECT_EQ(async::block_on(rt_.executor(), session::query_engine_active_team_name(engine)), std::nullopt);
  engine->team_registry = teams;
  async::block_on(rt_.executor(), teams->set_active_team_name("c2", "blue"));
  EXPECT_EQ(async::block_on(rt_.executor(), session::query_engine_active_team_name(engine)),
            std::optional<std::string>("blue"));
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

TEST_F(SessionRuntime, EachTurnBuildsItsOwnToolSetAndRunsUnderTheRequestsMode) {
  std::vector<std::shared_ptr<chat::RuntimeChatTurnDriver>> drivers;
  runtime_->turn_runner = [&](std::shared_ptr<chat::RuntimeChatTurnDriver> driver,
                              std::shared_ptr<chat::ChatRuntimeHost>,
                              chat::TurnRequest) -> async::Task<Result<chat::TurnReport>> {
    drivers.push_back(driver);
    co_return fail("seen");
  };
  // Kept in a local so that its address can be compared with the dispatchers the turns got.
  auto fixed =
      std::make_shared<const tools::ToolDispatcher>(std::make_shared<tools::StorelessCapabilityResolver>());
  runtime_->dispatcher = fixed;

  // Without a registry the session's fixed set stands.
  (void)run(request("one"), "c1", "r1");
  // With one, every turn gets a new set: the registry's tools and the request-scoped ones its services allow.
  runtime_->tool_registry = std::make_shared<registry::ToolRegistry>();
  // The mode belongs to the request, not to the session: "two" runs with FullAccess and "three",
  // in the same session, is back at Default.
  session::SessionChatRequest full = request("two");
  full.permission_mode = run::PermissionMode::FullAccess;
  (void)run(std::move(full), "c1", "r2");
  (void)run(request("three"), "c1", "r3");

  ASSERT_EQ(drivers.size(), 3u);
  std::vector<std::shared_ptr<query_engine::QueryEngine>> engines;
  for (const auto& d : drivers) engines.push_back(d->query_engine);
  EXPECT_EQ(engines[0]->dispatcher, fixed);
  EXPECT_EQ(engines[0]->run_context.mode, run::PermissionMode::Default);
  // Starts at 1 because engine 0 comes from the turn that ran before tool_registry was set.
  for (std::size_t i = 1; i < engines.size(); ++i) {
    ASSERT_TRUE(engines[i]->dispatcher);
    EXPECT_NE(engines[i]->dispatcher, fixed);
    EXPECT_TRUE(engines[i]->dispatcher->find_tool("WebSearch")) << "always built";
    EXPECT_TRUE(engines[i]->dispatcher->find_tool("ImageTask")) << "always built";
    EXPECT_FALSE(engines[i]->dispatcher->find_tool("Agent")) << "no agent services here";
  }
  // The engines keep both dispatchers alive, so different pointers mean two separate sets and not
  // one address used twice.
  EXPECT_NE(engines[1]->dispatcher, engines[2]->dispatcher) << "each turn builds its own";
  EXPECT_EQ(engines[1]->run_context.mode, run::PermissionMode::FullAccess);
  EXPECT_EQ(engines[2]->run_context.mode, run::PermissionMode::Default);
}

}  // namespace
}  // namespace tarvo::runtime
