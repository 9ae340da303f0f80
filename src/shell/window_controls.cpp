/*
 * Gives the page control over the main window through GTK. A handler that touches the window
 * passes a step to run_on_main, and the step either answers directly or, for the two toggles,
 * hands its answer to a StateWait. That object listens for the window's state event with a timer
 * as fallback, answers once and deletes itself. Resize edges are checked before any window work is
 * requested.
 */
#include "shell/window_controls.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <gtk/gtk.h>

#include "base/json_members.hpp"
#include "shell/shell_config.hpp"

namespace tessary::shell {

namespace {

using nlohmann::json;

// How long a toggle waits for the window manager to report the new state before it
// answers with what the window shows by then.
constexpr guint kStateWaitMs = 2000;

// Names are compared whole and in lower case, so "ne" never matches the entry for "n".
constexpr std::array<std::pair<const char *, GdkWindowEdge>, 8> kEdges = {{
    {"n", GDK_WINDOW_EDGE_NORTH},
    {"s", GDK_WINDOW_EDGE_SOUTH},
    {"e", GDK_WINDOW_EDGE_EAST},
    {"w", GDK_WINDOW_EDGE_WEST},
    {"ne", GDK_WINDOW_EDGE_NORTH_EAST},
    {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
    {"se", GDK_WINDOW_EDGE_SOUTH_EAST},
    {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
}};

// A widget that is not realized has no GDK window; it gives 0, which reads as neither maximized
// nor full screen.
GdkWindowState native_state(GtkWidget *window) {
  GdkWindow *surface = gtk_widget_get_window(window);
  return surface != nullptr ? gdk_window_get_state(surface) : static_cast<GdkWindowState>(0);
}

json state_object(GtkWidget *window) {
  const GdkWindowState flags = native_state(window);
  return {{"fullscreen", (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0},
          {"maximized", (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0},
          {"nativeFrame", true}};
}

// Answers once `watched` changed in the window's state, or when the wait ran out (a
// window manager that ignores the request); whichever comes first disarms the other.
struct StateWait {
  // Holds a reference for the length of the wait, so finish() can still use the widget.
  GtkWidget *window = nullptr;
  GdkWindowState watched{};
  NativeAnswer answer;
  std::function<void(json &)> adjust;
  gulong handler = 0;
  guint timer = 0;

  // Both sources are disarmed before the answer goes out, so neither can call back into the
  // deleted object. The object is gone on return, so a caller must not touch it afterwards.
  void finish() {
    if (handler != 0) g_signal_handler_disconnect(window, handler);
    if (timer != 0) g_source_remove(timer);
    json state = state_object(window);
    if (adjust) adjust(state);
    answer(std::move(state));
    g_object_unref(window);
    delete this;
  }
  static gboolean on_event(GtkWidget *, GdkEventWindowState *event, gpointer data) {
    auto *wait = static_cast<StateWait *>(data);
    // Other state changes arrive here too. While a maximize is awaited, an event whose
    // changed_mask holds only the focus bit gives 0 and the wait goes on.
    if ((event->changed_mask & wait->watched) != 0) wait->finish();
    // FALSE lets the window's other handlers see the event as well.
    return FALSE;
  }
  static gboolean on_timeout(gpointer data) {
    auto *wait = static_cast<StateWait *>(data);
    wait->timer = 0;  // removed by returning G_SOURCE_REMOVE
    wait->finish();
    return G_SOURCE_REMOVE;
  }
};

// Call this before asking for the change, so the handler is connected when the event arrives. The
// new object belongs to its two callbacks, and finish() frees it.
void wait_for_state(GtkWidget *window, GdkWindowState watched, NativeAnswer answer,
                    std::function<void(json &)> adjust = {}) {
  auto *wait = new StateWait{GTK_WIDGET(g_object_ref(window)), watched, std::move(answer), std::move(adjust)};
  wait->handler = g_signal_connect(window, "window-state-event", G_CALLBACK(StateWait::on_event), wait);
  wait->timer = g_timeout_add(kStateWaitMs, StateWait::on_timeout, wait);
}

// Where the pointer is on the screen, for a drag started without a pointer event.
bool pointer_position(GtkWidget *window, gint *x, gint *y) {
  // Each lookup may give null, for instance on a seat without a pointer; x and y are then left as
  // they were.
  GdkDisplay *display = gtk_widget_get_display(window);
  GdkSeat *seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice *pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

// The step has to use its answer once on every path, or move it on to something that will, as the
// toggles do with wait_for_state.
Result<json> run_on_main(const MainLayerCall &call, NativeWindows &windows,
                         std::function<void(GtkWidget *window, NativeAnswer answer)> step) {
  (void)call;
  return run_on_window(windows, kMainWindowLabel, [step = std::move(step)](void *window, void *, NativeAnswer answer) {
    step(GTK_WIDGET(window), std::move(answer));
  });
}

}  // namespace

void add_window_controls(MainLayer &layer, NativeWindows &windows) {
  NativeWindows *native = &windows;
  layer.add_method("minimizeWindow", [native](const MainLayerCall &call) {
    return run_on_main(call, *native, [](GtkWidget *window, NativeAnswer answer) {
      gtk_window_iconify(GTK_WINDOW(window));
      answer(json(nullptr));
    });
  });
  layer.add_method("toggleMaximize", [native](const MainLayerCall &call) {
    return run_on_main(call, *native, [](GtkWidget *window, NativeAnswer answer) {
      // Read before the request, since it decides the direction: a maximized window is restored,
      // any other is maximized.
      const bool maximized = (native_state(window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      wait_for_state(window, GDK_WINDOW_STATE_MAXIMIZED, std::move(answer));
      if (maximized) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
    });
  });
  layer.add_method("toggleFullscreen", [native](const MainLayerCall &call) {
    return run_on_main(call, *native, [](GtkWidget *window, NativeAnswer answer) {
      const bool wanted = (native_state(window) & GDK_WINDOW_STATE_FULLSCREEN) == 0;
      // The answer carries the requested value instead of the observed one. Starting from a normal
      // window, wanted is true, and "fullscreen" is true even if the 2000 ms ran out first. The
      // "maximized" value remains the observed one.
      wait_for_state(window, GDK_WINDOW_STATE_FULLSCREEN, std::move(answer),
                     [wanted](json &state) { state["fullscreen"] = wanted; });
      if (wanted) {
        gtk_window_fullscreen(GTK_WINDOW(window));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(window));
      }
    });
  });
  layer.add_method("setManagerView", [](const MainLayerCall &) -> Result<json> { return json(true); });
  layer.add_method("moveWindowStart", [native](const MainLayerCall &call) {
    return run_on_main(call, *native, [](GtkWidget *window, NativeAnswer answer) {
      gint x = 0, y = 0;
      // Button 1 is the primary mouse button. The current time stands in for an event time, since
      // the request comes from the page without a GDK event. With no pointer no drag starts, and
      // the answer is still null.
      if (pointer_position(window, &x, &y)) gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
      answer(json(nullptr));
    });
  });
  layer.add_method("resizeWindowStart", [native](const MainLayerCall &call) -> Result<json> {
    const json &first = call_argument(call);
    const std::string_view edge = first.is_object() ? base::json_text_member(first, "edge") : std::string_view();
    const auto *found =
        std::find_if(kEdges.begin(), kEdges.end(), [&](const auto &entry) { return edge == entry.first; });
    // An argument that is not an object gives an empty edge, which matches no entry and ends here
    // too.
    if (found == kEdges.end()) return fail(kInvalidWindowEdge);
    // The step captures the enum value alone, so it does not depend on the call's arguments. For
    // example, {"edge": "se"} becomes GDK_WINDOW_EDGE_SOUTH_EAST.
    const GdkWindowEdge chosen = found->second;
    return run_on_main(call, *native, [chosen](GtkWidget *window, NativeAnswer answer) {
      gint x = 0, y = 0;
      if (pointer_position(window, &x, &y))
        gtk_window_begin_resize_drag(GTK_WINDOW(window), chosen, 1, x, y, GDK_CURRENT_TIME);
      answer(json(nullptr));
    });
  });
  for (const char *ignored : {"moveWindow", "moveWindowEnd", "resizeWindowMove", "resizeWindowEnd"})
    layer.add_method(ignored, [](const MainLayerCall &) -> Result<json> { return json(nullptr); });
}

}  // namespace tessary::shell
