/*
 * Turns the model elements that different services list into JSON entries of one common shape.
 * Each builder first checks that the element has a usable id and, for some services, that the
 * model is offered at all, and returns nothing otherwise. It then settles the protocols, lets
 * `make_entry` lay down the basic members, and adds display name, prices or capabilities where the
 * service gives them. Elements of a generic provider are also matched against the catalog records,
 * which fill in what the element leaves out.
 */
#include "clients/model_entries.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/provider_price.hpp"
#include "clients/json_steps.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// The protocol names stored in entries; the spelling tables further down each map to one of these
// three.
constexpr const char *kResponses = "openai-responses";
constexpr const char *kChat = "chat-completions";
constexpr const char *kMessages = "anthropic-messages";

const json &codex_and_claude() {
  static const json clients = json::array({"codex", "claude"});
  return clients;
}

// The member when it is a non-empty string.
std::optional<std::string> text_member(const json &object, std::string_view name) {
  const json *value = base::json_member(object, name);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string &>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// False when the member is missing or no boolean, so an absent flag counts neither as true nor as
// false. Filters built on this drop a model only for an explicit value.
bool member_flag_is(const json &object, std::string_view name, bool flag) {
  const json *value = base::json_member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>() == flag;
}

json make_entry(std::string id, std::string vendor, json protocols, bool declared, const json &clients) {
  return json{{"id", std::move(id)},
              {"vendor", vendor},
              {"protocols", std::move(protocols)},
              {"protocolsDeclared", declared},
              {"clients", clients}};
}

// displayName from the element's `name_member` when that is a string, else the id.
void set_display_name(json &entry, const json &element, std::string_view name_member) {
  const json *name = base::json_member(element, name_member);
  // The entry must already hold `id`, which `make_entry` sets. An empty string still counts as a
  // name here.
  entry["displayName"] = name != nullptr && name->is_string() ? *name : entry["id"];
}

// The members of the provider price block the entry does not have yet.
void add_price_block(json &entry, const json &element) {
  // Existing members win, so the builders call this after they set `displayName` and the basic
  // members.
  const json block = catalog::read_provider_price_block(element);
  for (auto it = block.begin(); it != block.end(); ++it)
    if (!entry.contains(it.key())) entry[it.key()] = it.value();
}

// Keeps the order of first appearance, so the protocol a service lists first stays first.
void push_unique(json &list, const std::string &item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The whole path must match: "/v1/messages" is known, "/v1/messages/" is not.
std::optional<std::string> endpoint_protocol(const json &endpoint) {
  static constexpr std::pair<std::string_view, const char *> kEndpoints[] = {
      {"/responses", kResponses},      {"/v1/responses", kResponses}, {"/chat/completions", kChat},
      {"/v1/chat/completions", kChat}, {"/messages", kMessages},      {"/v1/messages", kMessages}};
  if (!endpoint.is_string()) return std::nullopt;
  for (const auto &[path, protocol] : kEndpoints)
    if (endpoint.get_ref<const std::string &>() == path) return protocol;
  return std::nullopt;
}

// Missing members speak for the model: without a type, vendor, picker flag or policy state it is
// offered. A type other than "chat" or a state other than "enabled" rules it out.
bool copilot_model_is_offered(const json &element) {
  const json *type = base::json_path(element, "/capabilities/type");
  if (type != nullptr && *type != "chat") return false;
  if (const json *vendor = base::json_member(element, "vendor"); vendor != nullptr && *vendor == "Experimental")
    return false;
  // A model switched off in the picker stays when it has a non-empty category, as with
  // "model_picker_enabled": false and "model_picker_category": "powerful".
  if (member_flag_is(element, "model_picker_enabled", false) && !text_member(element, "model_picker_category"))
    return false;
  const json *state = base::json_path(element, "/policy/state");
  return state == nullptr || *state == "enabled";
}

// The one protocol a connection's adapter fixes; nothing for "auto" and other values.
std::optional<std::string> adapter_protocol(std::string_view adapter) {
  if (adapter == "responses") return kResponses;
  if (adapter == "chat-completions") return kChat;
  if (adapter == "anthropic-messages") return kMessages;
  return std::nullopt;
}

// Tries the exact id over all records before any normalized comparison, so an exact match late in
// the list beats a merely similar one earlier. The result points into `records` and is valid only
// while that value lives unchanged.
const json *matching_record(const json &records, const std::string &id) {
  if (!records.is_array()) return nullptr;
  for (const auto &record : records)
    if (base::json_text_member(record, "modelId") == id) return &record;
  const std::string normalized = catalog::normalize_model_id(id);
  // An id that normalizes to nothing carries no information and must not be matched with records
  // whose ids do the same.
  if (normalized.empty()) return nullptr;
  for (const auto &record : records) {
    const std::string_view model_id = base::json_text_member(record, "modelId");
    if (!model_id.empty() && catalog::normalize_model_id(model_id) == normalized) return &record;
  }
  return nullptr;
}

// The second member is read only when the first gave no known protocol; the two lists are never
// merged.
json declared_protocols(const json &element) {
  json protocols = json::array();
  for (const char *name : {"protocols", "supported_endpoint_types"}) {
    const json *list = base::json_member(element, name);
    if (list == nullptr || !list->is_array()) continue;
    // Each format is wrapped in a list of its own because `protocol_from_api_format` stops at the
    // first name it knows. From ["chat", "other", "messages"] this gives chat-completions and
    // anthropic-messages, where passing the whole list would give only the first.
    for (const auto &format : *list)
      if (auto protocol = protocol_from_api_format(json::array({format}))) push_unique(protocols, *protocol);
    if (!protocols.empty()) break;
  }
  return protocols;
}

bool is_string_list(const json &value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json &e) { return e.is_string(); });
}

// One row of the table that `add_capabilities` walks. `accepts` checks the JSON type, so a
// malformed value is passed over instead of copied.
struct Capability {
  const char *name;         // member of the entry and of the service's element
  const char *record_name;  // member of the catalog record's capability object
  bool (*accepts)(const json &);
  bool only_when_reasoning = false;
};

bool is_count(const json &v) { return base::json_unsigned(v).has_value(); }
bool is_flag(const json &v) { return v.is_boolean(); }
bool is_text(const json &v) { return v.is_string(); }

// The order matters: `reasoning` must come before the rows marked true, because their test reads
// the value already stored in the entry.
constexpr std::array<Capability, 10> kCapabilities{{
    {"contextWindow", "contextWindow", is_count},
    {"maxOutputTokens", "maxOutputTokens", is_count},
    {"vision", "vision", is_flag},
    {"reasoning", "reasoning", is_flag},
    {"toolCalling", "toolCalling", is_flag},
    {"structuredOutput", "structuredOutput", is_flag},
    {"interleavedThinking", "interleavedThinking", is_flag},
    {"inputModalities", "inputModalities", is_string_list},
    {"reasoningLevels", "levels", is_string_list, true},
    {"defaultReasoningLevel", "defaultLevel", is_text, true},
}};

// The element's own capability members, else the catalog record's; reasoning levels
// only for a model that reasons; then the element's context_length and
// max_output_tokens over both.
void add_capabilities(json &entry, const json &element, const json *record) {
  const json *record_capability = record != nullptr ? base::json_member(*record, "capability") : nullptr;
  for (const auto &capability : kCapabilities) {
    // Only an explicit false skips the row; when nothing is known about reasoning, the levels are
    // still taken.
    if (capability.only_when_reasoning && member_flag_is(entry, "reasoning", false)) continue;
    const json *own = base::json_member(element, capability.name);
    const json *listed =
        record_capability != nullptr ? base::json_member(*record_capability, capability.record_name) : nullptr;
    // An own value of the wrong type does not block the catalog: with "vision": "yes" in the
    // element and true in the record, the entry gets true.
    if (own != nullptr && capability.accepts(*own))
      entry[capability.name] = *own;
    else if (listed != nullptr && capability.accepts(*listed))
      entry[capability.name] = *listed;
  }
  // Runs after the table so that it overwrites: a contextWindow of 200000 from the record becomes
  // 8192 when the element has "context_length": 8192.
  for (const auto &[from, to] :
       {std::pair{"context_length", "contextWindow"}, std::pair{"max_output_tokens", "maxOutputTokens"}}) {
    if (const json *value = base::json_member(element, from); value != nullptr && is_count(*value)) entry[to] = *value;
  }
}

// Protocols come from the first source that has any: the connection's fixed adapter, the element's
// own lists, the catalog record, and last all three protocols.
std::optional<json> provider_model_entry(const json &element, std::string_view adapter, const json &records) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  const json *record = matching_record(records, *id);
  const json declared = declared_protocols(element);
  const auto fixed = adapter_protocol(adapter);
  json protocols = json::array();
  if (fixed) {
    protocols.push_back(*fixed);
  } else if (!declared.empty()) {
    protocols = declared;
  } else if (const json *listed = record != nullptr ? base::json_member(*record, "protocols") : nullptr) {
    std::size_t position = 0;
    // `position` carries the place in the list from one call to the next; names other than the
    // three known protocols are dropped.
    while (auto protocol = next_string_element(*listed, position))
      if (*protocol == kResponses || *protocol == kChat || *protocol == kMessages) push_unique(protocols, *protocol);
  }
  // Also reached when the record lists only unknown protocols, so an entry never has an empty
  // list.
  if (protocols.empty()) protocols = json::array({kResponses, kChat, kMessages});
  // False only when neither the adapter, the element nor a catalog record says anything, as for an
  // unlisted id under the adapter "auto" with no protocol lists.
  const bool protocols_declared = fixed || !declared.empty() || record != nullptr;
  std::string vendor = text_member(element, "owned_by")
                           .value_or(record != nullptr ? text_member(*record, "vendor").value_or("custom") : "custom");
  // `id` is moved from here, so the record lookup above has to come first.
  json entry =
      make_entry(std::move(*id), std::move(vendor), std::move(protocols), protocols_declared, codex_and_claude());
  add_capabilities(entry, element, record);
  return entry;
}

}  // namespace

// The order of `names` decides, not that of the table: ["other", "messages", "chat"] gives
// anthropic-messages. Entries that are no strings are skipped.
std::optional<std::string> protocol_from_api_format(const json &names) {
  static constexpr std::pair<std::string_view, const char *> kFormats[] = {
      {"responses", kResponses},   {"openai-responses", kResponses}, {"chat", kChat},
      {"chat-completions", kChat}, {"chat_completion", kChat},       {"anthropic", kMessages},
      {"messages", kMessages},     {"anthropic-messages", kMessages}};
  if (!names.is_array()) return std::nullopt;
  for (const auto &name : names) {
    if (!name.is_string()) continue;
    for (const auto &[format, protocol] : kFormats)
      if (name.get_ref<const std::string &>() == format) return protocol;
  }
  return std::nullopt;
}

// Takes the entry by value and hands it back, unchanged when the price block has no capabilities;
// otherwise the same block is stored under both members.
json model_capabilities_entry(json entry, const json &source) {
  const json block = catalog::read_provider_price_block(source);
  if (const json *capabilities = base::json_member(block, "providerCapabilities")) {
    entry["providerCapabilities"] = *capabilities;
    entry["nativeCapabilities"] = *capabilities;
  }
  return entry;
}

// Unlike the other builders, this one marks its protocol as not declared and offers the model to
// Codex alone.
std::optional<json> official_model_entry(const json &element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  return make_entry(std::move(*id), "OpenAI", json::array({kResponses}), false, json::array({"codex"}));
}

// A model is listed only when its visibility is exactly "list". Without a `display_name` string
// the entry gets no `displayName`, as there is no fall-back to the id here.
std::optional<json> chatgpt_models_from_directory(const json &element) {
  auto slug = text_member(element, "slug");
  if (!slug || base::json_text_member(element, "visibility") != "list") return std::nullopt;
  json entry = make_entry(std::move(*slug), "openai", json::array({kResponses}), true, codex_and_claude());
  if (const json *name = base::json_member(element, "display_name"); name != nullptr && name->is_string())
    entry["displayName"] = *name;
  return model_capabilities_entry(std::move(entry), element);
}

std::optional<json> anthropic_model_entry(const json &element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  json entry = make_entry(std::move(*id), "Anthropic", json::array({kMessages}), true, codex_and_claude());
  set_display_name(entry, element, "display_name");
  return entry;
}

std::optional<json> xai_model_entry(const json &element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  json entry = make_entry(std::move(*id), "xai", json::array({kResponses}), true, codex_and_claude());
  set_display_name(entry, element, "name");
  return entry;
}

std::optional<json> copilot_models_from_endpoint(const json &element) {
  auto id = text_member(element, "id");
  if (!id || !copilot_model_is_offered(element)) return std::nullopt;
  json protocols = json::array();
  if (const json *endpoints = base::json_member(element, "supported_endpoints");
      endpoints != nullptr && endpoints->is_array()) {
    for (const auto &endpoint : *endpoints)
      if (auto protocol = endpoint_protocol(endpoint)) push_unique(protocols, *protocol);
  }
  // A missing list, or one with only unknown paths, is taken as chat completions.
  if (protocols.empty()) protocols.push_back(kChat);
  json entry = make_entry(std::move(*id), "GitHub Copilot", std::move(protocols), true, codex_and_claude());
  set_display_name(entry, element, "name");
  add_price_block(entry, element);
  return entry;
}

std::optional<json> cursor_models_from_directory(const json &element) {
  auto name = text_member(element, "name");
  // Each flag excludes the model only when explicitly set, so an element without `supportsAgent`
  // is kept.
  if (!name || member_flag_is(element, "isHidden", true) || member_flag_is(element, "isChatOnly", true) ||
      member_flag_is(element, "onlySupportsCmdK", true) || member_flag_is(element, "supportsAgent", false))
    return std::nullopt;
  // The name "default" becomes the id "auto", while the display name below falls back to the name
  // as received, "default".
  json entry =
      make_entry(*name == "default" ? "auto" : *name, "Cursor", json::array({kChat}), true, codex_and_claude());
  const json *shown = base::json_member(element, "clientDisplayName");
  entry["displayName"] = shown != nullptr && shown->is_string() ? *shown : json(*name);
  add_price_block(entry, element);
  return entry;
}

std::optional<json> imported_model_entry(std::string_view model_name, std::string_view adapter) {
  if (model_name.empty()) return std::nullopt;
  // Accepts any spelling `protocol_from_api_format` knows, such as "chat" or "anthropic"; an
  // adapter like "auto" falls back to openai-responses.
  const std::string protocol = protocol_from_api_format(json::array({adapter})).value_or(kResponses);
  return make_entry(std::string(model_name), "导入配置", json::array({protocol}), true, codex_and_claude());
}

// Data that is no array gives an empty list, not an error. Elements without a usable id are left
// out, the rest keep their order, and repeated ids are not merged.
json normalize_provider_model_list(const json &data, std::string_view adapter, const json &catalog_records) {
  json entries = json::array();
  if (!data.is_array()) return entries;
  for (const auto &element : data)
    if (auto entry = provider_model_entry(element, adapter, catalog_records)) entries.push_back(std::move(*entry));
  return entries;
}

}  // namespace tessary::clients
