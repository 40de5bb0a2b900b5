/*
 * Exercises the on-disk preview cache with real files in temporary folders: how an entry's key is
 * derived, when an entry is reused, which entries pruning removes, how stored warnings are read
 * back and how file names end up in URLs. An entry is a folder below file-preview that holds the
 * preview file, and pruning is driven by the file sizes and modification times that the helpers
 * set up. Each test makes its own temporary folder, so no state passes from one test to the next.
 */
#include "documents/preview_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "common/sha256.h"
#include "documents/office_fixtures.h"
#include "documents/preview_capabilities.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read back as soon as this
// returns.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that takes no disk: the budget counts the sizes the files claim.
void sparse(const fs::path& path, std::uint64_t size, std::chrono::seconds age) {
  write(path, "");
  fs::resize_file(path, size);
  // The time is set last because both the write and the resize would move it back to now.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Lists one level only, and by name only, so a symbolic link counts under its own name even when
// its target is gone.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(PreviewCache, KeyIsTagThenPlatformThenContent) {
  test::TempFolder temp("tarvo-preview-cache");
  const std::string content(200000, 'x');  // more than one read
  write(temp.path() / "a.pdf", content);
  write(temp.path() / "other name.pdf", content);
  write(temp.path() / "empty.pdf", "");
  auto key = preview_cache_key(temp.path() / "a.pdf", kPdfCopyTag);
  ASSERT_TRUE(key);
  // The digest covers tag, platform name and content joined without separators. The literal
  // "linux" ties this expectation to that platform.
  EXPECT_EQ(*key, sha256_hex("original-pdf-v1linux" + content));
  // Only the bytes and the tag count: another file name gives the same key, while another tag for
  // the same bytes gives a different one.
  EXPECT_EQ(*preview_cache_key(temp.path() / "other name.pdf", kPdfCopyTag), *key);
  EXPECT_NE(*preview_cache_key(temp.path() / "a.pdf", kSpreadsheetCopyTag), *key);
  // An empty file is valid input and hashes just the prefix, so it is not confused with the
  // unreadable file below.
  EXPECT_EQ(*preview_cache_key(temp.path() / "empty.pdf", kPdfCopyTag), sha256_hex("original-pdf-v1linux"));
  auto missing = preview_cache_key(temp.path() / "gone.pdf", kPdfCopyTag);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read file: No such file or directory (os error 2)");
  EXPECT_EQ(office_preview_tag("conv", "7.4"), "conv-7.4-ooxml-layout-v8");
}

TEST(PreviewCache, TheSameBytesUnderAnotherNameReuseTheEntryUntouched) {
  test::TempFolder temp("tarvo-preview-cache");
  write(temp.path() / "src" / "a.pdf", "%PDF-1.4 one");
  write(temp.path() / "src" / "renamed.pdf", "%PDF-1.4 one");
  const fs::path root = temp.path() / "cache";
  auto first = cache_preview_copy(temp.path() / "src" / "a.pdf", root, kPdfCopyTag, "preview.pdf", "PDF");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->filename(), "preview.pdf");
  EXPECT_EQ(first->parent_path().parent_path(), root / "file-preview");
  EXPECT_EQ(test::read_file(*first), "%PDF-1.4 one");
  const auto before = fs::last_write_time(*first);
  // The entry is moved an hour back so that a rewrite would show up as a newer time. Comparing
  // with the fresh time could miss a rewrite made within the clock's resolution.
  fs::last_write_time(*first, before - std::chrono::hours(1));
  auto second =
      cache_preview_copy(temp.path() / "src" / "renamed.pdf", root, kPdfCopyTag, "preview.pdf", "PDF");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(*second), before - std::chrono::hours(1));  // nothing was written
  EXPECT_EQ(names_in(root / "file-preview").size(), 1u);
  EXPECT_EQ(names_in(first->parent_path()), std::set<std::string>{"preview.pdf"});  // no temporary left

  // An entry folder that cannot be created is reported with the label's wording.
  write(temp.path() / "blocked" / "file-preview", "a file where the folder should be");
  // A regular file already stands where the file-preview folder has to go, so creating the folder
  // fails for any user, even one whom permissions would not stop.
  auto blocked = cache_preview_copy(temp.path() / "src" / "a.pdf", temp.path() / "blocked", kPdfCopyTag,
                                    "preview.pdf", "PDF");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("Cannot create preview cache: "))
      << blocked.error().message();
}

TEST(PreviewCache, PruneKeepsTheBudgetExactlyAndTheProtectedEntry) {
  struct Case {
    const char* what;
    std::uint64_t oldest_size;
    std::set<std::string> left;
  };
  // Three entries: "old" (oldest), "mid", and the protected "new"; mid + new take 512 MiB - 1000 bytes.
  const std::uint64_t rest = kPreviewCacheBudget - 1000;
  // In the first row 1000 + (budget - 1000) is exactly the budget, so nothing goes. With 1001 the
  // total is one byte over and "old" is removed; what remains is 1000 bytes under, so "mid" stays.
  // The third row shows that the size of the excess does not cost further entries.
  const Case cases[] = {
      {"exactly the budget", 1000, {"old", "mid", "new", "stray", "link"}},
      {"one byte over", 1001, {"mid", "new", "stray", "link"}},
      {"far over: removal stops once within", 3 * kPreviewCacheBudget, {"mid", "new", "stray", "link"}},
  };
  for (const auto& c : cases) {
    test::TempFolder temp("tarvo-preview-prune");
    const fs::path cache = temp.path() / "file-preview";
    sparse(cache / "old" / "preview.pdf", c.oldest_size, std::chrono::hours(30));
    sparse(cache / "mid" / "preview.xlsx", rest / 2, std::chrono::hours(20));
    // The second half lies in a subfolder, so an entry's size has to be summed recursively.
    // Counting only the top level would leave the 1001 case far under the budget, and "old" would
    // wrongly stay. Subtracting rest / 2 keeps the sum exact for an odd rest too.
    sparse(cache / "mid" / "sub" / "part", rest - rest / 2, std::chrono::hours(20));
    sparse(cache / "new" / "preview.pdf", 0, std::chrono::hours(40));  // oldest of all, but protected
    // Never counted, never removed: a folder without an entry file, and a link to an entry.
    sparse(cache / "stray" / "preview-metadata.json", kPreviewCacheBudget, std::chrono::hours(50));
    // "stray" alone claims the whole budget, so counting it would push the first case over. When
    // "old" is removed, this link is left dangling and must still be listed.
    fs::create_directory_symlink(cache / "old", cache / "link");
    prune_preview_cache(cache, cache / "new");
    EXPECT_EQ(names_in(cache), c.left) << c.what;
  }
}

TEST(PreviewCache, MetadataRoundTripAndLenientReading) {
  test::TempFolder temp("tarvo-preview-meta");
  const fs::path entry = temp.path() / "entry";
  ASSERT_TRUE(write_preview_metadata(entry, {"[a] skipped: b", "c"}));
  EXPECT_EQ(test::read_file(entry / "preview-metadata.json"), R"({"warnings":["[a] skipped: b","c"]})");
  EXPECT_EQ(read_cached_preview_warnings(entry), (std::vector<std::string>{"[a] skipped: b", "c"}));
  ASSERT_TRUE(write_preview_metadata(entry, {}));
  EXPECT_EQ(test::read_file(entry / "preview-metadata.json"), R"({"warnings":[]})");
  // Writing twice replaced the file and left no temporary beside it.
  EXPECT_EQ(names_in(entry), std::set<std::string>{"preview-metadata.json"});

  struct Case {
    const char* text;
    std::vector<std::string> warnings;
  };
  // Reading never reports an error: what does not fit gives no warnings. The record may also be an
  // array with the list as its first element. One element of the wrong type drops the whole list,
  // so ["w",1] gives nothing rather than "w", and text after the object rejects all of it.
  const Case cases[] = {
      {R"({"warnings":["w"],"other":1})", {"w"}},
      {R"([["w1","w2"]])", {"w1", "w2"}},
      {R"({"warnings":null})", {}},
      {R"({"warnings":["w",1]})", {}},
      {R"({})", {}},
      {R"({"warnings":["w"]} trailing)", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    write(entry / "preview-metadata.json", c.text);
    EXPECT_EQ(read_cached_preview_warnings(entry), c.warnings) << c.text;
  }
  EXPECT_TRUE(read_cached_preview_warnings(temp.path() / "none").empty());
}

TEST(PreviewCache, PublishedNamesArePercentEncoded) {
  test::TempFolder temp("tarvo-preview-url");
  // A constant token source makes the whole URL predictable.
  PreviewCapabilityRegistry registry([] { return std::string(43, 'T'); });
  struct Case {
    const char* name;
    const char* encoded;
  };
  // Each UTF-8 byte outside the unreserved characters becomes a percent sign and two uppercase hex
  // digits, so 报 with the bytes E6 8A A5 turns into %E6%8A%A5.
  const Case cases[] = {
      {"Q3 report (final).pdf", "Q3%20report%20%28final%29.pdf"},
      {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
      {"a-b_c~d.pdf", "a-b_c~d.pdf"},
  };
  for (const auto& c : cases) {
    write(temp.path() / c.name, "x");
    auto url = preview_resource_url(registry, temp.path() / c.name);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, std::string("/api/v1/previews/") + std::string(43, 'T') + "/" + c.encoded);
  }
  auto missing = preview_resource_url(registry, temp.path() / "gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cannot resolve preview file: "));
}

}  // namespace
}  // namespace tarvo::documents
