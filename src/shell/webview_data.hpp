#pragma once
// The main web view's own website data, purged for the application repair (caches
// only: the disk and memory caches, so the page's local storage and IndexedDB stay) and
// for the application reset (every kind of data WebKit keeps).
#include "base/result.hpp"
#include "shell/native_window.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

enum class PurgeMode { caches, everything };

// Runs the removal on the main thread with the main window's web view and waits for it,
// at most 15 seconds. Never call it from the main thread.
Status purge_webview_cache(NativeWindows &windows, PurgeMode mode);

}  // namespace tessary::shell
