// The reference for the whole-process startup figures: a bare WebKitGTK window of the main
// window's size that serves a folder under the "app" scheme, loads "app://localhost/index.html"
// and prints "load-finished <wall-clock ms>" when the page has loaded. Nothing else runs in it.
// Given a second address, it goes there once the first page has loaded (as the shell goes from
// its startup page to the dashboard) and reports that page's load instead.
//
//   bench_bare_webview <page folder> [address to go to next]
//
// It runs until it is sent SIGTERM or SIGINT. Run it under a display (bench/startup_figures.sh
// starts a private Xvfb).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace {

constexpr guint NEXT_PAGE_DELAY_MS = 300;

std::string content_type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& root = *static_cast<const std::filesystem::path*>(data);
  std::string relative = webkit_uri_scheme_request_get_path(request);
  while (relative.starts_with('/')) {
    relative.erase(0, 1);
  }
  if (relative.empty()) {
    relative = "index.html";
  }
  std::ifstream in(root / relative, std::ios::binary);
  if (!in || relative.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   content_type_of(relative).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The web view and the address it goes to next.
struct NextPage {
  WebKitWebView* view = nullptr;
  std::string address;
};

gboolean go_to_next_page(gpointer data) {
  auto& next = *static_cast<NextPage*>(data);
  const std::string address = std::exchange(next.address, std::string());
  webkit_web_view_load_uri(next.view, address.c_str());
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) {
    return;
  }
  auto& next = *static_cast<NextPage*>(data);
  if (!next.address.empty()) {
    // A while after the page has loaded and been shown, as the shell's dashboard comes after its
    // startup page (about 300 ms later with the demo bundle): the window then keeps the shown
    // page's picture while the next page loads, which it does not when the change comes before
    // the first picture.
    next.view = view;
    g_timeout_add(NEXT_PAGE_DELAY_MS, go_to_next_page, data);
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::printf("load-finished %lld\n", static_cast<long long>(now));
  std::fflush(stdout);
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <page folder> [address to go to next]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_bare_webview: cannot open the display\n");
    return 1;
  }
  static const std::filesystem::path root = argv[1];
  static NextPage next{nullptr, argc == 3 ? argv[2] : ""};
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", serve,
                                         const_cast<std::filesystem::path*>(&root), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &next);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
