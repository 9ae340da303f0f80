#pragma once
// codex-direct.json in the data directory: what the application wrote into Codex's
// config.toml for a direct service or the resume alias, and what stood there before,
// so that a later switch undoes exactly its own changes.
//
// Format (two-space JSON, keys sorted):
//   adoptedResumeOrigins  array of loopback origins the application counts as its own
//   before                whole config.toml text before the first change ("" = no file)
//   managed               whole text written last
//   providerId            the model_provider value written
//   providerIds           every provider table managed, sorted, unique (<= 128, 1..255 bytes)
//   resumeAlias           the `tessary` table is the application's resume alias
//   legacySourceSha256    (only when carried over from an older version's ledger) SHA-256
//                         of that ledger's text, linking the two during the recovery
//   publicSourceSha256    (likewise) the recovery's id, also recorded in the old ledger
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

struct ClientWiringState;

struct CodexDirectLedger {
  std::string provider_id;
  std::vector<std::string> provider_ids;
  bool resume_alias = false;
  std::vector<std::string> adopted_resume_origins;
  std::string before;
  std::string managed;
  std::optional<std::string> legacy_source_sha256;
  std::optional<std::string> public_source_sha256;
};

std::filesystem::path codex_direct_ledger_path(const std::filesystem::path &data_dir);

// Nothing when the file is missing; a read error or a text that is not a ledger is
// its message.
Result<std::optional<CodexDirectLedger>> read_codex_direct_ledger_file(const std::filesystem::path &data_dir);
Status write_codex_direct_ledger(const std::filesystem::path &data_dir, const CodexDirectLedger &ledger);

// Whether the document's `tessary` table is the one the application wrote: equal, key
// by key over the provider keys, to that table in the Codex text the running gateway
// wrote or in the ledger's `managed` text.
Result<bool> read_codex_direct_ledger(const ClientWiringState &state, const TomlDocument &document);

}  // namespace tessary::clients
