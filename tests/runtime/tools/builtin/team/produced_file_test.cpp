/*
 * Checks the resolver that turns a file name written by a model into a real path, and accepts it
 * only for a non-empty regular file inside the workspace that was written recently enough. The
 * fixture lays out real files, a symbolic link and a directory outside the workspace. Each test
 * derives the turn start from a file's own modification time instead of the current clock, so the
 * outcome does not depend on how fast the test runs.
 */
#include "runtime/tools/builtin/team/produced_file.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace fs = std::filesystem;

class ProducedFileCheck : public ::testing::Test {
 protected:
  // Each entry serves one rule: the underscore name for escaping, the name with a blank for paths
  // in subfolders, the empty file and the link for refusals. The member initialisers below have
  // run by now, so both roots are set.
  ProducedFileCheck() {
    fs::create_directories(workspace / "sub");
    fs::create_directories(outside);
    write(workspace / "report.docx");
    write(workspace / "my_report.docx");
    write(workspace / "sub" / "a b.txt");
    write(outside / "secret.txt");
    std::ofstream(workspace / "empty.txt");
    fs::create_symlink(workspace / "report.docx", workspace / "link.docx");
  }
  // The text matters, since an empty file would be refused. The temporary stream is closed at the
  // end of the statement, so the file is complete on return.
  static void write(const fs::path& path) { std::ofstream(path) << "content"; }
  // The modification time of `path` in nanoseconds since the epoch.
  static FileTimeNs mtime_of(const fs::path& path) {
    // Seconds and nanoseconds are joined into one count at full precision. Dropping the fraction
    // could move a file across the limit that the slack test probes to the millisecond.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return FileTimeNs(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  }

  tarvo::testing::TempDir temp;
  // The temporary directory may itself be reached through a link, so it is made canonical first;
  // otherwise the expected paths could differ in spelling from the resolved ones. temp must stay
  // declared above both paths, because members are initialised in that order.
  fs::path workspace = fs::canonical(temp.path()) / "ws";
  fs::path outside = fs::canonical(temp.path()) / "elsewhere";
};

TEST_F(ProducedFileCheck, AcceptsWrappedEscapedRelativeAndDottedCandidates) {
  const FileTimeNs start = mtime_of(workspace / "report.docx");
  struct Case {
    std::string candidate;
    fs::path expected;
  };
  const Case cases[] = {
      {"report.docx", workspace / "report.docx"},
      {"<report.docx>", workspace / "report.docx"},
      {"\"'report.docx'\"", workspace / "report.docx"},
      {"my\\_report.docx", workspace / "my_report.docx"},
      {"sub/a b.txt", workspace / "sub" / "a b.txt"},
      {"sub/../report.docx", workspace / "report.docx"},
      {(workspace / "report.docx").string(), workspace / "report.docx"},
  };
  for (const Case& c : cases) {
    // With the start equal to the report's own time, freshness cannot be what decides these cases.
    auto resolved = resolve_produced_file(c.candidate, workspace, start);
    ASSERT_TRUE(resolved) << c.candidate;
    EXPECT_EQ(*resolved, c.expected) << c.candidate;
  }
}

TEST_F(ProducedFileCheck, RejectsWhatIsNotAFreshWorkspaceFile) {
  const FileTimeNs start = mtime_of(workspace / "report.docx");
  // The link is refused although its target would be accepted under its own name. The leading
  // blank and the trailing carriage return are not trimmed, and "../elsewhere/secret.txt" names an
  // existing file but leaves the workspace.
  for (const std::string& candidate : std::vector<std::string>
       {"", "\"\"", "<>", "report.docx)", "[r](report.docx)", "report\n.docx", "report.docx\r",
        "https://example.com/report.docx", "missing.docx", "empty.txt", "sub", "link.docx",
        (outside / "secret.txt").string(), "../elsewhere/secret.txt", " report.docx"}) {
    EXPECT_FALSE(resolve_produced_file(candidate, workspace, start)) << "accepted: " << candidate;
  }
}

TEST_F(ProducedFileCheck, TwoSecondsOfSlackBeforeTheTurnStart) {
  const FileTimeNs written = mtime_of(workspace / "report.docx");
  struct Case {
    std::chrono::milliseconds age;  // how long before the turn start the file was written
    bool accepted;
  };
  const Case cases[] = {{std::chrono::milliseconds(-5000), true},
                        {std::chrono::milliseconds(0), true},
                        {std::chrono::milliseconds(1000), true},
                        {std::chrono::milliseconds(2000), true},
                        {std::chrono::milliseconds(2001), false},
                        {std::chrono::milliseconds(3000), false}};
  for (const Case& c : cases) {
    // The start is placed relative to the written time, so no file has to be touched. An age of
    // 2000 ms is still accepted and 2001 ms is not; -5000 ms means a file written five seconds
    // after the start.
    const FileTimeNs start = written + std::chrono::duration_cast<FileTimeNs>(c.age);
    EXPECT_EQ(resolve_produced_file("report.docx", workspace, start).has_value(), c.accepted)
        << c.age.count() << " ms";
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
