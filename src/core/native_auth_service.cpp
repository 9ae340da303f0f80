/*
 * Turns a binding, which names a connection and an account, into a token by running the
 * asynchronous refresh to its end on the calling thread. There are two ways in: the resolver
 * borrows the stores of the running application, while the in-process variant opens its own first.
 * Both end in resolve_here, which hands the accounts code a loader that checks the binding against
 * settings.json. Failures travel as Results and become an "error" member only in the JSON answer.
 */
#include "core/native_auth_service.hpp"

#include <optional>

#include "accounts/accounts_messages.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/official_requests.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_text.hpp"
#include "clients/client_search.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/native_auth_binding.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "store/credential_mode.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the resolution to its end on an event loop of this thread.
Result<std::string> resolve_here(std::shared_ptr<accounts::SubscriptionStores> stores, fs::path data_root,
                                 accounts::NativeAuthBinding binding) {
  // The loader reads the file on each call instead of keeping a connection, so a change made while
  // a refresh is under way is seen the next time it is called.
  accounts::SubscriptionConnectionLoader load = [data_root](const accounts::NativeAuthBinding &requested) {
    return load_subscription_connection(data_root, requested);
  };
  auto result = accounts::run_to_end_here(accounts::resolve_native_auth_binding(*stores, binding, load));
  // An empty result means the task did not run to its end, which is different from a task that
  // ended with an error of its own.
  if (!result) return fail(std::string(accounts::kAuthRefreshAbandoned));
  return std::move(*result);
}

}  // namespace

Result<store::Provider> load_subscription_connection(const fs::path &data_root,
                                                     const accounts::NativeAuthBinding &binding) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(data_root / "settings.json"));
  if (!text.has_value()) return fail(kSubscriptionConfigMissing);
  constexpr const char *kDamaged = "订阅配置损坏，原文件已保留";
  auto document = base::try_parse_json(*text);
  if (!document || !document->is_object()) return fail(kDamaged);
  // Lifting older entries has to come before read_settings, which reads the same document. Only
  // the in-memory copy is altered.
  store::lift_older_connections(*document);
  auto settings = store::read_settings(*document);
  if (!settings) return fail(kDamaged);

  const store::Provider *connection = store::find_connection(*settings, binding.connection_id);
  if (connection == nullptr) return fail(kSubscriptionConnectionRemoved);
  TSY_ASSIGN_OR_RETURN(auto recorded, clients::read_native_auth_binding(*connection, [](const json &value) {
                         return accounts::binding_from_value(value).ok();
                       }));
  // The dereference relies on the validator passed above, which accepts only values that parse as
  // a binding. The account is checked separately because the connection's own account field could
  // have changed while its recorded binding stayed the same.
  if (*accounts::binding_from_value(recorded) != binding || connection->subscription_account_id != binding.account_id)
    return fail(kSubscriptionConnectionChanged);
  return *connection;
}

json answer_native_auth_token(const std::shared_ptr<accounts::SubscriptionStores> &stores, const fs::path &data_root,
                              const json &binding) {
  auto parsed = accounts::binding_from_value(binding);
  if (!parsed) return {{"error", parsed.error()}};
  Result<std::string> token = resolve_here(stores, data_root, std::move(*parsed));
  if (!token) return {{"error", token.error()}};
  return {{"token", *token}};
}

accounts::NativeAuthTokenResolver native_auth_token_resolver(std::shared_ptr<SharedPilot> pilot) {
  return [pilot = std::move(pilot)](const json &binding) -> json {
    std::shared_ptr<accounts::SubscriptionStores> stores;
    fs::path data_root;
    {
      // The lock covers just these copies. The shared pointer keeps the stores alive once it is
      // released, so a slow refresh does not hold up other users of the state.
      std::lock_guard lock(pilot->mutex);
      if (!pilot->state) return {{"error", "应用正在退出"}};
      stores = pilot->state->subscriptions;
      data_root = pilot->state->data_root;
    }
    return answer_native_auth_token(stores, data_root, binding);
  };
}

Result<std::string> resolve_native_auth_in_this_process(const fs::path &data_root, bool isolated,
                                                        const std::vector<std::string> &arguments,
                                                        const json &binding) {
  // Parsed first, so a malformed binding is refused before any store is opened.
  TSY_ASSIGN_OR_RETURN(auto parsed, accounts::binding_from_value(binding));
  TSY_TRY(store::open_credential_store(data_root, isolated, arguments));
  TSY_ASSIGN_OR_RETURN(auto loaded, accounts::load_subscription_stores(data_root, isolated, arguments));
  std::shared_ptr<accounts::SubscriptionStores> stores(std::move(loaded));

  clients::ClientWiringState where;
  where.data_dir = data_root;
  // The isolation root stays unset in normal use, and test_home below stays empty with it, so the
  // command search is given a substitute home only in isolated runs.
  if (isolated) where.isolation_root = data_root;
  where.home = platform::home_dir();
  std::optional<fs::path> test_home;
  if (isolated) test_home = clients::client_home_dir(where);
  clients::ClientSearchContext search = clients::client_search_context(platform::Environment::current(), test_home, {});
  // Installed before the resolution starts, because that works on these same stores and may need
  // the steps.
  accounts::install_official_credential_steps(*stores, official_cli_finder(arguments, isolated, std::move(search)));
  return resolve_here(stores, data_root, std::move(parsed));
}

}  // namespace tessary::core
