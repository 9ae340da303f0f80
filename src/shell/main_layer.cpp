/*
 * Routes a page's call to whichever part answers it and keeps tray and pages in step with the
 * state afterwards. dispatch_main_method tries the registered methods, then the network-bound
 * ones, and leaves the rest to run_core_path. Registered methods are called without the state's
 * lock and take it themselves where they need it. "toggleTracing" has a path of its own, and its
 * running count is shared with every tray rebuild through rebuild_tray.
 */
#include "shell/main_layer.hpp"

#include "base/json_members.hpp"
#include "core/operation_gate.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/rpc_dispatch.hpp"
#include "core/state_snapshot.hpp"
#include "core/tracing_methods.hpp"
#include "shell/shell_config.hpp"

namespace tessary::shell {

MainLayer::MainLayer(ShellApp &app, std::shared_ptr<core::SharedPilot> pilot, std::vector<std::string> arguments)
    : app_(app), pilot_(std::move(pilot)), arguments_(std::move(arguments)) {}

void MainLayer::add_method(std::string name, MainLayerMethod method) { methods_[std::move(name)] = std::move(method); }

void MainLayer::set_core_path_hooks(CorePathHooks hooks) { hooks_ = std::move(hooks); }

Result<nlohmann::json> MainLayer::dispatch_main_method(std::string_view calling_window, const std::string &method,
                                                       const nlohmann::json &args) {
  if (calling_window != kMainWindowLabel) return fail(kMainWindowOnly);
  // The guard lives until this function returns, so the gate covers the whole call, whichever path
  // answers it.
  TSY_ASSIGN_OR_RETURN(auto guard, core::enter_operation_gate(method));
  if (!app_.window_exists(kMainWindowLabel)) return fail(kMainWindowMissing);

  if (auto own = methods_.find(method); own != methods_.end())
    return own->second(MainLayerCall{app_, *pilot_, arguments_, method, args});
  // The network-bound methods get only the first argument, or null without one; the core path gets
  // the whole array.
  const nlohmann::json params = args.is_array() && !args.empty() ? args[0] : nlohmann::json(nullptr);
  // The older front end's preferences are the runner's to read: from a window the name
  // reaches the core, which does not know it.
  if (method != "getLegacyRendererPreferences")
    if (auto answer = core::answer_network_bound_method(*pilot_, method, params)) return std::move(*answer);
  return run_core_path(method, args);
}

Result<nlohmann::json> MainLayer::run_core_path(const std::string &method, const nlohmann::json &args) {
  // Has to branch off before the lock below, because run_toggle_tracing locks the same mutex for
  // its tray rebuilds.
  if (method == "toggleTracing") return run_toggle_tracing(args);
  std::lock_guard lock(pilot_->mutex);
  core::Dadod &state = *pilot_->state;
  Result<nlohmann::json> answer = core::dispatch_pilot_method(state, method, args);
  // Comes before the check of the answer, so the tray is rebuilt after a refused call too.
  if (hooks_.rebuild_tray) rebuild_tray(core::build_state_snapshot(state));
  if (!answer) return answer;
  if (method == "setTheme" && hooks_.apply_window_theme) {
    const nlohmann::json *theme = base::json_member(*answer, "theme");
    const std::string chosen = theme != nullptr && theme->is_string() ? theme->get<std::string>() : "day";
    // A failure here replaces the core's answer, and "pilot-state" is then not emitted.
    TSY_TRY(hooks_.apply_window_theme(chosen));
  }
  if (answer->is_object() && base::json_member(*answer, "readiness") != nullptr) app_.emit("pilot-state", *answer);
  return answer;
}

// A stop lets go of the state while the answers in flight finish, so the tray is rebuilt
// before and after the call, each under a lock of its own.
Result<nlohmann::json> MainLayer::run_toggle_tracing(const nlohmann::json &args) {
  auto rebuild = [this] {
    if (!hooks_.rebuild_tray) return;
    std::lock_guard lock(pilot_->mutex);
    rebuild_tray(core::build_state_snapshot(*pilot_->state));
  };
  // Counted up before the first rebuild and down before the last, so the tray shows busy in
  // between. A count rather than a flag keeps it right when calls overlap: with two running, the
  // first to end leaves 1 and the tray stays busy.
  ++toggles_running_;
  rebuild();
  Result<nlohmann::json> answer = core::toggle_tracing(*pilot_, args);
  --toggles_running_;
  rebuild();
  if (answer && answer->is_object() && base::json_member(*answer, "readiness") != nullptr)
    app_.emit("pilot-state", *answer);
  return answer;
}

void MainLayer::rebuild_tray(const nlohmann::json &snapshot, bool busy) const {
  if (hooks_.rebuild_tray) hooks_.rebuild_tray(snapshot, busy || toggles_running_.load() > 0);
}

// Answers a reference into the call's arguments or to one static null, so it never dangles while
// the call lasts, and callers need no length check.
const nlohmann::json &call_argument(const MainLayerCall &call, std::size_t index) {
  static const nlohmann::json none(nullptr);
  return call.args.is_array() && call.args.size() > index ? call.args[index] : none;
}

}  // namespace tessary::shell
