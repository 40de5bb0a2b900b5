// Legacy memory items of the cloud ("project/<key>/<rest>"): replaced by the current-form items that stand
// for their key, by the local memory folder, or held back when two cloud projects claim the key.
#include "server/projects/legacy_memory_migration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/sha256.h"
#include "runtime/memory/project_memory.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;
using cloud_sync::LegacyMemoryHeldBack;
using cloud_sync::LegacyMemoryNoTarget;
using cloud_sync::LegacyMemoryReplace;
using cloud_sync::RemoteItem;

// Parent folders are made first because an ofstream does not create them. Binary mode keeps each
// line end as a single byte, so a hash computed from the string in the test matches the bytes on
// disk.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The default hash matters only where no entry is compared by content. Rows about entries pass
// their own, such as "h1".
RemoteItem legacy(const std::string& key, const std::string& hash = "h-legacy") {
  RemoteItem item;
  item.category = "memory";
  item.logical_key = key;
  item.content_sha256 = hash;
  return item;
}

// The buckets are the old keys this item claims to stand for. The optional legacy hash is separate
// from the content hash, so a row can make one match while the other differs.
RemoteItem current(const std::string& project, const std::string& file, std::vector<std::string> buckets,
                   const std::string& hash = "h-current",
                   std::optional<std::string> legacy_hash = std::nullopt) {
  RemoteItem item;
  item.category = "memory";
  item.logical_key = "project-v2/" + project + "/" + file;
  item.legacy_memory_buckets = std::move(buckets);
  item.content_sha256 = hash;
  item.legacy_content_sha256 = std::move(legacy_hash);
  return item;
}

RemoteInventory inventory(std::vector<RemoteItem> items) {
  RemoteInventory out;
  // std::move is only a cast here: the key string is built as a temporary before the pair's
  // constructor moves the item, so logical_key is still intact when it is read.
  for (auto& item : items) out.emplace_back("memory\n" + item.logical_key, std::move(item));
  return out;
}

// Flattens the variant to one string so that expectations can be plain maps. A replacement of an
// entry by one item reads "entry[project-v2/p1/a.md;]#h1", and the "#" part is left out when there
// is no content hash.
std::string describe(const server::cloud_sync::LegacyMemoryMigration& d) {
  if (std::holds_alternative<LegacyMemoryHeldBack>(d)) return "held";
  if (std::holds_alternative<LegacyMemoryNoTarget>(d)) return "none";
  // With the two other alternatives already returned, std::get throws if a further alternative is
  // ever added to the variant.
  const auto& r = std::get<LegacyMemoryReplace>(d);
  std::string out = r.is_index ? "index[" : "entry[";
  // Cuts the category in front of the newline. Without a newline, npos + 1 wraps to 0 and the
  // whole key is kept.
  for (const auto& k : r.keys) out += k.substr(k.find('\n') + 1) + ";";
  return out + "]" + (r.content_hash ? "#" + *r.content_hash : "");
}

struct MigrationHarness {
  ProjectRoots roots() const { return {tmp_.path() / "home", tmp_.path() / "user"}; }
  // A failed migration is recorded as a test failure and gives an empty map; the caller's
  // ambiguous set is then left as it was.
  std::map<std::string, std::string> run(std::vector<RemoteItem> items,
                                         std::set<std::string>* ambiguous = nullptr) {
    auto result = migrate_legacy_memories(roots(), inventory(std::move(items)));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().full_text());
    std::map<std::string, std::string> out;
    if (!result) return out;
    for (const auto& [key, decision] : result->decisions)
      out[key.substr(key.find('\n') + 1)] = describe(decision);
    if (ambiguous) *ambiguous = result->ambiguous_keys;
    return out;
  }
  tarvo::testing::TempDir tmp_;
};

TEST(LegacyMemoryMigration, DecisionsByRemoteReplacement) {
  MigrationHarness h;
  struct Row {
    const char* what;
    std::vector<RemoteItem> items;
    std::map<std::string, std::string> expected;
    // Compared apart from the decisions, because a key can be ambiguous with no legacy item to
    // decide on: the row with "" and ".x" expects no decisions and both keys.
    std::set<std::string> ambiguous;
  };
  // In the legacy hash row, b.md carries "h1" as its content hash and is still not chosen; only
  // a.md, with "h1" as its legacy hash, is. The next row relies on the same rule: z.md has "h1"
  // only as content hash, so the entry is held, and K is reported ambiguous although a single
  // project claims it.
  const Row rows[] = {
      {"index replaced by one project's items, sorted and distinct",
       {legacy("project/K/MEMORY.md"), current("p1", "b.md", {"K"}), current("p1", "a.md", {"K", "K"})},
       {{"project/K/MEMORY.md", "index[project-v2/p1/a.md;project-v2/p1/b.md;]"}},
       {}},
      {"two projects claim K: everything of K held",
       {legacy("project/K/MEMORY.md"), legacy("project/K/entries/a.md"), current("p1", "a.md", {"K"}),
        current("p2", "a.md", {"K"})},
       {{"project/K/MEMORY.md", "held"}, {"project/K/entries/a.md", "held"}},
       {"K"}},
      {"an entry matched by its legacy hash",
       {legacy("project/K/entries/a.md", "h1"), current("p1", "a.md", {"K"}, "other", "h1"),
        current("p1", "b.md", {"K"}, "h1")},
       {{"project/K/entries/a.md", "entry[project-v2/p1/a.md;]#h1"}},
       {}},
      {"no entry matches: held, and the index decided before it turns held too",
       {legacy("project/K/MEMORY.md"), legacy("project/K/entries/a.md", "h1"),
        current("p1", "z.md", {"K"}, "h1")},
       {{"project/K/MEMORY.md", "held"}, {"project/K/entries/a.md", "held"}},
       {"K"}},
      {"empty and dotted keys count for the ambiguity",
       {current("p1", "a.md", {"", ".x"}), current("p2", "a.md", {"", ".x"})},
       {},
       {"", ".x"}},
      {"a parent key counts like a bucket",
       {legacy("project/K/MEMORY.md"), current("p1", "a.md", {}),
        [] {
          // The claim on K comes from the parent fields alone, as the bucket list is empty. The p1
          // item beside it names no key at all, so it neither joins the index nor makes K
          // ambiguous.
          auto item = current("p2", "b.md", {});
          item.parent_category = "legacy-memory-project";
          item.parent_logical_key = "K";
          return item;
        }()},
       {{"project/K/MEMORY.md", "index[project-v2/p2/b.md;]"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::set<std::string> ambiguous;
    EXPECT_EQ(h.run(row.items, &ambiguous), row.expected);
    EXPECT_EQ(ambiguous, row.ambiguous);
  }
}

// Nothing current is in the remote list here, so each replacement has to come from the entries on
// disk. The folder of the default project is found by the key derived from its path, and its items
// are named under "project-v2/default/".
TEST(LegacyMemoryMigration, LocalMigration) {
  MigrationHarness h;
  const std::string default_key = runtime::memory::project_memory_key(h.roots().home_root / "defaultFolder");
  const fs::path default_dir = h.roots().user_root / "project_memories" / default_key / "entries";
  // The id differs from the file name on purpose: the decision for entries/a.md must name ida.md,
  // not a.md.
  write(default_dir / "a.md", "---\nid: ida\nname: A\n---\nbody\n");
  // Without an id line the id is derived from the file's path, which is why the expectation calls
  // derived_memory_id with the same path.
  write(default_dir / "b.md", "---\nname: B\n---\n");
  // This file and noname.md must stay out of the index: one has an upper-case extension, the other
  // has no name line.
  write(default_dir / "Upper.MD", "---\nid: up\nname: U\n---\n");
  write(default_dir / "noname.md", "---\nid: nn\n---\n");
  const std::string derived_b = runtime::memory::derived_memory_id(default_dir / "b.md");
  // The hash covers the text with the id line taken out, not the file as written above.
  const std::string a_hash = sha256_hex(std::string("---\nname: A\n---\nbody\n"));
  const auto decisions = h.run(
      {legacy("project/" + default_key + "/MEMORY.md"), legacy("project/" + default_key + "/entries/a.md"),
       legacy("project/" + default_key + "/entries/missing.md"),
       legacy("project/" + default_key + "/notes.txt"), legacy("project/" + default_key + "/entries/a/b.md"),
       legacy("project/" + default_key + "/entries/.."), legacy("project/K2/MEMORY.md"),
       legacy("project/.hidden/MEMORY.md"), legacy("project//MEMORY.md")});
  // The whole map is compared, so the keys ".hidden" and "" from the input must yield no decision
  // at all, which differs from "none". K2 has no folder and still gets an index, an empty one.
  const std::map<std::string, std::string> expected = {
      {"project/" + default_key + "/MEMORY.md",
       "index[project-v2/default/ida.md;project-v2/default/" + derived_b + ".md;]"},
      {"project/" + default_key + "/entries/a.md", "entry[project-v2/default/ida.md;]#" + a_hash},
      {"project/" + default_key + "/entries/missing.md", "none"},
      {"project/" + default_key + "/notes.txt", "none"},
      {"project/" + default_key + "/entries/a/b.md", "none"},
      {"project/" + default_key + "/entries/..", "none"},
      {"project/K2/MEMORY.md", "index[]"},
  };
  EXPECT_EQ(decisions, expected);
}

TEST(LegacyMemoryMigration, KeyParsing) {
  // Each row asks both parsers about one item, so it also shows that a key accepted as current is
  // not taken for a legacy one.
  struct Row {
    std::string key;
    std::optional<std::string> original;
    bool current;
    std::optional<std::string> legacy_key;
  };
  // The row with the logical key "x" is accepted through its original key, which therefore goes
  // first. A project id with a space, an empty file name, a nested path, a missing rest and a
  // leading dot are all refused.
  const Row rows[] = {
      {"project-v2/p1/a.md", std::nullopt, true, std::nullopt},
      {"project-v2/p 1/a.md", std::nullopt, false, std::nullopt},
      {"project-v2/p1/", std::nullopt, false, std::nullopt},
      {"project-v2/p1/a/b.md", std::nullopt, false, std::nullopt},
      {"x", std::string("project-v2/p1/a.md"), true, std::nullopt},
      {"project/K/MEMORY.md", std::nullopt, false, std::string("K")},
      {"project/K", std::nullopt, false, std::nullopt},
      {"project/.K/x", std::nullopt, false, std::nullopt},
  };
  for (const Row& row : rows) {
    RemoteItem item = legacy(row.key);
    item.original_logical_key = row.original;
    EXPECT_EQ(parse_project_memory_item_key(item).has_value(), row.current) << row.key;
    EXPECT_EQ(legacy_project_memory_key(item), row.legacy_key) << row.key;
  }
  RemoteItem skill = legacy("project/K/MEMORY.md");
  // The same key parsed to "K" as a memory item, so the category alone makes the difference.
  skill.category = "skill";
  EXPECT_FALSE(legacy_project_memory_key(skill).has_value());
}

}  // namespace
}  // namespace tarvo::server::projects
