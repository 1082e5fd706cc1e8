#include "app/window.h"

#include <cstdlib>
#include <string_view>

#ifdef AVTO_HAVE_WEBKIT
#include <dlfcn.h>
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

// WebKitGTK and GTK are loaded when a window is to be shown, not linked: the dynamic loader
// would otherwise bind their 170 libraries at every start, which took longer than all the
// rest of the start-up, in every run mode. The headers give the types; each function is
// looked up once by name.
#define AVTO_WINDOW_FUNCTIONS(X)                                 \
  X(webkit_uri_request_get_uri)                                  \
  X(webkit_web_view_new)                                         \
  X(webkit_web_view_load_uri)                                    \
  X(webkit_web_view_get_settings)                                \
  X(webkit_web_view_get_context)                                 \
  X(webkit_uri_response_get_http_headers)                        \
  X(webkit_settings_set_enable_developer_extras)                 \
  X(webkit_response_policy_decision_is_mime_type_supported)      \
  X(webkit_response_policy_decision_is_main_frame_main_resource) \
  X(webkit_response_policy_decision_get_response)                \
  X(webkit_response_policy_decision_get_request)                 \
  X(webkit_policy_decision_ignore)                               \
  X(webkit_policy_decision_download)                             \
  X(webkit_navigation_policy_decision_get_navigation_action)     \
  X(webkit_navigation_action_get_request)                        \
  X(webkit_download_set_destination)                             \
  X(webkit_download_set_allow_overwrite)                         \
  X(webkit_download_cancel)                                      \
  X(soup_message_headers_get_one)                                \
  X(gtk_window_set_title)                                        \
  X(gtk_window_set_icon_name)                                    \
  X(gtk_window_set_geometry_hints)                               \
  X(gtk_window_set_default_size)                                 \
  X(gtk_window_new)                                              \
  X(gtk_window_close)                                            \
  X(gtk_widget_show_all)                                         \
  X(gtk_native_dialog_run)                                       \
  X(gtk_main_quit)                                               \
  X(gtk_main)                                                    \
  X(gtk_init_check)                                              \
  X(gtk_file_chooser_set_do_overwrite_confirmation)              \
  X(gtk_file_chooser_set_current_name)                           \
  X(gtk_file_chooser_set_current_folder)                         \
  X(gtk_file_chooser_native_new)                                 \
  X(gtk_file_chooser_get_uri)                                    \
  X(gtk_container_add)                                           \
  X(g_signal_connect_data)                                       \
  X(g_signal_handlers_disconnect_matched)                        \
  X(g_object_unref)                                              \
  X(g_idle_add)                                                  \
  X(g_get_user_special_dir)                                      \
  X(g_free)

struct Functions {
#define AVTO_DECLARE(name) decltype(&::name) name = nullptr;
  AVTO_WINDOW_FUNCTIONS(AVTO_DECLARE)
#undef AVTO_DECLARE
};

// The library's functions, or nullptr when it cannot be loaded (it is not installed).
const Functions* Load() {
  static const Functions* const loaded = []() -> const Functions* {
    void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return nullptr;
    static Functions f;
    bool all = true;
#define AVTO_RESOLVE(name)                                          \
  f.name = reinterpret_cast<decltype(f.name)>(::dlsym(lib, #name)); \
  all = all && f.name != nullptr;
    AVTO_WINDOW_FUNCTIONS(AVTO_RESOLVE)
#undef AVTO_RESOLVE
    return all ? &f : nullptr;
  }();
  return loaded;
}

// The functions once OpenDisplay has loaded them.
const Functions& Lib() {
  return *Load();
}

// GTK's checked casts call into the library; the objects here are known to be of the type.
template <class T>
T* As(void* object) {
  return static_cast<T*>(object);
}

gulong Connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  return Lib().g_signal_connect_data(instance, signal, handler, data, nullptr,
                                     static_cast<GConnectFlags>(0));
}

// Read and written on the GTK thread only.
GtkWidget* gWindow = nullptr;

bool Internal(std::string_view uri) {
  // The page's own scripts and data (about:blank, data: and blob: addresses) stay inside.
  return uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
}

// Whether a response is a file to save rather than a page to show.
bool IsDownload(WebKitResponsePolicyDecision* decision) {
  if (!Lib().webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = Lib().webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = Lib().webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* disposition = Lib().soup_message_headers_get_one(headers, "Content-Disposition");
  return disposition && std::string_view(disposition).starts_with("attachment");
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  const auto& options = *static_cast<const WindowOptions*>(data);
  auto outside = [&](const char* uri) {
    if (uri && options.openOutside) options.openOutside(uri);
    Lib().webkit_policy_decision_ignore(decision);
    return TRUE;
  };
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          Lib().webkit_navigation_policy_decision_get_navigation_action(
              As<WebKitNavigationPolicyDecision>(decision));
      const char* uri =
          Lib().webkit_uri_request_get_uri(Lib().webkit_navigation_action_get_request(action));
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
      auto* response = As<WebKitResponsePolicyDecision>(decision);
      if (!Lib().webkit_response_policy_decision_is_main_frame_main_resource(response))
        return FALSE;
      if (!IsDownload(response)) return FALSE;
      const char* uri = Lib().webkit_uri_request_get_uri(
          Lib().webkit_response_policy_decision_get_request(response));
      // A file the page made itself (a blob: address) exists only inside the window: it is
      // saved here, where the user chooses (OnDecideDestination).
      if (uri && Internal(uri)) {
        Lib().webkit_policy_decision_download(decision);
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
  GtkFileChooserNative* chooser = Lib().gtk_file_chooser_native_new(
      "Сохранить файл", gWindow ? As<GtkWindow>(gWindow) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
      "Сохранить", "Отмена");
  GtkFileChooser* files = As<GtkFileChooser>(chooser);
  Lib().gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (const char* dir = Lib().g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    Lib().gtk_file_chooser_set_current_folder(files, dir);
  }
  if (suggested && *suggested) Lib().gtk_file_chooser_set_current_name(files, suggested);
  if (Lib().gtk_native_dialog_run(As<GtkNativeDialog>(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* target = Lib().gtk_file_chooser_get_uri(files);
    Lib().webkit_download_set_allow_overwrite(download, TRUE);
    Lib().webkit_download_set_destination(download, target);
    Lib().g_free(target);
  } else {
    Lib().webkit_download_cancel(download);
  }
  Lib().g_object_unref(chooser);
  return TRUE;
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  Connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto& options = *static_cast<const WindowOptions*>(data);
  Lib().g_signal_handlers_disconnect_matched(
      view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0, nullptr,
      reinterpret_cast<gpointer>(OnLoadChanged), data);
  if (options.loaded) options.loaded();
}

void OnDestroy(GtkWidget*, gpointer) {
  gWindow = nullptr;
  Lib().gtk_main_quit();
}

gboolean CloseOnIdle(gpointer) {
  if (gWindow) Lib().gtk_window_close(As<GtkWindow>(gWindow));
  return G_SOURCE_REMOVE;
}

}  // namespace

bool OpenDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wayland || !*wayland)) return false;
  if (Load() == nullptr) return false;
  return Lib().gtk_init_check(nullptr, nullptr);
}

void RunWindow(const WindowOptions& options) {
  GtkWidget* window = Lib().gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gWindow = window;
  Lib().gtk_window_set_title(As<GtkWindow>(window), options.title.c_str());
  // The smallest size the user can shrink it to, then the size it opens with.
  GdkGeometry hints{};
  hints.min_width = 400;
  hints.min_height = 600;
  Lib().gtk_window_set_geometry_hints(As<GtkWindow>(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  Lib().gtk_window_set_default_size(As<GtkWindow>(window), 1100, 800);
  Lib().gtk_window_set_icon_name(As<GtkWindow>(window), "avto");

  WebKitWebView* view = As<WebKitWebView>(Lib().webkit_web_view_new());
  WebKitSettings* settings = Lib().webkit_web_view_get_settings(view);
  Lib().webkit_settings_set_enable_developer_extras(settings, FALSE);
  Connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), const_cast<WindowOptions*>(&options));
  Connect(Lib().webkit_web_view_get_context(view), "download-started",
          G_CALLBACK(OnDownloadStarted), nullptr);
  Connect(view, "load-changed", G_CALLBACK(OnLoadChanged), const_cast<WindowOptions*>(&options));
  Lib().gtk_container_add(As<GtkContainer>(window), As<GtkWidget>(view));
  Connect(window, "destroy", G_CALLBACK(OnDestroy), nullptr);

  Lib().webkit_web_view_load_uri(view, options.url.c_str());
  Lib().gtk_widget_show_all(window);
  Lib().gtk_main();
}

void QuitWindow() {
  Lib().g_idle_add(CloseOnIdle, nullptr);
}

#else

bool OpenDisplay() {
  return false;
}

void RunWindow(const WindowOptions&) {}

void QuitWindow() {}

#endif

}  // namespace avto::app
