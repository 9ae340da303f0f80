#pragma once
// The tray icon's menu, apart from the toolkit that shows it, in the interface's language
// (menu_texts.hpp; the Chinese below):
//   "show"                          "打开 Tessary"
//   "trace-start" / "trace-stop"    "开启 Trace" / "关闭 Trace"   disabled while busy
//   "licenses"                      "开源许可证"
//   "quit"                          "退出 Tessary"                 disabled while busy
// The icon starts with "show", "licenses" and "quit"; the first build puts the trace item
// in. A build is skipped when the menu already shows the same inputs; a
// build whose menu could not be set is forgotten, so the next call tries again.
//
// Lock order: the registry (which icon, if any) first, then the remembered pair.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

inline constexpr const char *kTrayIconId = "tessary";
inline constexpr const char *kTraceActionEvent = "pilot-trace-action";

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem &) const = default;
};

// What the tray menu shows.
struct TrayMenuInputs {
  bool tracing = false;
  bool busy = false;
  std::string language = "zh-CN";
  bool operator==(const TrayMenuInputs &) const = default;
};

// tracing: the snapshot's "tracingEnabled" is true; busy: `busy`, or a tracing start or
// stop is under way (the snapshot's "traceTransition" is a text); language: the one the
// menus follow (menu_language).
TrayMenuInputs tray_menu_inputs(const nlohmann::json &snapshot, bool busy);

std::vector<MenuItem> initial_tray_menu(std::string_view language = "zh-CN");
std::vector<MenuItem> tray_menu_items(TrayMenuInputs inputs);

// The tray icon as the menu sees it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the icon's menu; any thread.
  virtual Status set_menu(std::vector<MenuItem> items) = 0;
};

// The process's tray: the icon, once there is one, and the pair its menu shows.
class TrayMenu {
 public:
  // `icon` outlives the tray menu (or is detached first with null).
  void attach(TrayIcon *icon);

  // Rebuilds the menu from a status snapshot unless it shows the same inputs already;
  // nothing without an icon. Any thread.
  void build_tray_menu(const nlohmann::json &snapshot, bool busy);

 private:
  std::mutex registry_mutex_;
  TrayIcon *icon_ = nullptr;
  std::mutex state_mutex_;
  std::optional<TrayMenuInputs> shown_;  // nothing until the first build
};

// The process's one tray menu.
TrayMenu &process_tray_menu();

// Shows the main window, then tells the pages to start (true) or stop (false) tracing
// themselves; the tray changes nothing on its own.
void emit_tray_trace_action(ShellApp &app, bool on);

// A tray menu item was chosen; `language` is the menus' own.
void on_tray_menu_event(ShellApp &app, std::string_view id, std::string_view language);

}  // namespace tessary::shell
