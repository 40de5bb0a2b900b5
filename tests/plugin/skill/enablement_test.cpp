/*
 * Checks how the list of disabled skills is read from a user's JSON file, how legacy names in it
 * turn into ids, and when the file is written back. A typical test writes raw text to path_,
 * builds a SkillIndex by hand, loads, and compares both the returned set and the file's bytes,
 * because an unwanted rewrite counts as a failure too. The fixture signs a user in first, since
 * the store takes its path from that session. Captured log records show whether a failed load was
 * reported.
 */
#include "plugin/skill/enablement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "storage/current_user_storage.h"
#include "storage/skill_enablement_store.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::plugin::skill {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ProcessLog;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

LoadedSkill skill(const std::string& id, const std::string& name, SkillScope scope) {
  LoadedSkill s;
  s.id = id;
  s.name = name;
  s.scope = scope;
  return s;
}

// The signed-in user's real store: skills_config_path and save_skill_enablement of CurrentUserStorage.
class SkillEnablement : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    ASSERT_TRUE(storage_->activate(7, 8));
    store_ = std::make_unique<storage::UserSkillEnablementStore>(*storage_);
    // config_path() is dereferenced unchecked, which relies on the activation above having
    // succeeded; the ASSERT leaves SetUp before this line otherwise.
    path_ = *store_->config_path();
  }
  // The store is built from a reference to this object, so it is declared after it and destroyed
  // before it.
  std::shared_ptr<storage::CurrentUserStorage> storage_;
  std::unique_ptr<storage::UserSkillEnablementStore> store_;
  fs::path path_;
  ProcessLog log_{std::string(kSkillEnablementTarget)};
};

// The comparison is between sets, not texts: "b","a","a" is unsorted and holds a duplicate, yet it
// already equals {a, b}, so there is nothing to save.
TEST_F(SkillEnablement, CanonicalSetIsNotRewrittenEvenWhenTheTextDiffers) {
  const std::string stored = R"({"disabledSkillIds":["b","a","a"]})";
  write_text_file(path_, stored);
  const SkillIndex index{{"a", skill("a", "a", SkillScope::User)}, {"b", skill("b", "b", SkillScope::User)}};
  EXPECT_EQ(load_disabled_skill_ids(*store_, index), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(read_text_file(path_), stored);
}

TEST_F(SkillEnablement, LegacyNameBecomesItsIdInThePrettyForm) {
  write_text_file(path_, R"({"disabledSkillIds":["pdf","/gone/skill"],"other":1})");
  const SkillIndex index{{"/u/pdf", skill("/u/pdf", "pdf", SkillScope::User)},
                         {"/g/pdf", skill("/g/pdf", "pdf", SkillScope::Global)}};
  // "pdf" is no id in the index but the name of two skills, and the User one wins over the Global
  // one. "/gone/skill" matches neither an id nor a name and is kept as it stands.
  EXPECT_EQ(load_disabled_skill_ids(*store_, index), (std::set<std::string>{"/gone/skill", "/u/pdf"}));
  // The rewrite sorts the ids, ends without a newline and drops the unrelated member "other".
  EXPECT_EQ(read_text_file(path_),
            "{\n  \"disabledSkillIds\": [\n    \"/gone/skill\",\n    \"/u/pdf\"\n  ]\n}");
  // The second load finds ids alone, so an unchanged timestamp shows that the translation settles
  // after one pass.
  const auto written = fs::last_write_time(path_);
  EXPECT_EQ(load_disabled_skill_ids(*store_, index), (std::set<std::string>{"/gone/skill", "/u/pdf"}));
  EXPECT_EQ(fs::last_write_time(path_), written);
}

TEST_F(SkillEnablement, BrokenFilesGiveTheEmptySetAndStayUntouched) {
  struct Case {
    std::string text;
    bool warned;
  };
  const Case cases[] = {
      {R"({"disabledSkillIds":null})", true},
      {R"({"disabledSkillIds":[1]})", true},
      {R"({"disabledSkillIds":["a")", true},
      {R"({"disabledSkillIds":[],"disabledSkillIds":[]})", true},
      {"{} x", true},
      {"\xFF", true},
      {"{}", false},
      {R"({"other":["a"]})", false},
      {R"([["x"]])", false},
  };
  const SkillIndex index{{"x", skill("x", "x", SkillScope::User)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    write_text_file(path_, c.text);
    auto ids = load_disabled_skill_ids(*store_, index);
    // A top-level array is read by position, its first element being the id list, so [["x"]]
    // yields x while the other texts yield nothing.
    EXPECT_EQ(ids, c.text == R"([["x"]])" ? std::set<std::string>{"x"} : std::set<std::string>{});
    EXPECT_EQ(read_text_file(path_), c.text);
    auto warnings = log_.messages_with("[skill-enablement] load failed, default enabled: ");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // A byte that is not valid UTF-8 fails while the file is read, before any JSON parsing, and
      // the warning names that step.
      const std::string step = c.text == "\xFF" ? "read" : "parse";
      EXPECT_EQ(warnings[0], "[skill-enablement] load failed, default enabled: " + step +
                                 " skill enablement '" + path_.string() + "'");
    }
  }
}

TEST_F(SkillEnablement, NoFileAndSignedOut) {
  EXPECT_TRUE(load_disabled_skill_ids(*store_, {}).empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(log_.records().empty());
  storage_->deactivate();
  // Without a signed-in user the result is still an empty set, but unlike a missing file it leaves
  // a warning.
  EXPECT_TRUE(read_disabled_skill_ids(*store_).empty());
  EXPECT_EQ(
      log_.messages_with("load failed"),
      std::vector<std::string>{"[skill-enablement] load failed, default enabled: 未登录，无法读写技能配置"});
}

TEST_F(SkillEnablement, NameLookupRanksScopeThenId) {
  const SkillIndex index{{"/g/b", skill("/g/b", "n", SkillScope::Global)},
                         {"/u/zz", skill("/u/zz", "n", SkillScope::User)},
                         {"/u/z", skill("/u/z", "n", SkillScope::User)},
                         {"/w/other", skill("/w/other", "N", SkillScope::Workspace)}};
  // "/g/b" sorts first by id but loses on scope; of the two User skills "/u/z" sorts before
  // "/u/zz". The next lookups show that case and leading blanks count.
  EXPECT_EQ(resolve_skill_id_by_name(index, "n"), "/u/z");
  EXPECT_EQ(resolve_skill_id_by_name(index, "N"), "/w/other");
  EXPECT_EQ(resolve_skill_id_by_name(index, " n"), std::nullopt);
}

// The standard skills roots come from the same active user scope.
TEST_F(SkillEnablement, StandardRootsFollowTheUserScopeAndTheDataHome) {
  auto folders = [](const std::vector<SkillRoot>& roots) {
    std::vector<std::pair<fs::path, SkillScope>> out;
    for (const auto& r : roots) out.emplace_back(r.folder, r.scope);
    return out;
  };
  const fs::path user_root = storage_->paths()->user_root;
  const fs::path agents = home() / ".agents" / "skills";
  using Roots = std::vector<std::pair<fs::path, SkillScope>>;
  EXPECT_EQ(folders(storage::standard_skill_roots(*storage_, tarvo_home())),
            (Roots{{user_root / "skills", SkillScope::User},
                   {tarvo_home() / "skills", SkillScope::Global},
                   {agents, SkillScope::AgentGlobal}}));
  // With a data home other than tarvo_home() the shared .agents folder is left out, so a
  // redirected home does not pick up those skills.
  EXPECT_EQ(folders(storage::standard_skill_roots(*storage_, root() / "elsewhere")),
            (Roots{{user_root / "skills", SkillScope::User},
                   {root() / "elsewhere" / "skills", SkillScope::Global}}));
  storage_->deactivate();
  EXPECT_EQ(folders(storage::standard_skill_roots(*storage_, tarvo_home())),
            (Roots{{tarvo_home() / "skills", SkillScope::Global}, {agents, SkillScope::AgentGlobal}}));
}

}  // namespace
}  // namespace tarvo::plugin::skill
