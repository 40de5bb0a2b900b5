#pragma once
// What the desktop host needs of a window system: one main window holding the web view, an application
// menu, a notification-area icon, events to the web view, a UI thread and a way to end the program. The
// host's behaviour is written against these interfaces; posix/headless_desktop_shell.h implements them
// without a display (the window's state is kept, nothing is drawn), which is what runs here and in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::platform::desktop {

// One entry of a menu. Predefined entries name a standard action of the window system ("close_window",
// "quit", "undo", "redo", "cut", "copy", "paste", "select_all", "minimize", "maximize", "about") and keep
// its own text; plain entries carry an id that comes back in the menu event.
struct MenuItem {
  enum class Kind { plain, predefined, separator };
  Kind kind = Kind::plain;
  std::string id;  // plain: the event id; predefined: the action
  std::string text;

  static MenuItem plain(std::string id, std::string text) {
    return {Kind::plain, std::move(id), std::move(text)};
  }
  // `text`: the window system's label in the menu's language; empty keeps the window system's default.
  static MenuItem predefined(std::string action, std::string text = {}) {
    return {Kind::predefined, std::move(action), std::move(text)};
  }
  static MenuItem separator() { return {Kind::separator, {}, {}}; }
  bool operator==(const MenuItem&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  std::string role;  // "window" or "help" marks the window system's reserved menus; empty otherwise
  bool operator==(const Submenu&) const = default;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };
enum class TrayEventKind { click, double_click, move };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_menu(const std::vector<MenuItem>& items) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// The answer to one command call from the web view: a value, or (ok false) an error value.
using CommandReplyFn = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
// Answers false when the name is no command; the bridge then rejects the call with "command not found".
using CommandHandler =
    std::function<bool(const std::string& name, const nlohmann::json& args, CommandReplyFn reply)>;

// What a save dialog delivered: a local path, a location that is only a URL, or a cancel.
struct SaveDialogOutcome {
  enum class Kind { path, url, cancelled };
  Kind kind = Kind::cancelled;
  std::string value;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  virtual void set_command_handler(CommandHandler handler) = 0;
  // Whether a notification area exists to hold a tray icon.
  virtual bool tray_available() = 0;

  // The window labelled "main" when it holds exactly one web view, else null.
  virtual Window* main_window() = 0;
  // Replaces the application-wide menu.
  virtual Status set_app_menu(const std::vector<Submenu>& menu) = 0;
  virtual void set_app_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;
  // Whether the window system has an icon for the program (the tray needs one).
  virtual bool has_default_window_icon() = 0;
  virtual Result<TrayIcon*> create_tray_icon(TrayIconSpec spec) = 0;
  virtual TrayIcon* tray_icon(const std::string& id) = 0;
  // Sends an event to every web view and to the program's own listeners.
  virtual Status emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  virtual void listen(
      std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> listener) = 0;
  // Called when the user asks to close the main window; answer false to keep it open.
  virtual void set_close_request_handler(std::function<bool()> handler) = 0;
  // Runs `work` on the UI thread (at once when called there).
  virtual void run_on_ui(std::function<void()> work) = 0;
  // The native save dialog over the main window, proposing `name`. `done` runs on the UI thread at most
  // once; a shell without dialogs drops it uncalled (the dialog delivered nothing).
  virtual void show_save_dialog(std::string name, std::function<void(SaveDialogOutcome)> done) {
    (void)name;
    (void)done;
  }
  // Runs the UI loop on the calling thread until `done` holds or exit() was asked. The thread that makes
  // `done` hold calls run_on_ui (with any work) afterwards, which wakes the loop to look again.
  virtual void run_until(const std::function<bool()>& done) = 0;
  // Runs the UI loop on the calling thread until exit(); answers the exit status.
  virtual int run() = 0;
  virtual void exit(int status) = 0;
};

}  // namespace tarvo::platform::desktop
