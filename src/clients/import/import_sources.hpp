#pragma once
// Readers of the files other tools keep connections and logins in, for the import
// preview: CC Switch (its SQLite database, opened read-only, or its older config.json),
// Vudozi (providers.json, logins.json), this application's settings from before the
// native migration, Codex's auth.json and the coding clients' own configuration files.
// Nothing here ever writes to a source. Each reader answers the source's items or the
// message that becomes the source's error.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/import/import_entries.hpp"
#include "store/outside_files.hpp"

namespace tessary::clients {

using store::kImportJsonLimit;
inline constexpr std::uintmax_t kCcSwitchDatabaseLimit = 128u << 20;
inline constexpr std::size_t kImportKeysPerProvider = 100;

// A login found in a source, as the accounts layer identified it.
struct ImportedLogin {
  std::string account_kind;
  std::string login_id;  // compared with the registered logins
  std::string name;
  nlohmann::json registration;
};

// What the preview needs from the accounts layer, handed down by the caller.
struct ImportLoginChecks {
  // The accounts snapshot: ids of the logins already registered.
  std::function<Result<std::set<std::string>>()> registered_logins;
  // A login's identity and the registration that would reuse it: `source` is the file
  // it was found in, `agent` "codex" or "chatgpt-api" for an entry of an agent list
  // (`entry`, whose `auth` is `login`), or "codex-auth" for Codex's auth.json, which is
  // itself the login (`entry` empty); a refusal's message.
  std::function<Result<ImportedLogin>(const std::filesystem::path &source, std::string_view agent,
                                      const nlohmann::json &entry, const nlohmann::json &login)>
      imported_identity;
  // Whether the login can be used as it is; the message when its session must be renewed.
  std::function<Status(const ImportedLogin &login)> check_imported_login;
};

// The readers of outside files live with the store, where the accounts reach them too.
using store::client_config_has_path_prefix;
using store::read_client_json_file;
using store::read_import_file;
// Appends one entry of a JSON client list (OpenCode or Pi form).
Status import_json_settings_entries(std::vector<ImportItem> &items, std::string_view source, std::string name,
                                    const nlohmann::json &value);

Result<std::vector<ImportItem>> read_cc_switch_source(const std::filesystem::path &path);
Result<std::vector<ImportItem>> read_vudozi_providers(const std::filesystem::path &path);
Result<std::vector<ImportItem>> read_vudozi_logins(const std::filesystem::path &path, const ImportLoginChecks &checks);
Result<std::vector<ImportItem>> read_older_settings(const std::filesystem::path &path);
Result<std::vector<ImportItem>> read_codex_auth(const std::filesystem::path &path, const ImportLoginChecks &checks);
// A coding client's configuration file (`client` is its id).
Result<std::vector<ImportItem>> read_client_config_source(std::string_view client, const std::filesystem::path &path);

}  // namespace tessary::clients
