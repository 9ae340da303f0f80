/*
 * Builds the search context used to look for installed clients and vets the installation
 * directories remembered in the settings. Folder lists come from the platform layer and are moved
 * field by field into a context. The machine-wide search starts from the per-user lists and
 * appends the system's, so the user's own folders are searched first. Remembered locations take a
 * separate path: they are read and filtered from the settings, then handed to the builder of the
 * request's context, which attaches them.
 */
#include "clients/client_search.hpp"

#include <system_error>

#include "base/lexical_paths.hpp"
#include "platform/program_locations.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
namespace {

void append(std::vector<fs::path> &to, std::vector<fs::path> &&from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

ClientSearchContext context_of(platform::ProgramSearchDirs &&dirs) {
  ClientSearchContext context;
  context.exec_dirs = std::move(dirs.exec_dirs);
  context.app_roots = std::move(dirs.app_roots);
  context.extension_dirs = std::move(dirs.extension_dirs);
  return context;
}

}  // namespace

ClientSearchContext client_tool_bin_dirs(const fs::path &home) { return context_of(platform::user_program_dirs(home)); }

ClientSearchContext client_search_roots(const platform::Environment &env) {
  ClientSearchContext context = client_tool_bin_dirs(env.get("HOME").value_or(""));
  platform::ProgramSearchDirs system = platform::system_program_dirs(env);
  append(context.exec_dirs, std::move(system.exec_dirs));
  append(context.app_roots, std::move(system.app_roots));
  append(context.extension_dirs, std::move(system.extension_dirs));
  return context;
}

ClientSearchContext installation_search_roots(const fs::path &directory) {
  ClientSearchContext context;
  std::error_code ec;
  // The error code overload makes a path that cannot be examined count as no directory instead of
  // throwing.
  if (!directory.is_absolute() || !fs::is_directory(directory, ec)) return context;
  context.exec_dirs = {directory, directory / "bin"};
  context.app_roots = {directory};
  // For /opt/Foo.app the roots become /opt/Foo.app and /opt, so a search that expects bundles
  // inside a root can find the chosen one.
  if (directory.extension() == ".app") context.app_roots.push_back(directory.parent_path());
  return context;
}

ClientSearchContext client_search_context(const platform::Environment &env,
                                          const std::optional<fs::path> &isolated_test_home,
                                          std::map<std::string, std::string> installation_locations) {
  ClientSearchContext context =
      isolated_test_home ? client_tool_bin_dirs(*isolated_test_home) : client_search_roots(env);
  context.installation_locations = std::move(installation_locations);
  return context;
}

std::pair<std::string, std::string> installation_location_entry(std::string_view key, const nlohmann::json &value,
                                                                const std::optional<fs::path> &isolation_root) {
  std::pair<std::string, std::string> entry{std::string(key), value.is_string() ? value.get<std::string>() : ""};
  if (!isolation_root || entry.second.empty()) return entry;
  std::error_code ec;
  const fs::path absolute = fs::absolute(entry.second, ec);
  // canonical is skipped when absolute failed, because its success would clear ec and hide that
  // failure; the one check below covers both calls.
  const fs::path location = ec ? fs::path() : fs::canonical(absolute, ec);
  if (ec) return {entry.first, ""};
  const fs::path root = fs::canonical(*isolation_root, ec);
  // With root /tmp/run, a link /tmp/run/app that leads to /opt/app resolves to /opt/app and is
  // refused.
  if (ec || !base::path_is_at_or_under(location, root)) return {entry.first, ""};
  return entry;
}

std::map<std::string, std::string> read_client_installation_locations(const store::Settings &settings,
                                                                      const std::optional<fs::path> &isolation_root) {
  std::map<std::string, std::string> locations;
  const auto section = settings.extras.find("clientInstallationLocations");
  if (section == settings.extras.end() || !section->second.is_object()) return locations;
  // A refused location stays in the map with empty text, so its client still counts as remembered.
  for (const auto &[key, value] : section->second.items())
    locations.insert(installation_location_entry(key, value, isolation_root));
  return locations;
}

}  // namespace tessary::clients
