#pragma once
// The window shell on GTK 3 and WebKitGTK: one GTK application on the main thread, one
// web context for every window, and per window one web view with its own content
// manager, so that a command always knows the window it came from.
//
// What every web view gets:
//   - the schemes "tessary" (the front end, through the setup's asset source) and
//     "tsy-font" (the embedded fonts), both secure and CORS-enabled; every answer carries
//     the content-security policy;
//   - the host script (host_script.hpp) and the boot script, at document start of the top
//     frame, before the page's own scripts;
//   - the script message handler "tessary" with a reply, which hands every invocation to
//     the command channel with the window's label; a page that is not the window's own
//     (the front end for "main", the first URL's origin elsewhere) calls as no window.
// Pages cannot navigate away from their own origin, open windows, or fetch from the
// network (the policy's job).
//
// No GTK or WebKit type appears in this header.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/command_channel.hpp"
#include "shell/font_scheme.hpp"
#include "shell/native_window.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_flags.hpp"

namespace tessary::shell {

// What the run gives the shell before it is built.
struct GtkShellSetup {
  ShellContext context;  // with the main window as the start-up adjusted it
  MainWindowStore main_store = MainWindowStore::persistent;
  std::filesystem::path data_root;  // names the isolated store
  std::string boot_script;
  AssetSource assets;
  FontLookup fonts;
  // The theme setting ("day", "night" or "system"): the windows and their views are
  // painted in its background colour until the page paints, so no light frame shows
  // before a night page.
  std::string theme = "day";
};

// The handlers the shell calls on the main thread; set before `run`.
struct GtkShellHandlers {
  std::function<void(std::string_view label, bool finished)> page_load;
  std::function<void(std::string_view label)> resized;
  // True when the window may close.
  std::function<bool(std::string_view label)> close_requested;
  // True when the invocation was taken; false refuses it as unknown.
  std::function<bool(Invocation invocation)> invoke;
  // True when the exit may go ahead; then `exit` releases what must be released.
  std::function<bool()> exit_requested;
  std::function<void()> exit;
};

class GtkShell final : public ShellApp, public NativeWindows {
 public:
  // Opens the display and creates the application; fails with the toolkit's reason.
  static Result<std::unique_ptr<GtkShell>> build(GtkShellSetup setup);
  ~GtkShell() override;

  void set_handlers(GtkShellHandlers handlers);
  // Creates the main window (unless the configuration says not to, or an isolated store
  // was asked for, which it then opens itself) and runs the event loop until an exit
  // goes ahead; answers the exit code.
  int run();
  // Ends the event loop with `code` without the exit sequence (after the caller released
  // the state itself); any thread.
  void quit(int code);

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::json &payload) override;
  void request_exit(int code) override;
  bool window_exists(std::string_view label) const override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  void show_main_window() override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void evaluate_script(std::string_view label, std::string script) override;
  void open_window(WebWindowSpec spec) override;
  void with_native_window(std::string_view label, std::function<void(void *window, void *view)> task) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::shell
