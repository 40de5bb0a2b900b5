/*
 * Checks where template snapshots are cached and how they are found again. A snapshot has a
 * primary path built from encoded names and, if its id and version are plain path segments, a
 * legacy path that uses them unchanged. Writing goes to the primary path, while loading and the
 * cached check look at both. The tests write files into either layout by hand, so they can tell
 * which one answered.
 */
#include "runtime/employee/template_snapshot_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/sha256.h"
#include "support/test_home.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

// Inserts the values without escaping, so they must not contain quotes or backslashes. The name
// serves as a marker for which file was loaded.
std::string snapshot_json(const std::string& id, const std::string& version, const std::string& name = "n") {
  return R"({"templateId":")" + id + R"(","version":")" + version + R"(","name":")" + name + R"("})";
}

// Builds the same snapshot in memory with all other members at their defaults, for comparison with
// what comes back from disk.
TemplateSnapshot snapshot(const std::string& id, const std::string& version) {
  TemplateSnapshot s;
  s.template_id = id;
  s.version = version;
  s.name = "n";
  return s;
}

// Pins both paths for each id and version, since a changed rule would make files already in a
// cache unreachable.
TEST(TemplateSnapshotCache, PathsUseSafeNamesAndLegacyOnlyForPlainSegments) {
  const fs::path cache = "/c";
  struct Case {
    std::string id, version;
    fs::path primary;
    std::optional<fs::path> legacy;
  };
  // Plain and safe are different questions. "a b" is one plain segment, so it has a legacy path
  // with the space, yet its primary folder is a%20b. "a/b" would span two folders and has no
  // legacy path. Version "1.0." ends in a dot and gets an underscore, and with the suffix becomes
  // _1.0..json.
  const Case cases[] = {
      {"writer", "1.0", "/c/writer/1.0.json", fs::path("/c/writer/1.0.json")},
      {"CON", "1.0", "/c/_CON/1.0.json", fs::path("/c/CON/1.0.json")},
      {"a/b", "1.0", "/c/a%2Fb/1.0.json", std::nullopt},
      {"tpl", "1.0.", "/c/tpl/_1.0..json", fs::path("/c/tpl/1.0..json")},
      {"a b", "1.0", "/c/a%20b/1.0.json", fs::path("/c/a b/1.0.json")},
      {"..", "1.0", "/c/_../1.0.json", std::nullopt},
      {"tpl", "", "/c/tpl/_.json", std::nullopt},
      {"x\\y", "1", "/c/x%5Cy/1.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "@" + c.version);
    EXPECT_EQ(template_snapshot_path(cache, c.id, c.version), c.primary);
    EXPECT_EQ(legacy_template_snapshot_path(cache, c.id, c.version), c.legacy);
  }
  // Only the exact names "." and ".." are refused for their dots; three dots are an ordinary name.
  for (const char* plain : {"a", "1.0", "a b", "..."}) EXPECT_TRUE(is_plain_path_segment(plain)) << plain;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_plain_path_segment(bad)) << bad;
}

// The target path comes from the id and version inside the snapshot; the caller passes only the
// cache folder.
TEST(TemplateSnapshotCache, WriteStoresUnderTheSnapshotsOwnIdAndLoadReadsItBack) {
  testing::TempDir tmp;
  const fs::path cache = tmp.path() / "employee-templates-cache";
  // Each pair needs rewriting in its id or its version, so these files land where the unchanged
  // names would not lead.
  for (const auto& [id, version, relative] : {std::tuple{"CON", "1.0", "_CON/1.0.json"},
                                              {"a/b", "1.0", "a%2Fb/1.0.json"},
                                              {"tpl", "1.0.", "tpl/_1.0..json"}}) {
    SCOPED_TRACE(relative);
    auto written = write_template_snapshot(cache, snapshot(id, version));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, cache / relative);
    EXPECT_FALSE(fs::exists(cache / (std::string(relative) + ".tmp")));
    EXPECT_EQ(read_text_file(*written), template_snapshot_text(snapshot(id, version)));
    auto loaded = load_template_snapshot(cache, id, version);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, snapshot(id, version));
    // With an empty digest the check asks only whether a file is there.
    EXPECT_TRUE(is_template_snapshot_cached(cache, id, version, ""));
  }
}

// The steps share one cache folder and run in order: legacy only, then both layouts, then a broken
// primary file beside the intact legacy one.
TEST(TemplateSnapshotCache, LoadFallsBackToTheLegacyLayoutAndSkipsBrokenFiles) {
  testing::TempDir tmp;
  const fs::path cache = tmp.path();
  // Only the old plain layout holds CON@1.0.
  write_text_file(cache / "CON" / "1.0.json", snapshot_json("CON", "1.0", "legacy"));
  auto legacy = load_template_snapshot(cache, "CON", "1.0");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->name, "legacy");
  // The safe layout wins once it holds a readable file.
  write_text_file(cache / "_CON" / "1.0.json", snapshot_json("CON", "1.0", "safe"));
  EXPECT_EQ(load_template_snapshot(cache, "CON", "1.0")->name, "safe");
  // A broken safe file falls back to the legacy one.
  write_text_file(cache / "_CON" / "1.0.json", "{broken");
  EXPECT_EQ(load_template_snapshot(cache, "CON", "1.0")->name, "legacy");
  // Where both layouts name one file, a broken file is simply nothing.
  write_text_file(cache / "tpl" / "2.0.json", "{broken");
  // For tpl and 2.0 the primary and legacy paths are the same file, so there is no second copy to
  // fall back to.
  EXPECT_FALSE(load_template_snapshot(cache, "tpl", "2.0"));
  EXPECT_FALSE(load_template_snapshot(cache, "missing", "1.0"));
  EXPECT_FALSE(read_template_snapshot_file(cache / "nowhere.json"));
}

// The digest is taken over the file as stored, not over a snapshot parsed and written again, so
// the compact text used here matches its own hash.
TEST(TemplateSnapshotCache, CachedCheckComparesTheDigestOfTheFileBytes) {
  testing::TempDir tmp;
  const fs::path cache = tmp.path();
  const std::string bytes = snapshot_json("tpl", "1.0");
  write_text_file(cache / "tpl" / "1.0.json", bytes);
  const std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The legacy-only file of CON is found as well.
  write_text_file(cache / "CON" / "1.0.json", bytes);
  // The label is printed on failure, since several cases share the same id and version.
  struct Case {
    const char* label;
    std::string id, version, expected;
    bool cached;
  };
  // White space alone counts as no digest, but white space around a digest is not trimmed and
  // makes it differ. The legacy case finds a file under CON whose content names tpl, so a matching
  // digest is enough and the id inside is not compared.
  const Case cases[] = {
      {"matching digest", "tpl", "1.0", digest, true},
      {"upper-case expected digest", "tpl", "1.0", upper, true},
      {"empty digest counts any file", "tpl", "1.0", "", true},
      {"blank digest counts any file", "tpl", "1.0", " \t", true},
      {"other digest", "tpl", "1.0", sha256_hex("other"), false},
      {"digest with white space around it", "tpl", "1.0", " " + digest, false},
      {"no file", "tpl", "2.0", "", false},
      {"legacy file", "CON", "1.0", digest, true},
      {"unsafe id has no legacy path", "a/b", "1.0", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_template_snapshot_cached(cache, c.id, c.version, c.expected), c.cached) << c.label;
  }
}

}  // namespace
}  // namespace tarvo::runtime::employee
