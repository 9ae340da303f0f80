/*
 * Turns one element of a provider's model list into a uniform JSON block, and fetches the price
 * for a request from the cached directory. Price parsing is all or nothing: one unusable figure or
 * tier discards the whole rule, so a half-read price is never returned. Capabilities and metadata
 * are lenient instead: each value has several possible locations, tried in order, and the first
 * acceptable one wins. The request lookup parses no prices; it returns the "providerPrice" member
 * already present in the cached entry.
 */
#include "catalog/provider_price.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/price_blocks.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Copies the scaled prices of `source` into `target`; false when a present price is
// not a number in range. `copied` counts the prices taken.
bool copy_prices(const json &source, double scale, json &target, int &copied) {
  // Each pair gives the member name to read and the name to write. The target may already hold
  // some prices when this returns false, so the caller must discard it.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto &[from, to] = kPriceMembers[i];
    const json *value = base::json_member(source, from);
    if (value == nullptr) continue;
    if (!value->is_number()) return false;
    // Scaling comes before the range check, so the limit applies to the price per million tokens:
    // 0.000003 per token becomes 3, and anything above 1 per token is refused.
    const double scaled = value->get<double>() * scale;
    if (!std::isfinite(scaled) || scaled < 0 || scaled > 1000000) return false;
    target[to] = scaled;
    ++copied;
  }
  return true;
}

// Returns the first input token count a tier applies to, one past the provider's threshold:
// "above" 200000 gives 200001.
std::optional<std::uint64_t> tier_start(const json &tier) {
  std::optional<std::uint64_t> value;
  // A present "above" decides alone. If its value is unusable, the "/tier/size" form is not tried.
  if (const json *above = base::json_member(tier, "above")) {
    value = base::json_unsigned(*above);
  } else if (const json *type = base::json_path(tier, "/tier/type"); type != nullptr && *type == "context") {
    if (const json *size = base::json_path(tier, "/tier/size")) value = base::json_unsigned(*size);
  }
  // The upper bound leaves room for the added one, so the result stays within the largest safe
  // integer. A threshold of 0 is refused.
  if (!value || *value < 1 || *value > base::kLargestSafeInteger - 1) return std::nullopt;
  return *value + 1;
}

// The provider rule, or nothing when the element's price is absent or unusable.
std::optional<json> provider_rule(const json &element) {
  // An object here takes precedence over "pricing" and is read at scale 1, with no check of
  // currency or unit.
  const json *source = base::json_member(element, "vudozi_price");
  double scale = 1;
  if (source == nullptr || !source->is_object()) {
    source = base::json_member(element, "pricing");
    if (source == nullptr || !source->is_object()) return std::nullopt;
    // No conversion is done, so any currency text other than exactly "USD" gives no rule.
    if (std::string(base::json_text_member(*source, "currency")) != "USD") return std::nullopt;
    const std::string unit = std::string(base::json_text_member(*source, "unit"));
    if (unit == "per_token") {
      // The rule always states prices per million tokens, so per-token figures are multiplied up,
      // including those inside the tiers.
      scale = 1000000;
    } else if (unit != "per_million_tokens") {
      return std::nullopt;
    }
  }
  const json *id = base::json_member(element, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // The id serves both as the exact match token and as the model id, which is why an element
  // without a string id yields no rule.
  json rule = {{"match", "exact"},  {"tokens", json::array({*id})}, {"modelId", *id}, {"source", "provider"},
               {"currency", "USD"}, {"unit", "per_million_tokens"}};
  int copied = 0;
  // At least one base price is required; prices found only in tiers do not make a rule.
  if (!copy_prices(*source, scale, rule, copied) || copied == 0) return std::nullopt;
  if (const json *tiers = base::json_member(*source, "tiers")) {
    if (!tiers->is_array()) return std::nullopt;
    std::vector<json> list;
    for (const auto &element_tier : *tiers) {
      const auto start = tier_start(element_tier);
      // Dropping just the bad tier would leave its token range to be priced by another tier or the
      // base price, so the whole rule is given up.
      if (!start) return std::nullopt;
      json tier = {{"fromInputTokens", *start}};
      int tier_prices = 0;
      if (!copy_prices(element_tier, scale, tier, tier_prices)) return std::nullopt;
      list.push_back(std::move(tier));
    }
    // The duplicate check below compares neighbours only, so it depends on this sort bringing
    // equal starts together.
    sort_tiers(list);
    // Two tiers with the same start would make the price at that count ambiguous, so such a list
    // is refused.
    for (std::size_t i = 1; i < list.size(); ++i)
      if (tier_from_input_tokens(list[i]) == tier_from_input_tokens(list[i - 1])) return std::nullopt;
    // An empty "tiers" array is accepted, but the rule then carries no "tiers" member.
    if (!list.empty()) rule["tiers"] = list;
  }
  return rule;
}

bool non_blank_string(const json &value) {
  return value.is_string() && !base::trim_ascii(value.get_ref<const std::string &>()).empty();
}

// The comparison is exact and case-sensitive: "High" does not match "high".
bool is_one_of(const json &value, std::initializer_list<const char *> allowed) {
  if (!value.is_string()) return false;
  for (const char *a : allowed)
    if (value == a) return true;
  return false;
}

// One row of the capability table: the member to write, the check a value must pass, and the JSON
// pointers to try in order of preference. The names and pointers are not owned, so they must
// outlive the table, as string literals do.
struct CapabilityField {
  const char *name;
  std::function<bool(const json &)> test;
  std::vector<const char *> pointers;
};

const std::vector<CapabilityField> &capability_fields() {
  const auto safe = [](const json &v) { return is_safe_count(v); };
  const auto text_list = [](const json &v) { return is_text_list(v); };
  const auto boolean = [](const json &v) { return v.is_boolean(); };
  // Built once, on the first call, and shared afterwards. The order of pointers within a row
  // matters, because the first acceptable value wins; supporting another provider's spelling means
  // adding a pointer to the right row.
  static const std::vector<CapabilityField> fields{
      {"recommendedContextWindow",
       safe,
       {"/recommended_context_window", "/default_context_window", "/recommendedContextWindow"}},
      {"contextWindow",
       safe,
       {"/context_window", "/contextWindow", "/context_length", "/max_context_window", "/token_limits/context_window",
        "/limit/context", "/capabilities/context_window"}},
      {"maxInputTokens",
       safe,
       {"/max_input_tokens", "/input_token_limit", "/inputTokenLimit", "/token_limits/max_input_token_length",
        "/limit/input", "/capabilities/max_input_tokens"}},
      {"maxOutputTokens",
       safe,
       {"/max_output_tokens", "/maxOutputTokens", "/max_completion_tokens", "/output_token_limit", "/outputTokenLimit",
        "/token_limits/max_output_token_length", "/limit/output", "/capabilities/max_output_tokens"}},
      {"maxReasoningTokens", safe, {"/max_reasoning_tokens", "/token_limits/max_reasoning_token_length"}},
      {"minThinkingBudget", safe, {"/minThinkingBudget", "/min_thinking_budget", "/capabilities/min_thinking_budget"}},
      {"maxThinkingBudget", safe, {"/maxThinkingBudget", "/max_thinking_budget", "/capabilities/max_thinking_budget"}},
      {"inputModalities",
       text_list,
       {"/input_modalities", "/inputModalities", "/modalities/input_modalities", "/modalities/input",
        "/capabilities/input_modalities"}},
      {"outputModalities",
       text_list,
       {"/output_modalities", "/outputModalities", "/modalities/output_modalities", "/modalities/output",
        "/capabilities/output_modalities"}},
      {"vision", boolean, {"/vision", "/supports_vision", "/capabilities/vision"}},
      {"reasoning",
       boolean,
       {"/reasoning", "/supports_reasoning", "/thinking", "/capabilities/reasoning", "/capabilities/thinking"}},
      {"toolCalling",
       boolean,
       {"/toolCalling", "/tool_call", "/tool_calling", "/supports_tool_calling", "/supports_function_calling",
        "/features/tools/function_calling", "/capabilities/functioncall", "/capabilities/tool_calling"}},
      {"structuredOutput",
       boolean,
       {"/structuredOutput", "/structured_output", "/supports_structured_output", "/supports_response_schema",
        "/features/structured_outputs/json_schema", "/capabilities/response_format"}},
      {"interleavedThinking", boolean, {"/interleavedThinking", "/interleaved", "/capabilities/interleaved"}},
      {"temperature", boolean, {"/temperature", "/supports_temperature"}},
      {"adaptiveThinking", boolean, {"/adaptiveThinking", "/adaptive_thinking", "/capabilities/adaptive_thinking"}},
      {"streaming", boolean, {"/streaming", "/supports_streaming", "/capabilities/streaming"}},
      {"supportsSearchTool", boolean, {"/supports_search_tool", "/supports_web_search", "/capabilities/web_search"}},
      {"supportVerbosity", boolean, {"/support_verbosity", "/supports_verbosity", "/capabilities/verbosity"}},
      {"autoCompactTokenLimit", safe, {"/auto_compact_token_limit", "/autoCompactTokenLimit"}},
      {"effectiveContextWindowPercent",
       [](const json &v) { return is_safe_count(v) && v.get<std::uint64_t>() <= 100; },
       {"/effective_context_window_percent", "/effectiveContextWindowPercent"}},
      {"defaultVerbosity",
       [](const json &v) {
         return is_one_of(v, {"low", "medium", "high"});
       },
       {"/default_verbosity", "/defaultVerbosity"}},
      {"webSearchToolType",
       [](const json &v) {
         return is_one_of(v, {"text", "text_and_image"});
       },
       {"/web_search_tool_type"}},
      {"defaultLevel",
       non_blank_string,
       {"/default_reasoning_level", "/defaultReasoningLevel", "/default_reasoning_effort", "/defaultReasoningEffort"}},
      {"interleavedField", non_blank_string, {"/interleaved_field", "/interleaved/field"}},
      {"reasoningOptions", [](const json &v) { return v.is_array(); }, {"/reasoning_options", "/reasoningOptions"}},
  };
  return fields;
}

// Reasoning-effort names of an array: strings, or the "effort" string of objects.
std::vector<std::string> level_names(const json &array) {
  std::vector<std::string> names;
  for (const auto &element : array) {
    const json *name = element.is_string() ? &element : base::json_member(element, "effort");
    if (name == nullptr || !name->is_string()) continue;
    // Trimming and lower-casing come before the duplicate check, so "High", " high " and an object
    // with effort "LOW" give "high", "low". Order of first appearance is kept.
    const std::string_view text = base::trim_ascii(name->get_ref<const std::string &>());
    // The limit is 128 bytes after trimming; a longer name is skipped without affecting the
    // others.
    if (text.empty() || text.size() > 128) continue;
    std::string lowered = base::lower_ascii(text);
    if (std::find(names.begin(), names.end(), lowered) == names.end()) names.push_back(std::move(lowered));
  }
  return names;
}

// Collects the table's capabilities first, then the reasoning levels, and finally derives "vision"
// and "reasoning" where the provider did not state them. The derivations must come last because
// they read what the earlier steps stored.
std::optional<json> provider_capabilities(const json &element) {
  json capabilities = json::object();
  for (const auto &field : capability_fields()) {
    for (const char *pointer : field.pointers) {
      const json *value = base::json_path(element, pointer);
      // A value that fails its test does not end the search: with "context_window" 0 and
      // "context_length" 131072, the context window becomes 131072.
      if (value != nullptr && field.test(*value)) {
        capabilities[field.name] = *value;
        break;
      }
    }
  }
  for (const char *pointer : {"/reasoning_levels", "/reasoningLevels", "/reasoning_efforts", "/supportsReasoningEffort",
                              "/supported_reasoning_levels", "/capabilities/reasoning_levels"}) {
    const json *value = base::json_path(element, pointer);
    if (value == nullptr || !value->is_array()) continue;
    const auto names = level_names(*value);
    // An empty array is a statement that there are no levels and is stored as such. An array that
    // has elements but yields no names is passed over for the next pointer.
    if (value->empty() || !names.empty()) {
      capabilities["levels"] = names;
      break;
    }
  }
  // An explicit "vision", even false, is left alone. Otherwise the modalities decide both ways:
  // "text" alone gives false, "text" with "pdf" gives true.
  if (!capabilities.contains("vision") && capabilities.contains("inputModalities")) {
    bool vision = false;
    for (const auto &m : capabilities["inputModalities"]) vision = vision || m == "image" || m == "video" || m == "pdf";
    capabilities["vision"] = vision;
  }
  // This can only infer true. Without a reasoning token limit or at least one level the member
  // stays absent, which leaves "not stated" distinct from false.
  if (!capabilities.contains("reasoning") && (capabilities.contains("maxReasoningTokens") ||
                                              (capabilities.contains("levels") && !capabilities["levels"].empty())))
    capabilities["reasoning"] = true;
  if (capabilities.empty()) return std::nullopt;
  return capabilities;
}

void add_first_string(json &result, const char *name, const json &element,
                      std::initializer_list<const char *> pointers) {
  for (const char *pointer : pointers) {
    const json *value = base::json_path(element, pointer);
    if (value != nullptr && non_blank_string(*value)) {
      // Trimming is used only for the blank test; the string is stored as the provider wrote it,
      // surrounding spaces included.
      result[name] = *value;
      return;
    }
  }
}

void add_features(json &result, const json &element) {
  // Only these flags are carried over; other groups or names under "/features" are ignored.
  static const std::array<std::pair<const char *, std::vector<const char *>>, 4> groups{{
      {"tools", {"function_calling"}},
      {"structured_outputs", {"json_object", "json_schema"}},
      {"cache", {"prefix_cache", "session_cache", "implicit_cache"}},
      {"batch", {"batch_chat", "batch_job"}},
  }};
  json features = json::object();
  for (const auto &[group, names] : groups) {
    const json *from = base::json_path(element, std::string("/features/") + group);
    if (from == nullptr) continue;
    // A group's object is created when its first boolean flag is stored, so a group without one
    // leaves no empty object. Flags set to false are kept.
    for (const char *name : names)
      if (const json *flag = base::json_member(*from, name); flag != nullptr && flag->is_boolean())
        features[group][name] = *flag;
  }
  if (!features.empty()) result["providerFeatures"] = features;
}

}  // namespace

bool is_safe_count(const json &value) {
  // Floating-point values are refused even when whole, so 8192.0 does not count while 8192 does.
  if (!value.is_number_integer()) return false;
  const auto v = base::json_unsigned(value);
  return v && *v >= 1 && *v <= base::kLargestSafeInteger;
}

// A single blank or non-string element rejects the whole list, so callers move on to the next
// pointer instead of storing part of it.
bool is_text_list(const json &value) {
  if (!value.is_array() || value.empty()) return false;
  for (const auto &element : value)
    if (!non_blank_string(element)) return false;
  return true;
}

// The parts are independent: an unusable price still leaves the capabilities and metadata in the
// result. Within each pointer list the order is the preference, so "/display_name" wins over
// "/name".
json read_provider_price_block(const json &element) {
  json result = json::object();
  if (auto rule = provider_rule(element)) result["providerPrice"] = std::move(*rule);
  if (auto capabilities = provider_capabilities(element)) result["providerCapabilities"] = std::move(*capabilities);
  add_first_string(result, "displayName", element, {"/display_name", "/displayName", "/name"});
  add_first_string(result, "modelVersion", element, {"/version", "/primary_version"});
  add_first_string(result, "modelKind", element, {"/kind", "/model_type", "/type", "/category"});
  add_first_string(result, "domain", element, {"/domain"});
  add_first_string(result, "lifecycleStatus", element, {"/lifecycle_status", "/status"});
  if (const json *created = base::json_member(element, "created"))
    if (auto v = base::json_unsigned(*created)) result["created"] = *v;
  // Both spellings must hold an array. A plain string under "/task_type" fails the test, and
  // "/task_types" is tried next.
  for (const char *pointer : {"/task_type", "/task_types"}) {
    const json *value = base::json_path(element, pointer);
    if (value != nullptr && is_text_list(*value)) {
      result["taskTypes"] = *value;
      break;
    }
  }
  add_features(result, element);
  return result;
}

std::optional<json> provider_price_for_request(const std::filesystem::path &data_dir, const json &connection,
                                               std::string_view model_id) {
  const auto document = shared_connection_models_cache(data_dir, connection);
  if (!document) return std::nullopt;
  // The adapter is compared here, unlike in the protocol lookup, so a directory stored under
  // another adapter never supplies a price.
  if (base::json_text_member(*document, "adapter") != base::json_text_member(connection, "adapter"))
    return std::nullopt;
  const std::shared_ptr<const json> entry = indexed_directory_entry(document, model_id);
  if (!entry) return std::nullopt;
  const json *price = base::json_member(*entry, "providerPrice");
  if (price == nullptr) return std::nullopt;
  // Returns a copy, so the result does not depend on the lifetime of the shared entry.
  return *price;
}

}  // namespace tessary::catalog
