/*
 * Decides whether a client is installed by probing fixed file locations built from a table of
 * program names and the folders in a search context. A location remembered for the client replaces
 * the whole context, and the same search then runs on roots derived from it. Otherwise executable
 * folders are tried first, then application roots, then editor extensions for Cline. Codex has a
 * second search that returns the program's path, for which an installed desktop app also supplies
 * candidates. File system errors are absorbed as "not found", so callers can't tell the two apart.
 */
#include "clients/client_detection.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "clients/client_identity.hpp"
#include "platform/file_io.hpp"
#include "platform/property_list.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
namespace {

struct ProgramRow {
  std::string_view id;
  std::vector<std::string_view> applications;
  std::vector<std::string_view> executables;
};

// Built on the first call and kept until the program ends. The views point at string literals, so
// lists copied out of a row stay valid. Rows are keyed by canonical ids: an alias such as
// "cursor-cli" has no row of its own.
const std::vector<ProgramRow> &program_rows() {
  static const std::vector<ProgramRow> rows{
      {"codex", {"ChatGPT", "Codex"}, {"codex"}},
      {"claude", {"Claude", "AnthropicClaude"}, {"claude"}},
      {"deepseek-harness", {"DeepSeek Harness", "DSH"}, {"dsh"}},
      {"zcode", {"ZCode"}, {"zcode"}},
      {"kimi-code", {"Kimi Code"}, {"kimi"}},
      {"minimax-code", {"MiniMax Code"}, {"mcode"}},
      {"gemini-cli", {}, {"gemini"}},
      {"qwen-code", {"Qwen Code", "Qwen Code Desktop"}, {"qwen"}},
      {"grok-build", {}, {"grok"}},
      {"cursor", {"Cursor"}, {"cursor", "cursor-agent"}},
      {"pi", {}, {"pi"}},
      {"oh-my-pi", {}, {"omp"}},
      {"crush", {}, {"crush"}},
      {"qoder", {"Qoder"}, {"qoder", "qodercli"}},
      {"droid", {}, {"droid"}},
      {"copilot-cli", {}, {"copilot"}},
      {"mimo-code", {"MiMo Code", "Xiaomi MiMo"}, {"mimo", "mimocode"}},
      {"workbuddy", {"WorkBuddy"}, {"workbuddy"}},
      {"codebuddy-code", {}, {"codebuddy", "cbc"}},
      {"hermes-agent", {}, {"hermes"}},
      {"antigravity-cli", {}, {"agy"}},
      {"openchamber", {"OpenChamber"}, {"openchamber"}},
      {"t3-code", {"T3 Code", "T3 Code (Alpha)"}, {"t3code"}},
      {"windsurf", {"Windsurf", "Devin"}, {"windsurf"}},
      {"vscode", {"Visual Studio Code", "Microsoft VS Code"}, {"code"}},
      {"zed", {"Zed"}, {"zed"}},
      {"trae", {"Trae", "TRAE"}, {"trae"}},
      {"opencode", {"OpenCode"}, {"opencode"}},
      {"cline", {}, {"cline"}},
      {"goose", {"Goose"}, {"goose"}},
      {"cherry-studio", {"Cherry Studio"}, {"cherry-studio"}},
      {"ollama-app", {"Ollama"}, {"ollama"}},
      {"lmstudio-app", {"LM Studio"}, {"lms"}},
  };
  return rows;
}

std::string exe(std::string_view name) { return std::string(name) + ".exe"; }

// An application folder R/A with the client's executable at one of the places installers
// put it. There are no application bundles here, so R/A.app is never looked into.
bool application_folder_found(const fs::path &root, std::string_view app,
                              const std::vector<std::string_view> &executables) {
  const fs::path folder = root / app;
  // For app "Zed" this tries R/Zed/Zed.exe; the loop below then looks one level deeper, for
  // instance at R/Zed/bin/Zed.exe and R/Zed/bin/zed.exe.
  if (is_executable_file(folder / exe(app))) return true;
  for (const auto &sub : list_subdirectories(folder, kAppFolderScanLimit)) {
    if (is_executable_file(sub / exe(app))) return true;
    for (std::string_view name : executables)
      if (is_executable_file(sub / exe(name))) return true;
  }
  // Names without ".exe" are tried directly in the folder and in its "bin", independent of the
  // listing limit above.
  for (std::string_view name : executables)
    if (is_executable_file(folder / name) || is_executable_file(folder / "bin" / name)) return true;
  return false;
}

bool cline_extension_found(const ClientSearchContext &context) {
  for (const auto &dir : context.extension_dirs) {
    for (const auto &sub : list_subdirectories(dir, kExtensionScanLimit))
      if (is_cline_extension_dir(sub)) return true;
    // The entry may itself be the extension folder rather than the folder that holds extensions,
    // so both readings are tried.
    if (is_cline_extension_dir(dir)) return true;
  }
  return false;
}

// Where the Codex program sits beside a Windows-style ChatGPT or Codex install.
void windows_style_candidates(const fs::path &dir, std::vector<fs::path> &out) {
  // The desktop program only gates the candidates. The paths pushed here are unchecked, and the
  // caller must still test that they are executable.
  if (!is_executable_file(dir / "ChatGPT.exe") && !is_executable_file(dir / "Codex.exe")) return;
  out.push_back(dir / "resources/codex.exe");
  out.push_back(dir / "resources/codex-cli/bin/codex.exe");
}

}  // namespace

ClientProgramNames client_program_names(std::string_view client_id) {
  for (const auto &row : program_rows())
    if (row.id == client_id) return {row.applications, row.executables};
  return {};
}

bool detect_client_installation(const ClientSearchContext &context, std::string_view id) {
  const std::string client = canonical_client_name(id);
  // The remembered location is final: when nothing is found there, the context's other folders are
  // not tried. The recursion ends only because the derived context must not carry a location for
  // the same client again.
  if (auto remembered = context.installation_locations.find(client); remembered != context.installation_locations.end())
    return detect_client_installation(installation_search_roots(remembered->second), client);
  const ClientProgramNames names = client_program_names(client);
  // An id without a row stops here. Every row has at least one executable, Cline's included, so
  // its extension check at the end stays reachable.
  if (names.executables.empty()) return false;
  for (const auto &dir : context.exec_dirs)
    for (std::string_view name : names.executables)
      if (is_executable_file(dir / name)) return true;
  for (const auto &root : context.app_roots)
    for (std::string_view name : names.executables)
      if (is_executable_file(root / exe(name))) return true;
  for (const auto &root : context.app_roots)
    for (std::string_view app : names.applications)
      if (application_folder_found(root, app, names.executables)) return true;
  return client == "cline" && cline_extension_found(context);
}

// Collects candidates in order of preference and returns the first that is executable. Programs
// beside a desktop install come before a plain "codex" in the executable folders, so reordering
// the pushes changes which one is run.
std::optional<fs::path> detect_codex_installation(const ClientSearchContext &context) {
  if (auto remembered = context.installation_locations.find("codex");
      remembered != context.installation_locations.end())
    return detect_codex_installation(installation_search_roots(remembered->second));
  std::vector<fs::path> candidates;
  for (const auto &dir : context.exec_dirs) windows_style_candidates(dir, candidates);
  for (const auto &root : context.app_roots) {
    for (const char *app : {"Codex", "ChatGPT"}) windows_style_candidates(root / "OpenAI" / app, candidates);
  }
  for (const auto &dir : context.exec_dirs) candidates.push_back(dir / "codex");
  for (auto &candidate : candidates)
    if (is_executable_file(candidate)) return std::move(candidate);
  return std::nullopt;
}

std::vector<fs::path> list_subdirectories(const fs::path &directory, std::size_t limit) {
  std::vector<fs::path> found;
  std::error_code ec;
  std::size_t seen = 0;
  // The limit counts entries, not directories: with a limit of 32, a folder listing 32 plain files
  // first yields nothing. An error midway ends the loop and keeps what was found so far.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end && seen < limit; it.increment(ec), ++seen) {
    // Kept apart from `ec`, which the loop condition tests: an entry whose type can't be read is
    // skipped instead of ending the listing.
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) found.push_back(it->path());
  }
  return found;
}

std::optional<std::string> client_from_bundle_id(std::string_view bundle_id) {
  // Whole identifiers are compared after lowering: "OpenAI.Codex" gives "codex", while
  // "com.openai.codex" gives nothing because the "com." prefix isn't part of the compared forms.
  const std::string id = base::lower_ascii(bundle_id);
  if (id == "openai.codex" || id == "openai.chatgpt-desktop" || id == "openai.chatgpt") return "codex";
  if (id == "claude" || id == "anthropic.claude") return "claude";
  return std::nullopt;
}

bool is_codex_app_bundle(const fs::path &info_plist) {
  const auto text = platform::read_regular_file_at_most(info_plist, kInfoPlistLimitBytes);
  if (!text) return false;
  return platform::property_list_string(*text, "CFBundleIdentifier") == "com.openai.codex";
}

// The trailing "-" in both prefixes demands the form "cline.cline-4.0.0"; a bare "cline.cline"
// fails. A path ending in a slash has an empty filename and fails too.
bool is_cline_extension_dir(const fs::path &dir) {
  const std::string name = dir.filename().string();
  if (!name.starts_with("saoudrizwan.claude-dev-") && !name.starts_with("cline.cline-")) return false;
  std::error_code ec;
  return fs::exists(dir / "package.json", ec) &&
         (fs::exists(dir / "dist/extension.js", ec) || fs::exists(dir / "extension.js", ec));
}

}  // namespace tessary::clients
