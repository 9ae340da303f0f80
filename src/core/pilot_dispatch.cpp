/*
 * Turns a method name and its JSON arguments into one handler call on the locked state. Two name
 * lists steer what happens before the handler: one asks for a check of the settings on disk, the
 * other for the gateway to be lifted around the call. A lifted method goes through the dispatcher
 * twice, first to lift the gateway and then, nested, to reach its handler, after which parts of
 * the answer are built again from the state as it then stands. Names that match no branch are
 * offered to the update methods and then refused.
 */
#include "core/pilot_dispatch.hpp"

#include <algorithm>
#include <array>

#include "base/json_members.hpp"
#include "core/application_reset.hpp"
#include "core/backup_methods.hpp"
#include "core/client_route_methods.hpp"
#include "core/client_switch_methods.hpp"
#include "core/client_toggle_methods.hpp"
#include "core/codex_claude_methods.hpp"
#include "core/connection_methods.hpp"
#include "core/core_messages.hpp"
#include "core/detection_methods.hpp"
#include "core/operation_gate.hpp"
#include "core/preference_methods.hpp"
#include "core/route_plan.hpp"
#include "core/state_snapshot.hpp"
#include "core/subscription_methods.hpp"
#include "core/trace_stats_methods.hpp"
#include "core/trace_storage_methods.hpp"
#include "core/tracing_methods.hpp"
#include "core/update_methods.hpp"

namespace tessary::core {

namespace {

// The array size has to match the number of names. One name too many does not compile, while one
// too few leaves an empty entry at the end that would match an empty method name. The list is
// independent of the lifting list below: "saveProvider" stands in both, "toggleClient" only here.
constexpr std::array<std::string_view, 27> kFreshnessMethods = {"setClientRoute",
                                                                "resumeTracing",
                                                                "connectSubscriptionAccount",
                                                                "removeSubscriptionAccounts",
                                                                "renameSubscriptionAccount",
                                                                "addModelClient",
                                                                "removeModelClient",
                                                                "importConfigurations",
                                                                "repairClientProviderSwitch",
                                                                "clearTraceBackground",
                                                                "setStartupEnabled",
                                                                "updateTraceDirectories",
                                                                "setModelService",
                                                                "updateCompatibleServiceConfig",
                                                                "updateClaudeDesktopSync",
                                                                "updateCodexEnhancements",
                                                                "updateClaudeModels",
                                                                "toggleClient",
                                                                "saveProvider",
                                                                "switchClientProvider",
                                                                "updateCodexConfig",
                                                                "deleteProvider",
                                                                "setAutomaticUpdates",
                                                                "setLanguage",
                                                                "setTheme",
                                                                "setTraceAppearance",
                                                                "setTraceStoragePolicy"};

// A name belongs here when its handler must run with the client takeover lifted. The answer of
// such a method is inspected afterwards, so a new entry whose answer describes client or
// connection state may also need a rebuild step in the dispatcher.
constexpr std::array<std::string_view, 8> kLiftingMethods = {"saveProvider",
                                                             "switchClientProvider",
                                                             "updateProviderClientModel",
                                                             "setModelService",
                                                             "updateCompatibleServiceConfig",
                                                             "updateCodexConfig",
                                                             "updateCodexEnhancements",
                                                             "updateClaudeModels"};

}  // namespace

// Looks at the name alone, by exact and case-sensitive comparison. Whether a gateway is there to
// lift is a separate test in the dispatcher.
bool lifts_gateway(std::string_view method) {
  return std::find(kLiftingMethods.begin(), kLiftingMethods.end(), method) != kLiftingMethods.end();
}

// Puts the method name in place of the two characters "{}" in the message. The message must
// contain that pair: without it find returns npos and replace throws std::out_of_range.
std::string unsupported_method_text(std::string_view method) {
  std::string text = kUnsupportedMethod;
  return text.replace(text.find("{}"), 2, method);
}

// A name that is not listed gives false, so an unknown method goes on to the final refusal without
// its settings being compared with the disk.
bool checks_settings_freshness(std::string_view method) {
  return std::find(kFreshnessMethods.begin(), kFreshnessMethods.end(), method) != kFreshnessMethods.end();
}

// The caller must already hold the state's lock, since nothing here takes it. The args value is
// normally the JSON array of the call's arguments. Failures come back as a Result, and the order
// of the gates decides which refusal a caller sees when several would apply.
Result<nlohmann::json> dispatch_pilot_method(Dadod &state, std::string_view method, const nlohmann::json &args) {
  // This flag belongs to the state and is separate from the one in the operation gate, so the
  // refusal also holds for a caller that arrives without a guard.
  if (state.resetting) return fail(kResettingRefusal);
  // Comes before the gateway is lifted, so a call refused over changed settings leaves the
  // clients' wiring alone. For a lifted method the nested call makes the check a second time.
  if (checks_settings_freshness(method)) TSY_TRY(store::ensure_settings_unchanged(state.settings));
  // The trial move checks its own arguments; without an isolated root the name is
  // unsupported.
  if (method == "smokeStorageMigration" && state.isolated) return smoke_storage_migration(state, args);
  // The callback calls this function again with the same name, so state.gateway has to be empty
  // while it runs. Otherwise the nested call would take this branch again without end. With no
  // gateway running, the method falls through to its handler directly.
  if (lifts_gateway(method) && state.gateway) {
    auto answer = with_gateway_lifted(state, [&] { return dispatch_pilot_method(state, method, args); });
    // A failure is passed on as it is, and so is an answer that is not an object, because the
    // steps below look up members by name.
    if (!answer.ok() || !answer->is_object()) return answer;
    // The nested answer was made while the takeover was lifted, so the configuration is read once
    // more now that the lifting is over.
    if (method == "updateCodexConfig") return codex_config_state(state);
    if (answer->contains("connections")) {
      // The connections as they stand with the clients wired again; a warning other
      // than "start tracing" still applies.
      nlohmann::json snapshot = providers_snapshot(state);
      // For example, an answer with a warning and "traceRequired": true loses the warning, because
      // tracing is in place again by now. With "traceRequired" false or absent the warning is
      // copied into the new snapshot.
      if (answer->contains("warning") && base::json_member_or_null(*answer, "traceRequired") != true)
        snapshot["warning"] = (*answer)["warning"];
      return snapshot;
    }
    // An answer with a "readiness" member is replaced by a freshly built state snapshot, for the
    // same reason as the connections above. Lifted answers with none of these members are returned
    // unchanged.
    if (answer->contains("readiness")) return build_state_snapshot(state);
    return answer;
  }

  // Handlers that take params see only the first argument, and those that take args see the whole
  // value. For example, [{"platform": "x"}, 2] gives {"platform": "x"}, while an empty array gives
  // null. A bare object that is not wrapped in an array also gives null, so handlers must cope
  // with a null params.
  const nlohmann::json params = args.is_array() && !args.empty() ? args.front() : nlohmann::json();

  // The names are compared one after another and the first match returns. A new method needs its
  // branch here and, where it applies, its name in the lists at the top.
  if (method == "inspectStorageMigration") return inspect_storage_migration(state);
  if (method == "migrateStorage") return migrate_pilot_storage(state);
  if (method == "getServiceSwitching") return get_service_switching(state, args);
  if (method == "setServiceSwitching") return set_service_switching(state, args);
  if (method == "updateProviderClientModel") return update_provider_client_model(state, args);
  if (method == "getClientRoute") return get_client_route(state, args);
  if (method == "setClientRoute") return set_client_route(state, args);
  if (method == "resumeTracing") return resume_tracing(state);
  if (method == "getSubscriptionNotices") return get_subscription_notices(state);
  if (method == "setSubscriptionRouting") return set_subscription_routing(state, params);
  if (method == "subscriptionTestAuthorizationUrl") return subscription_test_authorization_url(state);
  if (method == "connectSubscriptionAccount") return connect_subscription_account(state, params);
  if (method == "getConfigurationRemovalImpact") return configuration_removal_impact(state, params);
  if (method == "removeSubscriptionAccounts") return remove_subscription_accounts(state, params);
  if (method == "renameSubscriptionAccount") return rename_subscription_account(state, params);
  if (method == "signOutSubscriptionAccount") return sign_out_subscription_account(state, params);
  if (method == "detectClientInstallations") return detect_client_installations(state);
  if (method == "getModelClients") return get_model_clients(state, args);
  if (method == "inspectClientInstallation") return inspect_client_installation(state, params);
  if (method == "addModelClient") return add_model_client(state, args);
  if (method == "removeModelClient") return remove_model_client(state, args);
  if (method == "getState" || method == "refresh") return build_state_snapshot(state);
  if (method == "setModelService") return set_model_service(state, args);
  if (method == "updateCompatibleServiceConfig") return update_compatible_service_config(state, args);
  if (method == "getClaudeModels") return claude_models(state);
  if (method == "getClaudeDesktopSync") return claude_desktop_sync(state);
  if (method == "updateClaudeDesktopSync") return update_claude_desktop_sync(state, params);
  if (method == "getCodexConfig") return codex_config_state(state);
  if (method == "getCodexEnhancements") return codex_enhancements(state);
  if (method == "updateCodexEnhancements") return update_codex_enhancements(state, params);
  if (method == "getCompatibleServiceConfig") return get_compatible_service_config(state, args);
  if (method == "getModelServices") return get_model_services(state, args);
  if (method == "getClaudeEnvironmentOverrides") return claude_environment_overrides();
  // Has its own branch so that the caller learns the specific reason instead of being told that
  // the method is unsupported.
  if (method == "clearClaudeEnvironmentOverrides") return fail(kProcessOverridesStay);
  if (method == "getProviders") return providers_snapshot(state);
  if (method == "previewConfigurationImport") return preview_configuration_import(state, params);
  if (method == "importConfigurations") return import_configurations(state, params);
  if (method == "repairClientProviderSwitch") return repair_client_provider_switch(state, params);
  // The probe runs inside the caller's lock here, whereas validate_provider_outside_lock reads the
  // connection under the lock and releases it for the wait. If the provider cannot be resolved
  // from params, the error returns before anything is probed.
  if (method == "validateProvider") {
    TSY_ASSIGN_OR_RETURN(auto input, connection_for_provider_arg(state.settings.settings, state.data_root, params));
    return probe_connection(input);
  }
  // The address is answered only once the server start has succeeded; a failed start is returned
  // as the method's error.
  if (method == "getDashboardUrl") {
    TSY_ASSIGN_OR_RETURN(auto url, start_dashboard_server(state));
    return nlohmann::json(std::move(url));
  }
  if (method == "getTraceStats") return get_trace_stats(state);
  if (method == "inspectTraceIndexRepair") return inspect_trace_index_repair(state);
  if (method == "applyTraceIndexRepair") return apply_trace_index_repair(state, args);
  if (method == "clearHistory") return clear_trace_history(state);
  if (method == "clearTraceBackground") return clear_trace_background(state);
  if (method == "updateTraceDirectories") return update_trace_directories(state, params);
  if (method == "updateClaudeModels") return update_claude_models(state, params);
  if (method == "toggleClient") return toggle_client(state, params);
  // This call yields a plain value and not a Result, so it is wrapped as JSON and the branch
  // itself has no failure to report.
  if (method == "disableBreaksCodex") return nlohmann::json(disable_breaks_codex(state));
  if (method == "saveProvider") return save_provider(state, params);
  if (method == "switchClientProvider") return switch_client_provider(state, params);
  if (method == "updateCodexConfig") return update_codex_config(state, params);
  if (method == "deleteProvider") return delete_provider(state, params);
  if (method == "getBackupHistory") return get_backup_history(state);
  if (method == "restoreBackup") return restore_backup(state, params);
  if (method == "repairUnreadableSettings") return repair_unreadable_settings(state);
  if (method == "repairInvalidCodexConfiguration") return repair_invalid_codex_configuration(state);
  if (method == "getApplicationResetResult") return get_application_reset_result(state);
  if (method == "ackApplicationResetResult") return ack_application_reset_result(state, params);
  if (method == "setAutomaticUpdates") return set_automatic_updates(state, params);
  if (method == "setStartupEnabled") return set_startup_enabled(state, params);
  if (method == "setLanguage") return set_language(state, params);
  if (method == "setTheme") return set_theme(state, params);
  if (method == "getMetadataState") return get_metadata_state(state);
  if (method == "isChatGptRunning") return is_chatgpt_running(state);
  // Like the environment overrides above, this is a known name with a fixed refusal, and no state
  // is touched.
  if (method == "repairApplication") return fail(kQuickRepairNeedsSharedFlow);
  // Whether other methods are still running is not asked here. The operation gate decides that,
  // using this same method name.
  if (method == "resetApplication") return reset_application(state, params);
  if (method == "setTraceAppearance") return set_trace_appearance(state, params);
  if (method == "setTraceStoragePolicy") return set_trace_storage_policy(state, params);
  if (method == "toggleTracing") return toggle_tracing(state, args);
  // Tried after the names above, so a name listed there never reaches it. When it has no answer,
  // the call ends in the refusal that names the method.
  if (auto answer = answer_update_method(state, method)) return std::move(*answer);
  return fail(unsupported_method_text(method));
}

}  // namespace tessary::core
