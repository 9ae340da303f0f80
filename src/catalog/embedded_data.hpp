#pragma once
// The texts compiled into the executable. The resources and plain texts are defined in
// sources generated at build time (tools/embed); the getters below are the only way
// the rest of the program reaches them.
#include <string_view>

#include "base/result.hpp"
#include "catalog/embedded_resource.hpp"

namespace tessary::catalog {

// Compressed resources (defined in the generated embedded_resources.cpp).
EmbeddedResource &embedded_model_catalog_resource();
EmbeddedResource &embedded_capability_snapshot_resource();
EmbeddedResource &embedded_pricing_rules_resource();
EmbeddedResource &client_catalog_resource();

// Plain texts (defined in the generated embedded_plain_texts.cpp).
std::string_view compatibility_catalog_text();
std::string_view cache_write_policy_text();
std::string_view reference_provider_list_text();
// The setup and download links, by platform, then machine, then link id.
std::string_view setup_links_text();

// Per-resource getters: the decompressed text, or the loader's failure message.
Result<std::string_view> load_embedded_model_catalog();
Result<std::string_view> load_embedded_capability_snapshot();
Result<std::string_view> load_embedded_pricing_rules();
Result<std::string_view> load_client_catalog();

}  // namespace tessary::catalog
