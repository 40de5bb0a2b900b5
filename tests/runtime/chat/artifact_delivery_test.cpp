/*
 * Checks how an answer that names files gets artifact links appended, and which files count as
 * delivered. The path goes from the request's wording, through the targets named in the answer or
 * else the touched files, to a check of each target against workspace, age and size. Each test
 * builds its files below a temporary workspace after the turn's start was recorded, so they are
 * fresh unless their time is changed on purpose. Links and the delivered list are checked
 * separately, since a file can be linked without being delivered.
 */
#include "runtime/chat/artifact_delivery.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::TempDir;
using testing::write_text_file;

// Splits the time into whole seconds and the remaining nanoseconds: 1.5 s becomes 1 and 500000000.
// Access and modification time are both set. The time must not lie before 1970, as the remainder
// would turn negative.
void set_mtime(const fs::path& path, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // An ASSERT leaves only this helper, so a failure is recorded and the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A workspace with files written "during the turn" and a folder outside it.
class ArtifactDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws());
    // Canonical form needs an existing folder, hence the creation first. Expected paths are built
    // from root_, so they match resolved results even where the temporary folder is itself reached
    // through a link, while the calls are given the unresolved ws().
    root_ = fs::canonical(ws());
    fs::create_directories(outside());
  }
  fs::path ws() const { return tmp_.path() / "ws"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  fs::path make(const fs::path& relative, std::string_view body = "content") {
    write_text_file(root_ / relative, body);
    return root_ / relative;
  }
  std::string marker(const fs::path& p) const { return "![artifact](<" + p.string() + ">)"; }

  TempDir tmp_;
  fs::path root_;
  // Set when the fixture is constructed, before any body writes a file, so files made by a test
  // fall within the turn.
  Clock::time_point turn_start_ = Clock::now();
};

TEST_F(ArtifactDelivery, RecognisesDeliverableRequests) {
  struct Case {
    const char* message;
    bool expected;
  };
  const Case cases[] = {
      {"Explain how the parser works", false},
      {"Please export the table", true},  // direct phrase
      {"Please EXPORT the table", true},  // compared lower-cased
      {"make a report", true},            // making verb with a kind of document
      {"reporting workflow", false},      // "report" is no whole word there
      {"the exported rows", false},       // nor "export" here
      {"save_to file", false},            // "_" is a word character
      {"create a summary file", true},    // producing verb with a file word
      {"produce slides", true},           // producing verb with a kind
      {"生成一份报告", true},
      {"帮我写一个文档", true},
      {"整理一下思路", false},
  };
  for (const Case& c : cases) EXPECT_EQ(request_asks_for_deliverable(c.message), c.expected) << c.message;
  // Every occurrence of a phrase is tried: the second "report" is a whole word.
  EXPECT_TRUE(contains_any_phrase("reports, report", {"report"}));
  // Neither occurrence is a whole word: the first is followed by "s", the second preceded by "_".
  EXPECT_FALSE(contains_any_phrase("reports_report", {"report"}));
  // Chinese text has no spaces between words, so the phrase must match directly after other
  // characters.
  EXPECT_TRUE(contains_any_phrase("生成报告", {"报告"}));
}

TEST_F(ArtifactDelivery, LinksAFileTheAnswerNamesInsideTheWorkspace) {
  const fs::path report = make("out/report.md");
  const auto result = deliver_artifact_links("Please export the table", "Saved to `out/report.md`.  \n", ws(),
                                             {}, turn_start_);
  // Blanks and the line break at the end of the answer are trimmed before the blank line and the
  // link are added.
  EXPECT_EQ(result.answer, "Saved to `out/report.md`.\n\n" + marker(report));
  EXPECT_EQ(result.delivered, std::vector<fs::path>{report});
  EXPECT_EQ(result.answer.substr(result.answer.size() - std::string("/out/report.md>)").size()),
            "/out/report.md>)");
}

TEST_F(ArtifactDelivery, AFileReachedThroughALinkOutOfTheWorkspaceAddsNothing) {
  write_text_file(outside() / "report.md", "secret");
  // The answer tries three ways out: through a linked folder, through a linked file, and by
  // absolute path. The target is fresh and not empty, so its location alone must rule it out.
  fs::create_directory_symlink(outside(), root_ / "out");
  fs::create_symlink(outside() / "report.md", root_ / "direct.md");
  const std::string answer =
      "See `out/report.md`, `direct.md` and `" + (outside() / "report.md").string() + "`";
  const auto result = deliver_artifact_links("Please export the table", answer, ws(), {}, turn_start_);
  EXPECT_EQ(result.answer, answer);
  EXPECT_TRUE(result.delivered.empty());
}

TEST_F(ArtifactDelivery, IgnoresTargetsThatAreNotFreshNonEmptyFiles) {
  const fs::path old_file = make("old.md");
  set_mtime(old_file, turn_start_ - std::chrono::hours(1));
  const fs::path recent = make("recent.md");
  set_mtime(recent, turn_start_ - std::chrono::milliseconds(1500));  // inside the two seconds of slack
  make("empty.md", "");
  fs::create_directories(root_ / "folder.d");
  // This file exists, is fresh and has content, so its refusal below can only come from the name.
  make("a)b.md");
  write_text_file(outside() / "x.md", "outside");
  const char* ignored[] = {"old.md",        "empty.md",   "folder.d", "../outside/x.md",
                           "http://x/a.md", "missing.md", "a)b.md",   "   "};
  for (const char* target : ignored) {
    EXPECT_EQ(resolve_artifact_target(target, root_, turn_start_), std::nullopt) << target;
  }
  // Blanks, quotes and angle brackets around a target are peeled off before the path is looked up.
  EXPECT_EQ(resolve_artifact_target(" \"<recent.md>\" ", root_, turn_start_), recent);
  const fs::path escaped = make("my_file.md");
  // A Markdown escape is undone: the target my\_file.md finds my_file.md.
  EXPECT_EQ(resolve_artifact_target("my\\_file.md", root_, turn_start_), escaped);
  EXPECT_EQ(resolve_artifact_target(escaped.string(), root_, turn_start_), escaped);
}

TEST_F(ArtifactDelivery, MarksEachFileOnceAndHonoursExistingMarkers) {
  const fs::path a = make("a.md");
  const fs::path b = make("b.csv");
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> touched;
    std::string expected_tail;  // appended after the trimmed answer; empty: unchanged
    std::vector<fs::path> delivered;
  };
  // The second row expects a.md before b.csv although the answer mentions b.csv first. An existing
  // marker adds no second link, yet its file still counts as delivered. Touched files are only a
  // fallback for an answer that names none, and only when there is exactly one; with two the
  // choice would be ambiguous and nothing is added.
  const Case cases[] = {
      {"backticks and link name one file", "`a.md` and [a](a.md)", {}, "\n\n" + marker(a), {a}},
      {"two files in answer order",
       "[b](b.csv) then `a.md`",
       {},
       "\n\n" + marker(a) + "\n" + marker(b),
       {a, b}},
      {"an existing marker stays alone", "Here " + marker(a) + " and `a.md`", {}, "", {a}},
      {"no file named, one touched", "All done.", {"a.md"}, "\n\n" + marker(a), {a}},
      {"no file named, two touched", "All done.", {"a.md", b.string()}, "", {}},
      {"a named file beats the touched one", "See `b.csv`", {"a.md"}, "\n\n" + marker(b), {b}},
  };
  for (const Case& c : cases) {
    const auto result = deliver_artifact_links("export it", c.answer, ws(), c.touched, turn_start_);
    EXPECT_EQ(result.answer, c.expected_tail.empty() ? c.answer : c.answer + c.expected_tail) << c.name;
    EXPECT_EQ(result.delivered, c.delivered) << c.name;
  }
}

TEST_F(ArtifactDelivery, CandidatesAreAtMost1024Characters) {
  // Nested folders make relative targets of exactly 1024 and 1025 characters.
  std::string folders;
  while (folders.size() < 1000) folders.append(99, 'd').push_back('/');  // 1000 characters
  // 1000 characters of folders, 21 letters and the 3 of ".md" make 1024; the next name has one
  // letter more. Both files exist, so only the length separates them.
  const std::string at_limit = folders + std::string(24 - 3, 'f') + ".md";
  const std::string over = folders + std::string(25 - 3, 'g') + ".md";
  ASSERT_EQ(at_limit.size(), 1024u);
  const fs::path kept = make(at_limit);
  make(over);
  const auto result =
      deliver_artifact_links("export it", "`" + at_limit + "` and `" + over + "`", ws(), {}, turn_start_);
  EXPECT_EQ(result.delivered, std::vector<fs::path>{kept});
}

TEST_F(ArtifactDelivery, OnlyFilesTouchedOrCreatedDuringTheTurnAreDelivered) {
  // The turn "starts" an hour from now: the file's birth lies before it, its modification (set) within.
  const Clock::time_point later_turn = Clock::now() + std::chrono::hours(1);
  const fs::path a = make("a.md");
  set_mtime(a, later_turn);
  // The modification time is enough for a link, but delivery also wants proof that the turn made
  // the file. It was created before later_turn and is not listed as touched, so the list stays
  // empty.
  const auto untouched = deliver_artifact_links("export it", "`a.md`", ws(), {}, later_turn);
  EXPECT_EQ(untouched.answer, "`a.md`\n\n" + marker(a));
  EXPECT_TRUE(untouched.delivered.empty());
  // The same file with the same times is delivered once it is listed as touched.
  const auto touched = deliver_artifact_links("export it", "`a.md`", ws(), {a.string()}, later_turn);
  EXPECT_EQ(touched.delivered, std::vector<fs::path>{a});
}

TEST_F(ArtifactDelivery, LeavesTheAnswerAloneWithoutARequestOrAnAnswer) {
  make("a.md");
  // A touched file is passed in both cases, so the fallback would have something to link if the
  // request and answer checks did not stop first. The blank answer comes back untrimmed.
  for (auto [message, answer] :
       {std::pair{"Explain how the parser works", "`a.md`"}, std::pair{"export it", "  \n"}}) {
    const auto result = deliver_artifact_links(message, answer, ws(), {"a.md"}, turn_start_);
    EXPECT_EQ(result.answer, answer);
    EXPECT_TRUE(result.delivered.empty());
  }
  // A relative workspace root that cannot be resolved changes nothing either.
  const auto result = deliver_artifact_links("export it", "`a.md`", "no/such/root", {}, turn_start_);
  EXPECT_EQ(result.answer, "`a.md`");
}

TEST_F(ArtifactDelivery, DisplayPathsOfWindowsForms) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"\\\\?\\UNC\\server\\share\\a.md", "//server/share/a.md"},
      {"\\\\?\\C:\\ws\\out\\a.md", "C:/ws/out/a.md"},
      {"\\\\server\\share\\a.md", "//server/share/a.md"},
      {"C:\\ws\\out\\report.md", "C:/ws/out/report.md"},
      {"C:/ws\\x.md", "C:/ws/x.md"},
      {"/home/u/ws/a\\b.md", "/home/u/ws/a\\b.md"},
      {"rel\\a.md", "rel\\a.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(artifact_display_path(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace tarvo::runtime::chat
