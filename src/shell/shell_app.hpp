#pragma once
// The application handle: what commands, handlers and tasks may ask of the window shell.
// The desktop run implements it on GTK (gtk_shell.hpp); tests put a fake in its place.
//
// Every member may be called from any thread. Those that act on windows or pages are
// carried out on the main thread, later, in the order they were asked for; the queries
// answer from what the main thread last recorded, so no caller ever waits for the main
// thread (the main thread may itself be waiting for the application state).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::shell {

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

// The window state object of the front end: {"fullscreen", "maximized", "nativeFrame":
// true}; a window that could not be queried counts as neither.
nlohmann::json window_state_object(const std::optional<WindowState> &state);

// A web view window created in code (the configured main window is built by the shell).
struct WebWindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Shrinks the size to the monitor of the main window (less 48 × 72 for the desktop's
  // own bars) and centres the window on it.
  bool fit_to_main_monitor = false;
};

class ShellApp {
 public:
  virtual ~ShellApp() = default;

  // Runs `task` on the main thread, later.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Delivers `event` with `payload` to the pages of every window that may listen.
  virtual void emit(std::string_view event, const nlohmann::json &payload) = 0;
  // Asks the shell to exit with `code`; the exit sequence may prevent it.
  virtual void request_exit(int code) = 0;

  virtual bool window_exists(std::string_view label) const = 0;
  // Nothing when there is no such window.
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;

  // Shows the main window, takes it out of the minimised state and focuses it.
  virtual void show_main_window() = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Asks the window to close as its close button does (the main window hides instead).
  virtual void close_window(std::string_view label) = 0;
  // Evaluates `script` in the window's page; the result is ignored.
  virtual void evaluate_script(std::string_view label, std::string script) = 0;
  // Creates, shows and focuses the window; when a window with that label exists already
  // it is shown, taken out of the minimised state and focused instead.
  virtual void open_window(WebWindowSpec spec) = 0;
};

}  // namespace tessary::shell
