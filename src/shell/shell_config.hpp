#pragma once
// The window shell's configuration, fixed at build time: the application's identity, the
// main window, the content-security policy every page gets, and which windows may use
// the event operations. The desktop start-up and the start-up failure dialog build it
// through `generate_shell_context_on_large_stack`; nothing in it depends on the run
// except what the start-up changes in the main window afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell {

inline constexpr const char *kProductName = "Tessary";
inline constexpr const char *kProductVersion = "1.0.0";
// Also the GTK application id and the name of the desktop entry and icon.
inline constexpr const char *kApplicationId = "app.tessary.desktop";

inline constexpr const char *kMainWindowLabel = "main";
inline constexpr const char *kDashboardWindowLabel = "dashboard";

// The embedded front end's scheme ("tessary://localhost/index.html") and the fonts'.
inline constexpr const char *kAssetScheme = "tessary";
inline constexpr const char *kFontScheme = "tsy-font";
inline constexpr const char *kAssetOrigin = "tessary://localhost";

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // a path of the embedded front end, "index.html"
  int width = 0;     // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool create = true;
  bool visible = true;
  // Private browsing data: nothing the page stores outlives the process.
  bool incognito = false;
  // The web view may slow down while the window is hidden.
  bool background_throttling = true;
};

struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The configured windows; today only the main window.
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // Windows granted the event operations (emit, emit to, listen, unlisten).
  std::vector<std::string> event_windows;
};

// The context from the compiled configuration.
ShellContext generate_shell_context();
// The same, built on a thread with an 8 MiB stack as every caller must; nothing when that
// thread cannot be created.
std::optional<ShellContext> generate_shell_context_on_large_stack();

// The configured window with `label`, or null.
WindowConfig *find_window_config(ShellContext &context, std::string_view label);
// Whether pages of the window `label` receive events.
bool window_receives_events(const ShellContext &context, std::string_view label);
// "tessary://localhost/" followed by `page`.
std::string asset_url(std::string_view page);

}  // namespace tessary::shell
