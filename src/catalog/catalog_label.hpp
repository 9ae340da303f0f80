#pragma once
// The short label that marks data taken from the public model catalog: capability
// sources, the `source` of catalog price rules and refresh error texts all use it.
#include <string_view>

namespace tessary::catalog {

inline constexpr std::string_view kPublicCatalogLabel = "models.dev";

}  // namespace tessary::catalog
