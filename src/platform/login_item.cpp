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
  const auto status = fs::symlink_status(file, ec);
  if (ec == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found)
    return std::optional<std::string>();
  if (ec) return fail(ec.message());
  if (status.type() != fs::file_type::regular) return fail(kLoginItemForeign);
  TSY_ASSIGN_OR_RETURN(auto text, read_bytes_nofollow(file));
  return std::optional<std::string>(std::move(text));
}

bool has_line(const std::string &text, std::string_view wanted) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line == wanted) return true;
  return false;
}

}  // namespace

fs::path login_item_file(std::string_view application_id) {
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
  if (existing && !has_line(*existing, kMarker)) return fail(kLoginItemForeign);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + login_item_exec(executable) +
                            "\nX-GNOME-Autostart-enabled=true\n" + std::string(kMarker) + "\n";
  return write_private_file(file, entry);
}

Status disable_login_item(std::string_view application_id) {
  const fs::path file = login_item_file(application_id);
  TSY_ASSIGN_OR_RETURN(auto existing, read_entry(file));
  if (!existing) return ok_status();
  if (!has_line(*existing, kMarker)) return fail(kLoginItemForeign);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

Result<LoginItemState> query_login_item(std::string_view application_id, const fs::path &executable) {
  TSY_ASSIGN_OR_RETURN(auto existing, read_entry(login_item_file(application_id)));
  LoginItemState state;
  if (!existing || !has_line(*existing, kMarker)) return state;
  state.enabled = !has_line(*existing, "Hidden=true") && !has_line(*existing, "X-GNOME-Autostart-enabled=false");
  state.launches_this_executable = state.enabled && has_line(*existing, "Exec=" + login_item_exec(executable));
  return state;
}

}  // namespace tessary::platform
