#pragma once
// The main layer: the first layer every `pilot_rpc` call passes. In order it
//   1. refuses callers other than the main window ("操作只允许在主窗口发起");
//   2. enters the operation gate (its refusal is the answer);
//   3. refuses when the main window does not exist ("主窗口不存在");
//   4. answers the methods registered on it (window controls, dialogs, self-test hooks,
//      the first and last steps of exit, update and reset, the sign-in that opens the
//      browser), then the network-bound methods without holding the state's lock while
//      they wait ("getLegacyRendererPreferences" is the runner's only and goes on to 5,
//      where the core refuses it);
//   5. hands every other method to the core dispatcher with the state locked for the
//      whole call, then, still under the lock, rebuilds the tray from a fresh snapshot,
//      applies the theme after "setTheme", and emits "pilot-state" when the answer is a
//      status snapshot (an object with "readiness").
// Methods and hooks are registered before the shell runs; dispatching runs on the
// shell's task threads.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// What a main-layer method gets. `args` is the argument array.
struct MainLayerCall {
  ShellApp &app;
  core::SharedPilot &pilot;
  const std::vector<std::string> &arguments;  // argv of the process
  const std::string &method;
  const nlohmann::json &args;
};
using MainLayerMethod = std::function<Result<nlohmann::json>(const MainLayerCall &call)>;

// The call's argument at `index`; null when the arguments hold none there.
const nlohmann::json &call_argument(const MainLayerCall &call, std::size_t index = 0);

// What the core path does besides the dispatcher; each hook is optional.
struct CorePathHooks {
  // Rebuilds the tray menu from `snapshot`; `busy` while "toggleTracing" runs. Called
  // with the state locked.
  std::function<void(const nlohmann::json &snapshot, bool busy)> rebuild_tray;
  // Applies the theme "setTheme" answered ("day" when it answered none) to every window.
  std::function<Status(const std::string &theme)> apply_window_theme;
};

class MainLayer {
 public:
  // `app` and `pilot` outlive the layer.
  MainLayer(ShellApp &app, std::shared_ptr<core::SharedPilot> pilot, std::vector<std::string> arguments);

  // A method answered here instead of by the core; a later registration of the same
  // name replaces the earlier one.
  void add_method(std::string name, MainLayerMethod method);
  void set_core_path_hooks(CorePathHooks hooks);
  // For methods of this layer that rebuild the tray themselves.
  const CorePathHooks &core_path_hooks() const { return hooks_; }
  // Rebuilds the tray from `snapshot` (the state locked by the caller): busy as asked, and
  // in any case while a "toggleTracing" runs, whose stop may let go of the state for its
  // grace period while other methods answer.
  void rebuild_tray(const nlohmann::json &snapshot, bool busy = false) const;

  Result<nlohmann::json> dispatch_main_method(std::string_view calling_window, const std::string &method,
                                              const nlohmann::json &args);

  ShellApp &app() { return app_; }
  core::SharedPilot &pilot() { return *pilot_; }
  const std::vector<std::string> &arguments() const { return arguments_; }

 private:
  Result<nlohmann::json> run_core_path(const std::string &method, const nlohmann::json &args);
  Result<nlohmann::json> run_toggle_tracing(const nlohmann::json &args);

  ShellApp &app_;
  std::shared_ptr<core::SharedPilot> pilot_;
  std::vector<std::string> arguments_;
  std::map<std::string, MainLayerMethod, std::less<>> methods_;
  CorePathHooks hooks_;
  std::atomic<int> toggles_running_{0};
};

}  // namespace tessary::shell
