#include "catalog/connection_cache.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/json_document_cache.hpp"

namespace tessary::catalog {

using nlohmann::json;

std::string connection_cache_key(const json &connection) {
  const std::string base = std::string(base::json_text_member(connection, "baseUrl"));
  std::string base_text(base::trim_ascii(base));
  while (!base_text.empty() && base_text.back() == '/') base_text.pop_back();
  static constexpr std::array<std::string_view, 3> suffixes{"/anthropic/v1", "/gemini/v1beta", "/v1"};
  for (const auto suffix : suffixes) {
    if (base_text.ends_with(suffix)) {
      base_text.resize(base_text.size() - suffix.size());
      break;
    }
  }
  const std::string token = std::string(base::json_text_member(connection, "bearerToken"));
  std::string text = base_text;
  text.push_back('\0');
  text.append(base::trim_ascii(token));
  return base::sha256_hex(text);
}

std::filesystem::path connection_models_cache_path(const std::filesystem::path &data_dir,
                                                   std::string_view connection_id) {
  return data_dir / ("provider-" + base::sha256_hex(connection_id).substr(0, 24) + "-models.json");
}

std::shared_ptr<const json> connection_models_document(const std::filesystem::path &data_dir,
                                                       std::string_view connection_id) {
  return store::cached_json_document(connection_models_cache_path(data_dir, connection_id));
}

std::shared_ptr<const json> shared_connection_models_cache(const std::filesystem::path &data_dir,
                                                           const json &connection) {
  std::shared_ptr<const json> document = connection_models_document(data_dir, base::json_text_member(connection, "id"));
  if (!document || !document->is_object()) return nullptr;
  if (base::json_text_member(*document, "connectionId") != connection_cache_key(connection)) return nullptr;
  return document;
}

std::optional<json> read_connection_models_cache(const std::filesystem::path &data_dir, const json &connection) {
  std::shared_ptr<const json> document = shared_connection_models_cache(data_dir, connection);
  if (!document) return std::nullopt;
  return *document;
}

}  // namespace tessary::catalog
