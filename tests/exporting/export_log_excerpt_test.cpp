/*
 * Writes small log files under a fresh home folder, runs export_log_excerpt over them, and
 * compares both the copied text and the returned entry with the expected ones. The window tests
 * compute their stamps from the current time, so a record's age is known in hours whatever day the
 * tests run. Lines without a stamp follow the stamped line above them, and a file without any
 * stamp is judged by its modification time. The remaining tests cover stamp recognition, the
 * choice of source files, and the filter by account.
 */
#include "exporting/export_log_excerpt.h"

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/local_zone.h"
#include "common/time_text.h"
#include "support/test_home.h"

namespace tarvo::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// "[%Y-%m-%d][%H:%M:%S]" of the local wall clock at `at`, as the daily files stamp their lines.
std::string bracket(Clock::time_point at) {
  // The offset is added before the UTC conversion, so gmtime_r's fields read as local wall time:
  // with +08:00, 19:04:05 UTC on 1 January prints as [2026-01-02][03:04:05].
  const std::time_t wall = Clock::to_time_t(at + local_utc_offset(at));
  std::tm parts{};
  gmtime_r(&wall, &parts);
  char buf[32];
  // strftime returns the length without the terminator, 22 characters here, which fits the 32-byte
  // buffer and is exactly the count the string constructor needs.
  return std::string(buf, std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &parts));
}
// "[%Y-%m-%d %H:%M:%S]": the program's own log writer puts date and time in one bracket.
std::string one_bracket(Clock::time_point at) {
  std::string two = bracket(at);
  // Positions 11 and 12 of "[2026-01-02][03:04:05]" hold "][", so swapping these two characters
  // for one space joins the brackets.
  return two.replace(11, 2, " ");
}
// The text goes in without JSON escaping, so callers must pass text that has no quotes,
// backslashes or line breaks.
std::string json_line(Clock::time_point at, const std::string& text) {
  return "{\"ts\":\"" + format_rfc3339(at) + "\",\"msg\":\"" + text + "\"}";
}

class ExportLogExcerpt : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path logs() const { return root() / "logs"; }
  // No test here creates staging/raw before exporting to it.
  fs::path dest() const { return root() / "staging" / "raw" / "vostrand.log"; }
  // The current time must come from the file system's own clock, because its epoch may differ from
  // that of system_clock.
  static void age(const fs::path& file, std::chrono::hours by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
  }
  // The empty last argument is the account. The files used with this helper name no account in
  // their lines, so the account filter drops nothing from them.
  ExportLogEntry excerpt(std::vector<fs::path> sources) {
    return export_log_excerpt(sources, dest(), "raw/vostrand.log", kLogExcerptWindow, "");
  }
  // Read once per test, so a stamp computed again for the expected text matches the one written to
  // the file.
  const Clock::time_point now_ = Clock::now();
};

TEST_F(ExportLogExcerpt, StampedLinesInTheWindowAndTheirContinuationsAreCopied) {
  const std::string fresh = bracket(now_ - 1h);
  const std::string stale = bracket(now_ - 30h);
  // The first stale stamp drops its continuation too, the fresh one opens the copy, and the second
  // stale one closes it again, taking the unterminated last line with it. The CRLF after "new"
  // comes out as a plain line feed.
  write_text_file(logs() / "vostrand.2026-01-01", stale + "[INFO] old\n  continued old\n" + fresh +
                                                      "[WARN] new\r\n" + "  at frame 1\n" + stale +
                                                      "[INFO] old again\ntrailing old");
  // A numeric ts is no stamp, so the indented line belongs to the 2h record above it. The last
  // line has spaces around its colon and still counts as stamped. It is older than the record
  // before it, yet both are kept: records need not be in time order.
  write_text_file(logs() / "gate.log", json_line(now_ - 48h, "old") + "\n" + json_line(now_ - 2h, "new") +
                                           "\n" + "  {\"ts\": 1} unstamped continuation\n" + "{ \"ts\" : \"" +
                                           format_rfc3339(now_ - 3h) + "\"}\n");
  const auto app = excerpt({logs() / "vostrand.2026-01-01"});
  EXPECT_TRUE(app.included) << app.error.value_or("");
  EXPECT_EQ(read_text_file(dest()), fresh + "[WARN] new\n  at frame 1\n");
  EXPECT_EQ(app.size_bytes, fs::file_size(dest()));
  EXPECT_EQ(app.error, std::nullopt);
  ASSERT_TRUE(app.modified_at);
  EXPECT_TRUE(app.modified_at->ends_with("+00:00")) << *app.modified_at;

  const fs::path gate_dest = root() / "staging" / "raw" / "gate.log";
  const auto gate = export_log_excerpt({logs() / "gate.log"}, gate_dest, "raw/gate.log", kLogExcerptWindow, "");
  EXPECT_TRUE(gate.included);
  EXPECT_EQ(read_text_file(gate_dest), json_line(now_ - 2h, "new") +
                                           "\n  {\"ts\": 1} unstamped continuation\n" + "{ \"ts\" : \"" +
                                           format_rfc3339(now_ - 3h) + "\"}\n");
}

TEST_F(ExportLogExcerpt, UnstampedFilesGoWholeOrNotAtAllByTheirModificationTime) {
  struct Row {
    const char* name;
    std::chrono::hours age;
    std::string copied;
  };
  // The recent file is copied whole and gains a final line feed, giving 20 bytes. The old one
  // still counts as included, but its excerpt is empty. Both rows share one destination, so the
  // second also shows that earlier output is replaced and not appended to.
  const Row rows[] = {{"Recent", 1h, "plain one\nplain two\n"}, {"Old", 30h, ""}};
  for (const auto& r : rows) {
    const fs::path file = logs() / (std::string("vostrand.") + r.name);
    write_text_file(file, "plain one\nplain two");
    // Must follow the write, which sets the modification time to the present.
    age(file, r.age);
    const auto entry = excerpt({file});
    EXPECT_TRUE(entry.included) << r.name;
    EXPECT_EQ(read_text_file(dest()), r.copied) << r.name;
    EXPECT_EQ(entry.size_bytes, r.copied.size()) << r.name;
  }
}

TEST_F(ExportLogExcerpt, TheThreeOutcomesOfAnEntry) {
  write_text_file(logs() / "vostrand.a", bracket(now_) + " ok\n");
  // The byte 0xff can't occur in valid UTF-8, so the second line fails to decode although the line
  // before it is good.
  write_text_file(logs() / "vostrand.b", bracket(now_) + " ok\n" + std::string("\xff\xfe broken\n"));
  fs::create_directories(logs() / "vostrand.folder");
  const std::uint64_t both = fs::file_size(logs() / "vostrand.a") + fs::file_size(logs() / "vostrand.b");

  // No source that is a regular file: nothing written, the missing text.
  auto missing = excerpt({logs() / "vostrand.folder", logs() / "nope.log"});
  // The source path joins all the given paths with a comma and a space, even though neither could
  // be used.
  EXPECT_EQ(missing,
            (ExportLogEntry{"raw/vostrand.log",
                            (logs() / "vostrand.folder").string() + ", " + (logs() / "nope.log").string(),
                            std::nullopt, std::nullopt, false, std::string(kLogMissingText)}));
  EXPECT_FALSE(fs::exists(dest()));

  // A line that is not UTF-8 fails the whole entry, leaves no file, and reports the sources' sizes.
  auto broken = excerpt({logs() / "vostrand.a", logs() / "vostrand.folder", logs() / "vostrand.b"});
  EXPECT_FALSE(broken.included);
  EXPECT_EQ(broken.size_bytes, both);
  EXPECT_TRUE(broken.modified_at);
  EXPECT_TRUE(broken.error && !broken.error->empty());
  // vostrand.a is valid and comes first, so nothing taken from it may remain once vostrand.b
  // fails.
  EXPECT_FALSE(fs::exists(dest()));

  // A destination that cannot be made: the file system's text, nothing written.
  write_text_file(root() / "blocked", "a file where the folder goes");
  auto blocked = export_log_excerpt({logs() / "vostrand.a"}, root() / "blocked" / "raw" / "vostrand.log",
                                    "raw/vostrand.log", kLogExcerptWindow, "");
  EXPECT_FALSE(blocked.included);
  EXPECT_EQ(blocked.size_bytes, fs::file_size(logs() / "vostrand.a"));
  EXPECT_TRUE(blocked.error && !blocked.error->empty());
}

TEST_F(ExportLogExcerpt, StampForms) {
  struct Row {
    const char* name;
    std::string line;
    bool stamped;
  };
  // JSON stamps may be indented, while bracket stamps must begin at the first character. The
  // unterminated row shows that a line need not be complete JSON to give its stamp. A bracket
  // stamp needs both date and time with nothing left over inside the brackets.
  const Row rows[] = {
      {"JsonTs", "{\"ts\":\"2026-01-02T03:04:05Z\"}", true},
      {"JsonTsSpacedAndIndented", "  {\"level\":1, \"ts\" :  \"2026-01-02 03:04:05+08:00\"}", true},
      {"JsonTsUnterminated", "{\"ts\":\"2026-01-02T03:04:05Z", true},
      {"JsonTsNotText", "{\"ts\":5}", false},
      {"JsonNotAtStart", "x {\"ts\":\"2026-01-02T03:04:05Z\"}", false},
      {"Bracket", "[2026-01-02][03:04:05][INFO] x", true},
      {"BracketLeftover", "[2026-01-02][03:04:05x] x", false},
      {"BracketOneBracketAsTheLogWrites", "[2026-01-02 03:04:05][INFO][a:1][trace=x] x", true},
      {"BracketOneBracketLeftover", "[2026-01-02 03:04:05 x][INFO] x", false},
      {"BracketOneBracketDateOnly", "[2026-01-02][INFO] x", false},
      {"BracketNotAtStart", " [2026-01-02][03:04:05]", false},
      {"Plain", "plain", false},
  };
  for (const auto& r : rows) EXPECT_EQ(log_line_stamp(r.line).has_value(), r.stamped) << r.name;
  // 03:04:05 at +08:00 is 19:04:05 UTC on the day before. Bracket stamps carry no offset, so an
  // exact UTC value for them would depend on the machine's zone.
  EXPECT_EQ(format_rfc3339(*log_line_stamp(rows[1].line)), "2026-01-01T19:04:05+00:00");
}

// A daily file as the program's log writer stamps it: only the window's records and their continuations go,
// not the whole file because it was written to lately.
TEST_F(ExportLogExcerpt, TheLogWritersOwnStampsKeepTheWindow) {
  const std::string fresh = one_bracket(now_ - 1h);
  const std::string stale = one_bracket(now_ - 30h);
  write_text_file(logs() / "vostrand.2026-01-01",
                  stale + "[INFO][a:1][trace=x.1.00001] old\n  continued old\n" + fresh +
                      "[WARN][a:2][trace=x.1.00002] new\n  at frame 1\n" + stale +
                      "[INFO][a:3][trace=x.1.00003] old again\n");
  const auto app = excerpt({logs() / "vostrand.2026-01-01"});
  ASSERT_TRUE(app.included) << app.error.value_or("");
  EXPECT_EQ(read_text_file(dest()), fresh + "[WARN][a:2][trace=x.1.00002] new\n  at frame 1\n");
}

TEST_F(ExportLogExcerpt, AppLogSourcesAreTheDailyFilesElseTheOneLogFile) {
  // Nothing has been written yet, so the fallback path is returned without the file having to
  // exist.
  EXPECT_EQ(collect_app_log_sources(logs()), std::vector<fs::path>{logs() / "vostrand.log"});
  write_text_file(logs() / "vostrand.2026-01-02", "");
  write_text_file(logs() / "vostrand.2026-01-01", "");
  write_text_file(logs() / "gate.log", "");
  fs::create_directories(logs() / "vostrand.dir");
  // The days were written in reverse, so this order comes from sorting. The folder is listed as
  // well, since the collector goes by name; export_log_excerpt is what passes over sources that
  // aren't regular files.
  EXPECT_EQ(collect_app_log_sources(logs()),
            (std::vector<fs::path>{logs() / "vostrand.2026-01-01", logs() / "vostrand.2026-01-02",
                                   logs() / "vostrand.dir"}));
}

TEST_F(ExportLogExcerpt, AnExcerptForAnAccountLeavesOutAnotherAccountsRecordsInBothForms) {
  const auto now = Clock::now();
  // The third record belongs to t_1__u_3 although its body names t_1__u_2: only the outermost
  // account decides the owner.
  write_text_file(logs() / "gate.log",
                  json_line(now - 3min, "machine") + "\n" +
                      "{\"account\":\"t_1__u_2\",\"body\":{\"text\":\"alice asks\"},\"ts\":\"" + format_rfc3339(now - 2min) + "\"}\n" +
                      "{\"account\":\"t_1__u_3\",\"body\":{\"account\":\"t_1__u_2\",\"text\":\"bob asks\"},\"ts\":\"" +
                      format_rfc3339(now - 1min) + "\"}\n");
  // "her detail" has no stamp or account of its own and must share the fate of the record above
  // it.
  write_text_file(logs() / "vostrand.a", bracket(now - 2min) + "[INFO][a:1][trace=x.1.00001 account=t_1__u_2] alice signs in\n" +
                                             "  her detail\n" + bracket(now - 1min) +
                                             "[INFO][a:2][trace=x.1.00002 account=t_1__u_3] bob signs in\n" +
                                             bracket(now - 1min) + "[INFO][a:3][trace=x.1.00003] the machine\n");
  struct Case {
    const char* account;
    const char* gate_has;
    const char* gate_lacks;
    const char* app_has;
    const char* app_lacks;
  };
  // With an empty account only records that name no account pass, so "asks", found in both account
  // records of gate.log, must be absent.
  const Case cases[] = {
      {"t_1__u_3", "bob asks", "alice asks", "bob signs in", "her detail"},
      {"t_1__u_2", "alice asks", "bob asks", "her detail", "bob signs in"},
      {"", "machine", "asks", "the machine", "signs in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const fs::path gate_dest = root() / "staging" / "raw" / "gate.log";
    ASSERT_TRUE(export_log_excerpt({logs() / "gate.log"}, gate_dest, "raw/gate.log", kLogExcerptWindow, c.account).included);
    ASSERT_TRUE(export_log_excerpt({logs() / "vostrand.a"}, dest(), "raw/vostrand.log", kLogExcerptWindow, c.account).included);
    const std::string gate = read_text_file(gate_dest);
    const std::string app = read_text_file(dest());
    EXPECT_NE(gate.find(c.gate_has), std::string::npos) << gate;
    EXPECT_EQ(gate.find(c.gate_lacks), std::string::npos) << gate;
    EXPECT_NE(app.find(c.app_has), std::string::npos) << app;
    EXPECT_EQ(app.find(c.app_lacks), std::string::npos) << app;
    EXPECT_NE(gate.find("machine"), std::string::npos) << "the machine's records go to everyone";
  }
}

}  // namespace
}  // namespace tarvo::exporting
