#pragma once
// What the desktop's own methods need beyond the application handle: work on the main
// thread with a window's native objects. The types stay opaque here (the GtkWindow and
// its WebKitWebView) so this header carries no toolkit.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::shell {

class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  // Runs `task` on the main thread, later, with the window labelled `label` and its web
  // view; both null when no such window exists by then.
  virtual void with_native_window(std::string_view label, std::function<void(void *window, void *view)> task) = 0;
};

// Answers a main-thread step; callable once, from the main thread.
using NativeAnswer = std::function<void(Result<nlohmann::json>)>;

// Runs `step` on the main thread with the window and waits for the answer it gives
// (at once or later, from a signal). A window that does not exist answers "主窗口不存在".
// No time limit: a native dialog waits for the user; a step must always answer.
Result<nlohmann::json> run_on_window(NativeWindows &windows, std::string_view label,
                                     std::function<void(void *window, void *view, NativeAnswer answer)> step);

}  // namespace tessary::shell
