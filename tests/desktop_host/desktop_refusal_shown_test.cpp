// A desktop start that cannot go on is shown where a user who started it from a menu looks: a window of its
// own titled "Tarvo 无法启动", in Chinese, naming the folder and the process holding it, until the user
// closes it; then the program ends non-zero. The line stays on stderr too. Run under Xvfb with xdotool
// finding the window and closing it as a user would.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/xvfb.h"
#include "tarvo_build_paths.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program, finds its window by its title, tells whether the program still waits for the user,
// closes the window with Escape as a user would and prints the program's exit status.
constexpr const char* kSession = R"SH(
"$TARVO" 2>"$ERR_FILE" &
pid=$!
win=$(timeout 120 xdotool search --sync --name 'Tarvo 无法启动' | head -n 1)
if [ -z "$win" ]; then echo "no window"; kill -9 "$pid"; wait "$pid"; exit 3; fi
kill -0 "$pid" 2>/dev/null && echo "waiting for the user"
echo "title: $(xdotool getwindowname "$win")"
xdotool windowfocus --sync "$win"
xdotool key Escape
i=0
while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
kill -0 "$pid" 2>/dev/null && { echo "still open after Escape"; kill -9 "$pid"; }
wait "$pid"
echo "status: $?"
exit 0
)SH";

class DesktopRefusalShown : public ::testing::Test {
 protected:
  Command program(Command c) const {
    return c.env("HOME", home_.string())
        .env("TARVO_HOME", data_.string())
        .env("XDG_DATA_HOME", (home_ / ".local" / "share").string())
        .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
        .env("TARVO_DESKTOP_WEB_DIST", (dir_.path() / "page").string())
        .env_remove("TARVO_WEB_ROOT")
        // As in the desktop window's own test: the web view's engine and the sanitizer's type check.
        .env("UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=0");
  }

  // The session's report and the program's stderr.
  struct Shown {
    std::string report;
    std::string err;
  };
  std::optional<Shown> run_in_a_session() {
    testing::write_text_file(dir_.path() / "page" / "index.html", "<!doctype html><html><body></body></html>");
    const fs::path err_file = dir_.path() / "stderr.txt";
    auto session = program(Command("xvfb-run").args(tarvo::testing::xvfb_run_args()).args({"dbus-run-session", "--", "sh", "-c", kSession}))
                       .env("TARVO", std::string(TARVO_BIN_DIR) + "/tarvo")
                       .env("ERR_FILE", err_file.string())
                       .output({}, {.deadline = 300s});
    if (!session) {
      ADD_FAILURE() << session.error().full_text();
      return std::nullopt;
    }
    return Shown{session->out + session->err, testing::read_text_file(err_file)};
  }
  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / ".vostrand" / "logs", ec)) all += testing::read_text_file(e.path());
    return all;
  }

  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = dir_.path() / "data";
};

TEST_F(DesktopRefusalShown, ADataHomeHeldByAConsoleServerIsShownInAWindowNamingTheFolderAndTheHolder) {
  tarvo::test::ReservedPort reserved;
  auto server = program(Command(std::string(TARVO_BIN_DIR) + "/tarvo_web_api"))
                    .env("TARVO_WEB_API_PORT", std::to_string(reserved.port()))
                    .set_stdin(Stdio::discard)
                    .set_stdout(Stdio::discard)
                    .set_stderr(Stdio::discard)
                    .spawn();
  ASSERT_TRUE(server) << server.error().full_text();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!tarvo::test::loopback_port_accepts(reserved.port()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);  // the server reports readiness by its port alone: polled
  ASSERT_TRUE(tarvo::test::loopback_port_accepts(reserved.port())) << "the console server did not start";

  auto shown = run_in_a_session();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->report.find("waiting for the user"), std::string::npos) << shown->report;
  EXPECT_NE(shown->report.find("title: Tarvo 无法启动"), std::string::npos) << shown->report;
  EXPECT_NE(shown->report.find("status: 1"), std::string::npos) << "closed, it ends non-zero\n" << shown->report;
  const std::string pid = std::to_string(server->pid());
  const std::string log = log_text();
  for (const std::string& part : {"showing the start failure in a dialog: 数据目录 " + data_.string() + " 正被另一个进程使用",
                                  "pid " + pid + "，tarvo_web_api", std::string("请先关闭那个程序")})
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  EXPECT_NE(shown->err.find("the data home " + data_.string() + " is in use by another process (pid " + pid),
            std::string::npos)
      << shown->err;
  (void)server->kill_tree();
  (void)server->wait();
}

TEST_F(DesktopRefusalShown, AFailedSetUpIsShownInAWindowToo) {
  // The data folders cannot be made: a file where the skills folder belongs.
  testing::write_text_file(data_ / "skills", "a file where a folder belongs");
  auto shown = run_in_a_session();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->report.find("waiting for the user"), std::string::npos) << shown->report;
  EXPECT_NE(shown->report.find("title: Tarvo 无法启动"), std::string::npos) << shown->report;
  EXPECT_NE(shown->report.find("status: 1"), std::string::npos) << shown->report;
  EXPECT_NE(log_text().find("showing the start failure in a dialog: Tarvo 启动时准备失败"), std::string::npos)
      << log_text();
  EXPECT_NE(shown->err.find("Failed to create ~/.vostrand dirs"), std::string::npos) << shown->err;
}

TEST_F(DesktopRefusalShown, ABrokenInstanceLockIsShownInAWindowSayingWhatToDo) {
  // A folder where the per-user instance lock file belongs.
  std::filesystem::create_directories(home_ / ".vostrand" / "tarvo.lock");
  auto shown = run_in_a_session();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->report.find("title: Tarvo 无法启动"), std::string::npos) << shown->report;
  EXPECT_NE(shown->report.find("status: 1"), std::string::npos) << shown->report;
  const std::string lock = (home_ / ".vostrand" / "tarvo.lock").string();
  for (const std::string& part : {"请确认 " + lock + " 是一个普通文件", "make sure " + lock + " is a plain file"})
    EXPECT_NE(shown->err.find(part), std::string::npos) << part << "\n" << shown->err;
}

}  // namespace
}  // namespace tarvo::platform
