/*
 * Workspace folders are built on disk under ws_ and loaded with load_workspace_skills, while
 * registry entries are made by hand without files. The snapshot test brings the two together:
 * registry skills and workspace skills are joined by id into a separate registry with its own
 * lock. The remaining tests check the index rules and the list of standard roots, which need no
 * files. Results of the workspace loader are compared unsorted, since their order is part of the
 * contract.
 */
#include "plugin/skill/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugin/skill/skill_tree.h"
#include "support/test_home.h"

namespace tarvo::plugin::skill {
namespace {

namespace fs = std::filesystem;
using skill::testing::make_skill;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;

class SkillSnapshot : public ::testing::Test {
 protected:
  // The root is made canonical because loaded ids are canonical paths; otherwise a link in the
  // temporary path would make the comparisons fail.
  SkillSnapshot() : root_(fs::canonical(temp_.path())), ws_(root_ / "ws") { fs::create_directories(ws_); }

  // Keeps the order of the input, so that tests can check the loading order itself.
  static std::vector<std::string> names(const std::vector<LoadedSkill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }
  static LoadedSkill registered(const std::string& id, const std::string& name, SkillScope scope) {
    LoadedSkill s;
    s.id = id;
    s.name = name;
    s.scope = scope;
    return s;
  }

  // The declaration order matters: root_ is initialised from temp_ and ws_ from root_, and members
  // are initialised in the order they are declared.
  TempDir temp_;
  fs::path root_, ws_;
};

// The limit counts candidates, not loaded skills. The workspace itself and s00 to s10 make twelve;
// s00 is then lost to its parse error, leaving "ws" and s01 to s10, eleven names in all. s11 is
// never taken in its place.
TEST_F(SkillSnapshot, OwnSkillAndTheFirstElevenFolders) {
  make_skill(ws_);
  for (int i = 0; i < 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%02d", i);
    make_skill(ws_ / "skills" / name);
  }
  // s00 fails to parse: it is not replaced by a thirteenth candidate.
  write_text_file(ws_ / "skills" / "s00" / "SKILL.md", "no front matter");
  auto skills = load_workspace_skills(ws_);
  std::vector<std::string> expected{"ws"};
  for (int i = 1; i <= 10; ++i) expected.push_back((i < 10 ? "s0" : "s") + std::to_string(i));
  EXPECT_EQ(names(skills), expected);
  EXPECT_EQ(skills[0].id, ws_.string());
  EXPECT_EQ(skills[0].path, ws_);
  EXPECT_EQ(skills[0].scope, SkillScope::Workspace);
}

// Skills under .agents/skills come first, then the workspace's own, then those under skills.
// Within skills the order is by bytes, so "B" precedes "a". The leading underscore of "_private"
// does not exclude it here, unlike in scan_skill_dir. None of the three links is loaded, not even
// the one whose target lies inside the workspace.
TEST_F(SkillSnapshot, CandidateOrderAndLinksThatAreNotLoaded) {
  make_skill(ws_);
  make_skill(ws_ / ".agents" / "skills" / "_private");
  make_skill(ws_ / "skills" / "B");
  make_skill(ws_ / "skills" / "a");
  // A SKILL.md that is a link (to a file outside and to one inside), and a folder that is a link.
  const fs::path outside = make_skill(root_ / "outside");
  fs::create_directories(ws_ / "skills" / "md-link-out");
  fs::create_symlink(outside / "SKILL.md", ws_ / "skills" / "md-link-out" / "SKILL.md");
  fs::create_directories(ws_ / "skills" / "md-link-in");
  fs::create_symlink(ws_ / "skills" / "a" / "SKILL.md", ws_ / "skills" / "md-link-in" / "SKILL.md");
  fs::create_directory_symlink(outside, ws_ / "skills" / "dir-link");
  EXPECT_EQ(names(load_workspace_skills(ws_)), (std::vector<std::string>{"_private", "ws", "B", "a"}));
}

// Ids use the resolved workspace path even when the caller passes a link. A missing workspace
// gives an empty list, not an error.
TEST_F(SkillSnapshot, WorkspaceThroughALinkAndMissingWorkspace) {
  make_skill(ws_ / "skills" / "x");
  fs::create_directory_symlink(ws_, root_ / "ws-link");
  auto skills = load_workspace_skills(root_ / "ws-link");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].id, (ws_ / "skills" / "x").string());
  EXPECT_TRUE(load_workspace_skills(root_ / "missing").empty());
}

TEST_F(SkillSnapshot, SnapshotJoinsAndStaysIndependent) {
  const fs::path own = make_skill(ws_ / "skills" / "mine");
  SkillRegistry source;
  // The second entry has the id of the workspace folder but User scope, so the join has to settle
  // a collision.
  replace_skills(source, {registered("/r/one", "one", SkillScope::User),
                          registered(own.string(), "mine", SkillScope::User)});
  auto snapshot = load_skill_registry_snapshot(source, ws_);
  ASSERT_TRUE(snapshot);
  {
    // The braces release the lock before the same thread locks this mutex again below.
    std::lock_guard lock(snapshot->mutex);
    EXPECT_EQ(sorted_skill_ids(snapshot->index), (std::vector<std::string>{"/r/one", own.string()}));
    // On a shared id the workspace skill replaces the registry's entry, so two skills remain and
    // not three.
    EXPECT_EQ(snapshot->index.at(own.string()).scope, SkillScope::Workspace);
  }
  // Changing the source afterwards must not reach the snapshot, which still holds its two entries
  // and knows nothing of "/r/two".
  replace_skills(source, {registered("/r/two", "two", SkillScope::User)});
  std::lock_guard lock(snapshot->mutex);
  EXPECT_EQ(snapshot->index.size(), 2u);
  EXPECT_EQ(snapshot->index.count("/r/two"), 0u);

  // A missing workspace adds nothing, but the snapshot is still created with the source's current
  // skills.
  auto missing = load_skill_registry_snapshot(source, root_ / "missing");
  EXPECT_EQ(sorted_skill_ids(missing->index), std::vector<std::string>{"/r/two"});
}

// Two entries share the id "b" and the later one wins, so five inputs give four ids. By bytes "B"
// precedes the lower-case ids, and "a" precedes the longer "ab".
TEST_F(SkillSnapshot, IndexKeepsTheLaterSkillAndSortsByBytes) {
  auto index =
      build_skill_index({registered("b", "first", SkillScope::User), registered("B", "x", SkillScope::User),
                         registered("b", "second", SkillScope::Global),
                         registered("ab", "y", SkillScope::User), registered("a", "z", SkillScope::User)});
  EXPECT_EQ(index.at("b").name, "second");
  EXPECT_EQ(sorted_skill_ids(index), (std::vector<std::string>{"B", "a", "ab", "b"}));
}

// The order user, global, agent global decides which scope a folder gets when several roots lead
// to it, since scan_skill_dir keeps the first. An absent user or agent folder is left out of the
// list, so a signed-out call yields one root.
TEST_F(SkillSnapshot, StandardRootsInOrder) {
  auto roots = standard_skill_roots(fs::path("/u"), "/home/.vostrand", fs::path("/home/.agents/skills"));
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].folder, "/u/skills");
  EXPECT_EQ(roots[0].scope, SkillScope::User);
  EXPECT_EQ(roots[1].folder, "/home/.vostrand/skills");
  EXPECT_EQ(roots[1].scope, SkillScope::Global);
  EXPECT_EQ(roots[2].scope, SkillScope::AgentGlobal);
  auto signed_out = standard_skill_roots(std::nullopt, "/d", std::nullopt);
  ASSERT_EQ(signed_out.size(), 1u);
  EXPECT_EQ(signed_out[0].folder, "/d/skills");
}

}  // namespace
}  // namespace tarvo::plugin::skill
