// Shows the desktop window on a page that, once loaded, downloads a file it made itself (a
// blob: address), and prints what the window did: "loaded", and "outside ADDRESS" for what it
// handed to the desktop's browser. Runs until its window is closed.
#include <cstdio>
#include <string>

#include "app/window.h"

int main() {
  if (!avto::app::OpenDisplay()) {
    std::puts("no display");
    return 1;
  }
  avto::app::WindowOptions o;
  o.title = "probe";
  o.url =
      "data:text/html,<html><body><script>"
      "const b = new Blob(['PK'], {type: 'application/vnd.openxmlformats-officedocument."
      "spreadsheetml.sheet'});"
      "const a = document.createElement('a'); a.href = URL.createObjectURL(b);"
      "a.download = 'list.xlsx'; document.body.appendChild(a);"
      "setTimeout(() => a.click(), 300);"
      "</script></body></html>";
  o.origin = "http://localhost:1";
  o.openOutside = [](const std::string& u) {
    std::printf("outside %s\n", u.c_str());
    std::fflush(stdout);
  };
  o.loaded = [] {
    std::puts("loaded");
    std::fflush(stdout);
  };
  avto::app::RunWindow(o);
  return 0;
}
