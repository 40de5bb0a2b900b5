// The window's lookup of the front end packed into the program: a real bundle made by
// glib-compile-resources from a small front end and registered as the program's own is.
#include <gio/gio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gtk_desktop_shell.h"
#include "platform/process.h"
#include "support/test_home.h"

namespace tarvo::platform::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resource registration is state of the whole process, so the order matters: the empty lookup
// comes first, then the bundle is built, loaded and registered, and then the table is checked.
TEST(DesktopRun, PackedFrontEndPathsFollowTheFolderRules) {
  // Nothing registered: nothing packed.
  EXPECT_EQ(packed_asset_path("/"), std::nullopt);

  testing::TempDir dir;
  testing::write_text_file(dir.path() / "dist" / "index.html", "<!doctype html>");
  testing::write_text_file(dir.path() / "dist" / "assets" / "app.js", "1");
  // The prefix and the file name join into the resource path, so "/tarvo/web" and "assets/app.js"
  // give the "/tarvo/web/assets/app.js" the rows expect.
  testing::write_text_file(dir.path() / "web.gresource.xml",
                           "<?xml version=\"1.0\"?><gresources><gresource prefix=\"/tarvo/web\">"
                           "<file>index.html</file><file>assets/app.js</file></gresource></gresources>");
  const fs::path bundle = dir.path() / "web.gresource";
  auto made = Command("glib-compile-resources")
                  .args({"--sourcedir=" + (dir.path() / "dist").string(), "--target=" + bundle.string(),
                         (dir.path() / "web.gresource.xml").string()})
                  .output({}, {.deadline = 60s});
  ASSERT_TRUE(made) << made.error().full_text();
  // A tool that ran but refused its input is caught here, with its own error output in the
  // message.
  ASSERT_EQ(made->status.code, 0) << made->err;
  GError* error = nullptr;
  GResource* resource = g_resource_load(bundle.c_str(), &error);
  ASSERT_NE(resource, nullptr) << (error ? error->message : "");
  g_resources_register(resource);

  struct Row {
    std::string request;
    std::optional<std::string> resource;
  };
  // An unknown route falls back to the index page, but a missing file under /assets does not. The
  // last request needs its explicit length: 11 characters of path, the NUL and the x make 13, and
  // without it the string would end at the NUL.
  const std::vector<Row> rows{
      {"/", "/tarvo/web/index.html"},
      {"/index.html", "/tarvo/web/index.html"},
      {"/assets/app.js", "/tarvo/web/assets/app.js"},
      {"/c/conversation-1", "/tarvo/web/index.html"},  // the page's own routes
      {"/assets/missing.js", std::nullopt},
      {"/../index.html", std::nullopt},
      {std::string("/index.html\0x", 13), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(packed_asset_path(row.request), row.resource) << row.request;

  // Unregistering drops the registry's reference, and the unref gives back the one from
  // g_resource_load.
  g_resources_unregister(resource);
  g_resource_unref(resource);
}

}  // namespace
}  // namespace tarvo::platform::desktop
