/*
 * Checks what answering a permission question does: the answer reaches the waiting receiver, a
 * remembered one becomes a rule in the session, workspace or user scope, and a PermissionResolved
 * event is announced. A question is first put in pending_permissions; resolve_permission_request
 * then finds it by its tool call id and writes to the permission_store of the same SessionRuntime.
 * Results are read both from the store in memory and from the permission files. The table tests
 * build a new home and runtime for each case, while the others use the fixture's, whose receivers_
 * must stay alive until the answer is given.
 */
#include "runtime/session/permission_resolution.h"

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "runtime/permissions/permission_file.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime {
namespace {

using permissions::PathAccessOp;
using Decision = permissions::PermissionResolution;
using permissions::RuleSource;
namespace resolution = permissions::resolution;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Has the same name as permissions::PermissionResolution, the type of an answer, which the tests
// reach through the alias Decision.
class PermissionResolution : public ::testing::Test {
 protected:
  PermissionResolution() {
    std::filesystem::create_directories(workspace());
    std::filesystem::create_directories(user_root());
    runtime_.permission_store =
        std::make_shared<permissions::PermissionStore>(permissions::workspace_permissions_file(workspace()),
                                                       permissions::user_permissions_file(user_root()));
  }

  std::filesystem::path workspace() const { return home_.path() / "ws"; }
  std::filesystem::path user_root() const { return home_.path() / "user"; }
  std::filesystem::path workspace_file() const {
    return permissions::workspace_permissions_file(workspace());
  }
  std::filesystem::path user_file() const { return permissions::user_permissions_file(user_root()); }

  // Registers a question and keeps its receiver, as the waiting tool call would.
  void ask(std::string id, std::vector<std::string> scopes,
           std::optional<std::string> path_scope = std::nullopt,
           std::optional<RuleSource> default_destination = std::nullopt) {
    permissions::PendingPermissionRequest request;
    request.tool_call_id = id;
    request.conversation_id = "conv";
    request.run_id = "run";
    request.tool_name = "Write";
    request.capability_scopes = std::move(scopes);
    request.path_auth_scope = std::move(path_scope);
    request.default_destination = default_destination;
    auto rx = runtime_.pending_permissions->insert_pending_permission_request(std::move(request));
    ASSERT_TRUE(rx);
    // Dropping the receiver would make the later delivery fail, so it is kept in the fixture for
    // the length of the test.
    receivers_.push_back(std::move(*rx));
  }

  permissions::PermissionRuleSet scope(RuleSource source) const {
    return runtime_.permission_store->scope_set(source);
  }

  tarvo::testing::TempDir home_;
  session::SessionRuntime runtime_;
  std::vector<permissions::PermissionResolutionReceiver> receivers_;
};

// An empty destination leaves the choice to the question's default or, without one, to the session
// scope. A path_scope given here takes the place of the one captured with the question.
resolution::Approve approve(bool remember, std::optional<RuleSource> destination,
                            std::optional<std::string> path_scope = std::nullopt) {
  resolution::Approve a;
  a.remember = remember;
  a.destination = destination;
  a.path_auth_scope = std::move(path_scope);
  return a;
}

TEST_F(PermissionResolution, RememberedAnswersGoToTheDestinationScopeAndItsFile) {
  struct Case {
    const char* name;
    Decision decision;
    std::optional<RuleSource> pending_default;
    std::optional<RuleSource> expected_scope;  // none: nothing remembered anywhere
    permissions::PermissionDecision expected_decision = permissions::PermissionDecision::Allow;
  };
  // The destination is looked for in the answer first, then in the question's default, and Session
  // is the last resort. In the second row User from the answer beats Workspace from the question.
  // Rows that leave out the last field and expect a scope expect an Allow rule.
  const Case cases[] = {
      {"NoDestinationTakesThePendingDefault", approve(true, std::nullopt), RuleSource::Workspace,
       RuleSource::Workspace},
      {"ChosenDestinationWins", approve(true, RuleSource::User), RuleSource::Workspace, RuleSource::User},
      {"NeitherMeansSession", approve(true, std::nullopt), std::nullopt, RuleSource::Session},
      {"NotRememberedPersistsNothing", approve(false, RuleSource::User), RuleSource::User, std::nullopt},
      {"RememberedDenyIsADenyRule", resolution::Deny{"no", std::nullopt, true, RuleSource::User},
       std::nullopt, RuleSource::User, permissions::PermissionDecision::Deny},
      {"CancelIsNeverRemembered", resolution::Cancel{"gone"}, RuleSource::User, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::TempDir home;
    // The workspace folder is made but the user folder is not, so saving a user rule has to create
    // it.
    std::filesystem::create_directories(home.path() / "ws");
    session::SessionRuntime rt;
    rt.permission_store = std::make_shared<permissions::PermissionStore>(
        permissions::workspace_permissions_file(home.path() / "ws"),
        permissions::user_permissions_file(home.path() / "user"));
    permissions::PendingPermissionRequest request;
    request.tool_call_id = "call";
    request.conversation_id = "conv";
    request.run_id = "run";
    request.tool_name = "Write";
    request.capability_scopes = {"workspace:write"};
    request.default_destination = c.pending_default;
    auto rx = rt.pending_permissions->insert_pending_permission_request(request);
    ASSERT_TRUE(rx);

    ASSERT_TRUE(session::resolve_permission_request(rt, "call", c.decision));

    // try_receive does not wait, so the answer must already be in the channel when
    // resolve_permission_request returns.
    auto delivered = rx->try_receive();
    ASSERT_TRUE(delivered) << "the waiting call gets the answer";
    EXPECT_EQ(*delivered, c.decision);
    for (RuleSource s : {RuleSource::Session, RuleSource::Workspace, RuleSource::User}) {
      auto rules = rt.permission_store->scope_set(s).rules;
      // An empty expected_scope equals no source, so those cases go to the else branch for the
      // three scopes and expect no rule there.
      if (c.expected_scope == s) {
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].tool_name, "Write");
        EXPECT_EQ(rules[0].scope.kind, permissions::PermissionScopeKind::Scope);
        EXPECT_EQ(rules[0].scope.value, "workspace:write");
        EXPECT_EQ(rules[0].decision, c.expected_decision);
        EXPECT_EQ(rules[0].source, s);
      } else {
        EXPECT_TRUE(rules.empty());
      }
    }
    // What reached the disk, read back from the real files.
    const auto on_disk_ws = permissions::load_permission_store_snapshot(
        permissions::workspace_permissions_file(home.path() / "ws"), RuleSource::Workspace);
    const auto on_disk_user = permissions::load_permission_store_snapshot(
        permissions::user_permissions_file(home.path() / "user"), RuleSource::User);
    // A Session rule expects 0 in both files: it lives in the store's memory and is not saved.
    EXPECT_EQ(on_disk_ws.rules.size(), c.expected_scope == RuleSource::Workspace ? 1u : 0u);
    EXPECT_EQ(on_disk_user.rules.size(), c.expected_scope == RuleSource::User ? 1u : 0u);

    // No async runtime is started in this test, and the event is already in the bus's replay ring
    // when the call returns.
    auto ring = rt.bus.replay_snapshot();
    ASSERT_EQ(ring.size(), 1u) << "announced also when nothing is remembered";
    EXPECT_EQ(ring[0].conversation_id, "conv");
    EXPECT_EQ(ring[0].run_id, "run");
    EXPECT_EQ(std::get<events::event::PermissionResolved>(ring[0].event).tool_call_id, "call");
  }
}

TEST_F(PermissionResolution, WorkspaceDefaultLeavesTheRuleInTheWorkspacePermissionsFile) {
  ask("call", {"workspace:write"}, std::nullopt, RuleSource::Workspace);
  ASSERT_TRUE(session::resolve_permission_request(runtime_, "call", approve(true, std::nullopt)));
  EXPECT_EQ(workspace_file(), workspace() / ".tarvo" / "permissions.json");
  // The raw text is read, not the loader's result, so the check does not depend on saving and
  // loading agreeing with each other.
  const std::string text = read_text(workspace_file());
  EXPECT_NE(text.find("workspace:write"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Write\""), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(user_file()));
}

TEST_F(PermissionResolution, TwoCapturedScopesMakeTwoUserRulesInOrder) {
  ask("call", {"a:one", "b:two"});
  ASSERT_TRUE(session::resolve_permission_request(runtime_, "call", approve(true, RuleSource::User)));
  // Read back from the file, so the order checked is the saved one; one answer gives a rule per
  // captured scope.
  auto on_disk = permissions::load_permission_store_snapshot(user_file(), RuleSource::User);
  ASSERT_EQ(on_disk.rules.size(), 2u);
  EXPECT_EQ(on_disk.rules[0].scope.value, "a:one");
  EXPECT_EQ(on_disk.rules[1].scope.value, "b:two");
}

TEST_F(PermissionResolution, PathScopesGrantWorkingDirsAndGlobsAndBadOnesAreOnlyLogged) {
  const std::string folder = (home_.path() / "data").string();
  struct Case {
    const char* name;
    std::optional<std::string> pending_scope;
    std::optional<std::string> decision_scope;
    Decision decision;
    std::vector<std::filesystem::path> dirs;
    std::vector<permissions::PathAllowRule> allow;
    const char* log_part;
  };
  const Case cases[] = {
      {"Path",
       "path:" + folder,
       std::nullopt,
       approve(true, RuleSource::User),
       {folder},
       {},
       "-> append_working_dir(User, "},
      {"PathWrite",
       "pathwrite:" + folder,
       std::nullopt,
       approve(true, RuleSource::User),
       {},
       {{folder + "/**", PathAccessOp::Write}},
       "op=Write"},
      {"PathDeleteFromTheDecision",
       "path:/elsewhere",
       "pathdelete:" + folder,
       {},
       {},
       {{folder + "/**", PathAccessOp::Delete}},
       "op=Delete"},
      {"ValueKeepsLaterColons",
       "path:C:/x",
       std::nullopt,
       approve(true, RuleSource::User),
       {"C:/x"},
       {},
       "append_working_dir(User, C:/x)"},
      {"Malformed",
       "nocolon",
       std::nullopt,
       approve(true, RuleSource::User),
       {},
       {},
       "[SessionRuntime] malformed path_auth_scope: nocolon"},
      {"KindIsCaseSensitive",
       "PathWrite:" + folder,
       std::nullopt,
       approve(true, RuleSource::User),
       {},
       {},
       "[SessionRuntime] unknown path_auth_scope kind: PathWrite"},
      {"DenyRememberIsNotPersisted",
       "path:" + folder,
       std::nullopt,
       resolution::Deny{"no", std::nullopt, true, RuleSource::User},
       {},
       {},
       "path_auth deny-remember for scope 'path:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::TempDir home;
    session::SessionRuntime rt;
    rt.permission_store = std::make_shared<permissions::PermissionStore>(
        std::nullopt, permissions::user_permissions_file(home.path() / "user"));
    permissions::PendingPermissionRequest request;
    request.tool_call_id = "call";
    request.conversation_id = "conv";
    request.tool_name = "Write";
    // Filled in so that an unwanted fallback would show: with a path scope present, even a
    // malformed one, this scope must not become a rule.
    request.capability_scopes = {"would:be-used-without-a-path-scope"};
    request.path_auth_scope = c.pending_scope;
    auto rx = rt.pending_permissions->insert_pending_permission_request(request);
    ASSERT_TRUE(rx);
    Decision decision = c.decision;
    if (c.decision_scope) decision = approve(true, RuleSource::User, c.decision_scope);
    tarvo::testing::ProcessLog log("app_lib::runtime::session");

    // A malformed or unknown scope does not fail the answer: the call succeeds in those rows too,
    // and the log tells that nothing was granted.
    ASSERT_TRUE(session::resolve_permission_request(rt, "call", decision));

    auto on_disk = permissions::load_permission_store_snapshot(
        permissions::user_permissions_file(home.path() / "user"), RuleSource::User);
    // No row grants more than one entry, so directories and path rules together come to 1, or to 0
    // for the malformed, unknown and denied rows. The store in memory is held to the same number.
    const auto expected_on_disk = c.dirs.empty() && c.allow.empty() ? 0u : 1u;
    EXPECT_EQ(on_disk.additional_working_dirs, c.dirs);
    EXPECT_EQ(on_disk.path_allow_rules, c.allow);
    EXPECT_TRUE(on_disk.rules.empty()) << "a path scope never becomes a capability rule";
    EXPECT_EQ(rt.permission_store->scope_set(RuleSource::User).additional_working_dirs.size() +
                  rt.permission_store->scope_set(RuleSource::User).path_allow_rules.size(),
              expected_on_disk);
    EXPECT_FALSE(log.messages_with(c.log_part).empty()) << c.log_part;
  }
}

TEST_F(PermissionResolution, NoCapturedScopesLogsTheSkipAndPersistsNothing) {
  ask("call", {});
  tarvo::testing::ProcessLog log("app_lib::runtime::session");
  // The answer succeeds though there is nothing to turn into a rule. The user file stays absent
  // because no save takes place.
  ASSERT_TRUE(session::resolve_permission_request(runtime_, "call", approve(true, RuleSource::User)));
  EXPECT_EQ(log.messages_with("Skip persisting").size(), 1u);
  EXPECT_EQ(
      log.messages_with("Skip persisting")[0],
      "[SessionRuntime] Skip persisting permission for 'Write' because no capability scopes were captured");
  EXPECT_FALSE(std::filesystem::exists(user_file()));
}

TEST_F(PermissionResolution, UnknownOrAbandonedQuestionsFailWithoutPersistingOrAnnouncing) {
  auto unknown = session::resolve_permission_request(runtime_, "nope", approve(true, RuleSource::User));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "pending permission request not found: nope");

  ask("call", {"workspace:write"});
  // Destroying the receiver closes the channel, so the delivery fails although the question was
  // still registered.
  receivers_.clear();  // the turn has gone
  auto gone = session::resolve_permission_request(runtime_, "call", approve(true, RuleSource::User));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to deliver permission resolution");

  // The answer asked to be remembered, so these checks show that a failed delivery stops the call
  // before a rule is stored or an event sent.
  EXPECT_TRUE(scope(RuleSource::User).rules.empty());
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  EXPECT_EQ(runtime_.bus.replay_size(), 0u);
}

TEST_F(PermissionResolution, InsideTheRuntimeTheAnnouncementReachesSubscribersOnItsOwnTask) {
  async::Runtime rt(test::checked_runtime_options());
  rt.start();
  auto sink = std::make_shared<testing::EventRecorder>();
  events::subscribe_runtime_events(runtime_.bus, sink);
  ask("call", {"workspace:write"});
  // The lambda's closure lives until the end of the full expression, and block_on waits inside it,
  // so the captured this stays valid for the coroutine.
  auto resolved = async::block_on(rt.executor(), [this]() -> async::Task<Status> {
    co_return session::resolve_permission_request(runtime_, "call", approve(false, std::nullopt));
  }());
  ASSERT_TRUE(resolved);
  // Delivery to the subscriber runs as a separate task, so the event may arrive after the call has
  // returned.
  ASSERT_TRUE(test::wait_until([&] { return sink->all<events::event::PermissionResolved>().size() == 1; }))
      << "PermissionResolved was not delivered";
}

}  // namespace
}  // namespace tarvo::runtime
