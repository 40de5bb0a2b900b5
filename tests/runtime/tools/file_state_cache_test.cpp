/*
 * Tests the record of what was last read or written, which lets a write refuse a file that has
 * changed since. An entry is made in two steps, record_file_state for the text and then
 * touch_file_state for the hash, and the freshness checks compare it with the file on disk. Most
 * tests use real files in a temporary folder; those on eviction, keys and forking use made-up
 * paths, because the cache itself never looks at the disk there. Each test builds its own caches,
 * so no entries pass between tests.
 */
#include "runtime/tools/file_state_cache.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tools/tool_context.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;

// A recorded state of `content` (a line-mode read from `offset` of `limit` lines when given); no hash yet.
FileState state_of(std::string content, std::optional<std::uint64_t> offset = std::nullopt,
                   std::optional<std::uint64_t> limit = std::nullopt) {
  FileState state;
  state.offset = offset;
  state.limit = limit;
  state.content = std::move(content);
  return state;
}

// What the Read tool records: the text it returned, then the hash of the whole file.
void record_read(const FileStateCacheHandle& cache, const fs::path& path, std::string shown) {
  const std::string whole = read_text_file(path);
  // Recording comes first because it replaces the entry and drops any hash; in the other order the
  // hash would be lost.
  record_file_state(cache, path, state_of(std::move(shown)));
  touch_file_state(cache, path, file_content_hash(whole));
}

// Moves the time relative to its present value, so the new one differs however coarse the file
// system's clock is.
void shift_mtime(const fs::path& path, int seconds) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST(FileStateCache, FreshnessDecidedByContentNeverByTime) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.txt";
  const std::string original = "line one\nline two\n";
  struct Case {
    const char* name;
    // Gets the cache as well as being free to change the file, so a case can alter either side of
    // the comparison.
    std::function<void(const FileStateCacheHandle&)> before;  // what happens between the read and the write
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"untouched", [&](auto&) {}, true},
      {"one byte changed", [&](auto&) { write_text_file(file, "line one\nline twO\n"); }, false},
      {"one byte changed, old time put back",
       [&](auto&) {
         // The old time is saved and put back, so the modification time gives no hint and only the
         // bytes show the change.
         const auto time = fs::last_write_time(file);
         write_text_file(file, "line one\nline twO\n");
         fs::last_write_time(file, time);
       },
       false},
      {"identical bytes rewritten with a new time",
       [&](auto&) {
         write_text_file(file, original);
         shift_mtime(file, 30);
       },
       true},
      {"file removed", [&](auto&) { fs::remove(file); }, true},
      {"state without hash, same text",
       [&](auto& cache) { record_file_state(cache, file, state_of(original)); }, true},
      {"state without hash, other text",
       [&](auto& cache) { record_file_state(cache, file, state_of("line one\n")); }, false},
      {"cut-short read proven by the hash",
       [&](auto& cache) {
         // The shown text is just the first line, 9 of the 18 bytes, so comparing it with the file
         // would fail. The hash covers the whole file and proves that nothing changed.
         record_file_state(cache, file, state_of("line one\n", 1, 1));
         touch_file_state(cache, file, file_content_hash(original));
       },
       true},
      {"cut-short read, file changed",
       [&](auto& cache) {
         record_file_state(cache, file, state_of("line one\n", 1, 1));
         touch_file_state(cache, file, file_content_hash(original));
         // The recorded hash still stands for the two-line text, so the added third line is
         // noticed although the line that was shown is the same.
         write_text_file(file, original + "three\n");
       },
       false},
  };
  for (const auto& c : cases) {
    // Every case starts from the original bytes and a new cache, because an earlier one may have
    // removed or rewritten the file.
    write_text_file(file, original);
    auto cache = new_file_state_cache();
    record_read(cache, file, original);
    c.before(cache);
    auto result = check_file_fresh(file, cache);
    if (c.fresh) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      // Fatal, because the lines below call error(), which is meaningful only on a failed result.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(),
                "File has been modified since read, either by the user or by a linter. Read it again before "
                "attempting to write it.")
          << c.name;
      EXPECT_EQ(result.error().message().size(), 114u);
    }
  }
}

TEST(FileStateCache, NothingToCompareAgainstPasses) {
  TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  write_text_file(file, "x");
  EXPECT_TRUE(check_file_fresh(file, nullptr));                 // no cache in the context
  EXPECT_TRUE(check_file_fresh(file, new_file_state_cache()));  // never read
  auto cache = new_file_state_cache();
  // This path does have a record; the check passes because there is no file on disk that a write
  // could overwrite unseen.
  record_read(cache, dir.path() / "new.txt", "");
  EXPECT_TRUE(check_file_fresh(dir.path() / "new.txt", cache));  // does not exist
}

TEST(FileStateCache, WriteToolsCheckThroughTheirContext) {
  TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  write_text_file(file, "old");
  ToolExecutionContext context;
  // The context exists but its cache is not set yet; the next line passes no context at all. Both
  // have nothing to compare with.
  EXPECT_TRUE(ensure_file_fresh(file, &context));  // no cache in the context
  EXPECT_TRUE(ensure_file_fresh(file, nullptr));
  context.file_state_cache = new_file_state_cache();
  record_read(context.file_state_cache, file, "old");
  EXPECT_TRUE(ensure_file_fresh(file, &context));
  write_text_file(file, "new");
  auto stale = ensure_file_fresh(file, &context);
  ASSERT_FALSE(stale);
  // The text is that of check_file_fresh with the tool error prefix in front, as the tools' own
  // tests expect it.
  EXPECT_EQ(tool_error_text(stale.error()),
            "tool execution failed: File has been modified since read, either by the user or by a linter. Read it "
            "again before attempting to write it.");
}

TEST(FileStateCache, StatFailureOtherThanAbsenceFailsWithTheSystemText) {
  // CI runs as root, so a denied access cannot be arranged: a file where a folder is expected can.
  TempDir dir;
  write_text_file(dir.path() / "plain", "x");
  // Looking up a name below a regular file fails with "Not a directory" and not with "No such
  // file", so it does not pass as a missing file.
  const fs::path below_a_file = dir.path() / "plain" / "child.txt";
  // Left empty: the failure is reported even for a path without a record, so the file's status is
  // examined before a missing entry can let the check pass.
  auto cache = new_file_state_cache();
  auto result = check_file_fresh(below_a_file, cache);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to stat file for staleness check: Not a directory");
}

TEST(FileStateCache, HundredAndFirstPathEvictsTheLeastRecentlyUsed) {
  auto cache = new_file_state_cache();
  auto path = [](int i) { return fs::path("/w/f" + std::to_string(i)); };
  // Fills the cache to its limit with f0 as the oldest entry. The lookup of f0 and the touch of f1
  // below move both to the recent end, which leaves f2 as the one to go.
  for (int i = 0; i < 100; ++i) record_file_state(cache, path(i), state_of(std::to_string(i)));
  ASSERT_EQ(cache->size(), 100u);
  ASSERT_TRUE(get_file_state(cache, path(0)));  // looked up: now the most recently used
  touch_file_state(cache, path(1), 7);          // touched likewise
  record_file_state(cache, path(100), FileState{});
  EXPECT_EQ(cache->size(), 100u);
  EXPECT_TRUE(get_file_state(cache, path(0)));
  EXPECT_TRUE(get_file_state(cache, path(1)));
  EXPECT_FALSE(get_file_state(cache, path(2)));
  EXPECT_TRUE(get_file_state(cache, path(100)));
  // Recording an existing path replaces it and drops its hash.
  record_file_state(cache, path(1), state_of("new"));
  EXPECT_EQ(get_file_state(cache, path(1))->content, "new");
  // The outer optional is set because f1 has an entry; the inner one is empty because the hash 7
  // went with the replaced record.
  auto hash = cache->hash_of(path(1));
  ASSERT_TRUE(hash);
  EXPECT_FALSE(*hash);
}

TEST(FileStateCache, KeysCompareComponentWise) {
  // Backslashes, repeated slashes, an inner "." and a trailing slash make no difference. Letter
  // case, a missing root, a leading "./" and ".." do: "/w/a/../b" is not folded into "/w/b", which
  // would be wrong if a were a symlink.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"/w/a/b.txt", "\\w\\a\\b.txt", true},
      {"/w/a/b.txt", "/w//a///b.txt", true},
      {"/w/a/b.txt", "/w/./a/b.txt", true},
      {"/w/a/b.txt", "/w/a/b.txt/", true},
      {"/w/a/b.txt", "/W/a/b.txt", false},
      {"/w/a/b.txt", "w/a/b.txt", false},
      {"./a", "a", false},
      {"/w/a/../b", "/w/b", false},
  };
  for (const auto& [a, b, same] : cases) {
    // A new cache for every row, so a hit can come only from the spelling recorded in that row.
    auto cache = new_file_state_cache();
    record_file_state(cache, a, state_of("x"));
    EXPECT_EQ(get_file_state(cache, b).has_value(), same) << a << " vs " << b;
  }
}

TEST(FileStateCache, ForkCopiesInReverseRecencyAndStaysApart) {
  auto parent = new_file_state_cache();
  // Recorded in order, so /p/0 is the least recently used and /p/99 the most recently used.
  for (int i = 0; i < 100; ++i) record_file_state(parent, "/p/" + std::to_string(i), FileState{});
  touch_file_state(parent, "/p/99", 42);  // the most recently used, with a hash
  // The hash travels with the entry. This copy is a temporary; the child used below is forked
  // separately, so this lookup cannot disturb its order.
  EXPECT_EQ(fork_file_state_cache(parent)->hash_of("/p/99"), std::optional<std::optional<std::uint64_t>>(42));
  auto child = fork_file_state_cache(parent);
  ASSERT_EQ(child->size(), 100u);
  // In the copy the parent's most recently used entry is the least recently used one.
  record_file_state(child, "/c/new", FileState{});
  EXPECT_FALSE(get_file_state(child, "/p/99"));
  EXPECT_TRUE(get_file_state(child, "/p/0"));
  // Neither sees the other's later entries.
  EXPECT_FALSE(get_file_state(parent, "/c/new"));
  // The parent is full too, but in its own order /p/99 is a recent entry and survives, although
  // the child has already dropped it.
  record_file_state(parent, "/p/late", FileState{});
  EXPECT_FALSE(get_file_state(child, "/p/late"));
  EXPECT_TRUE(get_file_state(parent, "/p/99"));
  // A context without a cache forks into a new empty one.
  EXPECT_EQ(fork_file_state_cache(nullptr)->size(), 0u);
}

}  // namespace
}  // namespace tarvo::runtime::tools
