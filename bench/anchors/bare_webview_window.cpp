// The anchor of bench_desktop_start: a bare GTK window holding one web view and nothing else, loading the
// page in the folder it is given through a custom scheme, as the desktop program loads its front end, with
// a stand-in for the desktop bridge that answers every call at once with the JSON text it is given (the
// desktop program's bridge answers get_desktop_web_api_config with the same shape). Whatever the desktop
// program spends beyond this window (its server, its stores, its tray) shows as its ratio to this one.
//   tarvo-bench-webview PAGE_DIR ANSWER_JSON
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_page_dir;

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw ? raw : "/";
  std::string bytes;
  bool found = path.find("..") == std::string::npos;
  if (found) {
    std::ifstream in(g_page_dir + path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    found = static_cast<bool>(in);
    bytes = buf.str();
  }
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PAGE_DIR ANSWER_JSON\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  g_page_dir = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench-app", &on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench-app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge =
      "window.__TARVO_DESKTOP__ = { invoke: () => Promise.resolve(" + std::string(argv[2]) + ") };";
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  webkit_web_view_load_uri(view, "bench-app://app/index.html");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
