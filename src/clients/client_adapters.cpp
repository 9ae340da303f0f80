/*
 * Computes the new file contents that point five clients at the local gateway, and leaves the
 * writing to the caller. The entry point resolves the client's paths, the route's connection, the
 * cached model entry, the protocol and the gateway address into one AdapterRoute, then hands it to
 * the builder for that client. Each builder turns the route into key paths and values and returns
 * one write per file, in path order. The TOML builders share a helper that edits the existing
 * document through set_client_toml_value, and a failure in one file drops the whole result.
 */
#include "clients/client_adapters.hpp"

#include "base/json_members.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/protocols.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_model_support.hpp"
#include "clients/clients_messages.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "clients/harness_config.hpp"
#include "clients/vscode_model_groups.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;
using Writes = std::vector<ClientFileWrite>;
using KeyPath = std::vector<std::string>;

namespace {

const std::string kKey(kGatewayKey);
// Used when the route has no cached entry or its `contextWindow` is not an unsigned number.
constexpr std::uint64_t kDefaultKimiContext = 128000;

// What every adapter starts from.
struct AdapterRoute {
  // Kept in the order client_config_paths returns them; cline_writes pairs files with contents by
  // position.
  std::vector<fs::path> paths;
  // Borrowed from the settings in the wiring state, so a route must not outlive them.
  const store::Provider *connection = nullptr;
  std::string model;
  // Empty when the model is not in the connection's cached directory; the route is still usable
  // then.
  std::optional<json> entry;
  std::string protocol;  // "openai-responses", "anthropic-messages" or "chat-completions"
  std::string base_url;  // the OpenAI-style gateway base of the client
};

// Folds the accepted spellings into three names, so "messages" becomes "anthropic-messages". An
// unknown or empty value ends up as "chat-completions".
std::string normalised_protocol(std::string_view declared) {
  if (declared == "responses" || declared == "openai-responses") return "openai-responses";
  if (declared == "anthropic" || declared == "messages" || declared == "anthropic-messages") {
    return "anthropic-messages";
  }
  return "chat-completions";
}

struct TomlSetting {
  // One element per key level, so a dot or slash inside an element stays part of that key.
  KeyPath path;
  json value;
};

// Edits the current text in memory and returns it with a record of the old state. One setting that
// cannot be converted or placed fails the whole file, so no half-edited text gets out.
Result<ClientFileWrite> toml_file_write(const fs::path &path, const std::vector<TomlSetting> &settings) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  const bool existed = read.has_value();
  // A missing file is edited as an empty document; `existed` keeps it apart from a file that is
  // present but empty.
  const std::string before = read.value_or(std::string());
  auto document = TomlDocument::parse(before);
  if (!document.ok()) return fail(kTomlUnreadable);
  json keys = json::array();
  for (const TomlSetting &setting : settings) {
    auto item = toml_value_from_json(setting.value);
    if (!item) return fail(kTomlFieldTypeMismatch);
    TSY_TRY(set_client_toml_value(*document, setting.path, *item));
    keys.push_back(setting.path);
  }
  // The record keeps the full old text and the key paths that were set, next to the new content,
  // so the change can be described without reading the file again.
  json record = {{"file", path.string()},       {"before", before}, {"beforeExisted", existed},
                 {"content", document->text()}, {"toml", true},     {"keys", keys}};
  return ClientFileWrite{path, document->text(), std::move(record)};
}

Result<Writes> kimi_writes(const ClientWiringState &state, const AdapterRoute &route) {
  const fs::path &file = route.paths.front();
  const json *window = route.entry ? base::json_member(*route.entry, "contextWindow") : nullptr;
  const std::uint64_t context = base::json_unsigned(window).value_or(kDefaultKimiContext);
  // The slash belongs to the name: the table is `models` with the single key "tessary/default"
  // below it, and `default_model` must hold the same string.
  const std::string alias = "tessary/default";
  std::vector<TomlSetting> settings = {
      {{"providers", "tessary", "type"}, "kimi"},
      {{"providers", "tessary", "base_url"}, route.base_url},
      {{"providers", "tessary", "api_key"}, kKey},
      {{"models", alias, "provider"}, "tessary"},
      {{"models", alias, "model"}, route.model},
      {{"models", alias, "max_context_size"}, context},
      {{"default_model"}, alias},
  };
  // client_config_paths may choose either of two Kimi directories. The `capabilities` key is added
  // when the chosen file is the one in the share directory, so this expression must match the one
  // used there.
  const fs::path share_file =
      env_dir_or_default(state, "KIMI_SHARE_DIR", client_home_dir(state) / ".kimi") / "config.toml";
  if (file == share_file) settings.push_back({{"models", alias, "capabilities"}, json::array({"tool_use"})});
  TSY_ASSIGN_OR_RETURN(auto write, toml_file_write(file, settings));
  return Writes{std::move(write)};
}

Result<Writes> grok_writes(const AdapterRoute &route) {
  // The alias links two places: the `model` table that describes the route and `models.default`,
  // which selects it.
  const std::string alias = "tessary_default";
  TSY_ASSIGN_OR_RETURN(auto write,
                       toml_file_write(route.paths.front(), {
                                                                {{"model", alias, "model"}, route.model},
                                                                {{"model", alias, "name"}, route.model},
                                                                {{"model", alias, "base_url"}, route.base_url},
                                                                {{"model", alias, "api_key"}, kKey},
                                                                {{"model", alias, "api_backend"}, "chat_completions"},
                                                                {{"models", "default"}, alias},
                                                                {{"features", "campaigns"}, false},
                                                            }));
  return Writes{std::move(write)};
}

Result<Writes> cline_writes(const ClientWiringState &state, const AdapterRoute &route) {
  if (!client_supports_model_config(state.search, "cline")) return fail(kClineTooOld);
  // The loop below indexes the paths by the position of the file contents, so any other count
  // would mismatch or run past the end.
  if (route.paths.size() != 4) return fail(kClientConfigPathIncomplete);
  const std::string &model = route.model;
  const std::string &base = route.base_url;
  const KeyPath settings_path = {"providers", "openai-compatible", "settings"};
  const KeyPath provider_path = {"providers", "openai-compatible", "provider"};
  // The path is taken by value, so each call extends a copy and the shared prefixes stay
  // unchanged.
  auto under = [](KeyPath path, std::string key) {
    path.push_back(std::move(key));
    return path;
  };
  // The four groups follow the path order of client_config_paths: providers.json, models.json,
  // globalState.json, secrets.json. Reordering either list would put settings, and the key, into
  // the wrong file. Values use json(...) with parentheses because braces can wrap a value in an
  // array.
  const std::vector<std::vector<JsonGroup>> files = {
      {{{"version"}, json(1)},
       {{"lastUsedProvider"}, json("openai-compatible")},
       {under(settings_path, "provider"), json("openai-compatible")},
       {under(settings_path, "model"), json(model)},
       {under(settings_path, "baseUrl"), json(base)},
       {under(settings_path, "apiKey"), json(kKey)}},
      {{under(provider_path, "name"), json("OpenAI Compatible")},
       {under(provider_path, "baseUrl"), json(base)},
       {under(provider_path, "defaultModelId"), json(model)},
       {{"providers", "openai-compatible", "models", model, "id"}, json(model)},
       {{"providers", "openai-compatible", "models", model, "name"}, json(model)}},
      {{{"actModeApiProvider"}, json("openai")},
       {{"planModeApiProvider"}, json("openai")},
       {{"actModeOpenAiModelId"}, json(model)},
       {{"planModeOpenAiModelId"}, json(model)},
       {{"openAiBaseUrl"}, json(base)},
       {{"actModeOpenAiModelInfo"}, json(nullptr)},
       {{"planModeOpenAiModelInfo"}, json(nullptr)}},
      {{{"openAiApiKey"}, json(kKey)}},
  };
  Writes writes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    TSY_ASSIGN_OR_RETURN(auto write, json_group_file_write(route.paths[i], files[i]));
    writes.push_back(std::move(write));
  }
  return writes;
}

Result<Writes> vscode_writes(const ClientWiringState &state, const AdapterRoute &route) {
  if (!client_supports_model_config(state.search, "vscode")) return fail(kVscodeTooOld);
  // Built once before the loop, so each profile receives the same group, and a model that cannot
  // be described fails before any file is prepared.
  TSY_ASSIGN_OR_RETURN(auto group, vscode_model_entry(cached_route_models(state, route.connection->id), route.model,
                                                      route.base_url, route.protocol));
  Writes writes;
  for (const fs::path &path : route.paths) {
    // The file name decides the edit: model lists get the group, and the remaining paths are
    // settings files. There "chat.defaultModel" is one flat key containing a dot, not two levels.
    TSY_ASSIGN_OR_RETURN(auto write, path.filename() == "chatLanguageModels.json"
                                         ? write_vscode_model_group(path, group)
                                         : json_group_file_write(path, {{{"chat.defaultModel"}, json(route.model)}}));
    writes.push_back(std::move(write));
  }
  return writes;
}

}  // namespace

json cached_route_models(const ClientWiringState &state, std::string_view connection_id) {
  auto read = store::read_state_file(catalog::connection_models_cache_path(state.data_dir, connection_id));
  // A failed read and a missing cache both give an empty list, so callers treat them like a model
  // that is not listed.
  if (!read.ok() || !read->has_value()) return json::array();
  // The last argument turns exceptions off, so damaged text gives a discarded value instead of a
  // throw.
  json document = json::parse(**read, nullptr, false);
  const json *entries = base::json_member(document, "entries");
  return entries && entries->is_array() ? *entries : json::array();
}

// Keep this list in step with the dispatch in apply_adapter_client_models: an id added here
// without its own branch there would be handled as the harness.
bool is_adapter_client(std::string_view id) {
  return id == "kimi-code" || id == "grok-build" || id == "deepseek-harness" || id == "cline" || id == "vscode";
}

std::optional<json> route_model_entry(const ClientWiringState &state, std::string_view connection_id,
                                      std::string_view model) {
  // Ids must match exactly, including case, and the first of several equal ids wins. The entry is
  // returned as a copy because the list is a temporary.
  for (const json &entry : cached_route_models(state, connection_id)) {
    const json *id = base::json_member(entry, "id");
    if (id && id->is_string() && id->get<std::string>() == model) return entry;
  }
  return std::nullopt;
}

Result<std::optional<Writes>> apply_adapter_client_models(const ClientWiringState &state, std::string_view id,
                                                          std::uint16_t port, const json &route_value) {
  // An empty optional means the client belongs to another writer, which is different from a
  // failure.
  if (!is_adapter_client(id)) return std::optional<Writes>();
  AdapterRoute route;
  TSY_ASSIGN_OR_RETURN(auto paths, client_config_paths(state, id));
  route.paths = std::move(paths);
  if (route.paths.empty()) return fail(kInvalidClient);
  route.connection = store::find_connection(state.settings, base::json_text_member(route_value, "providerId"));
  if (!route.connection) return fail(kRouteConnectionMissing);
  route.model = std::string(base::json_text_member(route_value, "model"));
  route.entry = route_model_entry(state, route.connection->id, route.model);
  // The catalog falls back to the connection's own API format; a connection without
  // one is taken as speaking Anthropic messages.
  json connection = store::write_provider(*route.connection);
  // The default goes into the JSON copy, so the stored connection keeps its empty format.
  if (route.connection->codex_api_format.empty()) connection["codexApiFormat"] = "anthropic-messages";
  route.protocol = normalised_protocol(catalog::declared_protocols_for_model(
      state.data_dir, connection, std::string_view(route.model), "anthropic-messages"));
  route.base_url = client_gateway_base_url(port, id) + "/v1";

  // This starting failure is replaced in each branch below; it is there because a Result needs an
  // initial value.
  Result<Writes> writes = fail(kInvalidClient);
  if (id == "kimi-code") {
    writes = kimi_writes(state, route);
  } else if (id == "grok-build") {
    writes = grok_writes(route);
  } else if (id == "cline") {
    writes = cline_writes(state, route);
  } else if (id == "vscode") {
    writes = vscode_writes(state, route);
  } else {
    writes = harness_writes(route.paths, route.model, route.entry, route.protocol, route.base_url);
  }
  if (!writes.ok()) return std::move(writes).take_error();
  return std::optional<Writes>(std::move(*writes));
}

Status set_client_toml_value(TomlDocument &document, const KeyPath &path, const TomlItem &value) {
  if (path.empty()) return fail(kTomlFieldEmpty);
  // Visits each parent level but not the last key. For providers, tessary, type it checks
  // `providers` and then `providers.tessary`, creating the absent ones from the outside in. Tables
  // created before a later refusal stay in the document, so a caller should drop the document on
  // failure.
  for (std::size_t depth = 1; depth < path.size(); ++depth) {
    const KeyPath level(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    auto item = document.get(level);
    if (!item) {
      TomlItem table;
      table.kind = TomlItem::Kind::Table;
      if (!document.set(level, table).ok()) return fail(kTomlFieldTypeMismatch);
      continue;
    }
    // An inline table can hold keys like a normal one, so both are accepted; a plain value or
    // another kind of item on the way is refused rather than replaced.
    const bool table = item->kind == TomlItem::Kind::Table ||
                       (item->kind == TomlItem::Kind::Value && item->value_kind == TomlItem::ValueKind::InlineTable);
    if (!table) return fail(kTomlFieldTypeMismatch);
  }
  auto set = document.set(path, value);
  // Maps the document's own "level is not a table" error to the message used above, so both routes
  // to that refusal read the same.
  if (!set.ok()) return fail(set.error() == kTomlLevelNotTable ? kTomlFieldTypeMismatch : set.error());
  return ok_status();
}

std::optional<TomlItem> get_client_toml_value(const TomlDocument &document, const KeyPath &path) {
  return document.get(path);
}

}  // namespace tessary::clients
