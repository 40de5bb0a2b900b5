/*
 * Opens a GTK window around a WebKit web view, serves the front end to it under a URI scheme of
 * its own, and joins the page to native code. A call from the page arrives as JSON in
 * on_script_message(), goes to the command handler, and is answered by a script evaluated in the
 * page; emit() sends events out the same way. build() records the calling thread as the UI thread,
 * which run_on_ui() compares against, so it comes before anything else. Menus, the tray item on
 * the session bus and the close button feed handlers set by the caller, and exit() ends both run()
 * and run_until().
 */
#include "platform/gtk_desktop_shell.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarvo::platform::desktop {

namespace {

// Each invoke() parks its promise under a fresh id until native code answers with that id. The
// first call, invoke("x"), posts {"id":1,"cmd":"x","args":{}} and is settled by
// __TARVO_DESKTOP_REPLY__(1, true, value). An id is forgotten once answered, so a second reply to
// it does nothing. Events go to a copy of the listener set, so a callback may unsubscribe while it
// runs. The message handler name `tarvo` has to match the one build() registers.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__TARVO_DESKTOP__) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  window.__TARVO_DESKTOP_REPLY__ = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  };
  window.__TARVO_DESKTOP_EMIT__ = (event, payload) => {
    for (const cb of Array.from(listeners.get(event) || [])) {
      try { cb(payload); } catch (e) { console.error(e); }
    }
  };
  window.__TARVO_DESKTOP__ = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.tarvo.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
})();)JS";

// The JSON text as a JavaScript expression: JSON is one, except for two line separators.
std::string js_literal(const nlohmann::ordered_json& value) {
  std::string text = value.dump();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 is the three bytes E2 80 A8 in UTF-8. JSON allows it raw inside a string, while older
    // JavaScript takes it for a line end. The escape stands for the same character, so the page
    // sees an unchanged value. Skipping 2 here plus the loop's own step passes all three bytes.
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether the machine has a GPU render node to composite on.
bool gpu_render_node_present() {
  std::error_code ec;
  // With the error code overload a missing /dev/dri gives an empty range instead of an exception,
  // so such a machine counts as having no GPU.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Borrows the shell's window and owns nothing. The calls go straight to GTK without run_on_ui(),
// so they belong on the UI thread. GTK reports no failure for them, which is why the setters
// answer success in every case.
class GtkMainWindow : public Window {
 public:
  explicit GtkMainWindow(GtkWidget* w) : w_(GTK_WINDOW(w)) {}
  Status set_title(const std::string& title) override {
    gtk_window_set_title(w_, title.c_str());
    return {};
  }
  Status set_decorations(bool on) override {
    gtk_window_set_decorated(w_, on);
    return {};
  }
  Status show() override {
    gtk_widget_show_all(GTK_WIDGET(w_));
    return {};
  }
  Status hide() override {
    gtk_widget_hide(GTK_WIDGET(w_));
    return {};
  }
  Status focus() override {
    gtk_window_present(w_);
    return {};
  }
  Status unminimize() override {
    gtk_window_deiconify(w_);
    return {};
  }
  Result<bool> is_visible() override { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w_))); }
  Result<bool> is_minimized() override {
    // The GDK window exists only once the widget is realized; a window that was never shown
    // therefore counts as not minimized.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
    if (!g) return false;
    return (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

 private:
  GtkWindow* w_;
};

constexpr const char* kSniXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
  </interface>
</node>)XML";

// A fixed path: GDBus refuses a second object with the same interface at the same path of one
// connection, so one tray item can be exported at a time. start() reports the refusal. It is also
// the path a host looks at when an item registers by bus name alone.
constexpr const char* kSniPath = "/StatusNotifierItem";
// Used twice, for the dbusmenu server and for the item's Menu property; the two must agree or the
// host finds no menu.
constexpr const char* kMenuPath = "/MenuBar";

// The session bus's notification-area host, when one runs.
GDBusConnection* session_bus_with_watcher() {
  // The session connection is shared within the process and this takes one reference to it. The
  // reference passes to the caller on success and is dropped here when no watcher is found.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  // It has to be a gboolean: g_variant_get writes a whole int for "b", which would overrun a C++
  // bool. It stays FALSE when the call fails or passes its 5000 ms limit, so a bus that does not
  // answer counts as having no host.
  gboolean has = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
  }
  if (!has) {
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

// A notification-area item over the StatusNotifierItem interface, its menu over dbusmenu.
class SniTray : public TrayIcon {
 public:
  SniTray(GDBusConnection* bus, TrayIconSpec spec) : bus_(bus), spec_(std::move(spec)) {}
  // The fields are filled step by step in start(), so each is checked in case start() failed
  // halfway. The bus reference taken over from the creator goes last, because unregistering still
  // needs the connection.
  ~SniTray() override {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (server_) g_object_unref(server_);
    if (info_) g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  // The object and its menu are exported before the watcher hears of them, since a host may read
  // the properties as soon as the item is registered. On failure nothing is undone here; the
  // destructor releases whatever was made.
  Status start() {
    info_ = g_dbus_node_info_new_for_xml(kSniXml, nullptr);
    static const GDBusInterfaceVTable vtable{&SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, kSniPath, info_->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);
    if (!registration_) return fail("cannot export the tray item on the session bus");
    server_ = dbusmenu_server_new(kMenuPath);
    if (auto s = set_menu(spec_.menu); !s) return s;
    GError* error = nullptr;
    // Registers under the connection's unique name, so the item needs no well-known bus name of
    // its own. The call blocks the calling thread for up to 5000 ms.
    GVariant* done = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", g_dbus_connection_get_unique_name(bus_)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!done) {
      std::string text = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return fail("the notification area refused the tray item: " + text);
    }
    g_variant_unref(done);
    return {};
  }

  // Builds a new tree and swaps it in as the root, so a change of one entry means passing the
  // whole list again. Needs the server that start() creates. Parent and server hold references of
  // their own, hence the unref after each hand-over.
  Status set_menu(const std::vector<MenuItem>& items) override {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.kind == MenuItem::Kind::separator) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
        // The entry owns a copy of the id, freed along with it, so a click can still be named
        // after the caller's vector is gone. Separators get neither id nor handler.
        g_object_set_data_full(G_OBJECT(entry), "tarvo-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_item), this);
      }
      dbusmenu_menuitem_child_append(root, entry);
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(server_, root);
    g_object_unref(root);
    return {};
  }

  // The Title property is answered from the tooltip too, so both change signals are sent. They
  // carry no value: the host reads the properties again and on_get_property() answers from spec_.
  Status set_tooltip(const std::string& tooltip) override {
    spec_.tooltip = tooltip;
    for (const char* signal : {"NewToolTip", "NewTitle"})
      g_dbus_connection_emit_signal(bus_, nullptr, kSniPath, "org.kde.StatusNotifierItem", signal, nullptr,
                                    nullptr);
    return {};
  }

 private:
  static void on_item(DbusmenuMenuitem* entry, guint, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tarvo-id"));
    if (id && tray->spec_.on_menu_event) tray->spec_.on_menu_event(id);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // Answers before acting, so the host is not kept waiting by the click handler, or left without
    // a reply if that handler ends the program. Every method is answered, including those that do
    // nothing here. The call also uses up the invocation, which must not be touched afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Activate is the primary (left) click; the others open nothing of ours.
    if (g_strcmp0(method, "Activate") == 0 && tray->spec_.on_icon_event)
      tray->spec_.on_icon_event({TrayEventKind::click, MouseButton::left, ButtonState::released});
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("tarvo");
    if (p == "Title") return g_variant_new_string(tray->spec_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "IconName") return g_variant_new_string("application-x-executable");
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "ToolTip") {
      // g_variant_new consumes the builder, so it needs neither an end nor a clear. The tooltip
      // text goes into the title field of the structure, and no pixmaps are supplied.
      GVariantBuilder pixmaps;
      g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &pixmaps, tray->spec_.tooltip.c_str(), "");
    }
    return nullptr;
  }

  GDBusConnection* bus_;
  TrayIconSpec spec_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  DbusmenuServer* server_ = nullptr;
};

// Only listeners_ is guarded by mu_. The command, menu and close handlers are plain fields read
// from UI callbacks, so set them on the UI thread or before the loop runs. GTK and WebKit
// callbacks hold a raw pointer to the shell, which therefore has to outlive their use of it.
class GtkDesktopShell : public DesktopShell {
 public:
  explicit GtkDesktopShell(GtkShellOptions options) : options_(std::move(options)) {}
  ~GtkDesktopShell() override = default;

  Status build() {
    ui_thread_ = std::this_thread::get_id();
    WebKitWebContext* context = webkit_web_context_get_default();
    // Registered before the view is made, because the first load already asks for a page of this
    // scheme. Marking the scheme secure and CORS-enabled lets WebKit treat the page like one from
    // a secure origin and lets its cross-origin requests follow the CORS rules.
    webkit_web_context_register_uri_scheme(context, "tarvo-app", &GtkDesktopShell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tarvo-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarvo-app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal is connected before the handler is registered, so no message can arrive without a
    // receiver. The detail after "::" must equal the registered name.
    g_signal_connect(content, "script-message-received::tarvo",
                     G_CALLBACK(&GtkDesktopShell::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "tarvo");
    // Injected at document start, so the bridge exists before the page's own scripts run, and in
    // the top frame only, so embedded frames do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The view first: its web process starts while the window around it is built.
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The view holds its own reference to the content manager, so only the one from creation is
    // dropped.
    g_object_unref(content);
    webkit_web_view_load_uri(view_, (std::string(kDesktopAppOrigin) + "/index.html").c_str());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.product_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
    GdkGeometry hints{};
    hints.min_width = 1080;
    hints.min_height = 640;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopShell::on_delete), this);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    menubar_ = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    window_api_ = std::make_unique<GtkMainWindow>(window_);
    return {};
  }

  void set_command_handler(CommandHandler handler) override { commands_ = std::move(handler); }
  bool tray_available() override {
    if (GDBusConnection* bus = session_bus_with_watcher()) {
      g_object_unref(bus);
      return true;
    }
    return false;
  }
  Window* main_window() override { return window_api_.get(); }

  Status set_app_menu(const std::vector<Submenu>& menu) override {
    // The returned list is a copy, so destroying children while walking it is sound; g_list_free
    // then frees the list cells alone. Destroying an item also frees the data boxed for its signal
    // in menu_item().
    GList* old = gtk_container_get_children(GTK_CONTAINER(menubar_));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
    for (const auto& sub : menu) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      GtkWidget* items = gtk_menu_new();
      for (const auto& item : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(items), menu_item(item));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
      gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), top);
    }
    // New GTK 3 widgets start hidden, so without this a menu replaced while the window is open
    // would not appear.
    gtk_widget_show_all(menubar_);
    return {};
  }
  void set_app_menu_handler(std::function<void(const std::string&)> handler) override {
    menu_handler_ = std::move(handler);
  }
  bool has_default_window_icon() override { return true; }
  Result<TrayIcon*> create_tray_icon(TrayIconSpec spec) override {
    GDBusConnection* bus = session_bus_with_watcher();
    if (!bus) return fail("no notification area to hold the tray icon");
    // Copied first because `spec` is moved into the tray on the next line. The tray is stored only
    // after it has started, so tray_icon() cannot return one that failed. The returned pointer is
    // borrowed; trays_ owns the object.
    const std::string id = spec.id;
    auto tray = std::make_unique<SniTray>(bus, std::move(spec));
    if (auto started = tray->start(); !started) return fail(started.error());
    TrayIcon* raw = tray.get();
    trays_[id] = std::move(tray);
    return raw;
  }
  TrayIcon* tray_icon(const std::string& id) override {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
  }

  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    // The listeners are copied under the lock and called outside it, so a listener may itself call
    // listen() or emit() without deadlock. They run on the calling thread, before the page is
    // told.
    std::vector<std::function<void(const std::string&, const nlohmann::ordered_json&)>> listeners;
    {
      std::lock_guard lock(mu_);
      listeners = listeners_;
    }
    for (auto& l : listeners) l(event, payload);
    // The check before the call makes the script do nothing in a document without the bridge.
    // Event "a" with {"n":1} ends in __TARVO_DESKTOP_EMIT__("a", {"n":1}).
    const std::string script = "window.__TARVO_DESKTOP_EMIT__ && window.__TARVO_DESKTOP_EMIT__(" +
                               js_literal(event) + ", " + js_literal(payload) + ")";
    run_on_ui([this, script] { evaluate(script); });
    return {};
  }
  void listen(std::function<void(const std::string&, const nlohmann::ordered_json&)> listener) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }
  void set_close_request_handler(std::function<bool()> handler) override {
    close_handler_ = std::move(handler);
  }

  // On the UI thread the work is done by the time this returns. From another thread it is moved to
  // the heap and handed to the default main context; the caller must not count on it being
  // finished on return.
  void run_on_ui(std::function<void()> work) override {
    if (std::this_thread::get_id() == ui_thread_) {
      work();
      return;
    }
    auto* boxed = new std::function<void()>(std::move(work));
    // The callback is a plain C function and cannot capture, so the work travels as the data
    // pointer. G_SOURCE_REMOVE makes it run once, and the destroy function then frees the box.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  // Any response but accept leaves the outcome at its default value. A chosen file is reported by
  // path when it has a local one, otherwise by URI, as for a remote location. The callback has to
  // run before the unref: it belongs to the signal connection and is freed with the dialog.
  static void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* cb = static_cast<std::function<void(SaveDialogOutcome)>*>(data);
    SaveDialogOutcome outcome;
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
      if (char* path = file ? g_file_get_path(file) : nullptr) {
        outcome = {SaveDialogOutcome::Kind::path, path};
        g_free(path);
      } else if (file) {
        char* uri = g_file_get_uri(file);
        outcome = {SaveDialogOutcome::Kind::url, uri ? uri : ""};
        g_free(uri);
      }
      if (file) g_object_unref(file);
    }
    (*cb)(std::move(outcome));
    g_object_unref(dialog);
  }
  // Returns without waiting for the user; `done` is called later from the response signal. A
  // native chooser is no widget and no window owns it, so the reference from its creation is held
  // until on_save_response() drops it.
  void show_save_dialog(std::string name, std::function<void(SaveDialogOutcome)> done) override {
    run_on_ui([this, name = std::move(name), done = std::move(done)]() mutable {
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          nullptr, window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
      auto* boxed = new std::function<void(SaveDialogOutcome)>(std::move(done));
      g_signal_connect_data(
          chooser, "response", G_CALLBACK(&GtkDesktopShell::on_save_response), boxed,
          [](gpointer data, GClosure*) { delete static_cast<std::function<void(SaveDialogOutcome)>*>(data); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }
  // Each turn blocks until the main context has something to dispatch, and `done` is looked at
  // only between turns. A condition that changes without any event on that context may go
  // unnoticed until the next one.
  void run_until(const std::function<bool()>& done) override {
    while (!quit_asked_ && !done()) g_main_context_iteration(nullptr, TRUE);
  }
  int run() override {
    if (!quit_asked_) gtk_main();
    // Answers still queued for the session bus (the tray's quit item's own reply) go out before the end.
    if (!trays_.empty()) {
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    return exit_status_;
  }
  void exit(int status) override {
    // The status is stored before the loop is told to stop, as run() returns it right after. With
    // several calls before the end, the last status counts. The flag also ends run_until(), which
    // uses no gtk_main.
    run_on_ui([this, status] {
      exit_status_ = status;
      quit_asked_ = true;
      if (gtk_main_level() > 0) gtk_main_quit();  // asked before the loop ran: run() does not start it
    });
  }

 private:
  // No completion callback is given, so the script's result and any error it throws are dropped.
  // emit() and reply() both reach it through run_on_ui().
  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Settles the page's promise with that id: (7, false, "no") becomes __TARVO_DESKTOP_REPLY__(7,
  // false, "no"), which rejects it. A command may call this from a worker thread, as the
  // evaluation is handed to the UI.
  void reply(long long id, bool ok, const nlohmann::ordered_json& value) {
    const std::string script = "window.__TARVO_DESKTOP_REPLY__(" + std::to_string(id) + ", " +
                               (ok ? "true" : "false") + ", " + js_literal(value) + ")";
    run_on_ui([this, script] { evaluate(script); });
  }

  GtkWidget* menu_item(const MenuItem& item) {
    if (item.kind == MenuItem::Kind::separator) return gtk_separator_menu_item_new();
    static const std::map<std::string, std::string> labels{{"close_window", "Close Window"},
                                                           {"quit", "Quit"},
                                                           {"undo", "Undo"},
                                                           {"redo", "Redo"},
                                                           {"cut", "Cut"},
                                                           {"copy", "Copy"},
                                                           {"paste", "Paste"},
                                                           {"select_all", "Select All"},
                                                           {"minimize", "Minimize"},
                                                           {"maximize", "Maximize"},
                                                           {"about", "About"}};
    const bool predefined = item.kind == MenuItem::Kind::predefined;
    // The item's own text wins, and a predefined item without text falls back to the table, then
    // to its id: "select_all" shows "Select All", an id not listed shows as itself.
    auto label = predefined && item.text.empty() ? labels.count(item.id) ? labels.at(item.id) : item.id : item.text;
    GtkWidget* w = gtk_menu_item_new_with_label(label.c_str());
    // The item is copied, since the caller's menu list need not live as long as the widget. The
    // closure's notify function frees the pair when the widget goes.
    auto* boxed = new std::pair<GtkDesktopShell*, MenuItem>(this, item);
    g_signal_connect_data(w, "activate", G_CALLBACK(&GtkDesktopShell::on_menu_activate), boxed,
                          &GtkDesktopShell::free_menu_data, GConnectFlags{});
    return w;
  }

  // Plain items go to the caller's handler by id; predefined ones are carried out here, and an id
  // matching none of the branches does nothing. Editing commands go to the web view, so they act
  // on the page's focus and selection.
  void activate(const MenuItem& item) {
    if (item.kind == MenuItem::Kind::plain) {
      if (menu_handler_) menu_handler_(item.id);
      return;
    }
    const std::string& a = item.id;
    static const std::map<std::string, const char*> editing{
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = editing.find(a); it != editing.end())
      webkit_web_view_execute_editing_command(view_, it->second);
    else if (a == "minimize")
      gtk_window_iconify(GTK_WINDOW(window_));
    else if (a == "maximize")
      gtk_window_maximize(GTK_WINDOW(window_));
    else if (a == "close_window") {
      // Here, as in on_delete(), a missing handler counts as consent.
      if (!close_handler_ || close_handler_()) gtk_widget_hide(window_);
    } else if (a == "quit")
      exit(0);
    else if (a == "about") {
      gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", options_.product_name.c_str(), "version",
                            options_.version.c_str(), nullptr);
    }
  }

  using MenuData = std::pair<GtkDesktopShell*, MenuItem>;
  static void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* p = static_cast<MenuData*>(data);
    p->first->activate(p->second);
  }
  static void free_menu_data(gpointer data, GClosure*) { delete static_cast<MenuData*>(data); }

  // Consent ends the whole loop through exit(0). TRUE is returned either way, because otherwise
  // GTK would destroy the window that window_ and window_api_ still point to.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkDesktopShell*>(self);
    const bool allow = !shell->close_handler_ || shell->close_handler_();
    if (allow) shell->exit(0);
    return TRUE;  // the window stays; a hide or the loop's end is the handler's
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* shell = static_cast<GtkDesktopShell*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    // Parsing without exceptions yields a discarded value on bad input, for which is_object() is
    // false. A message without an integer id and a string command is dropped silently, since there
    // is no promise that could be answered.
    auto call = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() ||
        !call.contains("cmd") || !call["cmd"].is_string())
      return;
    const long long id = call["id"].get<long long>();
    const std::string name = call["cmd"].get<std::string>();
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
    // Holds the id by value, so a command may keep the function and answer after this callback has
    // returned. A handler that returns false does not know the command, and the page's promise is
    // then rejected.
    auto reply = [shell, id](bool ok, const nlohmann::ordered_json& v) { shell->reply(id, ok, v); };
    if (!shell->commands_ || !shell->commands_(name, args, reply))
      shell->reply(id, false, "command " + name + " not found");
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkDesktopShell*>(self);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw ? raw : "/";
    // The packed front end first (it does not need the files beside the program), else the folder.
    GBytes* data = nullptr;
    // The file actually served, which decides the content type. A request for /settings that falls
    // back to index.html is thus sent as HTML.
    std::filesystem::path named;
    if (auto packed = shell->options_.packed_web ? packed_asset_path(path) : std::nullopt) {
      data = g_resources_lookup_data(packed->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
      named = *packed;
    }
    if (!data) {
      if (auto file = desktop_asset_path(shell->options_.web_dist, path)) {
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        // Catches a file that vanished or could not be opened after the lookup found it; the
        // request then ends as not found. An empty file passes and is served with length 0.
        if (in) {
          const std::string bytes = buf.str();
          data = g_bytes_new(bytes.data(), bytes.size());
          named = *file;
        }
      }
    }
    if (!data) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Whether packed or read from disk, `data` is one owned reference here, so the single unref at
    // the end covers both ways. The stream keeps its own.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    const std::string type = desktop_asset_content_type(named);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Not freed here because the response takes ownership of the headers. The policy goes out with
    // every asset served, not only with the HTML page.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                shell->options_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  GtkShellOptions options_;
  // Set in build(); run_on_ui() compares against it to decide whether work can run at once.
  std::thread::id ui_thread_;
  // The window and the widgets below are borrowed: GTK keeps the top-level window, and the window
  // keeps its children.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkMainWindow> window_api_;
  // Owns the tray items by the id of their spec; replacing or erasing an entry invalidates
  // pointers that create_tray_icon() and tray_icon() gave out.
  std::map<std::string, std::unique_ptr<SniTray>> trays_;
  CommandHandler commands_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<bool()> close_handler_;
  std::mutex mu_;
  std::vector<std::function<void(const std::string&, const nlohmann::ordered_json&)>> listeners_;
  int exit_status_ = 0;
  bool quit_asked_ = false;  // on the UI thread only
};

}  // namespace

// Looks at the last extension only, dot included and case kept: "app.min.js" is JavaScript, while
// "LOGO.PNG" or a name without an extension is sent as plain bytes.
std::string desktop_asset_content_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types{{".html", "text/html; charset=utf-8"},
                                                        {".js", "text/javascript; charset=utf-8"},
                                                        {".mjs", "text/javascript; charset=utf-8"},
                                                        {".css", "text/css; charset=utf-8"},
                                                        {".json", "application/json"},
                                                        {".svg", "image/svg+xml"},
                                                        {".png", "image/png"},
                                                        {".jpg", "image/jpeg"},
                                                        {".ico", "image/x-icon"},
                                                        {".woff2", "font/woff2"},
                                                        {".woff", "font/woff"},
                                                        {".wasm", "application/wasm"},
                                                        {".map", "application/json"},
                                                        {".txt", "text/plain; charset=utf-8"}};
  auto it = types.find(path.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

namespace {

// Ends in a slash because the relative path is appended as plain text: "assets/app.js" becomes
// "/tarvo/web/assets/app.js".
constexpr const char* kPackedWebPrefix = "/tarvo/web/";

// The request path as a relative path: "/" is index.html; a NUL or ".." is none.
std::optional<std::filesystem::path> request_relative_path(const std::string& path) {
  // The resource lookup takes a C string, which would end at the NUL and name something other than
  // the path checked here.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path rel;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string p = part.string();
    // Skipping the root part matters: appending "/" to a path replaces what was there with an
    // absolute one. "/assets/./app.js" comes out as assets/app.js. A ".." is refused wherever it
    // stands, even where the result would stay below the root.
    if (p == "/" || p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    rel /= part;
  }
  if (rel.empty()) rel = "index.html";
  return rel;
}

bool packed_file_exists(const std::string& resource) {
  return g_resources_get_info(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
}

}  // namespace

// A path that names no file but has no extension gets index.html, so a route of the page such as
// /chat/12 can be loaded directly. A missing /assets/gone.js gets nothing, so the page sees a
// failed load instead of HTML in place of a script.
std::optional<std::filesystem::path> desktop_asset_path(const std::filesystem::path& root,
                                                        const std::string& path) {
  auto rel = request_relative_path(path);
  if (!rel) return std::nullopt;
  std::error_code ec;
  const auto full = root / *rel;
  if (std::filesystem::is_regular_file(full, ec)) return full;
  if (!rel->has_extension() && std::filesystem::is_regular_file(root / "index.html", ec))
    return root / "index.html";
  return std::nullopt;
}

// The same rules as desktop_asset_path(), over the resources built into the program. With an index
// packed, a path without an extension always finds an answer here, so on_scheme_request() turns to
// the folder only for missing names that have one.
std::optional<std::string> packed_asset_path(const std::string& path) {
  auto rel = request_relative_path(path);
  if (!rel) return std::nullopt;
  const std::string resource = kPackedWebPrefix + rel->generic_string();
  if (packed_file_exists(resource)) return resource;
  const std::string index = std::string(kPackedWebPrefix) + "index.html";
  if (!rel->has_extension() && packed_file_exists(index)) return index;
  return std::nullopt;
}

// Call it before the web view is created, since web processes inherit the environment they are
// started with, and before other threads run, since setenv is not thread-safe.
void prepare_web_view_environment() {
  // Without a GPU the web view's GL compositor runs on the software rasterizer: it paints slower than
  // plain painting, renders wrongly on some machines, and every web process first loads the GL driver.
  // A value the user set stays.
  if (!gpu_render_node_present()) (void)::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

Result<std::unique_ptr<DesktopShell>> make_gtk_desktop_shell(GtkShellOptions options) {
  // The program's name on the display (its hidden leader window, its window class): the application id, so
  // the one window titled with the product name is the main window.
  g_set_prgname("com.tarvo.app");
  // The check variant returns false without a display, where gtk_init would end the process. The
  // thread that calls this function becomes the UI thread and is the one to call run().
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the desktop window");
  auto shell = std::make_unique<GtkDesktopShell>(std::move(options));
  if (auto built = shell->build(); !built) return fail(built.error());
  return std::unique_ptr<DesktopShell>(std::move(shell));
}

// Needs no shell, so it also works when the desktop window could not be made. It runs a loop of
// its own and returns once the user has closed the dialog. Both texts go through "%s", so a
// percent sign in them is shown as it is.
Status show_error_dialog(const std::string& title, const std::string& message, const std::string& details,
                         const std::string& close_label) {
  if (g_get_prgname() == nullptr) g_set_prgname("com.tarvo.app");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the dialog");
  // The button's text is the caller's: the toolkit's own follows the process's locale, not the program's.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), close_label.c_str(), GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!details.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  // Where the user looks: above other windows, in the middle of the screen, in the task bar.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only queues the work of taking the window off the screen. The pending events are
  // run here, as the caller may never start a loop again and the dialog would stay visible.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

}  // namespace tarvo::platform::desktop
