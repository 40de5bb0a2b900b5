#include "agent_runtime/agent_runtime_bootstrap.h"

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/agent_runtime_assembly.h"
#include "agent_runtime/chat_turn_request.h"
#include "agent_runtime/headless_event_sink.h"
#include "plugin/skill/registry.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/session/session_runtime.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/turn_services.h"
#include "storage/file_store/conversation_meta_reader.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "storage/app_settings.h"
#include "storage/crypto.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "support/test_home.h"

namespace tarvo::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentRuntimeBootstrap : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<async::Runtime>();
    runtime_->start();
  }
  void TearDown() override { runtime_->stop(); }

  fs::path data_home() const { return tarvo_home(); }

  // A manager over the data home's stores; with a login stored under the real master key and restored.
  std::shared_ptr<auth::AuthManager> manager(std::optional<auth::CloudAuth> login) {
    auto store = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(data_home() / "global"));
    auto key = storage::load_master_key(data_home() / "crypto");
    EXPECT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    auto m = auth::AuthManager::create(store, key ? *key : nullptr, data_home(), "web-api", options);
    if (login) {
      EXPECT_TRUE(m->save_cloud_auth(*login));
      async::block_on(runtime_->executor(), m->restore_cloud_auth());
    }
    return m;
  }
  auth::CloudAuth login(std::int64_t tenant, std::int64_t user) {
    auto a = auth::testing::make_login(clock_.now(), "1", 2h, 2h, 48h);
    a.tenant.id = tenant;
    a.user.id = user;
    return a;
  }
  Result<PreparedAgentRuntime> prepare(std::shared_ptr<auth::AuthManager> auth, fs::path workspace) {
    AgentRuntimeRequest request;
    request.workspace = std::move(workspace);
    request.conversation_id = "C";
    request.auth_manager = std::move(auth);
    return async::block_on(runtime_->executor(), prepare_agent_runtime(std::move(request)));
  }

  auth::testing::TestClock clock_;
  std::unique_ptr<async::Runtime> runtime_;
};

struct DisplayNameCase {
  const char* label;
  std::string component;  // appended to a temporary folder; empty: the root itself
  std::string expected;
};

TEST_F(AgentRuntimeBootstrap, DisplayNameIsTheLastComponentWhenItReadsAsText) {
  const DisplayNameCase cases[] = {
      {"plain", "project", "project"},       {"kept untrimmed", " padded ", " padded "},
      {"blank", "   ", "workspace"},         {"unicode blank", "\u3000\u00a0", "workspace"},
      {"not utf-8", "bad\xff", "workspace"}, {"cjk", "\u9879\u76ee", "\u9879\u76ee"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_display_name(fs::path("/tmp/ws") / c.component), c.expected) << c.label;
  }
  EXPECT_EQ(workspace_display_name("/"), "workspace");
}

TEST_F(AgentRuntimeBootstrap, ModelIsTheFirstNonBlankOfCloudCustomThenPrimary) {
  struct Case {
    const char* cloud;
    const char* custom;
    const char* primary;
    const char* expected;
  } cases[] = {
      {" cloud-m ", "custom", "primary", " cloud-m "},
      {"  ", "custom", "primary", "custom"},
      {"", "\u3000", "primary", "primary"},
      {"", "", "  ", "  "},
      {"", " my-model", "", " my-model"},
  };
  for (const auto& c : cases) {
    storage::AppSettings s;
    s.cloud_model = c.cloud;
    s.custom_model_name = c.custom;
    s.primary_model = c.primary;
    EXPECT_EQ(effective_model_name(s), c.expected) << c.cloud << "|" << c.custom << "|" << c.primary;
  }
}

TEST_F(AgentRuntimeBootstrap, NobodySignedInFailsAfterTheDataHomeIsPrepared) {
  auto result = prepare(manager(std::nullopt), root() / "ws");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "not logged in: run the desktop app login first so ~/.vostrand contains a valid JWT");
  for (const char* p : {"global", "global/auth", "users", "skills", "crypto/master.key", "data_version"}) {
    EXPECT_TRUE(fs::exists(data_home() / p)) << p;
  }
  EXPECT_TRUE(fs::is_directory(root() / "ws"));
}

TEST_F(AgentRuntimeBootstrap, AccountWithoutTenantIdIsRefusedBeforeAnyScope) {
  auto result = prepare(manager(login(0, 345)), root() / "ws");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "restored auth is missing user or tenant information");
  EXPECT_FALSE(fs::exists(data_home() / "users" / "t_0__u_345"));
}

TEST_F(AgentRuntimeBootstrap, SignedInActivatesItsOwnScopeOnTheCanonicalWorkspace) {
  // The workspace is reached through a link and its last folders do not exist yet.
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "link");
  auto result = prepare(manager(login(12, 345)), root() / "link" / "a" / "proj");
  ASSERT_TRUE(result) << result.error().full_text();
  const auto& p = *result;
  EXPECT_EQ(p.primary_workspace, fs::canonical(root() / "real" / "a" / "proj"));
  EXPECT_EQ(workspace_display_name(p.primary_workspace), "proj");
  EXPECT_EQ(p.account, (storage::UserKey{12, 345}));
  ASSERT_TRUE(p.user_paths);
  EXPECT_EQ(p.user_paths->user_root, data_home() / "users" / "t_12__u_345");
  ASSERT_TRUE(p.active_store && p.root_store);
  EXPECT_NE(p.active_store, p.root_store);
  EXPECT_EQ(p.root_store->root(), data_home());
  EXPECT_EQ(p.user_storage->current_user_key(), (storage::UserKey{12, 345}));
  EXPECT_TRUE(p.secure_storage);
}

TEST_F(AgentRuntimeBootstrap, WorkspaceThatCannotBeCreatedNamesItsPath) {
  // A file where a folder is expected: creation fails even as root.
  tarvo::testing::write_text_file(root() / "file", "x");
  auto result = prepare(manager(std::nullopt), root() / "file" / "ws");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create workspace " + (root() / "file" / "ws").string());
  EXPECT_FALSE(result.error().causes().empty());
}

nlohmann::json read_json(const fs::path& file) {
  return nlohmann::json::parse(tarvo::testing::read_text_file(file), nullptr, false);
}

TEST_F(AgentRuntimeBootstrap, EveryBootstrapRewritesTheConversationsAuthorizedWorkspace) {
  fs::create_directories(root() / "real" / "proj");
  fs::create_directory_symlink(root() / "real" / "proj", root() / "link");
  auto prepared = prepare(manager(login(12, 345)), root() / "link");
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  const auto first_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto first = authorize_agent_runtime_conversation(*prepared, "C", first_at);
  ASSERT_TRUE(first) << first.error().full_text();

  const fs::path conv = data_home() / "users" / "t_12__u_345" / "conversations" / "C" / "conv.json";
  auto meta = read_json(conv);
  ASSERT_TRUE(meta.is_object()) << tarvo::testing::read_text_file(conv);
  EXPECT_EQ(meta.value("title", ""), "CLI");
  const auto& w = meta["authorizedWorkspace"];
  EXPECT_EQ(w.value("id", ""), "cli-workspace");
  EXPECT_EQ(w.value("rootPath", ""), fs::canonical(root() / "real" / "proj").string());
  EXPECT_EQ(w.value("displayName", ""), "proj");
  EXPECT_EQ(w.value("authorizedAt", ""), "2023-11-14T22:13:20+00:00");

  auto second = authorize_agent_runtime_conversation(*prepared, "C", first_at + 1500ms);
  ASSERT_TRUE(second) << second.error().full_text();
  meta = read_json(conv);
  EXPECT_EQ(meta.value("title", ""), "CLI");
  EXPECT_EQ(meta["authorizedWorkspace"].value("authorizedAt", ""), "2023-11-14T22:13:21.500+00:00");
  auto stored = second->meta_reader->read_workspace("C", "test");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->root_path, fs::canonical(root() / "real" / "proj").string());
}

TEST_F(AgentRuntimeBootstrap, ConversationWhoseFileDoesNotReadIsNotRecreated) {
  auto prepared = prepare(manager(login(12, 345)), root() / "ws");
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  const fs::path conv = prepared->active_store->root() / "conversations" / "C" / "conv.json";
  tarvo::testing::write_text_file(conv, "{not json");
  auto result = authorize_agent_runtime_conversation(*prepared, "C", std::chrono::system_clock::now());
  // The record is not replaced by a new "CLI" one: creation is skipped and only the workspace write, which
  // needs the record, fails; the damaged bytes stay for recovery.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to initialize CLI authorized workspace");
  EXPECT_EQ(tarvo::testing::read_text_file(conv), "{not json");
}

const char* const kUserRules =
    R"({"rules":[{"toolName":"Write","scope":{"kind":"scope","value":"workspace:write"},"decision":"Allow","source":"user"}]})";

TEST_F(AgentRuntimeBootstrap, PermissionStoreReadsTheUserFileAndReplacesTheRegistrysStore) {
  auto prepared = prepare(manager(login(12, 345)), root() / "ws");
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  tarvo::testing::write_text_file(prepared->user_paths->user_root / "permissions.json", kUserRules);
  // A folder where the workspace file belongs: it cannot be read and counts as empty.
  fs::create_directories(prepared->primary_workspace / ".tarvo" / "permissions.json");

  auto registry = std::make_shared<runtime::registry::ToolRegistry>();
  auto first = build_runtime_permission_store(*prepared);
  EXPECT_EQ(first->scope_set(runtime::permissions::RuleSource::User).rules.size(), 1u);
  EXPECT_TRUE(first->scope_set(runtime::permissions::RuleSource::Workspace).rules.empty());
  EXPECT_TRUE(first->scope_set(runtime::permissions::RuleSource::Session).rules.empty());
  async::block_on(runtime_->executor(), install_permission_store(registry, first));
  EXPECT_EQ(registry->permission_store.value, first);

  std::weak_ptr<runtime::permissions::PermissionStore> released = first;
  first.reset();
  auto second = build_runtime_permission_store(*prepared);
  async::block_on(runtime_->executor(), install_permission_store(registry, second));
  EXPECT_EQ(registry->permission_store.value, second);
  EXPECT_TRUE(released.expired());
}

void write_skill(const fs::path& folder, const std::string& name) {
  tarvo::testing::write_text_file(folder / name / "SKILL.md",
                                  "---\nname: " + name + "\ndescription: does " + name + "\n---\nbody\n");
}

std::vector<std::string> skill_names(const plugin::skill::SkillRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& [id, skill] : registry.index) names.push_back(skill.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AgentRuntimeBootstrap, SkillsComeFromTheUserTheDataHomeAndTheProfileFolders) {
  auto prepared = prepare(manager(login(12, 345)), root() / "ws");
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  write_skill(prepared->user_paths->user_root / "skills", "alpha");
  // The data home holds only the program's required skills.
  write_skill(data_home() / "skills", "find-skills");
  write_skill(home() / ".agents" / "skills", "gamma");
  auto registry = load_runtime_skills(*prepared);
  EXPECT_EQ(skill_names(*registry), (std::vector<std::string>{"alpha", "find-skills", "gamma"}));

  const auto folders = runtime_skill_folders(*prepared);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->user_skills, prepared->user_paths->user_root / "skills");
  EXPECT_EQ(folders->data_home_skills, data_home() / "skills");
  EXPECT_EQ(folders->data_home_tmp, data_home() / "tmp");
}

TEST_F(AgentRuntimeBootstrap, ASkillScanThatFailsLeavesNoSkills) {
  auto prepared = prepare(manager(login(12, 345)), root() / "ws");
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  write_skill(prepared->user_paths->user_root / "skills", "alpha");
  // A SKILL.md that is no UTF-8 text fails the whole scan.
  tarvo::testing::write_text_file(home() / ".agents" / "skills" / "broken" / "SKILL.md",
                                  "---\nname: \xff\n---\n");
  auto registry = load_runtime_skills(*prepared);
  EXPECT_TRUE(registry->index.empty());
}

TEST_F(AgentRuntimeBootstrap, BootstrapAssemblesTheConversationsRuntime) {
  fs::create_directories(root() / "real" / "proj");
  fs::create_directory_symlink(root() / "real" / "proj", root() / "link");
  std::vector<std::string> ui_names;
  std::mutex ui_mutex;
  AgentRuntimeRequest request;
  request.workspace = root() / "link";
  request.conversation_id = "C";
  request.variant_flag = 7;
  request.auth_manager = manager(login(12, 345));
  request.tool_registry = std::make_shared<runtime::registry::ToolRegistry>();
  request.event_observer =
      std::make_shared<const UiEventCallback>([&](const std::string& name, const nlohmann::json&) {
        std::lock_guard lock(ui_mutex);
        ui_names.push_back(name);
      });
  auto registry = request.tool_registry;
  auto filled = async::block_on(runtime_->executor(), runtime::registry::build_tool_registry(registry));
  ASSERT_TRUE(filled) << filled.error().full_text();
  auto built = async::block_on(runtime_->executor(), bootstrap_agent_runtime(request));
  ASSERT_TRUE(built) << built.error().full_text();
  const AgentRuntime& r = **built;
  EXPECT_EQ(r.conversation_id, "C");
  EXPECT_EQ(r.variant_flag, 7);
  EXPECT_EQ(r.primary_workspace, fs::canonical(root() / "real" / "proj"));
  EXPECT_EQ(r.authorized_workspace.id, "cli-workspace");
  EXPECT_EQ(r.authorized_workspace.display_name, "proj");
  ASSERT_TRUE(r.chat_runtime);
  EXPECT_EQ(registry->permission_store.value, r.chat_runtime->permission_store);
  EXPECT_EQ(r.active_store->root(), data_home() / "users" / "t_12__u_345");
  EXPECT_TRUE(fs::exists(data_home() / "users" / "t_12__u_345" / "conversations" / "C" / "conv.json"));
  // The conversation has its authorised folder, so the workspace tools are offered; names only, in order.
  const auto& tools = r.visible_tools;
  EXPECT_NE(std::find(tools.begin(), tools.end(), "Read"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "Write"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "Bash"), tools.end());

  // The bus reaches the sink (held weakly by the bus) and the caller's callback.
  r.event_sink->reset_run("run-1");
  auto bus = r.event_bus;
  auto emitted = async::block_on(
      runtime_->executor(),
      runtime::events::emit_runtime_event(
          bus, runtime::events::build_runtime_event_envelope("C", "run-1", runtime::events::event::TextDelta{"hi"})));
  EXPECT_TRUE(emitted) << emitted.error().full_text();
  EXPECT_EQ(r.event_sink->read_run("run-1").streamed_text, "hi");
  std::lock_guard lock(ui_mutex);
  EXPECT_EQ(ui_names, (std::vector<std::string>{"streaming:delta"}));

  // Turns run on the runtime's session, which emits on the runtime's bus and reads the runtime's
  // permission store and authorised workspace.
  ASSERT_TRUE(r.session);
  EXPECT_EQ(r.session->bus.sink_list(), r.event_bus.sink_list());
  EXPECT_EQ(r.session->host, r.chat_runtime->turn_services->turn_host);
  EXPECT_EQ(r.session->permission_store, r.chat_runtime->permission_store);
  ASSERT_TRUE(r.session->workspace_resolver);
  auto resolved = async::block_on(runtime_->executor(), r.session->workspace_resolver->resolve(
                                                            "C", runtime::tools::ToolExecutionContext{}));
  ASSERT_TRUE(resolved) << resolved.error().full_text();
  ASSERT_TRUE(*resolved);
  EXPECT_EQ((*resolved)->id, "cli-workspace");
  EXPECT_EQ((*resolved)->path, fs::canonical(root() / "real" / "proj"));
  EXPECT_EQ(r.session->conversation_folders->conversation_dir("C"),
            data_home() / "users" / "t_12__u_345" / "conversations" / "C");
  // The team tools rewrite conv.json under the same lock as the store's own updates.
  ASSERT_TRUE(r.active_store);
  EXPECT_EQ(r.session->conversation_folders->conversation_writer_mutex().get(), &r.active_store->writer_mutex());
  // A turn waiting for the user frees its run slot.
  EXPECT_TRUE(r.session->run_suspension);
}

// The chat runtime asks the manager's bundle for its current install each time: a missing pointer is an
// error, a complete install gives its program paths.
TEST_F(AgentRuntimeBootstrap, ManagedRuntimeQuestionIsAnsweredFromTheManagersCurrentInstall) {
  namespace dep = runtime::managed_runtimes;
  EXPECT_FALSE(managed_runtime_resolver(nullptr)) << "no manager, no question";
  auto layout = dep::ManagedRuntimeLayout::create(root() / "runtimes");
  ASSERT_TRUE(layout);
  auto resolve =
      managed_runtime_resolver(std::make_shared<dep::ManagedRuntimeManager>(*layout, std::nullopt));
  ASSERT_TRUE(resolve);
  auto missing = resolve();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("current"), std::string::npos) << missing.error().message();

  const fs::path version = layout->bundle_dir() / "v1";
  auto paths = dep::managed_runtime_paths(version);
  ASSERT_TRUE(paths);
  for (const fs::path& p :
       {paths->node, paths->npm, paths->npx, paths->python, paths->uv, paths->uvx, version / "install.json"})
    tarvo::testing::write_text_file(p, "x");
  tarvo::testing::write_text_file(layout->bundle_dir() / "current", "v1\n");
  auto found = resolve();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->node, paths->node);
  EXPECT_EQ(found->python, paths->python);
  EXPECT_EQ(found->uvx, paths->uvx);
}

// A headless turn always runs in the runtime's conversation, under a new id; the rest is the caller's.
TEST_F(AgentRuntimeBootstrap, ChatTurnRequestRunsInTheRuntimesConversation) {
  AgentRuntime agent;
  agent.conversation_id = "C";
  ChatTurnRequest turn;
  turn.message = "写周报";
  runtime::chat::ChatAttachmentRef attachment;
  attachment.file_path = "/tmp/a.txt";
  turn.attachments.push_back(attachment);
  turn.agent_name = "助理";
  turn.channel_hint = "hint";
  runtime::events::output_binding::Im im;
  im.target.session_id = "C";
  im.target.external_conversation_key = "chat-1";
  turn.output_binding = im;
  turn.origin = runtime::events::turn_origin::RemoteWeb{};
  turn.message_metadata = nlohmann::json{{"k", 1}};
  turn.reasoning_mode = runtime::events::ReasoningMode::Deep;
  turn.client_message_id = "client-1";
  turn.permission_mode = runtime::run::PermissionMode::Plan;

  const auto first = chat_request_for_turn(agent, turn);
  const auto second = chat_request_for_turn(agent, ChatTurnRequest{});
  EXPECT_EQ(first.conversation_id, "C");
  EXPECT_EQ(first.message_id.size(), 36u);
  EXPECT_NE(first.message_id, second.message_id);
  EXPECT_EQ(first.text, "写周报");
  ASSERT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.attachments[0].file_path, "/tmp/a.txt");
  EXPECT_EQ(first.agent_name, "助理");
  EXPECT_EQ(first.channel_hint, "hint");
  EXPECT_EQ(first.output_binding, runtime::events::OutputBinding{im});
  EXPECT_EQ(first.origin, runtime::events::TurnOrigin{runtime::events::turn_origin::RemoteWeb{}});
  EXPECT_EQ(first.message_metadata, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(first.reasoning_mode, runtime::events::ReasoningMode::Deep);
  EXPECT_EQ(first.client_message_id, "client-1");
  EXPECT_EQ(first.permission_mode, runtime::run::PermissionMode::Plan);
  EXPECT_FALSE(first.queued_batch);
  // Left out, the options keep the defaults of a message typed in the app.
  EXPECT_EQ(second.output_binding, runtime::events::OutputBinding{runtime::events::output_binding::AppOnly{}});
  EXPECT_EQ(second.origin, runtime::events::TurnOrigin{runtime::events::turn_origin::App{}});
  EXPECT_EQ(second.permission_mode, runtime::run::PermissionMode::Default);
}

}  // namespace
}  // namespace tarvo::agent_runtime
