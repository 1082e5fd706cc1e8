// The desktop window of run mode 2: a web view (WebKitGTK) showing the local server's root
// page. GTK runs on the thread that calls OpenDisplay and RunWindow (the main thread); the
// server keeps its own threads.
#pragma once

#include <functional>
#include <string>

namespace avto::app {

struct WindowOptions {
  std::string title;
  std::string url;  // the page shown: the local server's root
  // Addresses outside this origin ("http://localhost:PORT") open in the desktop's browser.
  std::string origin;
  // Opens an address or file outside the window (xdg-open).
  std::function<void(const std::string&)> openOutside;
  // Called once, when the first page has loaded.
  std::function<void()> loaded;
};

// Connects to the display: false when there is none (no DISPLAY and no WAYLAND_DISPLAY, or
// GTK cannot open it) or when the program was built without the window.
bool OpenDisplay();

// Shows the window and runs until the user closes it or QuitWindow is called.
void RunWindow(const WindowOptions& options);

// Closes the window from any thread (a stop request by a signal).
void QuitWindow();

// Whether an address belongs to the window's own origin (scheme, host and port alike).
bool SameOrigin(const std::string& url, const std::string& origin);

}  // namespace avto::app
