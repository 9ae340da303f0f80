/*
 * Takes one request through the operation gate and hands it to the code that answers its method.
 * The network-bound methods are tried first, then `restartAndInstall` and `toggleTracing`, which
 * receive the shared state itself, and what is left goes to the core dispatcher under the state's
 * lock.
 */
#include "core/rpc_dispatch.hpp"

#include <optional>
#include <string>

#include "base/json_members.hpp"
#include "core/application_repair.hpp"
#include "core/network_methods.hpp"
#include "core/operation_gate.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/renderer_preferences.hpp"
#include "core/tracing_methods.hpp"
#include "core/update_methods.hpp"
#include "platform/paths.hpp"

namespace tessary::core {

// In the order they are compared.
std::optional<Result<nlohmann::json>> answer_network_bound_method(SharedPilot &pilot, const std::string &method,
                                                                  const nlohmann::json &params) {
  // Two method names lead to this one function, so the name is passed along with the parameters.
  if (method == "fetchProviderModels" || method == "fetchModels")
    return fetch_models_outside_lock(pilot, method, params);
  if (method == "repairApplication") return repair_application(pilot);
  if (method == "getLegacyRendererPreferences")
    return legacy_renderer_preferences_answer(pilot, {platform::own_executable()});
  if (method == "validateProvider") return validate_provider_outside_lock(pilot, params);
  if (method == "checkForUpdates") return check_updates_outside_lock(pilot);
  if (method == "refreshSubscriptionUsage") return refresh_usage_outside_lock(pilot, params);
  if (method == "getOfficialChatgptResetCredits") return official_reset_credits_outside_lock(pilot, params);
  if (method == "consumeOfficialChatgptResetCredit") return consume_reset_credit_outside_lock(pilot, params);
  if (method == "getOfficialChatgptAccount") return official_account_outside_lock(pilot, params);
  if (method == "getSubscriptionAccounts") return subscription_accounts_outside_lock(pilot);
  if (method == "signOutSubscriptionAccount") return sign_out_outside_lock(pilot, params);
  if (method == "cancelSubscriptionSignIn") return cancel_sign_ins_outside_lock(pilot);
  if (method == "beginSubscriptionSignIn") return begin_sign_in_outside_lock(pilot, params);
  if (method == "refreshMetadata") return refresh_metadata_outside_lock(pilot, params);
  return std::nullopt;
}

Result<nlohmann::json> dispatch_rpc_method(SharedPilot &pilot, const nlohmann::json &request, bool *install_started) {
  const std::string method(request.is_object() ? base::json_text_member(request, "method") : std::string_view());
  // Held until the answer is built: the gate counts the method as running meanwhile.
  TSY_ASSIGN_OR_RETURN(auto guard, enter_operation_gate(method));
  const nlohmann::json *args_member = request.is_object() ? base::json_member(request, "args") : nullptr;
  // Anything but an array becomes an empty one, so the index below is reached only with an element
  // to read. With args [5, 6], `params` is 5 while `args` keeps both.
  const nlohmann::json args =
      args_member != nullptr && args_member->is_array() ? *args_member : nlohmann::json::array();
  const nlohmann::json params = args.empty() ? nlohmann::json(nullptr) : args[0];

  // A set optional means the method was recognised, even when the result inside is an error; only
  // an empty one lets the request go on.
  if (auto answer = answer_network_bound_method(pilot, method, params)) return std::move(*answer);
  if (method == "restartAndInstall") {
    bool started = false;
    auto answer = restart_and_install_from_runner(pilot, &started);
    // Passed on whether or not the answer is a failure, since the caller ends the process by this
    // flag and not by the answer.
    if (install_started != nullptr) *install_started = started;
    return answer;
  }

  if (method == "toggleTracing") return toggle_tracing(pilot, args);

  // Taken only here: held any earlier, the lock would keep other threads from the state for the
  // length of a network wait.
  std::lock_guard lock(pilot.mutex);
  return dispatch_pilot_method(*pilot.state, method, args);
}

}  // namespace tessary::core
