#pragma once
// What the account router remembers between requests, in memory only: which account
// served a conversation, which accounts are busy, cooling down or out of quota, and the
// notices shown when a connection moved to another account. One per application,
// shared by every request task; each member is read and changed with `mutex` held, for
// a short update that never waits on anything else. When the policies' mutex is needed
// as well it is taken first.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"

namespace tessary::accounts {

// One quota reading of an account. Times are Unix seconds; `resets_at` 0 is unknown.
struct Quota {
  double remaining_percent = 0;  // 0..100
  std::uint64_t resets_at = 0;
  std::uint64_t checked_at = 0;
};

// Taken at most 299 seconds ago (a reading from the future counts as new) and not
// past its reset.
bool quota_is_fresh(const Quota &quota, std::uint64_t now);

struct Cooldown {
  std::uint64_t until = 0;
  std::string reason;
};

struct Affinity {
  std::string account_id;
  std::uint64_t last_use = 0;
};

struct RoutingState {
  // Unix seconds now; tests set their own.
  explicit RoutingState(std::function<std::uint64_t()> clock = {});
  std::uint64_t now() const { return clock_(); }

  std::mutex mutex;
  std::deque<nlohmann::json> notices;                                // {"id", "message"}, at most 16
  std::map<std::string, Affinity> affinity;                          // "<kind>:<session>" or "<kind>:response:<id>"
  std::map<std::string, std::uint64_t> active_requests;              // leases alive per account
  std::map<std::string, std::uint64_t> selections;                   // per account
  std::map<std::string, Cooldown> cooldowns;                         // per account
  std::map<std::string, Quota> quotas;                               // per account
  std::map<std::string, nlohmann::json> cached_usage;                // per account, with "checkedAt"
  std::map<std::string, std::string> quota_errors;                   // per account
  std::map<std::string, std::string> last_account;                   // per kind
  std::map<std::string, std::string> rotation;                       // per kind, "balanced"
  std::map<std::string, std::string> current_account;                // per connection account id
  std::map<std::string, std::set<std::string>> account_models;       // per account
  std::set<std::pair<std::string, std::string>> unsupported_models;  // (account, model)
  std::map<std::string, std::uint64_t> usage_refreshes;              // per kind, last background refresh
  std::uint64_t notice_counter = 0;

 private:
  std::function<std::uint64_t()> clock_;
};

// One selected account: while it lives, the account's active-request count includes it.
class AccountLease {
 public:
  AccountLease(std::shared_ptr<RoutingState> routing, std::string account_id);
  AccountLease(AccountLease &&other) noexcept;
  AccountLease &operator=(AccountLease &&other) noexcept;
  AccountLease(const AccountLease &) = delete;
  AccountLease &operator=(const AccountLease &) = delete;
  ~AccountLease();

  const std::string &account_id() const { return account_id_; }
  // Ends the lease now (the destructor then does nothing).
  void release();

 private:
  std::shared_ptr<RoutingState> routing_;
  std::string account_id_;
};

// A usage reading: a `remaining` that is not finite changes nothing. Otherwise clears
// the account's quota error, lifts a quota cooldown when quota is left, and stores the
// reading (remaining clamped to 0..100, checked now).
void store_quota_reading(RoutingState &routing, const std::string &account_id, std::uint64_t resets_at,
                         double remaining);
// Stores the usage document with "checkedAt" set to now.
void cache_account_usage(RoutingState &routing, const std::string &account_id, nlohmann::json document);
// Forgets the account's reading and cached usage and keeps `message` as its quota error.
void record_quota_error(RoutingState &routing, const std::string &account_id, const std::string &message);

// A cached quota document may still be shown or used: its "remainingPercent" is a
// finite number in 0..100 and now is before its "resetsAt", or, without one, it was
// read less than 300 seconds ago.
bool quota_window_usable(const nlohmann::json &document, std::uint64_t now, std::uint64_t checked_at);

// After a successful answer from `chosen` for a connection of `connection_account_id`:
// the connection's current account and the kind's last account become `chosen`; when
// that is a change, a notice "订阅账号已切换到 <label>" is added (the oldest dropped
// beyond 16). True when a notice was added.
bool record_serving_account(RoutingState &routing, const std::string &connection_account_id, const std::string &chosen,
                            const std::string &label);

// The account does not offer the model: it is skipped for that model from now on.
void mark_model_unsupported(RoutingState &routing, const std::string &account_id, const std::string &model);

// True (and the time noted) when no background usage refresh of the kind was started
// in the last 300 seconds.
bool claim_usage_refresh(RoutingState &routing, const std::string &kind);

}  // namespace tessary::accounts
