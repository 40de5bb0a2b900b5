/*
 * Turns menu, tray and close-button activity into actions on the main window, and supplies the
 * menu layouts in English or Chinese. A language tag is resolved to one TrayTexts, from which the
 * menu and tray specs are built as plain data and handed to the shell. Clicks come back as the
 * string ids set in those specs, so an id changed in a spec must also change in its event handler.
 * A language change replaces the menu, the tray menu and the tooltip one after another on the UI
 * thread while the caller waits.
 */
#include "desktop_host/app_menu.h"

#include <future>
#include <map>
#include <string>

#include "logging/logging.h"

namespace tarvo::desktop_host {

namespace {

constexpr const char* kTarget = "app_lib::app_menu";
using shell::MenuItem;

const TrayTexts kChinese{"文件", "编辑", "显示",   "窗口",       "帮助",       "导航",
                         "后退", "前进", "Tarvel", "显示主窗口", "隐藏到托盘", "退出 Tarvel"};
const TrayTexts kEnglish{"File", "Edit",    "View",  "Window",     "Help",         "Navigation",
                         "Back", "Forward", "Tarvo", "Show Tarvo", "Hide to Tray", "Quit Tarvo"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs `work` on the UI thread and waits for its result; at once when already there.
Status on_ui(shell::DesktopShell& app, std::function<Status()> work) {
  // std::promise is move-only, so a shared_ptr holds it to keep the lambda copyable. The caller
  // blocks in get() until the work has run, which is why the work may capture the caller's locals
  // by reference.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  app.run_on_ui([done, work = std::move(work)] { done->set_value(work()); });
  return result.get();
}

}  // namespace

bool is_english_language(std::string_view language) {
  // The length test comes first so that both index reads stay in range. "EN-us" and "en" count as
  // English; "e", "zh-CN" and an empty text do not.
  return language.size() >= 2 && ascii_lower(language[0]) == 'e' && ascii_lower(language[1]) == 'n';
}

TrayTexts tray_texts(std::string_view language) {
  return is_english_language(language) ? kEnglish : kChinese;
}

// The window system's standard items in the menu's language, as a Chinese system labels them; in English the
// window system's own labels stay.
MenuItem standard_item(const TrayTexts& t, const char* action) {
  static const std::map<std::string, std::string> chinese{
      {"close_window", "关闭窗口"}, {"quit", "退出"},     {"undo", "撤销"},      {"redo", "重做"},
      {"cut", "剪切"},              {"copy", "复制"},     {"paste", "粘贴"},     {"select_all", "全选"},
      {"minimize", "最小化"},       {"maximize", "最大化"}, {"about", "关于"}};
  // Compares all twelve texts by value, so a TrayTexts that differs from kEnglish in a single
  // string gets the Chinese labels. An action missing from the map is passed on with an empty
  // label.
  if (t == kEnglish) return MenuItem::predefined(action);
  auto it = chinese.find(action);
  return MenuItem::predefined(action, it == chinese.end() ? std::string() : it->second);
}

std::vector<shell::Submenu> app_menu_spec(const TrayTexts& t) {
  auto item = [&t](const char* action) { return standard_item(t, action); };
  return {
      {t.file, {item("close_window"), item("quit")}, ""},
      {t.edit,
       {item("undo"), item("redo"), MenuItem::separator(), item("cut"), item("copy"), item("paste"),
        item("select_all")},
       ""},
      {t.window, {item("minimize"), item("maximize"), item("close_window")}, "window"},
      {t.help, {item("about")}, "help"},
      {t.navigation,
       {MenuItem::plain("navigation.back", t.back), MenuItem::plain("navigation.forward", t.forward)},
       ""},
  };
}

std::vector<MenuItem> tray_menu_spec(const TrayTexts& t) {
  return {MenuItem::plain("tray.show", t.show), MenuItem::plain("tray.hide", t.hide), MenuItem::separator(),
          MenuItem::plain("tray.quit", t.quit)};
}

Status build_app_menu(shell::DesktopShell& app, std::string_view language) {
  return app.set_app_menu(app_menu_spec(tray_texts(language)));
}

void show_main_window(shell::DesktopShell& app) {
  shell::Window* w = app.main_window();
  if (!w) return;
  (void)w->unminimize();  // each step's failure is ignored: the next one may still bring the window up
  (void)w->show();
  (void)w->focus();
}

Status emit_navigation_command(shell::DesktopShell& app, const std::string& direction) {
  return app.emit("navigation:menu-command", direction);
}

void on_app_menu_event(shell::DesktopShell& app, const std::string& id) {
  if (id == "navigation.back") {
    if (auto s = emit_navigation_command(app, "back"); !s)
      TLOG_WARN(kTarget, "[app-menu] failed to emit navigation back event: {}", s.error().full_text());
  } else if (id == "navigation.forward") {
    if (auto s = emit_navigation_command(app, "forward"); !s)
      TLOG_WARN(kTarget, "[app-menu] failed to emit navigation forward event: {}", s.error().full_text());
  }
}

void on_tray_menu_event(shell::DesktopShell& app, const std::string& id) {
  if (id == "tray.show") {
    show_main_window(app);
  } else if (id == "tray.hide") {
    if (shell::Window* w = app.main_window()) (void)w->hide();
  } else if (id == "tray.quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(shell::DesktopShell& app, const shell::TrayIconEvent& event) {
  // Reacts to the release alone; acting on the press as well would toggle the window twice in one
  // click.
  if (event.kind != shell::TrayEventKind::click || event.button != shell::MouseButton::left ||
      event.state != shell::ButtonState::released)
    return;
  shell::Window* w = app.main_window();
  if (!w) return;
  const auto visible = w->is_visible();
  const auto minimized = w->is_minimized();
  // A failed query counts as "not visible" or "not minimized". A window that is visible but
  // minimized is therefore brought up, one whose minimized state is unknown is hidden if visible,
  // and one of unknown visibility is shown.
  if (visible.value_or(false) && !minimized.value_or(false)) {
    (void)w->hide();
  } else {
    show_main_window(app);
  }
}

bool on_main_window_close_requested(shell::DesktopShell& app) {
  shell::Window* w = app.main_window();
  // With no main window there is nothing to hide, so the close may go ahead.
  if (!w) return true;
  if (auto hidden = w->hide(); !hidden) {
    TLOG_WARN(kTarget, "Failed to hide main window on Windows close request: {}", hidden.error().full_text());
  }
  return false;  // refused either way: a failed hide leaves the window open
}

Status create_tray(shell::DesktopShell& app, std::string_view language) {
  const TrayTexts texts = tray_texts(language);
  if (!app.has_default_window_icon()) return fail("default_window_icon: the application has no window icon");
  shell::TrayIconSpec spec;
  // set_app_menu_language finds the tray again by this id.
  spec.id = "main";
  spec.tooltip = texts.app_name;
  spec.menu = tray_menu_spec(texts);
  // The left click is left to on_tray_icon_event, which toggles the window.
  spec.menu_on_left_click = false;
  // Both handlers hold the shell by reference, so it must outlive them.
  spec.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  auto tray = app.create_tray_icon(std::move(spec));
  if (!tray) return fail(tray.error());
  return {};
}

Status set_app_menu_language(shell::DesktopShell& app, std::string_view language) {
  // The first failing step ends the call and earlier steps are not undone: if the tray menu fails,
  // the application menu already shows the new language.
  if (auto built = on_ui(app, [&] { return build_app_menu(app, language); }); !built) return built;
  const TrayTexts texts = tray_texts(language);
  shell::TrayIcon* tray = app.tray_icon("main");
  if (!tray) return {};
  if (auto s = on_ui(app, [&] { return tray->set_menu(tray_menu_spec(texts)); }); !s) return s;
  return on_ui(app, [&] { return tray->set_tooltip(texts.app_name); });
}

}  // namespace tarvo::desktop_host
