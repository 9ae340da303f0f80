// Documents other programs write (catalog answers, model lists, cache files) may hold
// any JSON at any place; no reader may throw or crash on them.
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/cache_write_policy.hpp"
#include "catalog/capability_entries.hpp"
#include "catalog/capability_merge.hpp"
#include "catalog/catalog_price_rules.hpp"
#include "catalog/compatibility_limits.hpp"
#include "catalog/model_index.hpp"
#include "catalog/model_resolution.hpp"
#include "catalog/protocols.hpp"
#include "catalog/provider_price.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;

// One value or more of each JSON kind, with numbers that are negative, fractional or far beyond
// any integer type. The last object has plausible member names with values of unexpected kinds,
// for readers that check only for an object. The list is built on first use and lives until the
// program ends, so the returned reference stays valid.
const std::vector<json> &odd_values() {
  static const std::vector<json> values{json(),
                                        json(true),
                                        json(0),
                                        json(-7),
                                        json(1.5),
                                        json(1e300),
                                        json("x"),
                                        json::array(),
                                        json::object(),
                                        json::array({nullptr, 3, "y"}),
                                        json::parse(R"({"a": null, "field": 5, "values": 3})")};
  return values;
}

TEST(OddInput, CatalogConversionsNeverThrow) {
  for (const auto &odd : odd_values()) {
    // The odd value moves one level deeper with each shape: the whole document, a provider, its
    // models, one model, then the model's members. The last two shapes give a valid input and
    // output price, so that reading gets as far as the tiers.
    const json shapes[] = {
        odd,
        json{{"p", odd}},
        json{{"p", {{"models", odd}}}},
        json{{"openai", {{"models", {{"m", odd}}}}}},
        json{{"openai",
              {{"models",
                {{"m",
                  {{"limit", odd},
                   {"modalities", odd},
                   {"cost", odd},
                   {"reasoning_options", odd},
                   {"reasoning", odd},
                   {"interleaved", odd},
                   {"canonical_model_id", odd}}}}}}}},
        json{{"anthropic", {{"models", {{"m", {{"cost", {{"input", 1}, {"output", 1}, {"tiers", odd}}}}}}}}}},
        json{{"anthropic",
              {{"models",
                {{"m", {{"cost", {{"input", 1}, {"output", 1}, {"tiers", json::array({odd, {{"tier", odd}}})}}}}}}}}}},
    };
    for (const auto &shape : shapes) {
      // Names the failing document, since the loops would otherwise report the same source line
      // for every shape.
      SCOPED_TRACE(shape.dump());
      // Results are ignored; only the absence of an exception counts. The converted lists go on
      // through the scan and the index, because a bad value might survive conversion and cause
      // trouble only in a later reader. The index document is also given without a version.
      EXPECT_NO_THROW({
        const json entries = capability_entries_from_catalog(shape);
        const json rules = build_catalog_price_rules(shape);
        canonical_model_entry(entries, "m");
        canonical_model_entry(rules, "m");
        const ModelIndex index = build_model_index(json{{"modelsDev", entries}});
        indexed_model_capability(index, "openai/m");
      });
    }
  }
}

// Tries every odd value in every listed member, 11 times 19 combinations, against the functions
// that judge or price a single entry.
TEST(OddInput, EntryJudgementsNeverThrow) {
  const char *members[] = {"id",
                           "nativeCapabilities",
                           "capabilitySources",
                           "clients",
                           "vision",
                           "inputModalities",
                           "contextWindow",
                           "reasoning",
                           "protocolsDeclared",
                           "catalogEndpoints",
                           "taskTypes",
                           "outputModalities",
                           "providerCapabilities",
                           "modelKind",
                           "lifecycleStatus",
                           "runtimeRetired",
                           "recommendedContextWindow",
                           "officialProtocols",
                           "protocols"};
  for (const auto &odd : odd_values()) {
    for (const char *member : members) {
      // The entry starts with an ordinary id so that only one member is odd at a time. When the
      // member is "id" itself, the next line overwrites it, which covers ids that are not strings.
      json entry = {{"id", "gpt-5"}};
      entry[member] = odd;
      SCOPED_TRACE(entry.dump());
      // The odd value is also passed as a whole argument, so these functions meet it both inside
      // the entry and in place of a complete document.
      EXPECT_NO_THROW({
        merge_model_capabilities(entry, odd, odd);
        catalog_compatibility_limits(entry, &odd, "responses");
        is_retired_lifecycle(entry);
        classify_model_kind(entry);
        official_protocols("", &entry, "responses");
        recommend_context_window(entry, &odd);
        read_provider_price_block(entry);
        apply_cache_write_policy(entry);
        is_valid_catalog_rule(entry);
      });
      // The price reader gets its own shapes, because the calls above never put the odd value
      // inside a price block. The first has a valid currency and unit around it, the second puts
      // it into the tiers beside a valid input price, and the third has feature members but no id
      // and no price.
      EXPECT_NO_THROW({
        read_provider_price_block(
            json{{"id", "m"}, {"pricing", {{"currency", "USD"}, {"unit", "per_token"}, {member, odd}}}});
        read_provider_price_block(json{{"id", "m"}, {"vudozi_price", {{"input", 1}, {"tiers", {odd}}}}});
        read_provider_price_block(
            json{{"features", {{"tools", odd}}}, {"reasoning_levels", odd}, {"interleaved", odd}});
      });
    }
  }
}

}  // namespace
}  // namespace tessary::catalog
