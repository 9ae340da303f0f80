#pragma once
// Conversion of the public model catalog's providers and models into capability
// entries: one JSON object per model with its lookup id, canonical model id, aliases,
// reference priority and capability object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// At most this many entries come out of one conversion.
inline constexpr std::size_t kMaxCapabilityEntries = 50000;

// Array of CapabilityEntry objects for the catalog's providers, in catalog order.
nlohmann::json capability_entries_from_catalog(const nlohmann::json &catalog);

// Strings of a JSON array: trimmed, non-blank, at most 128 bytes, lower-cased,
// duplicates dropped (first seen kept). Anything but an array gives an empty list.
std::vector<std::string> normalized_string_list(const nlohmann::json &value);
// Sets target[name] only when `value` is a JSON boolean.
void copy_bool_member(nlohmann::json &target, std::string_view name, const nlohmann::json &value);
// A finite JSON number from 1 to 2^64, rounded down; nothing otherwise.
std::optional<std::uint64_t> positive_count(const nlohmann::json &value);
// Steps `position` to the next provider whose "models" member is an object and returns
// its key; nothing when the providers are exhausted.
std::optional<std::string> next_provider_with_models(const nlohmann::json &catalog, std::size_t &position);
// Steps `position` through a JSON array, yielding only "models", "capabilities" and
// "pricing".
std::optional<std::string> next_metadata_topic(const nlohmann::json &topics, std::size_t &position);

}  // namespace tessary::catalog
