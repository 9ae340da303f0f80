#pragma once
// The main window's own controls, asked for by the page's title-bar buttons and edges:
//
//   minimizeWindow                  minimises; null
//   toggleMaximize                  unmaximises a maximised window, else maximises; the
//                                   window state object once the window manager agreed
//   toggleFullscreen                full screen to the opposite; the window state object
//                                   with "fullscreen" the new state
//   setManagerView                  nothing; true
//   moveWindowStart                 a move drag by the pointer; null
//   resizeWindowStart [{edge}]      a resize drag from "n" "s" "e" "w" "ne" "nw" "se" "sw",
//                                   else "无效窗口边缘"; null
//   moveWindow, moveWindowEnd,      accepted and ignored (the window manager moves and
//   resizeWindowMove, resizeWindowEnd  resizes the window itself); null
#include "shell/main_layer.hpp"
#include "shell/native_window.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// `windows` outlives the layer.
void add_window_controls(MainLayer &layer, NativeWindows &windows);

}  // namespace tessary::shell
