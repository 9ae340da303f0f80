/*
 * Points coding clients with JSON settings at the local gateway. For a client id, port and model,
 * apply_json_client_models resolves the client's paths, lets the adapter clients answer first, and
 * otherwise has groups_for build the settings as groups, each a member path with its new value.
 * json_group_file_write then turns the groups of each file into a ClientFileWrite. Members that
 * are lists are replaced whole, so the existing file is read first and foreign entries are carried
 * over. The groups of both files are built before the first write is made, so a malformed second
 * file is noticed early.
 */
#include "clients/json_client_wiring.hpp"

#include <string>

#include "base/json_members.hpp"
#include "clients/client_adapters.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;
using Groups = std::vector<JsonGroup>;

namespace {

const std::string kGatewayKeyText(kGatewayKey);

// The file's value as the JSON-with-comments reader sees it; "{}" when missing.
Result<json> read_client_json(const fs::path &path) {
  // `read` owns the text that the string_view below points into, so it has to stay alive until the
  // parse is done.
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  return jsonc_to_value(read.has_value() ? std::string_view(*read) : std::string_view("{}"));
}

// The array at `name`, or an empty one when absent; nothing when it holds another type.
std::optional<json> array_member_or_empty(const json &value, std::string_view name) {
  // A member of another type gives nothing, not an empty list, so that callers refuse the file
  // instead of replacing something the user put there.
  const json *found = base::json_member(value, name);
  if (!found) return json::array();
  if (!found->is_array()) return std::nullopt;
  return *found;
}

// The array at `name` with `entry` appended unless it is already there.
Result<json> with_listed_entry(const json &value, std::string_view name, const std::string &entry,
                               const char *not_array) {
  // Returns the complete list, because the group built from it replaces the whole member. The
  // containment test keeps repeated writes from adding the entry again.
  auto list = array_member_or_empty(value, name);
  if (!list) return fail(not_array);
  if (!base::json_array_contains(*list, entry)) list->push_back(entry);
  return *list;
}

// Two layouts of the settings are supported. With model "m1" the newer one keys the model by its
// name and selects "tessary/m1", while the older one keeps it under the fixed key "selected" and
// selects "tessary/selected". In both, the part after the slash must match a key in `models`.
Result<Groups> opencode_groups(const json &value, const std::string &base, const std::string &model) {
  const json *schema = base::json_member(value, "$schema");
  // The newer layout is chosen when the file already has `providers` or its $schema text contains
  // "v2"; a missing or empty file therefore gets the older one.
  const bool new_schema = base::json_member(value, "providers") ||
                          (schema && schema->is_string() && schema->get<std::string>().find("v2") != std::string::npos);
  if (new_schema) {
    json provider = {{"name", "Tessary"},
                     {"package", "@opencode/ai/providers/openai-compatible"},
                     {"settings", {{"baseURL", base + "/v1"}, {"apiKey", kGatewayKeyText}}},
                     {"models", {{model, {{"name", model}}}}}};
    return Groups{{{"providers", "tessary"}, provider}, {{"model"}, json("tessary/" + model)}};
  }
  json provider = {{"name", "Tessary"},
                   {"npm", "@ai-sdk/openai-compatible"},
                   {"options", {{"baseURL", base + "/v1"}, {"apiKey", kGatewayKeyText}}},
                   {"models", {{"selected", {{"id", model}, {"name", model}}}}}};
  return Groups{{{"provider", "tessary"}, provider}, {{"model"}, json("tessary/selected")}};
}

// The provider entry does not hold the key but the name of a variable, and the `env` group sets
// that variable; both must use kGatewayKeyVariable.
Groups qwen_groups(const std::string &base, const std::string &model) {
  // json::array is spelled out so that the braces give a list with one object, not an object or a
  // nested list of pairs. "${session_id}" is written as it stands; nothing here replaces it.
  json provider = json::array({{{"id", model},
                                {"name", model},
                                {"baseUrl", base + "/v1"},
                                {"envKey", std::string(kGatewayKeyVariable)},
                                {"wireApi", "chat-completions"},
                                {"generationConfig", {{"customHeaders", {{"x-session-id", "${session_id}"}}}}}}});
  return Groups{{{"modelProviders", "tessary"}, provider},
                {{"providerProtocol", "tessary"}, json("openai")},
                {{"env", std::string(kGatewayKeyVariable)}, json(kGatewayKeyText)},
                {{"security", "auth", "selectedType"}, json("openai")},
                {{"model", "name"}, json(model)}};
}

// Model entries another tool or the user added; ours are replaced on every write.
bool is_foreign_vendor_entry(const json &entry) { return base::json_text_member(entry, "vendor") != "tessary"; }

// Entries with no id, or an id that is not a string, count as foreign and are kept.
// "custom:tessary/default" is ours, and so is any other id with that prefix.
bool lacks_custom_tessary_prefix(const json &entry) {
  const json *id = base::json_member(entry, "id");
  return !(id && id->is_string() && id->get_ref<const std::string &>().starts_with("custom:tessary/"));
}

// Rebuilds `customModels` from the foreign entries in their order, then adds ours at the end, so
// repeated writes leave a single entry of ours.
Result<Groups> droid_groups(const json &value, const std::string &base, const std::string &model) {
  auto existing = array_member_or_empty(value, "customModels");
  if (!existing) return fail(kDroidCustomModelsNotArray);
  json models = json::array();
  for (const json &entry : *existing) {
    if (lacks_custom_tessary_prefix(entry)) models.push_back(entry);
  }
  // The id is fixed and does not contain the model, so the session default below stays valid when
  // the model changes.
  models.push_back({{"id", "custom:tessary/default"},
                    {"model", model},
                    {"displayName", "Tessary " + model},
                    {"baseUrl", base + "/v1"},
                    {"apiKey", kGatewayKeyText},
                    {"provider", "generic-chat-completion-api"}});
  return Groups{{{"customModels"}, models}, {{"sessionDefaultSettings", "model"}, json("custom:tessary/default")}};
}

// Same rebuilding as for droid, but ownership is told by `vendor`; an entry without one is kept.
// The id in `models` and the one in `availableModels` must be the same text.
Result<Groups> codebuddy_model_groups(const json &value, const std::string &base, const std::string &model) {
  auto existing = array_member_or_empty(value, "models");
  if (!existing) return fail(kModelsNotArray);
  json models = json::array();
  for (const json &entry : *existing) {
    if (is_foreign_vendor_entry(entry)) models.push_back(entry);
  }
  // This client gets the full chat completions address, where the other builders stop at "/v1".
  models.push_back({{"id", "tessary/" + model},
                    {"name", "Tessary " + model},
                    {"vendor", "tessary"},
                    {"apiKey", kGatewayKeyText},
                    {"url", base + "/v1/chat/completions"},
                    {"supportsToolCall", true}});
  TSY_ASSIGN_OR_RETURN(auto available,
                       with_listed_entry(value, "availableModels", "tessary/" + model, kAvailableModelsNotArray));
  return Groups{{{"models"}, models}, {{"availableModels"}, available}};
}

// The groups of the client's first file and, for clients with a JSON second file,
// of the second; gemini-cli's second file is a dotenv file, handled by the caller.
struct ClientGroups {
  Groups first;
  std::optional<Groups> second;
};

// Expects at least one path, which the caller has checked. Clients handled before the size check
// need just the first file's content here; those after it also need the second.
Result<ClientGroups> groups_for(std::string_view id, const std::vector<fs::path> &paths, const std::string &base,
                                const std::string &model) {
  // Read for each client, even where the groups do not depend on the content, so a file that
  // cannot be parsed stops the operation here.
  TSY_ASSIGN_OR_RETURN(auto first, read_client_json(paths.front()));
  if (id == "opencode" || id == "mimo-code") {
    TSY_ASSIGN_OR_RETURN(auto groups, opencode_groups(first, base, model));
    return ClientGroups{std::move(groups), std::nullopt};
  }
  if (id == "gemini-cli") {
    // These groups set just the model and the kind of login; the address and key go into the
    // dotenv file written by the caller.
    return ClientGroups{
        {{{"model", "name"}, json(model)}, {{"security", "auth", "selectedType"}, json("gemini-api-key")}},
        std::nullopt};
  }
  if (id == "qwen-code") return ClientGroups{qwen_groups(base, model), std::nullopt};
  if (id == "droid") {
    TSY_ASSIGN_OR_RETURN(auto groups, droid_groups(first, base, model));
    return ClientGroups{std::move(groups), std::nullopt};
  }
  if (paths.size() < 2) return fail(kClientConfigPathIncomplete);
  TSY_ASSIGN_OR_RETURN(auto second, read_client_json(paths[1]));
  if (id == "pi") {
    json provider = {{"baseUrl", base + "/v1"},
                     {"api", "openai-completions"},
                     {"apiKey", kGatewayKeyText},
                     {"models", json::array({{{"id", model}, {"name", model}}})}};
    // `enabledModels` lives in the second file, so the list to extend is read from there and not
    // from `first`.
    TSY_ASSIGN_OR_RETURN(auto enabled,
                         with_listed_entry(second, "enabledModels", "tessary/" + model, kPiEnabledModelsNotArray));
    return ClientGroups{
        {{{"providers", "tessary"}, provider}},
        Groups{{{"defaultProvider"}, json("tessary")}, {{"defaultModel"}, json(model)}, {{"enabledModels"}, enabled}}};
  }
  if (id == "crush") {
    json provider = {{"type", "openai-compat"},
                     {"name", "Tessary"},
                     {"base_url", base + "/v1"},
                     {"api_key", kGatewayKeyText},
                     {"models", json::array({{{"id", model}, {"name", model}}})}};
    // Both model sizes get the same selection, because the route names a single model.
    json selection = {{"model", model}, {"provider", "tessary"}};
    return ClientGroups{{{{"providers", "tessary"}, provider}},
                        Groups{{{"models", "large"}, selection}, {{"models", "small"}, selection}}};
  }
  if (id == "codebuddy-code" || id == "workbuddy") {
    TSY_ASSIGN_OR_RETURN(auto groups, codebuddy_model_groups(first, base, model));
    return ClientGroups{std::move(groups), Groups{{{"model"}, json("tessary/" + model)}}};
  }
  return fail(kInvalidClient);
}

}  // namespace

// Steps are ordered by what they rely on: the model name is validated before it goes into any
// setting, and an empty path list is rejected after the adapter clients had their turn and before
// paths.front() is used.
Result<std::vector<ClientFileWrite>> apply_json_client_models(const ClientWiringState &state, std::string_view id,
                                                              std::uint16_t port, const json &route) {
  if (id == "qoder") return fail(kQoderManualSetup);
  TSY_ASSIGN_OR_RETURN(auto paths, client_config_paths(state, id));
  const std::string model(base::json_text_member(route, "model"));
  TSY_TRY(validate_client_model_name(id, model));
  // Nothing when the client is not one of the adapter clients.
  TSY_ASSIGN_OR_RETURN(auto adapted, apply_adapter_client_models(state, id, port, route));
  if (adapted) return std::move(*adapted);
  if (paths.empty()) return fail(kInvalidClient);

  const std::string base = client_gateway_base_url(port, id);
  // Fails for an unknown client id or a list of the wrong type, before any ClientFileWrite exists.
  TSY_ASSIGN_OR_RETURN(auto groups, groups_for(id, paths, base, model));
  std::vector<ClientFileWrite> writes;
  TSY_ASSIGN_OR_RETURN(auto first, json_group_file_write(paths.front(), groups.first));
  writes.push_back(std::move(first));
  if (id == "gemini-cli") {
    // The base address goes in as it is, without the "/v1" that the JSON clients get.
    TSY_ASSIGN_OR_RETURN(auto env, write_env_evidence((paths)[1], {{"GOOGLE_GEMINI_BASE_URL", base},
                                                                   {"GEMINI_API_KEY", kGatewayKeyText}}));
    writes.push_back(std::move(env));
  } else if (groups.second) {
    TSY_ASSIGN_OR_RETURN(auto second, json_group_file_write(paths[1], *groups.second));
    writes.push_back(std::move(second));
  }
  return writes;
}

}  // namespace tessary::clients
