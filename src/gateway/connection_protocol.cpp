/*
 * Picks the upstream dialect by going from the most specific source to the least: account kind,
 * fixed adapter, the connection's own model directory, the embedded catalog, then the caller's
 * default. Connections without a subscription account leave the last steps to the catalog module,
 * while subscription accounts are resolved here with directory_entry and catalog_entry. Each
 * lookup that finds nothing hands over to the next.
 */
#include "gateway/connection_protocol.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/model_catalog.hpp"
#include "catalog/protocols.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// The model's entry in a subscription connection's own directory file, when the file
// still describes this connection (same base URL and adapter) and declares protocols.
std::optional<json> directory_entry(const std::filesystem::path &data_dir, const store::Provider &connection,
                                    std::string_view model) {
  // The pointers taken below point into this document, so it must stay held until the function
  // returns; the matching entry is returned as a copy.
  std::shared_ptr<const json> document = catalog::connection_models_document(data_dir, connection.id);
  if (!document) return std::nullopt;
  const json *entries = base::json_member(*document, "entries");
  const json *base_url = base::json_member(*document, "baseUrl");
  const json *adapter = base::json_member(*document, "adapter");
  // These compare JSON with a string, so a member of another type counts as a mismatch. A file
  // saved before the base URL or adapter was changed is therefore ignored.
  if (entries == nullptr || !entries->is_array() || base_url == nullptr || *base_url != connection.base_url ||
      adapter == nullptr || *adapter != connection.adapter)
    return std::nullopt;
  for (const json &entry : *entries) {
    if (base::json_text_member(entry, "id") == model && base::json_member_or_null(entry, "protocolsDeclared") == true)
      return entry;
  }
  return std::nullopt;
}

std::optional<json> catalog_entry(std::string_view model) {
  const json &catalog = catalog::embedded_model_catalog();
  if (!catalog.is_array()) return std::nullopt;
  for (const json &entry : catalog)
    if (base::json_text_member(entry, "modelId") == model) return entry;
  return std::nullopt;
}

}  // namespace

std::string resolve_connection_protocol(const std::filesystem::path &data_dir, const store::Provider &connection,
                                        std::string_view model, std::string_view default_protocol) {
  // The Cursor exchange takes Chat Completions requests, whatever the connection says.
  if (connection.subscription_account_id.starts_with("cursor-")) return "chat-completions";
  // A fixed adapter is returned as it stands, without consulting the model or the default. It must
  // come after the Cursor test, which overrides it.
  if (connection.adapter != "auto") return connection.adapter;
  if (connection.subscription_account_id.empty())
    return catalog::declared_protocols_for_model(data_dir, store::write_provider(connection), model, default_protocol);
  std::optional<json> entry = directory_entry(data_dir, connection, model);
  // Must precede the catalog lookup: a Copilot model missing from its directory gets Chat
  // Completions even if the catalog lists other protocols for it.
  if (!entry && connection.subscription_account_id.starts_with("copilot-")) return "chat-completions";
  if (!entry) entry = catalog_entry(model);
  if (!entry) return std::string(default_protocol);
  // An entry may offer no protocol that can be picked; the default then applies, as for a missing
  // entry.
  return catalog::pick_upstream_protocol(base::json_member_or_null(*entry, "protocols"), default_protocol)
      .value_or(std::string(default_protocol));
}

}  // namespace tessary::gateway
