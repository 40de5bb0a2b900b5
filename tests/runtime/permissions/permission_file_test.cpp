/*
 * Checks how permission files are read, written and protected, from the parser up to the store and
 * the permission_file_check program. Text on disk is loaded into a rule set plus a form that tells
 * how the file was understood; a flush renders the set back to one fixed layout. Reading must
 * leave the disk as it was, so old content is moved or backed up only at the first flush. A
 * workspace file has a further condition: its grants count only if its bytes match a digest
 * recorded when the store wrote it. The tests therefore compare exact bytes and folder listings,
 * not just parsed values.
 */
#include "runtime/permissions/permission_file.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "runtime/permissions/permission_store.h"
#include "support/child_process.h"
#include "support/test_home.h"

namespace tarvo::runtime::permissions {
namespace {

namespace fs = std::filesystem;
using D = PermissionDecision;
using K = PermissionScopeKind;
using tarvo::testing::list_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// The worked example: one remembered approval, one granted directory and one write grant below it.
const char* const kWorkedExample = R"({
  "rules": [
    {
      "toolName": "Write",
      "scope": {
        "kind": "scope",
        "value": "workspace:write"
      },
      "decision": "Allow",
      "source": "user"
    }
  ],
  "legacy": {
    "Write:workspace:write": "Allow"
  },
  "additionalWorkingDirs": [
    {
      "path": "D:\\projects\\site"
    }
  ],
  "pathAllowRules": [
    {
      "pattern": "D:\\projects\\site/**",
      "op": "write"
    }
  ]
})";

// The in-memory equal of kWorkedExample. The source is a parameter because the reader test expects
// the file's own scope, while the writer test passes Session to see it replaced.
PermissionRuleSet worked_example_set(RuleSource source) {
  PermissionRuleSet set;
  set.rules = {{"Write", {K::Scope, "workspace:write"}, D::Allow, source}};
  set.legacy = {{"Write:workspace:write", D::Allow}};
  set.additional_working_dirs = {"D:\\projects\\site"};
  set.path_allow_rules = {{"D:\\projects\\site/**", PathAccessOp::Write}};
  return set;
}

class PermissionFile : public ::testing::Test {
 protected:
  // Only builds a path below the temporary folder and creates nothing, so a test can name a file
  // or folder that must not exist yet.
  fs::path file(const std::string& name = "permissions.json") const { return dir_.path() / name; }
  tarvo::testing::TempDir dir_;
};

TEST_F(PermissionFile, ReaderCases) {
  const PermissionRuleSet empty;
  PermissionRuleSet flat;
  // A flat map also yields rules. "Write:workspace:write" splits at its first colon into tool
  // Write and scope workspace:write, while "Read" has no colon and stays in the legacy map only.
  flat.legacy = {{"Write:workspace:write", D::Allow}, {"Read", D::Deny}};
  flat.rules = {{"Write", {K::Scope, "workspace:write"}, D::Allow, RuleSource::User}};
  PermissionRuleSet one_rule;
  one_rule.rules = {{"Read", {K::PathGlob, "/a/**"}, D::Deny, RuleSource::User}};
  PermissionRuleSet no_op;
  no_op.path_allow_rules = {{"/a/**", std::nullopt}, {"/b/**", std::nullopt}};
  PermissionRuleSet later_wins;
  // No rule is expected beside this entry: its file has a "rules" key, and in that form legacy
  // entries are not turned into rules.
  later_wins.legacy = {{"T:mcp", D::Deny}};
  PermissionRuleSet duplicates;
  duplicates.rules = {one_rule.rules[0], one_rule.rules[0]};
  const std::string rule =
      R"({"toolName":"Read","scope":{"kind":"pathGlob","value":"/a/**"},"decision":"Deny","source":"user"})";

  struct Case {
    const char* name;
    std::string text;
    PermissionRuleSet set;
    // Needed beside the set because an empty set is ambiguous: {} gives FlatLegacy, {"rules":[]}
    // gives Snapshot and an empty file gives Unreadable, all with no rules.
    PermissionFileForm form;
  };
  // Unreadable rows expect an entirely empty set, never the part that parsed: the flat map with
  // "Read":1 also loses its valid Write entry. A repeated key depends on where it stands: inside
  // legacy the later value wins, whereas in a rule or at the top level it makes the file
  // unreadable. A null is accepted for op but not for rules or legacy.
  const Case cases[] = {
      {"worked example", kWorkedExample, worked_example_set(RuleSource::User), PermissionFileForm::Snapshot},
      {"empty file", "", empty, PermissionFileForm::Unreadable},
      {"white space only", " \t\r\n", empty, PermissionFileForm::Unreadable},
      {"an empty object is an empty flat map", "{}", empty, PermissionFileForm::FlatLegacy},
      {"rules alone", R"({"rules":[]})", empty, PermissionFileForm::Snapshot},
      {"flat legacy", R"({"Write:workspace:write":"Allow","Read":"Deny"})", flat,
       PermissionFileForm::FlatLegacy},
      {"source replaced by the file's",
       R"({"rules":[)" +
           std::string(
               R"({"toolName":"Read","scope":{"kind":"pathGlob","value":"/a/**"},"decision":"Deny","source":"session"})") +
           "]}",
       one_rule, PermissionFileForm::Snapshot},
      {"value before kind",
       R"({"rules":[{"toolName":"Read","scope":{"value":"/a/**","kind":"pathGlob"},"decision":"Deny","source":"user"}]})",
       one_rule, PermissionFileForm::Snapshot},
      {"unknown keys skipped",
       R"({"x":[1,{"y":null}],"rules":[{"toolName":"Read","extra":{"a":[]},"scope":{"kind":"pathGlob","value":"/a/**"},"decision":"Deny","source":"user"}]})",
       one_rule, PermissionFileForm::Snapshot},
      {"array forms", R"([[["Read",["pathGlob","/a/**"],"Deny","user"]],{},[],[["/a/**"],["/b/**",null]]])",
       [&] {
         PermissionRuleSet s = one_rule;
         s.path_allow_rules = no_op.path_allow_rules;
         return s;
       }(),
       PermissionFileForm::Snapshot},
      {"enumeration as an object",
       R"({"rules":[{"toolName":"Read","scope":{"kind":{"pathGlob":null},"value":"/a/**"},"decision":{"Deny":null},"source":"user"}]})",
       one_rule, PermissionFileForm::Snapshot},
      {"op missing or null",
       R"({"rules":[],"pathAllowRules":[{"pattern":"/a/**"},{"pattern":"/b/**","op":null}]})", no_op,
       PermissionFileForm::Snapshot},
      {"equal rules are kept", "{\"rules\":[" + rule + "," + rule + "]}", duplicates,
       PermissionFileForm::Snapshot},
      {"a repeated key in legacy: the later wins",
       R"({"rules":[],"legacy":{"T:mcp":"Allow","T:mcp":"Deny"}})", later_wins, PermissionFileForm::Snapshot},
      {"a repeated key in a rule",
       R"({"rules":[{"toolName":"Read","toolName":"Read","scope":{"kind":"pathGlob","value":"/a/**"},"decision":"Deny","source":"user"}]})",
       empty, PermissionFileForm::Unreadable},
      {"a repeated top-level key", R"({"rules":[],"rules":[]})", empty, PermissionFileForm::Unreadable},
      {"op with a capital letter", R"({"rules":[],"pathAllowRules":[{"pattern":"/a/**","op":"Write"}]})",
       empty, PermissionFileForm::Unreadable},
      {"decision lower case",
       R"({"rules":[{"toolName":"Read","scope":{"kind":"pathGlob","value":"/a/**"},"decision":"deny","source":"user"}]})",
       empty, PermissionFileForm::Unreadable},
      {"rule without source",
       R"({"rules":[{"toolName":"Read","scope":{"kind":"pathGlob","value":"/a/**"},"decision":"Deny"}]})",
       empty, PermissionFileForm::Unreadable},
      {"null legacy", R"({"rules":[],"legacy":null})", empty, PermissionFileForm::Unreadable},
      {"null rules", R"({"rules":null})", empty, PermissionFileForm::Unreadable},
      {"too many values in an array form",
       R"({"rules":[["Read",["pathGlob","/a/**"],"Deny","user","extra"]]})", empty,
       PermissionFileForm::Unreadable},
      {"byte-order mark", "\xEF\xBB\xBF{\"rules\":[]}", empty, PermissionFileForm::Unreadable},
      {"not UTF-8", "{\"rules\":[],\"legacy\":{\"T:\xff\":\"Allow\"}}", empty,
       PermissionFileForm::Unreadable},
      {"trailing text", R"({"rules":[]} x)", empty, PermissionFileForm::Unreadable},
      {"a flat map with a non-decision", R"({"Write:workspace:write":"Allow","Read":1})", empty,
       PermissionFileForm::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text_file(file(), c.text);
    // Taken after the write and before the load, so a backup, a moved file or a temporary made by
    // reading would show up as a difference.
    const auto before = list_dir(dir_.path());
    const LoadedPermissionFile loaded = load_permission_file(file(), RuleSource::User);
    EXPECT_EQ(loaded.form, c.form);
    EXPECT_EQ(loaded.set, c.set);
    // The shorter loader returns the set without the form and must agree with the full one in
    // every row.
    EXPECT_EQ(load_permission_store_snapshot(file(), RuleSource::User), c.set);
    EXPECT_EQ(list_dir(dir_.path()), before) << "a read changes nothing on disk";
    EXPECT_EQ(read_text_file(file()), c.text);
  }
}

TEST_F(PermissionFile, MissingFileReadsEmptyAndIsNotCreated) {
  EXPECT_EQ(load_permission_file(file(), RuleSource::User).form, PermissionFileForm::Missing);
  // Neither file exists, and the workspace path lacks its folders too. Building a store must
  // tolerate that and must not create ws/.tarvo, which the empty listing confirms.
  PermissionStore store(file("ws/.tarvo/permissions.json"), file());
  EXPECT_TRUE(list_dir(dir_.path()).empty());
  // The path now exists but cannot be read as a file; the load still has to return an empty set
  // instead of failing.
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load_permission_file(file(), RuleSource::User).set, PermissionRuleSet{});
}

TEST_F(PermissionFile, WriterLayout) {
  // The set carries Session as its source while the snapshot is taken for User, so the expected
  // "source": "user" can only come from snapshot_of.
  auto text = render_permission_store_snapshot(
      snapshot_of(worked_example_set(RuleSource::Session), RuleSource::User));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kWorkedExample)
      << "source forced to the file's scope, two-space layout, no final line feed";

  PermissionStoreSnapshot other;
  // This snapshot is built by hand without snapshot_of, so its Workspace source is written as it
  // stands. The tool name and value mix non-ASCII text with a quote, a line feed and a backslash:
  // the first stays UTF-8, the others are escaped.
  other.rules = {{"写\"入\n", {K::CommandPattern, "ä\\b"}, D::AlwaysDeny, RuleSource::Workspace}};
  // A path rule without an op must leave the key out rather than write null.
  other.path_allow_rules = {{"/x/**", std::nullopt}};
  text = render_permission_store_snapshot(other);
  ASSERT_TRUE(text);
  // In the raw literal \n and \" are two characters each, as they stand in the file. Empty
  // containers stay on one line as {} and [].
  EXPECT_EQ(*text, R"({
  "rules": [
    {
      "toolName": "写\"入\n",
      "scope": {
        "kind": "commandPattern",
        "value": "ä\\b"
      },
      "decision": "AlwaysDeny",
      "source": "workspace"
    }
  ],
  "legacy": {},
  "additionalWorkingDirs": [],
  "pathAllowRules": [
    {
      "pattern": "/x/**"
    }
  ]
})");
}

TEST_F(PermissionFile, WriteKeepsBackupAndCreatesFolders) {
  const fs::path target = file("project/.tarvo/permissions.json");
  PermissionStoreSnapshot first;
  first.legacy = {{"A:b", D::Allow}};
  // Neither project nor .tarvo exists yet, so this write has to create both folders before the
  // file.
  ASSERT_TRUE(write_permission_store_snapshot(target, first));
  const std::string first_text = read_text_file(target);
  // The += works on a temporary copy and appends without a separator, giving permissions.json.bak
  // and leaving target unchanged.
  EXPECT_FALSE(fs::exists(fs::path(target) += ".bak")) << "nothing to back up the first time";
  ASSERT_TRUE(write_permission_store_snapshot(
      target, snapshot_of(worked_example_set(RuleSource::User), RuleSource::User)));
  EXPECT_EQ(read_text_file(target), kWorkedExample);
  EXPECT_EQ(read_text_file(fs::path(target) += ".bak"), first_text);
  // The full listing also shows that no temporary file is left after two writes.
  EXPECT_EQ(list_dir(target.parent_path()),
            (std::vector<std::string>{"permissions.json", "permissions.json.bak"}));

  // A working directory that is no UTF-8 fails before anything on disk changes.
  PermissionStoreSnapshot bad;
  // The byte 0xff cannot occur in UTF-8, so this path cannot be put into the JSON text.
  bad.additional_working_dirs = {fs::path(std::string("/bad\xff"))};
  auto st = write_permission_store_snapshot(target, bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("invalid data"), std::string::npos) << st.error().message();
  EXPECT_EQ(read_text_file(target), kWorkedExample);
  // The backup still holds the first text, so the failed write did not get as far as replacing
  // .bak either.
  EXPECT_EQ(read_text_file(fs::path(target) += ".bak"), first_text);
}

TEST_F(PermissionFile, FlatLegacyIsRewrittenAsASnapshot) {
  write_text_file(file(), R"({"Write:workspace:write":"Allow","Read":"Deny"})");
  PermissionStore store(std::nullopt, file());
  // Nothing was changed since loading; the flush alone converts the file.
  ASSERT_TRUE(store.flush_user_permission_snapshot());
  const auto reread = load_permission_file(file(), RuleSource::User);
  EXPECT_EQ(reread.form, PermissionFileForm::Snapshot);
  // The map is ordered by key, so Read comes before Write although the file had them the other way
  // round.
  EXPECT_EQ(reread.set.legacy,
            (std::map<std::string, D>{{"Read", D::Deny}, {"Write:workspace:write", D::Allow}}));
  // A file that could be read is kept as .bak with its original bytes; the dated names in the
  // following tests are for content that was rejected.
  EXPECT_EQ(read_text_file(fs::path(file()) += ".bak"), R"({"Write:workspace:write":"Allow","Read":"Deny"})");
}

// Lists the names in dir that fit the pattern. regex_match must cover the whole name, so a pattern
// for dated copies does not pick up permissions.json itself or its .bak.
std::vector<std::string> matching(const fs::path& dir, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (const auto& name : list_dir(dir))
    if (std::regex_match(name, re)) out.push_back(name);
  return out;
}

// An unreadable file is moved aside before the first flush would overwrite it, and only then.
TEST_F(PermissionFile, UnreadableFileIsKeptBeforeTheFirstFlush) {
  // The repeated toolName makes this unreadable, which is why the store starts empty and has
  // nothing of it to write back.
  const std::string bytes = R"({"rules":[{"toolName":"Write","toolName":"Write"}]})";
  write_text_file(file(), bytes);
  PermissionStore store(std::nullopt, file());
  EXPECT_EQ(store.scope_set(RuleSource::User), PermissionRuleSet{});
  // Each append flushes. The first finds the unreadable file and moves it aside; the second finds
  // a file the store wrote itself and must not do so again.
  ASSERT_TRUE(store.append_working_dir(RuleSource::User, "/a"));
  ASSERT_TRUE(store.append_working_dir(RuleSource::User, "/b"));
  const auto kept = matching(dir_.path(), R"(permissions\.json\.unreadable-\d{8}T\d{6}Z)");
  ASSERT_EQ(kept.size(), 1u) << "moved aside once";
  EXPECT_EQ(read_text_file(dir_.path() / kept[0]), bytes);
  // Both directories are on disk, so the second flush wrote the full set and not just its own
  // addition.
  EXPECT_EQ(load_permission_file(file(), RuleSource::User).set.additional_working_dirs,
            (std::vector<fs::path>{"/a", "/b"}));
}

// A workspace file this system did not write may only refuse.
TEST_F(PermissionFile, WorkspaceFileWithoutDigestGivesOnlyItsDenials) {
  const fs::path ws = file("project/.tarvo/permissions.json");
  const fs::path digests = file("home/permission_digests.json");
  // Mixes grants and denials in the rules and the legacy map, and adds a working directory and a
  // path rule that would open everything. Only the AlwaysDeny rule and the legacy Deny may remain.
  const std::string planted =
      R"({"rules":[)"
      R"({"toolName":"Write","scope":{"kind":"scope","value":"workspace:write"},"decision":"Allow","source":"workspace"},)"
      R"({"toolName":"Read","scope":{"kind":"pathGlob","value":"/secret/**"},"decision":"AlwaysDeny","source":"workspace"}],)"
      R"("legacy":{"A:b":"AlwaysAllow","C:d":"Deny"},"additionalWorkingDirs":[{"path":"/"}],"pathAllowRules":[["/**"]]})";
  write_text_file(ws, planted);
  {
    PermissionStore store(ws, std::nullopt, digests);
    EXPECT_EQ(store.workspace_file_trust(), WorkspaceFileTrust::Untrusted);
    PermissionRuleSet denials;
    denials.rules = {{"Read", {K::PathGlob, "/secret/**"}, D::AlwaysDeny, RuleSource::Workspace}};
    denials.legacy = {{"C:d", D::Deny}};
    EXPECT_EQ(store.scope_set(RuleSource::Workspace), denials);
    // The Allow rule was dropped, not turned into a denial, so the store has no answer here.
    EXPECT_EQ(store.query_scope_decision("Write", "workspace:write"), std::nullopt);
    EXPECT_TRUE(store.snapshot_path_permissions().working_dirs.empty());
    EXPECT_EQ(read_text_file(ws), planted) << "loading changes nothing";

    // The first flush moves the planted file to a dated name, writes the remaining denials with
    // the new directory, and records the digest of that text.
    ASSERT_TRUE(store.append_working_dir(RuleSource::Workspace, "/granted"));
    const auto kept = matching(ws.parent_path(), R"(permissions\.json\.untrusted-\d{8}T\d{6}Z)");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text_file(ws.parent_path() / kept[0]), planted);
    const auto recorded = load_permission_digests(digests);
    ASSERT_EQ(recorded.count(permission_digest_key(ws)), 1u);
    // The digest covers the exact bytes on disk, so it is compared with a hash of the file read
    // back.
    EXPECT_EQ(recorded.at(permission_digest_key(ws)), sha256_hex(read_text_file(ws)));
  }
  {
    // What this system wrote is trusted again, grants included.
    PermissionStore store(ws, std::nullopt, digests);
    EXPECT_EQ(store.workspace_file_trust(), WorkspaceFileTrust::Trusted);
    EXPECT_EQ(store.scope_set(RuleSource::Workspace).additional_working_dirs,
              std::vector<fs::path>{"/granted"});
  }
  {
    // Changed behind the system's back: untrusted again.
    write_text_file(ws, read_text_file(ws) + " ");
    PermissionStore store(ws, std::nullopt, digests);
    EXPECT_EQ(store.workspace_file_trust(), WorkspaceFileTrust::Untrusted);
    EXPECT_TRUE(store.scope_set(RuleSource::Workspace).additional_working_dirs.empty());
  }
}

// The test program: loads a file as a scope's store does and prints (and with --flush writes) the next
// flush's text.
TEST_F(PermissionFile, CheckProgram) {
  struct Case {
    const char* name;
    std::string scope;
    std::string text;
    std::string printed;
  };
  const std::string empty_snapshot =
      "{\n  \"rules\": [],\n  \"legacy\": {},\n  \"additionalWorkingDirs\": [],\n  \"pathAllowRules\": []\n}";
  // The flat legacy row prints the rule derived from its Write key and sorts the legacy map. The
  // row with a byte-order mark is unreadable and prints an empty snapshot. The workspace row has
  // no digest, so its Allow rule disappears, while the Deny rule stays and its scope, given as an
  // array, is written as an object.
  const Case cases[] = {
      {"worked example", "user", kWorkedExample, kWorkedExample},
      {"flat legacy", "user", R"({"Write:workspace:write":"Allow","Read":"Deny"})",
       R"({
  "rules": [
    {
      "toolName": "Write",
      "scope": {
        "kind": "scope",
        "value": "workspace:write"
      },
      "decision": "Allow",
      "source": "user"
    }
  ],
  "legacy": {
    "Read": "Deny",
    "Write:workspace:write": "Allow"
  },
  "additionalWorkingDirs": [],
  "pathAllowRules": []
})"},
      {"byte-order mark", "user", "\xEF\xBB\xBF{\"rules\":[]}", empty_snapshot},
      {"untrusted workspace file", "workspace",
       R"({"rules":[{"toolName":"Write","scope":{"kind":"scope","value":"workspace:write"},"decision":"Allow","source":"workspace"},)"
       R"({"toolName":"Read","scope":["pathGlob","/x/**"],"decision":"Deny","source":"workspace"}]})",
       R"({
  "rules": [
    {
      "toolName": "Read",
      "scope": {
        "kind": "pathGlob",
        "value": "/x/**"
      },
      "decision": "Deny",
      "source": "workspace"
    }
  ],
  "legacy": {},
  "additionalWorkingDirs": [],
  "pathAllowRules": []
})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each row keeps the listing and the moved or backed-up copies of one
    // row out of the next.
    const fs::path folder = dir_.path() / ("case" + std::to_string(n++));
    const fs::path target = folder / "permissions.json";
    write_text_file(target, c.text);
    tarvo::testing::ChildRun r;
    // Keeps the child's digest file inside the temporary folder instead of the real data home; the
    // workspace branch below looks it up there.
    r.env["TARVO_HOME"] = (dir_.path() / "data").string();
    r.args = {c.scope, target.string()};
    auto shown = tarvo::testing::run_child(tarvo::testing::built_program("permission_file_check"), r);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, c.printed);
    EXPECT_EQ(list_dir(folder), std::vector<std::string>{"permissions.json"}) << "printing writes nothing";

    r.args.push_back("--flush");
    auto flushed = tarvo::testing::run_child(tarvo::testing::built_program("permission_file_check"), r);
    EXPECT_EQ(flushed.exit_code, 0) << flushed.err;
    // The flush must write exactly what the first run printed, without an added final line feed.
    EXPECT_EQ(read_text_file(target), c.printed);
    // Where the old bytes go depends on why they were replaced: a dated untrusted copy for the
    // workspace row, a dated unreadable copy for the byte-order mark, and .bak for files that were
    // read normally.
    if (c.scope == "workspace") {
      const auto kept = matching(folder, R"(permissions\.json\.untrusted-\d{8}T\d{6}Z)");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_text_file(folder / kept[0]), c.text);
      EXPECT_EQ(load_permission_digests(permission_digests_file(dir_.path() / "data"))
                    .count(permission_digest_key(target)),
                1u);
    } else if (c.name == std::string("byte-order mark")) {
      EXPECT_EQ(matching(folder, R"(permissions\.json\.unreadable-.*)").size(), 1u);
    } else {
      EXPECT_EQ(read_text_file(fs::path(target) += ".bak"), c.text) << "the previous bytes stay in .bak";
    }
  }
  // "group" is no known scope, so the program stops with its usage text and code 2 before it
  // touches any file; failures while loading or flushing give 1.
  auto wrong =
      tarvo::testing::run_child(tarvo::testing::built_program("permission_file_check"),
                                tarvo::testing::ChildRun{{"group", "x"}, {}, {}, std::chrono::seconds(30)});
  EXPECT_EQ(wrong.exit_code, 2);
}

}  // namespace
}  // namespace tarvo::runtime::permissions
