/*
 * Splits a model directory fetch into a part before and a part after the network work, so the lock
 * need not be held in between. Preparation copies the connection, the Codex selection and two
 * counters out of the state. Applying the result compares those copies with the state as it is
 * then, and refuses or reworks a result whose basis has changed. Only after these checks is the
 * connection's model cache written.
 */
#include "catalog/model_fetch.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/model_capabilities.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

const store::Provider *find_connection(const ModelCatalogState &state, std::string_view id) {
  return store::find_connection(state.settings, id);
}

}  // namespace

std::string selected_connection(const ModelCatalogState &state, std::string_view client) {
  return std::string(base::json_text_member(state.settings.selected, client));
}

ModelCatalogContext model_catalog_context(const ModelCatalogState &state) {
  ModelCatalogContext context;
  context.data_dir = state.data_dir;
  context.codex_home = state.codex_home;
  auto imported = state.settings.extras.find("importedProviderModels");
  // Null stands for no imported models.
  context.imported_provider_models = imported != state.settings.extras.end() ? imported->second : json();
  context.codex_selected_id = selected_connection(state, "codex");
  context.gateway_running = state.gateway_running;
  context.suppress_writes = false;
  return context;
}

Result<std::optional<PreparedModelFetch>> prepare_model_fetch(const ModelCatalogState &state, std::string_view method,
                                                              const json &arguments) {
  PreparedModelFetch prepared;
  prepared.context = model_catalog_context(state);
  // The fetch runs without the lock, so its context must not write files; the late application
  // writes through a context of its own.
  prepared.context.suppress_writes = true;
  const json *refresh = arguments.is_object() && arguments.contains("refresh") ? &arguments["refresh"] : nullptr;
  // Only the JSON value true asks for a refresh; 1 or "true" do not.
  prepared.refresh = refresh && *refresh == json(true);
  prepared.codex_selection = selected_connection(state, "codex");
  // Both counters are noted now so that the late application can tell whether the capability cache
  // or the model caches were rebuilt meanwhile.
  prepared.capability_generation = state.capability_generation;
  prepared.model_cache_repairs = state.model_cache_repairs;
  const store::Provider *connection = nullptr;
  if (method == "fetchProviderModels") {
    connection = find_connection(state, base::json_text_member(arguments, "providerId"));
    if (!connection) return fail(kConnectionDeletedReload);
  } else if (method == "fetchModels") {
    // Compared as JSON values: null expects Codex on its own login.
    const json *expected = base::json_member(arguments, "expectedProviderId");
    if (expected != nullptr && *expected != base::json_member_or_null(state.settings.selected, "codex")) {
      return fail(kConnectionSwitchedReload);
    }
    // Makes the late application check the selection as well. A fetch by providerId leaves this
    // unset, so switching Codex to another connection does not invalidate it.
    prepared.expects_codex_selection = true;
    connection = find_connection(state, prepared.codex_selection);
    // Codex's official model directory (no connection selected) is read elsewhere.
    if (!connection) return std::optional<PreparedModelFetch>();
  } else {
    return std::optional<PreparedModelFetch>();
  }
  // Stored in serialised form, which serves both as the fetch's input and as the value compared
  // later.
  prepared.connection = store::write_provider(*connection);
  return std::optional<PreparedModelFetch>(std::move(prepared));
}

Result<json> client_models_for_route(const ModelCatalogState &state, const json &connection) {
  return read_connection_models_cache(model_catalog_context(state), connection);
}

Result<json> apply_late_official_catalog(const ModelCatalogState &state, const PreparedModelFetch &prepared,
                                         const json &result) {
  // The repair check comes first: a list fetched before a repair must not overwrite the rebuilt
  // caches, even if the connection is unchanged.
  if (state.model_cache_repairs != prepared.model_cache_repairs) {
    return fail(kLateCatalogAfterCacheRepair);
  }
  const store::Provider *stored =
      prepared.connection ? find_connection(state, base::json_text_member(*prepared.connection, "id")) : nullptr;
  if (!stored) return fail(kLateCatalogConnectionDeleted);
  // Compares the whole serialised connection, so a change to any serialised field, not just its
  // address or key, refuses the result.
  if (store::write_provider(*stored) != *prepared.connection ||
      (prepared.expects_codex_selection && selected_connection(state, "codex") != prepared.codex_selection)) {
    return fail(kLateCatalogConnectionChanged);
  }
  json entries = result;
  // New capabilities do not make the fetched list useless; they are merged in again. If the fetch
  // was prepared at generation 4 and the state is now at 5, the document is read afresh, merged
  // into the entries and passed through the Codex models cache step. With equal generations the
  // list is used as fetched.
  if (prepared.capability_generation != state.capability_generation) {
    TSY_ASSIGN_OR_RETURN(auto document, read_model_capabilities(state.data_dir));
    if (!entries.is_array()) return fail(kModelListFormatInvalid);
    entries = read_codex_models_cache(state.codex_home, base::json_text_member(*prepared.connection, "codexApiFormat"),
                                      merge_directory_capabilities(std::move(entries), document));
  }
  // A failed cache write is returned as the error, so the caller gets the entries only once they
  // are stored.
  TSY_TRY(write_connection_models_cache(model_catalog_context(state), *prepared.connection, entries));
  return entries;
}

}  // namespace tessary::catalog
