/*
 * Runs one official login through an app server. start_official_sign_in gets the login address and
 * id from the server, records a "waiting" flow and spawns await_official_sign_in, which owns the
 * server from then on. There wait_for_login races the server's notice against a timer, and
 * settle_login picks the account id and saves the login. The flow record and the task are tied by
 * the flow id, checked again before anything is saved, and by a shared OfficialWait, through which
 * the flow's wake ends the wait early.
 */
#include "accounts/official_sign_in.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/app_server.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_members.hpp"
#include "platform/process_args.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// The waiting task's time limit and cancel signal; touched on the executor only.
struct OfficialWait {
  explicit OfficialWait(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  // Tells a cancel from a timeout: both end the wait through the timer, so this flag alone decides
  // which error is reported.
  bool cancelled = false;
};

// Whether the login succeeded, once the server reports on this login.
asio::awaitable<Result<bool>> login_completion(AppServer &server, std::string login_id) {
  for (;;) {
    TSY_CO_ASSIGN_OR_RETURN(auto message, co_await read_app_server_message(server));
    if (base::json_text_member(message, "method") != "account/login/completed") continue;
    const json &params = base::json_member_or_null(message, "params");
    // A completion notice for another login is dropped and reading goes on.
    if (base::json_text_member(params, "loginId") != login_id) continue;
    const json &success = base::json_member_or_null(params, "success");
    // A missing or non-boolean "success" counts as a failed login, not as an error of the server.
    co_return success.is_boolean() && success.get<bool>();
  }
}

// The login the server saved, or why the sign-in ended without one.
asio::awaitable<Result<json>> wait_for_login(SignInContext &context, AppServer &server, std::string login_id,
                                             std::shared_ptr<OfficialWait> wait) {
  // The cancel may run before this task first does. Cancelling a timer nobody waits on has no
  // effect, and the full timeout would then start, so the flag is checked first.
  if (wait->cancelled) co_return fail(kSignInCancelled);
  wait->timer.expires_after(context.sign_in_timeout);
  // The || operator waits for the first side that ends without an exception. With as_tuple a
  // cancelled timer returns its error code instead of throwing, so it ends the race; a throwing
  // timer would leave the task waiting for the login notice.
  auto outcome =
      co_await (login_completion(server, login_id) || wait->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail(wait->cancelled ? "登录已取消" : "官方登录已超时，请重新添加账号");
  // Index 0 can still hold an error from reading the server, which is passed on here.
  TSY_CO_ASSIGN_OR_RETURN(auto success, std::get<0>(std::move(outcome)));
  if (!success) co_return fail(kOfficialSignInIncomplete);
  // The login is read from the leased directory, so this must happen before the caller drops the
  // server and its lease.
  co_return read_saved_official_login(server.lease.directory());
}

// The account id the new login is stored under, or the failure. Official store locked.
Result<std::string> settle_login(SubscriptionStores &stores, const std::string &flow_id, const std::string &target,
                                 const json &login) {
  const std::string chatgpt_account = official_chatgpt_account_id(login);
  if (chatgpt_account.empty() || official_access_token(login).empty()) return fail(kOfficialAuthorizationNoAccount);
  // For a new sign-in only: if the login belongs to the same ChatGPT account as the file in
  // codex_home, the external id is answered and no entry is added.
  if (target.empty() && official_account_in_use(stores.data_root)) {
    auto external = read_official_login_file(stores.codex_home);
    if (external.ok() && external->has_value() && official_chatgpt_account_id(**external) == chatgpt_account)
      return std::string(kExternalOfficialId);
  }
  auto &store = stores.official.value;
  // A fresh id, used unless an entry already holds this ChatGPT account. Signing in twice to one
  // account therefore updates its entry instead of adding a second.
  std::string id = "official-chatgpt-" + flow_id;
  for (const auto &entry : store.entries) {
    if (official_chatgpt_account_id(entry.auth) == chatgpt_account) {
      id = entry.id;
      break;
    }
  }
  // When re-signing A with a login of B, id is B's entry or a fresh one; neither equals A, so
  // nothing is saved.
  if (!target.empty() && id != target) return fail(kSignInAccountNotReauthTarget);
  // The change is made on a copy, which is handed to the save; the store's own entries are not
  // edited here.
  auto entries = store.entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.id == id; });
  if (it != entries.end())
    it->auth = login;
  else
    entries.push_back({id, login});
  if (!save_official_accounts(stores, store, std::move(entries)).ok()) return fail(kOfficialAccountNotSaved);
  return id;
}

asio::awaitable<void> await_official_sign_in(SignInContext &context, std::string flow_id,
                                             std::shared_ptr<AppServer> server, std::string login_id,
                                             std::string target, std::shared_ptr<OfficialWait> wait) {
  Result<json> login = co_await wait_for_login(context, *server, login_id, wait);
  stop_app_server(*server);
  server.reset();  // releases the lease

  std::lock_guard flows_lock(context.flows.mutex);
  auto flow = context.flows.by_kind.find(kOfficialKind);
  // The flow may have been cancelled or replaced during the wait; its login is then dropped
  // unsaved. The flows mutex stays held from this check through the save, so a cancel cannot slip
  // in between.
  if (flow == context.flows.by_kind.end() || flow->second.id != flow_id || flow->second.status != "waiting") co_return;
  // Lock order is flows first, then the official store. After a failed wait the store is not
  // locked at all.
  Result<std::string> id = login.ok() ? [&] {
    std::lock_guard store_lock(context.stores.official.mutex);
    return settle_login(context.stores, flow_id, target, *login);
  }()
                                      : Result<std::string>(fail(login.error()));
  if (id.ok()) {
    flow->second.status = "complete";
    flow->second.account_id = *id;
  } else {
    flow->second.status = "failed";
    flow->second.error = id.error();
  }
  context.flows.changed.notify_all();
}

}  // namespace

std::optional<std::filesystem::path> official_test_cli(const std::vector<std::string> &arguments, bool isolated) {
  // Outside isolated runs the argument is ignored, even when given.
  if (!isolated) return std::nullopt;
  auto value = platform::argument_value(arguments, "--official-chatgpt-test-cli");
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

// The flow is recorded only after every step that can fail, so a failed start leaves the flows as
// they were. Success means that waiting has begun, not that the user has signed in.
asio::awaitable<Status> start_official_sign_in(SignInContext &context, std::string account_id) {
  if (account_id == kExternalOfficialId) co_return fail(kManageExistingLoginInOfficialApp);
  std::optional<std::filesystem::path> codex = context.official_cli ? context.official_cli() : std::nullopt;
  if (!codex) co_return fail(kOfficialClientInterfaceMissing);
  TSY_CO_ASSIGN_OR_RETURN(auto started, co_await start_app_server(context.stores.data_root, *codex, std::nullopt));
  std::shared_ptr<AppServer> server = std::move(started);
  json login_params = {{"type", "chatgpt"}, {"useHostedLoginSuccessPage", true}, {"appBrand", "chatgpt"}};
  TSY_CO_ASSIGN_OR_RETURN(auto reply,
                          co_await app_server_call(*server, "account/login/start", std::move(login_params)));
  const std::string auth_url(base::json_text_member(reply, "authUrl"));
  // The added slash marks the end of the issuer: with issuer X, an address starting "X.other/"
  // matches X alone but not "X/".
  if (!auth_url.starts_with(context.stores.endpoints.openai_issuer + "/"))
    co_return fail(kOfficialSignInUrlUnrecognised);
  TSY_CO_ASSIGN_OR_RETURN(auto flow_id, new_flow_id());

  auto wait = std::make_shared<OfficialWait>(co_await asio::this_coro::executor);
  SignInFlow flow;
  flow.id = flow_id;
  flow.status = "waiting";
  flow.account_id = account_id;
  flow.login_id = std::string(base::json_text_member(reply, "loginId"));
  flow.authorization = {{"url", auth_url}};
  // The flow record outlives its task, so it holds only a weak pointer; a wake after the task has
  // ended does nothing.
  std::weak_ptr<OfficialWait> weak = wait;
  flow.wake = [weak, executor = context.executor] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) {
        // The flag is set before the timer is cancelled, so the resumed task reads it as true.
        alive->cancelled = true;
        alive->timer.cancel();
      }
    });
  };
  const std::string login_id = flow.login_id;
  {
    std::lock_guard lock(context.flows.mutex);
    // Recorded before the task is spawned, since a task that finds no flow with its id gives up.
    // This also replaces an older flow of the kind.
    context.flows.by_kind[std::string(kOfficialKind)] = std::move(flow);
  }
  asio::co_spawn(context.executor,
                 await_official_sign_in(context, flow_id, std::move(server), login_id, account_id, wait),
                 asio::detached);
  co_return ok_status();
}

}  // namespace tessary::accounts
