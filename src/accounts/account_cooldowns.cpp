/*
 * Turns upstream refusals into timed cooldowns in RoutingState. An error body is parsed once and
 * tested for quota exhaustion; status, body and headers then choose a reason and a duration, which
 * are stored under the account id. Stream payloads take the same path as if they had arrived with
 * status 429, after any response id in them has been tied to the account. Cooldowns, quotas and
 * affinity are reached under routing.mutex, which each function here takes for itself, so none may
 * be called with it held.
 */
#include "accounts/account_cooldowns.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "accounts/account_kinds.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

// Compared whole and case-sensitively with the error's code and type.
constexpr std::array<std::string_view, 6> kQuotaCodes = {"insufficient_quota",         "quota_exceeded",
                                                         "usage_limit_reached",        "credits_exhausted",
                                                         "billing_hard_limit_reached", "credit_balance_too_low"};
// Searched for inside the lowercased message, so ASCII phrases added here must be lowercase.
constexpr std::array<std::string_view, 8> kQuotaPhrases = {
    "quota exhausted",           "quota exceeded", "insufficient quota", "usage limit reached",
    "credit balance is too low", "额度已用完",     "额度已用尽",         "余额不足"};
constexpr std::uint64_t kDay = 86400;

bool is_quota_code(std::string_view text) {
  return std::find(kQuotaCodes.begin(), kQuotaCodes.end(), text) != kQuotaCodes.end();
}

bool is_quota_exhausted_json(int status, const json &body) {
  if (status != 400 && status != 402 && status != 403 && status != 429) return false;
  const json *error = base::json_member(body, "error");
  // An "error" that is missing or not an object, such as a plain string, sends the search on to
  // the nested form that stream events use.
  if (error == nullptr || !error->is_object()) error = base::json_path(body, "/response/error");
  if (error == nullptr) return false;
  if (is_quota_code(base::json_text_member(*error, "code")) || is_quota_code(base::json_text_member(*error, "type")))
    return true;
  // Lowercasing touches ASCII letters alone, so the Chinese phrases still match byte for byte.
  const std::string message = base::lower_ascii(base::json_text_member(*error, "message"));
  for (std::string_view phrase : kQuotaPhrases)
    if (message.find(phrase) != std::string::npos) return true;
  return false;
}

// A "retry-after" of whole seconds (digits only); a value too large for the counter
// counts as a day, which the clamp allows at most anyway.
std::optional<std::uint64_t> retry_after_seconds(const std::vector<net::HttpHeader> &headers) {
  for (const net::HttpHeader &header : headers) {
    if (!base::equals_ignoring_ascii_case(header.name, "retry-after")) continue;
    const std::string_view value = base::trim_ascii(header.value);
    // A date or a signed number fails the digit test, and the caller keeps its own duration. The
    // first header of this name decides; later ones are not read.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    if (value.size() > 9) return kDay;
    return std::stoull(std::string(value));
  }
  return std::nullopt;
}

bool record_cooldown_json(RoutingState &routing, const std::string &account_id, int status,
                          const std::vector<net::HttpHeader> &headers, const std::optional<json> &body) {
  if (status != 401 && status != 429) return false;
  const std::uint64_t now = routing.now();
  std::lock_guard lock(routing.mutex);
  std::string reason(kCooldownSignIn);
  std::uint64_t duration = kDay;
  if (status == 429) {
    if (body && is_quota_exhausted_json(429, *body)) {
      reason = kCooldownQuota;
      auto quota = routing.quotas.find(account_id);
      // With now at 1,000 and a reset at 4,600 the account rests 3,600 seconds; a reset at 500 has
      // passed, so 900 applies.
      duration = quota != routing.quotas.end() && quota->second.resets_at > now ? quota->second.resets_at - now : 900;
    } else {
      reason = kCooldownRateLimited;
      duration = 60;
    }
  }
  if (auto retry = retry_after_seconds(headers)) duration = *retry;
  // A "retry-after" of 0 becomes 1, and a reset 200,000 seconds away becomes 86,400.
  duration = std::clamp<std::uint64_t>(duration, 1, kDay);
  routing.cooldowns[account_id] = Cooldown{now + duration, std::move(reason)};
  return true;
}

}  // namespace

bool is_quota_exhausted_error(int status, std::string_view body) {
  if (status != 400 && status != 402 && status != 403 && status != 429) return false;
  std::optional<json> parsed = base::try_parse_json(body);
  return parsed && is_quota_exhausted_json(status, *parsed);
}

bool record_account_cooldown(RoutingState &routing, const std::string &account_id, int status,
                             const std::vector<net::HttpHeader> &headers, std::string_view body) {
  if (status != 401 && status != 429) return false;
  return record_cooldown_json(routing, account_id, status, headers, base::try_parse_json(body));
}

void classify_stream_quota_error(RoutingState &routing, const std::string &account_id, std::string_view payload) {
  std::optional<json> parsed = base::try_parse_json(payload);
  if (!parsed) return;
  std::string_view response_id;
  if (const json *id = base::json_path(*parsed, "/response/id"); id != nullptr && id->is_string())
    response_id = id->get_ref<const std::string &>();
  else if (base::json_text_member(*parsed, "object") == "response")
    response_id = base::json_text_member(*parsed, "id");
  // This block ends the lock before record_cooldown_json takes the same mutex below. Ids over 256
  // bytes are not remembered.
  if (!response_id.empty() && response_id.size() <= 256) {
    const std::uint64_t now = routing.now();
    std::lock_guard lock(routing.mutex);
    routing.affinity[account_provider_kind(account_id) + ":response:" + std::string(response_id)] =
        Affinity{account_id, now};
  }
  // A payload has no status of its own, so 429 is passed to get through the status checks.
  if (is_quota_exhausted_json(429, *parsed)) record_cooldown_json(routing, account_id, 429, {}, parsed);
}

}  // namespace tessary::accounts
