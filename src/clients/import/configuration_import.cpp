#include "clients/import/configuration_import.hpp"

#include <algorithm>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_routes.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"
#include "clients/codex/codex_config.hpp"
#include "platform/paths.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

bool is_known_source(std::string_view id) {
  static const std::vector<std::string_view> ids = {"vudozi", "vudozi-accounts", "codex-auth", "cc-switch",
                                                    "claude", "codex",           "tessary",    "auto"};
  return std::find(ids.begin(), ids.end(), id) != ids.end() || is_configurable_client(id);
}

std::string source_name(std::string_view id) {
  if (id == "cc-switch") return "CC Switch";
  if (id == "vudozi" || id == "vudozi-accounts") return "Vudozi";
  if (id == "tessary") return kOlderTessarySource;
  if (id == "codex-auth") return "ChatGPT / Codex";
  static const std::vector<std::pair<std::string_view, const char *>> clients = {
      {"opencode", "OpenCode"},   {"mimo-code", "MiMo Code"}, {"pi", "Pi"},
      {"crush", "Crush"},         {"droid", "Droid"},         {"codebuddy-code", "CodeBuddy Code"},
      {"workbuddy", "WorkBuddy"}, {"qwen-code", "Qwen Code"}, {"gemini-cli", "Gemini CLI"}};
  for (const auto &[client, name] : clients)
    if (client == id) return name;
  if (id == "claude" || id == "codex") return client_display_label(id);
  return kClientConfigurationSource;
}

// What an `auto` source holds, judged by its extension and then its content.
Result<std::string> identify_auto_source(const fs::path &path) {
  const std::string ext = path.extension().string();
  if (ext == ".db" || ext == ".sqlite" || ext == ".sqlite3") return std::string("cc-switch");
  if (ext == ".toml") return std::string("codex");
  if (ext == ".json" || ext == ".jsonc") {
    TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
    if (value.is_array() && !value.empty() &&
        std::all_of(value.begin(), value.end(), [](const json &e) { return base::json_member(e, "agent"); }))
      return std::string("vudozi-accounts");
    if (value.is_object()) {
      if (base::json_member(value, "tokens")) return std::string("codex-auth");
      const json *providers = base::json_member(value, "providers");
      if (providers && providers->is_array()) return std::string("vudozi");
      if (base::json_member(value, "connections") || providers) return std::string("tessary");
    }
  }
  return fail(kImportFormatUnrecognised);
}

Result<std::vector<ImportItem>> read_source(const std::string &id, const fs::path &path,
                                            const ImportLoginChecks &logins) {
  if (id == "cc-switch") return read_cc_switch_source(path);
  if (id == "vudozi") return read_vudozi_providers(path);
  if (id == "vudozi-accounts") return read_vudozi_logins(path, logins);
  if (id == "tessary") return read_older_settings(path);
  if (id == "codex-auth") return read_codex_auth(path, logins);
  return read_client_config_source(id, path);
}

// CC Switch's configuration folder: the one app_paths.json names, else the default.
// Isolated runs read no location variable.
platform::Environment location_env(const ClientWiringState &state) {
  return state.isolated() ? platform::Environment{} : state.env;
}

fs::path cc_switch_source(const ClientWiringState &state) {
  const fs::path home = client_home_dir(state);
  fs::path dir = platform::cc_switch_default_dir(home);
  auto paths = read_client_json_file(platform::cc_switch_app_paths_file(location_env(state), home));
  if (paths.ok()) {
    std::string override_dir(base::json_text_member(*paths, "app_config_dir_override"));
    if (override_dir.starts_with("~/") || override_dir.starts_with("~\\"))
      override_dir = (home / override_dir.substr(2)).string();
    if (!override_dir.empty() && fs::path(override_dir).is_absolute()) dir = override_dir;
  }
  std::error_code ec;
  if (fs::exists(dir / "cc-switch.db", ec)) return dir / "cc-switch.db";
  return dir / "config.json";
}

Status check_isolated(const ClientWiringState &state, const std::string &id, const fs::path &path) {
  if (!state.isolation_root || client_config_has_path_prefix(path, *state.isolation_root)) return {};
  if (id == "codex-auth") return fail(kIsolatedAuthFilesOnly);
  if (id == "vudozi-accounts") return fail(kIsolatedNoOutsideAccountFiles);
  return fail(kIsolatedSourceFilesOnly);
}

void mark_duplicates(std::vector<ImportSource> &sources, const ClientWiringState &state,
                     const std::set<std::string> &registered) {
  std::vector<const ImportItem *> seen;
  for (ImportSource &source : sources) {
    for (ImportItem &item : source.items) {
      if (item.status != "new" && item.status != "paused" && item.status != "needs-login") continue;
      if (!item.account_kind.empty()) {
        if (registered.contains(item.key)) {
          item.status = "existing";
          item.reason = "已在 Tessary 中复用此登录";
        }
        continue;
      }
      const bool earlier = std::any_of(
          seen.begin(), seen.end(), [&](const ImportItem *other) { return is_duplicate_import_entry(item, *other); });
      if (earlier) {
        item.status = "duplicate";
        item.reason = "";
        continue;
      }
      seen.push_back(&item);
      for (const store::Provider &connection : state.settings.connections) {
        ImportItem existing;
        existing.adapter = connection.adapter;
        existing.base_url = connection.base_url;
        existing.key = connection.bearer_token;
        if (is_duplicate_import_entry(item, existing)) {
          item.status = "existing";
          item.reason = "已在 Tessary 中";
          break;
        }
      }
    }
  }
}

}  // namespace

json ImportPreview::to_json() const {
  json list = json::array();
  for (const ImportSource &s : sources) {
    json items = json::array();
    for (const ImportItem &item : s.items) items.push_back(item.to_json());
    list.push_back({{"source", s.source},
                    {"name", s.name},
                    {"path", s.path.string()},
                    {"found", s.found},
                    {"error", s.error ? json(*s.error) : json()},
                    {"items", std::move(items)}});
  }
  return {{"targetDigest", target_digest}, {"sources", std::move(list)}};
}

std::vector<std::pair<std::string, fs::path>> default_import_sources(const ClientWiringState &state) {
  const fs::path home = client_home_dir(state);
  const fs::path vudozi = platform::vudozi_config_dir(location_env(state), home);
  std::vector<std::pair<std::string, fs::path>> out = {
      {"cc-switch", cc_switch_source(state)},
      {"vudozi", vudozi / "providers.json"},
      {"vudozi-accounts", vudozi / "logins.json"},
      {"tessary", state.data_dir / "settings-before-native-migration.json"},
      {"codex-auth", state.codex_home / "auth.json"},
      {"claude", state.claude_dir / "settings.json"},
      {"codex", codex_config_path(state.codex_home)},
  };
  for (const char *client :
       {"opencode", "mimo-code", "pi", "crush", "droid", "codebuddy-code", "workbuddy", "qwen-code", "gemini-cli"}) {
    auto paths = client_config_paths(state, client);
    if (!paths.ok() || paths->empty()) continue;
    fs::path chosen = paths->front();
    // OpenCode reads opencode.jsonc before opencode.json.
    for (const fs::path &p : *paths)
      if (p.extension() == ".jsonc" && config_entry_exists(p)) chosen = p;
    out.emplace_back(client, chosen);
  }
  return out;
}

Result<ImportPreview> preview_configuration_import(const ClientWiringState &state, const json &arguments,
                                                   const ImportLoginChecks &logins) {
  TSY_ASSIGN_OR_RETURN(auto settings_text, read_settings_checked(state));
  ImportPreview preview;
  preview.target_digest = base::sha256_hex(settings_text);
  std::set<std::string> registered;
  if (logins.registered_logins) {
    TSY_ASSIGN_OR_RETURN(auto snapshot, logins.registered_logins());
    registered = std::move(snapshot);
  }

  std::vector<std::pair<std::string, fs::path>> requested;
  const json *sources = base::json_member(arguments, "sources");
  if (sources != nullptr && !sources->is_null()) {
    if (!sources->is_array() || sources->size() > kImportSourceLimit) return fail(kImportSourceInvalid);
    for (const json &spec : *sources) {
      const std::string id(base::json_text_member(spec, "source"));
      const fs::path path(std::string(base::json_text_member(spec, "path")));
      if (!is_known_source(id) || path.empty() || !path.is_absolute()) return fail(kImportSourceInvalid);
      TSY_TRY(check_isolated(state, id, path));
      requested.emplace_back(id, path);
    }
  } else {
    requested = default_import_sources(state);
  }
  const bool defaults = sources == nullptr || sources->is_null();

  for (auto &[requested_id, path] : requested) {
    std::string id = requested_id;
    ImportSource source;
    source.path = path;
    std::error_code ec;
    source.found = fs::exists(path, ec);
    if (defaults) {
      // A default place can lead outside an isolated root (a moved CC Switch folder).
      auto inside = check_isolated(state, id, path);
      if (!inside.ok()) source.error = inside.error();
    }
    if (!source.error && id == "auto") {
      auto identified = identify_auto_source(path);
      if (!identified.ok())
        source.error = identified.error();
      else
        id = *identified;
    }
    source.source = id;
    source.name = source_name(id);
    if (!source.error && source.found) {
      auto items = read_source(id, path, logins);
      if (!items.ok())
        source.error = items.error();
      else
        source.items = std::move(*items);
    }
    preview.sources.push_back(std::move(source));
  }
  mark_duplicates(preview.sources, state, registered);
  return preview;
}

}  // namespace tessary::clients
