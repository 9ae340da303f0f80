#include "core/pilot_dispatch.hpp"

#include <algorithm>
#include <array>

#include "core/operation_gate.hpp"
#include "core/state_snapshot.hpp"
#include "core/tracing_methods.hpp"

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

  // The trial move checks its own arguments before the branches; without an isolated
  // root the name is unsupported.
  if (method == "smokeStorageMigration" && state.isolated) return smoke_storage_migration(state, args);
  if (method == "inspectStorageMigration") return inspect_storage_migration(state);
  if (method == "migrateStorage") return migrate_pilot_storage(state);
  if (method == "resumeTracing") return resume_tracing(state);
  if (method == "getState" || method == "refresh") return build_state_snapshot(state);
  if (method == "getDashboardUrl") {
    auto url = start_dashboard_server(state);
    if (!url.ok()) return std::move(url).take_error();
    return nlohmann::json(std::move(*url));
  }
  if (method == "repairApplication") return fail("快速修复必须由共享修复流程发起");
  if (method == "resetApplication" && !(state.isolated && state.rpc)) return fail("重置必须由原生主窗口发起");
  if (method == "toggleTracing") return toggle_tracing(state, args);
  return fail(unsupported_method_text(method));
}

}  // namespace tessary::core
