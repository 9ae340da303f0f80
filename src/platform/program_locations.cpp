#include "platform/program_locations.hpp"

#include <array>
#include <string>
#include <system_error>

namespace tessary::platform {
namespace fs = std::filesystem;
namespace {

// Per-user folders of the tool installers (npm, cargo, bun, Volta, asdf) and of the
// clients' own install scripts.
constexpr std::array<const char *, 17> kUserExecDirs{
    ".local/bin",       ".npm-global/bin", ".cargo/bin",    ".bun/bin",          ".volta/bin",    ".asdf/shims",
    ".grok/bin",        ".kimi/bin",       ".opencode/bin", ".minimax-code/bin", ".minimax-code", ".factory/bin",
    ".hermes/venv/bin", ".mimocode/bin",   ".qoder/bin",    ".omp/bin",          ".dsh/bin"};

// Folders holding one sub-folder per installed Node version (nvm, then fnm in its XDG
// and its older location).
constexpr std::array<const char *, 3> kNodeVersionDirs{".nvm/versions/node", ".local/share/fnm/node-versions",
                                                       ".fnm/node-versions"};

constexpr std::array<const char *, 4> kExtensionDirs{".vscode/extensions", ".vscode-insiders/extensions",
                                                     ".cursor/extensions", ".windsurf/extensions"};

constexpr std::array<const char *, 4> kSystemExecDirs{"/usr/local/bin", "/usr/bin", "/snap/bin",
                                                      "/var/lib/flatpak/exports/bin"};
constexpr std::array<const char *, 2> kSystemAppRoots{"/opt", "/usr/share"};

// Variables naming an install prefix whose "bin" (and the prefix itself) hold programs.
constexpr std::array<const char *, 4> kPrefixVariables{"NPM_CONFIG_PREFIX", "npm_config_prefix", "VOLTA_HOME",
                                                       "MCODE_INSTALL_DIR"};

constexpr std::array<const char *, 3> kVscodeFolders{"code", "visual-studio-code", "VSCode-linux-x64"};

// Every entry of `dir` in the order the system lists them; nothing when unreadable.
std::vector<fs::path> folder_entries(const fs::path &dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

}  // namespace

ProgramSearchDirs user_program_dirs(const fs::path &home) {
  ProgramSearchDirs dirs;
  if (!home.is_absolute()) return dirs;
  for (const char *sub : kUserExecDirs) dirs.exec_dirs.push_back(home / sub);
  for (const char *versions : kNodeVersionDirs) {
    for (const auto &entry : folder_entries(home / versions)) {
      dirs.exec_dirs.push_back(entry / "bin");
      dirs.exec_dirs.push_back(entry / "installation/bin");
    }
  }
  dirs.exec_dirs.push_back(home / ".local/share/flatpak/exports/bin");
  dirs.app_roots.push_back(home / ".local/share");
  for (const char *sub : kExtensionDirs) dirs.extension_dirs.push_back(home / sub);
  return dirs;
}

ProgramSearchDirs system_program_dirs(const Environment &env) {
  ProgramSearchDirs dirs;
  const std::string path = env.get("PATH").value_or("");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view entry(path.data() + start, end - start);
    // Empty and relative entries name the working directory; they are not searched.
    if (!entry.empty() && entry.front() == '/') dirs.exec_dirs.emplace_back(entry);
    start = end + 1;
  }
  for (const char *dir : kSystemExecDirs) dirs.exec_dirs.emplace_back(dir);
  for (const char *root : kSystemAppRoots) dirs.app_roots.emplace_back(root);
  for (const char *variable : kPrefixVariables) {
    if (auto prefix = env.absolute_path(variable)) {
      dirs.exec_dirs.push_back(fs::path(*prefix) / "bin");
      dirs.exec_dirs.emplace_back(*prefix);
    }
  }
  if (auto nvm = env.absolute_path("NVM_DIR")) {
    for (const auto &entry : folder_entries(fs::path(*nvm) / "versions/node")) dirs.exec_dirs.push_back(entry / "bin");
  }
  return dirs;
}

std::span<const char *const> vscode_folder_names() { return kVscodeFolders; }

}  // namespace tessary::platform
