#include "app/window.h"

#include <cstdlib>
#include <string_view>

#ifdef AVTO_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace avto::app {

bool SameOrigin(const std::string& url, const std::string& origin) {
  if (url.compare(0, origin.size(), origin) != 0) return false;
  if (url.size() == origin.size()) return true;
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

#ifdef AVTO_HAVE_WEBKIT
namespace {

// Read and written on the GTK thread only.
GtkWidget* gWindow = nullptr;

bool Internal(std::string_view uri) {
  // The page's own scripts and data (about:blank, data: and blob: addresses) stay inside.
  return uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
}

// Whether a response is a file to save rather than a page to show.
bool IsDownload(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  return disposition && std::string_view(disposition).starts_with("attachment");
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  const auto& options = *static_cast<const WindowOptions*>(data);
  auto outside = [&](const char* uri) {
    if (uri && options.openOutside) options.openOutside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  };
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = uri ? uri : "";
      // A new window (target="_blank", window.open) always opens outside; a navigation only
      // when it leaves the local server.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
          (!Internal(target) && !SameOrigin(target, options.origin))) {
        return outside(uri);
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      if (!IsDownload(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // A file the page made itself (a blob: address) exists only inside the window: it is
      // saved here, where the user chooses (OnDecideDestination).
      if (uri && Internal(uri)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      // Files of the server go to the desktop's browser, which saves them where the user keeps
      // downloads.
      return outside(uri);
    }
    default:
      return FALSE;
  }
}

// Asks where to save a file the page hands over; cancelling the dialog cancels the download.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Сохранить файл", gWindow ? GTK_WINDOW(gWindow) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    gtk_file_chooser_set_current_folder(files, dir);
  }
  if (suggested && *suggested) gtk_file_chooser_set_current_name(files, suggested);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* target = gtk_file_chooser_get_uri(files);
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, target);
    g_free(target);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(chooser);
  return TRUE;
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto& options = *static_cast<const WindowOptions*>(data);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(OnLoadChanged), data);
  if (options.loaded) options.loaded();
}

void OnDestroy(GtkWidget*, gpointer) {
  gWindow = nullptr;
  gtk_main_quit();
}

gboolean CloseOnIdle(gpointer) {
  if (gWindow) gtk_window_close(GTK_WINDOW(gWindow));
  return G_SOURCE_REMOVE;
}

}  // namespace

bool OpenDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wayland || !*wayland)) return false;
  return gtk_init_check(nullptr, nullptr);
}

void RunWindow(const WindowOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gWindow = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  // The smallest size the user can shrink it to, then the size it opens with.
  GdkGeometry hints{};
  hints.min_width = 400;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 800);
  gtk_window_set_icon_name(GTK_WINDOW(window), "avto");

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy),
                   const_cast<WindowOptions*>(&options));
  g_signal_connect(webkit_web_view_get_context(view), "download-started",
                   G_CALLBACK(OnDownloadStarted), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged),
                   const_cast<WindowOptions*>(&options));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), nullptr);

  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
}

void QuitWindow() {
  g_idle_add(CloseOnIdle, nullptr);
}

#else

bool OpenDisplay() {
  return false;
}

void RunWindow(const WindowOptions&) {}

void QuitWindow() {}

#endif

}  // namespace avto::app
