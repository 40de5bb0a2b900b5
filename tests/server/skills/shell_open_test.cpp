/*
 * Checks opening and revealing local files through an external opener program, and the texts shown
 * when that fails. A shell script stands in for the opener: it appends each call to a record file
 * and exits with a status the test chooses. The environment creates the script once for the whole
 * program, while the fixture clears record and status around each test. Tests therefore share one
 * opener folder and rely on that cleanup. The Windows path and error-text helpers are checked as
 * plain string functions.
 */
#include "server/skills/shell_open.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/thread_name.h"
#include "support/test_home.h"

namespace tarvo::server::skills {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// A recording opener for the whole test program, named by TARVO_OPENER_PROGRAM before any thread starts: one
// line per call with its arguments and the OS name of the caller's shell thread, which is alive (waiting for
// the opener) while it runs; it exits with the status written in the file beside it (0 without one).
class RecordingOpener : public ::testing::Environment {
 public:
  // The static local makes the folder once, on first use, and hands the same path to the
  // environment and the fixtures. mkdtemp writes the final name into its argument, hence the
  // mutable string; if it fails the path is empty.
  static const fs::path& folder() {
    static const fs::path path = [] {
      std::string pattern = (fs::temp_directory_path() / "tarvo-opener-XXXXXX").string();
      return fs::path(::mkdtemp(pattern.data()) ? pattern : std::string());
    }();
    return path;
  }
  static fs::path script() { return folder() / "opener.sh"; }
  static fs::path record() { return folder() / "calls.txt"; }
  static fs::path status() { return folder() / "status"; }
  // In the script, $PPID is the process that started it, so the opener has to be a direct child of
  // the test program for the thread lookup to work. grep -x wants the whole name: with no such
  // thread the third field stays empty and the comparison with the record fails.
  void SetUp() override {
    write_text_file(script(), "#!/bin/sh\nprintf '%s %s %s\\n' \"$1\" \"$2\" \"$(grep -hx '" +
                                  std::string(platform::os_thread_name(kShellThreadName)) +
                                  "' /proc/$PPID/task/*/comm)\" >> '" +
                                  record().string() + "'\nexit $(cat '" + status().string() +
                                  "' 2>/dev/null || echo 0)\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(script(), fs::perms::owner_all);
    tarvo::testing::set_env_single_threaded("TARVO_OPENER_PROGRAM", script().string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
  }
};

// Registered during static initialisation, before the tests run, as GoogleTest requires.
// GoogleTest owns and deletes the object; the variable only exists to make the call happen.
[[maybe_unused]] ::testing::Environment* const kRecordingOpener =
    ::testing::AddGlobalTestEnvironment(new RecordingOpener);

class ShellOpenReveal : public ::testing::Test {
 protected:
  // Record and status outlive a single test, so leftovers are removed first; otherwise an earlier
  // test's calls or exit status would leak into this one.
  ShellOpenReveal() {
    std::error_code ignored;
    for (const auto& left : {RecordingOpener::record(), RecordingOpener::status()}) fs::remove(left, ignored);
    write_text_file(file_, "x");
  }
  // Puts the script back if a test moved it away. Doing this in the destructor covers a test that
  // ended early on a failed assertion, so later tests still find an opener.
  ~ShellOpenReveal() override {
    std::error_code ignored;
    fs::remove(RecordingOpener::status(), ignored);
    if (!fs::exists(RecordingOpener::script())) fs::rename(hidden_, RecordingOpener::script(), ignored);
  }
  std::string recorded() { return read_text_file(RecordingOpener::record()); }

  // The OS keeps 15 bytes of a thread name.
  const std::string shell_os_name_{platform::os_thread_name(kShellThreadName)};
  // Declared before file_, because members are initialised in this order and file_ builds its path
  // from temp_.
  tarvo::testing::TempDir temp_;
  fs::path file_ = temp_.path() / "report.pdf";
  fs::path hidden_ = RecordingOpener::folder() / "opener.hidden";
};

TEST_F(ShellOpenReveal, ChecksComeFirstAndTheCallRunsOnTheShellThread) {
  auto relative = open_with_default_app("docs/a.pdf");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "文件路径必须是绝对路径：docs/a.pdf");

  const std::string missing = (temp_.path() / "none.pdf").string();
  auto gone = open_with_default_app(missing);
  ASSERT_FALSE(gone);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_TRUE(gone.error().message().starts_with("路径不可用：" + missing + "。系统返回："))
      << gone.error().message();

  // Revealing takes regular files only, whereas open_with_default_app further down accepts the
  // same folder.
  auto folder = reveal_in_explorer(temp_.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "目标不是普通文件：" + temp_.path().string());
  // An empty record shows that the three refusals came before any opener was started.
  EXPECT_EQ(recorded(), "");

  ASSERT_TRUE(reveal_in_file_manager(file_.string()));
  ASSERT_TRUE(open_with_default_app(temp_.path().string()));
  EXPECT_EQ(shell_os_name_, "tarvo-windows-s");
  // The record is read right after the calls without waiting, so this also relies on each call
  // returning after the opener has written its line.
  EXPECT_EQ(recorded(), "reveal " + file_.string() + " tarvo-windows-s\nopen " + temp_.path().string() +
                            " tarvo-windows-s\n");
}

TEST_F(ShellOpenReveal, FailingOrMissingOpener) {
  // The script reads this file when it runs, so the next call sees exit status 3.
  write_text_file(RecordingOpener::status(), "3\n");
  auto failed = open_with_default_app(file_.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "系统缺少打开这类文件所需的程序，无法打开：" + file_.string() + "。请先安装桌面环境的默认应用。");
  // The named program is not there: it cannot be started.
  fs::rename(RecordingOpener::script(), hidden_);
  // A failed start gives the same text as opener status 127 in the table of the next test.
  auto missing = reveal_in_file_manager(file_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "系统里没有可用的打开程序（xdg-open），无法打开：" + file_.string() + "。请先安装 xdg-utils。");
}

// The opener's statuses read as this platform's, never as a Windows error code.
TEST_F(ShellOpenReveal, OpenerStatusesReadAsLinuxTexts) {
  const std::string p = "/home/u/a.xyz";
  // Statuses 2, 3, 4 and 127 have texts of their own; 1 gets the general text with the number at
  // its end.
  const std::pair<int, std::string> rows[] = {
      {1, "无法用默认应用打开：" + p + "。打开程序退出，状态码：1"},
      {2, "文件不存在，无法打开：" + p},
      {3, "系统缺少打开这类文件所需的程序，无法打开：" + p + "。请先安装桌面环境的默认应用。"},
      {4, "默认应用没能打开：" + p},
      {127, "系统里没有可用的打开程序（xdg-open），无法打开：" + p + "。请先安装 xdg-utils。"},
  };
  for (const auto& [status, text] : rows) {
    EXPECT_EQ(opener_failure_text(p, status), text) << status;
    EXPECT_EQ(text.find("Windows"), std::string::npos);
  }
}

// What the opener must never be handed: what is not a document or a folder, and what it would run.
class LocalOpenRefusals : public ShellOpenReveal {};

TEST_F(LocalOpenRefusals, OnlyDocumentsAndFoldersReachTheOpener) {
  const fs::path dir = temp_.path();
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path socket_path = dir / "s.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf keeps the path within sun_path and terminated. The bind that follows is what creates
  // the socket file.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Creates a script with exactly the given mode; the separate chmod is not subject to the umask,
  // which file creation is.
  auto with_mode = [&](const char* name, unsigned mode) {
    const fs::path p = dir / name;
    write_text_file(p, "#!/bin/sh\necho ran > '" + (dir / "ran").string() + "'\n");
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  const std::string not_a_file = "目标不是普通文件或文件夹，无法打开：";
  const std::string runs = "为了安全，不会直接打开可执行文件或脚本：";
  const std::string runs_tail = "。如确需运行，请点“在文件夹中显示”后自行处理。";
  struct Row {
    std::string path;
    std::string error;  // empty: handed to the opener
  };
  // The explicit length 5 counts the NUL and ".exe"; without it the literal would end at its
  // leading NUL and add nothing.
  const std::string nul_path = (dir / "report.pdf").string() + std::string("\0.exe", 5);
  // One execute bit for owner, group or others is enough to refuse a file, as 0650 and 0641 show.
  // The extension is judged separately and without regard to case, so setup.EXE is refused at
  // 0644. Only the last extension counts: notes.sh.txt is opened. Folders carry execute bits too,
  // yet are opened.
  const Row rows[] = {
      {"/dev/zero", not_a_file + "/dev/zero"},
      {"/dev/null", not_a_file + "/dev/null"},
      {fifo.string(), not_a_file + fifo.string()},
      {socket_path.string(), not_a_file + socket_path.string()},
      {with_mode("tool", 0755), runs + (dir / "tool").string() + runs_tail},
      {with_mode("group-only", 0650), runs + (dir / "group-only").string() + runs_tail},
      {with_mode("others-only", 0641), runs + (dir / "others-only").string() + runs_tail},
      {with_mode("setup.EXE", 0644), runs + (dir / "setup.EXE").string() + runs_tail},
      {with_mode("app.desktop", 0644), runs + (dir / "app.desktop").string() + runs_tail},
      {with_mode("run.bat", 0644), runs + (dir / "run.bat").string() + runs_tail},
      {with_mode("tool.jar", 0600), runs + (dir / "tool.jar").string() + runs_tail},
      {nul_path, std::string(kNulPathText)},
      {with_mode("notes.sh.txt", 0644), ""},
      {file_.string(), ""},
      {dir.string(), ""},
  };
  std::string expected_calls;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto opened = open_with_default_app(row.path);
    if (row.error.empty()) {
      EXPECT_TRUE(opened) << opened.error().message();
      // Lines are gathered in row order, so a refused path that still reached the opener would
      // appear as an extra line in the final comparison.
      expected_calls += "open " + row.path + " tarvo-windows-s\n";
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), row.error);
    }
  }
  ::close(sock);
  EXPECT_EQ(recorded(), expected_calls) << "only documents and folders reach the opener";
}

TEST_F(LocalOpenRefusals, ANulInAnyPathIsRefused) {
  // Length 12 is the NUL plus the 11 characters of "/etc/passwd". Read as a C string, the path
  // would stop at the existing report.pdf and look valid, so the NUL has to be found in the full
  // string.
  const std::string cut = file_.string() + std::string("\0/etc/passwd", 12);
  auto revealed = reveal_in_file_manager(cut);
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().message(), kNulPathText);
  auto checked = require_absolute_existing_path(cut);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), kNulPathText);
  EXPECT_EQ(recorded(), "");
}

TEST_F(ShellOpenReveal, WindowsFormsArePureFunctions) {
  EXPECT_EQ(shell_path_utf16("\\\\?\\C:\\a\\b.txt"), std::u16string(u"C:\\a\\b.txt") + u'\0');
  EXPECT_EQ(shell_path_utf16("\\\\?\\UNC\\server\\share\\x"),
            std::u16string(u"\\\\server\\share\\x") + u'\0');
  EXPECT_EQ(shell_path_utf16("C:\\报告\U0001F600.txt"), std::u16string(u"C:\\报告\U0001F600.txt") + u'\0');

  struct Abs {
    const char* path;
    bool absolute;
  };
  // Absolute means a drive with a backslash after the colon, or a server together with a share;
  // "C:x" and "\x" still depend on the current directory or drive.
  for (const Abs& c : {Abs{"C:\\x", true}, Abs{"\\\\server\\share\\x", true}, Abs{"C:x", false},
                       Abs{"\\x", false}, Abs{"x", false}, Abs{"\\\\server", false}})
    EXPECT_EQ(is_windows_absolute_path(c.path), c.absolute) << c.path;

  // The value is printed as unsigned, in eight digits with leading zeros, so a negative HRESULT
  // shows no minus sign.
  EXPECT_EQ(hresult_hex(static_cast<std::int32_t>(0x80010106u)), "80010106");
  EXPECT_EQ(hresult_hex(0x1234), "00001234");

  const std::string p = "C:\\docs\\a.xyz";
  struct Code {
    std::intptr_t code;
    std::string text;
  };
  // Code 11 takes the general text with the number. Code 31 names just the file and its extension,
  // not the full path.
  const Code codes[] = {
      {0, "Windows 系统资源不足，无法打开：" + p},
      {2, "文件不存在，无法打开：" + p},
      {26, "文件正在被其他程序独占，无法打开：" + p},
      {32, "默认应用依赖的系统组件缺失，无法打开：" + p},
      {11, "Windows 无法用默认应用打开：" + p + "。系统错误代码：11"},
      {31,
       "无法打开这个文件：a.xyz。当前系统还没有能打开 .xyz "
       "文件的默认应用。你可以点“在文件夹中显示”后手动选择应用，或先在系统里设置默认应用。"},
  };
  for (const auto& c : codes) EXPECT_EQ(shell_execute_error_text(c.code, p), c.text) << c.code;
  // Without an extension the text says "这种格式" where ".xyz" would stand.
  EXPECT_EQ(no_association_text("C:\\docs\\README"),
            "无法打开这个文件：README。当前系统还没有能打开 这种格式 "
            "文件的默认应用。你可以点“在文件夹中显示”后手动选择应用，或先在系统里设置默认应用。");
}

}  // namespace
}  // namespace tarvo::server::skills
