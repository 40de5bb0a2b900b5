#include "server/skills/shell_open.h"

#include <gtest/gtest.h>

#include <stdlib.h>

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
  void SetUp() override {
    write_text_file(script(), "#!/bin/sh\nprintf '%s %s %s\\n' \"$1\" \"$2\" \"$(grep -hx '" +
                                  std::string(platform::os_thread_name(kShellThreadName)) +
                                  "' /proc/$PPID/task/*/comm)\" >> '" +
                                  record().string() + "'\nexit $(cat '" + status().string() +
                                  "' 2>/dev/null || echo 0)\n");
    fs::permissions(script(), fs::perms::owner_all);
    tarvo::testing::set_env_single_threaded("TARVO_OPENER_PROGRAM", script().string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
  }
};

[[maybe_unused]] ::testing::Environment* const kRecordingOpener =
    ::testing::AddGlobalTestEnvironment(new RecordingOpener);

class ShellOpenReveal : public ::testing::Test {
 protected:
  ShellOpenReveal() {
    std::error_code ignored;
    for (const auto& left : {RecordingOpener::record(), RecordingOpener::status()}) fs::remove(left, ignored);
    write_text_file(file_, "x");
  }
  ~ShellOpenReveal() override {
    std::error_code ignored;
    fs::remove(RecordingOpener::status(), ignored);
    if (!fs::exists(RecordingOpener::script())) fs::rename(hidden_, RecordingOpener::script(), ignored);
  }
  std::string recorded() { return read_text_file(RecordingOpener::record()); }

  // The OS keeps 15 bytes of a thread name.
  const std::string shell_os_name_{platform::os_thread_name(kShellThreadName)};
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
  EXPECT_TRUE(gone.error().message().starts_with("路径不可用：" + missing + "。系统返回："))
      << gone.error().message();

  auto folder = reveal_in_explorer(temp_.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "目标不是普通文件：" + temp_.path().string());
  EXPECT_EQ(recorded(), "");

  ASSERT_TRUE(reveal_in_file_manager(file_.string()));
  ASSERT_TRUE(open_with_default_app(temp_.path().string()));
  EXPECT_EQ(shell_os_name_, "tarvo-windows-s");
  EXPECT_EQ(recorded(), "reveal " + file_.string() + " tarvo-windows-s\nopen " + temp_.path().string() +
                            " tarvo-windows-s\n");
}

TEST_F(ShellOpenReveal, FailingOrMissingOpener) {
  write_text_file(RecordingOpener::status(), "3\n");
  auto failed = open_with_default_app(file_.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Windows 无法用默认应用打开：" + file_.string() + "。系统错误代码：3");
  // The named program is not there: it cannot be started.
  fs::rename(RecordingOpener::script(), hidden_);
  auto missing = reveal_in_file_manager(file_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Windows 无法用默认应用打开：" + file_.string() + "。系统错误代码：127");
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
  for (const Abs& c : {Abs{"C:\\x", true}, Abs{"\\\\server\\share\\x", true}, Abs{"C:x", false},
                       Abs{"\\x", false}, Abs{"x", false}, Abs{"\\\\server", false}})
    EXPECT_EQ(is_windows_absolute_path(c.path), c.absolute) << c.path;

  EXPECT_EQ(hresult_hex(static_cast<std::int32_t>(0x80010106u)), "80010106");
  EXPECT_EQ(hresult_hex(0x1234), "00001234");

  const std::string p = "C:\\docs\\a.xyz";
  struct Code {
    std::intptr_t code;
    std::string text;
  };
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
  EXPECT_EQ(no_association_text("C:\\docs\\README"),
            "无法打开这个文件：README。当前系统还没有能打开 这种格式 "
            "文件的默认应用。你可以点“在文件夹中显示”后手动选择应用，或先在系统里设置默认应用。");
}

}  // namespace
}  // namespace tarvo::server::skills
