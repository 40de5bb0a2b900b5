// Skill registries rebuilt from real skill roots, and the skills a conversation sees: the listing and the
// id look-up over the account's registry or a work folder's snapshot, with the user's disabled set.
#include "server/turn_host/skill_refresher.h"

#include <mutex>

#include <gtest/gtest.h>

#include "plugin/skill/enablement.h"
#include "plugin/skill/identity.h"
#include "server/turn_host/host_world.h"
#include "server/turn_host/skill_lookup.h"
#include "server/turn_host/skills_listing.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"

namespace tarvo::skill_refresher_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;
namespace skill = plugin::skill;

// The name and description are pasted into the front matter without escaping, so pass plain
// single-line text.
void make_skill(const fs::path& folder, const std::string& name, const std::string& description) {
  tarvo::testing::write_text_file(folder / "SKILL.md",
                                  "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
}

// Expected ids go through the same canonical form that the registry uses, so tests never spell an
// id by hand. On failure it records a test failure and returns an empty string, because a gtest
// ASSERT cannot be used in a function that returns a value.
std::string id_of(const fs::path& folder) {
  auto id = skill::canonicalize_skill_dir(folder);
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : std::string();
}

// Reads the index under the registry's mutex and returns the ids in sorted order. An expected list
// of several ids therefore has to go through sorted() before it is compared.
std::vector<std::string> ids_in(const skill::SkillRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return skill::sorted_skill_ids(registry.index);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class SkillRefresher : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override { users_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home()); }
  // The pair {1, 1} must match the activate(1, 1) calls in the tests; otherwise skills written
  // here belong to an account that is not the active one.
  fs::path user_skills() const { return storage::user_root_dir(tarvo_home(), {1, 1}) / "skills"; }
  // No account is active until a test calls activate, and the signed-out test depends on that.
  std::shared_ptr<storage::CurrentUserStorage> users_;
};

TEST_F(SkillRefresher, AddedUserSkillAppearsOnlyAfterARefresh) {
  ASSERT_TRUE(users_->activate(1, 1));
  make_skill(tarvo_home() / "skills" / "browser", "browser", "g");
  auto registry = std::make_shared<skill::SkillRegistry>();
  // With no work folder and no separate account registry, the refresher has this one registry to
  // fill.
  turn_host::RuntimeSkillRegistryRefresher refresher(std::nullopt, registry, users_);
  EXPECT_EQ(refresher.debug_text(), "RuntimeSkillRegistryRefresher { .. }");
  ASSERT_TRUE(refresher.refresh());
  EXPECT_EQ(ids_in(*registry), std::vector<std::string>{id_of(tarvo_home() / "skills" / "browser")});

  make_skill(user_skills() / "mine", "mine", "u");
  // The new folder is already on disk at this point. The count stays at 1 because the registry
  // changes through refresh() and does not follow the disk.
  EXPECT_EQ(ids_in(*registry).size(), 1u) << "invisible until refreshed";
  ASSERT_TRUE(refresher.refresh());
  // Both roots are present after the second refresh, so a refresh adds the user skill without
  // losing the global one.
  EXPECT_EQ(ids_in(*registry),
            sorted({id_of(tarvo_home() / "skills" / "browser"), id_of(user_skills() / "mine")}));
}

TEST_F(SkillRefresher, WorkFolderRefresherUpdatesTheAccountFirstThenTheTurn) {
  ASSERT_TRUE(users_->activate(1, 1));
  make_skill(user_skills() / "mine", "mine", "u");
  const fs::path work = root() / "work";
  make_skill(work / "skills" / "local", "local", "w");
  auto account = std::make_shared<skill::SkillRegistry>();
  auto turn = std::make_shared<skill::SkillRegistry>();
  // Here the turn's registry is the main target and the account's registry is passed last. One
  // refresh() has to fill both.
  turn_host::RuntimeSkillRegistryRefresher refresher(work, turn, users_, account);
  ASSERT_TRUE(refresher.refresh());
  // The account registry must not contain "local": it outlives this turn's work folder, and a
  // skill from one folder would otherwise show up elsewhere.
  EXPECT_EQ(ids_in(*account), std::vector<std::string>{id_of(user_skills() / "mine")});
  // The turn's registry holds the account's skills plus the folder's own, so a work folder extends
  // the set and does not replace it.
  EXPECT_EQ(ids_in(*turn), sorted({id_of(user_skills() / "mine"), id_of(work / "skills" / "local")}));
}

TEST_F(SkillRefresher, SignedOutScansTheGlobalAndHomeAgentRootsOnly) {
  // The process's data home: the home .agents/skills root applies to it.
  make_skill(tarvo_home() / "skills" / "browser", "browser", "g");
  // A well-formed skill in the global root is still left out when its name is not one that root
  // accepts, so global skills in these tests need accepted names such as "browser" or "dws".
  make_skill(tarvo_home() / "skills" / "not-required", "not-required", "skipped by the global root's rule");
  make_skill(home() / ".agents" / "skills" / "agent-one", "agent-one", "a");
  // This skill is valid and on disk, but no account is active, so its absence from the result
  // below shows that user roots are skipped when signed out.
  make_skill(user_skills() / "mine", "mine", "u");
  auto registry = std::make_shared<skill::SkillRegistry>();
  ASSERT_TRUE(turn_host::RuntimeSkillRegistryRefresher(std::nullopt, registry, users_).refresh());
  EXPECT_EQ(ids_in(*registry), sorted({id_of(tarvo_home() / "skills" / "browser"),
                                       id_of(home() / ".agents" / "skills" / "agent-one")}));

  // A data home elsewhere scans its own global root only.
  const fs::path other = root() / "other-home";
  make_skill(other / "skills" / "dws", "dws", "g");
  auto elsewhere = std::make_shared<skill::SkillRegistry>();
  ASSERT_TRUE(turn_host::RuntimeSkillRegistryRefresher(std::nullopt, elsewhere,
                                            std::make_shared<storage::CurrentUserStorage>(other))
                  .refresh());
  // The exact match also shows that "browser" and "agent-one", still on disk from the first half,
  // do not leak into a refresher built over another data home.
  EXPECT_EQ(ids_in(*elsewhere), std::vector<std::string>{id_of(other / "skills" / "dws")});
}

TEST_F(SkillRefresher, FailedScanKeepsThePreviousSkills) {
  make_skill(tarvo_home() / "skills" / "find-skills", "find-skills", "g");
  auto registry = std::make_shared<skill::SkillRegistry>();
  turn_host::RuntimeSkillRegistryRefresher refresher(std::nullopt, registry, users_);
  // A first good refresh gives the registry something to keep, without which the final check could
  // not tell a kept index from an empty one.
  ASSERT_TRUE(refresher.refresh());
  // "dws" is one of the global skills the loader reads; its SKILL.md is not UTF-8.
  tarvo::testing::write_text_file(tarvo_home() / "skills" / "dws" / "SKILL.md", "---\nname: \xff\xfe\n---\n");
  // The scan now meets one good skill and one unreadable one. The bad file fails the whole refresh
  // and is not simply skipped.
  auto failed = refresher.refresh();
  ASSERT_FALSE(failed);
  // rfind with position 0 can match at the start only, so this checks the message's prefix and
  // leaves the detail after it free.
  EXPECT_EQ(failed.error().message().rfind("load_skill_roots failed: ", 0), 0u) << failed.error().message();
  EXPECT_EQ(ids_in(*registry), std::vector<std::string>{id_of(tarvo_home() / "skills" / "find-skills")});
}

// The disabled set kept in one file of the test's own.
class FileEnablement final : public skill::SkillEnablementStore {
 public:
  explicit FileEnablement(fs::path path) : path_(std::move(path)) {}
  Result<fs::path> config_path() const override { return path_; }
  // Writes the complete disabled set on each call, so a caller passes every id that should stay
  // disabled, not just the new one.
  Status save(const std::set<std::string>& ids) const override {
    // The nested braces make a JSON object, because the inner pair starts with a string. The ids
    // "a" and "b" give {"disabledSkillIds":["a","b"]}.
    nlohmann::json j = {{"disabledSkillIds", ids}};
    tarvo::testing::write_text_file(path_, j.dump());
    return {};
  }

 private:
  fs::path path_;
};

TEST(SkillsListing, ConversationSeesItsWorkFolderSkillsAndNotTheDisabledOnes) {
  tarvo::testing::TempDir dir;
  const fs::path skills = dir.path() / "roots";
  make_skill(skills / "alpha", "alpha", "first");
  make_skill(skills / "beta", "beta", "second");
  const fs::path work = dir.path() / "work";
  make_skill(work / ".agents" / "skills" / "gamma", "gamma", "third");
  auto enablement = std::make_shared<FileEnablement>(dir.path() / "skillsConfig.json");
  // "beta" stays in the registry scanned below and is disabled through this file alone, so its
  // absence from the listings comes from the enablement store.
  ASSERT_TRUE(enablement->save({id_of(skills / "beta")}));

  auto index = skill::scan_skill_dir({{skills, skill::SkillScope::User}});
  ASSERT_TRUE(index) << index.error().message();
  auto registry = std::make_shared<skill::SkillRegistry>();
  // The index is set directly, without a refresher, before the host gets the registry, so no lock
  // is needed yet.
  registry->index = *index;
  host_test::HostWorld w(dir.path() / "home", [&](turn_host::ChatRuntimeInputs& in) {
    in.skill_registry = registry;
    in.skill_enablement = enablement;
  });
  // Only "with-folder" gets the work folder. "plain" has none, and the pair shows what a folder
  // changes.
  w.authorize("with-folder", work);

  auto line = [](const fs::path& folder, const std::string& name, const std::string& description) {
    turn_host::ListedSkill s;
    s.id = id_of(folder);
    s.name = name;
    s.description = description;
    return s;
  };
  // The registry holds alpha and beta; taking away the disabled beta leaves one line for a
  // conversation without a folder.
  EXPECT_EQ(w.host->build_skills_listing("plain"),
            turn_host::build_skills_listing_text({line(skills / "alpha", "alpha", "first")}));
  EXPECT_EQ(w.host->build_skills_listing("with-folder"),
            turn_host::build_skills_listing_text({line(skills / "alpha", "alpha", "first"),
                                       line(work / ".agents" / "skills" / "gamma", "gamma", "third")}));
  // The two are alpha and beta: disabling filters what a conversation sees but does not remove the
  // skill from the registry.
  EXPECT_EQ(ids_in(*registry).size(), 2u)
      << "the work folder's skills go into a snapshot, not the account registry";

  struct Case {
    const char* name;
    fs::path folder;
    std::string conversation;
    // An empty value means the host must refuse to give an id for this folder in this
    // conversation.
    std::optional<std::string> id;
  };
  // Look-up follows the same visibility as the listing. The gamma folder appears twice with only
  // the conversation changed: "plain" gets nothing, "with-folder" gets its id.
  const Case cases[] = {
      {"enabled skill", skills / "alpha", "plain", id_of(skills / "alpha")},
      {"disabled skill", skills / "beta", "plain", std::nullopt},
      {"folder without SKILL.md", dir.path() / "work", "plain", std::nullopt},
      {"missing folder", dir.path() / "nope", "plain", std::nullopt},
      {"work folder skill, other conversation", work / ".agents" / "skills" / "gamma", "plain", std::nullopt},
      {"work folder skill, its conversation", work / ".agents" / "skills" / "gamma", "with-folder",
       id_of(work / ".agents" / "skills" / "gamma")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.host->resolve_skill_id(c.folder, c.conversation), c.id);
  }
  {
    // The host shares this registry, so the clearing happens under its mutex, and the inner block
    // releases the lock before the listing is built.
    std::lock_guard lock(registry->mutex);
    registry->index.clear();
  }
  EXPECT_EQ(w.host->build_skills_listing("plain"), "") << "no skill gives the empty text, not the header";
}

}  // namespace
}  // namespace tarvo::skill_refresher_tests
