#pragma once
// Price rules built from a public model catalog document: one rule per canonical model
// id, priced from the reference entry among the catalog models that map to it. The
// embedded pricing rules are made by this at build time and the metadata refresh
// writes the pricing cache with it.
#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// Array of rules, in ascending byte order of canonical model id. `catalog` is the
// object of providers (each with a "models" object).
nlohmann::json build_catalog_price_rules(const nlohmann::json &catalog);

}  // namespace tessary::catalog
