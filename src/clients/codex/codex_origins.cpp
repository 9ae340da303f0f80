/*
 * Works out which loopback origins and provider settings in a Codex document belong to the
 * application. URLs are parsed and reduced to origins, so addresses that differ only in path
 * compare equal. codex_owned_origins combines the document's alias, the ledger's earlier text and
 * its adopted origins; the remaining checks recognise the application's own authentication command
 * and the older form of its provider table.
 */
#include "clients/codex/codex_origins.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_toml.hpp"
#include "net/url_parts.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

// Lets plain values through and turns absent items and tables into nothing, so callers need one
// check before testing the JSON type.
std::optional<json> toml_item_json(const std::optional<TomlItem> &item) {
  if (!item || item->kind != TomlItem::Kind::Value) return std::nullopt;
  return toml_to_json(item);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// An adopted origin is written as a bare loopback origin.
std::optional<std::string> adopted_origin(std::string_view text) {
  // Tested on the raw text, ahead of parsing, so the check does not depend on how the parser
  // treats a query or fragment.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto parts = net::parse_url_parts(text);
  if (!parts || !is_loopback_host(parts->host) || parts->path != "/") return std::nullopt;
  return net::url_origin(*parts);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

std::optional<std::string> is_tessary_codex_base_url(const TomlDocument &document) {
  auto value = toml_item_json(toml_get_nested(document, "tessary", "base_url"));
  if (!value || !value->is_string()) return std::nullopt;
  auto parts = net::parse_url_parts(value->get_ref<const std::string &>());
  if (!parts || !is_loopback_host(parts->host)) return std::nullopt;
  if (!ends_with(parts->path, "/v1") && !ends_with(parts->path, "/backend-api/codex")) return std::nullopt;
  return net::url_origin(*parts);
}

Result<std::vector<std::string>> codex_owned_origins(const TomlDocument &document, const CodexDirectLedger *ledger,
                                                     const std::optional<std::string> &direct_base_url) {
  std::vector<std::string> origins;
  if (auto own = is_tessary_codex_base_url(document)) origins.push_back(*own);
  if (ledger != nullptr) {
    TSY_ASSIGN_OR_RETURN(auto before, parse_codex_toml(ledger->before));
    if (auto own = is_tessary_codex_base_url(before)) origins.push_back(*own);
    for (const std::string &entry : ledger->adopted_resume_origins)
      if (auto origin = adopted_origin(entry)) origins.push_back(*origin);
  }
  // Done after all sources are gathered, so the direct service's origin goes wherever it came
  // from. A URL that does not parse removes nothing.
  if (direct_base_url) {
    if (auto parts = net::parse_url_parts(*direct_base_url)) std::erase(origins, net::url_origin(*parts));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  return origins;
}

bool has_native_auth_token_arg(const TomlDocument &document, std::string_view provider_id) {
  // Converted without toml_item_json, whose filter for plain values would turn away an `auth`
  // written as a table of its own.
  auto auth = toml_to_json(toml_get_nested(document, provider_id, "auth"));
  if (!auth || !auth->is_object()) return false;
  auto args = auth->find("args");
  if (args == auth->end() || !args->is_array()) return false;
  return std::any_of(args->begin(), args->end(),
                     [](const json &arg) { return arg.is_string() && arg == "--native-auth-token"; });
}

// Each condition must hold with the exact type: a missing requires_openai_auth on either side, or
// an empty token, means the table is judged by the ordinary comparison.
bool legacy_codex_provider_key(const TomlDocument &current, const TomlDocument &managed, std::string_view provider_id) {
  auto token = toml_item_json(toml_get_nested(current, provider_id, "experimental_bearer_token"));
  auto now = toml_item_json(toml_get_nested(current, provider_id, "requires_openai_auth"));
  auto then = toml_item_json(toml_get_nested(managed, provider_id, "requires_openai_auth"));
  return token && token->is_string() && !token->get_ref<const std::string &>().empty() && now && *now == json(false) &&
         then && *then == json(true);
}

}  // namespace tessary::clients
