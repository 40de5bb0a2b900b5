// The update package cache: the record's layout and reading, the check's answers as the file on disk and the
// record decide them, the folder emptied only for a record of another package, and the byte and clear
// commands' helpers.
#include "updater/cache.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// The record most rows share: 1.4.0, 1000 bytes expected, 400 downloaded. The 400 stays even when
// `complete` is set, so a row that expects 1000 downloaded bytes shows that the answer is taken
// from the file's size and not from the record.
CacheMeta record(bool complete = false, std::string etag = "") {
  return CacheMeta{"1.4.0", "https://u.test/p.tar.gz", 1000, 400, complete, std::move(etag)};
}

TEST(UpdaterCache, RecordLayoutAndReading) {
  tarvo::testing::TempDir home;
  const auto dir = updater_cache_dir(home.path());
  EXPECT_EQ(dir, home.path() / "global" / "updater");
  ASSERT_TRUE(write_cache_meta(dir, record(false, "e1")));
  // The whole text is compared, so key order, the two-space indent and the lack of a final newline
  // are all part of the layout.
  EXPECT_EQ(
      read_text_file(dir / "meta.json"),
      "{\n  \"version\": \"1.4.0\",\n  \"url\": \"https://u.test/p.tar.gz\",\n  \"expected_size\": 1000,\n"
      "  \"downloaded_size\": 400,\n  \"complete\": false,\n  \"etag\": \"e1\"\n}");
  EXPECT_FALSE(fs::exists(dir / "meta.json.tmp"));

  // Only the etag may be absent, and it then reads as empty. A key the reader does not know, here
  // "extra", does not make the record unreadable.
  auto no_etag = parse_cache_meta(
      R"({"version":"1","url":"u","expected_size":0,"downloaded_size":5,"complete":true,"extra":1})");
  ASSERT_TRUE(no_etag);
  EXPECT_EQ(no_etag->etag, "");
  EXPECT_TRUE(no_etag->complete);
  const char* unreadable[] = {
      R"({"version":"1","url":"u","expected_size":0,"downloaded_size":5})",
      R"({"version":"1","url":"u","expected_size":-1,"downloaded_size":5,"complete":false})",
      R"({"version":1,"url":"u","expected_size":0,"downloaded_size":5,"complete":false})",
      R"({"version":"1","url":"u","expected_size":0,"downloaded_size":5,"complete":"no"})",
      R"({"version":"1","url":"u","expected_size":0,"downloaded_size":5,"complete":false,"etag":3})",
      R"({"version":"1","url":"u","expected_size":0,"downloaded_size":5,"complete":false} x)",
      "[]",
      "not json",
  };
  // An etag of the wrong type rejects the whole record, unlike an absent one. So do a missing
  // `complete`, a negative size and text after the closing brace.
  for (const char* text : unreadable) EXPECT_FALSE(parse_cache_meta(text)) << text;
}

TEST(UpdaterCache, CheckAnswersByTheFileOnDisk) {
  struct Row {
    const char* name;
    CacheMeta meta;
    std::size_t file_size;  // bytes of 1.4.0.tar.gz; npos: no file
    std::string version;
    // 0 means the caller knows no size. It does not count as a difference from the record's 1000,
    // so the folder stays.
    std::uint64_t expected;
    // Only two non-empty etags that differ reject the record: "a" against "b" does, while no etag,
    // an empty one asked for, or a record without one leaves the partial file usable.
    std::optional<std::string> etag;
    CacheStatus status;
    std::uint64_t downloaded;
    // False where version, size or etag shows that the record is another package's. A file that is
    // short, too long, empty or absent also answers None, but the record is kept.
    bool folder_stays;
  };
  const auto none = std::string::npos;
  const Row rows[] = {
      {"partial", record(), 400, "1.4.0", 1000, std::nullopt, CacheStatus::Partial, 400, true},
      {"size from the record", record(), 400, "1.4.0", 0, std::nullopt, CacheStatus::Partial, 400, true},
      {"complete", record(true), 1000, "1.4.0", 1000, std::nullopt, CacheStatus::Complete, 1000, true},
      {"complete but short", record(true), 999, "1.4.0", 1000, std::nullopt, CacheStatus::None, 0, true},
      {"longer than expected", record(), 1001, "1.4.0", 1000, std::nullopt, CacheStatus::None, 0, true},
      {"no size anywhere", CacheMeta{"1.4.0", "https://u.test/p.tar.gz", 0, 0, false, ""}, 5, "1.4.0", 0,
       std::nullopt, CacheStatus::Partial, 5, true},
      {"empty file", record(), 0, "1.4.0", 1000, std::nullopt, CacheStatus::None, 0, true},
      {"no package file", record(), none, "1.4.0", 1000, std::nullopt, CacheStatus::None, 0, true},
      {"etag differs", record(false, "a"), 400, "1.4.0", 1000, "b", CacheStatus::None, 0, false},
      {"record without etag", record(), 400, "1.4.0", 1000, "b", CacheStatus::Partial, 400, true},
      {"empty etag asked", record(false, "a"), 400, "1.4.0", 1000, "", CacheStatus::Partial, 400, true},
      {"other version", record(), 400, "1.5.0", 1000, std::nullopt, CacheStatus::None, 0, false},
      {"other size", record(), 400, "1.4.0", 999, std::nullopt, CacheStatus::None, 0, false},
  };
  for (const auto& row : rows) {
    // A check can empty the folder, so each row gets a home of its own.
    tarvo::testing::TempDir home;
    const auto dir = updater_cache_dir(home.path());
    ASSERT_TRUE(write_cache_meta(dir, row.meta));
    // The file keeps the name of 1.4.0 in the row that asks for 1.5.0 too.
    if (row.file_size != none) write_text_file(dir / "1.4.0.tar.gz", std::string(row.file_size, 'x'));
    const auto got = updater_check_cache(dir, row.version, row.expected, "https://u.test/p.tar.gz", row.etag);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.downloaded_size, row.downloaded) << row.name;
    EXPECT_EQ(fs::exists(dir / "meta.json"), row.folder_stays) << row.name;
  }

  tarvo::testing::TempDir home;
  const auto dir = updater_cache_dir(home.path());
  EXPECT_EQ(serialize_cache_check(updater_check_cache(dir, "1.4.0", 0, "u", std::nullopt)).dump(),
            R"({"status":"none","downloaded_size":0})")
      << "no folder";
  // The folder does not exist at this point; writing the record creates it.
  ASSERT_TRUE(write_cache_meta(dir, record()));
  EXPECT_EQ(updater_check_cache(dir, "1.4.0", 1000, "https://other.test/", std::nullopt).status,
            CacheStatus::None);
  EXPECT_FALSE(fs::exists(dir)) << "a record of another address empties the folder";
  // This record lacks `complete`. Its version and address differ from those asked for below, which
  // would empty the folder if the record could be read.
  write_text_file(dir / "meta.json",
                  R"({"version":"1.4.0","url":"u","expected_size":1,"downloaded_size":0})");
  EXPECT_EQ(updater_check_cache(dir, "9.9.9", 0, "x", std::nullopt).status, CacheStatus::None);
  EXPECT_TRUE(fs::exists(dir / "meta.json")) << "an unreadable record is left alone";
}

TEST(UpdaterCache, VersionsThatNameNoFileAndTheBytes) {
  tarvo::testing::TempDir home;
  const auto dir = updater_cache_dir(home.path());
  // The version becomes part of a file name, so one that is empty, a dot name, or holds a slash,
  // backslash or colon gets no path. read_complete then fails with the same outer message as for a
  // file that is not there.
  for (const char* version : {"", ".", "..", "../x", "a:b", "a\\b", "a/b"}) {
    EXPECT_FALSE(cached_package_path(dir, version)) << version;
    auto read = read_complete(dir, version);
    ASSERT_FALSE(read) << version;
    EXPECT_EQ(read.error().message(), "read cached update package");
  }
  // Record and question agree on version, address and size here, so nothing marks another package,
  // and the answer must still be None.
  CacheMeta odd{"..", "u", 0, 0, false, ""};
  ASSERT_TRUE(write_cache_meta(dir, odd));
  EXPECT_EQ(updater_check_cache(dir, "..", 0, "u", std::nullopt).status, CacheStatus::None);

  write_text_file(dir / "1.4.0.tar.gz", std::string("\x1f\x8b\x08", 3));
  auto bytes = read_complete(dir, "1.4.0");
  ASSERT_TRUE(bytes);
  // Bytes must be read as unsigned: 0x8b is 139 in the array, where a signed char would give -117.
  EXPECT_EQ(bytes_as_json(*bytes).dump(), "[31,139,8]");
  EXPECT_EQ(bytes_as_json("").dump(), "[]");
  auto missing = read_complete(dir, "2.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read cached update package");
  // The outer message is the same for every failure here, so the cause is what tells a missing
  // file apart.
  EXPECT_FALSE(missing.error().causes().empty());

  EXPECT_TRUE(remove_updater_cache_dir(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(remove_updater_cache_dir(dir)) << "no folder is no failure";
}

}  // namespace
}  // namespace tarvo::updater
