#include "core/pilot_dispatch.hpp"

#include <algorithm>
#include <array>

#include "core/client_route_methods.hpp"
#include "core/operation_gate.hpp"
#include "core/state_snapshot.hpp"

namespace tessary::core {

namespace {

constexpr std::array<std::string_view, 27> kFreshnessMethods = {
    "setClientRoute",          "resumeTracing",          "connectSubscriptionAccount",
    "removeSubscriptionAccounts", "renameSubscriptionAccount", "addModelClient",
    "removeModelClient",       "importConfigurations",   "repairClientProviderSwitch",
    "clearTraceBackground",    "setStartupEnabled",      "updateTraceDirectories",
    "setModelService",         "updateCompatibleServiceConfig", "updateClaudeDesktopSync",
    "updateCodexEnhancements", "updateClaudeModels",     "toggleClient",
    "saveProvider",            "switchClientProvider",   "updateCodexConfig",
    "deleteProvider",          "setAutomaticUpdates",    "setLanguage",
    "setTheme",                "setTraceAppearance",     "setTraceStoragePolicy"};

}  // namespace

std::string unsupported_method_text(std::string_view method) {
  return "当前原生版本不支持操作 " + std::string(method);
}

bool checks_settings_freshness(std::string_view method) {
  return std::find(kFreshnessMethods.begin(), kFreshnessMethods.end(), method) != kFreshnessMethods.end();
}

Result<nlohmann::json> dispatch_pilot_method(Dadod &state, std::string_view method, const nlohmann::json &args) {
  if (state.resetting) return fail(kResettingRefusal);
  if (checks_settings_freshness(method)) TSY_TRY(store::ensure_settings_unchanged(state.settings));

  if (method == "getServiceSwitching") return get_service_switching(state, args);
  if (method == "setServiceSwitching") return set_service_switching(state, args);
  if (method == "updateProviderClientModel") return update_provider_client_model(state, args);
  if (method == "getClientRoute") return get_client_route(state, args);
  if (method == "setClientRoute") return set_client_route(state, args);
  if (method == "getModelClients") return get_model_clients(state, args);
  if (method == "addModelClient") return add_model_client(state, args);
  if (method == "removeModelClient") return remove_model_client(state, args);
  if (method == "getState" || method == "refresh") return build_state_snapshot(state);
  if (method == "setModelService") return set_model_service(state, args);
  if (method == "updateCompatibleServiceConfig") return update_compatible_service_config(state, args);
  if (method == "getCompatibleServiceConfig") return get_compatible_service_config(state, args);
  if (method == "getModelServices") return get_model_services(state, args);
  if (method == "repairApplication") return fail("快速修复必须由共享修复流程发起");
  if (method == "resetApplication" && !(state.isolated && state.rpc)) return fail("重置必须由原生主窗口发起");
  return fail(unsupported_method_text(method));
}

}  // namespace tessary::core
