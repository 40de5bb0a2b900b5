#pragma once
// The desktop shell without a display: the main window's state (title, decorations, shown, minimised,
// focused), the menu and the tray are kept as the window system would keep them, and the UI loop is a
// queue of work run on the thread that called run(). Events go to the program's own listeners.
#include <memory>

#include "platform/desktop_shell.h"

namespace tarvo::platform::desktop {

struct HeadlessWindowState {
  std::string title;
  bool decorations = true;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

class HeadlessDesktopShell : public DesktopShell {
 public:
  HeadlessDesktopShell();
  ~HeadlessDesktopShell() override;

  void set_command_handler(CommandHandler handler) override;
  bool tray_available() override { return true; }
  // A call as the web view's bridge makes it.
  bool invoke(const std::string& name, const nlohmann::json& args, CommandReplyFn reply);
  Window* main_window() override;
  Status set_app_menu(const std::vector<Submenu>& menu) override;
  void set_app_menu_handler(std::function<void(const std::string& item_id)> handler) override;
  bool has_default_window_icon() override;
  Result<TrayIcon*> create_tray_icon(TrayIconSpec spec) override;
  TrayIcon* tray_icon(const std::string& id) override;
  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  void listen(
      std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> listener) override;
  void set_close_request_handler(std::function<bool()> handler) override;
  void run_on_ui(std::function<void()> work) override;
  void run_until(const std::function<bool()>& done) override;
  int run() override;
  void exit(int status) override;

  // What a user or the window system does, for the host and its tests.
  HeadlessWindowState window_state() const;
  void set_minimized(bool minimized);
  void remove_main_window();
  void request_close();
  void activate_menu_item(const std::string& id);
  void activate_tray_item(const std::string& tray_id, const std::string& item_id);
  void tray_icon_event(const std::string& tray_id, const TrayIconEvent& event);
  std::vector<Submenu> app_menu() const;
  struct TrayState {
    std::string tooltip;
    std::vector<MenuItem> menu;
  };
  std::optional<TrayState> tray_state(const std::string& id) const;
  void remove_tray_icon(const std::string& id);
  void set_has_icon(bool has);

 private:
  // The UI loop: until exit(), or until `done` holds with nothing queued. Answers the exit status, 0 if none.
  int loop(const std::function<bool()>* done);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::platform::desktop
