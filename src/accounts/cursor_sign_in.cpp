/*
 * Signs a Cursor account in by polling: start_cursor_sign_in records a waiting flow holding a deep
 * link and spawns poll_cursor_sign_in, which asks Cursor's API until the login is granted, refused
 * or given up on. A granted answer goes through read_login for the token, email and expiry, then
 * through finish_cursor_flow into store_login, which saves the account list. The tasks share two
 * locked stores, the flows and the Cursor accounts, and hold neither lock across a network call.
 * The flow id ties a task to its flow.
 */
#include "accounts/cursor_sign_in.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_sign_in.hpp"
#include "accounts/cli_sign_in.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_response.hpp"
#include "accounts/vendor_flow_tasks.hpp"
#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_connect.hpp"
#include "dialects/cursor_protobuf.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::uint64_t kDefaultLifetimeMs = 2592000000;  // 30 days
// Consecutive failed polls tolerated; one more ends the sign-in.
constexpr int kPollFailureLimit = 2;

// One poll's outcome.
enum class PollAnswer { kNotYet, kFailed, kRefused, kGranted };

// Sorts one poll by its HTTP status: 404 means the user has not finished, 403 is a refusal, and a
// transport error or other status outside 200 to 299 counts as a failure. `granted` is filled only
// when the result is kGranted.
asio::awaitable<PollAnswer> poll_once(const SubscriptionStores &stores, const std::string &uuid,
                                      const std::string &verifier, std::optional<net::AsyncHttpAnswer> &granted) {
  net::AsyncHttpRequest request;
  request.url = stores.endpoints.cursor_api + "/auth/poll?" + form_encode({{"uuid", uuid}, {"verifier", verifier}});
  request.headers = dialects::cursor_client_headers();
  net::HttpSendOutcome outcome = co_await stores.clients.cursor.send(std::move(request));
  auto *answer = std::get_if<net::AsyncHttpAnswer>(&outcome);
  if (answer == nullptr) co_return PollAnswer::kFailed;
  if (answer->status == 404) co_return PollAnswer::kNotYet;
  if (answer->status == 403) co_return PollAnswer::kRefused;
  if (answer->status < 200 || answer->status > 299) co_return PollAnswer::kFailed;
  granted = std::move(*answer);
  co_return PollAnswer::kGranted;
}

// Carries what store_login writes into an account; `expires` is in Unix milliseconds.
struct Login {
  std::string token;
  std::string email;
  std::uint64_t expires = 0;
};

// From the granted poll's answer to the login to store, without any lock.
asio::awaitable<Result<Login>> read_login(const SubscriptionStores &stores, net::AsyncHttpAnswer answer) {
  TSY_CO_ASSIGN_OR_RETURN(auto reply, co_await read_cursor_reply(std::move(answer)));
  const json *access = base::json_member(reply, "accessToken");
  const json *refresh = base::json_member(reply, "refreshToken");
  // The refresh token must be present and not null for the login to count, although its value is
  // then dropped.
  if (access == nullptr || !access->is_string() || refresh == nullptr || refresh->is_null())
    co_return fail(kCursorNoSubscriptionToken);
  Login login;
  login.token = access->get<std::string>();
  // The poll answer is not used for the identity; the new token itself is used to ask for the
  // account's email.
  TSY_CO_ASSIGN_OR_RETURN(
      auto me, co_await cursor_rpc(stores, login.token, "aiserver.v1.DashboardService/GetMe", json::object()));
  login.email = std::string(base::json_text_member(me, "email"));
  if (login.email.empty()) co_return fail(kCursorNoIdentity);
  login.expires = cursor_token_expiry(login.token, now_milliseconds(stores));
  co_return login;
}

// The account list with the login stored; the account's id, or the message.
Result<std::string> store_login(SubscriptionStores &stores, const std::string &resigned, const Login &login) {
  // Held across the save too, so no other holder of this mutex can change the list between the
  // copy and the assignment.
  std::lock_guard lock(stores.cursor.mutex);
  std::vector<cursor_accounts::Account> next = stores.cursor.value;
  cursor_accounts::Account *account = nullptr;
  if (!resigned.empty()) {
    auto it = std::find_if(next.begin(), next.end(), [&](const auto &a) { return a.id == resigned; });
    if (it == next.end()) return fail(kCursorAccountMissing);
    // A re-sign must come back with the stored email, so one account's entry cannot take over
    // another account's token.
    if (it->email != login.email) return fail(kSignedInAccountDiffers);
    account = &*it;
  } else {
    // This `token` is random text for the account id, not the access token. The label counts
    // entries: with two accounts stored, the new one is "Cursor-3".
    TSY_ASSIGN_OR_RETURN(auto token, random_url_token());
    cursor_accounts::Account fresh;
    fresh.id = "cursor-" + token;
    fresh.label = "Cursor-" + std::to_string(next.size() + 1);
    next.push_back(std::move(fresh));
    account = &next.back();
  }
  account->token = login.token;
  account->expires = login.expires;
  account->email = login.email;
  account->signed_out = false;
  const std::string id = account->id;
  // Saved before the list in memory is replaced, so a failed write returns its message and leaves
  // the stored accounts as they were.
  TSY_TRY(save_cursor_accounts(stores.data_root, next));
  stores.cursor.value = std::move(next);
  return id;
}

// Ends the flow with the login, only while it is still waiting.
void finish_cursor_flow(SignInContext &context, const std::string &flow_id, const Result<Login> &login) {
  settle_waiting_flow(context.flows, kCursorKind, flow_id, [&](const std::string &target) -> Result<std::string> {
    // A failed login becomes the flow's error; otherwise `target` is the account to re-sign, empty
    // for a new one.
    if (!login.ok()) return fail(login.error());
    return store_login(context.stores, target, *login);
  });
}

}  // namespace

// Grows by a fifth per poll up to ten seconds: 1000 ms for n = 0, 1200 for 1, 8916 for 12, and
// 10000 from 13 on. The cap is applied before the conversion to an integer, so a huge power never
// reaches llround.
std::chrono::milliseconds cursor_poll_wait(unsigned n, bool test_run) {
  if (test_run) return std::chrono::milliseconds(50);
  const double wait = std::min(1000.0 * std::pow(1.2, static_cast<double>(n)), 10000.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait)));
}

// Takes the text between the first two dots as the base64url payload: in "a.b.c" that is "b".
// Fewer than two dots, undecodable text, bad JSON or an unusable `exp` all fall through to the
// default lifetime.
std::uint64_t cursor_token_expiry(std::string_view access_token, std::uint64_t now_ms) {
  const std::size_t first = access_token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : access_token.find('.', first + 1);
  if (second != std::string_view::npos) {
    std::optional<std::string> payload = base::decode_base64url(access_token.substr(first + 1, second - first - 1));
    std::optional<json> claims = payload ? base::try_parse_json(*payload) : std::nullopt;
    if (claims) {
      std::optional<std::uint64_t> exp = base::json_unsigned(base::json_member(*claims, "exp"));
      // `exp` is in seconds; the bound keeps the multiplication from wrapping. For example,
      // 1700000000 becomes 1700000000000.
      if (exp && *exp <= UINT64_MAX / 1000) return *exp * 1000;
    }
  }
  return now_ms + kDefaultLifetimeMs;
}

asio::awaitable<Status> start_cursor_sign_in(SignInContext &context, std::string account_id) {
  if (!account_id.empty()) {
    std::lock_guard lock(context.stores.cursor.mutex);
    const auto &accounts = context.stores.cursor.value;
    if (std::none_of(accounts.begin(), accounts.end(), [&](const auto &a) { return a.id == account_id; }))
      co_return fail(kCursorAccountMissing);
  }
  // All random values are made before the flow table is touched, so a failure here leaves an
  // earlier flow in place.
  Result<std::string> verifier = random_url_token();
  Result<std::string> uuid = dialects::new_uuid_v4();
  Result<std::string> id = new_flow_id();
  if (!verifier.ok() || !uuid.ok() || !id.ok()) co_return fail(kSecureRandomUnavailable);
  SignInFlow flow;
  flow.id = *id;
  flow.status = "waiting";
  flow.account_id = account_id;
  flow.cursor_verifier = *verifier;
  flow.cursor_uuid = *uuid;
  // The link carries the challenge derived from the verifier, while poll_once sends the verifier
  // itself; the uuid is in both and joins them.
  flow.authorization = {{"url", context.stores.endpoints.cursor_web + "/loginDeepControl?" +
                                    form_encode({{"challenge", pkce_challenge(*verifier)},
                                                 {"uuid", *uuid},
                                                 {"mode", "login"},
                                                 {"redirectTarget", "cli"}})}};
  {
    std::lock_guard lock(context.flows.mutex);
    // One entry per kind: a new sign-in replaces the previous flow, whose task then no longer
    // finds its own id. The entry must exist before the task below is spawned, because the task
    // looks it up first.
    context.flows.by_kind[std::string(kCursorKind)] = std::move(flow);
    context.flows.changed.notify_all();
  }
  asio::co_spawn(context.executor, poll_cursor_sign_in(context, *id), asio::detached);
  co_return ok_status();
}

asio::awaitable<void> poll_cursor_sign_in(SignInContext &context, std::string flow_id) {
  auto timer = std::make_shared<FlowTimer>(context.executor);
  std::string uuid;
  std::string verifier;
  {
    std::lock_guard lock(context.flows.mutex);
    auto it = context.flows.by_kind.find(kCursorKind);
    // The flow may have been cancelled or replaced between the spawn and this first run.
    if (it == context.flows.by_kind.end() || it->second.id != flow_id || it->second.status != "waiting") co_return;
    it->second.wake = timer->waker();
    // Copied out because the lock is released before the first poll and the entry may be replaced
    // meanwhile.
    uuid = it->second.cursor_uuid;
    verifier = it->second.cursor_verifier;
  }
  int failures = 0;
  for (unsigned n = 0; n < kCursorPollLimit; ++n) {
    // The first poll goes out at once. If all 150 are used, the 149 waits add up to about 23 and a
    // half minutes.
    if (n > 0 && !co_await timer->wait(cursor_poll_wait(n - 1, context.stores.test_run))) co_return;
    if (!flow_is_waiting(context.flows, kCursorKind, flow_id)) co_return;
    std::optional<net::AsyncHttpAnswer> granted;
    const PollAnswer answer = co_await poll_once(context.stores, uuid, verifier, granted);
    if (answer == PollAnswer::kNotYet) {
      // Only failures in a row count, so a "not yet" clears them; the third consecutive failure
      // ends the flow.
      failures = 0;
    } else if (answer == PollAnswer::kRefused) {
      finish_sign_in(context.flows, kCursorKind, flow_id, fail(kCursorSignInRefused));
      co_return;
    } else if (answer == PollAnswer::kFailed) {
      if (++failures > kPollFailureLimit) {
        finish_sign_in(context.flows, kCursorKind, flow_id, fail(kCursorSignInConnectFailed));
        co_return;
      }
    } else {
      Result<Login> login = co_await read_login(context.stores, std::move(*granted));
      // The flow may have been cancelled while read_login was waiting on the network, so the state
      // is checked again before anything is stored.
      finish_cursor_flow(context, flow_id, login);
      co_return;
    }
  }
  finish_sign_in(context.flows, kCursorKind, flow_id, fail(kCursorSignInTimeout));
}

void cancel_cursor_flow(SignInFlows &flows) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kCursorKind);
  if (it == flows.by_kind.end() || it->second.status != "waiting") return;
  // Set before the wake so that the polling task finds the flow no longer waiting. `wake` is empty
  // until that task has first run.
  it->second.status = "cancelled";
  if (it->second.wake) it->second.wake();
  flows.changed.notify_all();
}

}  // namespace tessary::accounts
