/*
 * Decides which configuration files belong to each client, from the client home, environment
 * overrides and what is on disk. The main lookup gives the files to configure now, in an order
 * that the writers may depend on. The restore lookup starts from that list and adds places an
 * earlier takeover may have used, without repeating a path. For the clients with their own
 * directory helper, an isolated run bypasses the environment either in that helper or by leaving
 * it to env_dir_or_default. Nothing is created or written; some lookups read directories or VS
 * Code's storage file.
 */
#include "clients/client_config_paths.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/json_members.hpp"
#include "base/lexical_paths.hpp"
#include "base/utf8_text.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;
using Paths = std::vector<fs::path>;

namespace {

// Follows links, unlike is_regular_entry, and an error counts as not being a directory.
bool is_directory_entry(const fs::path &path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A regular file that is no link.
bool is_regular_entry(const fs::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first `limit` entries of a directory, in listing order; none when unreadable.
Paths first_entries(const fs::path &directory, std::size_t limit) {
  Paths entries;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // An error while advancing ends the loop but keeps the entries collected so far. The listing
  // order is unspecified, so above the limit it is not defined which entries are kept.
  for (; !ec && it != fs::directory_iterator() && entries.size() < limit; it.increment(ec)) {
    entries.push_back(it->path());
  }
  return entries;
}

// `text` taken against the current directory when relative, then "." dropped and ".."
// applied. Nothing when no absolute form can be made.
std::optional<fs::path> absolute_normalised(const ClientWiringState &state, const std::string &text) {
  // With /work as the current directory, "a/../b" becomes /work/b. An absolute text does not need
  // the current directory at all.
  std::string joined = text;
  if (joined.empty() || joined.front() != '/') {
    if (state.current_dir.empty() || !state.current_dir.is_absolute()) return std::nullopt;
    joined = (state.current_dir / text).string();
  }
  return base::normalize_absolute_path(joined);
}

// "~", "~/" and "~\" prefixes against the client home.
std::string expand_home_prefix(const ClientWiringState &state, const std::string &text) {
  if (text == "~") return client_home_dir(state).string();
  // Other forms such as "~name" are returned unchanged. Dropping two characters removes the tilde
  // and its separator, so the rest is appended to the home.
  if (text.starts_with("~/") || text.starts_with("~\\")) return (client_home_dir(state) / text.substr(2)).string();
  return text;
}

fs::path json_file_or_jsonc(const fs::path &directory, const std::string &stem) {
  // The .jsonc file wins when both exist; when neither does, the .json name is the one to create.
  const fs::path jsonc = directory / (stem + ".jsonc");
  return config_entry_exists(jsonc) ? jsonc : directory / (stem + ".json");
}

Result<Paths> harness_paths(const ClientWiringState &state) {
  const fs::path root = env_dir_or_default(state, "DSH_HOME", client_home_dir(state) / ".dsh");
  Paths patches;
  for (const fs::path &entry : first_entries(root / "profiles", kConfigDirScanLimit)) {
    const fs::path patch = entry / "cordis.patch.yml";
    if (is_regular_entry(patch)) patches.push_back(patch);
  }
  // Directory listings have no fixed order, so sorting keeps the result stable between runs.
  std::sort(patches.begin(), patches.end());
  if (patches.empty()) {
    // Without any patch file, an existing config.yaml leads to a refusal; if that is absent too,
    // the desktop profile's patch path is used although the file does not exist yet.
    if (config_entry_exists(root / "config.yaml")) return fail(kHarnessNeedsUpdate);
    patches.push_back(root / "profiles" / "desktop" / "cordis.patch.yml");
  }
  // Added after the sort so that the credentials file stays last, behind all the patches.
  patches.push_back(root / ".credentials.yaml");
  return patches;
}

Result<Paths> vscode_paths(const ClientWiringState &state) {
  const fs::path user = vscode_client_user_dir(state);
  const fs::path profiles = user / "profiles";
  // The default profile's two files come first and are listed even when they do not exist.
  Paths paths{user / "chatLanguageModels.json", user / "settings.json"};
  TSY_ASSIGN_OR_RETURN(auto storage, store::read_state_file(user / "globalStorage" / "storage.json"));
  // No storage file means no further profiles. One that cannot be read or parsed fails the lookup
  // instead of passing for an empty list.
  if (!storage.has_value()) return paths;
  TSY_ASSIGN_OR_RETURN(auto value, jsonc_to_value(*storage));
  const json *listed = base::json_member(value, "userDataProfiles");
  if (!listed || !listed->is_array()) return paths;
  std::size_t examined = 0;
  for (const json &profile : *listed) {
    // Counts each listed profile, including those skipped below, so a long list of unusable
    // entries also stops at the limit.
    if (examined++ >= kConfigDirScanLimit) break;
    const json *location = base::json_member(profile, "location");
    std::string text;
    if (location && location->is_string()) {
      text = location->get<std::string>();
    } else if (const json *fs_path = base::json_member(location, "fsPath"); fs_path && fs_path->is_string()) {
      text = fs_path->get<std::string>();
    }
    if (text.empty()) continue;
    // A plain name is taken below the profiles directory, while an absolute path is used as it
    // stands.
    const fs::path directory = text.front() == '/' ? fs::path(text) : profiles / text;
    auto normal = base::normalize_absolute_path(directory.string());
    // Accepts direct children of the profiles directory only: "a1" passes, "a/b" has the parent
    // profiles/a, and "../x" normalises to a place outside. A folder that no longer exists is
    // skipped too.
    if (!normal || normal->parent_path() != profiles || !is_directory_entry(*normal)) continue;
    const json *flags = base::json_member(profile, "useDefaultFlags");
    const json *models_default = base::json_member(flags, "languageModels");
    const json *settings_default = base::json_member(flags, "settings");
    // A profile that shares the default's language models has no file of its own to change. A
    // missing flag or a value that is not boolean true counts as not shared.
    if (!(models_default && models_default->is_boolean() && models_default->get<bool>())) {
      paths.push_back(*normal / "chatLanguageModels.json");
    }
    if (!(settings_default && settings_default->is_boolean() && settings_default->get<bool>())) {
      paths.push_back(*normal / "settings.json");
    }
  }
  return paths;
}

fs::path opencode_dir(const ClientWiringState &state) {
  const fs::path home = client_home_dir(state);
  // The order is isolation, then OPENCODE_CONFIG_DIR as the directory itself, then XDG_CONFIG_HOME
  // with "opencode" appended, then the home default. Empty variables are passed over.
  if (state.isolation_root) return home / ".config" / "opencode";
  if (auto dir = state.env.get("OPENCODE_CONFIG_DIR"); dir && !dir->empty()) return fs::path(*dir);
  if (auto xdg = state.env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "opencode";
  return home / ".config" / "opencode";
}

fs::path qwen_dir(const ClientWiringState &state) {
  const fs::path fallback = client_home_dir(state) / ".qwen";
  if (state.isolation_root) return fallback;
  auto value = state.env.get("QWEN_HOME");
  if (!value || value->empty()) return fallback;
  auto normal = absolute_normalised(state, expand_home_prefix(state, *value));
  // A relative QWEN_HOME that cannot be made absolute falls back to the home default, whereas
  // workbuddy_dir reports a failure in that case.
  return normal ? *normal : fallback;
}

fs::path mimocode_dir(const ClientWiringState &state) {
  const fs::path home = client_home_dir(state);
  // The presence of MIMOCODE_HOME selects this layout, which ends in "config"; the XDG layout ends
  // in "mimocode".
  if (!state.isolation_root && state.env.get("MIMOCODE_HOME")) {
    return env_dir_or_default(state, "MIMOCODE_HOME", home / ".mimocode") / "config";
  }
  return env_dir_or_default(state, "XDG_CONFIG_HOME", home / ".config") / "mimocode";
}

Result<fs::path> workbuddy_dir(const ClientWiringState &state) {
  const fs::path fallback = client_home_dir(state) / ".workbuddy";
  if (state.isolation_root) return fallback;
  // The first variable with a non-blank value decides. A blank one is passed over, but invalid
  // UTF-8 or an unresolvable path fails at once without trying the next variable.
  for (std::string_view variable : {"WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
    auto value = state.env.get(variable);
    if (!value) continue;
    if (!base::is_valid_utf8(*value)) return fail(kWorkbuddyPathNotUtf8);
    const std::string trimmed(base::trim_white_space(*value));
    if (trimmed.empty()) continue;
    // Checked before normalising so that a missing current directory gets its own message instead
    // of the general one below.
    if (trimmed.front() != '/' && (state.current_dir.empty() || !state.current_dir.is_absolute())) {
      return fail(kWorkbuddyNoCurrentDir);
    }
    auto normal = absolute_normalised(state, trimmed);
    if (!normal) return fail(kWorkbuddyPathUnresolved);
    return *normal;
  }
  return fallback;
}

Paths crush_paths(const ClientWiringState &state) {
  const fs::path home = client_home_dir(state);
  const fs::path config = env_dir_or_default(state, "XDG_CONFIG_HOME", home / ".config") / "crush";
  const fs::path data = env_dir_or_default(state, "XDG_DATA_HOME", home / ".local" / "share") / "crush";
  // The CRUSH_ variables name the directory that holds crush.json, while the XDG ones name its
  // parent: /x from XDG_CONFIG_HOME gives /x/crush/crush.json.
  return {env_dir_or_default(state, "CRUSH_GLOBAL_CONFIG", config) / "crush.json",
          env_dir_or_default(state, "CRUSH_GLOBAL_DATA", data) / "crush.json"};
}

void add_once(Paths &paths, const fs::path &path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

}  // namespace

bool config_entry_exists(const fs::path &path) {
  struct stat st {};
  // The link itself is examined, so a dangling link counts as existing. Any lstat failure counts
  // as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path vscode_client_user_dir(const ClientWiringState &state) {
  // Isolated runs never read the environment's XDG locations.
  const platform::Environment none;
  return platform::vscode_user_dir(state.isolation_root ? none : state.env, client_home_dir(state));
}

Result<Paths> client_config_paths(const ClientWiringState &state, std::string_view id) {
  const fs::path home = client_home_dir(state);
  if (id == "kimi-code") {
    const fs::path code_home = env_dir_or_default(state, "KIMI_CODE_HOME", home / ".kimi-code");
    // An existing KIMI_CODE_HOME directory wins over an existing share directory; when neither
    // exists, the first is the place for a new file.
    if (is_directory_entry(code_home)) return Paths{code_home / "config.toml"};
    const fs::path share = env_dir_or_default(state, "KIMI_SHARE_DIR", home / ".kimi");
    if (is_directory_entry(share)) return Paths{share / "config.toml"};
    return Paths{code_home / "config.toml"};
  }
  if (id == "grok-build") return Paths{env_dir_or_default(state, "GROK_HOME", home / ".grok") / "config.toml"};
  if (id == "deepseek-harness") return harness_paths(state);
  if (id == "cline") {
    const fs::path c = env_dir_or_default(state, "CLINE_DIR", home / ".cline");
    const fs::path d = env_dir_or_default(state, "CLINE_DATA_DIR", c / "data");
    // cline_writes fills these four by position, so this order must not change on its own.
    return Paths{d / "settings" / "providers.json", d / "settings" / "models.json", d / "globalState.json",
                 d / "secrets.json"};
  }
  if (id == "vscode") return vscode_paths(state);
  if (id == "opencode") return Paths{json_file_or_jsonc(opencode_dir(state), "opencode")};
  if (id == "gemini-cli") return Paths{home / ".gemini" / "settings.json", home / ".gemini" / ".env"};
  if (id == "qwen-code") return Paths{qwen_dir(state) / "settings.json"};
  if (id == "pi") {
    const fs::path dir = env_dir_or_default(state, "PI_CODING_AGENT_DIR", home / ".pi" / "agent");
    return Paths{dir / "models.json", dir / "settings.json"};
  }
  if (id == "mimo-code") return Paths{json_file_or_jsonc(mimocode_dir(state), "mimocode")};
  if (id == "qoder") return Paths{env_dir_or_default(state, "QODER_CONFIG_DIR", home / ".qoder") / "settings.json"};
  if (id == "droid") {
    // The override replaces the home directory, so ".factory" is appended in both cases.
    return Paths{env_dir_or_default(state, "FACTORY_HOME_OVERRIDE", home) / ".factory" / "settings.json"};
  }
  if (id == "codebuddy-code") {
    const fs::path dir = env_dir_or_default(state, "CODEBUDDY_CONFIG_DIR", home / ".codebuddy");
    return Paths{dir / "models.json", dir / "settings.json"};
  }
  if (id == "workbuddy") {
    TSY_ASSIGN_OR_RETURN(auto dir, workbuddy_dir(state));
    return Paths{dir / "models.json", dir / "settings.json"};
  }
  if (id == "crush") return crush_paths(state);
  // An unknown id is not an error here; apply_adapter_client_models turns an empty list into a
  // failure.
  return Paths{};
}

Result<Paths> client_config_paths_for_restore(const ClientWiringState &state, std::string_view id) {
  auto listed = client_config_paths(state, id);
  // A failed lookup, such as an unreadable VS Code storage file, also fails the restore list.
  if (!listed.ok()) return listed;
  Paths paths = std::move(*listed);
  const fs::path home = client_home_dir(state);
  if (id == "vscode") {
    // Takes each profile entry found on disk without consulting storage.json or its sharing flags,
    // so a profile that was unregistered or switched to shared settings after a takeover is still
    // covered.
    for (const fs::path &profile : first_entries(vscode_client_user_dir(state) / "profiles", kConfigDirScanLimit)) {
      add_once(paths, profile / "chatLanguageModels.json");
      add_once(paths, profile / "settings.json");
    }
  }
  // The file a takeover wrote may be the one of the two names that the user has since
  // deleted, which makes the other the current one.
  if (id == "opencode") {
    for (const char *name : {"opencode.jsonc", "opencode.json"}) add_once(paths, opencode_dir(state) / name);
  }
  if (id == "mimo-code") {
    for (const char *name : {"mimocode.jsonc", "mimocode.json"}) add_once(paths, mimocode_dir(state) / name);
  }
  // The current path may come from QWEN_HOME, so the home default is added for a takeover made
  // before that variable was set.
  if (!state.isolation_root && id == "qwen-code") add_once(paths, home / ".qwen" / "settings.json");
  if (!state.isolation_root && id == "workbuddy") {
    add_once(paths, env_dir_or_default(state, "WORKBUDDY_CONFIG_DIR", home / ".workbuddy") / "models.json");
  }
  return paths;
}

}  // namespace tessary::clients
