/*
 * Turns a window query's answer into JSON, with nativeFrame true even without a state.
 */
#include "shell/shell_app.hpp"

namespace tessary::shell {

nlohmann::json window_state_object(const std::optional<WindowState> &state) {
  return {{"fullscreen", state && state->fullscreen}, {"maximized", state && state->maximized}, {"nativeFrame", true}};
}

}  // namespace tessary::shell
