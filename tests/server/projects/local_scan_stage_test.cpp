// The local scan stage: the remote project mapping written to memory-projects.json only when it changes,
// the passes it runs in order, and the items of unsettled memory folders held back.
#include "server/projects/local_scan_stage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/sha256.h"
#include "runtime/memory/project_memory.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/project_bindings.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;
using cloud_sync::LocalSyncItem;
using cloud_sync::RemoteItem;

// Binary mode matters because entries are matched by the hash of their bytes, which a translated
// line end would change.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The id is joined without a separator, so project "p1" and file "c.md" give "csitem_p1c.md", the
// literal used in the mapping test. The key becomes the item's only legacy bucket.
RemoteItem candidate(const std::string& project, const std::string& file, const std::string& key,
                     const std::string& hash, std::optional<std::string> legacy_hash = std::nullopt) {
  RemoteItem item;
  item.id = "csitem_" + project + file;
  item.category = "memory";
  item.logical_key = "project-v2/" + project + "/" + file;
  item.legacy_memory_buckets = {key};
  item.content_sha256 = hash;
  item.legacy_content_sha256 = std::move(legacy_hash);
  return item;
}

struct StageHarness {
  // Declared first because the roots are built from its path.
  tarvo::testing::TempDir tmp;
  ProjectRoots roots{tmp.path() / "home", tmp.path() / "user"};
  fs::path memory(const std::string& key) const { return roots.user_root / "project_memories" / key; }
  fs::path mappings_file() const { return memory_project_mappings_path(roots.user_root); }
  LocalScanInput input(std::vector<RemoteItem> items) const {
    LocalScanInput in;
    in.roots = roots;
    // The item is moved only inside the pair's constructor, after the key string has been made
    // from it.
    for (auto& item : items) in.remote_items.emplace_back("memory\n" + item.logical_key, std::move(item));
    in.enabled_categories = {"memory"};
    return in;
  }
  // Reads the file again on each call, so the checks see what was written to disk and not a value
  // kept in memory.
  CloudMemoryProjectMappings mappings() const {
    return read_memory_project_mappings(roots.user_root).value();
  }
};

// Each row sets up one memory folder K and the remote items claiming it, then asks whether K ends
// up verified, unverified or neither.
TEST(LocalScanStage, RemoteProjectMappingRows) {
  const std::string entry = "---\nid: e1\nname: E\n---\nbody\n";
  // Covers the full text with its id line. The row that matches without the id uses
  // memory_sha256_without_id instead.
  const std::string hash = sha256_hex(entry);
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // entries of folder K
    bool folder = true;
    std::vector<RemoteItem> remote;
    // Goes only into buckets, not into verified_mappings, so K starts as known but not yet
    // confirmed.
    std::optional<std::string> prior_bucket;
    bool synced_same_id = false;
    bool verified;
    bool unverified;
  };
  // A match needs both name and content: c.md with the right hash verifies K, while the same text
  // as other.md does not. With no entries to compare, as with a missing folder or only c.MD, K
  // counts as verified. Two claiming projects give neither result.
  const Row rows[] = {
      {"only the last of three entries matches",
       {{"a.md", "x"}, {"b.md", "y"}, {"c.md", entry}},
       true,
       {candidate("p1", "c.md", "K", hash)},
       std::nullopt,
       false,
       true,
       false},
      {"the only entry has another name",
       {{"other.md", entry}},
       true,
       {candidate("p1", "c.md", "K", hash)},
       std::string("p1"),
       false,
       false,
       true},
      {"matched through the hash without the id line",
       {{"c.md", "---\nid: changed\nname: E\n---\nbody\n"}},
       true,
       {candidate("p1", "c.md", "K", "nope", memory_sha256_without_id(entry))},
       std::nullopt,
       false,
       true,
       false},
      {"no entries folder", {}, true, {candidate("p1", "c.md", "K", hash)}, std::nullopt, false, true, false},
      {"upper-case MD is not looked at",
       {{"c.MD", "x"}},
       true,
       {candidate("p1", "c.md", "K", hash)},
       std::nullopt,
       false,
       true,
       false},
      {"the synced item id confirms a known bucket",
       {{"other.md", "x"}},
       true,
       {candidate("p1", "c.md", "K", hash)},
       std::string("p1"),
       true,
       true,
       false},
      {"two projects: left alone",
       {{"other.md", "x"}},
       true,
       {candidate("p1", "c.md", "K", hash), candidate("p2", "c.md", "K", hash)},
       std::nullopt,
       false,
       false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StageHarness h;
    // The folder K exists in each row, but entries is created only along with a file. The row
    // without files therefore has a memory folder with no entries in it.
    fs::create_directories(h.memory("K"));
    for (const auto& [name, text] : row.files) write(h.memory("K") / "entries" / name, text);
    if (row.prior_bucket) {
      CloudMemoryProjectMappings prior;
      prior.buckets["K"] = *row.prior_bucket;
      ASSERT_TRUE(write_memory_project_mappings(h.roots.user_root, prior));
    }
    auto in = h.input(row.remote);
    // Records that this item was synced before under the same id. That settles K although other.md
    // matches nothing; without it, the second row shows such a bucket being dropped.
    if (row.synced_same_id) in.synced_items["memory\nproject-v2/p1/c.md"].item_id = "csitem_p1c.md";
    // On success this returns the keys that could not be confirmed; the accepted mappings are
    // found only in the file.
    auto unverified = map_remote_memory_projects(in);
    ASSERT_TRUE(unverified) << unverified.error().full_text();
    EXPECT_EQ(unverified->contains("K"), row.unverified);
    const auto after = h.mappings();
    EXPECT_EQ(after.verified_mappings.contains("K"), row.verified);
    if (row.verified) {
      EXPECT_EQ(after.buckets.at("K"), "p1");
    }
    // An unconfirmed key also loses its earlier bucket: in the second row K starts mapped to p1
    // and must be gone afterwards.
    if (row.unverified) {
      EXPECT_FALSE(after.buckets.contains("K"));
    }
  }
}

TEST(LocalScanStage, MappingsFileTouchedOnlyWhenNeeded) {
  StageHarness h;
  // Unreadable mappings: the stage must not even read them when no remote item names a memory key.
  write(h.mappings_file(), "not json");
  RemoteItem plain = candidate("p1", "c.md", "K", "h");
  // With the bucket list empty, the item names no memory key, so there is nothing to map.
  plain.legacy_memory_buckets.clear();
  EXPECT_TRUE(map_remote_memory_projects(h.input({plain})));
  // The same bytes as before show that the file was not rewritten either.
  EXPECT_EQ(storage::read_file_bytes(h.mappings_file()).value(), "not json");

  // A key whose folder is gone loses both entries; a bound key is never changed.
  const fs::path linked = h.tmp.path() / "linked";
  fs::create_directories(linked);
  // The key is derived from the linked path, and the binding below points to that same path. This
  // is what makes it a bound key.
  const std::string bound_key = runtime::memory::project_memory_key(linked);
  CloudProjectBindings bindings;
  bindings.projects["pb"] = CloudProjectBinding{"P", linked, "2026-01-01T00:00:00+00:00"};
  ASSERT_TRUE(save_project_bindings(h.roots.user_root, bindings));
  fs::create_directories(h.memory(bound_key) / "entries");
  // An entry that does not match c.md. For an unbound key this would drop the bucket, so the
  // surviving "p9" shows that the binding takes precedence.
  write(h.memory(bound_key) / "entries" / "z.md", "unrelated");
  CloudMemoryProjectMappings prior;
  prior.buckets = {{"gone", "p1"}, {bound_key, "p9"}};
  prior.verified_mappings = {{"gone", "p1"}};
  // Replaces the unreadable file from the first half, so the next call has valid mappings to read.
  ASSERT_TRUE(write_memory_project_mappings(h.roots.user_root, prior));
  // Both candidates claim p1. For the bound key this contradicts the stored "p9", and for "gone"
  // no folder was ever created.
  ASSERT_TRUE(map_remote_memory_projects(
      h.input({candidate("p1", "c.md", "gone", "h"), candidate("p1", "c.md", bound_key, "h")})));
  const auto after = h.mappings();
  EXPECT_FALSE(after.buckets.contains("gone"));
  EXPECT_FALSE(after.verified_mappings.contains("gone"));
  EXPECT_EQ(after.buckets.at(bound_key), "p9");
}

TEST(LocalScanStage, UnsettledItemsHeldAndExclusionsSkipped) {
  StageHarness h;
  // The only entry differs from the candidate c.md in name and content, so K stays unsettled and
  // its items have to be held.
  write(h.memory("K") / "entries" / "other.md", "x");
  auto in = h.input({candidate("p1", "c.md", "K", "h")});
  RemoteItem legacy_item;
  legacy_item.category = "memory";
  // This item has no bucket; it belongs to K only through the key inside its path.
  legacy_item.logical_key = "project/K/entries/c.md";
  in.remote_items.emplace_back("memory\nproject/K/entries/c.md", legacy_item);
  // Exclusions use the same form as the remote keys: category, newline, logical key.
  in.exclusions = {"skill\nexcluded"};
  in.index_artifacts = true;
  in.enabled_categories = {"memory", "artifact"};

  std::vector<std::string> order;
  LocalScanPasses passes;
  passes.conversation_artifacts = [&](const LocalScanInput&) -> Result<std::size_t> {
    order.push_back("artifacts");
    return 0;
  };
  passes.local_items = [&](const LocalScanInput&) -> Result<server::cloud_sync::LocalScan> {
    order.push_back("items");
    server::cloud_sync::LocalScan scan;
    auto item = [](std::string category, std::string key, std::optional<std::string> bucket) {
      LocalSyncItem i;
      i.category = std::move(category);
      i.logical_key = std::move(key);
      i.legacy_memory_bucket = std::move(bucket);
      return i;
    };
    // One item for each outcome: the first is held for its bucket K, the second excluded by key,
    // and the third is the only one to remain.
    scan.items = {item("memory", "project-v2/p1/mine.md", "K"), item("skill", "excluded", std::nullopt),
                  item("skill", "kept", std::nullopt)};
    return scan;
  };
  auto scan = prepare_local_scan(in, passes);
  ASSERT_TRUE(scan) << scan.error().full_text();
  EXPECT_EQ(order, (std::vector<std::string>{"artifacts", "items"}));
  ASSERT_EQ(scan->items.size(), 1u);
  EXPECT_EQ(scan->items[0].logical_key, "kept");
  // Three ways to be held for K: a local item by its bucket, a remote item by its bucket list and
  // a legacy item by its path.
  const std::set<std::string> held = {"memory\nproject-v2/p1/mine.md", "memory\nproject-v2/p1/c.md",
                                      "memory\nproject/K/entries/c.md"};
  EXPECT_EQ(scan->held_keys, held);
  EXPECT_EQ(scan->excluded_keys, (std::set<std::string>{"skill\nexcluded"}));
  // The skipped keys must be exactly the held and the excluded ones together.
  std::set<std::string> skipped = held;
  skipped.insert("skill\nexcluded");
  EXPECT_EQ(scan->skipped_keys, skipped);
  // Being held does not remove the legacy item's decision; it must still be reported.
  ASSERT_TRUE(scan->legacy_migrations.contains("memory\nproject/K/entries/c.md"));

  // Without the artifact flag the index is not run.
  in.index_artifacts = false;
  order.clear();
  ASSERT_TRUE(prepare_local_scan(in, passes));
  EXPECT_EQ(order, (std::vector<std::string>{"items"}));
}

}  // namespace
}  // namespace tarvo::server::projects
