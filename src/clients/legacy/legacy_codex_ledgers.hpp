#pragma once
// The ledgers an older version kept about its changes to Codex's config.toml, in the
// data directory, and the older local gateway it pointed Codex at:
//   codex-direct-restore.json       {"version": 1, "configPath", "fields": {path: {"before", "written"}}}
//   codex-direct-config-state.json  {"version": 1, "configPath", "originalExisted", "originalContent",
//                                    "writtenContent", "baselineWasManaged", "ownedFieldPaths",
//                                    "sharedProviderOriginalContent"?, "officialSelectionPromoted",
//                                    "directProviders": [{"providerId", "providerName", "baseUrl",
//                                    "bearerToken"}], "publicSourceSha256"? (once a recovery began)}
// A ledger is read, copied to legacy-recovery-<name>-<sha256 of its text>.json and
// removed only while it still holds the text read; everything else leaves it in place.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

struct ClientWiringState;

inline constexpr const char *kLegacyFieldLedger = "codex-direct-restore.json";
inline constexpr const char *kLegacyStateLedger = "codex-direct-config-state.json";
inline constexpr std::uintmax_t kLegacyLedgerLimit = 16u << 20;

struct LegacyLedger {
  std::string text;
  nlohmann::json value;
};

// The ledger, nothing when the file is missing, or why it cannot be used.
Result<std::optional<LegacyLedger>> check_legacy_codex_ledger(const ClientWiringState &pilot,
                                                              std::string_view file_name,
                                                              std::initializer_list<int> accepted_versions);
// Writes the backup copy unless one exists already (an existing copy stays unchanged).
Status backup_legacy_codex_ledger(const ClientWiringState &pilot, std::string_view file_name, std::string_view text);
// Deletes the ledger when it still holds `text`; a ledger already gone counts as done.
Status remove_legacy_codex_ledger(const ClientWiringState &pilot, std::string_view file_name, std::string_view text);

// An "http" URL on localhost, 127.0.0.1 or ::1 with a port from 45233 to 45242.
bool is_legacy_gateway_url(std::string_view text);
// For a legacy gateway address, refuses while something accepts connections on it.
Status check_legacy_gateway_stopped(std::string_view text);
// A URL with a host and without user, password, query or fragment that is not a
// legacy gateway address.
bool is_plain_non_legacy_url(std::string_view text);

// Whether `path` is a field path the older version owned: "features.<flag>" for its
// four feature flags, "model_providers.tessary.<provider key>".
bool is_legacy_owned_field_path(std::string_view path);
// Validates a recorded value (null meaning absent) for an owned path and applies it
// (with set_codex_provider_field for the provider keys).
Status check_legacy_codex_field_value(TomlDocument &document, std::string_view path, const nlohmann::json &value);
// The current value at an owned path, as JSON (null when absent).
nlohmann::json legacy_codex_field_value(const TomlDocument &document, std::string_view path);

}  // namespace tessary::clients
