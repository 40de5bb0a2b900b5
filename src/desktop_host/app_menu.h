#pragma once
// The application menu, the tray icon and the main window's close and tray-click behaviour.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop_shell.h"

namespace tarvo::desktop_host {

namespace shell = platform::desktop;

struct TrayTexts {
  std::string file, edit, view, window, help, navigation, back, forward, app_name, show, hide, quit;
  bool operator==(const TrayTexts&) const = default;
};

// English when the ASCII-lower-cased text is at least two bytes and starts with "en", else Chinese.
bool is_english_language(std::string_view language);
TrayTexts tray_texts(std::string_view language);

std::vector<shell::Submenu> app_menu_spec(const TrayTexts& texts);
std::vector<shell::MenuItem> tray_menu_spec(const TrayTexts& texts);

Status build_app_menu(shell::DesktopShell& app, std::string_view language);

void show_main_window(shell::DesktopShell& app);
void on_app_menu_event(shell::DesktopShell& app, const std::string& id);
void on_tray_menu_event(shell::DesktopShell& app, const std::string& id);
void on_tray_icon_event(shell::DesktopShell& app, const shell::TrayIconEvent& event);
// The close request of the main window: hidden instead; false keeps the window open.
bool on_main_window_close_requested(shell::DesktopShell& app);
Status emit_navigation_command(shell::DesktopShell& app, const std::string& direction);

// Builds the tray icon "main" in the given language; a missing icon or a failed build is the error.
Status create_tray(shell::DesktopShell& app, std::string_view language);

// The desktop command: the menu, then the tray's menu and tooltip; null when no tray exists.
Status set_app_menu_language(shell::DesktopShell& app, std::string_view language);

}  // namespace tarvo::desktop_host
