#pragma once
// Shows a file in the desktop's file manager: the freedesktop FileManager1 ShowItems
// call over the session bus, else the containing folder opened with xdg-open. The
// programs run from an argument vector, never through a shell.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tessary::platform {

struct RevealPrograms {
  std::string dbus_send = "/usr/bin/dbus-send";
  std::string xdg_open = "/usr/bin/xdg-open";
};

// "file://" followed by the percent-encoded absolute path (everything but unreserved
// characters and "/" is encoded, so the URI holds no comma or space).
std::string file_uri(const std::filesystem::path &path);

// Ok once either program reports success. When the folder opener cannot be started
// the system's message is returned; when it ends with a failure status,
// "无法打开日志所在文件夹".
Status reveal_in_file_manager(const std::filesystem::path &file, const RevealPrograms &programs = {});

// Only the file manager's ShowItems call: ok when it selected `file`.
Status show_item_in_file_manager(const std::filesystem::path &file, const RevealPrograms &programs = {});

// Opens a folder, file or web address with the desktop's handler (xdg-open). The
// system's message when the opener cannot start; "无法用系统程序打开" when it reports a
// failure.
Status open_with_system(const std::string &target, const RevealPrograms &programs = {});

}  // namespace tessary::platform
