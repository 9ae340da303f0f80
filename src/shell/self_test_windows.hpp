#pragma once
// The self-test hooks' window operations on GTK: each one runs on the main thread while
// the calling task waits for it (for a few seconds at most). The shell names every
// window it creates with its label (`kNativeWindowLabelKey`), which is how these find
// them among the toplevels.
#include <memory>

#include "shell/self_test_hooks.hpp"
#include "shell/shell_app.hpp"

namespace tessary::shell {

inline constexpr const char *kNativeWindowLabelKey = "tessary-window-label";

// `app` runs the operations on its main thread and outlives the answer.
std::unique_ptr<SelfTestWindows> make_gtk_self_test_windows(ShellApp &app);

}  // namespace tessary::shell
