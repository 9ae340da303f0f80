/*
 * Turns work on the main thread into a blocking call by waiting on a promise that the step's
 * answer fulfils. Calling it from the main thread would wait forever, because the task could then
 * never run.
 */
#include "shell/native_window.hpp"

#include <future>
#include <memory>
#include <string>

#include "shell/main_layer.hpp"

namespace tessary::shell {

Result<nlohmann::json> run_on_window(NativeWindows &windows, std::string_view label,
                                     std::function<void(void *window, void *view, NativeAnswer answer)> step) {
  // Shared, so a step may keep the answer callback until a later signal.
  auto answered = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answered->get_future();
  windows.with_native_window(label, [answered, step = std::move(step)](void *window, void *view) {
    if (window == nullptr) {
      answered->set_value(fail(kMainWindowMissing));
      return;
    }
    step(window, view, [answered](Result<nlohmann::json> answer) { answered->set_value(std::move(answer)); });
  });
  return future.get();
}

}  // namespace tessary::shell
