/*
 * Asks a privately started Codex app server about an official account and turns its answers into
 * tokens, quota windows and reset cards. A request finds the login, starts a server with a copy of
 * it, makes one call and stops the server. Only then is the answer accepted: a saved account has
 * its refreshed login stored, while any other login must be unchanged. official_fresh_access_token
 * takes this path when the token at hand is too near its end, then reads the login again. The
 * conversion functions work on the JSON passed in and touch no files.
 */
#include "accounts/official_requests.hpp"

#include <cmath>
#include <limits>

#include "accounts/accounts_messages.hpp"
#include "accounts/app_server.hpp"
#include "accounts/chatgpt_usage.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// A refresh is due this long before the access token runs out.
constexpr std::uint64_t kAccessTokenMargin = 120;

// The unsigned "exp" claim of an access token's payload; 0 when it cannot be read.
std::uint64_t access_token_expiry(std::string_view token) {
  // The payload lies between the first two dots. Each failure gives 0, which the caller's time
  // comparison treats as already expired.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::optional<std::string> payload = base::decode_base64url(token.substr(first + 1, second - first - 1));
  if (!payload) return 0;
  const std::optional<json> claims = base::try_parse_json(*payload);
  if (!claims) return 0;
  return base::json_unsigned(base::json_member(*claims, "exp")).value_or(0);
}

// The one method here that needs the caller to prove which login it means, as it spends a credit.
constexpr std::string_view kConsume = "account/rateLimitResetCredit/consume";

json null_or(const std::optional<double> &value) { return value ? json(*value) : json(); }

// Turns minutes into seconds, so 300 gives 18000. Zero, a non-number and a value whose product
// would overflow 64 bits become null rather than a wrong length.
json window_seconds(const json &minutes) {
  const std::optional<std::uint64_t> m = base::json_unsigned(&minutes);
  if (!m || *m == 0 || *m > std::numeric_limits<std::uint64_t>::max() / 60) return nullptr;
  return *m * 60;
}

}  // namespace

json reset_credit_cards(const json &result) {
  json cards = json::array();
  const json &credits =
      base::json_member_or_null(base::json_member_or_null(result, "rateLimitResetCredits"), "credits");
  if (!credits.is_array()) return cards;
  for (const json &credit : credits) {
    const json *id = base::json_member(credit, "id");
    // A card without an id is dropped, while the other members may be missing and then show as
    // null or, for the title, as a default text.
    if (id == nullptr) continue;
    const json &title = base::json_member_or_null(credit, "title");
    cards.push_back({{"id", *id},
                     {"expiresAt", base::json_member_or_null(credit, "expiresAt")},
                     {"title", title.is_null() ? json("额度重置卡") : title},
                     {"status", base::json_member_or_null(credit, "status")}});
  }
  return cards;
}

// GCC 12 takes `*remaining`, read only when `used` (which sets it) was found set, for a read
// of an empty optional (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
json official_rate_limits(const std::string &account_id, const json &login, const json &result, std::uint64_t now) {
  json view = official_account_view_entry(account_id, login);
  // Holds pointers into `result`, so they stay valid only as long as the caller's document does.
  std::vector<std::pair<std::string, const json *>> limits;
  const json &by_id = base::json_member_or_null(result, "rateLimitsByLimitId");
  if (by_id.is_object()) {
    for (const auto &[key, snapshot] : by_id.items()) limits.emplace_back(key, &snapshot);
  } else {
    // Without a map of limits the single snapshot is treated as "codex", so the loop below handles
    // both shapes and the quota can still be derived.
    limits.emplace_back("codex", &base::json_member_or_null(result, "rateLimits"));
  }
  json plan_type = nullptr;
  json windows = json::array();
  bool complete = true;
  std::optional<std::pair<double, std::uint64_t>> best;
  for (const auto &[key, snapshot] : limits) {
    const std::string_view named = base::json_text_member(*snapshot, "limitId");
    // A limitId inside the snapshot takes precedence over the map key, and this name decides below
    // whether the limit counts for the quota.
    const std::string limit_id = named.empty() ? key : std::string(named);
    const json &limit_plan = base::json_member_or_null(*snapshot, "planType");
    if (limit_id == "codex") plan_type = limit_plan;
    for (const char *which : {"primary", "secondary"}) {
      const json &window = base::json_member_or_null(*snapshot, which);
      if (!window.is_object()) continue;
      const std::optional<double> used = counted_percent(base::json_member_or_null(window, "usedPercent"));
      const std::optional<std::uint64_t> resets = base::json_unsigned(base::json_member(window, "resetsAt"));
      const std::optional<double> remaining = used ? std::optional<double>(100 - *used) : std::nullopt;
      windows.push_back({{"limitId", limit_id},
                         {"limitName", base::json_member_or_null(*snapshot, "limitName")},
                         {"planType", limit_plan},
                         {"window", which},
                         {"usedPercent", null_or(used)},
                         {"remainingPercent", null_or(remaining)},
                         {"resetsAt", resets ? json(*resets) : json()},
                         {"windowSeconds", window_seconds(base::json_member_or_null(window, "windowDurationMins"))}});
      // Other limits are listed in the details but never influence the account's quota.
      if (limit_id != "codex") continue;
      // A codex window lacking its usage or reset time could be the tightest one, so it withholds
      // the quota as a whole. A window that is absent altogether does not.
      if (!used || !resets) {
        complete = false;
        continue;
      }
      // The tightest window wins: with 30 and 85 percent used, 70 and 15 remain, and the quota
      // becomes 15 with that window's reset time. On a tie the earlier one stays.
      if (!best || *remaining < best->first) best = std::pair{*remaining, *resets};
    }
  }
  view["quotaDetails"] = {
      {"source", "codex-app-server"},
      {"checkedAt", now},
      {"httpStatus", 200},
      {"planType", plan_type},
      {"windows", windows},
      {"availableResetCredits",
       base::json_member_or_null(base::json_member_or_null(result, "rateLimitResetCredits"), "availableCount")},
      {"resetCredits", reset_credit_cards(result)}};
  // The view gets no quota when no codex window was found or one was incomplete; quotaDetails is
  // there in either case.
  if (best && complete)
    view["quota"] = {{"remainingPercent", best->first}, {"resetsAt", best->second}, {"checkedAt", now}};
  return view;
}
#pragma GCC diagnostic pop

asio::awaitable<Result<json>> official_app_server_request(SubscriptionStores &stores,
                                                          std::optional<std::filesystem::path> codex_command,
                                                          std::string account_id, std::string method, json params) {
  TSY_CO_ASSIGN_OR_RETURN(auto login, official_account_login(stores, account_id));
  if (method == kConsume) {
    // The caller sends the key of the login whose credits it read. If the account now holds
    // another login, the call stops before a server is started.
    const json *presented = base::json_member(params, "__tessaryAccountKey");
    if (presented == nullptr || !presented->is_string() ||
        presented->get_ref<const std::string &>() != official_login_key(login))
      co_return fail(kLoginChangedRereadCredits);
    // The key is meant for the check above alone and must not reach the app server as a parameter.
    params.erase("__tessaryAccountKey");
  }
  if (!codex_command) co_return fail(kOfficialClientInterfaceMissingRetry);
  // Only saved accounts are ours to refresh; the user's own login and imported ones
  // belong to other applications.
  const bool saved = account_id != kExternalOfficialId && !is_imported_account_id(account_id);
  // A copy, because `login` has to stay as read for the comparison at the end.
  json sent = login;
  if (!saved && sent.is_object()) {
    auto tokens = sent.find("tokens");
    if (tokens != sent.end() && tokens->is_object() && tokens->contains("refresh_token"))
      (*tokens)["refresh_token"] = "";
  }

  TSY_CO_ASSIGN_OR_RETURN(auto server, co_await start_app_server(stores.data_root, *codex_command, sent));
  Result<json> result = co_await app_server_call(*server, method, params);
  // The refreshed login is read from the server's leased directory, so this must happen before the
  // server is stopped and released.
  Result<json> refreshed =
      saved && result.ok() ? read_saved_official_login((server)->lease.directory()) : Result<json>(json());
  // Runs before the result is looked at, so a failed call stops the server too.
  stop_app_server(*server);
  server.reset();
  if (!result.ok()) co_return result;

  if (saved) {
    // A call that succeeded still fails as a whole if the refreshed login cannot be read or saved;
    // otherwise the stored login could fall behind the one the server now uses.
    if (!refreshed.ok()) co_return fail(refreshed.error());
    if (Status checked = check_official_account_identity(stores, account_id, *refreshed); !checked.ok())
      co_return fail(checked.error());
  } else {
    // For logins owned by other applications the whole document is compared. If it changed during
    // the call, the answer may belong to another login and is discarded.
    Result<json> again = official_account_login(stores, account_id);
    if (!again.ok() || *again != login) co_return fail(kOfficialLoginChanged);
  }
  co_return result;
}

asio::awaitable<Result<std::string>> official_fresh_access_token(SubscriptionStores &stores,
                                                                 std::optional<std::filesystem::path> codex_command,
                                                                 std::string account_id) {
  Result<json> login = official_account_login(stores, account_id);
  if (!login.ok()) co_return fail(login.error());
  std::string token = official_access_token(*login);
  // With the clock at 1000, an expiry of 1121 is accepted and 1120 is not, as the margin must be
  // exceeded.
  if (!token.empty() && access_token_expiry(token) > stores.now_seconds() + kAccessTokenMargin) co_return token;
  // The source application renews an imported login; its token is used as it stands.
  if (is_imported_account_id(account_id)) {
    if (token.empty()) co_return fail(kOfficialAccountSignInAgain);
    co_return token;
  }
  // Named first: GCC 12 cannot keep a braced temporary inside a co_await expression.
  json params = json::object();
  params["refreshToken"] = true;
  // Only success matters here; the answer itself is dropped. For a saved account the request has
  // stored the refreshed login by the time it returns.
  TSY_CO_TRY(co_await official_app_server_request(stores, std::move(codex_command), account_id,
                                                  std::string("account/read"), std::move(params)));
  // The token has to come from a new lookup, since the copy taken at the start still holds the old
  // one.
  login = official_account_login(stores, account_id);
  if (!login.ok()) co_return fail(login.error());
  token = official_access_token(*login);
  if (token.empty()) co_return fail(kOfficialAccountSignInAgain);
  co_return token;
}

void install_official_credential_steps(SubscriptionStores &stores,
                                       std::function<std::optional<std::filesystem::path>()> official_cli) {
  // An empty official_cli yields no command, which becomes an error only when the token at hand
  // cannot be used and a server is needed.
  stores.vendor_steps.official = [&stores, official_cli = std::move(official_cli)](std::string account_id) {
    return official_fresh_access_token(stores, official_cli ? official_cli() : std::nullopt, std::move(account_id));
  };
  // No expected token is passed, so the headers describe whatever login the account holds at that
  // moment.
  stores.vendor_steps.official_headers = [&stores](const std::string &account_id) {
    return official_auth_headers(stores, account_id, std::nullopt);
  };
}

}  // namespace tessary::accounts
