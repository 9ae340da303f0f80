/*
 * Turns requests about coding clients and importable configurations into JSON answers, and applies
 * a chosen import to the settings. Detection builds a fresh search context for each call and runs
 * it over the entries of the embedded catalog. An import starts with the same scan as the preview,
 * matches the caller's digest and fingerprints against it, and collects its changes in a copy of
 * the settings. That copy replaces the live settings only at the commit near the end, after a
 * second check of the file on disk and a backup, so an earlier error return drops the copy and
 * leaves the state's settings untouched.
 */
#include "core/detection_methods.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "catalog/embedded_data.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_installation_choice.hpp"
#include "clients/client_model_support.hpp"
#include "clients/client_search.hpp"
#include "clients/import/configuration_import.hpp"
#include "clients/import/import_entries.hpp"
#include "core/client_route_methods.hpp"
#include "core/connection_methods.hpp"
#include "gateway/forward_upstream.hpp"
#include "platform/environment.hpp"
#include "platform/process_args.hpp"
#include "store/backups.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kTestHomeVariable = "TSY_CLIENT_INSTALLATIONS_TEST_HOME";
// An upper bound that is itself allowed: read_import_choice accepts 1000 fingerprints and refuses
// 1001. Repeats count, because they are dropped only later, in import_configurations.
constexpr std::size_t kFingerprintLimit = 1000;
constexpr std::size_t kClientChoiceLimit = 100;

// Holds the catalog both ways because its users differ: choosing an installation takes the raw
// text, while detection and the import look through the parsed entries.
struct ClientCatalog {
  std::string text;
  json entries;
};

// Text that does not parse is an error, but valid JSON that is not an array is replaced by an
// empty array, so callers can loop over `entries` without checking its type; detection then
// answers an empty client list.
Result<ClientCatalog> load_catalog() {
  TSY_ASSIGN_OR_RETURN(auto text, catalog::load_client_catalog());
  auto entries = base::parse_json(text);
  if (!entries.ok()) return std::move(entries).take_error();
  if (!entries->is_array()) *entries = json::array();
  return ClientCatalog{std::string(text), std::move(*entries)};
}

// The search with the remembered installation folders as the settings hold them now.
clients::ClientSearchContext detection_context(const Dadod &state) {
  clients::ClientSearchContext search = client_wiring_state(state).search;
  // Read from the settings on each call, so a folder remembered since the last search takes part
  // in the next one.
  search.installation_locations =
      clients::read_client_installation_locations(state.settings.settings, isolation_root(state));
  return search;
}

// Looks the folder up under the canonical client name rather than the id as given. Answers JSON
// null both when the settings have no such section and when the section has no entry for the
// client.
json installation_location(const store::Settings &settings, std::string_view id) {
  auto section = settings.extras.find("clientInstallationLocations");
  if (section == settings.extras.end()) return nullptr;
  const json *location = base::json_member(section->second, clients::canonical_client_name(id));
  return location != nullptr ? *location : json(nullptr);
}

// Prefers the subscription store's own clock when one is set, so that logins found by a scan are
// judged by the same time as the store uses; otherwise takes the system clock in whole seconds.
std::uint64_t now_seconds(const Dadod &state) {
  if (state.subscriptions && state.subscriptions->now_seconds) return state.subscriptions->now_seconds();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// What the scan asks of the accounts layer about the logins it finds in other tools:
// which are registered already, the registration that would reuse each, and whether the
// login can be used as it is.
clients::ImportLoginChecks login_checks(const Dadod &state) {
  clients::ImportLoginChecks checks;
  // Copied by value, like the isolation root and the time below, so that the callbacks hold no
  // reference to the state and can outlive this call.
  const fs::path root = state.data_root;
  checks.registered_logins = [root]() -> Result<std::set<std::string>> {
    std::set<std::string> ids;
    // Records that do not read are refused by the import itself, with its own message.
    auto registered = accounts::imported_accounts(root);
    if (registered.ok())
      for (const accounts::imported_subscriptions::Registration &r : *registered) ids.insert(r.id);
    return ids;
  };
  checks.imported_identity = [](const fs::path &source, std::string_view agent, const json &entry,
                                const json &login) -> Result<clients::ImportedLogin> {
    // Codex's auth.json is an official login that is the whole file.
    const bool auth_file = agent == "codex-auth";
    // A "codex-auth" login is identified as agent "codex" with a null entry, since there is no
    // configuration entry around it; other agents pass their own name and entry.
    TSY_ASSIGN_OR_RETURN(auto registration,
                         accounts::imported_identity(source.string(), auth_file ? "codex" : std::string(agent),
                                                     auth_file ? json(nullptr) : entry, login));
    // Has to come before the serialization below: the serialized text is what check_imported_login
    // and the import read back, so an agent changed later would be lost.
    if (auth_file) registration.agent = "auth-file";
    return clients::ImportedLogin{accounts::account_provider_kind(registration.id), registration.id, registration.label,
                                  accounts::serialize_registration(registration)};
  };
  const std::optional<fs::path> isolated = isolation_root(state);
  // Taken once, so the logins of one scan are all judged at the same moment even if the scan takes
  // a while.
  const std::uint64_t now = now_seconds(state);
  checks.check_imported_login = [isolated, now](const clients::ImportedLogin &login) -> Status {
    // The login carries its registration as serialized text, so it is parsed back first; text that
    // yields no registration makes the item not importable.
    const auto registration = accounts::read_registration(login.registration);
    if (!registration) return fail(kItemNotImportable);
    TSY_TRY(accounts::check_imported_login(*registration, isolated, now));
    return ok_status();
  };
  return checks;
}

// Shared by the preview and the import, so that both compute the target digest and the
// fingerprints in the same way. The import depends on this when it compares its own scan with what
// the caller saw earlier.
Result<clients::ImportPreview> scan_sources(Dadod &state, const json &params) {
  return clients::preview_configuration_import(client_wiring_state(state), params, login_checks(state));
}

// A missing or null value counts as an empty list, which makes the parameter optional. Anything
// else must be an array of strings: ["a", 3] fails as a whole with the caller's message, and no
// partial list is answered.
Result<std::vector<std::string>> text_list(const json *value, const char *invalid) {
  std::vector<std::string> texts;
  if (value == nullptr || value->is_null()) return texts;
  if (!value->is_array()) return fail(invalid);
  for (const json &element : *value) {
    if (!element.is_string()) return fail(invalid);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// ---- import -----------------------------------------------------------------------------

std::string unique_text(const std::string &base, const std::function<bool(const std::string &)> &taken) {
  if (!taken(base)) return base;
  // Counting starts at 2 because the plain text stands for the first: with "Work" and "Work-2"
  // taken, the answer is "Work-3".
  for (int counter = 2;; ++counter) {
    std::string candidate = base + "-" + std::to_string(counter);
    if (!taken(candidate)) return candidate;
  }
}

// The connection an import item creates, with its own id and a display name no other
// connection has.
Result<store::Provider> imported_connection(const store::Settings &settings, const json &item_provider) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_provider(item_provider));
  store::Provider connection = std::move(read);
  // Filled in before the digest is taken, so a connection that leaves the format out and one that
  // spells out the adapter's name as its format get the same digest, other fields being equal.
  if (connection.codex_api_format.empty()) connection.codex_api_format = connection.adapter;
  if (!connection.claude_models.is_object())
    connection.claude_models = {{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}};
  // Covers the connection as read plus the defaults above, before its id and display name are
  // replaced. The same item therefore leads to the same base id in each import.
  const std::string digest = base::sha256_hex(base::wire_json(store::write_provider(connection)));
  // Uses the first 16 hex digits of the digest. If that id is taken, the next candidate ends in
  // "-2". `settings` is the copy being built, so connections added earlier in the same import
  // count as taken too.
  connection.id = unique_text("import-" + digest.substr(0, 16),
                              [&](const std::string &id) { return store::find_connection(settings, id) != nullptr; });
  connection.codex_provider_id = connection.id;
  connection.display_name = unique_text(connection.display_name, [&](const std::string &name) {
    return std::any_of(settings.connections.begin(), settings.connections.end(),
                       [&](const store::Provider &other) { return other.display_name == name; });
  });
  return connection;
}

// Compares by adapter, base URL and key alone, copied into a bare item for the scan's own
// duplicate rule; names and models play no part. Because the import passes the copy it is filling,
// the second of two matching items is also caught.
bool duplicates_existing(const store::Settings &settings, const clients::ImportItem &item) {
  return std::any_of(settings.connections.begin(), settings.connections.end(), [&](const store::Provider &c) {
    clients::ImportItem existing;
    existing.adapter = c.adapter;
    existing.base_url = c.base_url;
    existing.key = c.bearer_token;
    return clients::is_duplicate_import_entry(item, existing);
  });
}

using accounts::imported_subscriptions::Registration;

// Adds to `next` the registrations not yet there, each taken off the list of removed
// accounts and given its connection; answers the ids added.
Result<json> register_imported_accounts(const Dadod &state, store::Settings &next,
                                        const std::vector<Registration> &registrations) {
  json added = json::array();
  if (registrations.empty()) return added;
  json &registered = next.extras["importedSubscriptionAccounts"];
  // A section that was absent has just been created as null by the lookup and becomes an empty
  // array here. Any other type is refused below rather than overwritten, which would lose the
  // stored records.
  if (registered.is_null()) registered = json::array();
  if (!registered.is_array()) return fail(kImportedAccountsUnreadable);
  if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
  for (const Registration &registration : registrations) {
    // Also sees the entries appended by earlier rounds of this loop, so two registrations with one
    // id are added once.
    const bool known = std::any_of(registered.begin(), registered.end(), [&](const json &entry) {
      return base::json_member_or_null(entry, "id") == registration.id;
    });
    if (known) continue;
    // Resolved before the record is appended, so a registration whose connection cannot be made
    // ends the import without a record of its own. Earlier rounds have changed only `next`, which
    // the caller then discards.
    TSY_ASSIGN_OR_RETURN(auto connection, accounts::imported_provider(*state.subscriptions, registration));
    registered.push_back(accounts::serialize_registration(registration));
    // An account imported again must leave the removed list, or it would stand as registered and
    // removed at once. Every entry with its id is erased, not just the first.
    if (auto removed = next.extras.find("removedSubscriptionAccounts");
        removed != next.extras.end() && removed->second.is_array()) {
      json &list = removed->second;
      for (auto it = list.begin(); it != list.end();) {
        if (base::json_member_or_null(*it, "id") == registration.id)
          it = list.erase(it);
        else
          ++it;
      }
    }
    added.push_back(registration.id);
    // A connection already stored under this id is kept as it is, with whatever was changed in it;
    // the account still counts as added.
    if (store::find_connection(next, connection.id) == nullptr) next.connections.push_back(std::move(connection));
  }
  return added;
}

struct ImportChoice {
  std::vector<std::string> fingerprints;
  std::vector<std::string> clients;
};

// `fingerprints` must be present as an array, even an empty one, while `clients` may be left out.
// An empty fingerprint list with one client is a valid choice; both lists empty is refused.
Result<ImportChoice> read_import_choice(const json &params) {
  ImportChoice choice;
  const json *fingerprints = base::json_member(params, "fingerprints");
  if (fingerprints == nullptr || !fingerprints->is_array()) return fail(kInvalidImportChoice);
  TSY_ASSIGN_OR_RETURN(auto prints, text_list(fingerprints, kInvalidImportChoice));
  TSY_ASSIGN_OR_RETURN(auto chosen, text_list(base::json_member(params, "clients"), kInvalidClientChoice));
  choice.fingerprints = std::move(prints);
  choice.clients = std::move(chosen);
  const bool some = !choice.fingerprints.empty() || !choice.clients.empty();
  if (!some || choice.fingerprints.size() > kFingerprintLimit || choice.clients.size() > kClientChoiceLimit)
    return fail(kChooseSomethingToImport);
  return choice;
}

// The clients to add for model management, checked against the catalog and the
// installation as found now.
Result<std::vector<std::string>> clients_to_add(const Dadod &state, const std::vector<std::string> &chosen,
                                                std::vector<std::string> &list) {
  // `list` comes in as the current model clients and is extended in place, while the answer holds
  // just the new ones. A single client that fails a check refuses the whole import, which is
  // possible because the caller has not written anything yet.
  TSY_ASSIGN_OR_RETURN(auto catalog, load_catalog());
  const clients::ClientSearchContext search = detection_context(state);
  std::vector<std::string> added;
  for (const std::string &id : chosen) {
    const json *entry = client_catalog_entry(catalog.entries, id);
    if (entry == nullptr) return fail(kUnknownClientNothingWritten);
    const std::string client = clients::canonical_client_name(id);
    // Comes before the capability and installation checks, so choosing a client that is already
    // managed does not fail even if its installation has since gone. It also drops a client named
    // twice in the choice.
    if (std::find(list.begin(), list.end(), client) != list.end()) continue;
    if (base::json_member_or_null(*entry, "modelManagement") != true) return fail(kNoModelManagementNothingWritten);
    if (!clients::detect_client_installation(search, client)) return fail(kInstallationChanged);
    if (!clients::client_supports_model_config(search, client)) return fail(kClientVersionNothingWritten);
    list.push_back(client);
    added.push_back(client);
  }
  return added;
}

}  // namespace

std::optional<fs::path> client_installations_test_home(const Dadod &state) {
  if (!state.isolated || !(state.rpc || platform::process_has_argument("--smoke"))) return std::nullopt;
  const std::optional<std::string> value = platform::Environment::current().absolute_path(kTestHomeVariable);
  if (!value) return std::nullopt;
  std::error_code ec;
  // Resolves symbolic links and fails for a path that does not exist. Both sides are resolved
  // before the comparison, so a link inside the root that leads outside it is judged by its target
  // and refused.
  const fs::path home = fs::canonical(*value, ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(state.data_root, ec);
  if (ec || !base::path_is_at_or_under(home, root)) return std::nullopt;
  return home;
}

Result<json> detect_client_installations(Dadod &state) {
  TSY_ASSIGN_OR_RETURN(auto catalog, load_catalog());
  const clients::ClientSearchContext search = detection_context(state);
  json list = json::array();
  for (const json &entry : catalog.entries) {
    const std::string id(base::json_text_member(entry, "id"));
    json client = json::object();
    client["id"] = id;
    client["installed"] = clients::detect_client_installation(search, id);
    // Both must hold: the catalog entry says true, and the installation found supports it. A
    // missing member or a value such as "yes" counts as false.
    client["modelManagement"] = base::json_member_or_null(entry, "modelManagement") == true &&
                                clients::client_supports_model_config(search, id);
    client["installationLocation"] = installation_location(state.settings.settings, id);
    list.push_back(std::move(client));
  }
  return json{{"available", true}, {"clients", std::move(list)}};
}

Result<json> inspect_client_installation(Dadod &state, const json &params) {
  TSY_ASSIGN_OR_RETURN(auto catalog, load_catalog());
  TSY_ASSIGN_OR_RETURN(auto chosen, clients::select_client_installation(catalog.text, isolation_root(state),
                                                                        base::json_text_member(params, "client"),
                                                                        base::json_text_member(params, "location")));
  // The two flags are constants because this line is reached only once a folder has been selected;
  // a failed selection has already returned its error.
  return json{{"location", chosen.string()}, {"installed", true}, {"modelManagement", true}};
}

Result<json> preview_configuration_import(Dadod &state, const json &params) {
  TSY_ASSIGN_OR_RETURN(auto preview, scan_sources(state, params));
  return preview.to_json();
}

Result<json> import_configurations(Dadod &state, const json &params) {
  // Settings that did not load are not what the file holds, so committing a copy of them could
  // replace content the user still has.
  if (const auto &warning = state.settings.load_failure()) return fail(*warning);
  TSY_ASSIGN_OR_RETURN(auto preview, scan_sources(state, params));
  // Ties the import to the preview the caller saw: if the settings file changed in between, the
  // digests differ. A request without `targetDigest` compares as null and is refused as well.
  if (base::json_member_or_null(params, "targetDigest") != preview.target_digest) return fail(kImportTargetChanged);
  TSY_ASSIGN_OR_RETURN(auto choice, read_import_choice(params));

  std::vector<std::string> model_clients = model_clients_list(state.settings.settings);
  TSY_ASSIGN_OR_RETURN(auto added_clients, clients_to_add(state, choice.clients, model_clients));

  // Points into `preview`, which therefore has to stay alive and unchanged until the connections
  // are created. If a fingerprint occurs in several sources, emplace keeps the first item.
  std::map<std::string, const clients::ImportItem *> scanned;
  for (const clients::ImportSource &source : preview.sources)
    for (const clients::ImportItem &item : source.items) scanned.emplace(item.fingerprint, &item);
  std::vector<const clients::ImportItem *> to_create;
  std::vector<Registration> to_register;
  std::set<std::string> seen;
  for (const std::string &fingerprint : choice.fingerprints) {
    if (!seen.insert(fingerprint).second) continue;
    auto found = scanned.find(fingerprint);
    // The scan was made anew for this call, so a fingerprint it does not contain means the item
    // was changed or removed since the preview.
    if (found == scanned.end()) return fail(kImportSourceChanged);
    const clients::ImportItem &item = *found->second;
    // Passed over without an error, so a choice of everything in the preview still imports the
    // rest.
    if (item.status == "existing" || item.status == "duplicate") continue;
    // An item with a provider object becomes a connection; otherwise its registration is tried as
    // an account login. Having neither refuses the whole import.
    if (item.provider.is_object()) {
      to_create.push_back(&item);
    } else if (auto registration = accounts::read_registration(item.registration)) {
      to_register.push_back(std::move(*registration));
    } else {
      return fail(kItemNotImportable);
    }
  }

  // From here on changes go to this copy, so the error returns below leave the settings in memory
  // as they were.
  store::Settings next = state.settings.settings;
  if (!added_clients.empty()) {
    next.extras["modelClients"] = model_clients;
    next.extras["modelClientsVersion"] = kModelClientsVersion;
  }
  // Runs before the connections are created, so that those the accounts bring count in the
  // duplicate, id and name checks of the loop below.
  TSY_ASSIGN_OR_RETURN(auto added_accounts, register_imported_accounts(state, next, to_register));
  json added = json::array();
  for (const clients::ImportItem *item : to_create) {
    if (duplicates_existing(next, *item)) continue;
    TSY_ASSIGN_OR_RETURN(auto connection, imported_connection(next, item->provider));
    if (!connection.codex_model.empty()) {
      // Keyed by the id just assigned, not by any id the item came with, so it has to follow
      // imported_connection.
      json &models = next.extras["importedProviderModels"];
      if (!models.is_object()) models = json::object();
      models[connection.id] = json::array({connection.codex_model});
    }
    added.push_back(connection.display_name);
    next.connections.push_back(std::move(connection));
  }

  // The file is read once more because it may have been written while the sources were scanned. A
  // missing file is treated as empty text, both for the digest and for the backup.
  TSY_ASSIGN_OR_RETURN(auto on_disk, store::read_state_file(state.settings.settings_path()));
  if (base::sha256_hex(on_disk.value_or("")) != preview.target_digest) return fail(kSettingsChangedNotOverwritten);
  json backup_path = nullptr;
  // When every chosen item was already there, nothing is written and `backupPath` is answered as
  // null.
  if (!added.empty() || !added_accounts.empty() || !added_clients.empty()) {
    // Written before the commit, so a backup that fails ends the import while settings.json still
    // has its old content.
    TSY_ASSIGN_OR_RETURN(auto backup,
                         store::write_backup(state.data_root, "settings-import", "json", on_disk.value_or("")));
    backup_path = backup.string();
    TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  }
  json answer = json::object();
  // Built after the commit, so the connections and model clients answered are those now in the
  // state.
  answer["providers"] = providers_snapshot(state);
  answer["added"] = std::move(added);
  answer["addedAccounts"] = std::move(added_accounts);
  answer["modelClients"] = model_clients_list(state.settings.settings);
  answer["addedClients"] = added_clients;
  answer["backupPath"] = std::move(backup_path);
  return answer;
}

Result<json> configuration_removal_impact(Dadod &state, const json &params) {
  const json *providers = base::json_member(params, "providerIds");
  // `providerIds` is required as an array, though it may be empty; `accountIds` may be missing or
  // null, which text_list reads as no accounts.
  if (providers == nullptr || !providers->is_array()) return fail(kInvalidImportChoice);
  TSY_ASSIGN_OR_RETURN(auto connection_ids, text_list(providers, kInvalidImportChoice));
  TSY_ASSIGN_OR_RETURN(auto account_ids, text_list(base::json_member(params, "accountIds"), kInvalidImportChoice));
  return json(service_switching_clients(state.settings.settings, connection_ids, account_ids));
}

}  // namespace tessary::core
