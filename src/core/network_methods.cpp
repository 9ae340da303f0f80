/*
 * Carries out the requests that may wait on the network or the disk without holding the
 * application's lock meanwhile. Each one takes the lock briefly, copies out shared pointers or
 * plain values, releases it and then does the slow part on the calling thread. Model fetching
 * takes the lock a second time to check its result against the current state, and several account
 * requests finish by building a fresh accounts snapshot. Callers must not hold the lock
 * themselves, since these functions take it.
 */
#include "core/network_methods.hpp"

#include <optional>
#include <utility>

#include "accounts/account_operations.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/chatgpt_usage.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/usage_refresh.hpp"
#include "base/json_members.hpp"
#include "catalog/model_fetch.hpp"
#include "core/connection_methods.hpp"
#include "core/model_fetch_targets.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/sign_in_runtime.hpp"
#include "gateway/forward_upstream.hpp"
#include "platform/paths.hpp"
#include "platform/ui_language.hpp"

namespace tessary::core {

using nlohmann::json;

namespace {

// The account stores and what goes with them, cloned out of the state; each has its
// own locks, taken inside the account functions.
struct AccountHandles {
  // Shared pointers, so the objects outlive the lock and even a state that drops them while a
  // request is still running.
  std::shared_ptr<accounts::SubscriptionStores> stores;
  std::shared_ptr<accounts::SignInFlows> flows;
  std::shared_ptr<accounts::RoutingState> routing;
  std::function<std::optional<std::filesystem::path>()> official_cli;

  // Looks for the Codex command, which may search the disk: called without the lock.
  std::optional<std::filesystem::path> codex_command() const { return official_cli ? official_cli() : std::nullopt; }
  bool official_installed() const { return codex_command().has_value(); }
};

Result<AccountHandles> account_handles(SharedPilot &pilot) {
  std::lock_guard lock(pilot.mutex);
  const Dadod &state = *pilot.state;
  // Refusing here means that the users of the handles can dereference the stores without testing
  // them again.
  if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
  return AccountHandles{state.subscriptions, state.sign_in_flows, state.routing, state.official_cli};
}

// Runs an account operation to its end on the calling thread, which holds no lock and
// may wait. `Answer` is a Result or a Status.
template <class Answer>
Answer run_account_task(boost::asio::awaitable<Answer> task) {
  std::optional<Answer> out = accounts::run_to_end_here(std::move(task));
  // No value means the task was cut off before it produced an answer; that is reported as a closed
  // store. An error from the task itself is inside the value and passes through unchanged.
  if (!out) return fail(std::string(gateway::kSubscriptionStoreClosed));
  return std::move(*out);
}

Result<json> accounts_snapshot(const AccountHandles &handles) {
  return accounts::subscription_accounts_snapshot(*handles.stores, *handles.flows, *handles.routing,
                                                  handles.official_installed());
}

}  // namespace

Result<json> fetch_models_outside_lock(SharedPilot &pilot, std::string_view method, const json &params) {
  std::optional<TargetedModelFetch> prepared;
  {
    std::lock_guard lock(pilot.mutex);
    TSY_ASSIGN_OR_RETURN(auto ready, prepare_targeted_model_fetch(*pilot.state, method, params));
    // Held in an optional outside the block so that it survives the release of the lock; fetch and
    // apply both work from this one preparation.
    prepared = std::move(ready);
  }
  auto fetched = fetch_targeted_models(*prepared);
  if (!fetched.ok()) return fetched;
  // The state may have changed during the fetch, so the result goes through apply, which can still
  // refuse it.
  std::lock_guard lock(pilot.mutex);
  return apply_targeted_models(*pilot.state, *prepared, *fetched);
}

Result<json> validate_provider_outside_lock(SharedPilot &pilot, const json &params) {
  std::optional<ProviderProbeInput> input;
  {
    std::lock_guard lock(pilot.mutex);
    TSY_ASSIGN_OR_RETURN(auto found,
                         connection_for_provider_arg(pilot.state->settings.settings, pilot.state->data_root, params));
    // The input is moved out of the locked block, and the probe then works from it without
    // touching the state.
    input = std::move(found);
  }
  return probe_connection(*input);
}

Result<json> refresh_usage_outside_lock(SharedPilot &pilot, const json &params) {
  TSY_ASSIGN_OR_RETURN(auto handles, account_handles(pilot));
  accounts::UsageSources sources{handles.stores, handles.flows, handles.routing, handles.official_cli};
  std::string platform(base::json_text_member(params, "platform"));
  // Only the outcome is used here. The figures come from the snapshot on the next line, and a
  // failed refresh returns its error without one.
  TSY_TRY(run_account_task(accounts::refresh_subscription_usage(std::move(sources), std::move(platform))));
  return accounts_snapshot(handles);
}

Result<json> subscription_accounts_outside_lock(SharedPilot &pilot) {
  TSY_ASSIGN_OR_RETURN(auto handles, account_handles(pilot));
  return accounts_snapshot(handles);
}

Result<json> cancel_sign_ins_outside_lock(SharedPilot &pilot) {
  TSY_ASSIGN_OR_RETURN(auto handles, account_handles(pilot));
  return accounts::cancel_pending_sign_ins(*handles.stores, *handles.flows, *handles.routing,
                                           handles.official_installed());
}

Result<json> official_reset_credits_outside_lock(SharedPilot &pilot, const json &params) {
  TSY_ASSIGN_OR_RETURN(auto handles, account_handles(pilot));
  // codex_command runs here, after account_handles has released the lock, because the search may
  // take time on the disk.
  return run_account_task(accounts::read_official_rate_limits(*handles.stores, handles.codex_command(), params));
}

Result<json> consume_reset_credit_outside_lock(SharedPilot &pilot, const json &params) {
  TSY_ASSIGN_OR_RETURN(auto handles, account_handles(pilot));
  return run_account_task(accounts::consume_official_reset_credit(*handles.stores, handles.codex_command(), params));
}

Result<json> official_account_outside_lock(SharedPilot &pilot, const json &params) {
  accounts::UsageRequest request;
  std::function<std::uint64_t()> now;
  {
    std::lock_guard lock(pilot.mutex);
    const Dadod &state = *pilot.state;
    if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
    // The request and the clock are both taken under the lock, so neither branch below has to go
    // back to the state.
    request = accounts::chatgpt_usage_request(*state.subscriptions);
    now = state.subscriptions->now_seconds;
  }
  // Only a JSON false gives the view built from the login file. A missing value, null or true goes
  // on to read the quota.
  if (base::json_member_or_null(params, "refresh") == json(false))
    return accounts::official_external_login_view(request.login_file, request.data_root, now());
  return run_account_task(accounts::read_official_chatgpt_quota(std::move(request), std::move(now)));
}

Result<json> sign_out_outside_lock(SharedPilot &pilot, const json &params) {
  TSY_ASSIGN_OR_RETURN(auto handles, account_handles(pilot));
  // The string test guards get_ref, which throws on other types. Imported accounts are signed out
  // through the ordinary method dispatch, which works on the state and so needs the lock;
  // account_handles has already released it, so it can be taken again. The dispatcher is given a
  // one-element list: "x" becomes ["x"].
  if (params.is_string() && accounts::is_imported_account_id(params.get_ref<const std::string &>())) {
    std::lock_guard lock(pilot.mutex);
    return dispatch_pilot_method(*pilot.state, "signOutSubscriptionAccount", json::array({params}));
  }
  return run_account_task(
      accounts::sign_out_subscription_accounts(*handles.stores, *handles.flows, *handles.routing, params));
}

Result<json> begin_sign_in_outside_lock(SharedPilot &pilot, const json &params) {
  std::shared_ptr<SignInRuntime> runtime;
  std::shared_ptr<accounts::SignInFlows> flows;
  std::string language;
  {
    std::lock_guard lock(pilot.mutex);
    Dadod &state = *pilot.state;
    if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
    // Created on the first sign-in and kept in the state, so later requests share one runtime.
    // Testing and creating under the same lock prevents two requests from each making their own.
    if (!state.sign_in_runtime)
      state.sign_in_runtime =
          std::make_shared<SignInRuntime>(state.subscriptions, state.sign_in_flows, state.official_cli);
    runtime = state.sign_in_runtime;
    flows = state.sign_in_flows;
    // A language chosen in the settings wins; the system's language is used only when none is set.
    language = state.settings.settings.language.value_or(platform::system_ui_language());
  }
  {
    // The flows have a separate mutex, taken after the state's lock is released so the two are
    // never held together here. The language is set before begin so that the new sign-in can
    // already use it.
    std::lock_guard lock(flows->mutex);
    flows->page_language = std::move(language);
  }
  TSY_TRY(runtime->begin(std::string(base::json_text_member(params, "platform")),
                         std::string(base::json_text_member(params, "accountId"))));
  // Takes the state's lock itself, which is why none is held at this point.
  return subscription_accounts_outside_lock(pilot);
}

Result<json> refresh_metadata_outside_lock(SharedPilot &pilot, const json &params) {
  catalog::MetadataContext context;
  {
    std::lock_guard lock(pilot.mutex);
    context = pilot.state->metadata;
  }
  // The three names form a JSON array, because nlohmann makes an object of a list only when every
  // element is a pair that starts with a string.
  json request = {{"topics", {"models", "capabilities", "pricing"}}, {"reason", "manual"}};
  if (params.is_object())
    for (const auto &[key, value] : params.items()) request[key] = value;
  return catalog::run_metadata_refresh(context, request);
}

}  // namespace tessary::core
