/*
 * Checks how a skill registry and a set of disabled ids turn into the views a client lists. Tests
 * put skills into the fixture's registry, with folders in a temporary directory, edit the stored
 * entries in place and compare what list_skill_views returns. The updated_at text follows the
 * folder's modification time, so a test controls that field by stamping the folder after creating
 * it.
 */
#include "server/skills/list_views.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "support/test_home.h"

namespace tarvo::server::skills {
namespace {

namespace fs = std::filesystem;
namespace sk = plugin::skill;

// Sets access and modification time to the same instant. ASSERT_EQ needs a void function and on
// failure leaves just this helper, so the calling test goes on.
void set_mtime(const fs::path& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SkillListView : public ::testing::Test {
 protected:
  // Id, package name, folder and front matter name get different prefixes, so a view field filled
  // from the wrong source shows up. The returned reference points into the registry: edits through
  // it are what list_skill_views later reads.
  sk::LoadedSkill& add(const std::string& id, sk::SkillScope scope) {
    sk::LoadedSkill s;
    s.id = id;
    s.name = "pkg-" + id;
    s.path = temp_.path() / ("dir-" + id);
    fs::create_directories(s.path);
    s.frontmatter.name = "fm-" + id;
    s.frontmatter.description = "desc " + id;
    s.scope = scope;
    return registry_.index[id] = std::move(s);
  }
  tarvo::testing::TempDir temp_;
  sk::SkillRegistry registry_;
};

TEST_F(SkillListView, OrderKeysAndScopeSwitches) {
  add("a", sk::SkillScope::Workspace);
  add("ab", sk::SkillScope::Global);
  auto& b = add("B", sk::SkillScope::User);
  // A label that is set but empty still wins: displayName becomes "" and does not fall back to
  // "fm-B".
  b.frontmatter.metadata.label = "";
  b.frontmatter.metadata.display_i18n["en-US"] = {std::string("English"), std::nullopt};
  b.frontmatter.version = "1.10";
  b.frontmatter.category = "Work";
  b.frontmatter.user_invocable = false;
  set_mtime(b.path, 1741064767, 0);  // 2025-03-04T05:06:07Z
  auto& ab = registry_.index.at("ab");
  ab.frontmatter.metadata.display_i18n["en-us"] = {std::string("lower"), std::string("case")};
  ab.frontmatter.metadata.label = "Label";
  set_mtime(ab.path, 1741064767, 120000000);

  // Neither insertion order nor case-blind order would give B, a, ab; upper case comes first, as
  // in byte order.
  const auto items = list_skill_views(registry_, {"a", "ab", "B"});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "B");
  EXPECT_EQ(items[1].id, "a");
  EXPECT_EQ(items[2].id, "ab");

  EXPECT_EQ(
      serialize_SkillListItem(items[0]).dump(),
      R"({"id":"B","packageId":"pkg-B","displayName":"","displayNameEn":"English","description":"desc B",)"
      R"("shortDescriptionEn":"","icon":null,"category":"Work","source":"user",)"
      R"("updatedAt":"2025-03-04T05:06:07+00:00","version":"1.10","enabled":false,"readOnly":false,)"
      R"("invocable":false,"toggleable":true,"triggerText":"/fm-B"})");
  // A workspace skill in the disabled set stays enabled and read-only.
  EXPECT_TRUE(items[1].enabled);
  EXPECT_TRUE(items[1].read_only);
  EXPECT_FALSE(items[1].toggleable);
  EXPECT_EQ(items[1].display_name, "fm-a");
  EXPECT_EQ(items[1].source, "workspace");
  auto second = serialize_SkillListItem(items[1]);
  EXPECT_TRUE(second["category"].is_null());
  EXPECT_TRUE(second["version"].is_null());
  EXPECT_TRUE(second["icon"].is_null());
  // Only the exact key "en-US" counts.
  EXPECT_EQ(items[2].display_name, "Label");
  EXPECT_EQ(items[2].display_name_en, "");
  EXPECT_EQ(items[2].short_description_en, "");
  EXPECT_FALSE(items[2].enabled);
  EXPECT_EQ(items[2].updated_at, "2025-03-04T05:06:07.120+00:00");
}

TEST_F(SkillListView, UpdatedAtFractionsAndMissingFolders) {
  struct Case {
    time_t sec;
    long nsec;
    std::optional<std::string> text;
  };
  // Fractions come in groups of three digits, as few as keep the value: 0 ns prints none,
  // 123456000 ns prints .123456 and 100 ns needs nine digits. Second 0 is a valid time, while one
  // second before 1970 gives no text.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1741064767, 100, "2025-03-04T05:06:07.000000100+00:00"},
      {1741064767, 123456000, "2025-03-04T05:06:07.123456+00:00"},
      {-1, 0, std::nullopt},
  };
  const fs::path folder = temp_.path() / "f";
  fs::create_directories(folder);
  for (const auto& c : cases) {
    set_mtime(folder, c.sec, c.nsec);
    EXPECT_EQ(folder_updated_at(folder), c.text) << c.sec << "." << c.nsec;
  }
  auto& gone = add("gone", sk::SkillScope::Tenant);
  // The registry still holds the skill, so it stays listed and merely lacks updated_at.
  fs::remove(gone.path);
  const auto items = list_skill_views(registry_, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].updated_at);
  EXPECT_EQ(items[0].source, "tenant");
  EXPECT_TRUE(items[0].enabled);
  EXPECT_TRUE(list_skill_views(sk::SkillRegistry{}, {}).empty());
}

}  // namespace
}  // namespace tarvo::server::skills
