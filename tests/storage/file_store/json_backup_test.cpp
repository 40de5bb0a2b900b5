/*
 * Checks how JSON files are stored with a .bak copy beside them, and the readers built on that
 * storage: config maps, cache entries and the store's error texts. A write goes through a .tmp
 * sibling and keeps the previous bytes as the backup; a read that cannot decode the main file
 * turns to the backup and puts it back in place. Most tests write raw bytes, call one reader or
 * writer, and then compare both the result and the files left on disk, along with the log lines
 * where a recovery is reported.
 */
#include "storage/file_store/json_backup.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// Both members are required, and they are written in the order listed in json_record. The byte
// comparisons of the write test depend on that order.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  static auto json_record() {
    return tarvo::record("Sample", tarvo::field("name", &Sample::name),
                         tarvo::field("count", &Sample::count));
  }
};

// Laid out as the writer does it, with two spaces of indentation and no final line feed.
constexpr std::string_view kGood = "{\n  \"name\": \"kept\",\n  \"count\": 7\n}";

// Gives arrays inside arrays with nothing in them: nested(2) is "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class FileStoreIo : public test::StoreTest {};

TEST_F(FileStoreIo, DamagedMainIsServedFromBackupAndRepaired) {
  struct Case {
    const char* what;
    std::string main;  // empty: no main file
  };
  // The first cases break the file or its syntax, the last ones its content. In the invalid UTF-8
  // case C3 opens a two-byte character but 28 cannot continue it. A repeated key is refused for a
  // record even though the JSON can be parsed, and -1 is valid JSON that does not fit the unsigned
  // count. All of them must lead to the backup.
  const Case cases[] = {
      {"missing", ""},
      {"truncated", "{\n  \"name\": \"new\",\n  \"cou"},
      {"trailing text", "{\"name\":\"new\",\"count\":1} x"},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"new\",\"count\":1}"},
      {"invalid UTF-8", "{\"name\":\"n\xC3\x28\",\"count\":1}"},
      {"duplicate key", "{\"name\":\"a\",\"name\":\"b\",\"count\":1}"},
      {"negative count", "{\"name\":\"a\",\"count\":-1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case keeps the files apart, and since the log lines carry the full path,
    // it also keeps the counts of one below true for this case alone.
    const fs::path file = root_ / c.what / "record.json";
    if (!c.main.empty()) write_bytes(file, c.main);
    write_bytes(with_appended_extension(file, "bak"), kGood);

    auto value = read_json_with_backup<Sample>(file);
    ASSERT_TRUE(value) << value.error().full_text();
    EXPECT_EQ(value->name, "kept");
    EXPECT_EQ(value->count, 7u);
    EXPECT_EQ(read_bytes(file), kGood) << "the main file is repaired byte for byte";
    // Recovery copies the backup and does not move it, so a second copy is still there if the main
    // file is damaged again.
    EXPECT_EQ(read_bytes(with_appended_extension(file, "bak")), kGood);

    auto warned = io_logged("WARN", "Failed to read " + q(file) + ": ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(", trying .bak"), std::string::npos) << warned[0];
    EXPECT_EQ(io_logged("INFO", "Recovered from .bak: " + q(file)).size(), 1u);
    EXPECT_TRUE(io_logged("ERROR", "Both main and .bak").empty());
  }
}

TEST_F(FileStoreIo, BothCopiesUnusableFailsAndChangesNothing) {
  const fs::path file = root_ / "index.json";
  const fs::path bak = with_appended_extension(file, "bak");
  write_bytes(file, "{broken");
  // Valid JSON but an array, so it cannot be decoded as Sample. A backup counts as usable only if
  // it decodes to the requested type.
  write_bytes(bak, "[1,2]");

  auto value = read_json_with_backup<Sample>(file);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "File corrupted and no backup available: " + q(file));
  EXPECT_TRUE(is_invalid_data(value.error()));
  // Neither file is touched when there is nothing good to restore, which leaves the damaged bytes
  // for someone to look at.
  EXPECT_EQ(read_bytes(file), "{broken");
  EXPECT_EQ(read_bytes(bak), "[1,2]");
  auto both = io_logged("ERROR", "Both main and .bak corrupted for " + q(file) + ": ");
  ASSERT_EQ(both.size(), 1u) << "the line names the main file, never the backup";
  EXPECT_EQ(both[0].find(".bak\""), std::string::npos) << both[0];
}

TEST_F(FileStoreIo, NoBackupFailsWithoutTheErrorLine) {
  const fs::path file = root_ / "record.json";
  write_bytes(file, "not json");
  auto value = read_json_with_backup<Sample>(file);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "File corrupted and no backup available: " + q(file));
  EXPECT_EQ(io_logged("WARN", "Failed to read " + q(file)).size(), 1u);
  // A missing backup is not a corrupted one: the warning about the main file is logged, the error
  // line about both files is not.
  EXPECT_TRUE(io_logged("ERROR", "Both main").empty());
}

TEST_F(FileStoreIo, OptionalFormAnswersAbsentWithoutLookingAtTheBackup) {
  const fs::path file = root_ / "file_index.json";
  write_bytes(with_appended_extension(file, "bak"), kGood);
  auto value = read_optional_json_with_backup<Sample>(file);
  ASSERT_TRUE(value) << value.error().full_text();
  // An absent value and a failed read are different answers. A missing main file gives the first,
  // whatever the backup holds, so a file deleted on purpose does not come back through this
  // reader.
  EXPECT_FALSE(value->has_value());
  EXPECT_FALSE(exists(file)) << "the backup is not copied back";
  EXPECT_TRUE(log_lines().empty());

  // The strict form treats the missing file as a failed read and restores it.
  auto strict = read_json_with_backup<Sample>(file);
  ASSERT_TRUE(strict) << strict.error().full_text();
  EXPECT_EQ(read_bytes(file), kGood);
}

// Pins the depth limit from both sides. Text past the limit is reported as invalid data, the same
// class of error as damaged JSON, and not as a crash or a cut-off value.
TEST_F(FileStoreIo, NestingOf127LevelsIsReadAnd128IsRefused) {
  const fs::path ok = root_ / "deep127.json";
  write_bytes(ok, nested(127));
  auto read127 = read_json_file<nlohmann::json>(ok);
  ASSERT_TRUE(read127) << read127.error().full_text();

  const fs::path deep = root_ / "deep128.json";
  write_bytes(deep, nested(128));
  auto read128 = read_json_file<nlohmann::json>(deep);
  ASSERT_FALSE(read128);
  EXPECT_TRUE(is_invalid_data(read128.error()));
}

TEST_F(FileStoreIo, WritesKeepTheBytesOfThePreviousVersionAsBackup) {
  const fs::path file = root_ / "a" / "b" / "record.json";
  const fs::path bak = with_appended_extension(file, "bak");
  // The folders a and b do not exist yet; the writer has to create them.
  ASSERT_TRUE(write_json_with_backup(file, Sample{"first", 1}));
  EXPECT_EQ(read_bytes(file), "{\n  \"name\": \"first\",\n  \"count\": 1\n}");
  EXPECT_FALSE(exists(bak)) << "a first write has nothing to back up";

  // The backup holds the version just before the last write, so it is always one step behind:
  // after "second" is written it contains "first".
  ASSERT_TRUE(write_json_with_backup(file, Sample{"second", 2}));
  EXPECT_EQ(read_bytes(bak), "{\n  \"name\": \"first\",\n  \"count\": 1\n}");
  EXPECT_EQ(read_bytes(file), "{\n  \"name\": \"second\",\n  \"count\": 2\n}");
  // The temporary must be gone after a successful write, as its name is fixed and the next write
  // uses it again.
  EXPECT_FALSE(exists(with_appended_extension(file, "tmp")));

  // With the main file gone, the old backup stays as it is.
  fs::remove(file);
  ASSERT_TRUE(write_json_with_backup(file, Sample{"third", 3}));
  // The third write found no main file to back up. Dropping the old backup here would lose the
  // only earlier version.
  EXPECT_EQ(read_bytes(bak), "{\n  \"name\": \"first\",\n  \"count\": 1\n}");
}

TEST_F(FileStoreIo, WritersOfOneFileAtOnceLeaveItReadableThroughout) {
  // A turn and a sign-in writing one conversation's record at the same moment: every read between their
  // writes finds a whole version, and the file ends as one of them.
  const fs::path file = root_ / "conv" / "meta.json";
  // The file has to exist before the reader starts, or its first reads could fail for want of any
  // version and be counted.
  ASSERT_TRUE(write_json_with_backup(file, Sample{"start", 0}));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done.load())
      if (!read_json_with_backup<Sample>(file)) ++unreadable;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      // Each writer uses its own letter and length, 200 times 'a' for w = 0 up to 800 times 'd'
      // for w = 3, so the versions that compete differ in size. The results are dropped because
      // the test judges the file by what can be read from it.
      for (std::uint32_t i = 1; i <= 150; ++i) (void)write_json_with_backup(file, Sample{std::string(200 * (w + 1), 'a' + w), i});
    });
  // The writers are joined before done is set, so the reader keeps reading for as long as anything
  // is being written.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0) << "a read between the writes found the file unreadable";
  auto last = read_json_with_backup<Sample>(file);
  ASSERT_TRUE(last);
  // Every writer ends with i = 150, so whichever of them writes last, the file must end with that
  // count. The name may be that of any writer.
  EXPECT_EQ(last->count, 150);
}

TEST_F(FileStoreIo, FailedWriteLeavesTheMainFileAlone) {
  // A folder where the temporary must go: the write fails at the temporary and the main file is untouched.
  const fs::path file = root_ / "record.json";
  write_bytes(file, kGood);
  // The temporary's name is taken by a folder, which cannot be opened as a file for writing.
  fs::create_directories(with_appended_extension(file, "tmp"));
  auto written = write_json_with_backup(file, Sample{"lost", 0});
  ASSERT_FALSE(written);
  EXPECT_EQ(read_bytes(file), kGood);

  // A file where the parent folder must be.
  write_bytes(root_ / "blocker", "x");
  EXPECT_FALSE(write_json_with_backup(root_ / "blocker" / "record.json", Sample{"x", 0}));
}

TEST_F(FileStoreIo, BackupIsNotCopiedOverAMainFileThatChangedMeanwhile) {
  const fs::path file = root_ / "conv.json";
  write_bytes(file, "{damaged");
  write_bytes(with_appended_extension(file, "bak"), kGood);
  const std::string newer = "{\"name\":\"newer\",\"count\":9}";
  bool first = true;
  // A writer replaces the main file between the failed read and the recovery.
  auto status = detail::read_with_backup(file, [&](const fs::path& p) -> Status {
    if (first) {
      first = false;
      EXPECT_EQ(p, file);
      write_bytes(root_ / "next", newer);
      // The rename puts the complete newer file in place in one step, so the recovery never meets
      // a half-written one.
      fs::rename(root_ / "next", file);
      return fail("damaged");
    }
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(read_bytes(file), newer) << "the newer write survives";
  // Recovery must also clean up after itself when it decides not to replace the main file: no name
  // containing "restore" may be left in the folder.
  for (const auto& name : testing::list_dir(root_))
    EXPECT_EQ(name.find("restore"), std::string::npos) << name;
}

TEST_F(FileStoreIo, SiblingNamesKeepTheWholeFileName) {
  // The extension is added and not exchanged. Exchanging it would turn index.json into index.bak,
  // and two files that differ only in extension would then share one backup.
  EXPECT_EQ(with_appended_extension("/x/index.json", "bak"), fs::path("/x/index.json.bak"));
  EXPECT_EQ(with_appended_extension("/x/index.json", "tmp"), fs::path("/x/index.json.tmp"));
  EXPECT_EQ(with_appended_extension("/x/archive.tar.gz", "bak"), fs::path("/x/archive.tar.gz.bak"));
  EXPECT_EQ(with_appended_extension("/x/README", "bak"), fs::path("/x/README.bak"));
}

TEST_F(FileStoreIo, JsonMapHoldsTextsOnly) {
  struct Case {
    const char* text;
    bool readable;
    JsonMap map;
  };
  // A repeated key is allowed here and the last value wins, so {"a":"1","a":"2"} gives "2", unlike
  // the records above, which refuse it. One value that is not a text makes the whole map
  // unreadable; it is not skipped or converted.
  const Case cases[] = {
      {"{}", true, {}},
      {" {\"a\":\"1\",\"b\":\"\"}\n", true, {{"a", "1"}, {"b", ""}}},
      {"{\"a\":\"1\",\"a\":\"2\"}", true, {{"a", "2"}}},
      {"{\"a\":1}", false, {}},
      {"{\"a\":{\"b\":\"c\"}}", false, {}},
      {"{\"a\":null}", false, {}},
      {"[\"a\"]", false, {}},
      {"\"a\"", false, {}},
      {"{\"a\":\"1\"} {}", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path folder = root_ / std::to_string(i++);
    write_bytes(folder / "config.json", c.text);
    auto map = read_store_config_map(folder);
    // The error may be read only when there is no value, hence the choice inside the message.
    ASSERT_EQ(map.has_value(), c.readable) << (map ? "" : map.error().full_text());
    if (map) {
      EXPECT_EQ(*map, c.map);
    }
  }
  // A folder without config.json has an empty map.
  auto empty = read_store_config_map(root_ / "none");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileStoreIo, CacheEntryNeedsItsFourTexts) {
  // The queryHash is left out, and that alone makes the entry unreadable.
  write_bytes(root_ / "a.json", R"({"query":"q","results":"r","expiresAt":"2030-01-01T00:00:00+00:00"})");
  EXPECT_FALSE(read_json_file<CacheEntry>(root_ / "a.json"));
  // All four texts are present, and the unknown member x is ignored.
  write_bytes(
      root_ / "b.json",
      R"({"query":"q","queryHash":"h","results":"r","expiresAt":"2030-01-01T00:00:00+00:00","x":[1]})");
  auto b = read_json_file<CacheEntry>(root_ / "b.json");
  ASSERT_TRUE(b) << b.error().full_text();
  EXPECT_EQ(b->query_hash, "h");
}

TEST_F(FileStoreIo, PurgeRemovesExpiredAndUnreadableCacheEntries) {
  const fs::path cache = root_ / "shared" / "cache";
  auto none = FileStore::purge_expired_cache_entries(root_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "no cache folder";

  auto entry = [](const char* expires) {
    return std::string(R"({"query":"q","queryHash":"h","results":"r","expiresAt":")") + expires + "\"}";
  };
  // Two of these four go: old.json because its time has passed, and broken.json because it cannot
  // be read. The text file holds an expired entry too but stays, since only .json names are
  // considered.
  write_bytes(cache / "old.json", entry("2001-01-01T00:00:00+00:00"));
  write_bytes(cache / "future.json", entry("2999-01-01T00:00:00+00:00"));
  write_bytes(cache / "broken.json", "{");
  write_bytes(cache / "other.txt", entry("2001-01-01T00:00:00+00:00"));
  auto purged = FileStore::purge_expired_cache_entries(root_);
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_EQ(*purged, 2u);
  EXPECT_EQ(testing::list_dir(cache), (std::vector<std::string>{"future.json", "other.txt"}));

  // A file where the cache folder should be cannot be listed.
  fs::remove_all(cache);
  // A missing folder means there is nothing to purge, but something else under that name is an
  // error and must not be reported as zero.
  write_bytes(cache, "x");
  auto failed = FileStore::purge_expired_cache_entries(root_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), FileStoreError::Kind::Io);
}

TEST_F(FileStoreIo, ErrorKindsShowTheirTexts) {
  const std::pair<FileStoreError, std::string> cases[] = {
      {FileStoreError::io(Error("disk full")), "I/O error: disk full"},
      {FileStoreError::json(Error("EOF while parsing")), "JSON serialization error: EOF while parsing"},
      {FileStoreError::not_found("Message not found: m1"), "Not found: Message not found: m1"},
      {FileStoreError::conversation_locked("c1", 4242), "Conversation locked by PID 4242: c1"},
      {FileStoreError::corrupted("/x/conv.json", "bad"), "Corrupted file: /x/conv.json \u2014 bad"},
      {FileStoreError::invalid_structure("id"), "Invalid structure: id"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    // Converting to the general error keeps the full text with its prefix, so callers that only
    // see that form lose nothing.
    EXPECT_EQ(error.to_error().message(), text);
  }
  EXPECT_EQ(FileStoreError::io(Error::os("gone", 2)).to_error().os_code(), 2)
      << "the OS code stays available";
}

}  // namespace
}  // namespace tarvo::storage::file_store
