/*
 * Keeps a desktop shell in memory, with window, tray and menu as plain state and handlers, so a
 * caller can both drive it and inspect it without a display. Two mutexes split the work: `mu`
 * guards window, menus, trays and handlers, while `queue_mu` guards the UI queue, the exit status
 * and the UI thread's id. Handlers are copied out under `mu` and called after it is released, so
 * they may call back into the shell. `run` and `run_until` share one loop, which makes the calling
 * thread the UI thread until it returns. Closing the window ends that loop through `exit`.
 */
#include "platform/headless_desktop_shell.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo::platform::desktop {

namespace {

// Shares the shell's mutex instead of owning one, so window changes and the shell's own reads of
// `state` exclude each other.
class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(std::mutex& mu) : mu_(mu) {}
  Status set_title(const std::string& title) override {
    return with([&] { state.title = title; });
  }
  Status set_decorations(bool on) override {
    return with([&] { state.decorations = on; });
  }
  Status show() override {
    return with([&] { state.visible = true; });
  }
  Status hide() override {
    return with([&] {
      state.visible = false;
      // Together with `focus`, this keeps a hidden window from ever counting as focused.
      state.focused = false;
    });
  }
  Status focus() override {
    // Focusing a hidden window succeeds but leaves `focused` false; `show` does not give focus
    // later, so the caller has to show first and focus second.
    return with([&] { state.focused = state.visible; });
  }
  Status unminimize() override {
    return with([&] { state.minimized = false; });
  }
  Result<bool> is_visible() override {
    std::lock_guard lock(mu_);
    return state.visible;
  }
  Result<bool> is_minimized() override {
    std::lock_guard lock(mu_);
    return state.minimized;
  }

  // Public so that the shell can touch it while it already holds the mutex; going through the
  // methods above would lock the same non-recursive mutex twice.
  HeadlessWindowState state;

 private:
  template <class F>
  Status with(F&& f) {
    // `f` runs under the lock, so it may only touch `state` and must not call a method that locks
    // again.
    std::lock_guard lock(mu_);
    f();
    return {};
  }
  std::mutex& mu_;
};

class HeadlessTray : public TrayIcon {
 public:
  HeadlessTray(std::mutex& mu, TrayIconSpec spec) : mu_(mu), spec(std::move(spec)) {}
  Status set_menu(const std::vector<MenuItem>& items) override {
    std::lock_guard lock(mu_);
    spec.menu = items;
    return {};
  }
  Status set_tooltip(const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    spec.tooltip = tooltip;
    return {};
  }

 private:
  std::mutex& mu_;

 public:
  // Read directly by the shell under the shared mutex, for its handlers as well as for tooltip and
  // menu.
  TrayIconSpec spec;
};

}  // namespace

struct HeadlessDesktopShell::Impl {
  // Must stay declared before `window` and `trays`: they hold references to it, and members are
  // destroyed in reverse order.
  mutable std::mutex mu;
  std::unique_ptr<HeadlessWindow> window = std::make_unique<HeadlessWindow>(mu);
  std::vector<Submenu> menu;
  std::function<void(const std::string&)> menu_handler;
  std::map<std::string, std::unique_ptr<HeadlessTray>> trays;
  std::vector<std::function<void(const std::string&, const nlohmann::ordered_json&)>> listeners;
  std::function<bool()> close_handler;
  bool has_icon = true;
  CommandHandler commands;

  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  std::optional<int> exit_status;
  // Set only while `loop` runs; its absence tells `run_on_ui` that nobody is serving the queue.
  std::optional<std::thread::id> ui_thread;
};

HeadlessDesktopShell::HeadlessDesktopShell() : impl_(std::make_unique<Impl>()) {}
// Defined here, where `Impl` is complete, because the `unique_ptr` needs the full type to delete
// it.
HeadlessDesktopShell::~HeadlessDesktopShell() = default;

void HeadlessDesktopShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->commands = std::move(handler);
}

bool HeadlessDesktopShell::invoke(const std::string& name, const nlohmann::json& args, CommandReplyFn reply) {
  CommandHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    handler = impl_->commands;
  }
  // Without a handler the result is false and `reply` is dropped uncalled; otherwise the handler
  // decides the result.
  return handler && handler(name, args, std::move(reply));
}

// The pointer is borrowed: it is null after `remove_main_window`, and one fetched earlier dangles
// from then on.
Window* HeadlessDesktopShell::main_window() {
  std::lock_guard lock(impl_->mu);
  return impl_->window.get();
}

Status HeadlessDesktopShell::set_app_menu(const std::vector<Submenu>& menu) {
  std::lock_guard lock(impl_->mu);
  impl_->menu = menu;
  return {};
}

void HeadlessDesktopShell::set_app_menu_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->menu_handler = std::move(handler);
}

bool HeadlessDesktopShell::has_default_window_icon() {
  std::lock_guard lock(impl_->mu);
  return impl_->has_icon;
}

Result<TrayIcon*> HeadlessDesktopShell::create_tray_icon(TrayIconSpec spec) {
  std::lock_guard lock(impl_->mu);
  // Copied first, because `spec` is moved into the tray before the id is needed as the map key.
  std::string id = spec.id;
  auto tray = std::make_unique<HeadlessTray>(impl_->mu, std::move(spec));
  TrayIcon* raw = tray.get();
  // A second icon with the same id replaces and destroys the first, so pointers to the old one
  // become invalid.
  impl_->trays[id] = std::move(tray);
  return raw;
}

TrayIcon* HeadlessDesktopShell::tray_icon(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second.get();
}

Status HeadlessDesktopShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::vector<std::function<void(const std::string&, const nlohmann::ordered_json&)>> listeners;
  {
    std::lock_guard lock(impl_->mu);
    // Iterating over a copy lets a listener call `listen` during an event; the newcomer hears only
    // later events. Listeners run in the order they were added, on the emitting thread.
    listeners = impl_->listeners;
  }
  for (auto& l : listeners) l(event, payload);
  return {};
}

void HeadlessDesktopShell::listen(
    std::function<void(const std::string&, const nlohmann::ordered_json&)> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->listeners.push_back(std::move(listener));
}

void HeadlessDesktopShell::set_close_request_handler(std::function<bool()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->close_handler = std::move(handler);
}

void HeadlessDesktopShell::run_on_ui(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->queue_mu);
    if (!impl_->ui_thread || *impl_->ui_thread == std::this_thread::get_id()) {
      // Not running yet, or already on the UI thread: at once.
    } else {
      impl_->queue.push_back(std::move(work));
      impl_->queue_cv.notify_one();
      return;
    }
  }
  // Runs after the queue lock is released, so `work` can itself call `run_on_ui` or `exit`. Before
  // and after a loop this is the caller's own thread, whichever that is.
  work();
}

void HeadlessDesktopShell::run_until(const std::function<bool()>& done) { (void)loop(&done); }

int HeadlessDesktopShell::run() { return loop(nullptr); }

// `done` is null for `run`, which then ends only through `exit`. Otherwise it is evaluated with
// `queue_mu` held, so it must not call `run_on_ui` or `exit`, which would lock that mutex again.
int HeadlessDesktopShell::loop(const std::function<bool()>* done) {
  std::unique_lock lock(impl_->queue_mu);
  impl_->ui_thread = std::this_thread::get_id();
  while (true) {
    impl_->queue_cv.wait(lock,
                         [&] { return impl_->exit_status || !impl_->queue.empty() || (done && (*done)()); });
    // An exit wins over waiting work, which stays in the queue, whereas `done` counts only once
    // the queue is empty. With two items queued and `done` already true, both still run; after
    // `exit(3)` neither does.
    if (impl_->exit_status || (impl_->queue.empty() && done && (*done)())) break;
    auto work = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    // The lock is dropped while the work runs, so other threads can queue more and the work can
    // call `exit`.
    lock.unlock();
    work();
    lock.lock();
  }
  impl_->ui_thread.reset();
  return impl_->exit_status.value_or(0);
}

void HeadlessDesktopShell::exit(int status) {
  std::lock_guard lock(impl_->queue_mu);
  // The first status sticks: `exit(3)` followed by `exit(0)` makes `run` return 3. It is never
  // cleared, so a later loop ends at once.
  if (!impl_->exit_status) impl_->exit_status = status;
  impl_->queue_cv.notify_all();
}

HeadlessWindowState HeadlessDesktopShell::window_state() const {
  std::lock_guard lock(impl_->mu);
  // After the window is removed, callers get a default state rather than an error.
  return impl_->window ? impl_->window->state : HeadlessWindowState{};
}

void HeadlessDesktopShell::set_minimized(bool minimized) {
  std::lock_guard lock(impl_->mu);
  if (impl_->window) impl_->window->state.minimized = minimized;
}

void HeadlessDesktopShell::remove_main_window() {
  std::lock_guard lock(impl_->mu);
  impl_->window.reset();
}

void HeadlessDesktopShell::request_close() {
  std::function<bool()> handler;
  {
    std::lock_guard lock(impl_->mu);
    handler = impl_->close_handler;
  }
  // Without a handler, or when it lets the close go ahead, the window goes and the program ends with it.
  if (!handler || handler()) {
    // Both calls take their own locks, so `mu` must not be held here.
    remove_main_window();
    exit(0);
  }
}

void HeadlessDesktopShell::activate_menu_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(impl_->mu);
    handler = impl_->menu_handler;
  }
  if (handler) handler(id);
}

void HeadlessDesktopShell::activate_tray_item(const std::string& tray_id, const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->trays.find(tray_id);
    // An unknown tray leaves the handler empty and the activation does nothing. The copy also
    // stays valid if the handler removes its own tray.
    if (it != impl_->trays.end()) handler = it->second->spec.on_menu_event;
  }
  if (handler) handler(item_id);
}

void HeadlessDesktopShell::tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->trays.find(tray_id);
    if (it != impl_->trays.end()) handler = it->second->spec.on_icon_event;
  }
  if (handler) handler(event);
}

std::vector<Submenu> HeadlessDesktopShell::app_menu() const {
  std::lock_guard lock(impl_->mu);
  return impl_->menu;
}

std::optional<HeadlessDesktopShell::TrayState> HeadlessDesktopShell::tray_state(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return std::nullopt;
  // A snapshot: later tooltip or menu changes do not show up in it.
  return TrayState{it->second->spec.tooltip, it->second->spec.menu};
}

void HeadlessDesktopShell::remove_tray_icon(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  impl_->trays.erase(id);
}

void HeadlessDesktopShell::set_has_icon(bool has) {
  std::lock_guard lock(impl_->mu);
  impl_->has_icon = has;
}

}  // namespace tarvo::platform::desktop
