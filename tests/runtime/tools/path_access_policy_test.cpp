/*
 * Checks the path policy on real folders, from canonicalising a path up to the answer a file tool
 * gets before it runs. The fixture makes sibling folders under one canonical base, and context()
 * turns them into a permission context that a case may alter before asking for a decision.
 * Decisions are compared by kind and by exact text, so both the wording and the order of the
 * policy's steps are pinned. The closing test runs the policy_check program as a child process,
 * with HOME and TMPDIR pointed at the fixture's folders.
 */
#include "runtime/tools/path_access_policy.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/tool_context.h"
#include "support/child_process.h"
#include "support/permission_printers.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools {
namespace {

namespace fs = std::filesystem;
using permissions::PermissionDecision;
using permissions::PermissionRule;
using permissions::PermissionScopeKind;
using permissions::PermissionStore;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;
using Kind = PathAccessDecision::Kind;
using Op = permissions::PathAccessOp;
using Mode = run::PermissionMode;

// Dereferences the result at once, so p must be a path that final_path can resolve. The expected
// texts are built from canonical paths because a decision names the resolved target, not the
// spelling it was given.
fs::path canon(const fs::path& p) { return *platform::final_path(p); }

// A workspace, an additional directory, a folder outside both, a temporary directory of its own (in place
// of the system's, which holds the others) and the test's HOME as the read root, as the turn's context
// builder makes it.
class PathPolicy : public tarvo::testing::FreshHomeTest {
 protected:
  // The four folders are siblings, so none of them is inside another and a path in one can match
  // only the root made from that folder. base_ itself belongs to no root, which is why base_/f.txt
  // counts as unauthorised in the cases below.
  PathPolicy()
      : base_(canon(dir_.path())),
        ws_(base_ / "ws"),
        extra_(base_ / "extra"),
        outside_(base_ / "outside"),
        tmp_(base_ / "tmp") {
    for (const auto& d : {ws_, extra_, outside_, tmp_}) fs::create_directories(d);
    home_ = canon(home());
  }

  // Builds a new value on each call, so a rule that one case adds to its context cannot reach the
  // next case.
  PathPermissionContext context(Mode mode = Mode::Default) const {
    PathPermissionContext c;
    c.read_roots = {PathRoot{home_, false}};
    c.workspace_root = PathRoot{ws_, false};
    c.additional_dirs = {PathRoot{extra_, true}};
    c.mode = mode;
    c.temporary_dirs = {{tmp_}};
    return c;
  }

  // Members are initialised in the order of declaration, not in the order of the initialiser list.
  // dir_ must therefore stay before base_, and base_ before the four folders derived from it.
  TempDir dir_;
  fs::path base_, ws_, extra_, outside_, tmp_, home_;
};

// The longest existing part of the path is resolved through links, and the missing rest is put
// back with "." and ".." folded away. For ws/link/new/f.txt the existing part is ws/link, which
// resolves to outside, so the result is outside/new/f.txt.
TEST_F(PathPolicy, CanonicalizeNearestExisting) {
  write_text_file(ws_ / "file.txt", "x");
  fs::create_directory_symlink(outside_, ws_ / "link");
  // A case with an expected path must succeed and leaves error empty; a case without one must fail
  // with exactly the error text.
  struct Case {
    fs::path input;
    std::optional<fs::path> expected;  // none: fails
    std::string error = {};
  };
  // In ws/missing/../../f.txt the first ".." cancels "missing" and the second cancels "ws", which
  // gives base/f.txt. A child of a regular file is an error rather than a missing tail, since no
  // folder could ever be made there.
  const std::vector<Case> cases = {
      {ws_ / "file.txt", ws_ / "file.txt"},
      {ws_ / "new1" / "new2" / "f.txt", ws_ / "new1" / "new2" / "f.txt"},
      {ws_ / "link" / "new" / "f.txt", outside_ / "new" / "f.txt"},
      {ws_ / "missing" / "." / "f.txt", ws_ / "missing" / "f.txt"},
      {ws_ / "missing" / ".." / ".." / "f.txt", base_ / "f.txt"},
      {ws_ / "missing" / ".." / "f.txt", ws_ / "f.txt"},
      {ws_ / "file.txt" / "child", std::nullopt, "Not a directory (os error 20)"},
      {"no-such-relative-name-xyz", std::nullopt, "no existing ancestor"},
  };
  for (const auto& c : cases) {
    auto got = canonicalize_nearest_existing(c.input);
    if (c.expected) {
      // Stops the test here on failure, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
  // The message is the function's own wording, so the system code is checked separately: a caller
  // can still recognise the failure as ENOENT. A bare relative name is not completed from the
  // current directory.
  EXPECT_EQ(canonicalize_nearest_existing("no-such-relative-name-xyz").error().os_code(), ENOENT);
}

// A folder counts as inside itself, and a trailing slash on the root makes no difference. /a/work2
// begins with the characters of /a/work but differs in its second component, so a plain string
// prefix test would wrongly accept it. The relation runs one way: a parent is not inside its
// child.
TEST_F(PathPolicy, InsideIsAComponentPrefix) {
  EXPECT_TRUE(path_is_inside("/a/work", "/a/work"));
  EXPECT_TRUE(path_is_inside("/a/work/x", "/a/work/"));
  EXPECT_FALSE(path_is_inside("/a/work2", "/a/work"));
  EXPECT_FALSE(path_is_inside("/a", "/a/work"));
}

// Names are compared without regard to case, and a backslash separates components on this platform
// too. A sensitive folder marks itself and what lies below it. ".env" has to begin the file name,
// so .env.production matches and my.env does not. A file called just ".pem" has no extension in
// the filesystem library's sense, so the extension rule does not take it.
TEST_F(PathPolicy, SensitivePaths) {
  const std::vector<std::pair<fs::path, bool>> cases = {
      {"/h/.ssh/id_rsa", true},         {"/h/.ssh", true},
      {"/h/.SSH/config", true},         {"/h/.config/gcloud/x.json", true},
      {"/h/AppData/Roaming/Microsoft/Credentials/a", true},
      {"C:\\Users\\u\\.aws\\credentials", true},
      {"/p/.env", true},                {"/p/.env.production", true},
      {"/p/.ENV.local", true},          {"/p/my.env", false},
      {"/p/cert.PEM", true},            {"/p/a.kdbx", true},
      {"/p/.pem", false},               {"/p/readme.md", false},
      {"/p/credentials", true},         {"/p/NTUSER.DAT", true},
      {"/", false},                     {"/p/sshfile", false},
  };
  // The comparison runs in both directions, so a pattern that grows too wide fails here as surely
  // as one that misses a name.
  for (const auto& [path, sensitive] : cases) EXPECT_EQ(is_sensitive_path(path), sensitive) << path;
}

// One table covers the whole decision. Each row gives a path, an access and a mode, and may change
// the context; the answer must match in kind and in text. Rows that differ only in mode or access
// show which step decided.
TEST_F(PathPolicy, EveryStepWithItsText) {
  write_text_file(ws_ / ".env", "S=1");
  write_text_file(home_ / ".ssh" / "id_rsa", "key");
  write_text_file(home_ / "doc.txt", "d");
  // "ws2" starts with the text of "ws", so it would pass for the workspace if roots were compared
  // as strings.
  fs::create_directories(base_ / "ws2");
  // The two links cross the workspace border in opposite directions. Writing through out-link has
  // to ask, since the target is outside, and writing through ws-link is allowed, since the target
  // is in the workspace.
  fs::create_directory_symlink(outside_, ws_ / "out-link");
  fs::create_directory_symlink(ws_, outside_ / "ws-link");
  const std::string unauthorised = "该路径未授权，需要用户确认：路径=";

  // An empty text is an expectation too: an allowed path must come back with an empty reason.
  // tweak is left empty by rows that use the plain context.
  struct Case {
    const char* name;
    fs::path path;
    Op access;
    Mode mode;
    Kind kind;
    std::string text = {};
    std::function<void(PathPermissionContext&)> tweak = {};
  };
  // The returned function runs after this call has ended, so pattern and op are captured by copy.
  // An op of nullopt makes the rule hold for any access, while Op::Write leaves reads to the later
  // steps.
  auto deny_rule = [](std::string pattern, std::optional<Op> op) {
    return [pattern, op](PathPermissionContext& c) {
      c.deny_rules.push_back(permissions::PathGrant{pattern, false, op});
    };
  };
  // Counterpart of deny_rule for the allow list. The two lists are consulted at different points:
  // deny rules come first, allow rules only matter once a root or the mode would otherwise ask or
  // refuse.
  auto allow_rule = [](std::string pattern, std::optional<Op> op) {
    return [pattern, op](PathPermissionContext& c) {
      c.allow_rules.push_back(permissions::PathGrant{pattern, true, op});
    };
  };
  const std::string o = outside_.string();
  // The first step that answers wins, so the position of a step matters as much as its condition.
  // Writing in the additional directory under dontAsk still asks, because that step comes before
  // the one that refuses unauthorised paths in that mode. In the same way a write in the workspace
  // is allowed in plan mode, and a deny rule beats fullAccess.
  const std::vector<Case> cases = {
      // In the order the policy decides. Deny rules, over fullAccess; by access; backslashes as "/"; an
      // unparsable pattern matches nothing.
      {"deny rule", outside_ / "a.txt", Op::Write, Mode::FullAccess, Kind::Deny,
       "拒绝规则命中：模式=" + o + "/**，路径=" + o + "/a.txt", deny_rule(o + "/**", Op::Write)},
      {"deny rule for write, read", outside_ / "a.txt", Op::Read, Mode::Default, Kind::Ask,
       unauthorised + o + "/a.txt", deny_rule(o + "/**", Op::Write)},
      {"deny rule for any access", ws_ / "a.txt", Op::Read, Mode::Default, Kind::Deny,
       "拒绝规则命中：模式=" + ws_.string() + "/*，路径=" + ws_.string() + "/a.txt",
       deny_rule(ws_.string() + "/*", std::nullopt)},
      {"deny rule with backslashes", ws_ / "a.txt", Op::Read, Mode::Default, Kind::Deny,
       "拒绝规则命中：模式=" + ws_.string() + "\\*，路径=" + ws_.string() + "/a.txt",
       deny_rule(ws_.string() + "\\*", std::nullopt)},
      {"unparsable deny rule", ws_ / "a.txt", Op::Read, Mode::Default, Kind::Allow, {},
       deny_rule(ws_.string() + "/[a", std::nullopt)},
      // Deletion refusals, fullAccess included.
      {"delete root", "/", Op::Delete, Mode::FullAccess, Kind::Deny, "禁止删除文件系统根目录：路径=/"},
      {"delete home", home_, Op::Delete, Mode::FullAccess, Kind::Deny, "禁止删除用户主目录：路径=" + home_.string()},
      {"delete in home", home_ / "doc.txt", Op::Delete, Mode::FullAccess, Kind::Allow},
      {"delete protected", "/etc/hostname", Op::Delete, Mode::FullAccess, Kind::Deny,
       "禁止删除系统或高风险目录：路径=/etc/hostname，命中=/etc"},
      {"delete protected itself", "/usr/share", Op::Delete, Mode::FullAccess, Kind::Deny,
       "禁止删除系统或高风险目录：路径=/usr/share，命中=/usr/share"},
      {"no separator after the entry", "/usr/sharez/x", Op::Delete, Mode::Default, Kind::Ask,
       unauthorised + "/usr/sharez/x"},
      // A Windows text is compared in its comparison form (lower case, "/"), here as well.
      {"windows folder text", "C:\\Windows\\Temp\\x", Op::Delete, Mode::FullAccess, Kind::Deny,
       "禁止删除系统或高风险目录：路径=C:\\Windows\\Temp\\x，命中=c:/windows"},
      {"windows folder with a longer name", "C:\\Windowsold\\x", Op::Delete, Mode::Default, Kind::Ask,
       unauthorised + "C:\\Windowsold\\x"},
      // The workspace.
      {"delete in workspace", ws_ / "a.txt", Op::Delete, Mode::AcceptEdits, Kind::Ask,
       "需要确认：删除已授权工作区内的文件，路径=" + ws_.string() + "/a.txt"},
      {"delete in workspace, fullAccess", ws_ / "a.txt", Op::Delete, Mode::FullAccess, Kind::Allow},
      {"write in workspace in plan mode", ws_ / "a.txt", Op::Write, Mode::Plan, Kind::Allow},
      {"sensitive file in workspace", ws_ / ".env", Op::Write, Mode::Default, Kind::Allow},
      {"two missing folders deep", ws_ / "n1" / "n2" / "f.txt", Op::Write, Mode::Default, Kind::Allow},
      {"missing folder and two ..", ws_ / "n1" / ".." / ".." / "f.txt", Op::Write, Mode::Default, Kind::Ask,
       unauthorised + base_.string() + "/f.txt"},
      {"sibling with a longer name", base_ / "ws2" / "f.txt", Op::Read, Mode::Default, Kind::Ask,
       unauthorised + base_.string() + "/ws2/f.txt"},
      {"link out of the workspace", ws_ / "out-link" / "f.txt", Op::Write, Mode::Default, Kind::Ask,
       unauthorised + o + "/f.txt"},
      {"link into the workspace", outside_ / "ws-link" / "f.txt", Op::Write, Mode::Default, Kind::Allow},
      // Additional directories.
      {"read in additional", extra_ / "a.txt", Op::Read, Mode::Plan, Kind::Allow},
      {"sensitive read in additional", extra_ / "id.pem", Op::Read, Mode::Default, Kind::Allow},
      {"write in additional", extra_ / "a.txt", Op::Write, Mode::Default, Kind::Ask,
       "需要确认：在已授权目录内写入文件，路径=" + extra_.string() + "/a.txt"},
      {"write in additional, dontAsk", extra_ / "a.txt", Op::Write, Mode::DontAsk, Kind::Ask,
       "需要确认：在已授权目录内写入文件，路径=" + extra_.string() + "/a.txt"},
      {"write in additional, acceptEdits", extra_ / "a.txt", Op::Write, Mode::AcceptEdits, Kind::Allow},
      {"write in additional, write rule", extra_ / "a.txt", Op::Write, Mode::Default, Kind::Allow, {},
       allow_rule(extra_.string() + "/**", Op::Write)},
      {"write in additional, read rule", extra_ / "a.txt", Op::Write, Mode::Default, Kind::Ask,
       "需要确认：在已授权目录内写入文件，路径=" + extra_.string() + "/a.txt", allow_rule(extra_.string() + "/**", Op::Read)},
      {"delete in additional", extra_ / "a.txt", Op::Delete, Mode::AcceptEdits, Kind::Ask,
       "需要确认：删除已授权目录内的文件，路径=" + extra_.string() + "/a.txt"},
      {"delete in additional, fullAccess", extra_ / "a.txt", Op::Delete, Mode::FullAccess, Kind::Allow},
      // User folders.
      {"sensitive read in home", home_ / ".ssh" / "id_rsa", Op::Read, Mode::Default, Kind::Ask,
       "需要确认：读取用户目录中的敏感路径，路径=" + home_.string() + "/.ssh/id_rsa"},
      {"read in home", home_ / "doc.txt", Op::Read, Mode::Plan, Kind::Allow},
      {"write in home", home_ / "doc.txt", Op::Write, Mode::Default, Kind::Ask,
       unauthorised + home_.string() + "/doc.txt"},
      // Temporary directories.
      {"delete in temp", tmp_ / "a.txt", Op::Delete, Mode::Default, Kind::Ask,
       "需要确认：删除系统临时目录内的文件，路径=" + tmp_.string() + "/a.txt"},
      {"delete in temp, fullAccess", tmp_ / "a.txt", Op::Delete, Mode::FullAccess, Kind::Allow},
      {"sensitive write in temp", tmp_ / "k.pem", Op::Write, Mode::Default, Kind::Ask,
       "需要确认：访问临时目录中的敏感路径，路径=" + tmp_.string() + "/k.pem"},
      {"write in temp", tmp_ / "a.txt", Op::Write, Mode::Plan, Kind::Allow},
      // Unauthorised paths.
      {"plan", outside_ / "a.txt", Op::Read, Mode::Plan, Kind::Deny, "Plan 模式禁止访问未授权路径：路径=" + o + "/a.txt"},
      {"dontAsk", outside_ / "a.txt", Op::Read, Mode::DontAsk, Kind::Deny,
       "DontAsk 模式禁止访问未授权路径：路径=" + o + "/a.txt"},
      {"default", outside_ / "a.txt", Op::Read, Mode::Default, Kind::Ask, unauthorised + o + "/a.txt"},
      {"acceptEdits", outside_ / "a.txt", Op::Write, Mode::AcceptEdits, Kind::Ask, unauthorised + o + "/a.txt"},
      {"fullAccess", outside_ / "a.txt", Op::Delete, Mode::FullAccess, Kind::Allow},
      {"allow rule for any access", outside_ / "a.txt", Op::Delete, Mode::Plan, Kind::Allow, {},
       allow_rule(o + "/{a,b}.txt", std::nullopt)},
      {"allow rule for another access", outside_ / "a.txt", Op::Read, Mode::Plan, Kind::Deny,
       "Plan 模式禁止访问未授权路径：路径=" + o + "/a.txt", allow_rule(o + "/**", Op::Write)},
  };
  for (const auto& c : cases) {
    auto ctx = context(c.mode);
    // An empty std::function converts to false, and calling it would throw.
    if (c.tweak) c.tweak(ctx);
    const auto decision = check_path_access(c.path, c.access, ctx);
    // The reason goes into the failure message because it names the step that answered, which the
    // kind alone does not.
    EXPECT_EQ(decision.kind, c.kind) << c.name << ": " << decision.reason;
    // Compared for allowed paths as well, so a reason left over from an earlier step would be
    // noticed.
    EXPECT_EQ(decision.reason, c.text) << c.name;
  }
}

// Builds a one-key input. The key is a parameter because tools give their path as either
// "file_path" or "path".
nlohmann::json input_with(const char* key, std::string value) { return nlohmann::json{{key, std::move(value)}}; }

// An empty answer means that the check has no objection, which covers allowed paths as well as
// inputs without a usable path. A refusal or a question comes back as a value holding its text and
// its reason or scope.
TEST_F(PathPolicy, FileToolPreCheckAnswers) {
  auto capability = std::make_shared<CapabilityContext>();
  capability->primary_root = ws_;
  capability->path_permissions = context();
  capability->path_permissions.workspace_root.reset();  // taken from the effective root
  // This folder exists, so a question about it is scoped to the folder itself. For the missing
  // file outside/n.txt the scope is its parent folder instead.
  fs::create_directories(outside_ / "dir");

  // expected is a whole PermissionCheck, so a question with the right text but the wrong scope
  // fails the case.
  struct Case {
    const char* name;
    nlohmann::json input;
    Op access;
    PermissionCheck expected;
  };
  // Scopes differ by situation: a write in an additional directory gets a "pathwrite:" prefix, an
  // unauthorised path gets "path:".
  auto ask = [](std::string text, std::string scope) { return PermissionCheck(path_permission_ask(text, scope)); };
  const std::string unauthorised = "该路径未授权，需要用户确认：路径=";
  // "file_path" is looked at before "path" and settles the matter even when it is not a string:
  // with file_path 3 and path "a.txt" there is no answer at all. In a/../../b the first ".."
  // undoes "a" and the second leaves the workspace, so a check of the leading component alone
  // would miss it.
  const std::vector<Case> cases = {
      {"not an object", nlohmann::json::array({"a"}), Op::Read, std::nullopt},
      {"no path", nlohmann::json{{"pattern", "x"}}, Op::Read, std::nullopt},
      {"path not a string", nlohmann::json{{"file_path", 3}, {"path", "a.txt"}}, Op::Read, std::nullopt},
      {"allowed in the workspace", input_with("path", "sub/a.txt"), Op::Write, std::nullopt},
      {"relative escape", input_with("file_path", "..\\secret.txt"), Op::Read,
       PermissionDeny{"Relative path must stay inside workspace: ..\\secret.txt", PermissionReason::capability()}},
      {"relative escape in the middle", input_with("file_path", "a/../../b"), Op::Read,
       PermissionDeny{"Relative path must stay inside workspace: a/../../b", PermissionReason::capability()}},
      {"write in additional", input_with("file_path", (extra_ / "sub" / "n.txt").string()), Op::Write,
       ask("需要确认：在已授权目录内写入文件，路径=" + extra_.string() + "/sub/n.txt",
           "pathwrite:" + extra_.string() + "/sub")},
      {"write outside", input_with("file_path", (outside_ / "n.txt").string()), Op::Write,
       ask(unauthorised + outside_.string() + "/n.txt", "path:" + outside_.string())},
      {"read of a folder outside", input_with("path", (outside_ / "dir").string()), Op::Read,
       ask(unauthorised + outside_.string() + "/dir", "path:" + outside_.string() + "/dir")},
      {"file_path before path", nlohmann::json{{"file_path", (outside_ / "n.txt").string()}, {"path", "a.txt"}},
       Op::Read, ask(unauthorised + outside_.string() + "/n.txt", "path:" + outside_.string())},
  };
  for (const auto& c : cases) {
    // The label is the same in all rows because no rule store is passed, so there is no stored
    // rule for it to select.
    auto got = check_file_tool_path_permission(c.input, capability.get(), nullptr, c.access, "Write");
    EXPECT_EQ(got, c.expected) << c.name << ": " << (got ? permission_result_text(*got) : "none");
  }
  // Without a capability context there is no root to judge against, and the check gives no answer.
  EXPECT_EQ(check_file_tool_path_permission(input_with("path", "a.txt"), nullptr, nullptr, Op::Read, "Write"),
            std::nullopt);
  // The override root wins over the primary one.
  auto moved = std::make_shared<CapabilityContext>(*capability);
  // n.txt now resolves below outside_, and that folder also becomes the workspace root because the
  // context has none of its own. With ws_ still in force as the workspace, the same write would
  // have to ask.
  moved->override_root = outside_;
  EXPECT_EQ(check_file_tool_path_permission(input_with("path", "n.txt"), moved.get(), nullptr, Op::Write, "Write"),
            std::nullopt);
  // The escape is answered before the file system is looked at: the root need not exist.
  auto gone = std::make_shared<CapabilityContext>();
  gone->primary_root = base_ / "never" / "made";
  auto escape = check_file_tool_path_permission(input_with("path", "../x"), gone.get(), nullptr, Op::Read, "Edit");
  // The text below is read through the optional, so an absent answer has to end the test first.
  ASSERT_TRUE(escape);
  EXPECT_EQ(permission_result_text(*escape), "denied: Relative path must stay inside workspace: ../x");
}

// A stored rule applies only to the action label it was saved under. The target lies outside the
// workspace, so without a matching rule the outcome is a question, which makes the effect of the
// rule visible.
TEST_F(PathPolicy, StoredPathGlobRulesForEveryLabel) {
  auto capability = std::make_shared<CapabilityContext>();
  capability->primary_root = ws_;
  capability->path_permissions = context();
  const std::string target = (outside_ / "s.txt").string();
  // The store is made anew for each label, so a rule saved under an earlier label cannot produce
  // the denial.
  for (const char* label : {"read_workspace_file", "search_files", "grep_content", "Edit", "Write", "ImageTask"}) {
    PermissionStore store(std::nullopt, std::nullopt);
    store.add_rule(permissions::RuleSource::Session,
                   PermissionRule{label,
                                  {PermissionScopeKind::PathGlob, outside_.string() + "/**"},
                                  PermissionDecision::Deny,
                                  permissions::RuleSource::Session});
    // The access is a read, yet the expected denial says "Write to": this text is the same for
    // each access and label.
    auto got = check_file_tool_path_permission(input_with("file_path", target), capability.get(), &store, Op::Read,
                                               label);
    EXPECT_EQ(got, PermissionCheck(PermissionDeny{"Write to '" + target + "' is blocked by stored PathGlob policy.",
                                                  PermissionReason::stored_policy()}))
        << label;
    // Another label's rule does not apply.
    auto other = check_file_tool_path_permission(input_with("file_path", target), capability.get(), &store,
                                                 Op::Read, "Other");
    // Falling back to the ordinary question shows that the rule was skipped. An allowance would
    // mean that a rule for one label had loosened another.
    ASSERT_TRUE(other) << label;
    EXPECT_TRUE(std::holds_alternative<PermissionAsk>(*other)) << label;
  }
  // A matching AlwaysAllow rule yields an explicit PermissionAllow with the stored policy as its
  // reason, not the empty answer that a path in the workspace gets. Callers can therefore tell the
  // two apart.
  PermissionStore allowing(std::nullopt, std::nullopt);
  allowing.add_rule(permissions::RuleSource::Session,
                    PermissionRule{"Write",
                                   {PermissionScopeKind::PathGlob, outside_.string() + "/*.txt"},
                                   PermissionDecision::AlwaysAllow,
                                   permissions::RuleSource::Session});
  EXPECT_EQ(check_file_tool_path_permission(input_with("file_path", target), capability.get(), &allowing, Op::Write,
                                            "Write"),
            PermissionCheck(PermissionAllow{std::nullopt, PermissionReason::stored_policy()}));
}

// The tool name selects both the label and the access that are checked. One path in the additional
// directory is enough to tell the accesses apart.
TEST_F(PathPolicy, EachFileToolChecksWithItsLabelAndAccess) {
  auto capability = std::make_shared<CapabilityContext>();
  capability->primary_root = ws_;
  capability->path_permissions = context();
  ToolExecutionContext call;
  call.capability_context = capability;
  const auto input = input_with("file_path", (extra_ / "a.txt").string());
  // A write in the additional directory asks; a read there is free.
  const std::vector<std::pair<const char*, bool>> cases = {{"Read", false},  {"Glob", false}, {"Grep", false},
                                                           {"ImageTask", false}, {"Edit", true}, {"Write", true},
                                                           {"Bash", false}};
  for (const auto& [tool, asks] : cases) {
    auto got = check_file_tool_permissions(tool, input, call);
    EXPECT_EQ(got.has_value(), asks) << tool;
  }
  // The label of a rule is not always the tool's name: Read is checked as read_workspace_file. The
  // lookup is also sensitive to case, so "read" finds nothing.
  EXPECT_EQ(file_tool_path_check("Read")->action_label, "read_workspace_file");
  EXPECT_EQ(file_tool_path_check("ImageTask")->access, permissions::PathAccessOp::Read);
  EXPECT_FALSE(file_tool_path_check("read"));
}

// The test program as a person runs it, with TMPDIR away from the test folders.
TEST_F(PathPolicy, PolicyCheckProgram) {
  const auto program = tarvo::testing::built_program("policy_check");
  // Holds the environment that the runs share. Each run works on a copy, so the arguments of one
  // case do not pile up in the next.
  tarvo::testing::ChildRun base;
  base.env["TMPDIR"] = tmp_.string();
  base.env["HOME"] = home_.string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The third and fourth rows differ in the reason for asking: one path is unauthorised, the other
  // lies in a folder given with --add-dir, which asks for a write even in plan mode.
  const std::vector<Case> cases = {
      {{"path", "--mode", "default", "--access", "delete", "/"}, "deny: 禁止删除文件系统根目录：路径=/\n"},
      {{"command", "Remove-Item \"C:\\Windows\" -Recurse"}, "denied: Refusing: removing C:\\Windows would brick the OS\n"},
      {{"path", "--mode", "default", "--access", "read", "--workspace", ws_.string(), (outside_ / "a").string()},
       "ask: 该路径未授权，需要用户确认：路径=" + outside_.string() + "/a\n"},
      {{"path", "--mode", "plan", "--access", "write", "--workspace", ws_.string(), "--add-dir", extra_.string(),
        (extra_ / "a").string()},
       "ask: 需要确认：在已授权目录内写入文件，路径=" + extra_.string() + "/a\n"},
      {{"path", "--mode", "fullAccess", "--access", "read", (home_ / "x").string()}, "allow\n"},
      {{"command", "--workspace", ws_.string(), "Get-Content ./a.txt"}, "none\n"},
      {{"command", "--workspace", ws_.string(), "rm " + outside_.string() + "/a"},
       "ask required: 该路径未授权，需要用户确认：路径=" + outside_.string() + "/a\n"},
  };
  for (const auto& c : cases) {
    auto run = base;
    run.args = c.args;
    auto result = tarvo::testing::run_child(program, run);
    // Zero is expected for refusals too, since the exit code tells whether a decision was printed,
    // not what it was.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
  }
  auto run = base;
  // The mode is rejected as soon as it is read, so the valid access and path after it do not
  // matter. The message must repeat the bad word.
  run.args = {"path", "--mode", "sometimes", "--access", "read", "/x"};
  auto bad = tarvo::testing::run_child(program, run);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("sometimes"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime::tools
