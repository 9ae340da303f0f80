/*
 * Chooses where a model list is to be fetched from, fetches it, and checks that the answer still
 * fits before handing it out. The work is split into prepare, fetch and apply, in that order:
 * prepare copies what the fetch needs out of the state, fetch works from that copy alone, and
 * apply compares the copy with the state as it is by then. TargetedModelFetch carries everything
 * between the steps, and its target decides which branch fetch and apply take. An answer that
 * arrives after a relevant change is refused instead of being shown for the wrong login or
 * connection.
 */
#include "core/model_fetch_targets.hpp"

#include <mutex>
#include <utility>

#include "base/json_members.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/connection_models.hpp"
#include "catalog/model_capabilities.hpp"
#include "clients/takeover_checks.hpp"
#include "core/gateway_control.hpp"
#include "core/subscription_model_directory.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/forward_upstream.hpp"
#include "platform/paths.hpp"

namespace tessary::core {

using nlohmann::json;

namespace {

// What identifies the login the official directory was read with.
struct OfficialLogin {
  std::string account;
  std::string credential;
  // Both fields count, so the same account with a renewed credential is treated as a different
  // login.
  bool operator==(const OfficialLogin &) const = default;
};

// Codex's current login, refused when it changed since it was last looked at, or when
// there is none (a fresh machine): the directory needs one, and nothing was deleted.
Result<OfficialLogin> current_official_login(const Dadod &state, store::Provider *connection) {
  TSY_ASSIGN_OR_RETURN(auto login, clients::check_client_login_unchanged(client_wiring_state(state), true));
  if (!login.external) return fail(kOfficialDirectoryNeedsSignIn);
  // Filled only once a login is known to exist. The apply step passes null because it needs just
  // the identity to compare.
  if (connection != nullptr) *connection = *login.external;
  return OfficialLogin{login.chatgpt_account_id, login.external->bearer_token};
}

clients::ProbeContext probe_context(const Dadod &state) {
  clients::ProbeContext context;
  context.data_dir = state.data_root;
  // The data root is copied into the closure because the context is used after the state's lock is
  // released, when a reference into the state would no longer be protected.
  context.resolve_protocol = [data_root = state.data_root](const store::Provider &connection, std::string_view model,
                                                           std::string_view fallback) {
    return gateway::resolve_connection_protocol(data_root, connection, model, fallback);
  };
  return context;
}

// The stored connection is still the one the directory was fetched for.
Status connection_unchanged(const catalog::ModelCatalogState &state, const catalog::PreparedModelFetch &prepared) {
  const store::Provider *stored =
      prepared.connection ? store::find_connection(state.settings, base::json_text_member(*prepared.connection, "id"))
                          : nullptr;
  // A fetch prepared without a connection ends here too, since there is no id to look up.
  if (stored == nullptr) return fail(catalog::kLateCatalogConnectionDeleted);
  // The whole written form is compared, not just the id, so an edit that shows in that form makes
  // the fetched list stale. The choice made for Codex matters only when the fetch was prepared as
  // depending on it.
  if (store::write_provider(*stored) != *prepared.connection ||
      (prepared.expects_codex_selection && catalog::selected_connection(state, "codex") != prepared.codex_selection))
    return fail(catalog::kLateCatalogConnectionChanged);
  return ok_status();
}

// An account's directory completed with capabilities and Codex's own view; no file is
// written for it.
Result<json> read_subscription_model_directory(const catalog::ModelCatalogState &state, const json &connection,
                                               const json &directory) {
  TSY_ASSIGN_OR_RETURN(auto document, catalog::read_model_capabilities(state.data_dir));
  // Tested before the merge, so an object or null answer is reported as an invalid directory.
  if (!directory.is_array()) return fail(kSubscriptionDirectoryInvalid);
  return catalog::read_codex_models_cache(state.codex_home, base::json_text_member(connection, "codexApiFormat"),
                                          catalog::merge_directory_capabilities(directory, document));
}

}  // namespace

catalog::ModelCatalogState model_catalog_state(const Dadod &state) {
  catalog::ModelCatalogState out;
  out.data_dir = state.data_root;
  out.codex_home = platform::codex_home_dir(isolation_root(state));
  out.settings = state.settings.settings;
  out.gateway_running = state.gateway.has_value();
  if (state.metadata.app) {
    // The metadata has its own mutex, so both counters are read under one hold of it. It is taken
    // while the caller already holds the state's lock; code that holds this mutex must not then
    // wait for the state's lock, or the two could deadlock. Without a metadata app the counters
    // keep their defaults.
    std::lock_guard lock(state.metadata.app->mutex);
    out.capability_generation = state.metadata.app->state.capability_generation;
    out.model_cache_repairs = state.metadata.app->state.model_cache_repairs;
  }
  return out;
}

Result<TargetedModelFetch> prepare_targeted_model_fetch(Dadod &state, std::string_view method, const json &params) {
  const catalog::ModelCatalogState view = model_catalog_state(state);
  TSY_ASSIGN_OR_RETURN(auto ready, catalog::prepare_model_fetch(view, method, params));
  TargetedModelFetch fetch;
  if (!ready.has_value()) {
    // No connection to fetch from is not an error for "fetchModels", which falls back to the
    // official directory. Any other method asked about a particular connection and is refused.
    if (method != "fetchModels") return fail(catalog::kConnectionDeleted);
    // Codex on its own login: the official directory of that login.
    fetch.target = TargetedModelFetch::Target::official;
    fetch.prepared.expects_codex_selection = true;
    // Remembered so that apply can tell whether a cache repair happened during the fetch.
    fetch.prepared.model_cache_repairs = view.model_cache_repairs;
    TSY_ASSIGN_OR_RETURN(auto login, current_official_login(state, &fetch.official));
    fetch.official_account = login.account;
    fetch.probe = probe_context(state);
    return fetch;
  }
  fetch.prepared = std::move(*ready);
  const std::string account_id(base::json_text_member(*fetch.prepared.connection, "subscriptionAccountId"));
  // Target starts out as connection, so a connection that stands for no account is complete at
  // this point.
  if (account_id.empty()) return fetch;
  if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
  fetch.target = TargetedModelFetch::Target::subscription;
  // Shared ownership keeps these objects alive through the fetch, even if the state lets go of
  // them in the meantime.
  fetch.stores = state.subscriptions;
  fetch.flows = state.sign_in_flows;
  fetch.routing = state.routing;
  fetch.account_id = account_id;
  fetch.official_installed = state.official_cli && state.official_cli().has_value();
  return fetch;
}

Result<json> fetch_targeted_models(const TargetedModelFetch &fetch) {
  switch (fetch.target) {
    case TargetedModelFetch::Target::official:
      return clients::fetch_official_model_directory(
          fetch.probe, fetch.official,
          fetch.official_account.empty() ? std::nullopt : std::optional<std::string>(fetch.official_account),
          fetch.official.bearer_token);
    case TargetedModelFetch::Target::subscription:
      return load_subscription_models(fetch.stores, fetch.flows, fetch.routing, fetch.account_id,
                                      fetch.official_installed);
    case TargetedModelFetch::Target::connection:
      break;
  }
  return catalog::fetch_connection_models(fetch.prepared);
}

Result<json> apply_targeted_models(Dadod &state, const TargetedModelFetch &fetch, const json &fetched) {
  const catalog::ModelCatalogState view = model_catalog_state(state);
  switch (fetch.target) {
    case TargetedModelFetch::Target::official: {
      // If the count was 3 at preparation and is 4 now, a repair ran in between and the list is
      // dropped.
      if (view.model_cache_repairs != fetch.prepared.model_cache_repairs)
        return fail(catalog::kLateCatalogAfterCacheRepair);
      TSY_ASSIGN_OR_RETURN(auto login, current_official_login(state, nullptr));
      const OfficialLogin fetched_with{fetch.official_account, fetch.official.bearer_token};
      // Stale in two ways: a connection has been selected for Codex since, so its own login no
      // longer applies, or the login itself has changed in account or credential.
      if (selected_codex_connection(state) != nullptr || login != fetched_with) return fail(kOfficialDirectoryStale);
      return fetched;
    }
    case TargetedModelFetch::Target::subscription:
      if (view.model_cache_repairs != fetch.prepared.model_cache_repairs)
        return fail(catalog::kLateCatalogAfterCacheRepair);
      // Must pass before the next line, which dereferences the prepared connection; a fetch
      // without one is refused here.
      TSY_TRY(connection_unchanged(view, fetch.prepared));
      return read_subscription_model_directory(view, *fetch.prepared.connection, fetched);
    case TargetedModelFetch::Target::connection:
      break;
  }
  return catalog::apply_late_official_catalog(view, fetch.prepared, fetched);
}

}  // namespace tessary::core
