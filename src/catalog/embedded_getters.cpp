/*
 * Pairs each compressed resource with the shared one-time loader, so the first call for a resource
 * unpacks it and later calls get the kept text or failure message.
 */
#include "catalog/embedded_data.hpp"

namespace tessary::catalog {

Result<std::string_view> load_embedded_model_catalog() {
  return embedded_resource_text(embedded_model_catalog_resource());
}

Result<std::string_view> load_embedded_capability_snapshot() {
  return embedded_resource_text(embedded_capability_snapshot_resource());
}

Result<std::string_view> load_embedded_pricing_rules() {
  return embedded_resource_text(embedded_pricing_rules_resource());
}

Result<std::string_view> load_client_catalog() { return embedded_resource_text(client_catalog_resource()); }

}  // namespace tessary::catalog
