#pragma once
// Normal forms of model and provider ids. Clients, services and the public model
// catalog spell one model in many ways (a "models/" prefix, a vendor prefix, any case,
// a release-date suffix); these pure functions reduce the spellings to comparable keys.
#include <string>
#include <string_view>

namespace tessary::catalog {

// Trimmed, every leading "models/" removed, lower-cased (full Unicode).
std::string model_lookup_key(std::string_view id);
// The part after the last "/" (the whole text when there is none).
std::string last_path_segment(std::string_view text);
// last_path_segment with everything but letters and digits removed: gpt-4.1-mini ->
// gpt41mini.
std::string compact_model_key(std::string_view text);
// model_lookup_key without a trailing "-YYYYMMDD" / "-YYMMDD" (or "_") release date.
std::string strip_date_suffix(std::string_view id);
// Compact id for the embedded catalog's index: last segment of the lookup key without
// a date or numeric version suffix and a trailing "-ga", letters and digits only.
std::string normalize_model_id(std::string_view id);

// The provider id a reseller's regional or renamed id stands for.
std::string canonical_provider_id(std::string_view provider);
// True for the providers whose own catalog entries are authoritative.
bool is_reference_provider(std::string_view provider);
// 0 when the provider is the canonical model's own vendor, 1 for Bedrock, 2 for Azure,
// 99 otherwise.
unsigned reference_priority(std::string_view provider, std::string_view canonical_model_id);

// Orders reasoning-effort names from "none" to "max"; unknown names sort last.
bool effort_rank_less(std::string_view a, std::string_view b);

}  // namespace tessary::catalog
