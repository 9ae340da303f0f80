/*
 * Reads Codex's credential and rebuilds its configuration as it stood before this application's
 * changes, in memory only. The rebuilding runs the three-way merge backwards: the text saved
 * before a change is the desired one, and the text written by the change is the base.
 */
#include "clients/codex/codex_views.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/gateway_wiring.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

using nlohmann::json;

std::string codex_auth_token(const json &document) {
  if (const json *token = base::json_path(document, "/tokens/access_token"); token != nullptr && token->is_string())
    return token->get<std::string>();
  if (const json *key = base::json_member(document, "OPENAI_API_KEY"); key != nullptr && key->is_string())
    return key->get<std::string>();
  return "";
}

Result<std::optional<json>> read_codex_auth_document(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(state.codex_home / "auth.json"));
  // A missing file is a success with no value, so callers can tell it from text that does not
  // parse, which is an error.
  if (!text.has_value()) return std::optional<json>();
  auto document = base::try_parse_json(*text);
  if (!document) return fail(kCodexAuthUnreadable);
  return std::optional<json>(std::move(*document));
}

Result<TomlDocument> codex_document_with_fields_back(const TomlDocument &document, std::string_view desired,
                                                     std::string_view base, bool url_only) {
  // The merge works on texts, so the document is written out and its result parsed again.
  TSY_ASSIGN_OR_RETURN(auto text, apply_codex_config_fields(document.text(), desired, base, url_only));
  return parse_codex_toml(text);
}

Result<TomlDocument> codex_config_without_takeover(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto config, read_codex_config_document(state.codex_home));
  TomlDocument document = std::move(config.document);

  // The two layers come off one after the other, the second starting from the result of the first.
  // A conflict in either ends the call with an error, not a partly restored document.
  if (state.gateway_running()) {
    TSY_ASSIGN_OR_RETURN(auto takeover, read_gateway_takeover_texts(state.data_dir));
    if (takeover.has_value() && (takeover)->codex_managed) {
      const GatewayTakeoverTexts &texts = *takeover;
      TSY_ASSIGN_OR_RETURN(auto back, codex_document_with_fields_back(document, texts.codex_before, texts.codex_written,
                                                                      texts.codex_url_only));
      document = std::move(back);
    }
  }

  // Without a selected connection the ledger is not even read, so a damaged one cannot make the
  // call fail.
  if (selected_connection_for(state.settings, "codex") == nullptr) return document;
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(codex_direct_ledger_path(state.data_dir)));
  if (!text.has_value()) return document;
  auto ledger = base::try_parse_json(*text);
  if (!ledger) return fail(kCodexDirectLedgerDamaged);
  // Members that are missing or not text count as "".
  return codex_document_with_fields_back(document, base::json_text_member(*ledger, "before"),
                                         base::json_text_member(*ledger, "managed"), false);
}

}  // namespace tessary::clients
