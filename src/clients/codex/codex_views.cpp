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
  auto text = store::read_state_file(state.codex_home / "auth.json");
  if (!text.ok()) return std::move(text).take_error();
  if (!text->has_value()) return std::optional<json>();
  auto document = base::parse_json(**text);
  if (!document.ok()) return std::move(document).take_error();
  return std::optional<json>(std::move(*document));
}

Result<TomlDocument> codex_document_with_fields_back(const TomlDocument &document, std::string_view desired,
                                                     std::string_view base, bool url_only) {
  auto text = apply_codex_config_fields(document.text(), desired, base, url_only);
  if (!text.ok()) return std::move(text).take_error();
  return parse_codex_toml(*text);
}

Result<TomlDocument> codex_config_without_takeover(const ClientWiringState &state) {
  auto config = read_codex_config_document(state.codex_home);
  if (!config.ok()) return std::move(config).take_error();
  TomlDocument document = std::move(config->document);

  if (state.gateway_running()) {
    auto takeover = read_gateway_takeover_texts(state.data_dir);
    if (!takeover.ok()) return std::move(takeover).take_error();
    if (takeover->has_value() && (*takeover)->codex_managed) {
      const GatewayTakeoverTexts &texts = **takeover;
      auto back = codex_document_with_fields_back(document, texts.codex_before, texts.codex_written,
                                                  texts.codex_url_only);
      if (!back.ok()) return std::move(back).take_error();
      document = std::move(*back);
    }
  }

  if (selected_connection_for(state.settings, "codex") == nullptr) return document;
  auto text = store::read_state_file(codex_direct_ledger_path(state.data_dir));
  if (!text.ok()) return std::move(text).take_error();
  if (!text->has_value()) return document;
  auto ledger = base::parse_json(**text);
  if (!ledger.ok()) return std::move(ledger).take_error();
  // Members that are missing or not text count as "".
  return codex_document_with_fields_back(document, base::json_text_member(*ledger, "before"),
                                         base::json_text_member(*ledger, "managed"), false);
}

}  // namespace tessary::clients
