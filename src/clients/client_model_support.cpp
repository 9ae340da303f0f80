/*
 * Decides whether an installed client is new enough to take a model configuration. Only Cline and
 * VS Code are examined, through the version in their package.json; other ids are accepted without
 * touching the disk. A remembered location replaces the search context, as in detection. Manifests
 * that are missing, too large or malformed simply don't qualify, and the search moves on to the
 * next candidate.
 */
#include "clients/client_model_support.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_identity.hpp"
#include "platform/file_io.hpp"
#include "platform/program_locations.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// VS Code 1.122 is the first release that takes a model configuration from a file.
constexpr std::uint64_t kVscodeMinimumMinor = 122;

std::optional<json> read_manifest(const fs::path &path) {
  auto text = platform::read_regular_file_at_most(path, kManifestLimitBytes);
  if (!text) return std::nullopt;
  return base::try_parse_json(*text);
}

// The whole text must be digits: "122" gives 122, while "122-beta", "-1", an empty text or a value
// beyond 64 bits gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The first two "."-separated parts of the manifest's version, read as numbers.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> version_parts(const json &manifest) {
  const std::string_view version = base::json_text_member(manifest, "version");
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return {number(version), std::nullopt};
  const std::size_t next = version.find('.', dot + 1);
  // For "1.122.0" the dots are at 1 and 5, so the second part starts at 2 with length 5 - 1 - 1 =
  // 3, "122". With a single dot it runs to the end.
  return {number(version.substr(0, dot)),
          number(version.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1))};
}

// At least eight characters, all hexadecimal digits in either case. This keeps the candidate list
// to folders named like a commit hash and leaves out ones such as "resources".
bool is_version_hash(const std::string &name) {
  if (name.size() < 8) return false;
  for (char c : name)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The VS Code install whose resources/app holds `package_json` is 1.122 or later.
bool vscode_package_qualifies(const fs::path &package_json) {
  // The product file is checked before the version, because another editor with the same folder
  // layout has its own version numbering.
  const auto product = read_manifest(package_json.parent_path() / "product.json");
  if (!product || !product->is_object() || base::json_text_member(*product, "applicationName") != "code") return false;
  const std::string_view name = base::json_text_member(*product, "nameShort");
  if (name != "Code" && name != "Visual Studio Code") return false;
  const auto package = read_manifest(package_json);
  if (!package) return false;
  const auto [major, minor] = version_parts(*package);
  if (!major) return false;
  // 1.122 and 2.0 pass and 1.121 fails. From major 2 on the minor is irrelevant, but a bare "1"
  // fails because its minor is unknown.
  return *major > 1 || (*major == 1 && minor && *minor >= kVscodeMinimumMinor);
}

std::vector<fs::path> vscode_package_candidates(const fs::path &root) {
  // The root is a candidate folder too, so it may be the install itself or the folder that
  // contains it.
  std::vector<fs::path> folders{root, root / "Microsoft VS Code"};
  for (const char *name : platform::vscode_folder_names()) folders.push_back(root / name);
  std::vector<fs::path> candidates;
  for (const auto &folder : folders) {
    candidates.push_back(folder / "resources/app/package.json");
    for (const auto &sub : list_subdirectories(folder, kVscodeScanLimit))
      if (is_version_hash(sub.filename().string())) candidates.push_back(sub / "resources/app/package.json");
  }
  candidates.push_back(root / "Visual Studio Code.app/Contents/Resources/app/package.json");
  return candidates;
}

bool vscode_supported(const ClientSearchContext &context) {
  for (const auto &root : context.app_roots)
    for (const auto &candidate : vscode_package_candidates(root))
      if (vscode_package_qualifies(candidate)) return true;
  return false;
}

// A Cline program in an executable folder is enough, whatever its version; only the editor
// extension has its version checked.
bool cline_supported(const ClientSearchContext &context) {
  for (const auto &dir : context.exec_dirs)
    for (const char *name : {"cline", "cline.exe", "cline.cmd", "cline.bat"})
      if (is_executable_file(dir / name)) return true;
  for (const auto &dir : context.extension_dirs) {
    if (cline_extension_supported(dir)) return true;
    for (const auto &sub : list_subdirectories(dir, kExtensionScanLimit))
      if (cline_extension_supported(sub)) return true;
  }
  return false;
}

}  // namespace

bool client_supports_model_config(const ClientSearchContext &context, std::string_view id) {
  const std::string client = canonical_client_name(id);
  if (auto remembered = context.installation_locations.find(client); remembered != context.installation_locations.end())
    return client_supports_model_config(installation_search_roots(remembered->second), client);
  if (client == "cline") return cline_supported(context);
  if (client == "vscode") return vscode_supported(context);
  // True here doesn't mean the client is installed, not even for an unknown id; callers that need
  // that must run detection as well.
  return true;
}

// Identity comes from the manifest's name, not the folder's, so a renamed folder still qualifies.
// Only the major version counts: "4.0.1" passes, "3.99.0" doesn't, and an unreadable major is
// refused.
bool cline_extension_supported(const fs::path &dir) {
  const auto package = read_manifest(dir / "package.json");
  if (!package || !package->is_object()) return false;
  const std::string_view name = base::json_text_member(*package, "name");
  if (name != "claude-dev" && name != "cline") return false;
  const auto major = version_parts(*package).first;
  return major && *major >= 4;
}

}  // namespace tessary::clients
