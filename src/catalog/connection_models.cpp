/*
 * Builds the list of models a connection offers, from the provider's model endpoint, the cached
 * copy on disk or the ids of an imported configuration. A fetched list is normalised element by
 * element, merged by id, filled in with known capabilities, annotated with Codex limits and
 * retirement, and then written to the cache. Cached and imported lists go through the same
 * enrichment when read, so their annotations follow the current state files. Errors travel as
 * Result values, and a model's protocols carry a flag telling whether the provider declared them
 * or they were assumed.
 */
#include "catalog/connection_models.hpp"

#include <algorithm>
#include <chrono>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/capability_merge.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "catalog/compatibility_limits.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/model_capabilities.hpp"
#include "catalog/model_index.hpp"
#include "catalog/protocols.hpp"
#include "catalog/provider_price.hpp"
#include "catalog/retired_models.hpp"
#include "net/http_client.hpp"
#include "net/route_suffix.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

constexpr int kCacheVersion = 3;

// The assumption used when a provider says nothing about protocols; it depends only on the
// connection's Codex API format.
json default_protocols(const json &connection) {
  if (base::json_text_member(connection, "codexApiFormat") == "responses") return json::array({"openai-responses"});
  return json::array({"chat-completions"});
}

// Providers write protocols as names or as endpoint paths. Trimming, lowercasing, dropping
// trailing slashes and turning "_" into "-" brings them to one form: " /V1/Chat/Completions/ "
// becomes "/v1/chat/completions" and maps to "chat-completions". Unknown text gives no protocol.
std::optional<std::string> protocol_for(std::string_view raw) {
  std::string text = base::lower_ascii(base::trim_ascii(raw));
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::replace(text.begin(), text.end(), '_', '-');
  static const std::pair<const char *, const char *> table[] = {
      {"responses", "openai-responses"},
      {"openai-responses", "openai-responses"},
      {"/responses", "openai-responses"},
      {"/v1/responses", "openai-responses"},
      {"chat", "chat-completions"},
      {"chat-completions", "chat-completions"},
      {"chat-completion", "chat-completions"},
      {"/chat/completions", "chat-completions"},
      {"/v1/chat/completions", "chat-completions"},
      {"anthropic", "anthropic-messages"},
      {"anthropic-messages", "anthropic-messages"},
      {"messages", "anthropic-messages"},
      {"/messages", "anthropic-messages"},
      {"/v1/messages", "anthropic-messages"},
      {"gemini", "gemini"},
      {"generate-content", "gemini"},
      {"generatecontent", "gemini"},
  };
  for (const auto &[from, to] : table) {
    if (text == from) return std::string(to);
  }
  return std::nullopt;
}

// Appends only new items and keeps the order, so protocols from earlier sources stay in front.
void append_missing(std::vector<std::string> &list, const std::vector<std::string> &more) {
  for (const auto &item : more) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

bool array_has(const json &array, const json &value) {
  return std::find(array.begin(), array.end(), value) != array.end();
}

// A missing member or a value of another type, such as the string "true", counts as false.
bool is_true(const json &entry, const char *name) {
  const json *value = base::json_member(entry, name);
  return value && value->is_boolean() && value->get<bool>();
}

// Folds `later` into `first` (both entries of the same model id).
void fold_duplicate(json &first, const json &later) {
  // Both flags are read before anything changes, because the flag of `first` is overwritten
  // further down.
  const bool first_declared = is_true(first, "protocolsDeclared");
  const bool later_declared = is_true(later, "protocolsDeclared");
  // Declared protocols displace assumed ones. If `first` assumed "chat-completions" and `later`
  // declares "anthropic-messages", only the latter remains. When both are declared or both
  // assumed, the lists are united.
  if (later_declared && !first_declared) first["protocols"] = json::array();
  for (const char *name : {"protocols", "catalogEndpoints", "clients"}) {
    const json *more = base::json_member(later, name);
    if (!more || !more->is_array()) continue;
    // The opposite case: assumed protocols must not dilute a declared list.
    if (std::string_view(name) == "protocols" && first_declared && !later_declared) continue;
    json &target = first[name];
    // The lookup above creates a null member when the name is missing, so it has to become an
    // array before items are added.
    if (!target.is_array()) target = json::array();
    for (const auto &item : *more) {
      if (!array_has(target, item)) target.push_back(item);
    }
  }
  if (later_declared) first["protocolsDeclared"] = true;
  if (const json *caps = base::json_member(later, "providerCapabilities"); caps && caps->is_object()) {
    json &target = first["providerCapabilities"];
    if (!target.is_object()) target = json::object();
    for (auto it = caps->begin(); it != caps->end(); ++it) {
      // Capabilities are merged key by key, and the entry seen first keeps its value on a
      // conflict.
      if (!target.contains(it.key())) target[it.key()] = it.value();
    }
  }
  for (const char *name : {"lifecycleStatus", "displayName", "modelVersion", "modelKind", "created", "domain",
                           "taskTypes", "providerFeatures", "providerPrice"}) {
    const json *value = base::json_member(later, name);
    if (!value || value->is_null()) continue;
    const json *current = base::json_member(first, name);
    // These members only fill gaps in `first`, except the lifecycle status, where the latest
    // non-null value wins.
    if (std::string_view(name) == "lifecycleStatus" || !current || current->is_null()) first[name] = *value;
  }
}

// Runs the last two enrichment steps for lists read from the cache or an import. An error is
// reported through `failure` and the returned array is then empty, so the caller must test
// `failure` before using the result.
json with_codex_and_retired(const ModelCatalogContext &context, const json &connection, json entries,
                            Result<json> &failure) {
  entries = read_codex_models_cache(context.codex_home, base::json_text_member(connection, "codexApiFormat"),
                                    std::move(entries));
  auto annotated = annotate_retired_models(context.data_dir, connection, std::move(entries));
  if (!annotated.ok()) {
    failure = fail(annotated.error());
    return json::array();
  }
  return std::move(*annotated);
}

}  // namespace

// Unknown names and non-strings are skipped and synonyms collapse: ["responses", "/v1/responses"]
// gives a single "openai-responses". Anything but an array gives an empty list, which callers read
// as "nothing declared".
std::vector<std::string> parse_protocol_list(const json &value) {
  std::vector<std::string> protocols;
  if (!value.is_array()) return protocols;
  for (const auto &item : value) {
    if (!item.is_string()) continue;
    auto protocol = protocol_for(item.get_ref<const std::string &>());
    if (protocol && std::find(protocols.begin(), protocols.end(), *protocol) == protocols.end()) {
      protocols.push_back(*protocol);
    }
  }
  return protocols;
}

// Turns one element of a provider's list into a directory entry. "id" is preferred over "name"; an
// element with neither as a string is dropped.
std::optional<json> provider_model_entry(const json &element, const json &connection) {
  if (!element.is_object()) return std::nullopt;
  std::string id;
  if (const json *value = base::json_member(element, "id"); value && value->is_string()) {
    id = value->get<std::string>();
  } else if (const json *name = base::json_member(element, "name"); name && name->is_string()) {
    id = name->get<std::string>();
  } else {
    return std::nullopt;
  }
  // Stands in for missing members. It must outlive the references that the lambda below hands out.
  const json null_value;
  auto member = [&](const char *name) -> const json & {
    const json *value = base::json_member(element, name);
    return value ? *value : null_value;
  };
  std::vector<std::string> declared = parse_protocol_list(member("native_endpoints"));
  // A usable "native_endpoints" is taken alone. Only when it yields no known protocol are the
  // three other lists united.
  if (declared.empty()) {
    for (const char *name : {"protocols", "supported_endpoint_types", "supported_endpoints"}) {
      append_missing(declared, parse_protocol_list(member(name)));
    }
  }
  // The last hint, used when none of the lists gave a protocol. An unknown type leaves `declared`
  // empty.
  if (declared.empty()) {
    const json &target = member("type_target");
    const std::string type = target.is_string() ? target.get<std::string>() : "";
    if (type == "openai")
      declared = {"openai-responses", "chat-completions"};
    else if (type == "anthropic")
      declared = {"anthropic-messages"};
    else if (type == "gemini")
      declared = {"chat-completions"};
  }
  const json &owner = member("owned_by");
  json entry = json::object();
  entry["id"] = id;
  entry["vendor"] = owner.is_string() ? owner.get<std::string>() : base::json_text_member(connection, "displayName");
  entry["protocols"] = declared.empty() ? default_protocols(connection) : json(declared);
  // Records whether the protocols come from the provider or from the connection's default;
  // fold_duplicate relies on this to decide which list survives.
  entry["protocolsDeclared"] = !declared.empty();
  entry["catalogEndpoints"] = json::array();
  entry["clients"] = json::array({"codex", "claude"});
  json block = read_provider_price_block(element);
  // Copied last, so a member of the price block replaces one of the same name set above.
  for (auto it = block.begin(); it != block.end(); ++it) entry[it.key()] = it.value();
  return entry;
}

// Fetches and normalises a model list whose array sits under `list_key`. Transport, status, size,
// JSON and shape problems each stop the fetch with a message; a single unusable element is merely
// skipped, so a successful result may be empty.
Result<json> fetch_remote_model_list(const std::string &url, std::string_view list_key, const json &connection,
                                     std::stop_token cancel) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"accept", "application/json"}, {"X-Vudozi-Prices", "1"}};
  const std::string token = std::string(base::json_text_member(connection, "bearerToken"));
  if (!token.empty()) {
    // The adapter decides how the token is sent: "x-api-key" with a version header for Anthropic,
    // a bearer header otherwise. Without a token neither is sent.
    if (base::json_text_member(connection, "adapter") == "anthropic-messages") {
      request.headers.push_back({"x-api-key", token});
      request.headers.push_back({"anthropic-version", "2023-06-01"});
    } else {
      request.headers.push_back({"authorization", "Bearer " + token});
    }
  }
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(12);
  options.max_response_bytes = kModelListLimitBytes;
  options.cancel = std::move(cancel);
  auto response = net::http_fetch(request, options);
  if (!response.ok()) return fail(kModelListRequestFailed);
  if (response->status < 200 || response->status > 299)
    return fail(kModelListHttpStatusPrefix + std::to_string(response->status));
  // Has to come before the general body check below, which would report an oversized answer as a
  // plain request failure.
  if (response->body_failure == net::HttpFailure::too_large || response->body.size() > kModelListLimitBytes) {
    return fail(kModelListTooLarge);
  }
  if (response->body_failure != net::HttpFailure::none) return fail(kModelListRequestFailed);
  auto document = base::try_parse_json(response->body);
  if (!document) return fail(kModelListJsonInvalid);
  const json *list = base::json_member(*document, list_key);
  if (!list || !list->is_array()) return fail(kModelListFormatInvalid);
  json entries = json::array();
  for (const auto &element : *list) {
    if (auto entry = provider_model_entry(element, connection)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// Gives one entry per id, sorted by id. Entries without an id are dropped, and repeated ones are
// folded into the first in list order.
json merge_directory_entries(const json &entries) {
  json merged = json::array();
  // Holds indexes rather than pointers, since growing `merged` may move its elements. Sorting
  // makes these positions stale, so it waits until all entries are folded.
  std::unordered_map<std::string, std::size_t> positions;
  for (const auto &entry : entries) {
    const std::string id = std::string(base::json_text_member(entry, "id"));
    if (id.empty()) continue;
    auto [it, inserted] = positions.emplace(id, merged.size());
    if (inserted)
      merged.push_back(entry);
    else
      fold_duplicate(merged[it->second], entry);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const json &a, const json &b) {
    return base::json_text_member(a, "id") < base::json_text_member(b, "id");
  });
  return merged;
}

json merge_directory_capabilities(json entries, const json &document) {
  if (!entries.is_array()) return entries;
  // Built once for the whole list, so that the capability document isn't indexed again for each
  // entry.
  const ModelIndex index = build_model_index(document);
  for (auto &entry : entries) {
    // Looked up before the next line moves the entry away, because the lookup needs its id.
    const json capability = indexed_model_capability(index, base::json_text_member(entry, "id"));
    entry = merge_model_capabilities(std::move(entry), document, capability);
  }
  return entries;
}

// Makes an entry from nothing but an id. Its protocols are the connection's default and are marked
// as not declared, so a declaring duplicate would replace them in a merge.
json imported_model_entry(std::string_view model_id, const json &connection) {
  json entry = json::object();
  entry["id"] = std::string(model_id);
  entry["vendor"] = "导入配置";
  entry["catalogEndpoints"] = json::array();
  entry["protocols"] = default_protocols(connection);
  entry["protocolsDeclared"] = false;
  return entry;
}

// A missing or unreadable file, invalid JSON and a "models" member that isn't an array all give an
// empty list. The directory therefore still works on a machine without Codex's cache.
json read_codex_model_list(const std::filesystem::path &codex_home) {
  auto text = store::read_state_file(codex_home / "models_cache.json");
  if (!text.ok() || !text->has_value()) return json::array();
  auto document = base::try_parse_json(**text);
  const json *models = document ? base::json_member(*document, "models") : nullptr;
  return models && models->is_array() ? *models : json::array();
}

// Returns the first model whose "slug" equals the id exactly. The pointer leads into
// `codex_models` and is valid only while that array lives unchanged.
const json *find_codex_model(const json &codex_models, std::string_view id) {
  for (const auto &model : codex_models) {
    const json *slug = base::json_member(model, "slug");
    if (slug && slug->is_string() && slug->get_ref<const std::string &>() == id) return &model;
  }
  return nullptr;
}

// Adds the Codex context window, its source and the compatibility limits to each object in the
// list. A model unknown to Codex is still annotated, with `codex` null.
json read_codex_models_cache(const std::filesystem::path &codex_home, std::string_view codex_api_format, json entries) {
  if (!entries.is_array()) return entries;
  const json codex_models = read_codex_model_list(codex_home);
  for (auto &entry : entries) {
    if (!entry.is_object()) continue;
    const json *codex = find_codex_model(codex_models, base::json_text_member(entry, "id"));
    entry["codexContextWindow"] = recommend_context_window(entry, codex);
    const std::string protocol = official_protocols(codex_api_format, &entry, "responses");
    entry["codexCompatibility"] = catalog_compatibility_limits(entry, codex, protocol);
    std::string source = "fallback";
    // Names where the window came from, trying the entry's recommended window, then its native
    // Codex window, then Codex's own cache. A recommended window without a recorded source is
    // credited to the public catalog.
    if (base::json_unsigned(entry.value("recommendedContextWindow", json()))) {
      const json *label = base::json_path(entry, "/capabilitySources/recommendedContextWindow");
      source = label && label->is_string() ? label->get<std::string>() : std::string(kPublicCatalogLabel);
    } else if (base::json_unsigned(entry.value("nativeCodexContextWindow", json()))) {
      source = "codex";
    } else if (const json *window = codex ? base::json_member(*codex, "context_window") : nullptr;
               window && base::json_unsigned(*window)) {
      // A window of 0 in Codex's cache carries no information and is labelled "fallback".
      source = *base::json_unsigned(*window) != 0 ? "codex" : "fallback";
    }
    entry["codexContextWindowSource"] = source;
  }
  return entries;
}

// Unlike the overload that takes a data directory, this one also compares the adapter, reports a
// damaged file as an error and enriches the entries. A missing file, or one written for other
// settings, is no error: the imported model ids are used instead.
Result<json> read_connection_models_cache(const ModelCatalogContext &context, const json &connection) {
  const std::string id = std::string(base::json_text_member(connection, "id"));
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(connection_models_cache_path(context.data_dir, id)));
  TSY_ASSIGN_OR_RETURN(auto document, read_model_capabilities(context.data_dir));
  // Starts out successful and changes only if the retirement step fails.
  Result<json> failure = json();
  if (text.has_value()) {
    auto cache = base::try_parse_json(*text);
    if (!cache) return fail(kModelCacheCorrupt);
    // Both must match, since a list fetched through another adapter or for another address or
    // token does not describe this connection.
    if (base::json_text_member(*cache, "connectionId") == connection_cache_key(connection) &&
        base::json_text_member(*cache, "adapter") == base::json_text_member(connection, "adapter")) {
      const json *entries = base::json_member(*cache, "entries");
      if (!entries || !entries->is_array()) return fail(kModelCacheFormatInvalid);
      json result =
          with_codex_and_retired(context, connection, merge_directory_capabilities(*entries, document), failure);
      if (!failure.ok()) return failure;
      return result;
    }
  }
  json imported = json::array();
  // Without an imported list for this connection the result is an empty array, which
  // fetch_provider_catalog takes as a reason to ask the provider.
  const json *listed = base::json_member(context.imported_provider_models, id);
  if (listed && listed->is_array()) {
    for (const auto &model : *listed) {
      if (model.is_string()) imported.push_back(imported_model_entry(model.get<std::string>(), connection));
    }
  }
  json result = with_codex_and_retired(context, connection, merge_directory_capabilities(imported, document), failure);
  if (!failure.ok()) return failure;
  return result;
}

// Replaces the connection's cache file as a whole. With writes suppressed it reports success and
// touches nothing, so callers need no special case.
Status write_connection_models_cache(const ModelCatalogContext &context, const json &connection, const json &entries) {
  if (context.suppress_writes) return ok_status();
  json document = json::object();
  document["version"] = kCacheVersion;
  // The readers compare this value with the connection's current key to tell whether the file
  // still applies.
  document["connectionId"] = connection_cache_key(connection);
  document["baseUrl"] = base::json_text_member(connection, "baseUrl");
  document["adapter"] = base::json_text_member(connection, "adapter");
  document["entries"] = entries;
  TSY_TRY(store::replace_file_atomically(
      connection_models_cache_path(context.data_dir, base::json_text_member(connection, "id")),
      base::stored_json(document)));
  // Only the connection selected for Codex feeds Codex's catalog file. It is written after the
  // cache, so an error here leaves the new cache in place. With the gateway running, models of all
  // protocols are listed, not just those spoken over Responses.
  if (!context.codex_selected_id.empty() && base::json_text_member(connection, "id") == context.codex_selected_id) {
    return write_codex_model_catalog(context, connection, entries, context.gateway_running);
  }
  return ok_status();
}

// Answers from the cache or import when it may, otherwise asks the provider. The null check must
// come first, as the connection is dereferenced right after it.
Result<json> fetch_provider_catalog(const PreparedModelFetch &prepared) {
  if (!prepared.connection) return fail(kConnectionDeleted);
  const json &connection = *prepared.connection;
  const ModelCatalogContext &context = prepared.context;
  auto current = read_connection_models_cache(context, connection);
  if (!current.ok()) return current;
  TSY_ASSIGN_OR_RETURN(auto document, read_model_capabilities(context.data_dir));
  // An empty list does not count as an answer, so the provider is asked even when no refresh was
  // requested.
  if (!prepared.refresh && current->is_array() && !current->empty()) {
    // Writing the list back stores the freshly merged annotations, turns an imported list into a
    // cache file and brings Codex's catalog up to date.
    TSY_TRY(write_connection_models_cache(context, connection, *current));
    return current;
  }
  const std::string url = net::strip_api_route_suffix(base::json_text_member(connection, "baseUrl")) + "/models";
  auto listed = fetch_remote_model_list(url, "data", connection, prepared.cancel);
  if (!listed.ok()) return fail(kModelListRefreshFailedPrefix + listed.error());
  // Duplicates are folded first, so that capabilities are merged once per model and into the
  // complete entry.
  json entries = merge_directory_capabilities(merge_directory_entries(*listed), document);
  // Runs after the capability merge because the context window and its source are derived from the
  // members an entry holds by then.
  entries = read_codex_models_cache(context.codex_home, base::json_text_member(connection, "codexApiFormat"),
                                    std::move(entries));
  auto annotated = annotate_retired_models(context.data_dir, connection, std::move(entries));
  if (!annotated.ok()) return fail(annotated.error());
  // A failed write fails the whole fetch, even though the list itself was obtained.
  TSY_TRY(write_connection_models_cache(context, connection, *annotated));
  return annotated;
}

Result<json> fetch_connection_models(const PreparedModelFetch &prepared) {
  if (!prepared.connection) return fail(kConnectionDeleted);
  return fetch_provider_catalog(prepared);
}

}  // namespace tessary::catalog
