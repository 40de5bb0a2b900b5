/*
 * Tests what the desktop program does before its window appears, and the clean-up and crash report
 * that go with it. The setup hook takes its outside steps from a SetupEnvironment; here these are
 * fakes that record their names and can be told to fail, so a test can see both the order and how
 * far the hook got. The hook fills the shared states from the steps' results and then builds the
 * tray, menu and window on a headless shell. The remaining tests call the title, clean-up and
 * panic functions directly, with real files or a child process.
 */
#include "desktop_host/desktop_setup.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "startup/data_home_setup.h"
#include "platform/headless_desktop_shell.h"
#include "storage/tarvo_home.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::desktop_host {
namespace {

namespace fs = std::filesystem;

using DesktopSetup = tarvo::testing::FreshHomeTest;

// Uses the real folder creation, not the fakes below. The variable is set for this scope and
// points inside the test home, so the runtimes folder is made there.
TEST_F(DesktopSetup, HookCreatesTheDataFoldersAndTheRuntimesFolderUnderXdgDataHome) {
  tarvo::testing::ScopedEnv xdg("XDG_DATA_HOME", (home() / "xdg").string());
  EXPECT_TRUE(startup::ensure_user_data_dirs(tarvo_home()));
  EXPECT_TRUE(fs::is_directory(home() / "xdg" / "vostrand-runtimes"));
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "crypto"));
}

// Leaves data_home, web_api and save_path_grants unset, because filling them is the hook's work.
// The shell is held by address and must outlive the result.
DesktopStates states_for(platform::desktop::HeadlessDesktopShell& shell) {
  DesktopStates s;
  s.app = &shell;
  s.deep_links = std::make_shared<SkillShareDeepLinkState>();
  return s;
}

// Thrown by the fake fatal step in place of ending the process, so control leaves the hook and the
// test can still look at the steps.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every step of the hook recorded in order; `failing` names the one that fails.
struct DesktopSetupHook : tarvo::testing::FreshHomeTest {
  SetupEnvironment env_failing(const std::string& failing) {
    SetupEnvironment env;
    // Records the name before deciding, so the failing step is itself part of the list. The
    // lambdas below copy this helper, since they run after env_failing has returned.
    auto step = [this, failing](std::string name) {
      steps.push_back(name);
      return name != failing;
    };
    env.legacy_app_data_dir = [=, this]() -> Result<fs::path> {
      if (!step("legacy")) return fail("no roaming folder");
      return root() / "legacy" / "com.tarvo.app";
    };
    env.data_home = [=, this]() -> Result<fs::path> {
      if (!step("data_home")) return fail("no profile");
      return tarvo_home();
    };
    // Builds the steps that take a path and return a Status. The error text contains the step's
    // name, for example "shards broke", which the warning rows look for.
    auto status_step = [=](std::string name) {
      return [=](const fs::path&) -> Status {
        if (!step(name)) return fail(name + " broke");
        return {};
      };
    };
    env.ensure_user_data_dirs = status_step("user_dirs");
    env.ensure_data_home = status_step("global_dirs");
    // Returns nothing, so naming this step as failing would have no effect; the same holds for
    // panic_hook. Neither has a row in the failure table.
    env.installer_migration = [=](const fs::path&) { step("installer"); };
    env.cleanup_archived_legacy_roots = status_step("archives");
    env.migrate_legacy_app_data = status_step("app_data");
    env.migrate_legacy_conversations = status_step("conversations");
    env.migrate_message_shards = status_step("shards");
    env.install_panic_hook = [=] { step("panic_hook"); };
    env.resource_dir = [=, this]() -> Result<fs::path> {
      if (!step("resources")) return fail("no resource folder");
      return root() / "res";
    };
    // A web URL is reported just when the hook passes a web folder, which makes the hook's folder
    // lookup visible in states.web_api.
    env.start_server = [=](std::optional<fs::path> web) -> Result<SetupEnvironment::StartedServer> {
      if (!step("server")) return fail("无法启动本机 Web API");
      DesktopWebApiConfig config{"http://127.0.0.1:9",
                                 web ? std::optional<std::string>("http://127.0.0.1:9/") : std::nullopt};
      return SetupEnvironment::StartedServer{
          config, std::make_shared<server::cloud_storage::SaveAuthorizationRegistry>()};
    };
    env.startup_urls = [=]() -> Result<std::vector<std::string>> {
      if (!step("urls")) return fail("no urls");
      // The sid value is what the success test later takes out of the deep link state.
      return std::vector<std::string>{"tarvo://open?sid=abcdefghijklmnop1"};
    };
    env.fatal = [](const std::string& m) { throw Fatal(m); };
    return env;
  }
  platform::desktop::HeadlessDesktopShell shell;
  DesktopStates states = states_for(shell);
  std::vector<std::string> steps;
};

TEST_F(DesktopSetupHook, StepsRunInOrderAndTheFailingStepDecides) {
  const std::vector<std::string> all{"legacy",    "data_home", "user_dirs",     "global_dirs", "installer",
                                     "archives",  "app_data",  "conversations", "shards",      "panic_hook",
                                     "resources", "server",    "urls"};
  struct Row {
    const char* failing;
    const char* outcome;  // "fatal:<msg>", "error:<msg>" or "warning:<msg>"
  };
  // Failures fall in three groups. Fatal ones carry a fixed message without the cause, error ones
  // return the step's own message unchanged, and warnings log the cause and let the setup go on. A
  // server failure is an error, while unreadable startup URLs are just a warning.
  const Row rows[] = {
      {"", "ok"},
      {"legacy", "error:no roaming folder"},
      {"data_home", "fatal:Cannot determine home directory"},
      {"user_dirs", "fatal:Failed to create ~/.vostrand dirs"},
      {"global_dirs", "fatal:Failed to create global dirs"},
      {"archives", "warning:[setup] legacy-root archive GC warning: archives broke"},
      {"app_data", "warning:[setup] migration warning (non-fatal): app_data broke"},
      {"conversations",
       "warning:[setup] legacy conversation migration warning (non-fatal): conversations broke"},
      {"shards", "warning:[setup] message shard migration warning (non-fatal): shards broke"},
      {"resources", "error:no resource folder"},
      {"server", "error:无法启动本机 Web API"},
      {"urls", "warning:[skill-share-deep-link] failed to read startup urls: no urls"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    steps.clear();
    // A new shell per row, so a tray made by an earlier row cannot upset the check for a missing
    // tray. The states are rebuilt to point at it.
    platform::desktop::HeadlessDesktopShell fresh;
    states = states_for(fresh);
    testing::ProcessLog log;
    auto env = env_failing(row.failing);
    std::string outcome;
    try {
      auto s = desktop_setup_hook(states, env);
      outcome = s ? "ok" : "error:" + s.error().message();
    } catch (const Fatal& f) {
      outcome = std::string("fatal:") + f.what();
    }
    const std::string want = row.outcome;
    if (want.starts_with("warning:")) {
      EXPECT_EQ(outcome, "ok");
      // "warning:" has 8 characters, so substr(8) leaves the log text itself. Exactly one match is
      // wanted, so a warning logged twice fails too.
      EXPECT_EQ(log.messages_with(want.substr(8)).size(), 1u) << want;
      EXPECT_EQ(steps, all) << "a warning stops no later step";
    } else {
      EXPECT_EQ(outcome, want);
      if (want != "ok") {
        auto it = std::find(all.begin(), all.end(), row.failing);
        // The end is it + 1 so that the failing step is included: for "data_home" the expected
        // list is "legacy", "data_home".
        EXPECT_EQ(steps, std::vector<std::string>(all.begin(), it + 1)) << "no step after the failing one";
        EXPECT_FALSE(fresh.tray_state("main")) << "the tray is made only after the server";
      }
    }
  }
}

TEST_F(DesktopSetupHook, SuccessRegistersStatesAndShowsTheTitledWindow) {
  auto env = env_failing("");
  ASSERT_TRUE(desktop_setup_hook(states, env));
  EXPECT_EQ(states.data_home, tarvo_home());
  ASSERT_TRUE(states.web_api);
  EXPECT_EQ(states.web_api->web_url, std::nullopt) << "no web folder beside the program";
  EXPECT_TRUE(states.save_path_grants);
  const auto w = shell.window_state();
  EXPECT_EQ(w.title, "Tarvo");
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(shell.tray_state("main")->tooltip, "Tarvel");
  EXPECT_EQ(shell.app_menu()[0].title, "文件");
  // take() is dereferenced without a check, so this relies on the hook having stored the link from
  // the startup URLs.
  EXPECT_EQ(states.deep_links->take()->storage_id, "abcdefghijklmnop1");
  // The fake step merely returns this path, so the folder exists because the hook made it.
  EXPECT_TRUE(fs::is_directory(root() / "legacy" / "com.tarvo.app"));

  // With a web folder now under the resource folder, the second run must pass it to the server
  // step and get a web URL back.
  fs::create_directories(root() / "res" / "web");
  platform::desktop::HeadlessDesktopShell second;
  states.app = &second;
  auto env2 = env_failing("");
  ASSERT_TRUE(desktop_setup_hook(states, env2));
  EXPECT_EQ(states.web_api->web_url, "http://127.0.0.1:9/");
}

// The product name wins unless it is missing or blank, then the dev title under the same rule,
// then "Tarvo". Blanks serve only for this test: " x " is returned with its spaces.
TEST_F(DesktopSetupHook, TitleRows) {
  struct Row {
    std::optional<std::string> product, dev;
    const char* title;
  };
  const Row rows[] = {{"Tarvo", "Dev", "Tarvo"},
                      {"  ", "Dev", "Dev"},
                      {std::nullopt, " x ", " x "},
                      {std::nullopt, "  ", "Tarvo"},
                      {"", std::nullopt, "Tarvo"}};
  for (const Row& row : rows) EXPECT_EQ(main_window_title(row.product, row.dev), row.title);
}

TEST_F(DesktopSetupHook, OldLogsAndTempScriptsAreCleanedUp) {
  // One instant both sets the file ages and is passed to the clean-up, so the time the test takes
  // cannot push a file over the limit.
  const auto now = fs::file_time_type::clock::now();
  const fs::path logs = tarvo_home() / "logs";
  const fs::path temp = tarvo_home() / "temp";
  struct Log {
    const char* name;
    std::chrono::hours age;
    bool stays;
  };
  // The ages sit on both sides of 72 hours: 71 stays and 73 goes. The third name has no .log
  // ending and is still removed, so age decides and not the name.
  for (const Log& l :
       {Log{"a.log", std::chrono::hours(71), true}, Log{"b.log", std::chrono::hours(73), false},
        Log{"vostrand.2026-01-01", std::chrono::hours(96), false}}) {
    testing::write_text_file(logs / l.name, "x");
    fs::last_write_time(logs / l.name, now - l.age);
  }
  fs::create_directories(logs / "old-folder");
  // Far older than the limit, yet it stays, because the clean-up removes files and not folders.
  fs::last_write_time(logs / "old-folder", now - std::chrono::hours(200));
  // A name must start with "code_" and end in ".py", in that exact case. That removes code_1.py
  // and code_x.py; "code.py" lacks the underscore and "mycode_1.py" has it too late.
  for (const char* name : {"code_1.py", "code_x.py", "code_.txt", "CODE_1.py", "mycode_1.py", "code.py"})
    testing::write_text_file(temp / name, "x");
  ::testing::internal::CaptureStderr();
  const auto removed = cleanup_old_log_files(logs, now);
  const auto count = cleanup_stale_temp_scripts(temp);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(testing::list_dir(logs), (std::vector<std::string>{"a.log", "old-folder"}));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(testing::list_dir(temp),
            (std::vector<std::string>{"CODE_1.py", "code.py", "code_.txt", "mycode_1.py"}));
  EXPECT_NE(err.find("Cleaned up old log file: " + (logs / "b.log").string() + "\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Cleaned up 2 stale temp Python files\n"), std::string::npos) << err;
  // A missing folder counts as nothing to clean, not as a failure.
  EXPECT_EQ(cleanup_stale_temp_scripts(root() / "missing"), 0u);
}

// The backtrace is added as it stands, so its last line break comes from the caller's text.
TEST_F(DesktopSetupHook, PanicReportText) {
  EXPECT_EQ(panic_report_text("src/a.cpp:3:7", "boom", "  frame\n"),
            "[PANIC] at src/a.cpp:3:7: boom\nBacktrace:\n  frame\n");
}

// EXPECT_DEATH runs the block in a child process, so the hook is not installed in the test program
// itself. The expected text is matched against the child's stderr.
TEST_F(DesktopSetupHook, PanicOnTerminateReportsTheMessageOrTheNonStringMark) {
  struct Row {
    std::function<void()> thrower;
    const char* message;
  };
  const Row rows[] = {{[] { throw std::runtime_error("disk gone"); }, "at unknown: disk gone"},
                      {[] { throw 42; }, "at unknown: <non-string panic>"}};
  for (const Row& row : rows) {
    EXPECT_DEATH(
        {
          desktop_panic_hook_install();
          try {
            row.thrower();
          } catch (...) {
            // Called inside the handler on purpose: the exception is still current there, so the
            // hook can read its message. The thrown 42 has no text and is reported by the mark
            // instead.
            std::terminate();
          }
        },
        row.message);
  }
}

}  // namespace
}  // namespace tarvo::desktop_host
