// The host operations over a runtime built on a real data home.
#include "server/turn_host/chat_runtime_host.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/tool_context.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/host_state.h"
#include "server/turn_host/run_suspension.h"
#include "server/turn_host/skill_refresher.h"
#include "server/turn_host/turn_services.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/message_write_queue.h"
#include "storage/user_message_sink.h"
#include "support/checked_runtime.h"
#include "support/gated_sink.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::chat_runtime_host_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;
using storage::MessageWriteRequest;

using tarvo::testing::GatedSink;

// The fixture holds two separate write paths. runtime_ has its own message queue, while schedule()
// uses queue_, whose sink stops at gate_, so a test can change accounts or fill the queue while a
// write is held. Nothing scheduled through schedule() is answered as persisted until the gate
// opens.
class ChatRuntimeHost : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    auto root = storage::file_store::FileStore::open(tarvo_home());
    ASSERT_TRUE(root) << root.error().full_text();
    user_storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    turn_host::ChatRuntimeInputs in;
    in.user_storage = user_storage_;
    in.root_store = *root;
    in.meta_reader =
        std::make_shared<storage::file_store::ScopedConversationMetaReader>(*root, user_storage_);
    auto rt = turn_host::build_chat_runtime(std::move(in));
    ASSERT_TRUE(rt) << rt.error().full_text();
    runtime_ = *rt;
    host_ = std::make_shared<server::turn_host::ChatRuntimeHost>(runtime_);
    // A queue of its own whose writes wait at a gate, over the runtime's kind of sink.
    gate_ = std::make_shared<GatedSink>(std::make_shared<storage::UserMessageSink>(user_storage_, *root));
    auto queue = storage::MessageWriteQueue::start(gate_);
    ASSERT_TRUE(queue) << queue.error().full_text();
    queue_ = *queue;
  }
  // The gate opens before the shutdown so that a write still held there can finish. Both pointers
  // are checked because a failed assertion in SetUp returns early, and TearDown then still runs
  // with them unset.
  void TearDown() override {
    if (gate_) gate_->open();
    if (queue_) queue_->shutdown();
  }
  // The sender half of the acknowledgement travels with the request and the receiver half goes
  // back to the caller, who must keep it to learn the outcome. A refusal by the queue shows in st
  // when one is passed; otherwise only the receiver tells. The content is JSON text, hence the
  // quotes inside the string.
  storage::MessageWriteAckReceiver schedule(const std::string& id, const std::string& conv,
                                            Status* st = nullptr) {
    auto ack = storage::make_message_write_ack();
    auto s = queue_->schedule(MessageWriteRequest{id, conv, "assistant", "\"hi\"", std::move(ack.sender)});
    if (st) *st = s;
    return std::move(ack.receiver);
  }
  // A conversation that cannot be loaded gives an empty list, so an empty result does not tell a
  // missing conversation from one without messages.
  static std::vector<std::string> ids_in(const fs::path& root, const std::string& conv) {
    std::vector<std::string> out;
    if (auto messages = storage::file_store::load_conversation_messages(root, conv))
      for (const auto& m : *messages) out.push_back(m.id);
    return out;
  }
  std::shared_ptr<GatedSink> gate_;
  std::shared_ptr<storage::MessageWriteQueue> queue_;
  // Creates the conversation first, then reads its meta back and rewrites conv.json with the
  // wanted kind, so the other meta fields stay as the store wrote them. A failed assertion here
  // leaves only this helper; the calling test goes on.
  void make_conversation(const std::string& id, storage::file_store::ConversationKind kind) {
    auto store = host_->current_store();
    ASSERT_TRUE(store->ensure_conversation(id, "t"));
    auto meta = storage::file_store::read_conversation_meta(store->root(), id);
    ASSERT_TRUE(meta) << meta.error().message();
    meta->source.kind = kind;
    meta->source.id = "team-1";
    ASSERT_TRUE(storage::file_store::write_conversation_meta(
        store->root() / "conversations" / id / "conv.json", *meta));
  }
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::shared_ptr<turn_host::ChatRuntime> runtime_;
  std::shared_ptr<server::turn_host::ChatRuntimeHost> host_;
  tarvo::testing::ProcessLog log_;
};

// Five positions of the name table are pinned, so inserting, removing or moving a name ahead of
// one of them fails here.
TEST_F(ChatRuntimeHost, TableOrderAndFixedAnswers) {
  EXPECT_EQ(turn_host::kHostOperationNames[0], "run_llm_step");
  EXPECT_EQ(turn_host::kHostOperationNames[10], "noop_operation");
  EXPECT_EQ(turn_host::kHostOperationNames[11], "build_system_prompt");
  EXPECT_EQ(turn_host::kHostOperationNames[20], "conversation_folder");
  EXPECT_EQ(turn_host::kHostOperationNames[27], "load_compact_boundary");
  EXPECT_TRUE(host_->noop_operation());
  EXPECT_EQ(host_->get_tool_defs(), nlohmann::ordered_json::array());
  // The function returns the failure itself, which is why a false value is the expected outcome.
  auto na = server::turn_host::ChatRuntimeHost::persistence_not_available();
  ASSERT_FALSE(na);
  EXPECT_EQ(na.error().display(), "Persistence error: not available");
}

TEST_F(ChatRuntimeHost, ConversationFolderFollowsTheSignedInAccount) {
  EXPECT_EQ(host_->conversation_folder("c1"), tarvo_home() / "conversations" / "c1");
  // The same host object is asked again after the sign-in, so the folder has to be worked out on
  // each call: first directly under the data home, then under the root of account {3, 4}.
  ASSERT_TRUE(user_storage_->activate(3, 4));
  EXPECT_EQ(host_->conversation_folder("c1"),
            storage::user_root_dir(tarvo_home(), {3, 4}) / "conversations" / "c1");
  // Asking for the folder only computes a path; the directory is not created as a side effect.
  EXPECT_FALSE(fs::exists(host_->conversation_folder("c1")));
  EXPECT_EQ(host_->load_shared_memory(), "");
}

TEST_F(ChatRuntimeHost, TurnConfigDefaultsExpertTeamsAndUnreadableMeta) {
  // The overrides are loaded asynchronously, so an executor must be running before turn() blocks
  // on the result. It is stopped only after the last call.
  async::Runtime rt(test::checked_runtime_options());
  rt.start();
  auto turn = [&](const std::string& conv) {
    turn_host::ChatRequest request;
    request.conversation_id = conv;
    return async::block_on(rt.executor(), host_->load_turn_config_overrides(request));
  };
  // No conversation "nope" was created, so its source cannot be read. The turn still gets a usable
  // configuration, with 300 iterations and 34 tools without Bash, and the reason goes to the log
  // once instead of failing the call.
  auto missing = turn("nope");
  EXPECT_EQ(missing.max_iterations, 300u);
  EXPECT_EQ(missing.allowed_tool_names.size(), 34u);
  EXPECT_FALSE(missing.allowed_tool_names.count("Bash"));
  ASSERT_TRUE(missing.tool_defs);
  EXPECT_FALSE(missing.work_folder);
  EXPECT_FALSE(missing.token_budget);
  EXPECT_EQ(log_.messages_with("[expert-team-tools] conv=nope source unreadable: ").size(), 1u);
  EXPECT_EQ(log_.messages_with("[tool-desc-trace] entered load_turn_config_overrides: conv=nope "
                               "employee_overrides_is_some=false")
                .size(),
            1u);

  // The kind stored in the meta switches the tool set: an expert team gets exactly four tools in
  // place of the 34 defaults.
  make_conversation("team", storage::file_store::ConversationKind::ExpertTeam);
  auto team = turn("team");
  EXPECT_EQ(team.allowed_tool_names,
            (std::set<std::string>{"TeamCreate", "TeamDelete", "Agent", "SendMessage"}));
  {
    // The table is shared with the host, so it is changed under its lock. The inner scope gives
    // the lock back before turn() runs, since the host needs the same table to find the entry for
    // "team".
    auto g = runtime_->employee_overrides->table.lock();
    ASSERT_TRUE(g);
    (**g)["team"] = turn_host::EmployeeTurnOverrides{{"Agent", "Read"}, 12};
  }
  team = turn("team");
  // The override narrows the team's set and cannot widen it. It names Agent and Read, but Read is
  // not among the four team tools, so only Agent remains. The iteration limit is taken from the
  // override as 12.
  EXPECT_EQ(team.allowed_tool_names, std::set<std::string>{"Agent"});
  EXPECT_EQ(team.max_iterations, 12u);
  rt.stop();
}

TEST_F(ChatRuntimeHost, TurnServicesOwnAFreshFileStateCacheAndTheWorkspaceRoot) {
  const auto& services = runtime_->turn_services;
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->tool_context);
  ASSERT_TRUE(services->tool_context->file_state_cache);
  auto& cache = *services->tool_context->file_state_cache;
  EXPECT_EQ(cache.size(), 0u);
  // Records 101 distinct paths, one more than fits, so one entry must go. Nothing is read in
  // between, which makes f0 both the oldest entry and the least recently used one.
  for (int i = 0; i < 101; ++i) cache.record(root() / ("f" + std::to_string(i)), runtime::tools::FileState{});
  EXPECT_EQ(cache.size(), 100u) << "room for 100 entries";
  EXPECT_FALSE(cache.get(root() / "f0"));
  ASSERT_TRUE(services->tool_context->file_operations);
  EXPECT_EQ(services->tool_context->file_operations->workspace_path, host_->workspace_root_path());
  EXPECT_EQ(host_->workspace_root_path(), tarvo_home() / "workspace");
  EXPECT_EQ(services->run_suspension, runtime_->run_suspension);
  ASSERT_TRUE(services->host);
  // The services own a host, and that host holds a state. Were this the runtime itself, or a copy
  // that still pointed at the services, the owners would form a ring and never be released. The
  // queue and titles are compared by pointer to show that the copy still shares them.
  EXPECT_NE(services->host->state(), runtime_) << "the host works on a copy of the state";
  EXPECT_EQ(services->host->state()->message_write_queue, runtime_->message_write_queue);
  EXPECT_EQ(services->host->state()->auto_titles, runtime_->auto_titles);
  EXPECT_FALSE(services->host->state()->turn_services) << "no reference back to the services";
  EXPECT_TRUE(services->turn_host);
  EXPECT_TRUE(services->compact_summary);
  EXPECT_EQ(runtime_->skill_refresher->registry(), runtime_->skill_registry);
  EXPECT_EQ(runtime_->skill_refresher->debug_text(), "RuntimeSkillRegistryRefresher { .. }");

  // The template keeps the root it was built with; the host answers the manager's current one.
  runtime_->file_manager->set_workspace_root_path(root() / "elsewhere");
  EXPECT_EQ(host_->workspace_root_path(), root() / "elsewhere");
  EXPECT_EQ(services->tool_context->file_operations->workspace_path, tarvo_home() / "workspace");

  // A second runtime over the same storage and root store, built without a meta reader, must get a
  // file state cache of its own; otherwise files recorded in one runtime would count as seen in
  // the other.
  turn_host::ChatRuntimeInputs again;
  again.user_storage = user_storage_;
  again.root_store = runtime_->root_store;
  auto other = turn_host::build_chat_runtime(std::move(again));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->turn_services->tool_context->file_state_cache,
            services->tool_context->file_state_cache);
}

// The comparisons are between pointers: copying the state duplicates the handles, not the objects
// behind them, so a change made through one state is visible through the other.
TEST_F(ChatRuntimeHost, CopiedStateSharesEveryHandle) {
  auto copy = turn_host::copy_chat_runtime_state(*runtime_);
  EXPECT_EQ(copy->message_write_queue, runtime_->message_write_queue);
  EXPECT_EQ(copy->run_suspension, runtime_->run_suspension);
  EXPECT_EQ(copy->employee_overrides, runtime_->employee_overrides);
  EXPECT_EQ(copy->auto_titles, runtime_->auto_titles);
  EXPECT_EQ(copy->meta_reader, runtime_->meta_reader);
  // This copy keeps its services. The state inside the services' own host has none, so that
  // reference is left out elsewhere and not by the copy function.
  EXPECT_EQ(copy->turn_services, runtime_->turn_services);
  EXPECT_EQ(copy->skill_registry, runtime_->skill_registry);
  EXPECT_EQ(copy->skill_refresher, runtime_->skill_refresher);
  EXPECT_EQ(copy->file_manager, runtime_->file_manager);
  EXPECT_EQ(copy->gateway, runtime_->gateway);
  EXPECT_FALSE(copy->system_prompt_override);
  EXPECT_FALSE(copy->auth);
}

// Two writes are scheduled for account {1, 1} and a third after the switch to {1, 2}, all before
// the gate opens. Only the third may be stored, because a write belongs to the account that was
// active when it was scheduled.
TEST_F(ChatRuntimeHost, WriteQueuedBeforeAnAccountSwitchNeverReachesTheOtherAccount) {
  const fs::path root_a = storage::user_root_dir(tarvo_home(), {1, 1});
  const fs::path root_b = storage::user_root_dir(tarvo_home(), {1, 2});
  ASSERT_TRUE(user_storage_->activate(1, 1));
  auto blocker = schedule("m-blocker", "c1");
  // Waiting for the first entry makes sure the worker holds m-blocker at the gate. The test then
  // covers both a write already handed to the sink and m-for-a, still queued behind it.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return gate_->entered() == 1; })) << "worker never took a write";
  auto for_a = schedule("m-for-a", "c1");
  ASSERT_TRUE(user_storage_->activate(1, 2));  // the switch happens while both writes wait
  auto for_b = schedule("m-for-b", "c1");
  gate_->open();

  // Being in the sink already does not save m-blocker, as the account changed before the gate let
  // it through.
  EXPECT_FALSE(storage::wait_for_message_write(std::move(blocker)));
  auto a = storage::wait_for_message_write(std::move(for_a));
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("message dropped"), std::string::npos) << a.error().message();
  EXPECT_TRUE(storage::wait_for_message_write(std::move(for_b)));

  EXPECT_EQ(ids_in(root_b, "c1"), std::vector<std::string>{"m-for-b"});
  // The late writes are dropped outright: they are neither delivered to their own account
  // afterwards nor diverted to the data home's root store.
  EXPECT_TRUE(ids_in(root_a, "c1").empty());
  EXPECT_TRUE(ids_in(tarvo_home(), "c1").empty());
  EXPECT_EQ(
      log_.messages_with("[message_write_queue] failed to persist assistant insert id=m-for-a conv=c1: ")
          .size(),
      1u);
}

TEST_F(ChatRuntimeHost, FullQueueRefusesAtOnceAndKeepsWhatIsQueued) {
  auto first = schedule("m-first", "c1");
  // The worker must have taken m-first out of the queue before the loop starts. Otherwise that
  // message could still fill a slot, and the last write of the loop would be refused.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return gate_->entered() == 1; })) << "worker never took a write";
  std::vector<storage::MessageWriteAckReceiver> waits;
  // Fills every slot while the worker is held. The receivers are kept so that each write can be
  // checked once the gate opens.
  for (std::size_t i = 0; i < storage::kMessageWriteQueueCapacity; ++i) {
    Status st;
    waits.push_back(schedule("m" + std::to_string(i), "c1", &st));
    ASSERT_TRUE(st) << i << ": " << st.error().message();
  }
  Status refused;
  // This call has to return while the gate is still shut; a schedule() that waited for room would
  // hang the test here.
  auto extra = schedule("m-extra", "c1", &refused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message write queue is full while scheduling insert");
  EXPECT_FALSE(storage::wait_for_message_write(std::move(extra)));  // its acknowledgement closes

  gate_->open();
  EXPECT_TRUE(storage::wait_for_message_write(std::move(first)));
  for (auto& w : waits) EXPECT_TRUE(storage::wait_for_message_write(std::move(w)));
  auto ids = ids_in(tarvo_home(), "c1");
  // One message held by the worker plus a full queue, stored in the order they were scheduled. The
  // last id, m127, fixes the capacity at 128 (m0 to m127), giving 129 messages in all, so this
  // literal must change along with the constant.
  ASSERT_EQ(ids.size(), storage::kMessageWriteQueueCapacity + 1);
  EXPECT_EQ(ids.front(), "m-first");
  EXPECT_EQ(ids.back(), "m127");
}

}  // namespace
}  // namespace tarvo::chat_runtime_host_tests
