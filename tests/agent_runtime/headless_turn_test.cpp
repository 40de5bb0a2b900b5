#include "agent_runtime/headless_turn.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/agent_runtime_bootstrap.h"
#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "runtime/chat/chat_turn_driver.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/events/event_bus.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/run_registry.h"
#include "runtime/session/auto_title.h"
#include "runtime/session/session_runtime.h"
#include "server/turn_host/chat_runtime.h"
#include "storage/crypto.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::agent_runtime {
namespace {

namespace fs = std::filesystem;
namespace fss = storage::file_store;
using namespace std::chrono_literals;
using nlohmann::json;

// What the stand-in turn leaves behind: messages stored in the conversation (role, content, error) and
// the events it announces, ending with its outcome.
struct ScriptedTurn {
  struct Stored {
    std::string role;
    json content;
    std::optional<fss::MessageError> error;
  };
  std::vector<Stored> stored;
  // Unset means that no completion event is sent at all, which is a different case from announcing
  // a failure.
  std::optional<runtime::events::TurnOutcome> outcome = runtime::events::turn_outcome::Success{};
  std::optional<std::string> final_text;  // announced as the persisted final answer
  std::optional<std::string> fail_with;   // the session runtime's error
};

// A title model that holds every request until released, and counts them.
class GatedTitleModel final : public runtime::session::TitleModelClient {
 public:
  async::Task<Result<std::string>> complete(std::string, std::string) override {
    {
      // The count goes up before the wait, so calls() == 1 tells a test that a title job has
      // started and is now held. The lock ends with this block, since a mutex must not be held
      // across a co_await.
      std::lock_guard lock(mutex_);
      ++calls_;
    }
    // The wait runs through run_blocking, so it does not tie up the executor that the turns need.
    // It ends at kWaitLimit even if nobody releases the gate, and the title is returned either
    // way.
    auto released = [this] {
      std::unique_lock lock(mutex_);
      return cv_.wait_for(lock, test::kWaitLimit, [this] { return open_; });
    };
    (void)co_await async::run_blocking(std::move(released));
    co_return std::string("周报整理");
  }
  void release() {
    std::lock_guard lock(mutex_);
    // The gate stays open once released, so later requests pass without waiting.
    open_ = true;
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
};

class HeadlessTurn : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<async::Runtime>();
    runtime_->start();
    auto store = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    // The auth manager and the login below take their time from the same test clock, so whether
    // the login is still valid does not depend on the real time.
    options.clock = clock_.fn();
    auth_ = auth::AuthManager::create(store, *key, tarvo_home(), "web-api", options);
    auto login = auth::testing::make_login(clock_.now(), "1", 2h, 2h, 48h);
    // These two ids form the folder name in user_root(), t_12__u_345; change them together.
    login.tenant.id = 12;
    login.user.id = 345;
    ASSERT_TRUE(auth_->save_cloud_auth(login));
    async::block_on(runtime_->executor(), auth_->restore_cloud_auth());
  }
  void TearDown() override { runtime_->stop(); }

  fs::path user_root() const { return tarvo_home() / "users" / "t_12__u_345"; }

  // The conversation's real agent runtime, its turns played by the stand-in, its runs admitted in a
  // registry of its own.
  std::shared_ptr<AgentRuntime> agent(const std::string& conversation_id) {
    AgentRuntimeRequest request;
    request.workspace = root() / "ws";
    request.conversation_id = conversation_id;
    request.auth_manager = auth_;
    // An employee id counts only together with a tool registry. With `tools_` set and no id, the
    // runtime is that of an ordinary conversation.
    if (tools_) {
      request.tool_registry = tools_;
      request.employee_id = employee_id_;
    }
    auto built = async::block_on(runtime_->executor(), bootstrap_agent_runtime(request));
    EXPECT_TRUE(built) << built.error().full_text();
    // A failed build gives null, so each test checks the pointer before it uses it.
    if (!built) return nullptr;
    std::shared_ptr<AgentRuntime> a = *built;
    a->run_registry = registry_;
    // The runner is stored in the session that the runtime owns. A shared pointer captured there
    // would make the runtime keep itself alive.
    std::weak_ptr<AgentRuntime> weak = a;
    a->session->turn_runner =
        [this, weak](std::shared_ptr<runtime::chat::RuntimeChatTurnDriver> driver,
                     std::shared_ptr<runtime::chat::ChatRuntimeHost>,
                     runtime::chat::TurnRequest request) -> async::Task<Result<runtime::chat::TurnReport>> {
      auto self = weak.lock();
      {
        // The turn runs on the runtime's threads while a test may be polling turns_seen(), so the
        // observations are written under the lock.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (driver->query_engine && driver->query_engine->run_local_grants) {
          std::lock_guard dirs(driver->query_engine->run_local_grants->mutex);
          // Takes a copy of the granted folders while the turn is running, so the test can look at
          // them after it has ended.
          granted_ = driver->query_engine->run_local_grants->dirs;
        }
        // Looked up from inside the turn: a count of 1 shows that the run was registered before
        // the runner was called.
        registered_during_turn_ = runtime::run::lock_run_registry(*registry_)->count(request.conversation_id) == 1;
      }
      if (agenda_call_) {
        // The call goes where a model's tool call goes: the turn's own query engine and tool set.
        std::vector<std::string> present;
        for (const char* name : {"create_agenda_item", "list_agenda_items", "update_agenda_item",
                                 "cancel_agenda_item", "skip_occurrence", "list_agenda_occurrences"})
          if (driver->query_engine->dispatcher->find_tool(name)) present.emplace_back(name);
        // Named first: g++ 12 mishandles a temporary built inside a co_await's arguments.
        runtime::tools::RuntimeToolCall create{"call-1", "create_agenda_item", std::nullopt, *agenda_call_};
        std::shared_ptr<runtime::query_engine::QueryEngine> engine = driver->query_engine;
        runtime::query_engine::ToolCallOutcome called = co_await runtime::query_engine::execute_round_tool_call(engine, std::move(create));
        // Taken only after the awaited call, so the lock is not held while the coroutine is
        // suspended.
        std::lock_guard lock(mutex_);
        agenda_tools_ = std::move(present);
        // A result is recorded only for a call that completed. A tool that answers with an error
        // can still be a completed call; the error then shows in the result's is_error.
        if (auto* done = std::get_if<runtime::query_engine::outcome::Completed>(&called)) agenda_result_ = done->result;
      }
      if (hold_) {
        // Waits through run_blocking, and no longer than kWaitLimit, so a test that fails before
        // releasing the turn does not hang.
        auto held = [this] {
          std::unique_lock lock(hold_mutex_);
          return hold_cv_.wait_for(lock, test::kWaitLimit, [this] { return released_; });
        };
        (void)co_await async::run_blocking(std::move(held));
      }
      for (const auto& s : script_.stored) {
        fss::StoredMessage m;
        // The number runs on across turns, so two turns in one conversation store different ids:
        // m-1 and m-2, then m-3 and m-4.
        m.id = "m-" + std::to_string(++message_seq_);
        m.conversation_id = request.conversation_id;
        m.role = s.role;
        m.content = s.content;
        m.created_at = "2026-01-01T00:00:00+00:00";
        m.error = s.error;
        // The closure holds its own store pointer and message, as it runs elsewhere. Each append
        // is awaited before the next begins, which keeps the messages in script order.
        auto append = [store = self->active_store, m] { return store->append_message(m); };  // it syncs
        Status appended = co_await async::run_blocking(std::move(append));
        EXPECT_TRUE(appended) << appended.error().full_text();
      }
      // This text goes out on the bus only and is not stored. A test can therefore tell an answer
      // taken from the events from one read out of the conversation.
      if (script_.final_text) {
        runtime::events::event::MessagePersisted persisted;
        persisted.message_id = "final";
        persisted.role = "assistant";
        persisted.content = json{{"text", *script_.final_text}};
        auto envelope = runtime::events::build_runtime_event_envelope(request.conversation_id, request.run_id,
                                                              std::move(persisted));
        (void)co_await runtime::events::emit_runtime_event(driver->bus, std::move(envelope));
      }
      if (script_.outcome) {
        runtime::events::event::TurnCompleted completed;
        completed.outcome = *script_.outcome;
        completed.total_input_tokens = 120;
        completed.total_output_tokens = 30;
        auto envelope = runtime::events::build_runtime_event_envelope(request.conversation_id, request.run_id,
                                                              std::move(completed));
        (void)co_await runtime::events::emit_runtime_event(driver->bus, std::move(envelope));
      }
      // The failure comes last, after the messages and events. With the default script a failing
      // turn has even announced Success, and the caller must still get the error.
      if (script_.fail_with) co_return fail(*script_.fail_with);
      co_return runtime::chat::TurnReport{};
    };
    return a;
  }

  // Submits the turn and blocks the test thread until it is answered. An empty message is replaced
  // by a default one, so tests that don't care about the text can leave it out.
  Result<HeadlessTurnResult> run(std::shared_ptr<AgentRuntime> a, ChatTurnRequest turn = {}) {
    if (turn.message.empty()) turn.message = "整理本周的周报";
    return async::block_on(runtime_->executor(), submit_chat_turn(std::move(a), std::move(turn)));
  }

  std::size_t turns_seen() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  auth::testing::TestClock clock_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry_ = std::make_shared<runtime::run::RuntimeRunRegistry>();
  ScriptedTurn script_;
  std::mutex mutex_;
  std::vector<runtime::chat::TurnRequest> requests_;
  std::vector<fs::path> granted_;
  bool registered_during_turn_ = false;
  // Holds the stand-in turn until released.
  bool hold_ = false;
  // Guards `released_`. A test has to set the flag under this lock and then notify, or the waiting
  // turn could miss the change.
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool released_ = false;
  int message_seq_ = 0;
  // Set: the runtime gets the real tool registry and this employee id, and the stand-in turn calls
  // create_agenda_item with `agenda_call_` through the turn's query engine.
  std::shared_ptr<runtime::registry::ToolRegistry> tools_;
  std::optional<std::string> employee_id_;
  std::optional<json> agenda_call_;
  std::vector<std::string> agenda_tools_;
  std::optional<runtime::tools::ToolResult> agenda_result_;
};

ScriptedTurn::Stored assistant(json content, std::optional<fss::MessageError> error = std::nullopt) {
  return {"assistant", std::move(content), std::move(error)};
}

// Each row announces one outcome along with the same final text. Cancelled has a subtype but is
// not an error, a missing outcome counts as a plain answer, and reaching the iteration limit
// replaces the text with the fixed kMaxIterationsText.
TEST_F(HeadlessTurn, RecordedOutcomeGivesSubtypeAndErrorFlag) {
  namespace to = runtime::events::turn_outcome;
  struct Case {
    const char* label;
    std::optional<runtime::events::TurnOutcome> outcome;
    std::optional<std::string> subtype;
    bool is_error;
    std::string result;
  } cases[] = {
      {"success", to::Success{}, std::nullopt, false, "周报已完成"},
      {"cancelled", to::Cancelled{}, "error_during_execution", false, "周报已完成"},
      {"max iterations", to::MaxIterationsReached{}, "error_max_turns", true, kMaxIterationsText},
      {"budget", to::BudgetExceeded{"over"}, "error_max_budget_usd", true, "周报已完成"},
      {"execution error", to::ExecutionError{"tool crashed"}, "error_during_execution", true, "周报已完成"},
      {"none recorded", std::nullopt, std::nullopt, false, "周报已完成"},
  };
  int n = 0;
  for (const auto& c : cases) {
    script_ = ScriptedTurn{};
    script_.outcome = c.outcome;
    script_.final_text = "  周报已完成  ";
    // Each case gets a conversation of its own, O0 to O5, so messages and state of an earlier case
    // cannot leak into it.
    auto a = agent("O" + std::to_string(n++));
    ASSERT_TRUE(a);
    auto answer = run(a);
    ASSERT_TRUE(answer) << c.label << ": " << answer.error().full_text();
    EXPECT_EQ(answer->subtype, c.subtype) << c.label;
    EXPECT_EQ(answer->is_error, c.is_error) << c.label;
    // The recorded final text is taken unchanged, spaces included.
    EXPECT_EQ(answer->result, c.result == kMaxIterationsText ? c.result : "  周报已完成  ") << c.label;
    EXPECT_EQ(answer->permission_mode, "default") << c.label;
    EXPECT_EQ(answer->run_id.empty(), false) << c.label;
    // The token counts arrive with the completion event, so the row without an outcome has none to
    // compare.
    if (c.outcome) {
      EXPECT_EQ(answer->input_tokens, 120u) << c.label;
    }
  }
  // Every run left the registry.
  EXPECT_TRUE(runtime::run::lock_run_registry(*registry_)->empty());
}

// The script keeps its default outcome, Success, so the error stored with the last answer is what
// decides the subtype and the error flag. Several kinds share a subtype: ChunkTimeout and Network
// both give error_network, and Unknown is reported like ExecutionError.
TEST_F(HeadlessTurn, LastStoredAnswerGivesTextModelAndErrorKind) {
  using K = fss::MessageErrorKind;
  struct Case {
    K kind;
    const char* subtype;
  } cases[] = {
      {K::ChunkTimeout, "error_network"},          {K::Network, "error_network"},
      {K::PromptTooLong, "error_prompt_too_long"}, {K::AuthFailed, "error_auth_failed"},
      {K::RateLimited, "error_rate_limited"},      {K::MaxIterations, "error_max_turns"},
      {K::BudgetExceeded, "error_max_budget_usd"}, {K::ExecutionError, "error_during_execution"},
      {K::Unknown, "error_during_execution"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.subtype + std::string(" #") + std::to_string(n);
    script_ = ScriptedTurn{};
    // The model is the newest one an answer's thinking blocks record, searching backwards.
    script_.stored = {
        {"user", json{{"text", "整理本周的周报"}}, std::nullopt},
        assistant(json{{"text", "older"},
                       {"_thinking_blocks", json::array({json{{"source", {{"model", " m-old "}}}}})}}),
        assistant(json{{"text", "  half done  "}},
                  fss::MessageError{c.kind, "  upstream broke  ", std::nullopt}),
    };
    auto a = agent("K" + std::to_string(n++));
    ASSERT_TRUE(a);
    auto answer = run(a);
    ASSERT_TRUE(answer) << label << ": " << answer.error().full_text();
    EXPECT_EQ(answer->subtype, c.subtype) << label;
    EXPECT_TRUE(answer->is_error) << label;
    // The newest answer has no thinking blocks, so the older one supplies the model, with the
    // spaces around " m-old " removed.
    EXPECT_EQ(answer->model, "m-old") << label;
    if (c.kind == K::MaxIterations) {
      // The stopped answer's text is not the result: the error text is, trimmed.
      EXPECT_EQ(answer->result, "upstream broke") << label;
    } else {
      // Text read back from the conversation is trimmed, unlike a final text taken from the
      // events. The error beside it keeps its spaces.
      EXPECT_EQ(answer->result, "half done") << label;
      EXPECT_EQ(answer->error, "  upstream broke  ") << label;
    }
  }
}

// The assistant's text is blank, so the result falls back to the tool's output, trimmed at both
// ends. Because the last stored message is a tool result, the turn is reported as incomplete
// although its announced outcome was Success.
TEST_F(HeadlessTurn, ATurnEndingOnAToolResultIsIncomplete) {
  script_.stored = {
      {"user", json{{"text", "列出文件"}}, std::nullopt},
      assistant(json{{"text", "   "}}),
      {"tool", json{{"text", "  a.txt\nb.txt  "}}, std::nullopt},
  };
  auto a = agent("T");
  ASSERT_TRUE(a);
  auto answer = run(a);
  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_EQ(answer->result, "a.txt\nb.txt");
  EXPECT_EQ(answer->subtype, "error_incomplete_turn");
  EXPECT_TRUE(answer->is_error);
  EXPECT_EQ(answer->error, kIncompleteTurnText);
}

TEST_F(HeadlessTurn, AttachmentFoldersAreCanonicalAndListedOnce) {
  const fs::path docs = root() / "docs";
  fs::create_directories(docs / "sub");
  tarvo::testing::write_text_file(docs / "a.txt", "a");
  tarvo::testing::write_text_file(docs / "b.txt", "b");
  fs::create_directory_symlink(docs, root() / "docs-link");
  auto ref = [](fs::path p) {
    runtime::chat::ChatAttachmentRef r;
    r.file_path = p.string();
    return r;
  };
  // Canonical as well, because the test's root may itself lie behind a symbolic link.
  const auto canonical = fs::canonical(docs);
  // A file stands for its parent folder and a folder for itself; missing and empty paths are
  // dropped. The link resolves to `docs`, so a.txt, b.txt and the last entry all name the same
  // folder. Six references leave two folders, in the order they first appeared.
  EXPECT_EQ(attachment_folders({ref(docs / "a.txt"), ref(root() / "docs-link" / "b.txt"),
                                ref(root() / "gone.txt"), ref(docs / "sub"), ref(""), ref(docs)}),
            (std::vector<fs::path>{canonical, canonical / "sub"}));

  // The turn is granted each folder once, the run is registered while it runs and removed afterwards.
  auto a = agent("A");
  ASSERT_TRUE(a);
  ChatTurnRequest turn;
  turn.message = "读一下";
  turn.attachments = {ref(docs / "a.txt"), ref(docs / "b.txt")};
  auto answer = run(a, std::move(turn));
  ASSERT_TRUE(answer) << answer.error().full_text();
  std::lock_guard lock(mutex_);
  // Counts this one folder instead of comparing the whole list, since the turn may be granted
  // other folders too.
  EXPECT_EQ(std::count(granted_.begin(), granted_.end(), canonical), 1);
  EXPECT_TRUE(registered_during_turn_);
  EXPECT_TRUE(runtime::run::lock_run_registry(*registry_)->empty());
}

TEST_F(HeadlessTurn, AMissingConversationIsCreatedLabelledCli) {
  auto a = agent("N");
  ASSERT_TRUE(a);
  // Removed after the runtime is built, so it is the turn that finds the conversation missing and
  // has to create it.
  fs::remove_all(user_root() / "conversations" / "N");
  auto answer = run(a);
  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_TRUE(fs::exists(user_root() / "conversations" / "N" / "conv.json"));
  auto summaries = fss::list_conversation_summaries(user_root());
  ASSERT_TRUE(summaries) << summaries.error().full_text();
  // Stays false both when N is not listed and when it is listed under another title.
  bool found = false;
  for (const auto& s : *summaries)
    if (s.value("id", "") == "N") found = s.value("title", "") == kAgentRuntimeConversationTitle;
  EXPECT_TRUE(found);
  // The work folder is authorised for the conversation again.
  auto meta = a->meta_reader->read_workspace("N", "N");
  ASSERT_TRUE(meta && *meta) << (meta ? "none" : meta.error().full_text());
  EXPECT_EQ((*meta)->root_path, a->authorized_workspace.root_path);
}

TEST_F(HeadlessTurn, PreparationAndRegistryFailuresRunNothing) {
  auto a = agent("F");
  ASSERT_TRUE(a);
  // A busy conversation: the registry's refusal, the stand-in never runs, the other run stays.
  ASSERT_TRUE(
      runtime::run::mark_gateway_busy(*registry_, "F", runtime::run::NewRun{"other", async::CancelSignalSender{}}));
  // The registry already holds a run for F, so the new turn is refused before the runner is
  // called, and the entry of the other run must survive the refusal.
  auto refused = run(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This conversation is already processing.");
  EXPECT_EQ(turns_seen(), 0u);
  EXPECT_EQ(runtime::run::lock_run_registry(*registry_)->at("F").run_id, "other");
  // Frees the conversation again. Without this the next part would meet the same refusal and never
  // get as far as creating the folder.
  runtime::run::clear_active_task(*registry_, "F", "other");

  // A conversation folder that is a file: the conversation cannot be created.
  fs::remove_all(user_root() / "conversations" / "F");
  tarvo::testing::write_text_file(user_root() / "conversations" / "F", "not a folder");
  auto broken = run(a);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to create CLI conversation F");
  EXPECT_EQ(turns_seen(), 0u);
  EXPECT_TRUE(runtime::run::lock_run_registry(*registry_)->empty());
  // Clears the way for the third part, whose turn needs to create the conversation.
  fs::remove(user_root() / "conversations" / "F");

  // A turn that fails answers its error after its run left the registry.
  script_.fail_with = "model unreachable";
  auto failed = run(a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "model unreachable");
  EXPECT_EQ(turns_seen(), 1u);
  EXPECT_TRUE(runtime::run::lock_run_registry(*registry_)->empty());
}

TEST_F(HeadlessTurn, ACallerThatGoesAwayLeavesTheConversationFreeOnceTheTurnEnds) {
  auto a = agent("D");
  ASSERT_TRUE(a);
  // Set before the caller is spawned, so the turn is sure to find it and wait.
  hold_ = true;
  async::TaskHandle caller = async::spawn(runtime_->executor(), [a]() -> async::Task<void> {
    ChatTurnRequest turn;
    turn.message = "慢慢来";
    (void)co_await submit_chat_turn(a, std::move(turn));
  });
  // The abort has to hit a turn that is already running. Aborting earlier could end the caller
  // before anything was registered, and the test would show nothing.
  ASSERT_TRUE(test::wait_until([&] { return turns_seen() == 1; })) << "the turn never started";
  caller.abort();
  (void)async::block_on(runtime_->executor(), caller.join());
  // The turn goes on without its caller and still holds the conversation.
  EXPECT_EQ(runtime::run::lock_run_registry(*registry_)->count("D"), 1u);
  {
    // Changed under the lock that the waiting turn checks it with, so the wake-up cannot fall
    // between its check and its wait.
    std::lock_guard lock(hold_mutex_);
    released_ = true;
  }
  hold_cv_.notify_all();
  // The caller is gone, so there is no answer to wait for; the registry is polled until the turn
  // has removed its own run.
  EXPECT_TRUE(test::wait_until([&] { return runtime::run::lock_run_registry(*registry_)->empty(); }))
      << "the finished turn left its run registered";
}

TEST_F(HeadlessTurn, ANewConversationGetsOneTitleJobAtATime) {
  // Conversations the user started ("新对话"): one with a user message, one without.
  auto store = std::make_shared<fss::FileStore>(user_root());
  ASSERT_TRUE(store->ensure_conversation("W", runtime::session::kDefaultConversationTitle));
  ASSERT_TRUE(store->ensure_conversation("E", runtime::session::kDefaultConversationTitle));
  auto title_model = std::make_shared<GatedTitleModel>();

  // The script stores nothing for E, so the conversation holds no user message to make a title
  // from, and no job may be started.
  auto empty = agent("E");
  ASSERT_TRUE(empty);
  empty->title_model = title_model;
  ASSERT_TRUE(run(empty));
  {
    // `ids` holds the conversations whose title job is under way and has a mutex of its own,
    // because jobs change it from the runtime's threads.
    std::lock_guard lock(empty->chat_runtime->auto_titles->mutex);
    EXPECT_TRUE(empty->chat_runtime->auto_titles->ids.empty());
  }

  script_.stored = {{"user", json{{"text", "整理本周的周报"}}, std::nullopt},
                    assistant(json{{"text", "好的"}})};
  auto a = agent("W");
  ASSERT_TRUE(a);
  a->title_model = title_model;
  ASSERT_TRUE(run(a));
  // Once the model has been asked, the gate keeps the first job open, so the second turn is
  // certain to end while that job still runs.
  ASSERT_TRUE(test::wait_until([&] { return title_model->calls() == 1; })) << "no title job started";
  // The second turn ends while the first job still runs: no second job.
  ASSERT_TRUE(run(a));
  {
    std::lock_guard lock(a->chat_runtime->auto_titles->mutex);
    EXPECT_EQ(a->chat_runtime->auto_titles->ids, std::set<std::string>{"W"});
  }
  title_model->release();
  ASSERT_TRUE(test::wait_until([&] {
    // Locked anew at each poll, so the job can get the lock in between to take its id out.
    std::lock_guard lock(a->chat_runtime->auto_titles->mutex);
    return a->chat_runtime->auto_titles->ids.empty();
  })) << "the title job did not finish";
  // Checked after the job has ended, so a second request queued behind the first would also have
  // been counted.
  EXPECT_EQ(title_model->calls(), 1);
  auto summaries = fss::list_conversation_summaries(user_root());
  ASSERT_TRUE(summaries);
  for (const auto& s : *summaries)
    if (s.value("id", "") == "W") {
      // The generated title has replaced the default one in the stored conversation.
      EXPECT_EQ(s.value("title", ""), "周报整理");
    }
}

// A digital employee's turn has the agenda tools bound to it; the item it creates lands in the signed-in
// user's agenda, organised by that employee. An ordinary conversation's turn has none of them.
TEST_F(HeadlessTurn, AnEmployeesTurnCreatesItsOwnAgendaItems) {
  // Set before agent() is called, because the registry is handed over when the runtime is built.
  tools_ = std::make_shared<runtime::registry::ToolRegistry>();
  ASSERT_TRUE(async::block_on(runtime_->executor(), runtime::registry::build_tool_registry(tools_)));
  agenda_call_ = json{{"title", "周报提醒"}, {"prompt", "整理本周的周报"}, {"start_at", "2099-05-07T09:00:00+08:00"}};

  auto ordinary = agent("U");
  ASSERT_TRUE(ordinary);
  ASSERT_TRUE(run(ordinary));
  EXPECT_TRUE(agenda_tools_.empty());
  ASSERT_TRUE(agenda_result_);
  EXPECT_TRUE(agenda_result_->is_error) << agenda_result_->content;
  // The user's folders hold an empty items folder from the start.
  EXPECT_TRUE(fs::is_empty(user_root() / "agenda" / "items"));

  // Read by the next agent() call only; the ordinary runtime was built without it.
  employee_id_ = "emp-42";
  auto employee = agent("E");
  ASSERT_TRUE(employee);
  ASSERT_TRUE(run(employee));
  EXPECT_EQ(agenda_tools_.size(), 6u);
  ASSERT_TRUE(agenda_result_);
  EXPECT_FALSE(agenda_result_->is_error) << agenda_result_->content;
  const json& item = agenda_result_->data;
  EXPECT_EQ(item["organizerEmployeeId"], "emp-42");
  // The start is stored in UTC: 09:00 at +08:00 is 01:00Z on the same day.
  EXPECT_EQ(item["startAt"], "2099-05-07T01:00:00Z");
  // The item's file is named after its id, so the id in the tool's result leads straight to what
  // was written.
  EXPECT_TRUE(fs::exists(user_root() / "agenda" / "items" / (std::string(item["id"]) + ".json")));
}

}  // namespace
}  // namespace tarvo::agent_runtime
