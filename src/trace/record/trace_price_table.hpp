#pragma once
// The store's pricing rules with what pricing a record needs built once per change of
// the rules: the rule each model resolves to (through the catalog's model index, which
// answers what a scan of the rules would) and the fingerprint the summary cache keeps.
// Immutable; shared by the writer, the usage refresh and the dashboard without copies.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/model_index.hpp"

namespace tessary::trace {

class TracePriceTable {
 public:
  // `rules` is a JSON array of pricing rules; anything else counts as no rules.
  explicit TracePriceTable(const nlohmann::json &rules = nlohmann::json::array());

  const nlohmann::json &rules() const { return index_.entries(); }
  // `sha256_hex` of the compact JSON of the rules.
  const std::string &fingerprint() const { return fingerprint_; }
  // The rule `model` resolves to, or null (no rule, or an ambiguous one).
  const nlohmann::json *rule_for(std::string_view model) const;
  // A JSON array holding only that rule (or null): what one record is priced with.
  nlohmann::json narrowed_to(std::string_view model) const;

 private:
  catalog::ModelIndex index_;
  std::string fingerprint_;
};

using SharedPriceTable = std::shared_ptr<const TracePriceTable>;

SharedPriceTable make_price_table(const nlohmann::json &rules);

}  // namespace tessary::trace
