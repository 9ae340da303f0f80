/*
 * Stores and loads codex-direct.json and decides whether a document's `tessary` provider table is
 * still the application's. Reading accepts absent members but rejects the whole ledger when one
 * has the wrong type. The ownership check tries the Codex text held in the wiring state first and
 * falls back to the ledger's managed text.
 */
#include "clients/codex/codex_direct_ledger.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/codex/codex_origins.hpp"
#include "clients/codex/codex_toml.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// An absent list is success and leaves `out` alone; false means a wrong type. Entries ahead of a
// bad one are already in `out` by then, which is harmless because the caller drops the whole
// ledger.
bool read_strings(const json &ledger, const char *name, std::vector<std::string> &out) {
  const json *list = base::json_member(ledger, name);
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const json &entry : *list) {
    if (!entry.is_string()) return false;
    out.push_back(entry.get<std::string>());
  }
  return true;
}

bool read_text(const json &ledger, const char *name, std::string &out) {
  const json *value = base::json_member(ledger, name);
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// The comparison covers the managed provider keys alone, so an extra key the user put into the
// table does not make it foreign. A managed text without a `tessary` table gives false at once, so
// that two absent tables are not taken for a match.
Result<bool> same_tessary_table(const TomlDocument &document, std::string_view managed_text) {
  TSY_ASSIGN_OR_RETURN(auto managed, parse_codex_toml(managed_text));
  if (!managed.get({"model_providers", "tessary"})) return false;
  // A table an earlier version wrote differs in this one key and is still ours.
  const bool legacy = legacy_codex_provider_key(document, managed, "tessary");
  for (const std::string &key : codex_managed_provider_keys()) {
    if (legacy && key == "requires_openai_auth") continue;
    if (!toml_items_equal(toml_get_nested(document, "tessary", key), toml_get_nested(managed, "tessary", key)))
      return false;
  }
  return true;
}

}  // namespace

std::filesystem::path codex_direct_ledger_path(const std::filesystem::path &data_dir) {
  return data_dir / "codex-direct.json";
}

Result<std::optional<CodexDirectLedger>> read_codex_direct_ledger_file(const std::filesystem::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(codex_direct_ledger_path(data_dir)));
  if (!text.has_value()) return std::optional<CodexDirectLedger>();
  auto value = base::try_parse_json(*text);
  if (!value || !value->is_object()) return fail(kCodexDirectLedgerDamaged);
  CodexDirectLedger ledger;
  // An absent flag reads as false, while a value of another type, such as the string "true",
  // damages the ledger.
  const json *alias = base::json_member(*value, "resumeAlias");
  if (alias != nullptr && !alias->is_boolean()) return fail(kCodexDirectLedgerDamaged);
  ledger.resume_alias = alias != nullptr && alias->get<bool>();
  if (!read_text(*value, "providerId", ledger.provider_id) || !read_text(*value, "before", ledger.before) ||
      !read_text(*value, "managed", ledger.managed) || !read_strings(*value, "providerIds", ledger.provider_ids) ||
      !read_strings(*value, "adoptedResumeOrigins", ledger.adopted_resume_origins)) {
    return fail(kCodexDirectLedgerDamaged);
  }
  // The hashes skip read_text because their fields are optional: an absent hash must stay distinct
  // from an empty string.
  for (auto [name, out] : {std::pair{"legacySourceSha256", &ledger.legacy_source_sha256},
                           std::pair{"publicSourceSha256", &ledger.public_source_sha256}}) {
    const json *hash = base::json_member(*value, name);
    if (hash == nullptr) continue;
    if (!hash->is_string()) return fail(kCodexDirectLedgerDamaged);
    *out = hash->get<std::string>();
  }
  return std::optional<CodexDirectLedger>(std::move(ledger));
}

Status write_codex_direct_ledger(const std::filesystem::path &data_dir, const CodexDirectLedger &ledger) {
  json value = {{"providerId", ledger.provider_id},
                {"providerIds", ledger.provider_ids},
                {"resumeAlias", ledger.resume_alias},
                {"adoptedResumeOrigins", ledger.adopted_resume_origins},
                {"before", ledger.before},
                {"managed", ledger.managed}};
  // Written only when set, so reading a ledger and writing it back does not invent a hash.
  if (ledger.legacy_source_sha256) value["legacySourceSha256"] = *ledger.legacy_source_sha256;
  if (ledger.public_source_sha256) value["publicSourceSha256"] = *ledger.public_source_sha256;
  return store::replace_file_atomically(codex_direct_ledger_path(data_dir), base::stored_json(value));
}

Result<bool> read_codex_direct_ledger(const ClientWiringState &state, const TomlDocument &document) {
  if (!document.get({"model_providers", "tessary"})) return false;
  // A mismatch or a parse failure of this text is not the final answer, as the ledger may still
  // prove ownership. Errors from the ledger itself are returned.
  if (state.managed_codex_text) {
    auto same = same_tessary_table(document, *state.managed_codex_text);
    if (same.ok() && *same) return true;
  }
  TSY_ASSIGN_OR_RETURN(auto ledger, read_codex_direct_ledger_file(state.data_dir));
  if (!ledger.has_value()) return false;
  return same_tessary_table(document, (ledger)->managed);
}

}  // namespace tessary::clients
