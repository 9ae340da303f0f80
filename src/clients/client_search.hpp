#pragma once
// Where installed coding clients are looked for: the search context built once per
// request, from the machine's folders, from a test home in isolated runs, or from one
// installation directory the user chose; and the installation directories remembered
// in the settings (`clientInstallationLocations`).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

struct ClientSearchContext {
  std::vector<std::filesystem::path> exec_dirs;       // searched for executables, in order
  std::vector<std::filesystem::path> app_roots;       // searched for application folders
  std::vector<std::filesystem::path> extension_dirs;  // editor extension folders
  // Client id -> remembered installation directory. A remembered client is looked for
  // there only.
  std::map<std::string, std::string> installation_locations;
};

// The per-user folders of `home` only.
ClientSearchContext client_tool_bin_dirs(const std::filesystem::path &home);

// The machine-wide search: the per-user folders of $HOME, then PATH, the system's
// program folders and the package-manager prefixes of `env`. No remembered locations.
ClientSearchContext client_search_roots(const platform::Environment &env);

// The search confined to one chosen directory: executables in it and in its "bin",
// application folders in it (and beside it when it is a ".app" bundle). Empty when the
// path is not absolute or not an existing directory.
ClientSearchContext installation_search_roots(const std::filesystem::path &directory);

// The context of one request: `client_search_roots`, or in an isolated run (a test home
// is given) the per-user folders of that home alone; with the remembered locations.
ClientSearchContext client_search_context(const platform::Environment &env,
                                          const std::optional<std::filesystem::path> &isolated_test_home,
                                          std::map<std::string, std::string> installation_locations);

// One member of `clientInstallationLocations` as (client id, location text). The text
// is the member's value when that is a text, else empty. With an isolation root both
// the location and the root are resolved on disk (links followed) and the text is kept
// only when the location is the root or lies inside it; otherwise, or when either
// cannot be resolved, it becomes empty, which finds nothing.
std::pair<std::string, std::string> installation_location_entry(
    std::string_view key, const nlohmann::json &value, const std::optional<std::filesystem::path> &isolation_root);

// Every member of the settings' `clientInstallationLocations` through
// `installation_location_entry`; empty when the section is missing or not an object.
std::map<std::string, std::string> read_client_installation_locations(
    const store::Settings &settings, const std::optional<std::filesystem::path> &isolation_root);

}  // namespace tessary::clients
