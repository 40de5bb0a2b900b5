#pragma once
// The web API server on loopback with an application state that can run chat runs: a signed-in account in
// a temporary data home, a real pending queue and run registry, a ready managed-runtime tree (laid by the
// shared script), agent runtimes whose sessions are real but hold no model, and a scripted turn in place
// of the chat turn: it records each request, may wait on a gate, and ends as told.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../web_server_fixture.h"
#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/manual_clock.h"
#include "common/async/notify.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/pending/pending_session_directory.h"
#include "runtime/run/run_registry.h"
#include "runtime/session/session_runtime.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"

namespace tarvo::runtime::agent {
struct WakeEntry;
}  // namespace tarvo::runtime::agent

namespace tarvo::web_api::runs_test {

namespace fs = std::filesystem;
using test::TestServerOptions;
using test::TestWebServer;

// What the scripted turn does; set before the turn starts.
struct TurnScript {
  std::mutex mutex;
  std::vector<runtime::pending::PendingChatRequest> seen;                 // guarded by mutex
  std::map<std::string, std::shared_ptr<async::Notify>> gates;   // conversation -> gate; guarded by mutex
  std::map<std::string, std::string> failures;                   // conversation -> error text
  std::map<std::string, bool> error_flags;                       // conversation -> result reports an error
  std::optional<std::string> build_failure;                      // agent runtimes fail to build with it
  std::shared_ptr<async::Notify> every_gate;                     // turns of conversations without a gate wait on it
  // conversation -> how its turn's stream closed (the answer's stream error and completion)
  std::map<std::string, agent_runtime::HeadlessTurnResult> closes;
  std::map<std::string, std::string> results;  // conversation -> the answer's final text
  std::optional<std::string> default_result;   // the answer of conversations without their own

  std::shared_ptr<async::Notify> hold(const std::string& conversation_id) {
    std::lock_guard lock(mutex);
    auto gate = std::make_shared<async::Notify>();
    gates[conversation_id] = gate;
    return gate;
  }
  // Opens the conversation's gate for the turn that waits on it; later turns do not wait.
  void release(const std::string& conversation_id) {
    std::shared_ptr<async::Notify> gate;
    {
      std::lock_guard lock(mutex);
      auto it = gates.find(conversation_id);
      if (it == gates.end()) return;
      gate = it->second;
      gates.erase(it);
    }
    gate->notify_one();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::vector<runtime::pending::PendingChatRequest> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

struct HarnessOptions {
  bool runtime_ready = true;
  bool signed_in = true;
  // Account services with a task-notification queue and a wake on the harness's manual clock.
  bool wake = false;
  // A fixed public origin, live from the start.
  std::optional<RemoteAccessState> remote_access = std::nullopt;
};

class RunsHarness {
 public:
  explicit RunsHarness(HarnessOptions options = {});
  ~RunsHarness() {
    // An IM turn goes on a moment after what a test waited for (its answer sent): the turns a test left
    // are let through their gates and waited for, so that the runtime never stops under one (its frames
    // would be reported as leaked on a loaded machine).
    let_im_turns_end();
    // The server's stop ends the wake tasks and drains that sleep on the manual clock.
    (void)server_->stop();
    // The state's queues and the notification queue's wake hold strands of the server's runtime: they go
    // first, while the clock the runtime's tasks slept on is still there.
    notifications_.reset();
    state_.reset();
    server_.reset();
  }

  TestWebServer& server() { return *server_; }
  const std::shared_ptr<WebApiState>& api() const { return state_; }
  // Whether, within the usual deadline, every IM turn lets go of its chat (a turn goes on a moment after
  // its answer has left).
  bool im_turns_let_go() {
    auto running = channel_slots(*state_).running_im_turns;
    return tarvo::test::wait_until([&] {
      return server_->run([](std::shared_ptr<RunningImTurns> r) -> async::Task<bool> {
        auto guard = co_await r->mutex.lock();
        co_return r->sessions.empty();
      }(running));
    });
  }
  TurnScript& turns() { return *turns_; }
  fs::path conversations_dir() const {
    return storage::user_conversations_dir(home_.path(), storage::UserKey{0, 1});
  }
  const fs::path& home() const { return home_.path(); }
  std::shared_ptr<storage::CurrentUserStorage> user_storage() const { return user_storage_; }
  async::ManualClock& clock() { return clock_; }
  const std::shared_ptr<runtime::agent::TaskNotificationQueue>& notifications() const { return notifications_; }
  std::vector<std::string> wake_events() {
    std::lock_guard lock(wake_mutex_);
    return wake_events_;
  }
  std::optional<runtime::agent::WakeEntry> wake_entry(const std::string& session);

  // conv.json for the conversation, so its workspace resolves to the default folder.
  void make_conversation(const std::string& id) {
    storage::file_store::ConversationMeta meta;
    meta.id = id;
    meta.title = "t";
    meta.created_at = "2026-12-19T08:00:00+00:00";
    meta.updated_at = meta.created_at;
    ASSERT_TRUE(storage::file_store::write_conversation_meta(conversations_dir() / id / "conv.json", meta));
  }

  net::HttpResponse post_json(const std::string& path, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server_->post_json(path, body, std::move(headers));
  }
  net::HttpResponse del(const std::string& path) { return server_->send(net::HttpRequest::del(server_->url(path))); }
  net::HttpResponse get(const std::string& path) { return server_->get(path); }

  // POST .../runs and the answer's JSON.
  nlohmann::json post_run(const std::string& conversation_id, nlohmann::json body, int* status = nullptr) {
    auto r = post_json("/api/v1/conversations/" + conversation_id + "/runs", body.dump());
    if (status) *status = r.head.status;
    return nlohmann::json::parse(r.body);
  }
  std::optional<nlohmann::json> record(const std::string& run_id) {
    auto r = get("/api/v1/runs/" + run_id);
    if (r.head.status != 200) return std::nullopt;
    return nlohmann::json::parse(r.body);
  }
  // Waits until the run's record reaches `status`.
  bool wait_status(const std::string& run_id, const std::string& status) {
    return tarvo::test::wait_until([&] {
      auto r = record(run_id);
      return r && r->at("status") == status;
    });
  }
  // The session the conversation's agent runtime holds (built on its first run, or by hand here).
  std::shared_ptr<runtime::session::SessionRuntime> add_live_session(const std::string& conversation_id) {
    auto agent = std::make_shared<agent_runtime::AgentRuntime>();
    agent->conversation_id = conversation_id;
    agent->session = std::make_shared<runtime::session::SessionRuntime>();
    agent_slots(*state_).agent_runtime_cache->entries[conversation_id] =
        AgentRuntimeCacheEntry{home_.path() / "defaultFolder", false, agent};
    return agent->session;
  }

 private:
  std::shared_ptr<WebApiState> build_state(async::Executor executor, HostEventSender events);
  void let_im_turns_end() {
    if (!state_ || !server_) return;
    std::vector<std::shared_ptr<async::Notify>> gates;
    {
      std::lock_guard lock(turns_->mutex);
      for (auto& [conversation, gate] : turns_->gates) gates.push_back(gate);
      turns_->gates.clear();
      if (turns_->every_gate) gates.push_back(turns_->every_gate);
    }
    for (auto& gate : gates) {
      gate->notify_one();
      gate->notify_waiters();
    }
    (void)im_turns_let_go();
  }

  HarnessOptions options_;
  async::ManualClock clock_;
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications_ =
      std::make_shared<runtime::agent::TaskNotificationQueue>();
  std::mutex wake_mutex_;
  std::vector<std::string> wake_events_;
  tarvo::testing::TempDir home_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_ =
      std::make_shared<storage::CurrentUserStorage>(home_.path());
  std::shared_ptr<TurnScript> turns_ = std::make_shared<TurnScript>();
  std::shared_ptr<WebApiState> state_;
  std::unique_ptr<TestWebServer> server_;
};

// The run task's tests; some set environment variables for a fixture peer, so each gets a home of its own.
class RunTask : public tarvo::testing::FreshHomeTest {};

}  // namespace tarvo::web_api::runs_test
