#pragma once
// Whether a catalogued coding client is installed, judged from the file system alone:
// its programs in the search context's executable folders, its application folder
// under an application root, and for Cline its editor extension. Detection never
// fails: anything unreadable counts as not found.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_search.hpp"
#include "platform/paths.hpp"

namespace tessary::clients {

// Listing bounds: an application's executable folder and its program sub-folders, and
// the editor extension folders.
inline constexpr std::size_t kAppFolderScanLimit = 32;
inline constexpr std::size_t kExtensionScanLimit = 512;
// The largest Info.plist that is read.
inline constexpr std::size_t kInfoPlistLimitBytes = 262'144;

// The application and executable names looked for, per client id (after
// canonical_client_name). Empty lists for an id that is not catalogued.
struct ClientProgramNames {
  std::vector<std::string_view> applications;
  std::vector<std::string_view> executables;
};
ClientProgramNames client_program_names(std::string_view client_id);

// `id` (canonicalised) found in the context; a remembered location confines the
// search to that directory.
bool detect_client_installation(const ClientSearchContext &context, std::string_view id);

// The Codex command-line program to run, or nothing.
std::optional<std::filesystem::path> detect_codex_installation(const ClientSearchContext &context);

// Executable files are judged the one way the platform layer does.
using platform::is_executable_file;

// The first `limit` entries of `directory`, in the order the system lists them, that
// are directories (links followed); empty when it cannot be read.
std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path &directory, std::size_t limit);

// "codex" for the identifiers of the ChatGPT and Codex desktop apps, "claude" for
// Claude's (ASCII case ignored); nothing otherwise.
std::optional<std::string> client_from_bundle_id(std::string_view bundle_id);

// The property list at `info_plist` (a regular file of at most kInfoPlistLimitBytes)
// names the bundle identifier "com.openai.codex" exactly.
bool is_codex_app_bundle(const std::filesystem::path &info_plist);

// A Cline extension folder: named "saoudrizwan.claude-dev-…" or "cline.cline-…", with a
// package.json and its bundled extension script.
bool is_cline_extension_dir(const std::filesystem::path &dir);

}  // namespace tessary::clients
