#include "platform/display.hpp"

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <X11/Xlib.h>

namespace tessary::platform {

namespace {

std::function<void()> &display_lost_handler() {
  static std::function<void()> handler;
  return handler;
}

// Xlib ends the process when this returns; nothing of the connection may be used here.
int on_x_io_error(Display *) {
  if (const auto &handler = display_lost_handler()) handler();
  ::_exit(1);
}

}  // namespace

bool display_named() {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void on_x_display_lost(std::function<void()> handler) {
  display_lost_handler() = std::move(handler);
  XSetIOErrorHandler(on_x_io_error);
}

}  // namespace tessary::platform
