/*
 * Runs a table of paths through file_name_or_path, which gives the last plain name by Windows
 * rules, or the whole input when the path ends in none.
 */
#include "runtime/pending/file_name_or_path.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo::runtime {
namespace {

TEST(PendingRecords, FileNameOrPathSplitsByWindowsRules) {
  // Trailing separators and "." parts are skipped, but ".." is not resolved: "C:\a\.." comes back
  // whole, not as "a". Server and share together form the root, so "share" alone is no name.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b.txt", "b.txt"},
      {"C:/a/b.txt", "b.txt"},
      {"C:\\a/b.txt", "b.txt"},
      {"C:\\a\\", "a"},
      {"C:/a//", "a"},
      {"/home/u/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"a\\.\\b", "b"},
      {"a\\b\\.", "b"},
      {".\\b", "b"},
      {"C:b.txt", "b.txt"},
      {"\\\\server\\share\\dir\\f.doc", "f.doc"},
      {"//server/share/f.doc", "f.doc"},
      {"\\\\?\\C:\\x\\y.txt", "y.txt"},
      {"\\\\?\\UNC\\srv\\share\\y.txt", "y.txt"},
      {"\\\\.\\COM1\\z", "z"},
      // Returned unchanged: no plain name at the end.
      {"C:\\", "C:\\"},
      {"C:/", "C:/"},
      {"C:", "C:"},
      {"\\", "\\"},
      {"/", "/"},
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"C:\\a\\..", "C:\\a\\.."},
      {"a/b/..", "a/b/.."},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
  };
  // A mismatch doesn't stop the later rows; the printed path tells which row failed.
  for (const auto& [path, name] : cases) EXPECT_EQ(pending::file_name_or_path(path), name) << path;
}

}  // namespace
}  // namespace tarvo::runtime
