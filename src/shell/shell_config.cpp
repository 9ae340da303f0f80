#include "shell/shell_config.hpp"

#include <algorithm>

#include "platform/large_stack_thread.hpp"

namespace tessary::shell {

namespace {

// Pages load nothing from the network: scripts and styles come from the embedded assets,
// fonts from the font scheme. The command channel is a message handler of the web view,
// not a URL, so no connection is allowed at all.
constexpr const char *kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data: tsy-font: tsy-font://localhost; "
    "img-src 'self' data: blob:; "
    "connect-src 'none'";

}  // namespace

ShellContext generate_shell_context() {
  ShellContext context;
  context.product_name = kProductName;
  context.version = kProductVersion;
  context.identifier = kApplicationId;
  WindowConfig main;
  main.label = kMainWindowLabel;
  main.title = kProductName;
  main.page = "index.html";
  main.width = 1040;
  main.height = 560;
  main.min_width = 780;
  main.min_height = 480;
  context.windows.push_back(std::move(main));
  context.content_security_policy = kContentSecurityPolicy;
  // "tray-menu" is the application-drawn tray menu of another platform; never created here.
  context.event_windows = {kMainWindowLabel, "tray-menu"};
  return context;
}

std::optional<ShellContext> generate_shell_context_on_large_stack() {
  std::optional<ShellContext> context;
  if (!platform::run_on_large_stack(platform::kEightMebibytes, [&] { context = generate_shell_context(); }).ok())
    return std::nullopt;
  return context;
}

WindowConfig *find_window_config(ShellContext &context, std::string_view label) {
  for (WindowConfig &window : context.windows)
    if (window.label == label) return &window;
  return nullptr;
}

bool window_receives_events(const ShellContext &context, std::string_view label) {
  return std::find(context.event_windows.begin(), context.event_windows.end(), label) != context.event_windows.end();
}

std::string asset_url(std::string_view page) { return std::string(kAssetOrigin) + "/" + std::string(page); }

}  // namespace tessary::shell
