/*
 * Asks up to three sources in turn for the session's idle time and returns the first answer,
 * converted to seconds. The session bus comes first, with the Mutter monitor ahead of the
 * screen-saver service; the X server is asked only when the bus gave nothing. A source that fails
 * yields an empty optional, which lets the next one be tried.
 */
#include "platform/idle_time.hpp"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

namespace tessary::platform {

namespace {

// A desktop that does not answer within this long counts as having no idle monitor.
constexpr int kBusTimeoutMs = 1000;

// Calls a method without arguments on the session bus; the reply or nothing.
GVariant *call_session_method(GDBusConnection *bus, const char *name, const char *path, const char *interface,
                              const char *method, const char *reply_type) {
  // NO_AUTO_START keeps the question from launching a service that is not running. A timeout, an
  // error or a reply of another type all give null; a reply that does come belongs to the caller,
  // who must unref it.
  return g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
}

std::optional<double> idle_from_session_bus() {
  const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without this variable GLib would look for a bus by other means, so its absence ends the
  // attempt here.
  if (address == nullptr || *address == '\0') return std::nullopt;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  std::optional<double> seconds;
  if (GVariant *reply = call_session_method(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                            "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)")) {
    guint64 ms = 0;
    g_variant_get(reply, "(t)", &ms);
    // This reply counts milliseconds: 1500 becomes 1.5.
    seconds = static_cast<double>(ms) / 1000.0;
    g_variant_unref(reply);
  } else if (GVariant *saver = call_session_method(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                   "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "(u)")) {
    guint32 s = 0;
    g_variant_get(saver, "(u)", &s);
    seconds = static_cast<double>(s);
    g_variant_unref(saver);
  }
  // Gives up this reference only; GLib shares the session connection within the process.
  g_object_unref(bus);
  return seconds;
}

std::optional<double> idle_from_x_server() {
  const char *display_name = std::getenv("DISPLAY");
  if (display_name == nullptr || *display_name == '\0') return std::nullopt;
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<double> seconds;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo *info = XScreenSaverAllocInfo()) {
      // The X extension also counts in milliseconds. A zero return means the query failed and
      // leaves the result empty.
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0)
        seconds = static_cast<double>(info->idle) / 1000.0;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return seconds;
}

}  // namespace

std::optional<double> seconds_since_last_input() {
  if (auto seconds = idle_from_session_bus()) return seconds;
  return idle_from_x_server();
}

}  // namespace tessary::platform
