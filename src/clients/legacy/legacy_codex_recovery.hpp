#pragma once
// Undoes what an older version left in Codex's config.toml (see legacy_codex_ledgers.hpp
// for its two ledgers) before the application first changes that file: each field,
// root route and provider table goes back to what the ledgers say stood there, as far as
// the file still holds exactly what the older version wrote; the direct services move
// into codex-direct.json; the old ledgers are copied and removed. Nothing is guessed: a
// value no ledger explains stops the recovery with every file as it was.
//
// Commit order, so that a run cut short can be finished by the next one: the state
// ledger gets publicSourceSha256, its copy is written, codex-direct.json is written
// (carrying the SHA-256 of the state ledger's text and the same publicSourceSha256),
// config.toml is replaced, the state ledger is removed, the field ledger is copied and
// removed. A run that finds codex-direct.json linked to the state ledger and config.toml
// holding its `managed` text only finishes the removals.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "clients/legacy/legacy_codex_ledgers.hpp"

namespace tessary::clients {

struct LegacyDirectProvider {
  std::string provider_id;
  std::string provider_name;
  std::string base_url;
  std::string bearer_token;
};

Status recover_legacy_codex_direct(const ClientWiringState &pilot);

// The ids, in the order given, that have a table under `model_providers`.
std::vector<std::string> codex_has_provider_table(const TomlDocument &document,
                                                  const std::vector<std::string> &provider_ids);
// The one entry for `provider_id` whose base URL is plain (is_plain_non_legacy_url);
// nothing when there is none or more than one.
const LegacyDirectProvider *find_connection_by_base_url(const std::vector<LegacyDirectProvider> &providers,
                                                        std::string_view provider_id);

}  // namespace tessary::clients
