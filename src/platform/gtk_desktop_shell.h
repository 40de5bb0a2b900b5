#pragma once
// The desktop shell over GTK 3 and WebKitGTK: one window holding the web view, which loads the front end
// packed into the program (or from a folder) through the "tarvo-app" scheme, a menu bar, and the command
// bridge window.__TARVO_DESKTOP__ {invoke(cmd, args) -> Promise, listen(event, cb)}.
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/desktop_shell.h"

namespace tarvo::platform::desktop {

struct GtkShellOptions {
  std::filesystem::path web_dist;  // holds index.html
  std::string content_security_policy;
  std::string product_name;
  std::string version;
  // Serve the front end packed into the program ("/tarvo/web" resources) when it holds one; `web_dist`
  // then serves only a program built without it.
  bool packed_web = true;
};

// Sets the web view's environment for this machine (its rendering without a GPU). Call it before any
// thread starts: it changes the process's environment.
void prepare_web_view_environment();
// Fails when no display can be opened.
Result<std::unique_ptr<DesktopShell>> make_gtk_desktop_shell(GtkShellOptions options);

// What the user must see before the program ends (a refused start, a failed set-up), in a window of its own:
// a dialog titled `title` holding `message` and, below it, `details`, with one button `close_label`, until the
// user closes it. Runs on the calling thread, which must be the UI thread when a shell exists. Fails when no
// display can be opened.
Status show_error_dialog(const std::string& title, const std::string& message, const std::string& details,
                         const std::string& close_label);

// The origin the web view's pages have, and the page it opens.
inline constexpr const char* kDesktopAppOrigin = "tarvo-app://localhost";

// The content type for a front-end file by its extension.
std::string desktop_asset_content_type(const std::filesystem::path& path);
// The file under `root` that a request path names: "/" is index.html, a path with ".." or a NUL is none,
// and a path without an extension that names no file is index.html (the page's own routes).
std::optional<std::filesystem::path> desktop_asset_path(const std::filesystem::path& root,
                                                        const std::string& path);
// The same rule over the front end packed into the program: the resource path under "/tarvo/web", or none
// (also when the program holds no packed front end).
std::optional<std::string> packed_asset_path(const std::string& path);

}  // namespace tarvo::platform::desktop
