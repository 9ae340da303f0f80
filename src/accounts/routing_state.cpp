/*
 * Keeps the router's shared bookkeeping. AccountLease lowers an account's active count when it
 * ends, and the free functions record quota readings, errors, served accounts and refresh times.
 * Those that change the state lock its mutex themselves, so a caller must not already hold it. The
 * two quota checks work on their arguments alone and take no lock.
 */
#include "accounts/routing_state.hpp"

#include <algorithm>
#include <cmath>

#include "accounts/account_kinds.hpp"
#include "base/json_members.hpp"
#include "base/time_text.hpp"

namespace tessary::accounts {

namespace {

constexpr std::size_t kNoticeLimit = 16;

}  // namespace

bool quota_is_fresh(const Quota &quota, std::uint64_t now) {
  // Guards the unsigned subtraction: with checked_at 1000 and now 990 the age is 0 instead of
  // wrapping to a huge number.
  const std::uint64_t age = quota.checked_at > now ? 0 : now - quota.checked_at;
  return age <= 299 && (quota.resets_at == 0 || quota.resets_at > now);
}

RoutingState::RoutingState(std::function<std::uint64_t()> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return base::now_unix_ms() / 1000; };
}

// Does not raise active_requests, while release lowers it by one: the count must already include
// this lease.
AccountLease::AccountLease(std::shared_ptr<RoutingState> routing, std::string account_id)
    : routing_(std::move(routing)), account_id_(std::move(account_id)) {}

// Moving leaves the other lease's pointer null, so its release does nothing and the count falls
// only once.
AccountLease::AccountLease(AccountLease &&other) noexcept
    : routing_(std::move(other.routing_)), account_id_(std::move(other.account_id_)) {}

AccountLease &AccountLease::operator=(AccountLease &&other) noexcept {
  if (this != &other) {
    // The lease held so far ends first; otherwise its account would stay counted as busy.
    release();
    routing_ = std::move(other.routing_);
    account_id_ = std::move(other.account_id_);
  }
  return *this;
}

AccountLease::~AccountLease() { release(); }

void AccountLease::release() {
  if (!routing_) return;
  {
    std::lock_guard lock(routing_->mutex);
    auto found = routing_->active_requests.find(account_id_);
    // The count is unsigned, so lowering it below 0 would wrap and make the account look extremely
    // busy.
    if (found != routing_->active_requests.end() && found->second > 0) --found->second;
  }
  // Done after the lock is gone: this may be the last reference, and the mutex must not be
  // destroyed while locked.
  routing_.reset();
}

void store_quota_reading(RoutingState &routing, const std::string &account_id, std::uint64_t resets_at,
                         double remaining) {
  if (!std::isfinite(remaining)) return;
  const std::uint64_t now = routing.now();
  std::lock_guard lock(routing.mutex);
  routing.quota_errors.erase(account_id);
  auto cooldown = routing.cooldowns.find(account_id);
  // Only a cooldown set for quota is lifted; one with another reason stays, as does any when 0 is
  // left.
  if (remaining > 0 && cooldown != routing.cooldowns.end() && cooldown->second.reason == kCooldownQuota)
    routing.cooldowns.erase(cooldown);
  routing.quotas[account_id] = Quota{std::clamp(remaining, 0.0, 100.0), resets_at, now};
}

void cache_account_usage(RoutingState &routing, const std::string &account_id, nlohmann::json document) {
  const std::uint64_t now = routing.now();
  // Indexing an array or a plain value by name would throw, so anything but an object is replaced
  // by an empty one.
  if (!document.is_object()) document = nlohmann::json::object();
  document["checkedAt"] = now;
  std::lock_guard lock(routing.mutex);
  routing.cached_usage[account_id] = std::move(document);
}

void record_quota_error(RoutingState &routing, const std::string &account_id, const std::string &message) {
  std::lock_guard lock(routing.mutex);
  routing.quotas.erase(account_id);
  routing.cached_usage.erase(account_id);
  routing.quota_errors[account_id] = message;
}

bool quota_window_usable(const nlohmann::json &document, std::uint64_t now, std::uint64_t checked_at) {
  const nlohmann::json &remaining = base::json_member_or_null(document, "remainingPercent");
  if (!remaining.is_number()) return false;
  const double percent = remaining.get<double>();
  if (!std::isfinite(percent) || percent < 0 || percent > 100) return false;
  // A reset time decides alone, whatever the reading's age: at now 1000, 1001 is usable and 1000
  // is not.
  if (const nlohmann::json *resets = base::json_member(document, "resetsAt")) {
    if (!resets->is_number()) return false;
    return static_cast<double>(now) < resets->get<double>();
  }
  // Unlike quota_is_fresh, a reading from the future is refused; testing that first also keeps the
  // subtraction from wrapping.
  return checked_at <= now && now - checked_at < 300;
}

bool record_serving_account(RoutingState &routing, const std::string &connection_account_id, const std::string &chosen,
                            const std::string &label) {
  const std::string kind = account_provider_kind(chosen);
  std::lock_guard lock(routing.mutex);
  routing.current_account[connection_account_id] = chosen;
  auto last = routing.last_account.find(kind);
  // With nothing recorded for the kind, the connection's own account is the baseline. For a
  // connection of A, serving A first gives no notice, then B gives one, and B again gives none.
  const bool switched = last != routing.last_account.end() ? last->second != chosen : chosen != connection_account_id;
  routing.last_account[kind] = chosen;
  if (!switched) return false;
  // The counter keeps rising when old notices are dropped, so ids are not reused.
  ++routing.notice_counter;
  routing.notices.push_back({{"id", routing.notice_counter}, {"message", "订阅账号已切换到 " + label}});
  while (routing.notices.size() > kNoticeLimit) routing.notices.pop_front();
  return true;
}

void mark_model_unsupported(RoutingState &routing, const std::string &account_id, const std::string &model) {
  std::lock_guard lock(routing.mutex);
  routing.unsupported_models.emplace(account_id, model);
}

bool claim_usage_refresh(RoutingState &routing, const std::string &kind) {
  const std::uint64_t now = routing.now();
  std::lock_guard lock(routing.mutex);
  auto found = routing.usage_refreshes.find(kind);
  // After a claim at 1000, one at 1299 is refused and one at 1300 granted. Check and update share
  // one lock, so two callers cannot both win.
  if (found != routing.usage_refreshes.end() && found->second <= now && now - found->second < 300) return false;
  routing.usage_refreshes[kind] = now;
  return true;
}

}  // namespace tessary::accounts
