/*
 * Signs in to Copilot through GitHub's device login and keeps the resulting accounts. The start
 * requests a device code, records a "waiting" flow and spawns a detached task; that task polls for
 * the GitHub token, reads the user's identity, exchanges the token for a Copilot one and stores
 * the account. Flow state sits behind flows.mutex and the accounts behind stores.copilot.mutex;
 * where both are held, the flow lock is taken first. Cancelling only changes the status and wakes
 * the timer, and the task notices by checking the flow again.
 */
#include "accounts/copilot_sign_in.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/cli_sign_in.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/vendor_flow_tasks.hpp"
#include "base/json_members.hpp"
#include "net/url_parts.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::seconds;

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Callers treat an empty text like a missing member.
std::string member_text(const json &object, std::string_view name) {
  return std::string(base::json_text_member(object, name));
}

// An https address on GitHub's own web host (in a test run, the test service's).
bool on_github_host(const SubscriptionStores &stores, std::string_view address) {
  const std::optional<net::UrlParts> url = net::parse_url_parts(address);
  const std::optional<net::UrlParts> own = net::parse_url_parts(stores.endpoints.github_web);
  if (!url || !own || url->has_credentials) return false;
  // Scheme, host and port must all match while the path is free, so another page on the same host
  // passes and another port does not.
  return url->scheme == own->scheme && url->host == own->host && url->port == own->port;
}

// Polls until GitHub grants the login; the GitHub token, or the message that ends the sign-in.
asio::awaitable<Result<std::string>> poll_for_login(SignInContext &context, const std::string &flow_id,
                                                    const std::string &device_code, CopilotPollTiming timing,
                                                    FlowTimer &timer) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timing.lifetime;
  seconds interval = timing.interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return fail(kGithubCodeExpired);
    // The wait comes before each request, the first included, and is cut to the time left. With an
    // interval of 5 s and 3 s remaining it waits 3 s, and the check after it then ends the sign-in
    // without another request.
    if (!co_await timer.wait(std::min<std::chrono::steady_clock::duration>(interval, deadline - now)))
      co_return fail(kSignInCancelled);
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(kGithubCodeExpired);
    // A newer attempt may have replaced the flow entry during the wait; the id check stops this
    // older poll before it sends anything more.
    if (!flow_is_waiting(context.flows, kCopilotKind, flow_id)) co_return fail(kSignInCancelled);
    FormFields form = {{"client_id", std::string(kCopilotClientId)},
                       {"device_code", device_code},
                       {"grant_type", std::string(kDeviceGrant)}};
    TSY_CO_ASSIGN_OR_RETURN(auto reply, co_await github_device_code(context.stores, context.stores.endpoints.github_web,
                                                                    "/login/oauth/access_token", std::move(form)));
    // A null "error" counts as none. One that is not a string becomes an empty code, matches no
    // case below and ends the sign-in with the general failure.
    const json *error = base::json_member(reply, "error");
    if (error != nullptr && !error->is_null()) {
      const std::string code = error->is_string() ? error->get<std::string>() : std::string();
      if (code == "authorization_pending") continue;
      if (code == "slow_down") {
        // The longer interval stays for all later rounds: 5 s becomes 10 s, then 15 s, up to the
        // cap.
        interval = copilot_slower_interval(interval);
        continue;
      }
      if (code == "access_denied") co_return fail(kGithubAuthorizationCancelled);
      co_return fail(kGithubDeviceAuthorizationFailed);
    }
    const std::string token = member_text(reply, "access_token");
    if (token.empty()) co_return fail(kGithubNoCredentials);
    co_return token;
  }
}

struct GithubIdentity {
  std::string subject;
  std::string login;
};

asio::awaitable<Result<GithubIdentity>> fetch_identity(const SubscriptionStores &stores, const std::string &token) {
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.github_api + "/user";
  request.headers = {{"authorization", "Bearer " + token}, {"user-agent", "Tessary"}, {"accept", "application/json"}};
  net::HttpSendOutcome outcome = co_await stores.clients.github.send(std::move(request));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kGithubIdentityReadFailed);
  Result<json> reply = co_await read_copilot_reply(std::move(std::get<net::AsyncHttpAnswer>(outcome)));
  if (!reply.ok()) co_return fail(kGithubIdentityReadFailed);
  const json *id = base::json_member(*reply, "id");
  const json *login = base::json_member(*reply, "login");
  if (id == nullptr || id->is_null() || login == nullptr || !login->is_string()) co_return fail(kGithubNoIdentity);
  // dump() writes a numeric id as its digits, so 1234 becomes "1234". The subject comparison on a
  // re-sign relies on this form staying the same.
  co_return GithubIdentity{id->dump(), login->get<std::string>()};
}

// From the granted login to the account to store (id and label still unset).
asio::awaitable<Result<copilot_accounts::Account>> read_copilot_account(SignInContext &context,
                                                                        const std::string &resigned,
                                                                        std::string github) {
  const SubscriptionStores &stores = context.stores;
  TSY_CO_ASSIGN_OR_RETURN(auto identity, co_await fetch_identity(stores, github));
  // A re-sign must come from the same GitHub user as the stored account. Checking here avoids a
  // token exchange for the wrong user, and the block releases the lock before the next co_await.
  // The store step checks again, since the account list can change in between.
  if (!resigned.empty()) {
    std::lock_guard lock(stores.copilot.mutex);
    const auto &accounts = stores.copilot.value;
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto &a) { return a.id == resigned; });
    if (it == accounts.end()) co_return fail(kCopilotAccountMissing);
    if (it->subject != identity.subject) co_return fail(kSignedInAccountDiffers);
  }
  TSY_CO_ASSIGN_OR_RETURN(auto exchange, co_await fetch_copilot_token(stores, github));
  const json *token = base::json_member(exchange, "token");
  if (token == nullptr || !token->is_string()) co_return fail(kCopilotNoPlan);
  TSY_CO_ASSIGN_OR_RETURN(auto api, check_copilot_endpoints(stores, exchange));
  copilot_accounts::Account account;
  account.subject = identity.subject;
  account.login = identity.login;
  account.github = std::move(github);
  account.access = token->get<std::string>();
  // Without a usable "expires_at" the token is recorded as expiring now, rather than as valid for
  // some invented time.
  account.expires = base::json_unsigned(base::json_member(exchange, "expires_at")).value_or(stores.now_seconds());
  account.api = std::move(api);
  co_return account;
}

// Works on a copy of the list and replaces the one in memory only after the file is saved, so a
// failed save leaves the accounts as they were. It runs inside the flow settlement, with
// flows.mutex already held.
Result<std::string> store_copilot_account(SubscriptionStores &stores, const std::string &resigned,
                                          copilot_accounts::Account account) {
  std::lock_guard lock(stores.copilot.mutex);
  std::vector<copilot_accounts::Account> next = stores.copilot.value;
  if (!resigned.empty()) {
    auto it = std::find_if(next.begin(), next.end(), [&](const auto &a) { return a.id == resigned; });
    if (it == next.end()) return fail(kCopilotAccountMissing);
    if (it->subject != account.subject) return fail(kSignedInAccountDiffers);
    // A re-sign keeps the id and label of the existing entry and replaces everything else, which
    // also resets `needs_login` to false.
    account.id = it->id;
    account.label = it->label;
    *it = account;
  } else {
    TSY_ASSIGN_OR_RETURN(auto id, new_flow_id());
    account.id = "copilot-" + id;
    account.label = "Copilot-" + account.login;
    next.push_back(account);
  }
  if (Status saved = save_copilot_accounts(stores.data_root / "copilot-accounts.json", next); !saved.ok())
    return fail(saved.error());
  stores.copilot.value = std::move(next);
  return account.id;
}

// The error is passed through the callback so that a failed read also ends the flow, as "failed"
// with its message. The callback runs at most once, which allows the account to be moved out of
// it. The re-sign target is taken from the flow itself.
void finish_flow(SignInContext &context, const std::string &flow_id, Result<copilot_accounts::Account> account) {
  settle_waiting_flow(context.flows, kCopilotKind, flow_id, [&](const std::string &target) -> Result<std::string> {
    if (!account.ok()) return fail(account.error());
    return store_copilot_account(context.stores, target, std::move(*account));
  });
}

}  // namespace

// Serves both the request for a device code and each poll for the token; only the path and the
// fields differ. A failed send becomes the connection message, and any answer is left to the reply
// reader.
asio::awaitable<Result<json>> github_device_code(const SubscriptionStores &stores, std::string base_url,
                                                 std::string path, FormFields fields) {
  net::AsyncHttpRequest request;
  request.method = "POST";
  request.url = base_url + path;
  request.headers = {{"accept", "application/json"}, {"content-type", "application/x-www-form-urlencoded"}};
  request.body = form_encode(fields);
  net::HttpSendOutcome outcome = co_await stores.clients.github.send(std::move(request));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kGithubConnectFailed);
  co_return co_await read_copilot_reply(std::move(std::get<net::AsyncHttpAnswer>(outcome)));
}

// Bounds what the server asks for, before converting to seconds. An interval of 0 becomes 1 and a
// missing one 5; an "expires_in" of 7200 is cut to 1800, and a missing one gives 900.
CopilotPollTiming copilot_poll_timing(const json &device_reply) {
  const std::uint64_t interval = base::json_unsigned(base::json_member(device_reply, "interval")).value_or(5);
  const std::optional<std::uint64_t> expires = base::json_unsigned(base::json_member(device_reply, "expires_in"));
  return {seconds(std::clamp<std::uint64_t>(interval, 1, kCopilotMaxInterval)),
          seconds(expires ? std::min<std::uint64_t>(*expires, 1800) : 900)};
}

seconds copilot_slower_interval(seconds interval) {
  return std::min(interval + seconds(5), seconds(kCopilotMaxInterval));
}

asio::awaitable<Status> start_copilot_sign_in(SignInContext &context, std::string account_id) {
  SubscriptionStores &stores = context.stores;
  // An unknown re-sign target fails here, before any request is sent or a running flow is
  // replaced.
  if (!account_id.empty()) {
    std::lock_guard lock(stores.copilot.mutex);
    const auto &accounts = stores.copilot.value;
    if (std::none_of(accounts.begin(), accounts.end(), [&](const auto &a) { return a.id == account_id; }))
      co_return fail(kCopilotAccountMissing);
  }
  FormFields form = {{"client_id", std::string(kCopilotClientId)}};
  Result<json> device =
      co_await github_device_code(stores, stores.endpoints.github_web, "/login/device/code", std::move(form));
  if (!device.ok()) co_return fail(device.error());
  const std::string device_code = member_text(*device, "device_code");
  const std::string user_code = member_text(*device, "user_code");
  const std::string verification = member_text(*device, "verification_uri");
  if (device_code.empty() || user_code.empty()) co_return fail(kGithubDeviceCodeInvalid);
  // The address is shown to the user to open, so one outside the configured GitHub host ends the
  // start before a flow is recorded.
  if (!on_github_host(stores, verification)) co_return fail(kGithubNoAuthorizationUrl);
  TSY_CO_ASSIGN_OR_RETURN(auto id, new_flow_id());
  SignInFlow flow;
  flow.id = id;
  flow.status = "waiting";
  flow.account_id = account_id;
  // The device code is kept apart from `authorization`, which holds what the user needs to see;
  // the accounts view does not include it.
  flow.device_code = device_code;
  flow.authorization = {{"url", verification}, {"userCode", user_code}};
  {
    // The flow has to be in the map before the task is spawned, because the task looks it up by id
    // and ends at once when it is absent.
    std::lock_guard lock(context.flows.mutex);
    context.flows.by_kind[std::string(kCopilotKind)] = std::move(flow);
    context.flows.changed.notify_all();
  }
  // The task keeps a reference to `context`, which must therefore outlive it; the id and the
  // timing are passed by value.
  asio::co_spawn(context.executor, run_copilot_device_sign_in(context, id, copilot_poll_timing(*device)),
                 asio::detached);
  co_return ok_status();
}

asio::awaitable<void> run_copilot_device_sign_in(SignInContext &context, std::string flow_id,
                                                 CopilotPollTiming timing) {
  auto timer = std::make_shared<FlowTimer>(context.executor);
  std::string device_code;
  std::string resigned;
  {
    std::lock_guard lock(context.flows.mutex);
    auto it = context.flows.by_kind.find(kCopilotKind);
    if (it == context.flows.by_kind.end() || it->second.id != flow_id || it->second.status != "waiting") co_return;
    // The waker is installed under the same lock as the status check. A cancel before this point
    // is seen in the status, and a later one finds the waker to call.
    it->second.wake = timer->waker();
    // Both values are copied because the entry can be replaced while the task is polling.
    device_code = it->second.device_code;
    resigned = it->second.account_id;
  }
  Result<std::string> github = co_await poll_for_login(context, flow_id, device_code, timing, *timer);
  if (!github.ok()) {
    finish_sign_in(context.flows, kCopilotKind, flow_id, fail(github.error()));
    co_return;
  }
  finish_flow(context, flow_id, co_await read_copilot_account(context, resigned, std::move(*github)));
}

// Takes the two locks one after the other and never together, so it cannot conflict with the order
// used when storing. Accounts and flow are thus two separate snapshots, and a sign-in finishing in
// between may show as "complete" while its account is not yet listed.
json copilot_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows) {
  json accounts = json::array();
  {
    std::lock_guard lock(stores.copilot.mutex);
    for (const copilot_accounts::Account &a : stores.copilot.value) {
      accounts.push_back({{"id", a.id},
                          {"label", a.label},
                          {"email", a.login},
                          {"platform", "copilot"},
                          {"status", a.needs_login || a.github.empty() ? "signed-out" : "connected"}});
    }
  }
  // Stays null until a first sign-in is recorded. A finished or cancelled flow is still reported,
  // with its last status and error.
  json flow = nullptr;
  {
    std::lock_guard lock(flows.mutex);
    auto it = flows.by_kind.find(kCopilotKind);
    if (it != flows.by_kind.end()) {
      const SignInFlow &f = it->second;
      flow = {{"id", f.id},
              {"platform", "copilot"},
              {"status", f.status},
              {"error", f.error},
              {"accountId", f.account_id},
              {"userCode", std::string(base::json_text_member(f.authorization, "userCode"))}};
    }
  }
  return {{"accounts", std::move(accounts)}, {"flow", std::move(flow)}};
}

// The status is set before the wake, so the poll's closing call finds the flow no longer "waiting"
// and leaves "cancelled" in place. If the task is already past polling, its requests still run to
// their end, but the settlement then refuses to store the account.
void cancel_copilot_flow(SignInFlows &flows) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kCopilotKind);
  if (it == flows.by_kind.end() || !is_pending_status(it->second.status)) return;
  it->second.status = "cancelled";
  if (it->second.wake) it->second.wake();
  flows.changed.notify_all();
}

}  // namespace tessary::accounts
