#pragma once
// The subscription stores: the files of the data directory that hold the accounts the
// user signed into, one per kind of account, and the routing policies, loaded once at
// start-up together with the service endpoints, the HTTP clients and the test overrides
// the accounts use.
//
//   subscription-accounts.json         Vault (accounts/subscriptions.hpp)
//   grok-accounts/accounts.json        [grok_accounts::Registration]
//   copilot-accounts.json              [copilot_accounts::Account]
//   claude-subscription-accounts.json  [claude_accounts::Account]
//   cursor-accounts.json               [cursor_accounts::Account]
//   official-chatgpt-accounts.json     [official_accounts::Entry]
//   subscription-routing.json          {kind: subscription_routing::Policy}
//
// A missing file is an empty store. A damaged one stops the load with its message and is
// left exactly as it is, so that the user can repair or remove it; the loader writes
// nothing (a new vault reaches the disk with its first save).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "accounts/claude_accounts.hpp"
#include "accounts/copilot_accounts.hpp"
#include "accounts/cursor_accounts.hpp"
#include "accounts/grok_accounts.hpp"
#include "accounts/official_accounts.hpp"
#include "accounts/refresh_flights.hpp"
#include "accounts/service_clients.hpp"
#include "accounts/subscription_endpoints.hpp"
#include "accounts/subscription_routing.hpp"
#include "accounts/subscriptions.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

// A value with a mutex of its own.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value;
};

// The credential steps of the account kinds whose logins live with their vendors'
// tools (imported logins, official ChatGPT, Claude, Grok), set by the modules that own
// those kinds. An account of a kind whose step is unset is refused with a message.
struct VendorCredentialSteps {
  using Token = std::function<boost::asio::awaitable<Result<std::string>>(std::string account_id)>;
  using Headers = std::function<Result<std::vector<net::HttpHeader>>(const std::string &account_id)>;
  Token imported;
  Token official;
  Token claude;
  Token grok;
  Headers official_headers;
  Headers grok_headers;
};

struct SubscriptionStores {
  explicit SubscriptionStores(ServiceClients service_clients) : clients(std::move(service_clients)) {}

  // Read and changed under `vault_mutex`, which is never held across a network wait.
  mutable std::mutex vault_mutex;
  Vault vault;
  // Each list (and the policies) is changed by sign-ins and refreshes under its own lock.
  Locked<std::vector<grok_accounts::Registration>> grok;
  Locked<std::vector<copilot_accounts::Account>> copilot;
  Locked<std::vector<claude_accounts::Account>> claude;
  Locked<std::vector<cursor_accounts::Account>> cursor;
  Locked<official_accounts::Store> official;
  Locked<std::map<std::string, subscription_routing::Policy>> policies;
  // The text of subscription-routing.json as last read or written (none: absent), so a
  // change made by hand is noticed before it is overwritten. Under `policies.mutex`.
  std::optional<std::string> routing_text;

  SubscriptionEndpoints endpoints;
  ServiceClients clients;
  // Codex home of the official ChatGPT login.
  std::filesystem::path codex_home;
  // Parent of the isolated Claude Code homes.
  std::filesystem::path claude_homes;
  // Tools replaced in test runs.
  std::optional<std::filesystem::path> grok_command;
  std::optional<std::string> claude_command;
  // A valid --subscription-test-endpoint was given.
  bool test_run = false;
  // Started with --pilot-root: the data directory is the isolated root, and logins of
  // other applications outside it are not read.
  bool isolated = false;
  // Where the store files live.
  std::filesystem::path data_root;
  // Unix seconds now; tests set their own.
  std::function<std::uint64_t()> now_seconds;
  // Refreshes of an account's credentials under way, one per account.
  RefreshFlights refreshes;
  VendorCredentialSteps vendor_steps;
};

// Loads every store of `data_root`. `isolated`: the process was started with
// --pilot-root; `arguments`: the process's arguments (test switches).
Result<std::unique_ptr<SubscriptionStores>> load_subscription_stores(const std::filesystem::path &data_root,
                                                                     bool isolated,
                                                                     const std::vector<std::string> &arguments);
// The same with this process's arguments.
Result<std::unique_ptr<SubscriptionStores>> load_subscription_stores(const std::filesystem::path &data_root,
                                                                     bool isolated);

}  // namespace tessary::accounts
