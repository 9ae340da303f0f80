/*
 * Carries out the self-test's window operations on GTK from other threads. Each public method
 * posts its GTK work to the main thread through on_main and blocks until the answer or a time
 * limit comes. Size and state changes are requests that take effect later, so those methods read
 * the window again in short steps until it matches or the settle limit has passed. Windows are
 * looked up by label in each posted step and no pointer is kept between steps, since a window may
 * close in the meantime.
 */
#include "shell/self_test_windows.hpp"

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell_config.hpp"
#include "shell/shell_messages.hpp"
#include "shell/window_theme.hpp"

namespace tessary::shell {

namespace {

using nlohmann::json;

// Applies to each posted step, not to a whole method, so a polling method can take longer than
// this.
constexpr std::chrono::seconds kMainThreadLimit{5};
// A window manager (or the X server alone) applies a size or a state a little later.
constexpr std::chrono::milliseconds kSettleLimit{1500};
// Allows about 50 reads within the settle limit.
constexpr std::chrono::milliseconds kSettleStep{30};

// A window without a label gives an empty view. Otherwise the view points into the window's own
// data and must not be kept beyond the window.
std::string_view label_of(GtkWindow *window) {
  const auto *label = static_cast<const char *>(g_object_get_data(G_OBJECT(window), kNativeWindowLabelKey));
  return label != nullptr ? std::string_view(label) : std::string_view();
}

// Main thread: every window the shell created, by label.
std::vector<std::pair<std::string, GtkWindow *>> labelled_windows() {
  std::vector<std::pair<std::string, GtkWindow *>> found;
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *item = toplevels; item != nullptr; item = item->next) {
    auto *window = GTK_WINDOW(item->data);
    // Toplevels without a label were not created by the shell and are left out, so they affect
    // neither the count nor the themes.
    if (std::string_view label = label_of(window); !label.empty()) found.emplace_back(std::string(label), window);
  }
  // Frees the list alone; the windows in it still belong to GTK.
  g_list_free(toplevels);
  return found;
}

// Main thread, like the list it searches. The pointer is good for the current step only.
GtkWindow *find_window(std::string_view label) {
  for (auto &[name, window] : labelled_windows())
    if (name == label) return window;
  return nullptr;
}

// Whether the window's web view shows the background of the appearance (`dark`) while no
// page covers it.
bool view_matches(GtkWindow *window, bool dark) {
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(window));
  // A window whose child is not a web view matches neither appearance and ends as "unthemed".
  if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return false;
  GdkRGBA shown;
  GdkRGBA wanted;
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(child), &shown);
  if (!gdk_rgba_parse(&wanted, dark ? kNightBackground : kDayBackground)) return false;
  // The view keeps its colour in single precision: compared as 8-bit channels.
  const auto channel = [](double value) { return static_cast<int>(value * 255.0 + 0.5); };
  // The rounding hides the difference in precision: 0.2 and its single-precision neighbour
  // 0.200000003 both become 51.
  return channel(shown.red) == channel(wanted.red) && channel(shown.green) == channel(wanted.green) &&
         channel(shown.blue) == channel(wanted.blue) && channel(shown.alpha) == channel(wanted.alpha);
}

json dashboard_state(GtkWindow *window) {
  // A window that is not realized yet has no GdkWindow; it then counts as neither fullscreen nor
  // minimized.
  GdkWindow *surface = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState flags = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState(0);
  return {{"fullscreen", (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0},
          {"minimized", (flags & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"scale", gtk_widget_get_scale_factor(GTK_WIDGET(window))}};
}

class GtkSelfTestWindows final : public SelfTestWindows {
 public:
  explicit GtkSelfTestWindows(ShellApp &app) : app_(app) {}

  Result<NativeSize> resize_main(int width, int height) override {
    // Two failures stay apart: an error means the main thread did not answer in time, false means
    // there is no main window.
    auto asked = on_main<bool>([width, height] {
      GtkWindow *main = find_window(kMainWindowLabel);
      if (main == nullptr) return false;
      // This is a request; the size may be applied later or not at all, hence the loop below.
      gtk_window_resize(main, width, height);
      return true;
    });
    if (!asked) return fail(asked.error());
    if (!*asked) return fail(kSmokeWindowMissing);
    NativeSize size;
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
      auto now = on_main<NativeSize>([] {
        NativeSize current;
        // If the window has gone since the request, the size stays 0 by 0 and the loop runs to its
        // limit.
        if (GtkWindow *main = find_window(kMainWindowLabel)) gtk_window_get_size(main, &current.width, &current.height);
        return current;
      });
      if (!now) return fail(now.error());
      size = *now;
      // Reaching the limit is not an error: the last size read is returned and the caller compares
      // it.
      if ((size.width == width && size.height == height) || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kSettleStep);
    }
    return size;
  }

  Result<std::map<std::string, std::string>> themes() override {
    return on_main<std::map<std::string, std::string>>([] {
      std::map<std::string, std::string> themes;
      for (auto &[label, window] : labelled_windows()) {
        gboolean dark = FALSE;
        // GTK writes a gboolean, an int, through this pointer, so a C++ bool would be too small.
        g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-application-prefer-dark-theme", &dark, nullptr);
        themes[label] = view_matches(window, dark) ? (dark ? "night" : "day") : "unthemed";
      }
      return themes;
    });
  }

  Result<int> window_count() override {
    return on_main<int>([] { return static_cast<int>(labelled_windows().size()); });
  }

  Result<json> dashboard_window(std::string_view action) override {
    // The posted work can still run after a timeout, when the caller's text may be gone, so it
    // gets its own copy.
    const std::string wanted(action);
    auto applied = on_main<json>([wanted] {
      GtkWindow *dashboard = find_window(kDashboardWindowLabel);
      if (dashboard == nullptr) return json(nullptr);
      if (wanted == "fullscreen") gtk_window_fullscreen(dashboard);
      if (wanted == "minimize") gtk_window_iconify(dashboard);
      return dashboard_state(dashboard);
    });
    // Errors, a missing dashboard and a plain read need no settling and return at once.
    if (!applied || applied->is_null() || (wanted != "fullscreen" && wanted != "minimize")) return applied;
    const char *flag = wanted == "fullscreen" ? "fullscreen" : "minimized";
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    json state = *applied;
    // A dashboard that closes meanwhile turns the state into null and ends the loop. After the
    // limit the last state is returned, even with the flag still false.
    while (state.is_object() && state[flag] != true && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kSettleStep);
      auto now = on_main<json>([] {
        GtkWindow *dashboard = find_window(kDashboardWindowLabel);
        return dashboard != nullptr ? dashboard_state(dashboard) : json(nullptr);
      });
      if (!now) return now;
      state = *now;
    }
    return state;
  }

 private:
  // Runs `work` on the main thread and waits for its answer.
  template <typename T>
  Result<T> on_main(std::function<T()> work) {
    // Shared with the posted work, which may finish after this function has given up and then
    // still needs a promise to write to.
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    app_.post([answer, work = std::move(work)] { answer->set_value(work()); });
    // Giving up does not cancel the work: a late resize can still happen after the error was
    // returned.
    if (future.wait_for(kMainThreadLimit) != std::future_status::ready) return fail(kWindowOperationTimedOut);
    return future.get();
  }

  ShellApp &app_;
};

}  // namespace

// The result keeps a reference to `app`, which therefore has to outlive it.
std::unique_ptr<SelfTestWindows> make_gtk_self_test_windows(ShellApp &app) {
  return std::make_unique<GtkSelfTestWindows>(app);
}

}  // namespace tessary::shell
