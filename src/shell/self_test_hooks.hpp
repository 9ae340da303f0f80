#pragma once
// The main layer's self-test hooks: the methods a self-test script in the main window
// calls to resize and inspect windows, raise tray actions and notices, read internal
// counters and send synthetic requests through the local gateway. They exist only in
// "--smoke" runs; a hook whose further condition (an isolated root, another switch) is
// not met is not registered, so the core refuses its name as unknown. Only
// "smokeTrayAction" is always registered and answers its own refusal.
//
// "smokeCloseWindow" and "smokeRequestExit" are the window methods' (window_methods.hpp).
//
//   smokeResizeWindow            {width, height, viewport: {width, height}} →
//                                {width, height, viewport, nativeInset: {width, height}}
//   smokeManagerWindow           "show" | "close" | other → {visible}
//   smokeTrayAction              bool → null ("pilot-trace-action" {on}, main window shown)
//   smokeWindowThemes            → {label: "night" | "day" | "unthemed"}: the toolkit's
//                                  dark preference, "unthemed" when the window's web view
//                                  does not show that appearance's background
//   smokeResources               (isolated) → {eventReceivers, pageCacheFiles,
//                                pageCacheBytes, recordingSessions, historyRunning, windows}
//   smokeViewerReport            → native-viewer-smoke.json of the trace root
//   smokeCloseViewer             → null
//   smokeDashboardWindow         "fullscreen" | "minimize" | none → null without a
//                                dashboard, else {fullscreen, minimized, scale}
//   smokeNotice                  notice → null ("pilot-notice" with it)
//   smokeSetupContext            (isolated) → {update, restarted: the marker an update's
//                                relaunched version left in the root, or null}
//   smokeClientRequest           (isolated, "--smoke-provider-switch") client, service →
//                                the local test service's JSON answer
//   smokeContext                 → {upstream, physical, nativeOfficial, performanceDurationMs}
//   smokeExternalClientConflict  (isolated) → {codexConflict: {baseUrl, detected, error}}
//   smokeRequest                 [true | {client, hold, tool, toolResult}] →
//                                {status, body, visibleDuringRequest}
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/main_layer.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// Where the synthetic outside change points Codex: a reserved test domain that never resolves.
inline constexpr const char *kSmokeConflictBaseUrl = "http://conflict.invalid/v1";

struct NativeSize {
  int width = 0;
  int height = 0;
};

// What the hooks need of the native windows beyond the application handle. The desktop
// run implements it on GTK (self_test_windows.hpp); tests put a fake in its place. Every
// member may be called from a task thread and waits (with a time limit) for the main
// thread, which is why no hook calls it while holding the application state's lock.
class SelfTestWindows {
 public:
  virtual ~SelfTestWindows() = default;
  // Sets the main window's inner size and answers the size the window then has.
  virtual Result<NativeSize> resize_main(int width, int height) = 0;
  // Every web view window by label: "night" or "day".
  virtual Result<std::map<std::string, std::string>> themes() = 0;
  // The number of open windows.
  virtual Result<int> window_count() = 0;
  // Applies `action` ("fullscreen", "minimize", anything else nothing) to the dashboard
  // window and answers its {fullscreen, minimized, scale}; null without one.
  virtual Result<nlohmann::json> dashboard_window(std::string_view action) = 0;
};

// The trace store's counters as the dashboard sees them.
nlohmann::json dashboard_counters(core::Dadod &state);

// The synthetic model request "smokeRequest" sends for its argument (method, path,
// body); fails with the hook's refusal for an argument it does not take.
struct SmokeModelRequest {
  std::string path;
  nlohmann::json body;
  bool toggle_visibility = false;  // hide the main window while the request runs
};
Result<SmokeModelRequest> smoke_model_request(const nlohmann::json &args);

// Registers the hooks the process's arguments allow; `windows` outlives the layer.
void add_self_test_hooks(MainLayer &layer, SelfTestWindows &windows);

}  // namespace tessary::shell
