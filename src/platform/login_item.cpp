/*
 * Manages the autostart entry as a small text file whose marker line decides ownership. Enabling,
 * disabling and querying all read the entry first through one helper, then look for exact lines in
 * it; a file without the marker is neither overwritten nor removed. Enabling and disabling deal
 * with the current file name first and then clear an owned entry under the earlier name, while a
 * query falls back to that name only when the current one is not enabled.
 */
#include "platform/login_item.hpp"

#include <optional>
#include <sstream>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/platform_messages.hpp"

namespace tessary::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "X-Tessary-Login-Item=1";

// The entry's lines; nothing when there is no entry.
Result<std::optional<std::string>> read_entry(const fs::path &file) {
  std::error_code ec;
  // Looks at the path itself, so a symbolic link counts as foreign below instead of being
  // followed.
  const auto status = fs::symlink_status(file, ec);
  // Tested before the general error check, because a missing file can set the error code too.
  if (ec == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found)
    return std::optional<std::string>();
  if (ec) return fail(ec.message());
  if (status.type() != fs::file_type::regular) return fail(kLoginItemForeign);
  TSY_ASSIGN_OR_RETURN(auto text, read_bytes_nofollow(file));
  return std::optional<std::string>(std::move(text));
}

// Compares whole lines: a longer line that merely begins with the wanted text does not match.
bool has_line(const std::string &text, std::string_view wanted) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line == wanted) return true;
  return false;
}

// Removes the entry at `file` when it is ours; none there is success.
Status remove_own_entry(const fs::path &file) {
  TSY_ASSIGN_OR_RETURN(auto existing, read_entry(file));
  if (!existing) return ok_status();
  if (!has_line(*existing, kMarker)) return fail(kLoginItemForeign);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

Result<LoginItemState> query_entry(const fs::path &file, const fs::path &executable) {
  TSY_ASSIGN_OR_RETURN(auto existing, read_entry(file));
  LoginItemState state;
  if (!existing || !has_line(*existing, kMarker)) return state;
  // An owned entry counts as enabled unless one of these lines switches it off; having neither
  // line is enough.
  state.enabled = !has_line(*existing, "Hidden=true") && !has_line(*existing, "X-GNOME-Autostart-enabled=false");
  // The whole Exec line must match, so an entry written for another path is enabled yet does not
  // launch this executable.
  state.launches_this_executable = state.enabled && has_line(*existing, "Exec=" + login_item_exec(executable));
  return state;
}

// Ours under the earlier name, when there is one; anything else there is left alone.
Status remove_earlier_entry(std::string_view application_id) {
  const std::optional<fs::path> earlier = earlier_login_item_file(application_id);
  if (!earlier) return ok_status();
  Result<std::optional<std::string>> existing = read_entry(*earlier);
  // An earlier entry that cannot be read or lacks the marker does not fail the caller; only a
  // failed removal of an owned one does.
  if (!existing.ok() || !existing->has_value() || !has_line(**existing, kMarker)) return ok_status();
  return remove_own_entry(*earlier);
}

}  // namespace

fs::path login_item_file(std::string_view application_id) {
  std::string name(application_id);
  if (!name.ends_with(".desktop")) name += ".desktop";
  return user_config_dir() / "autostart" / name;
}

std::optional<fs::path> earlier_login_item_file(std::string_view application_id) {
  // For the id "a.desktop" the current file is "a.desktop" and the earlier one
  // "a.desktop.desktop". For "a" both rules give "a.desktop", so there is no separate earlier
  // file.
  if (!application_id.ends_with(".desktop")) return std::nullopt;
  return user_config_dir() / "autostart" / (std::string(application_id) + ".desktop");
}

std::string login_item_exec(const fs::path &executable) {
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // The second pass doubles each backslash, including those just added: a $ in the path ends up as
  // \\$ and a single backslash as four.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value + " --launch-hidden";
}

Status enable_login_item(std::string_view application_id, const fs::path &executable) {
  if (executable.empty() || !executable.is_absolute()) return fail(kOwnExecutableNotFound);
  const fs::path file = login_item_file(application_id);
  TSY_ASSIGN_OR_RETURN(auto existing, read_entry(file));
  // Must come before the write, which truncates whatever file is there.
  if (existing && !has_line(*existing, kMarker)) return fail(kLoginItemForeign);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + login_item_exec(executable) +
                            "\nX-GNOME-Autostart-enabled=true\n" + std::string(kMarker) + "\n";
  // Written before the earlier entry goes, so a failed write leaves that one in place.
  TSY_TRY(write_private_file(file, entry));
  // One entry starts the application: ours under the earlier name goes.
  return remove_earlier_entry(application_id);
}

Status disable_login_item(std::string_view application_id) {
  // A failure here, such as a foreign entry, returns at once and leaves the earlier entry
  // untouched.
  TSY_TRY(remove_own_entry(login_item_file(application_id)));
  return remove_earlier_entry(application_id);
}

Result<LoginItemState> query_login_item(std::string_view application_id, const fs::path &executable) {
  TSY_ASSIGN_OR_RETURN(auto state, query_entry(login_item_file(application_id), executable));
  if (state.enabled) return state;
  if (auto earlier = earlier_login_item_file(application_id)) return query_entry(*earlier, executable);
  return state;
}

}  // namespace tessary::platform
