/*
 * Checks how the permission store answers questions and keeps its grants, starting with the
 * matching helpers it builds on. Rules live in three scopes: session in memory only, workspace and
 * user each with a file that is rewritten on every change. A query goes through the scopes in a
 * fixed order, and the legacy map is consulted only after the rules. The later tests cover what
 * happens around the flush: duplicates, stores without files, failing writes and several threads.
 * Throughout, the state in memory leads and the file follows it.
 */
#include "runtime/permissions/permission_store.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/permissions/permission_rules.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime::permissions {
namespace {

namespace fs = std::filesystem;
using D = PermissionDecision;
using K = PermissionScopeKind;

// Builds a rule for the tables and tests; Session is only the default source, and rows that place
// a rule in a file scope leave it so.
PermissionRule rule(std::string tool, K kind, std::string value, D decision,
                    RuleSource source = RuleSource::Session) {
  return PermissionRule{std::move(tool), {kind, std::move(value)}, decision, source};
}

class PermissionRules : public ::testing::Test {
 protected:
  // Both files lie in folders that do not exist at the start, so a test that finds them there
  // knows the store created them.
  fs::path ws_file() const { return workspace_permissions_file(dir_.path() / "project"); }
  fs::path user_file() const { return user_permissions_file(dir_.path() / "user"); }
  tarvo::testing::TempDir dir_;
};

TEST_F(PermissionRules, PathGlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"D:/work/**", "D:/work/", true},
      {"D:/work/**", "D:/work/a/b.txt", true},
      {"D:/work/**", "D:/work", false},
      {"D:/work/*.md", "D:/work/a.md", true},
      {"D:/work/*.md", "D:/work/sub/a.md", false},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a/b/x/c", false},
      {"/a/**/c", "/a/b/x/c", true},
      {"/a/**/*.txt", "/a/b/x/y.txt", true},
      {"/a/**/*.txt", "/a/b/x/y.md", false},
      {"/a/?", "/a/b", false},  // "?" is a plain byte
      {"/a/?", "/a/?", true},
      {"/A/**", "/a/x", false},  // case-sensitive
      {"*", "", true},
      {"**", "any/thing", true},
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aX/bc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    // The pattern comes first and the text second; swapped arguments would still compile, as both
    // are strings.
    EXPECT_EQ(path_glob_match(c.pattern, c.text), c.matches);
  }
}

TEST_F(PermissionRules, WorkingDirEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated slashes, a trailing slash and "." segments do not count. "C:\work\a" equals
  // "c:/work/a" because backslashes count as slashes and the drive letter ignores case, yet the
  // rest of the path keeps its case, so /work/A and /work/a differ.
  const Case cases[] = {
      {"/work/a", "/work/a/", true},      {"/work//a", "/work/a", true}, {"/work/./a", "/work/a", true},
      {"C:\\work\\a", "c:/work/a", true}, {"/work/A", "/work/a", false}, {"/work/a", "/work/ab", false},
      {"/work/a", "work/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_working_dir(c.a, c.b), c.same);
  }
}

TEST_F(PermissionRules, AddRuleReplacesInPlaceAndSetsLegacy) {
  PermissionRuleSet set;
  add_permission_rule(set, rule("Write", K::Scope, "workspace:write", D::Allow));
  add_permission_rule(set, rule("Read", K::PathGlob, "/a/**", D::Allow));
  // Same tool and same scope as the first rule, so it takes over that rule's place at index 0 with
  // its new decision and source, instead of being appended as a third.
  add_permission_rule(set, rule("Write", K::Scope, "workspace:write", D::Deny, RuleSource::User));
  ASSERT_EQ(set.rules.size(), 2u);
  EXPECT_EQ(set.rules[0], rule("Write", K::Scope, "workspace:write", D::Deny, RuleSource::User));
  // The replaced decision shows in the legacy map too, and the path glob rule for Read has left no
  // entry there.
  EXPECT_EQ(set.legacy, (std::map<std::string, D>{{"Write:workspace:write", D::Deny}}))
      << "only scope rules set the legacy map";
}

// The query order, as a table of (scope, rule) contents and the answer for one question.
TEST_F(PermissionRules, QueryOrder) {
  // The scope here decides where the rule is placed, not the source inside the rule, which the
  // rows leave at Session; snapshot_of sets it for the file scopes.
  struct Placed {
    RuleSource scope;
    PermissionRule rule;
  };
  struct Legacy {
    RuleSource scope;
    std::string key;
    D decision;
  };
  struct Case {
    const char* name;
    std::vector<Placed> rules;
    std::vector<Legacy> legacy;  // legacy-only entries (no rule behind them)
    // Selects the query to run. The command query takes no tool name, so those rows leave tool
    // empty.
    std::string kind;            // scope, path, command
    std::string tool;
    std::string subject;
    std::optional<D> answer;
  };
  const Case cases[] = {
      {"session asked before user",
       {{RuleSource::User, rule("Write", K::Scope, "workspace:write", D::Allow)},
        {RuleSource::Session, rule("Write", K::Scope, "workspace:write", D::Deny)}},
       {},
       "scope",
       "Write",
       "workspace:write",
       D::Deny},
      {"workspace asked before user",
       {{RuleSource::User, rule("Write", K::Scope, "network", D::Deny)},
        {RuleSource::Workspace, rule("Write", K::Scope, "network", D::AlwaysAllow)}},
       {},
       "scope",
       "Write",
       "network",
       D::AlwaysAllow},
      {"legacy only when no scope has a rule",
       {{RuleSource::User, rule("T", K::Scope, "mcp", D::Allow)}},
       {{RuleSource::Workspace, "T:mcp", D::Deny}},
       "scope",
       "T",
       "mcp",
       D::Allow},
      {"legacy decides without rules",
       {},
       {{RuleSource::Workspace, "T:mcp", D::AlwaysAllow}},
       "scope",
       "T",
       "mcp",
       D::AlwaysAllow},
      {"names compare exactly",
       {{RuleSource::Session, rule("write", K::Scope, "workspace:write", D::Deny)}},
       {},
       "scope",
       "Write",
       "workspace:write",
       std::nullopt},
      {"first matching glob in list order",
       {{RuleSource::User, rule("Read", K::PathGlob, "/a/*.txt", D::Deny)},
        {RuleSource::User, rule("Read", K::PathGlob, "/a/**", D::Allow)}},
       {},
       "path",
       "Read",
       "/a/x.txt",
       D::Deny},
      {"glob of another tool",
       {{RuleSource::User, rule("Write", K::PathGlob, "/a/**", D::Deny)}},
       {},
       "path",
       "Read",
       "/a/x.txt",
       std::nullopt},
      {"globs ignore the legacy map",
       {},
       {{RuleSource::User, "Read:/a/x.txt", D::Deny}},
       "path",
       "Read",
       "/a/x.txt",
       std::nullopt},
      {"command pattern inside a longer line",
       {{RuleSource::Workspace, rule("PowerShell", K::CommandPattern, "git push", D::Deny)}},
       {},
       "command",
       "",
       "cd repo; git push origin main",
       D::Deny},
      {"command patterns of other tools are ignored",
       {{RuleSource::Session, rule("Bash", K::CommandPattern, "rm", D::Deny)}},
       {},
       "command",
       "",
       "rm -rf x",
       std::nullopt},
      {"an empty pattern occurs everywhere",
       {{RuleSource::User, rule("PowerShell", K::CommandPattern, "", D::Allow)}},
       {},
       "command",
       "",
       "anything",
       D::Allow},
      {"command match is case-sensitive",
       {{RuleSource::User, rule("PowerShell", K::CommandPattern, "Remove-Item", D::Deny)}},
       {},
       "command",
       "",
       "remove-item x",
       std::nullopt},
  };
  tarvo::testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, so no rule, file or digest of an earlier row can influence the
    // answer.
    const fs::path base = dir.path() / std::to_string(n++);
    const fs::path ws = base / "ws.json", user = base / "user.json", digests = base / "digests.json";
    // The file scopes are written as files (a legacy entry without a rule comes only from a file); the
    // workspace file gets its digest so its allow content counts.
    PermissionRuleSet wset, uset;
    for (const auto& p : c.rules) {
      if (p.scope == RuleSource::Workspace) wset.rules.push_back(p.rule);
      if (p.scope == RuleSource::User) uset.rules.push_back(p.rule);
    }
    // Every legacy entry that is not for User lands in the workspace set, so rows may use only
    // these two scopes here.
    for (const auto& l : c.legacy) (l.scope == RuleSource::User ? uset : wset).legacy[l.key] = l.decision;
    auto ws_text = render_permission_store_snapshot(snapshot_of(wset, RuleSource::Workspace));
    auto user_text = render_permission_store_snapshot(snapshot_of(uset, RuleSource::User));
    ASSERT_TRUE(ws_text && user_text);
    tarvo::testing::write_text_file(ws, *ws_text);
    tarvo::testing::write_text_file(user, *user_text);
    // The digest must be recorded before the store opens the file, and from the same text that was
    // written. Otherwise the workspace rows expecting AlwaysAllow would find their grants dropped.
    ASSERT_TRUE(record_permission_digest(digests, ws, *ws_text));

    PermissionStore store(ws, user, digests);
    ASSERT_EQ(store.workspace_file_trust(), WorkspaceFileTrust::Trusted);
    // The session scope has no file, so its rules are added to the running store.
    for (const auto& p : c.rules)
      if (p.scope == RuleSource::Session) store.add_rule(RuleSource::Session, p.rule);
    std::optional<D> got;
    // A kind other than these three words leaves got empty, so a new row has to use one of them.
    if (c.kind == "scope") got = store.query_scope_decision(c.tool, c.subject);
    if (c.kind == "path") got = store.query_path_glob_decision(c.tool, c.subject);
    if (c.kind == "command") got = store.query_command_decision(c.subject);
    EXPECT_EQ(got, c.answer);
  }
}

TEST_F(PermissionRules, AppendsSkipDuplicatesButStillFlush) {
  PermissionStore store(ws_file(), user_file());
  ASSERT_TRUE(store.append_path_allow_rule(RuleSource::User, "/a/**", PathAccessOp::Write));
  ASSERT_TRUE(fs::exists(user_file())) << "the first write creates the file";
  // Removing the file makes the next flush visible: if it is there again after a repeated append,
  // the store has written it.
  fs::remove(user_file());
  ASSERT_TRUE(store.append_path_allow_rule(RuleSource::User, "/a/**", PathAccessOp::Write));
  EXPECT_TRUE(fs::exists(user_file())) << "an append that adds nothing still writes the file";
  // The operation is part of a path rule's identity, so the same pattern with Delete is a second
  // entry.
  ASSERT_TRUE(store.append_path_allow_rule(RuleSource::User, "/a/**", PathAccessOp::Delete));
  EXPECT_EQ(store.scope_set(RuleSource::User).path_allow_rules,
            (std::vector<PathAllowRule>{{"/a/**", PathAccessOp::Write}, {"/a/**", PathAccessOp::Delete}}));

  ASSERT_TRUE(store.append_working_dir(RuleSource::Workspace, "/w/x"));
  // Another spelling of the same directory; the first spelling, /w/x, is the one that stays.
  ASSERT_TRUE(store.append_working_dir(RuleSource::Workspace, "/w//x/"));
  EXPECT_EQ(store.scope_set(RuleSource::Workspace).additional_working_dirs, std::vector<fs::path>{"/w/x"});
  EXPECT_TRUE(fs::exists(ws_file())) << "the workspace's .tarvo folder is created";

  // Without a file path there is nothing to flush: the append succeeds and the grant is held in
  // memory only.
  PermissionStore no_files(std::nullopt, std::nullopt);
  EXPECT_TRUE(no_files.append_working_dir(RuleSource::Workspace, "/w/x"));
  EXPECT_EQ(no_files.scope_set(RuleSource::Workspace).additional_working_dirs.size(), 1u);
}

TEST_F(PermissionRules, SnapshotOfPathPermissions) {
  PermissionStore store(ws_file(), user_file());
  ASSERT_TRUE(store.append_working_dir(RuleSource::User, "/shared"));
  ASSERT_TRUE(store.append_working_dir(RuleSource::User, "/user-only"));
  ASSERT_TRUE(store.append_working_dir(RuleSource::Session, "/shared/"));
  ASSERT_TRUE(store.append_path_allow_rule(RuleSource::User, "/u/**", PathAccessOp::Read));
  ASSERT_TRUE(store.append_path_allow_rule(RuleSource::Workspace, "/w/**", PathAccessOp::Write));
  ASSERT_TRUE(store.append_path_allow_rule(RuleSource::Session, "/s/**", PathAccessOp::Delete));
  // Merges the three scopes into one view, starting with the session.
  const PathGrantSnapshot snap = store.snapshot_path_permissions();
  // /shared was granted by both user and session and appears once, with false because the session
  // has it. /user-only comes only from a file scope and gets true.
  EXPECT_EQ(snap.working_dirs, (std::vector<WorkingDirGrant>{{"/shared", false}, {"/user-only", true}}));
  // The grants were added in the order user, workspace, session but come out as session,
  // workspace, user.
  EXPECT_EQ(snap.grants, (std::vector<PathGrant>{{"/s/**", false, PathAccessOp::Delete},
                                                 {"/w/**", true, PathAccessOp::Write},
                                                 {"/u/**", true, PathAccessOp::Read}}));
}

// A folder where the file's temporary should go makes every flush of that scope fail.
TEST_F(PermissionRules, FailedFlushKeepsTheGrantInMemory) {
  // This also creates the parent folder, so the blocked temporary is the only thing in the way of
  // the write.
  fs::create_directories(fs::path(user_file()) += ".tmp");
  fs::create_directories(fs::path(ws_file()) += ".tmp");
  PermissionStore store(ws_file(), user_file());
  // Must exist before the rules are added, since their warnings are logged during add_rule.
  tarvo::testing::ProcessLog log("app_lib::runtime::store::permission_store");
  store.add_rule(RuleSource::User, rule("Write", K::Scope, "workspace:write", D::Allow));
  store.add_rule(RuleSource::Workspace, rule("Read", K::Scope, "network", D::Deny));
  // Both rules answer although neither reached the disk: the set in memory is changed first and is
  // not rolled back when the flush fails.
  EXPECT_EQ(store.query_scope_decision("Write", "workspace:write"), D::Allow);
  EXPECT_EQ(store.query_scope_decision("Read", "network"), D::Deny);
  // Collected before the append below, whose flush fails as well and could add a warning to the
  // count.
  const auto user_warnings =
      log.messages_with("[PermissionStore] Failed to flush user permission snapshot: ");
  const auto ws_warnings =
      log.messages_with("[PermissionStore] Failed to flush workspace permission snapshot: ");
  EXPECT_EQ(user_warnings.size(), 1u);
  EXPECT_EQ(ws_warnings.size(), 1u);
  EXPECT_FALSE(store.append_working_dir(RuleSource::User, "/x")) << "appends return the flush's error";
  // The caller receives an error, yet the directory is in the set, just as with add_rule.
  EXPECT_EQ(store.scope_set(RuleSource::User).additional_working_dirs, std::vector<fs::path>{"/x"});
  EXPECT_FALSE(fs::exists(user_file()));
}

// Flushes of one file are serialised and each copies the set inside: the file ends with every rule.
TEST_F(PermissionRules, ConcurrentFlushesLeaveTheNewestState) {
  PermissionStore store(std::nullopt, user_file());
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while threads
    // run; the store is shared by reference on purpose.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i)
        store.add_rule(RuleSource::User,
                       rule("T" + std::to_string(t), K::Scope, "k" + std::to_string(i), D::Allow));
    });
  }
  // All threads must have finished before the file and the set are compared, or a late flush could
  // fall between the two reads.
  for (auto& th : threads) th.join();
  const PermissionRuleSet on_disk = load_permission_store_snapshot(user_file(), RuleSource::User);
  // 8 threads with 10 rules each, all with distinct tool and scope pairs, so none replaces another
  // and 80 must be on disk. A flush that wrote an older copy last would leave fewer.
  EXPECT_EQ(on_disk.rules.size(), static_cast<std::size_t>(kThreads * kEach));
  // Also compares the order of the rules and the legacy map, not only their number.
  EXPECT_EQ(on_disk, store.scope_set(RuleSource::User));
}

}  // namespace
}  // namespace tarvo::runtime::permissions
