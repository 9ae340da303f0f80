/*
 * Computes where Claude Desktop's files and the application's own records lie, turns JSON values
 * into edited text, and replaces or deletes files under a compare-before-write rule. A caller
 * reads a file, derives new text from it, and hands both the old and new text to the writer. The
 * writer reads the file again and refuses if it no longer matches, so the text from the first read
 * must be kept unchanged until then.
 */
#include "clients/claude_desktop/claude_desktop_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A failed check counts as not canonical, so the writer refuses when it cannot tell.
bool is_canonical(const fs::path &path) {
  auto canonical = store::path_is_canonical(path);
  return canonical.ok() && canonical.value();
}

// The deepest ancestor of `path` that exists (the path itself included).
fs::path nearest_existing(fs::path path) {
  std::error_code ec;
  // The status is taken without following links, so a dangling link ends the walk and is put to
  // the canonical check instead of being skipped as missing.
  while (!path.empty() && !fs::exists(fs::symlink_status(path, ec))) {
    // A root is its own parent; without this stop the loop would not end there.
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return path;
}

}  // namespace

ClaudeDesktopPaths claude_desktop_paths(const ClientWiringState &state) {
  const fs::path root = platform::claude_desktop_dir(state.isolation_root, state.env, state.home);
  const fs::path library = root / "Claude-3p" / "configLibrary";
  return ClaudeDesktopPaths{root / "Claude" / "claude_desktop_config.json",
                            root / "Claude-3p" / "claude_desktop_config.json", library / "_meta.json",
                            library / (std::string(kFixedDesktopProfileId) + ".json")};
}

fs::path desktop_ledger_path(const fs::path &data_dir) { return data_dir / "desktop-ledger.json"; }
fs::path desktop_recovery_path(const fs::path &data_dir) { return data_dir / "desktop-recovery.json"; }

// The profile's parent directory is reused for the two alias files, so they follow the library
// wherever the isolation root or environment puts it.
std::vector<fs::path> claude_desktop_state_paths(const ClientWiringState &state) {
  const ClaudeDesktopPaths paths = claude_desktop_paths(state);
  const fs::path library = paths.profile.parent_path();
  return {paths.first_party_config,
          paths.third_party_config,
          paths.meta,
          paths.profile,
          desktop_ledger_path(state.data_dir),
          state.data_dir / "claude-desktop-sync-state.json",
          library / "tessary.json",
          library / "tessary-deepseek.json"};
}

Result<json> parse_claude_desktop_config(std::string_view text) {
  // Only a zero-length text is replaced by "{}"; text that does not parse and text that parses to
  // a non-object fail with different messages.
  auto parsed = base::try_parse_json(text.empty() ? std::string_view("{}") : text);
  if (!parsed) return fail(kClaudeDesktopConfigCorrupt);
  if (!parsed->is_object()) return fail(kClaudeDesktopConfigNotObject);
  return std::move(*parsed);
}

Result<std::optional<std::string>> read_claude_desktop_file(const fs::path &path) {
  return store::read_state_file(path);
}

Result<std::string> desktop_file_as_value(const std::optional<std::string> &text, const json &value) {
  const bool blank = !text || base::trim_ascii(*text).empty();
  return jsonc_edit_to_value(blank ? std::string_view("{}") : std::string_view(*text), value);
}

Result<std::string> desktop_config_with_mode(const std::optional<std::string> &text, const json &mode) {
  const bool blank = !text || base::trim_ascii(*text).empty();
  // An empty optional tells the editor to remove the member, so restoring a configuration that had
  // no deploymentMode does not leave a null behind.
  return jsonc_set_value(blank ? std::string_view("{}") : std::string_view(*text), {"deploymentMode"},
                         mode.is_null() ? std::nullopt : std::optional<json>(mode));
}

Result<json> read_claude_desktop_config(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto text, read_claude_desktop_file(path));
  return parse_claude_desktop_config(text.value_or(std::string()));
}

// Absence is a state like any text: expected nothing with a text creates the file, expected text
// with nothing deletes it. The comparison comes before the no-change shortcut, so even a write
// that would alter nothing fails if the file has changed.
Status write_claude_desktop_file(const fs::path &path, const std::optional<std::string> &expected,
                                 const std::optional<std::string> &text) {
  TSY_ASSIGN_OR_RETURN(auto current, read_claude_desktop_file(path));
  if (current != expected) return fail(kClaudeDesktopChangedOutside);
  if (expected == text) return ok_status();
  if (!text) {
    // A file that vanished after the read is already in the wanted state, so ENOENT is success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
    return ok_status();
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.is_absolute() || !path.has_filename()) return fail(kClaudeDesktopPathInvalid);
  // Checked before create_directories, which would otherwise create directories on the far side of
  // a link. With only /a existing for a parent /a/b/c, it is /a that gets checked.
  if (!is_canonical(nearest_existing(parent))) return fail(kClaudeDesktopPathHasLink);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  // The directories below the checked ancestor exist only now, so the full parent is checked again
  // in case one of them became a link meanwhile.
  if (!is_canonical(parent)) return fail(kClaudeDesktopDirMoved);
  // Creating directories takes time in which Claude Desktop may save; this second read narrows the
  // gap between comparison and replacement.
  TSY_ASSIGN_OR_RETURN(auto again, read_claude_desktop_file(path));
  if (again != expected) return fail(store::kChangedBeforeWrite);
  return store::replace_client_file_atomically(path, *text);
}

bool is_fixed_desktop_profile(const json &entry) {
  return base::json_text_member(entry, "id") == kFixedDesktopProfileId;
}

}  // namespace tessary::clients
