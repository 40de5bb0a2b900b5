/*
 * Checks how relative paths are confined to a storage root and which file names are accepted.
 * Resolving turns a path into its canonical form under the root and makes missing parent folders,
 * or refuses it with a traversal error; the stored-file variant also requires the file to exist.
 * The FileManager class offers the same checks on a workspace root that can be changed, plus a
 * form that answers the root instead of failing. Name validation is separate and works on the text
 * alone.
 */
#include "storage/file_manager.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::file_manager_tests {
namespace {

using tarvo::testing::write_text_file;

namespace fs = std::filesystem;
using storage::resolve_stored_file;
using storage::resolve_within_root;
using storage::validate_file_name;

class FileManager : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    // The storage root sits one level below the test's own root, so a path that climbs out still
    // lands in the temporary area, where the tests can look for stray files. It is created before
    // canonical is called, which fails on a missing path.
    root_ = root() / "root";
    fs::create_directories(root_);
    canon_ = fs::canonical(root_);
  }
  // The message quotes the path as the caller gave it, not its resolved form.
  std::string traversal(const std::string& rel) const {
    return "Path traversal rejected: '" + rel + "' resolves outside storage root";
  }
  fs::path root_, canon_;
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(FileManager, PathsInsideTheRootResolveToCanonicalForms) {
  write_text_file(root_ / "x" / "present.txt", "p");
  struct Case {
    std::string relative;
    fs::path expected;  // relative to the canonical root
  };
  // Targets need not exist: a/b.txt resolves although neither part is there. Dot parts are folded,
  // so a/../b.txt becomes b.txt, and an empty path means the root itself.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"x/present.txt", "x/present.txt"},
      {"a/../b.txt", "b.txt"},
      {"./c/./d.txt", "c/d.txt"},
      {"", ""},
      {"deep/er/f.txt", "deep/er/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = resolve_within_root(root_, c.relative);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, c.expected.empty() ? canon_ : canon_ / c.expected);
  }
  // Resolving a path makes its parent folders, so a caller can write the file straight away.
  EXPECT_TRUE(fs::is_directory(root_ / "a"));
  EXPECT_TRUE(fs::is_directory(root_ / "deep" / "er"));
  // Absolute paths are judged by where they point, so one that lies inside the root is accepted.
  auto inside_abs = resolve_within_root(root_, (root_ / "abs.txt").string());
  ASSERT_TRUE(inside_abs);
  EXPECT_EQ(*inside_abs, canon_ / "abs.txt");
}

TEST_F(FileManager, PathsLeavingTheRootAreRefusedAndCreateNothing) {
  fs::create_directories(root() / "outside");
  // The link lies inside the root but points out of it, so a check on the text alone would let
  // link/z.txt through. In link/new/deeper/f.txt the link has to be followed although the later
  // parts do not exist.
  fs::create_symlink(root() / "outside", root_ / "link");
  const std::string cases[] = {"../x.txt",
                               "a/../../x.txt",
                               "../sibling/new/x.txt",
                               (root() / "outside" / "y").string(),
                               "/etc/passwd",
                               "link/z.txt",
                               "link",
                               "link/new/deeper/f.txt"};
  for (const auto& rel : cases) {
    SCOPED_TRACE(rel);
    auto r = resolve_within_root(root_, rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), traversal(rel));
  }
  // Refusal must come before any folder is made: no sibling folder, no "a" from a/../../x.txt, and
  // nothing new behind the link.
  EXPECT_FALSE(fs::exists(root() / "sibling"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

TEST_F(FileManager, StoredFilesMustExist) {
  write_text_file(root_ / "f.txt", "1");
  EXPECT_EQ(resolve_stored_file(root_, "f.txt").value(), canon_ / "f.txt");
  auto missing = resolve_stored_file(root_, "g.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Stored file does not exist: g.txt");
  // A path that leaves the root gets the traversal error, not the missing-file one, so the
  // confinement check comes first.
  EXPECT_EQ(resolve_stored_file(root_, "../f.txt").error().message(), traversal("../f.txt"));

  storage::FileManager manager(root_);
  EXPECT_EQ(manager.existing_stored_file_path("f.txt").value(), canon_ / "f.txt");
  EXPECT_FALSE(manager.existing_stored_file_path("g.txt"));
}

TEST_F(FileManager, FullPathFallsBackToTheRootWithAWarning) {
  storage::FileManager manager(root_);
  EXPECT_EQ(manager.full_path(""), canon_);
  EXPECT_EQ(manager.full_path("a.txt"), canon_ / "a.txt");
  EXPECT_TRUE(log_.records().empty());
  // The fallback is the root as it was configured, not the canonical form that successful calls
  // return. Callers cannot tell a refusal from a request for the root except through the log.
  EXPECT_EQ(manager.full_path("../x"), root_);
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].message,
            "[FileManager::full_path] path traversal rejected for '../x', returning workspace root");
  EXPECT_EQ(log_.records()[0].target, "app_lib::storage::file_manager");

  fs::create_directories(root() / "other");
  // Later calls use the new root at once, and its canonical form is worked out for that folder.
  manager.set_workspace_root((root() / "other").string());
  EXPECT_EQ(manager.workspace_root(), root() / "other");
  EXPECT_EQ(manager.resolve("q").value(), fs::canonical(root() / "other") / "q");
}

TEST_F(FileManager, FileNameRules) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Length is counted in bytes: 67 + 67 + 3 + 64 is 201, although that name has only 199
  // characters. The first offending character decides the message, so a control character before
  // '?' is reported as such and the reverse order names '?'. Reserved names match in any case
  // against the whole part before the first dot, so nul.tar.gz fails while COM10 and CONSOLE pass.
  // "." gets the reserved message even though it also ends in a dot.
  const Case cases[] = {
      {"report.final.pdf", ""},
      {" leading blank", ""},
      {".hidden", ""},
      {"COM10", ""},
      {"CONSOLE", ""},
      {"中文名.txt", ""},
      {std::string("del\x7f"), ""},
      {std::string(200, 'a'), ""},
      {"", "filename is empty"},
      {std::string(201, 'a'), "filename too long (201 bytes, max 200)"},
      {std::string(67, 'a') + std::string(67, 'a') + "\xE4\xB8\xAD" + std::string(64, 'b'),
       "filename too long (201 bytes, max 200)"},
      {".", "filename '.' is reserved"},
      {"..", "filename '..' is reserved"},
      {"name.", "filename 'name.' has trailing dot or space (rejected by Windows)"},
      {"name ", "filename 'name ' has trailing dot or space (rejected by Windows)"},
      {"a\tb", "filename 'a\tb' contains a control character"},
      {"a:b", "filename 'a:b' contains forbidden character ':'"},
      {"a\x01?", "filename 'a\x01?' contains a control character"},
      {"a?\x01", "filename 'a?\x01' contains forbidden character '?'"},
      {"x<y", "filename 'x<y' contains forbidden character '<'"},
      {"x>y", "filename 'x>y' contains forbidden character '>'"},
      {"x\"y", "filename 'x\"y' contains forbidden character '\"'"},
      {"x/y", "filename 'x/y' contains forbidden character '/'"},
      {"x\\y", "filename 'x\\y' contains forbidden character '\\'"},
      {"x|y", "filename 'x|y' contains forbidden character '|'"},
      {"x*y", "filename 'x*y' contains forbidden character '*'"},
      {"con.txt", "filename 'con.txt' uses a Windows reserved name"},
      {"Lpt9", "filename 'Lpt9' uses a Windows reserved name"},
      {"nul.tar.gz", "filename 'nul.tar.gz' uses a Windows reserved name"},
      {"aux", "filename 'aux' uses a Windows reserved name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_file_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvo::file_manager_tests
