/*
 * Builds the catalog's model index over the rules once, so that later lookups by model go through
 * it instead of the raw list.
 */
#include "trace/record/trace_price_table.hpp"

#include "trace/record/trace_summary_cache.hpp"

namespace tessary::trace {

using nlohmann::json;

// The fingerprint is taken from the entries `index_` holds, so `index_` must stay declared before
// `fingerprint_`.
TracePriceTable::TracePriceTable(const json &rules)
    : index_(catalog::build_model_index(json{{"modelsDev", rules.is_array() ? rules : json::array()}})),
      fingerprint_(price_fingerprint(index_.entries())) {}

const json *TracePriceTable::rule_for(std::string_view model) const {
  return catalog::find_indexed_entry(index_, model);
}

json TracePriceTable::narrowed_to(std::string_view model) const {
  const json *rule = rule_for(model);
  return json::array({rule ? *rule : json(nullptr)});
}

SharedPriceTable make_price_table(const json &rules) { return std::make_shared<const TracePriceTable>(rules); }

}  // namespace tessary::trace
