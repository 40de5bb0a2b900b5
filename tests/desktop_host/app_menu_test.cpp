/*
 * Checks the application menu, the tray and the closing of the main window, mostly on a headless
 * shell and at the end with the real program. A language picks a set of texts, from which both the
 * menu and the tray are built. Activated menu items go through the handler installed in SetUp and
 * come out as front-end events, while tray items and clicks act on the window itself. Tests
 * therefore look either at the collected events or at the window state of the shell.
 */
#include "desktop_host/app_menu.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/headless_desktop_shell.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/xvfb.h"
#include "tarvo_build_paths.h"

namespace tarvo::desktop_host {
namespace {

using platform::desktop::ButtonState;
using platform::desktop::HeadlessDesktopShell;
using platform::desktop::MouseButton;
using platform::desktop::TrayEventKind;

// The tests start from a Chinese menu and tray with the main window visible. The listener stores
// whatever is emitted to the front end, so a test can also prove that nothing was.
struct AppMenuTray : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(build_app_menu(shell, "zh-CN"));
    shell.set_app_menu_handler([this](const std::string& id) { on_app_menu_event(shell, id); });
    ASSERT_TRUE(create_tray(shell, "zh-CN"));
    shell.listen(
        [this](const std::string& e, const nlohmann::ordered_json& p) { events.emplace_back(e, p); });
    show_main_window(shell);
  }
  HeadlessDesktopShell shell;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

TEST_F(AppMenuTray, LanguageRowsChooseTheLabelSet) {
  struct Row {
    const char* language;
    bool english;
  };
  // The rule is a prefix test that ignores case but does not trim: "english" counts as English,
  // while "e" and " en" do not. Any language that is not English, Japanese included, gets the
  // Chinese texts.
  for (const Row& row : {Row{"en", true}, Row{"EN", true}, Row{"en-US", true}, Row{"EN-us", true},
                         Row{"En", true}, Row{"english", true}, Row{"zh-CN", false}, Row{"zh-TW", false},
                         Row{"ja", false}, Row{"e", false}, Row{"", false}, Row{" en", false}}) {
    SCOPED_TRACE(row.language);
    EXPECT_EQ(is_english_language(row.language), row.english);
    EXPECT_EQ(tray_texts(row.language).quit, row.english ? "Quit Tarvo" : "退出 Tarvel");
  }
}

TEST_F(AppMenuTray, MenuHoldsFiveMenusWithTheNavigationIdsAndNoView) {
  for (const char* language : {"zh-CN", "en"}) {
    const auto texts = tray_texts(language);
    const auto menu = app_menu_spec(texts);
    // The size is asserted before the entries are read by index below; a shorter menu stops the
    // test here instead of reading past the end.
    ASSERT_EQ(menu.size(), 5u);
    std::vector<std::string> titles;
    for (const auto& m : menu) titles.push_back(m.title);
    EXPECT_EQ(titles,
              (std::vector<std::string>{texts.file, texts.edit, texts.window, texts.help, texts.navigation}));
    // Window and help carry a role besides their title, so they can be recognised whatever the
    // language is.
    EXPECT_EQ(menu[2].role, "window");
    EXPECT_EQ(menu[3].role, "help");
    ASSERT_EQ(menu[4].items.size(), 2u);
    EXPECT_EQ(menu[4].items[0].id, "navigation.back");
    EXPECT_EQ(menu[4].items[0].text, texts.back);
    EXPECT_EQ(menu[4].items[1].id, "navigation.forward");
    // Seven counts the separator: undo, redo, separator, cut, copy, paste, select all. That puts
    // the separator at index 2.
    EXPECT_EQ(menu[1].items.size(), 7u);
    EXPECT_EQ(menu[1].items[2].kind, platform::desktop::MenuItem::Kind::separator);
  }
}

// A Chinese menu labels the window system's items in Chinese too; an English one keeps the system's own.
TEST_F(AppMenuTray, StandardItemsSpeakTheMenusLanguage) {
  const auto chinese = app_menu_spec(tray_texts("zh-CN"));
  std::vector<std::string> file, edit;
  for (const auto& item : chinese[0].items) file.push_back(item.text);
  for (const auto& item : chinese[1].items) edit.push_back(item.text);
  EXPECT_EQ(file, (std::vector<std::string>{"关闭窗口", "退出"}));
  // The empty text in the middle belongs to the separator, which has no label in either language.
  EXPECT_EQ(edit, (std::vector<std::string>{"撤销", "重做", "", "剪切", "复制", "粘贴", "全选"}));
  EXPECT_EQ(chinese[3].items[0].text, "关于");
  for (const auto& menu : app_menu_spec(tray_texts("en"))) {
    for (const auto& item : menu.items) {
      // Only predefined items are held to an empty text. Items of the program's own, such as
      // navigation, have English labels and would fail this check.
      if (item.kind == platform::desktop::MenuItem::Kind::predefined) {
        EXPECT_EQ(item.text, "") << item.id;
      }
    }
  }
}

TEST_F(AppMenuTray, TrayStartsChineseAndSwitchesToEnglishAndBack) {
  auto tray = shell.tray_state("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tarvel");
  std::vector<std::string> ids, texts;
  for (const auto& item : tray->menu) {
    ids.push_back(item.id);
    texts.push_back(item.text);
  }
  // The separator has neither id nor text but takes up a place, which is why the quit item is at
  // index 3 further down.
  EXPECT_EQ(ids, (std::vector<std::string>{"tray.show", "tray.hide", "", "tray.quit"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"显示主窗口", "隐藏到托盘", "", "退出 Tarvel"}));

  // One call changes the tooltip, the tray items and the application menu together.
  ASSERT_TRUE(set_app_menu_language(shell, "en-US"));
  tray = shell.tray_state("main");
  EXPECT_EQ(tray->tooltip, "Tarvo");
  EXPECT_EQ(tray->menu[0].text, "Show Tarvo");
  EXPECT_EQ(tray->menu[1].text, "Hide to Tray");
  EXPECT_EQ(tray->menu[3].text, "Quit Tarvo");
  EXPECT_EQ(shell.app_menu()[0].title, "File");

  // "e" is not taken for English, so the call succeeds and brings the Chinese texts back rather
  // than reporting an unknown language.
  ASSERT_TRUE(set_app_menu_language(shell, "e"));
  EXPECT_EQ(shell.tray_state("main")->tooltip, "Tarvel");
  EXPECT_EQ(shell.app_menu()[4].title, "导航");
}

// A missing tray is not an error for the language switch: it returns success, and the application
// menu still changes.
TEST_F(AppMenuTray, LanguageWithoutTrayStillRebuildsTheMenu) {
  shell.remove_tray_icon("main");
  EXPECT_TRUE(set_app_menu_language(shell, "english"));
  EXPECT_EQ(shell.app_menu()[1].title, "Edit");
}

TEST_F(AppMenuTray, TrayClickRows) {
  struct Row {
    const char* what;
    TrayEventKind kind;
    MouseButton button;
    ButtonState state;
    bool visible_before;
    bool minimized_before;
    bool visible_after;
  };
  // Only the release of the left button acts; a press, the right button and a double click change
  // nothing. A visible window is hidden, with one exception: a minimised one still counts as
  // visible, yet the click has to bring it back instead of hiding it.
  const Row rows[] = {
      {"left release on a shown window hides it", TrayEventKind::click, MouseButton::left,
       ButtonState::released, true, false, false},
      {"left release on a hidden window shows it", TrayEventKind::click, MouseButton::left,
       ButtonState::released, false, false, true},
      {"left release on a minimised window restores it", TrayEventKind::click, MouseButton::left,
       ButtonState::released, true, true, true},
      {"left press is ignored", TrayEventKind::click, MouseButton::left, ButtonState::pressed, true, false,
       true},
      {"right release is ignored", TrayEventKind::click, MouseButton::right, ButtonState::released, true,
       false, true},
      {"double click is ignored", TrayEventKind::double_click, MouseButton::left, ButtonState::released,
       false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto* w = shell.main_window();
    // All rows share one shell, so each sets both visibility and the minimised flag first and does
    // not depend on what the row before left behind.
    ASSERT_TRUE(row.visible_before ? w->show() : w->hide());
    shell.set_minimized(row.minimized_before);
    shell.tray_icon_event("main", {row.kind, row.button, row.state});
    EXPECT_EQ(shell.window_state().visible, row.visible_after);
    // Making the window visible is not enough after minimising; it must also be unminimised and
    // get the focus.
    if (row.minimized_before && row.visible_after) {
      EXPECT_FALSE(shell.window_state().minimized);
      EXPECT_TRUE(shell.window_state().focused);
    }
  }
}

TEST_F(AppMenuTray, CloseHidesAndTrayQuitEndsWithZero) {
  // False tells the caller not to close the window. It has been hidden instead and can be shown
  // again from the tray.
  EXPECT_FALSE(on_main_window_close_requested(shell));
  EXPECT_FALSE(shell.window_state().visible);
  shell.activate_tray_item("main", "tray.show");
  EXPECT_TRUE(shell.window_state().visible);
  shell.activate_tray_item("main", "tray.hide");
  EXPECT_FALSE(shell.window_state().visible);
  EXPECT_TRUE(events.empty()) << "tray items tell the front end nothing";
  shell.activate_tray_item("main", "tray.quit");
  // The quit was asked for before the loop starts, so run() returns straight away with its exit
  // code.
  EXPECT_EQ(shell.run(), 0);
}

TEST_F(AppMenuTray, NavigationItemsEmitOneEventEach) {
  shell.activate_menu_item("navigation.back");
  shell.activate_menu_item("navigation.forward");
  // Ids are compared exactly: the capital B makes this an unknown id, which emits nothing and is
  // no error, so the count stays at two.
  shell.activate_menu_item("navigation.Back");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, nlohmann::ordered_json>{"navigation:menu-command", "back"}));
  EXPECT_EQ(events[1],
            (std::pair<std::string, nlohmann::ordered_json>{"navigation:menu-command", "forward"}));
}

TEST_F(AppMenuTray, WithoutMainWindowTrayActionsDoNothing) {
  shell.remove_main_window();
  // This call and the next have no expectation of their own; it is enough that they return without
  // a window to act on.
  shell.activate_tray_item("main", "tray.show");
  shell.tray_icon_event("main", {});
  // With no window to hide, the answer turns to true and the close may go ahead.
  EXPECT_TRUE(on_main_window_close_requested(shell));
}

TEST_F(AppMenuTray, TrayNeedsTheWindowIcon) {
  // This local shell hides the one of the fixture, which already has its tray. The icon has to be
  // taken away before create_tray looks for it.
  HeadlessDesktopShell shell;
  shell.set_has_icon(false);
  auto made = create_tray(shell, "zh-CN");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("default_window_icon"), std::string::npos);
}

// The real program in a virtual display, its tray item seen by a notification-area host on the session bus.
TEST_F(AppMenuTray, TrayItemOnTheSessionBusUnderXvfb) {
  tarvo::testing::TempDir dir;
  tarvo::testing::write_text_file(
      dir.path() / "page" / "index.html",
      "<!doctype html><html><head><script src=\"page.js\"></script></head></html>");
  tarvo::testing::write_text_file(
      dir.path() / "page" / "page.js",
      // As the front end does: listen first, then take the link that may have come before the page, so a
      // link is never lost whichever comes first.
      "const d = window.__TARVO_DESKTOP__;"
      "const take = () => d.invoke('take_pending_skill_share_deep_link').then((link) => {"
      "  if (link) return d.invoke('set_app_menu_language', { language: 'en-US' });"
      "});"
      "d.listen('skill-share:deep-link', () => { take().catch(() => undefined); });"
      "take().catch(() => undefined);");
  // The session script gets this directory as its last argument, and the log and the watcher's
  // error output are read from it afterwards.
  std::filesystem::create_directories(dir.path() / "out");
  // The commands are nested: xvfb-run supplies the display, dbus-run-session a session bus of its
  // own, and inside both the script receives the program, the notification-area host and the
  // output directory. HOME and the data directories point into the temporary directory, so the run
  // does not touch the user's own settings. The deadline limits the whole chain.
  auto run =
      platform::Command("xvfb-run")
          .args(tarvo::testing::xvfb_run_args())
          .args({"dbus-run-session", "--", std::string(TARVO_SOURCE_DIR) + "/tests/support/tray_session.sh",
                 std::string(TARVO_BIN_DIR) + "/tarvo",
                 std::string(TARVO_SOURCE_DIR) + "/tests/support/fake_sni_watcher.py",
                 (dir.path() / "out").string()})
          .env("HOME", (dir.path() / "home").string())
          .env("TARVO_HOME", (dir.path() / "tarvo-home").string())
          .env("XDG_DATA_HOME", (dir.path() / "home" / ".local" / "share").string())
          .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
          .env("TARVO_DESKTOP_WEB_DIST", (dir.path() / "page").string())
          .env("UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=0")  // as in the window test above
          .output({}, {.deadline = std::chrono::seconds(280)});
  ASSERT_TRUE(run) << run.error().full_text();
  const std::string log = testing::read_text_file(dir.path() / "out" / "tray.log");
  // The English line depends on the page: its script asks for en-US once it has taken a link. The
  // item numbers go from 2-5 to 7-10 because the switch builds new items instead of renaming the
  // old ones. The two activations first hide the visible window and then show it again.
  const std::vector<std::string> want{
      R"(zh {"tooltip": "Tarvel", "items": [[2, "显示主窗口", "standard"], [3, "隐藏到托盘", "standard"], [4, "", "separator"], [5, "退出 Tarvel", "standard"]]})",
      "visible 1",
      "second 0",
      R"(en {"tooltip": "Tarvo", "items": [[7, "Show Tarvo", "standard"], [8, "Hide to Tray", "standard"], [9, "", "separator"], [10, "Quit Tarvo", "standard"]]})",
      R"(activate {"ok": true})",
      "visible 0",
      R"(activate {"ok": true})",
      "visible 1",
      R"(quit {"ok": true})",
      "exit 0"};
  std::vector<std::string> got;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // The whole list is compared, so a missing, extra or misplaced line fails as well. The watcher's
  // error output is added to help find the cause.
  EXPECT_EQ(got, want) << tarvo::testing::read_text_file(dir.path() / "out" / "watch.err");
}

}  // namespace
}  // namespace tarvo::desktop_host
