/*
 * Builds a model catalog for Codex from a connection's model entries and stores it in the Codex
 * home folder. The writer adds the connection's codexModel if the list lacks it, annotates retired
 * models, and then drains CodexCatalogEntries, which filters the list and converts one entry per
 * call. A converted entry starts from Codex's own record of the model if there is one, else from a
 * template, and is then overwritten with what the connection's entry knows. Annotation has to
 * precede the walk, since the walker tests each entry's lifecycle.
 */
#include "catalog/codex_model_catalog.hpp"

#include <algorithm>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/capability_merge.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/compatibility_limits.hpp"
#include "catalog/model_capabilities.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/model_resolution.hpp"
#include "catalog/protocols.hpp"
#include "catalog/retired_models.hpp"
#include "net/url_parts.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Used in the template and again as a last resort for a Codex record that has no instruction text
// of its own.
constexpr std::string_view kBaseInstructions =
    "You are a coding agent. Follow the user instructions, use the provided tools carefully, and report the "
    "completed result clearly.";

// The effort names accepted in the output; a level outside this list is dropped, not passed on.
constexpr std::string_view kReasoningLevels[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// The starting object for a model that Codex has no record of, and the source of defaults for
// records that lack some fields.
json catalog_template() {
  return json{{"shell_type", "shell_command"},
              {"base_instructions", kBaseInstructions},
              {"apply_patch_tool_type", "freeform"},
              {"default_verbosity", "medium"},
              {"truncation_policy", {{"mode", "tokens"}, {"limit", 10000}}},
              {"experimental_supported_tools", json::array()}};
}

// `path` is a JSON pointer such as "/capabilitySources/vision". A missing or non-string value
// compares as false.
bool member_is(const json &value, const char *path, std::string_view text) {
  const json *found = base::json_path(value, path);
  return found && found->is_string() && found->get_ref<const std::string &>() == text;
}

// Not the opposite of member_false: an absent or non-boolean member fails both tests, which keeps
// "unknown" apart from a declared false.
bool member_true(const json &value, const char *name) {
  const json *found = base::json_member(value, name);
  return found && found->is_boolean() && found->get<bool>();
}

bool member_false(const json &value, const char *name) {
  const json *found = base::json_member(value, name);
  return found && found->is_boolean() && !found->get<bool>();
}

// Compares the host alone, ignoring case, so path and port of the base URL do not matter. A URL
// that does not parse gives false.
bool is_deepseek_connection(const json &connection) {
  auto url = net::parse_url_parts(base::json_text_member(connection, "baseUrl"));
  return url && base::lower_ascii(url->host) == kDeepSeekApiHost;
}

// Collects the entry's string levels, extends them for DeepSeek, orders them, removes repeats and
// converts them to effort objects. An entry without a level list can still end up with levels
// through the DeepSeek step.
json reasoning_levels_for(const json &entry, const json &connection) {
  std::vector<std::string> levels;
  if (const json *listed = base::json_member(entry, "reasoningLevels"); listed && listed->is_array()) {
    for (const auto &level : *listed) {
      if (level.is_string()) levels.push_back(level.get<std::string>());
    }
  }
  // A reasoning model on the DeepSeek host gets these four levels in addition to its own, so
  // ["high"] grows to none, low, high and max. Levels whose source is "provider" are left as they
  // are.
  if (is_deepseek_connection(connection) && member_true(entry, "reasoning") &&
      !member_is(entry, "/capabilitySources/reasoningLevels", "provider")) {
    for (const char *level : {"none", "low", "high", "max"}) {
      if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.emplace_back(level);
    }
  }
  // std::unique removes only adjacent repeats, so the sort by effort rank has to come first.
  std::stable_sort(levels.begin(), levels.end(),
                   [](const std::string &a, const std::string &b) { return effort_rank_less(a, b); });
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  json objects = json::array();
  for (const auto &level : levels) {
    if (auto object = codex_reasoning_level(level)) objects.push_back(std::move(*object));
  }
  return objects;
}

// `codex` is Codex's own record of the model, or null. The order matters: the base object is
// copied, known fields overwrite it, unwanted ones are erased, and defaults fill only what is
// still absent.
json codex_catalog_entry(const json &entry, const json *codex, std::size_t priority, const json &connection) {
  bool image = false;
  // A fallback source means that nobody reported on vision, so Codex's record decides. Without a
  // record the model is treated as text only.
  if (member_is(entry, "/capabilitySources/vision", "fallback")) {
    image = codex && member_true(*codex, "supports_image_detail_original");
  } else {
    image = member_true(entry, "vision");
  }
  json out = codex && codex->is_object() ? *codex : catalog_template();
  const std::string id = std::string(base::json_text_member(entry, "id"));
  out["slug"] = id;
  out["display_name"] = id;
  out["description"] = base::json_text_member(entry, "vendor");
  out["visibility"] = "list";
  out["supported_in_api"] = true;
  out["priority"] = priority;
  const std::uint64_t window = recommend_context_window(entry, codex);
  out["context_window"] = window;
  // The maximum is never below the window in use: a declared 128000 beside a window of 200000
  // gives 200000, while a larger declared value is kept.
  if (auto declared = base::json_unsigned(entry.value("contextWindow", json()))) {
    out["max_context_window"] = std::max(*declared, window);
  } else {
    out["max_context_window"] = window;
  }
  // Removes the limit inherited from the copied record. It has to happen before the compatibility
  // values are applied, or a value they supply under this name would be lost as well.
  out.erase("auto_compact_token_limit");
  const std::string protocol =
      official_protocols(base::json_text_member(connection, "codexApiFormat"), &entry, "responses");
  const json limits = catalog_compatibility_limits(entry, codex, protocol);
  // These values override whatever was set above, the context window included. Fields assigned or
  // erased further down still win over them.
  if (const json *values = base::json_member(limits, "values"); values && values->is_object()) {
    for (auto it = values->begin(); it != values->end(); ++it) out[it.key()] = it.value();
  }
  out["input_modalities"] = image ? json::array({"text", "image"}) : json::array({"text"});
  out["supports_image_detail_original"] = image;

  const json *listed = base::json_member(entry, "reasoningLevels");
  const bool has_levels = listed && listed->is_array();
  // A false that is merely the fallback proves nothing, so it does not count as knowing.
  const bool known_not_to_reason =
      member_false(entry, "reasoning") && !member_is(entry, "/capabilitySources/reasoning", "fallback");
  // Codex's own level list stays only when there is a record and the entry has nothing better to
  // say: no level list and no reliable statement that the model does not reason.
  if (!codex || has_levels || known_not_to_reason)
    out["supported_reasoning_levels"] = reasoning_levels_for(entry, connection);

  // The entry's default comes first, then Codex's. It is written only if the supported levels
  // contain it, so this has to follow the block that settles them: "medium" against low and high
  // leaves no default at all.
  std::string level = std::string(base::json_text_member(entry, "defaultReasoningLevel"));
  if (level.empty() && codex) level = base::json_text_member(*codex, "default_reasoning_level");
  out.erase("default_reasoning_level");
  if (!level.empty()) {
    const json *supported = base::json_member(out, "supported_reasoning_levels");
    if (supported && supported->is_array()) {
      for (const auto &object : *supported) {
        if (base::json_text_member(object, "effort") == level) {
          out["default_reasoning_level"] = level;
          break;
        }
      }
    }
  }
  // With a Codex record and only a fallback for reasoning, the record's summary settings are kept;
  // otherwise they follow the entry.
  if (!codex || !member_is(entry, "/capabilitySources/reasoning", "fallback")) {
    const bool reasons = member_true(entry, "reasoning");
    out["supports_reasoning_summary_parameter"] = reasons;
    out["default_reasoning_summary"] = reasons ? "auto" : "none";
  }
  // Erased after the compatibility values, so none of these names reaches the output, whether it
  // came from the copied record or from those values.
  for (const char *name : {"comp_hash", "max_output_tokens", "supports_websockets", "availability_nux",
                           "multi_agent_version", "tool_mode", "upgrade", "use_responses_lite"}) {
    out.erase(name);
  }
  for (const char *name : {"supports_reasoning_summaries", "supports_parallel_tool_calls"}) {
    if (!out.contains(name)) out[name] = false;
  }
  // Only these four fields are filled from the template when a Codex record lacks them; other
  // template fields, such as default_verbosity, are not added to it.
  const json defaults = catalog_template();
  for (const char *name :
       {"shell_type", "apply_patch_tool_type", "truncation_policy", "experimental_supported_tools"}) {
    if (!out.contains(name)) out[name] = defaults[name];
  }
  if (!out.contains("supported_reasoning_levels")) out["supported_reasoning_levels"] = json::array();
  // Either text is enough. The built-in instructions are added only when the object has neither a
  // base_instructions string nor a message template.
  const json *instructions = base::json_member(out, "base_instructions");
  const json *template_text = base::json_path(out, "/model_messages/instructions_template");
  if (!(instructions && instructions->is_string()) && !(template_text && template_text->is_string())) {
    out["base_instructions"] = kBaseInstructions;
  }
  return out;
}

// The capability of `model_id` in the document's public catalog entries.
json catalog_capability_for(const json &document, std::string_view model_id) {
  const json *entries = base::json_member(document, "modelsDev");
  if (!entries || !entries->is_array()) return json::object();
  const json *found = canonical_model_entry(*entries, model_id);
  if (!found) return json::object();
  const std::string canonical = std::string(base::json_text_member(*found, "canonicalModelId"));
  // The first match may be a reseller's entry, so its canonical id is looked up in turn. If that
  // finds nothing, the first match is kept.
  if (!canonical.empty()) {
    if (const json *second = canonical_model_entry(*entries, canonical)) found = second;
  }
  const json *capability = base::json_member(*found, "capability");
  return capability ? *capability : json::object();
}

}  // namespace

// "high" gives effort "high" with the description "high reasoning effort"; an unknown name gives
// nothing.
std::optional<json> codex_reasoning_level(std::string_view level) {
  if (std::find(std::begin(kReasoningLevels), std::end(kReasoningLevels), level) == std::end(kReasoningLevels)) {
    return std::nullopt;
  }
  return json{{"effort", std::string(level)}, {"description", std::string(level) + " reasoning effort"}};
}

CodexCatalogEntries::CodexCatalogEntries(const json &entries, const json &codex_models, const json &connection,
                                         bool include_all)
    : entries_(entries), codex_models_(codex_models), connection_(connection), include_all_(include_all) {}

// Returns the next convertible entry, or nothing at the end or when the list is not an array. The
// position moves before the filters run, so a skipped entry is not seen again. Priority is the
// index in the input list, so skipping leaves gaps: if entry 0 is skipped, the first result has
// priority 1.
std::optional<json> CodexCatalogEntries::next() {
  while (entries_.is_array() && position_ < entries_.size()) {
    const std::size_t priority = position_++;
    const json &entry = entries_[priority];
    if (!entry.is_object() || is_retired_lifecycle(entry) || classify_model_kind(entry)) continue;
    // Only a list of exactly ["gemini"] is excluded; a model that offers another endpoint as well
    // passes.
    if (const json *endpoints = base::json_member(entry, "catalogEndpoints");
        endpoints && *endpoints == json::array({"gemini"})) {
      continue;
    }
    // Unless all models are wanted, only those reached through the responses protocol are kept. An
    // "auto" adapter is resolved for each entry, while a fixed adapter accepts or rejects the
    // whole list alike.
    if (!include_all_) {
      std::string protocol = std::string(base::json_text_member(connection_, "adapter"));
      if (protocol == "auto")
        protocol = official_protocols(base::json_text_member(connection_, "codexApiFormat"), &entry, "responses");
      if (protocol != "responses" && protocol != "openai-responses") continue;
    }
    const json *codex = find_codex_model(codex_models_, base::json_text_member(entry, "id"));
    return codex_catalog_entry(entry, codex, priority, connection_);
  }
  return std::nullopt;
}

Status write_codex_model_catalog(const ModelCatalogContext &context, const json &connection, const json &entries,
                                 bool include_all) {
  json list = entries.is_array() ? entries : json::array();
  const std::string codex_model = std::string(base::json_text_member(connection, "codexModel"));
  if (!codex_model.empty()) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const json &entry) {
      return base::json_text_member(entry, "id") == codex_model;
    });
    // The configured model is appended at the end, so it gets the lowest place in the priority
    // order. A failure to read the capability document returns here, before anything is written.
    if (!listed) {
      TSY_ASSIGN_OR_RETURN(auto document, read_model_capabilities(context.data_dir));
      // Only id and vendor are known at this point; the merge supplies the capabilities or their
      // fallbacks, on which the conversion relies.
      json entry = {{"id", codex_model}, {"vendor", base::json_text_member(connection, "displayName")}};
      list.push_back(
          merge_model_capabilities(std::move(entry), document, catalog_capability_for(document, codex_model)));
    }
  }
  TSY_ASSIGN_OR_RETURN(auto annotated, annotate_retired_models(context.data_dir, connection, std::move(list)));
  const json codex_models = read_codex_model_list(context.codex_home);
  CodexCatalogEntries walker(annotated, codex_models, connection, include_all);
  json models = json::array();
  while (auto entry = walker.next()) models.push_back(std::move(*entry));
  // The error_code overload reports a failure as a Status instead of throwing; an existing folder
  // is not an error.
  std::error_code error;
  std::filesystem::create_directories(context.codex_home, error);
  if (error) return fail(kCodexCatalogDirCreateFailedPrefix + error.message());
  // The file is replaced as a whole, so models from an earlier write do not linger.
  return store::replace_file_atomically(context.codex_home / kCodexModelCatalogFile,
                                        base::stored_json(json{{"models", std::move(models)}}));
}

}  // namespace tessary::catalog
