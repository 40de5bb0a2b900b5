// The skill step of the local items pass over real skill folders: cached packages written by the project's
// zip writer and read back by its reader, the fingerprint stream, reuse, pruning and the legacy copies.
#include "server/cloud_sync/skill_packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "server/cloud_sync/skill_copies.h"
#include "server/projects/memory_entry_file.h"
#include "storage/skill_package.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;

constexpr const char* kDemoBase = "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea";
// Both ids have the one accepted form, "csitem_" and then exactly 24 characters; LegacyNameRows
// shows 23 and 25 being refused.
constexpr const char* kItemId = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kOtherId = "csitem_BBBBBBBBBBBBBBBBBBBBBBBB";

// Googletest builds a new fixture object for each test, so every test starts with an empty
// temporary tree. The packages folder is not created here; the first scan that writes a package
// has to make it.
class SkillFolders : public ::testing::Test {
 protected:
  fs::path skills() const { return dir_.path() / "skills"; }
  fs::path packages() const { return dir_.path() / "cloud-storage" / "skill-packages"; }
  // One file at the top and one in a subfolder, so that the package and its fingerprint cover a
  // nested path too. Nothing is scanned yet, and tests add further files before they call scan().
  void demo_skill() {
    write_text_file(skills() / "demo" / "SKILL.md", "# demo\n");
    write_text_file(skills() / "demo" / "docs" / "a.txt", "hello");
  }
  // Collects into a fresh list on each call, so a result holds the items of that one scan and two
  // scans can be compared. Without an argument no key filter is applied.
  Result<std::vector<LocalSyncItem>> scan(const KeyFilter& filter = std::nullopt) {
    std::vector<LocalSyncItem> items;
    if (auto s = scan_skill_packages(skills(), packages(), items, filter); !s) return fail(s.error());
    return items;
  }
  // Works in nanoseconds so that a rewrite within the same second still shows. The seconds are
  // widened to 64 bits before the multiplication, because the product would not fit in 32 bits.
  static std::int64_t mtime_ns(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  TempDir dir_;
};

using SkillPackageCache = SkillFolders;
using SkillLegacyCopies = SkillFolders;

TEST_F(SkillPackageCache, FingerprintStreamOfAFixedTwoFileSkill) {
  demo_skill();
  // Goes past the scan and its cache on purpose: a failure here points at the fingerprint stream
  // and not at reuse.
  auto files = storage::validate_skill_archive_root(skills() / "demo", "demo");
  ASSERT_TRUE(files) << files.error().full_text();
  // The skill's name is hashed along with its files, so equal files under another name give
  // another fingerprint. The two size fields in the stream are 7 for "# demo" with its newline and
  // 5 for "hello".
  auto fingerprint = skill_content_fingerprint("demo", *files);
  ASSERT_TRUE(fingerprint);
  // SHA-256 of u64le(4) "demo", then per file u64le(len) path, u64le(size), bytes.
  EXPECT_EQ(*fingerprint, "be507bb1565834bd4e8b2b589f953f4d7b241f4b4c5ee4289051407f4987f490");
}

TEST_F(SkillPackageCache, PackageIsWrittenOnceAndReadsBackAsTheSkill) {
  demo_skill();
  auto first = scan();
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_EQ(first->size(), 1u);
  // A reference into the first result. That list has to stay alive and unchanged, because the
  // second scan is compared with it at the end.
  const LocalSyncItem& item = first->front();
  const fs::path archive = packages() / (std::string(kDemoBase) + ".zip");
  const fs::path fingerprint = packages() / (std::string(kDemoBase) + ".fingerprint");
  EXPECT_EQ(item.category, "skill");
  EXPECT_EQ(item.logical_key, "demo");
  // A short name serves as the key unchanged, so there is no original key to carry.
  // LongSkillNameIsHashedAndKeepsItsFullName has the other case.
  EXPECT_FALSE(item.original_logical_key);
  EXPECT_EQ(item.local_path, archive);
  // The item's hash and size are those of the zip file itself. The state of the folder is
  // described by the separate fingerprint file.
  EXPECT_EQ(item.content_sha256, projects::sha256_file_hex(archive).value());
  EXPECT_EQ(item.size_bytes, fs::file_size(archive));
  // The file holds the bare 64 hex digits with no newline, the same value that the stream test
  // expects for these two files.
  EXPECT_EQ(storage::read_file_bytes(fingerprint).value(),
            "be507bb1565834bd4e8b2b589f953f4d7b241f4b4c5ee4289051407f4987f490");
  const TempDir staging;
  auto extracted =
      storage::extract_skill_archive(archive, storage::kSkillArchiveLimits, staging.path() / "x");
  ASSERT_TRUE(extracted) << extracted.error().full_text();
  EXPECT_EQ(storage::read_file_bytes(extracted->skill_dir / "docs" / "a.txt").value(), "hello");

  // Equal content hashes alone would not show reuse, since packing again could give the same
  // bytes. Unchanged modification times show that neither file was written a second time.
  const auto archive_time = mtime_ns(archive);
  const auto fingerprint_time = mtime_ns(fingerprint);
  auto second = scan();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().content_sha256, item.content_sha256);
  EXPECT_EQ(mtime_ns(archive), archive_time);
  EXPECT_EQ(mtime_ns(fingerprint), fingerprint_time);
}

// The rows run one after another on the same folder. Each first overwrites the stored fingerprint,
// so what the row before left in that file does not matter.
TEST_F(SkillPackageCache, StoredFingerprintRows) {
  demo_skill();
  ASSERT_TRUE(scan());
  const fs::path archive = packages() / (std::string(kDemoBase) + ".zip");
  const fs::path fingerprint = packages() / (std::string(kDemoBase) + ".fingerprint");
  const std::string exact = storage::read_file_bytes(fingerprint).value();
  std::string upper = exact;
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string stored;
    bool archive_deleted;
    bool repacked;
  };
  // Whitespace around the stored value is ignored when it is compared, but letter case is not:
  // upper-case digits count as another fingerprint and the skill is packed again.
  const Row rows[] = {{exact + "\n", false, false},
                      {"  " + exact + " \r\n", false, false},
                      {upper, false, true},
                      {exact, true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    write_text_file(fingerprint, row.stored);
    if (row.archive_deleted) fs::remove(archive);
    // The 0 is only a filler for the row whose archive was just deleted; the time is compared for
    // reused packages alone, and those still have their archive.
    const auto before = fs::exists(archive) ? mtime_ns(archive) : 0;
    ASSERT_TRUE(scan());
    // Packing again stores the bare value, while reuse leaves the file as the row wrote it. In the
    // first row it therefore keeps its 65 bytes, 64 digits and a newline, and differs from the
    // exact text.
    EXPECT_EQ(row.repacked, storage::read_file_bytes(fingerprint).value() == exact);
    if (!row.repacked) {
      EXPECT_EQ(mtime_ns(archive), before);
    }
  }
}

TEST_F(SkillPackageCache, PruneRowsAndTheKeyFilterKeepsItsPackage) {
  demo_skill();
  // This folder exists during both scans, yet the rows below expect no package under the drafts
  // base to survive.
  write_text_file(skills() / "_drafts" / "SKILL.md", "# drafts\n");
  ASSERT_TRUE(scan());
  const std::string drafts = "d902cbb3b2a472802589010b0c9ba8d324b64cbe7e3601d89fd38e1d26b880c0";
  // The base of "demo" in upper case. It is treated as a stranger's package and removed, so names
  // are matched by exact case; the row needs a file system that tells case apart.
  const std::string upper_demo = "2A97516C354B68848CDBD8F54A226A0A55B21ED138E207AD6C5CBB9C00AA5AEA";
  struct Row {
    std::string name;
    bool kept;
  };
  // Three rules meet here: a package name that belongs to no current skill goes, a leftover with a
  // leading dot and .tmp goes, and any other file stays. The drafts base with .txt stays because
  // of its extension.
  const Row rows[] = {{drafts + ".zip", false},     {drafts + ".fingerprint", false},
                      {upper_demo + ".zip", false}, {"." + std::string(kDemoBase) + ".0f0e-uuid.tmp", false},
                      {".anything.tmp", false},     {"readme.txt", true},
                      {drafts + ".txt", true},      {std::string(kDemoBase) + ".zip", true}};
  // Skips what is already there, so the real archive of "demo" from the first scan is not
  // overwritten with "x".
  for (const auto& row : rows)
    if (!fs::exists(packages() / row.name)) write_text_file(packages() / row.name, "x");
  // A folder whose name merely begins like a package; pruning must leave it alone.
  fs::create_directories(packages() / (drafts + ".zip.d"));
  // The filter lets through only the skill "other", so "demo" is not reported by this scan. Its
  // package must stay all the same: pruning goes by the skills that exist, not by those selected.
  ASSERT_TRUE(scan(KeyFilter(std::set<std::string>{"skill\nother"})));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(packages() / row.name), row.kept);
  }
  EXPECT_TRUE(fs::exists(packages() / (std::string(kDemoBase) + ".fingerprint")));
  EXPECT_TRUE(fs::exists(packages() / (drafts + ".zip.d")));

  // No skills root at all: everything named like a package goes, other files stay.
  fs::remove_all(skills());
  // A missing skills root counts as having no skills, not as an error, so the step succeeds and
  // still prunes.
  ASSERT_TRUE(scan());
  EXPECT_FALSE(fs::exists(packages() / (std::string(kDemoBase) + ".zip")));
  EXPECT_TRUE(fs::exists(packages() / "readme.txt"));
}

TEST_F(SkillPackageCache, UnsafeNamesFailTheStepAndHiddenNamesChangeNothing) {
  demo_skill();
  auto clean = scan();
  ASSERT_TRUE(clean);
  write_text_file(skills() / "demo" / ".env", "secret");
  write_text_file(skills() / "demo" / ".git" / "HEAD", "ref");
  write_text_file(skills() / "demo" / "__MACOSX" / "x", "x");
  write_text_file(skills() / "demo" / ".DS_Store", "x");
  auto hidden = scan();
  ASSERT_TRUE(hidden);
  // Equal archive hashes show that none of the four added names entered the package. The scan of
  // the plain folder has to come before they are written.
  EXPECT_EQ(hidden->front().content_sha256, clean->front().content_sha256);

  // CON is a reserved device name on Windows even with an extension. One such name fails the whole
  // step; the file is not quietly left out of the package.
  write_text_file(skills() / "demo" / "tools" / "CON.txt", "x");
  auto reserved = scan();
  ASSERT_FALSE(reserved);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the sentence open.
  EXPECT_EQ(reserved.error().full_text().rfind("unsafe path component 'CON.txt' in tools/CON.txt: ", 0), 0u)
      << reserved.error().full_text();
}

TEST_F(SkillPackageCache, LongSkillNameIsHashedAndKeepsItsFullName) {
  const std::string name(192, 'k');
  write_text_file(skills() / name / "SKILL.md", "# k\n");
  auto items = scan();
  ASSERT_TRUE(items) << items.error().full_text();
  ASSERT_EQ(items->size(), 1u);
  // A name of 192 characters is replaced by a hashed key with a recognizable prefix. The full name
  // then travels in the original key, as it cannot be recovered from the hash.
  EXPECT_EQ(items->front().logical_key.rfind("path-sha256:", 0), 0u);
  EXPECT_EQ(items->front().original_logical_key, name);
}

TEST_F(SkillLegacyCopies, LegacyNameRows) {
  const std::string id = kItemId;
  struct Row {
    std::string name;
    std::optional<std::string> base;
    std::optional<std::string> item_id;
    std::string folder;
  };
  // A name splits only with a non-empty base and a well-formed id. The id with a dot has 12 + 1 +
  // 11 = 24 characters, so it is refused for the character and not for its length.
  const Row rows[] = {
      {"notes.md@conflict:" + id, "notes.md", id, ".cloud-legacy-conflicts"},
      {"notes.md@restored:" + id, "notes.md", id, ".cloud-legacy-restored"},
      {"@conflict:" + id, std::nullopt, std::nullopt, ""},
      {"a@conflict:csitem_" + std::string(23, 'A'), std::nullopt, std::nullopt, ""},
      {"a@conflict:csitem_" + std::string(25, 'A'), std::nullopt, std::nullopt, ""},
      {"a@conflict:csitem_AAAAAAAAAAAA.AAAAAAAAAAA", std::nullopt, std::nullopt, ""},
      {"a@conflict:item_" + std::string(24, 'A'), std::nullopt, std::nullopt, ""},
      // The conflict marker is tried first: the base ends with the restore marker and its id.
      {"a@restored:" + std::string(kOtherId) + "@conflict:" + id, "a@restored:" + std::string(kOtherId), id,
       ".cloud-legacy-conflicts"},
      // The same marker twice: the last one splits.
      {"a@conflict:x@conflict:" + id, "a@conflict:x", id, ".cloud-legacy-conflicts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_legacy_copy_name(row.name);
    // Stops the test on a mismatch, since the lines below read both optionals and need them to be
    // filled.
    ASSERT_EQ(parsed.has_value(), row.base.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->base, *row.base);
    EXPECT_EQ(parsed->item_id, *row.item_id);
    EXPECT_EQ(parsed->isolation_folder, row.folder);
  }
}

TEST_F(SkillLegacyCopies, LegacyCopyIsIsolatedAndReportedUnderItsKey) {
  demo_skill();
  const fs::path legacy = skills() / "demo" / "docs" / ("notes.md@conflict:" + std::string(kItemId));
  write_text_file(legacy, "kept copy");
  auto items = scan();
  ASSERT_TRUE(items) << items.error().full_text();
  // The isolated path is built from the isolation folder, the item id, the skill, the path inside
  // the skill and the base name without its marker. The id level keeps copies of the same file
  // apart.
  const fs::path isolated = skills() / ".cloud-legacy-conflicts" / kItemId / "demo" / "docs" / "notes.md";
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(storage::read_file_bytes(isolated).value(), "kept copy");
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].logical_key, "demo");
  const LocalSyncItem& copy = (*items)[1];
  // The key still carries the marker and id although the file has moved, so moving the copy does
  // not make it a new item. FailedIsolationReportsTheCopiesInPlace expects the same form.
  EXPECT_EQ(copy.logical_key, "demo/docs/notes.md@conflict:" + std::string(kItemId));
  EXPECT_EQ(copy.original_logical_key,
            ".cloud-legacy-conflicts/" + std::string(kItemId) + "/demo/docs/notes.md");
  EXPECT_EQ(copy.local_path, isolated);
  EXPECT_EQ(copy.display_name, "notes.md");
  // The copy never entered the package: the skill's hash is that of the folder without it.
  auto again = scan();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].content_sha256, (*items)[0].content_sha256);
}

TEST_F(SkillLegacyCopies, FailedIsolationReportsTheCopiesInPlace) {
  demo_skill();
  const fs::path legacy = skills() / "demo" / ("notes.md@restored:" + std::string(kItemId));
  write_text_file(legacy, "copy");
  // A file where the isolation folder must be created makes the copy fail.
  write_text_file(skills() / ".cloud-legacy-restored", "not a folder");
  auto items = scan();
  ASSERT_TRUE(items) << items.error().full_text();
  EXPECT_TRUE(fs::exists(legacy));
  ASSERT_EQ(items->size(), 2u);
  // The copy left in place comes before the skill here, while an isolated copy comes after it.
  EXPECT_EQ((*items)[0].logical_key, "demo/notes.md@restored:" + std::string(kItemId));
  // Names the place the copy would have moved to, though nothing exists there; local_path is what
  // tells where the file really is.
  EXPECT_EQ((*items)[0].original_logical_key,
            ".cloud-legacy-restored/" + std::string(kItemId) + "/demo/notes.md");
  EXPECT_EQ((*items)[0].local_path, legacy);
  EXPECT_EQ((*items)[1].logical_key, "demo");
}

TEST_F(SkillLegacyCopies, CopyFoldersAndPackageCopies) {
  write_text_file(skills() / ".cloud-conflicts" / kItemId / "demo" / "SKILL.md", "c");
  write_text_file(skills() / ".cloud-conflicts" / kItemId / "demo" / "x.cloud-sync.tmp", "t");
  write_text_file(skills() / ".cloud-conflicts" / "stray.txt", "ignored");
  write_text_file(skills() / ".cloud-conflicts" / "not-an-id" / "f", "ignored");
  write_text_file(skills() / ".cloud-restored" / kOtherId / "r.md", "r");
  // "demo-conflict-<id>" as unpadded base64url, split over two folder levels.
  const std::string key = "demo-conflict-" + std::string(kItemId);
  const std::string encoded = "ZGVtby1jb25mbGljdC1jc2l0ZW1fQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";
  // The encoded key is cut after 20 characters, so the folder names have to be joined again before
  // decoding. The key has 14 + 31 = 45 bytes, a multiple of three, which gives 60 characters and
  // no padding.
  write_text_file(skills() / ".cloud-legacy-package-conflicts" / kItemId / encoded.substr(0, 20) /
                      encoded.substr(20) / "archive.zip",
                  "zip");
  // A padded segment, and a key naming another item id, are not reported.
  write_text_file(skills() / ".cloud-legacy-package-conflicts" / kItemId / "YQ==" / "archive.zip", "zip");
  write_text_file(skills() / ".cloud-legacy-package-conflicts" / kOtherId / encoded / "archive.zip", "zip");
  auto items = scan();
  ASSERT_TRUE(items) << items.error().full_text();
  // Eight files were written and three are reported. The temporary file, the file outside an id
  // folder and the folder not named by an id drop out along with the last two archives.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].logical_key, ".cloud-conflicts/" + std::string(kItemId) + "/demo/SKILL.md");
  EXPECT_EQ((*items)[0].original_logical_key, (*items)[0].logical_key);
  EXPECT_EQ((*items)[1].logical_key, ".cloud-restored/" + std::string(kOtherId) + "/r.md");
  EXPECT_EQ((*items)[2].logical_key, key);
  // The display name is the part of the decoded key before "-conflict-"; the original key below
  // keeps the folders as they are split on disk.
  EXPECT_EQ((*items)[2].display_name, "demo");
  EXPECT_EQ((*items)[2].original_logical_key, ".cloud-legacy-package-conflicts/" + std::string(kItemId) +
                                                  "/" + encoded.substr(0, 20) + "/" + encoded.substr(20) +
                                                  "/archive.zip");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
