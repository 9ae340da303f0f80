#pragma once
// Start at login as the desktop does it: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<application id>.desktop (an id that already ends in
// ".desktop" is not given the suffix twice), that starts this executable with
// "--launch-hidden". The entry is ours when it carries our marker line; an entry of that
// name without it (written by the user or another tool) is never rewritten or removed.
// Earlier versions wrote ours as <application id>.desktop whatever the id's end: that
// entry still counts when asked, and goes when the entry is written or removed.
//
//   [Desktop Entry]
//   Type=Application
//   Name=Tessary
//   Exec=<executable, quoted> --launch-hidden
//   X-GNOME-Autostart-enabled=true
//   X-Tessary-Login-Item=1
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform_messages.hpp"

namespace tessary::platform {

struct LoginItemState {
  bool enabled = false;                   // our entry exists and is not switched off
  bool launches_this_executable = false;  // and it starts `executable`
};

std::filesystem::path login_item_file(std::string_view application_id);
// Where earlier versions wrote it, when that is another name.
std::optional<std::filesystem::path> earlier_login_item_file(std::string_view application_id);

// Writes (or rewrites) our entry for `executable`.
Status enable_login_item(std::string_view application_id, const std::filesystem::path &executable);
// Removes our entry; none there is success.
Status disable_login_item(std::string_view application_id);
Result<LoginItemState> query_login_item(std::string_view application_id, const std::filesystem::path &executable);

// The Exec value of an entry that starts `executable` hidden: the path quoted as the
// desktop-entry rules want (", `, $ and \ escaped), then escaped once more for the
// key file's own backslash rule.
std::string login_item_exec(const std::filesystem::path &executable);

}  // namespace tessary::platform
