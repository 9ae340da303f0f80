/*
 * Asks each vendor how much of an account's plan is left and puts the result into the shared
 * routing state. refresh_subscription_usage stamps the refresh time, takes an accounts snapshot
 * off the thread, starts one read_account_usage per connected account of the kind, and waits on a
 * Join until the last has reported. read_account_usage chooses the vendor's reader from the
 * account id. The Copilot, Claude, Cursor and Grok readers end in store_lowest, while the two
 * ChatGPT readers write the routing state themselves. Mutexes taken here are released before the
 * next co_await.
 */
#include "accounts/usage_refresh.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/chatgpt_usage.hpp"
#include "accounts/claude_logins.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/credentials.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/grok_logins.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/official_requests.hpp"
#include "accounts/token_response.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/async_http_client.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Must agree with the branches of read_account_usage: a kind missing here is refused before its
// accounts are read, even if a branch for it exists.
constexpr std::string_view kReadableKinds[] = {"chatgpt", "chatgpt-official", "copilot", "claude", "cursor", "grok"};

struct RemainingReading {
  double remaining = 0;
  std::uint64_t resets_at = 0;
};

// The reading with the least remaining, the first of equal ones.
std::optional<RemainingReading> lowest(const std::vector<RemainingReading> &readings) {
  std::optional<RemainingReading> best;
  for (const RemainingReading &r : readings)
    if (!best || r.remaining < best->remaining) best = r;
  return best;
}

// Readings of 40 and 15 store 15 with its own reset time. With no readings it fails and leaves the
// routing state as it was. store_quota_reading takes the reset time before the percentage; both
// are numbers, so swapping them would still compile.
Status store_lowest(RoutingState &routing, const std::string &id, const std::vector<RemainingReading> &readings) {
  const std::optional<RemainingReading> best = lowest(readings);
  if (!best) return fail(kUsageNoReading);
  store_quota_reading(routing, id, best->resets_at, best->remaining);
  return ok_status();
}

// A number member, when it is one.
std::optional<double> number_at(const json &document, const char *pointer) {
  // A number sent as text, such as "12.5", counts as absent.
  const json *value = base::json_path(document, pointer);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// An absent time gives 0, the same as an unreadable one, so callers can take std::max of two
// candidates and a known time wins over a missing one.
std::uint64_t timestamp_at(const json &document, const char *pointer) {
  const json *value = base::json_path(document, pointer);
  return value == nullptr ? 0 : json_timestamp(*value);
}

// GET on a vendor's usage interface: the reply's JSON, or the vendor's message for a
// send that failed, a status outside 2xx, or a body that is not JSON.
asio::awaitable<Result<json>> vendor_usage_get(const ServiceClient &client, net::AsyncHttpRequest request,
                                               std::string vendor) {
  // client is a reference held across the suspension, so the stores that own it must outlive this
  // call. vendor is held by value because the messages below are built after the wait.
  net::HttpSendOutcome outcome = co_await client.send(std::move(request));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kReadUsagePrefix + vendor + " 额度失败");
  net::AsyncHttpAnswer &answer = std::get<net::AsyncHttpAnswer>(outcome);
  if (answer.status < 200 || answer.status > 299)
    co_return fail(kReadUsagePrefix + vendor + " 额度失败（HTTP " + std::to_string(answer.status) + "）");
  CappedBody body = co_await read_capped_body(*answer.body, kTokenResponseLimit);
  if (body.broken) co_return fail(kReadUsagePrefix + vendor + " 额度失败");
  // An oversized body is never parsed; it shares the unrecognised-format message with a body that
  // is not JSON.
  std::optional<json> reply = body.too_large ? std::nullopt : base::try_parse_json(body.bytes);
  if (!reply) co_return fail(vendor + " 额度格式无法识别");
  co_return std::move(*reply);
}

// The official view's quota, error and details into the routing state.
void store_official_view(RoutingState &routing, const std::string &id, const json &view) {
  const json *quota = base::json_member(view, "quota");
  const json *remaining = base::json_member(quota, "remainingPercent");
  // Either a reading or an error is stored, never both. The details below are handled separately,
  // so they can be cached even when the quota itself failed.
  if (remaining != nullptr && remaining->is_number()) {
    const std::uint64_t resets_at = base::json_unsigned(base::json_member(quota, "resetsAt")).value_or(0);
    store_quota_reading(routing, id, resets_at, remaining->get<double>());
  } else {
    record_quota_error(routing, id, std::string(base::json_text_member(view, "quotaError")));
  }
  const json *details = base::json_member(view, "quotaDetails");
  if (details == nullptr || !details->is_object()) return;
  // The view is const, so the two extra members go into a copy. cached is true just when
  // quotaCached is the JSON value true; a number such as 1 gives false.
  json copy = *details;
  copy["accountKey"] = base::json_member_or_null(view, "accountKey");
  copy["cached"] = base::json_member_or_null(view, "quotaCached") == json(true);
  cache_account_usage(routing, id, std::move(copy));
}

asio::awaitable<Result<json>> official_view(const UsageSources &sources, const std::string &id) {
  // Arguments are named before each co_await: GCC 12 destroys a temporary inside a
  // co_await expression twice.
  SubscriptionStores &stores = *sources.stores;
  // This one id is read by a direct usage request and returns here, without the app server or the
  // cache write below.
  if (id == kExternalOfficialId) {
    UsageRequest usage = chatgpt_usage_request(stores);
    std::function<std::uint64_t()> now = stores.now_seconds;
    co_return co_await read_official_chatgpt_quota(std::move(usage), std::move(now));
  }
  // Copies the finder, so the work on the other thread does not reach back into sources. An empty
  // std::function yields no path, where calling it would throw.
  std::function<std::optional<std::filesystem::path>(std::stop_token)> find =
      [find_cli = sources.official_cli](std::stop_token) { return find_cli ? find_cli() : std::nullopt; };
  std::optional<std::filesystem::path> command = co_await run_off_thread(std::move(find));
  std::string method = "account/rateLimits/read";
  json params = json::object();
  TSY_CO_ASSIGN_OR_RETURN(auto result, co_await official_app_server_request(stores, std::move(command), id,
                                                                            std::move(method), std::move(params)));
  auto shared = sources.stores;
  // Captures the shared pointer and a copy of id, which keeps the stores alive for as long as the
  // off-thread work runs.
  std::function<Result<json>(std::stop_token)> read_login = [shared, id](std::stop_token) {
    return official_account_login(*shared, id);
  };
  TSY_CO_ASSIGN_OR_RETURN(auto login, co_await run_off_thread(std::move(read_login)));
  json view = official_rate_limits(id, login, result, stores.now_seconds());
  // view is copied into the closure, so this coroutine can still return its own after the write.
  std::function<bool(std::stop_token)> write_cache = [shared, view](std::stop_token) {
    write_usage_cache_entry(shared->data_root, view);
    return true;
  };
  co_await run_off_thread(std::move(write_cache));
  co_return view;
}

asio::awaitable<Status> read_official(const UsageSources &sources, const std::string &id) {
  Result<json> view = co_await official_view(sources, id);
  // A failure is both recorded as the account's quota error and returned, so it remains visible
  // when the caller drops the status.
  if (!view.ok()) {
    record_quota_error(*sources.routing, id, view.error());
    co_return fail(view.error());
  }
  store_official_view(*sources.routing, id, *view);
  co_return ok_status();
}

// httpStatus is null until a reply arrives and the reply's code afterwards; the empty windows
// array keeps the document's shape while there is nothing to show.
json wham_placeholder(json status) {
  return {{"httpStatus", std::move(status)}, {"source", "chatgpt-wham"}, {"windows", json::array()}};
}

asio::awaitable<Status> read_chatgpt(const UsageSources &sources, const std::string &id) {
  SubscriptionStores &stores = *sources.stores;
  RoutingState &routing = *sources.routing;
  // The usage document is replaced in stages: a null status now, the HTTP status after the reply,
  // and the parsed details last. A token or network failure therefore leaves an empty placeholder
  // in place of windows from an earlier read.
  cache_account_usage(routing, id, wham_placeholder(nullptr));
  TSY_CO_ASSIGN_OR_RETURN(auto token, co_await ensure_fresh_credentials(stores, id));
  std::string chatgpt_account;
  {
    // Looked up after the credentials wait, during which the vault may have changed. If the id is
    // gone, chatgpt_account stays empty and the account header is left out. The block releases the
    // mutex before the request suspends.
    std::lock_guard lock(stores.vault_mutex);
    for (const Account &account : stores.vault.accounts)
      if (account.id == id) chatgpt_account = account.chatgpt_account_id;
  }
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.chatgpt_usage;
  request.headers = {{"authorization", "Bearer " + token}, {"user-agent", "Tessary/1.1.7"}};
  if (!chatgpt_account.empty()) request.headers.push_back({"ChatGPT-Account-Id", chatgpt_account});
  net::HttpSendOutcome outcome = co_await stores.clients.openai.send(std::move(request));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kChatgptQuotaNetworkFailed);
  net::AsyncHttpAnswer &answer = std::get<net::AsyncHttpAnswer>(outcome);
  const int status = answer.status;
  cache_account_usage(routing, id, wham_placeholder(status));
  if (status < 200 || status > 299)
    co_return fail(kChatgptQuotaHttpPrefix + std::to_string(status) +
                   "），当前授权可能不支持此额度接口；可继续选择模型并查看官方用量页面");
  // The status is already known to be 2xx, so what can still fail here is size, interruption or
  // invalid JSON; the sign-in error codes do not come into play.
  TSY_CO_ASSIGN_OR_RETURN(auto reply, co_await read_token_response(std::move(answer)));
  auto [details, headline] = parse_chatgpt_usage(reply);
  // Cached before the headline is checked, so the details are shown even when there is no single
  // figure to store as the quota reading.
  cache_account_usage(routing, id, std::move(details));
  if (!headline) co_return fail(kUsageNoChatgptHeadline);
  const std::optional<double> remaining = number_at(*headline, "/remainingPercent");
  if (!remaining) co_return fail(kUsageNoChatgptHeadline);
  store_quota_reading(routing, id, timestamp_at(*headline, "/resetsAt"), *remaining);
  co_return ok_status();
}

asio::awaitable<Status> read_copilot(const UsageSources &sources, const std::string &id) {
  SubscriptionStores &stores = *sources.stores;
  std::string github;
  {
    // The token is copied out under the lock. An account that needs a new sign-in is skipped like
    // an unknown one, and both end in the sign-in message below.
    std::lock_guard lock(stores.copilot.mutex);
    for (const copilot_accounts::Account &account : stores.copilot.value)
      if (account.id == id && !account.needs_login) github = account.github;
  }
  if (github.empty()) co_return fail(kCopilotSignInFirst);
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.github_api + "/copilot_internal/user";
  request.headers.push_back({"authorization", "token " + github});
  for (net::HttpHeader &header : copilot_headers()) request.headers.push_back(std::move(header));
  std::string vendor = "Copilot";
  TSY_CO_ASSIGN_OR_RETURN(auto reply,
                          co_await vendor_usage_get(stores.clients.github, std::move(request), std::move(vendor)));
  // Takes the later of the two reset fields; a missing one reads as 0 and loses.
  const std::uint64_t fallback =
      std::max(timestamp_at(reply, "/quota_reset_date_utc"), timestamp_at(reply, "/quota_reset_date"));
  std::vector<RemainingReading> readings;
  if (auto quota = parse_copilot_quota(base::json_member_or_null(reply, "quota_snapshots"), fallback))
    readings.push_back({quota->remaining, quota->resets_at});
  co_return store_lowest(*sources.routing, id, readings);
}

asio::awaitable<Status> read_claude(const UsageSources &sources, const std::string &id) {
  SubscriptionStores &stores = *sources.stores;
  TSY_CO_ASSIGN_OR_RETURN(auto token, co_await refresh_claude_token(stores, id));
  std::string base = stores.endpoints.anthropic_api;
  // The usage path does not sit under "/v1": a base ending in "host/v1" loses three characters and
  // the URL ends in "host/api/oauth/usage".
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  net::AsyncHttpRequest request;
  request.url = base + "/api/oauth/usage";
  request.headers = {{"authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}};
  std::string vendor = "Claude";
  TSY_CO_ASSIGN_OR_RETURN(auto reply,
                          co_await vendor_usage_get(stores.clients.claude, std::move(request), std::move(vendor)));
  std::vector<RemainingReading> readings;
  if (auto window = parse_usage_window(reply, {"five_hour", "seven_day"})) {
    // Milliseconds become whole seconds, so 1500 gives 1. The sign is tested before the cast
    // because a negative value made unsigned would be a time far in the future; missing and
    // negative both give 0.
    const std::int64_t ms = window->resets_at_ms.value_or(0);
    readings.push_back({window->remaining, ms > 0 ? static_cast<std::uint64_t>(ms) / 1000 : 0});
  }
  co_return store_lowest(*sources.routing, id, readings);
}

asio::awaitable<Status> read_cursor(const UsageSources &sources, const std::string &id) {
  SubscriptionStores &stores = *sources.stores;
  TSY_CO_ASSIGN_OR_RETURN(auto token, check_cursor_token(stores, id));
  std::string rpc = "aiserver.v1.DashboardService/GetCurrentPeriodUsage";
  json body = json::object();
  TSY_CO_ASSIGN_OR_RETURN(auto reply, co_await cursor_rpc(stores, std::move(token), std::move(rpc), std::move(body)));
  std::vector<RemainingReading> readings;
  // The reply gives the share used, so 37.5 used is stored as 62.5 remaining. billingCycleEnd is
  // taken as a millisecond count, which timestamp_at passes through unchanged, hence the division:
  // 5000000 becomes 5000. A missing time stays 0.
  if (auto used = number_at(reply, "/planUsage/totalPercentUsed"))
    readings.push_back({100 - *used, timestamp_at(reply, "/billingCycleEnd") / 1000});
  co_return store_lowest(*sources.routing, id, readings);
}

asio::awaitable<Status> read_grok(const UsageSources &sources, const std::string &id) {
  SubscriptionStores &stores = *sources.stores;
  TSY_CO_ASSIGN_OR_RETURN(auto token, co_await refresh_grok_login(stores, id));
  // The client headers may run the tool once to learn its version.
  std::function<Result<std::vector<net::HttpHeader>>(std::stop_token)> read_headers =
      [shared = sources.stores](std::stop_token) { return grok_headers(*shared); };
  // Read after the login refresh, so a failed refresh ends the read before the tool could be run.
  TSY_CO_ASSIGN_OR_RETURN(auto headers, co_await run_off_thread(std::move(read_headers)));
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.grok_chat + "/billing?format=credits";
  request.headers.push_back({"authorization", "Bearer " + token});
  for (net::HttpHeader &header : headers) request.headers.push_back(std::move(header));
  // The request goes through the OpenAI client, so the name for the messages has to be given
  // separately.
  std::string vendor = "Grok";
  TSY_CO_ASSIGN_OR_RETURN(auto reply,
                          co_await vendor_usage_get(stores.clients.openai, std::move(request), std::move(vendor)));
  std::vector<RemainingReading> readings;
  // 20 percent used is stored as 80 remaining. Unlike Cursor's, these times are taken as seconds
  // or date-times, so there is no division; the later of the two period ends is used.
  if (auto used = number_at(reply, "/config/creditUsagePercent"))
    readings.push_back({100 - *used, std::max(timestamp_at(reply, "/config/currentPeriod/end"),
                                              timestamp_at(reply, "/config/billingPeriodEnd"))});
  co_return store_lowest(*sources.routing, id, readings);
}

// The accounts of a refresh, read side by side; each result lands in its account's slot.
struct Join {
  // The timer never expires by itself: it serves as a signal that the last finished read raises by
  // cancelling it. The counter and slots have no lock, which relies on the single-threaded
  // executor.
  explicit Join(const asio::any_io_executor &executor, std::size_t count)
      : done(executor, asio::steady_timer::time_point::max()), results(count), left(count) {}
  asio::steady_timer done;
  std::vector<std::optional<Status>> results;
  std::size_t left;
};

}  // namespace

// Takes sources by value because it is spawned on its own. The vendor readers borrow references to
// sources and id from this frame, which works because each is awaited here; starting one detached
// would leave those references dangling.
asio::awaitable<Status> read_account_usage(UsageSources sources, json account) {
  const std::string id(base::json_text_member(account, "id"));
  const std::string kind = account_provider_kind(id);
  if (kind == "chatgpt-official") co_return co_await read_official(sources, id);
  if (kind == "chatgpt") co_return co_await read_chatgpt(sources, id);
  if (kind == "copilot") co_return co_await read_copilot(sources, id);
  if (kind == "claude") co_return co_await read_claude(sources, id);
  if (kind == "cursor") co_return co_await read_cursor(sources, id);
  if (kind == "grok") co_return co_await read_grok(sources, id);
  co_return fail(kUsageAccountUnreadable);
}

asio::awaitable<Status> refresh_subscription_usage(UsageSources sources, std::string kind) {
  {
    // Stamped before the kind is checked or any account is read, so a refresh that fails still
    // counts as one. The block frees the mutex before the snapshot work, which is handed the same
    // routing state.
    std::lock_guard lock(sources.routing->mutex);
    sources.routing->usage_refreshes[kind] = sources.routing->now();
  }
  // The snapshot reads the settings file, and finding the official tool searches PATH.
  std::function<Result<json>(std::stop_token)> take_snapshot = [sources](std::stop_token) {
    // The finder is tested before the call, since calling an empty std::function throws; without
    // one, the tool counts as not installed.
    const bool installed = sources.official_cli && sources.official_cli().has_value();
    return subscription_accounts_snapshot(*sources.stores, *sources.flows, *sources.routing, installed);
  };
  TSY_CO_ASSIGN_OR_RETURN(auto snapshot, co_await run_off_thread(std::move(take_snapshot)));
  std::vector<json> accounts;
  const json &listed = base::json_member_or_null(snapshot, "accounts");
  // Anything but an array leaves accounts empty and ends in the no-accounts failure. Matches are
  // copied out of the snapshot so that each can later be moved into its own read.
  if (listed.is_array())
    for (const json &account : listed)
      if (account_provider_kind(base::json_text_member(account, "id")) == kind &&
          base::json_text_member(account, "status") == "connected")
        accounts.push_back(account);

  // Tested before the empty list, so an unknown kind gets its own message and not the one about
  // missing accounts. A failed snapshot is reported ahead of both.
  if (std::find(std::begin(kReadableKinds), std::end(kReadableKinds), kind) == std::end(kReadableKinds))
    co_return fail(kUsageKindUnreadable);
  if (accounts.empty()) co_return fail(kUsageNoAccounts);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Each completion handler shares ownership, so the Join stays valid for reads still running if
  // this coroutine is destroyed first.
  auto join = std::make_shared<Join>(executor, accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    asio::co_spawn(executor, read_account_usage(sources, std::move(accounts[i])),
                   [join, i](std::exception_ptr error, Status status) {
                     // An exception is stored as an ordinary failure, so the count still falls and
                     // the other accounts are read to their end.
                     join->results[i] = error ? Status(fail(kUsageReadStopped)) : std::move(status);
                     // With three accounts, left goes 3, 2, 1, 0 and the last read cancels the
                     // timer. as_tuple makes that cancellation a returned value, not an exception,
                     // and the loop's test skips the wait if everything has already finished.
                     if (--join->left == 0) join->done.cancel();
                   });
  }
  while (join->left > 0) co_await join->done.async_wait(asio::as_tuple(asio::use_awaitable));
  // Each slot is filled once left is 0, so the dereference is valid. Slots follow snapshot order,
  // not finishing order: if the second and third accounts failed, the second's message is returned
  // even if the third failed earlier.
  for (const std::optional<Status> &result : join->results)
    if (!result->ok()) co_return fail(result->error());
  co_return ok_status();
}

asio::awaitable<void> refresh_usage_in_background(UsageSources sources, std::string platform) {
  // The platform name is used as the kind unchanged, so one outside kReadableKinds ends as a
  // dropped failure, though its refresh time has been stamped.
  Status ignored = co_await refresh_subscription_usage(std::move(sources), std::move(platform));
  (void)ignored;
}

}  // namespace tessary::accounts
