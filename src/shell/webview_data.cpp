/*
 * Clears the main web view's website data and blocks the calling thread until the result is known
 * or the time limit passes. The main-thread task and WebKit's completion callback share one
 * promise with the caller, and whichever step ends the work sets it.
 */
#include "shell/webview_data.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <webkit2/webkit2.h>

#include "shell/shell_config.hpp"

namespace tessary::shell {

namespace {

constexpr auto kPurgeLimit = std::chrono::seconds(15);

// The promise outlives an answer that comes after the caller gave up waiting.
using Outcome = std::shared_ptr<std::promise<Status>>;

void on_cleared(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back the heap copy made for the clear call, so it is freed on both the success and the
  // failure path.
  std::unique_ptr<Outcome> outcome(static_cast<Outcome *>(data));
  GError *error = nullptr;
  if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
    (*outcome)->set_value(ok_status());
    return;
  }
  (*outcome)->set_value(fail(error != nullptr && error->message != nullptr ? error->message : kPurgeNoResult));
  if (error != nullptr) g_error_free(error);
}

void remove_website_data(const Outcome &outcome, PurgeMode mode, WebKitWebView *view) {
  WebKitWebsiteDataManager *manager = webkit_web_view_get_website_data_manager(view);
  if (manager == nullptr) {
    // No clear was started, so no callback will come and the answer has to be set here.
    outcome->set_value(fail(kPurgeNoResult));
    return;
  }
  const auto types =
      mode == PurgeMode::caches
          ? static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE)
          : WEBKIT_WEBSITE_DATA_ALL;
  // A time span of 0 means data of any age.
  webkit_website_data_manager_clear(manager, types, 0, nullptr, on_cleared, new Outcome(outcome));
}

}  // namespace

Status purge_webview_cache(NativeWindows &windows, PurgeMode mode) {
  auto outcome = std::make_shared<std::promise<Status>>();
  auto future = outcome->get_future();
  windows.with_native_window(kMainWindowLabel, [outcome, mode](void *, void *view) {
    if (view == nullptr) {
      outcome->set_value(fail(kPurgeNotStarted));
      return;
    }
    remove_website_data(outcome, mode, WEBKIT_WEB_VIEW(view));
  });
  // Giving up does not cancel the removal: it may still finish later, and its result then goes
  // into the shared promise unread.
  if (future.wait_for(kPurgeLimit) != std::future_status::ready) return fail(kPurgeUnconfirmed);
  return future.get();
}

}  // namespace tessary::shell
