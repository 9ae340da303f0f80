/*
 * Signs a Grok account in by running the vendor tool's device login in a new private home.
 * start_grok_sign_in launches the tool, records the flow and waits until an address is published
 * or the wait runs out, while run_grok_sign_in, spawned beside it, waits for the tool to end and
 * settles the outcome. settle_registration then either adds the new home as an account or copies
 * its login into the account being re-signed. The two coroutines share a GrokSignIn, and its timer
 * is the signal between them.
 */
#include "accounts/grok_sign_in.hpp"

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/cli_sign_in.hpp"
#include "accounts/grok_logins.hpp"
#include "accounts/subscription_stores.hpp"
#include "platform/environment.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kGrokReadChunk = 4096;

// Held by shared pointer, so the spawned task can go on using it after start_grok_sign_in has
// returned.
struct GrokSignIn {
  std::string flow_id;
  std::string account_id;  // the re-sign target, or empty
  std::string new_id;      // "grok-" + a new account id: the new home's name
  fs::path home;
  std::shared_ptr<CliChildRun> run;
  std::shared_ptr<asio::steady_timer> address_ready;
};

Result<std::string> settle_registration(SubscriptionStores &stores, const GrokSignIn &sign_in,
                                        const std::string &email) {
  // Held through the file work, which also keeps `existing`, a pointer into the shared list,
  // valid.
  std::lock_guard lock(stores.grok.mutex);
  if (!sign_in.account_id.empty()) {
    const grok_accounts::Registration *existing = nullptr;
    for (const auto &registration : stores.grok.value)
      if (registration.id == sign_in.account_id) existing = &registration;
    if (existing == nullptr) return fail(kGrokAccountMissing);
    // The login was made in a separate home, so on a different email the old account's files have
    // not been touched.
    if (existing->email != email) return fail(kSignedInAccountDiffers);
    TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(sign_in.home / "auth.json"));
    if (!text.has_value()) return fail(kGrokLoginMissing);
    TSY_TRY(store::replace_file_atomically(stores.data_root / "grok-accounts" / existing->id / "auth.json", *text));
    std::error_code ec;
    // The login now lives in the account's own home and the temporary one is done with; a failed
    // removal does not undo the sign-in.
    fs::remove_all(sign_in.home, ec);
    return existing->id;
  }
  std::vector<grok_accounts::Registration> next = stores.grok.value;
  grok_accounts::Registration record{sign_in.new_id, "Grok-" + std::to_string(next.size() + 1), email};
  bool replaced = false;
  // An entry that already has this id is overwritten, so the id is not listed twice.
  for (auto &registration : next)
    if (registration.id == record.id) {
      registration = record;
      replaced = true;
    }
  if (!replaced) next.push_back(record);
  // The file is written first; if that fails, the list in memory keeps its old content.
  TSY_TRY(write_grok_registration(stores.data_root, next));
  stores.grok.value = std::move(next);
  return record.id;
}

asio::awaitable<void> run_grok_sign_in(SignInContext &context, std::shared_ptr<GrokSignIn> sign_in) {
  // Output is handled as it arrives; nothing else is looked at until the tool ends.
  Result<platform::ChildResult> ended = co_await sign_in->run->finished(std::chrono::minutes(10), {});
  // This message stands when the tool ends by itself with a non-zero exit code, which none of the
  // branches below handles.
  Result<std::string> outcome = fail(kGrokSignInIncomplete);
  if (!ended.ok()) {
    outcome = fail(kGrokSignInStartFailed);
  } else if (ended->cancelled) {
    outcome = fail(kSignInCancelled);
  } else if (ended->timed_out) {
    outcome = fail(kGrokSignInTimeout);
  } else if (ended->exit_code == 0) {
    Result<GrokLogin> login = read_grok_login(sign_in->home);
    if (!login.ok()) {
      outcome = std::move(login).take_error();
    } else if (login->email.empty()) {
      // Without an email a later re-sign or refresh could not be matched to the account.
      outcome = fail(kGrokSignInNoIdentity);
    } else if (flow_is_waiting(context.flows, kGrokKind, sign_in->flow_id)) {
      // Reached only while the flow still waits, so a sign-in cancelled while the tool was running
      // registers nothing.
      outcome = settle_registration(context.stores, *sign_in, login->email);
    } else {
      outcome = fail(kSignInCancelled);
    }
  }
  // The flow is settled before the timer is cancelled, so start_grok_sign_in, once woken, sees the
  // final status.
  finish_sign_in(context.flows, kGrokKind, sign_in->flow_id, outcome);
  sign_in->address_ready->cancel();
  // On failure the new home is removed. After a successful first sign-in it stays, as the
  // account's permanent home.
  if (!outcome.ok()) {
    std::error_code ec;
    fs::remove_all(sign_in->home, ec);
  }
}

}  // namespace

json grok_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows) {
  std::vector<grok_accounts::Registration> registrations;
  {
    // Only the copy is made under the lock; the login files are read after it is released.
    std::lock_guard lock(stores.grok.mutex);
    registrations = stores.grok.value;
  }
  json accounts = json::array();
  for (const auto &r : registrations) {
    // "connected" means that a login with a key can be read; its expiry is not looked at.
    const bool connected = read_grok_login(stores.data_root / "grok-accounts" / r.id).ok();
    accounts.push_back({{"id", r.id},
                        {"label", r.label},
                        {"email", r.email},
                        {"platform", "grok"},
                        {"status", connected ? "connected" : "signed-out"}});
  }
  return {{"accounts", std::move(accounts)},
          {"installed", find_grok_cli(stores).has_value()},
          {"flow", pending_flow_view(flows, kGrokKind)}};
}

void cancel_grok_flow(SignInFlows &flows) { cancel_flow_of_kind(flows, kGrokKind); }

// Returns once the address is known or `address_wait` has passed; the sign-in itself carries on in
// the spawned task.
asio::awaitable<Status> start_grok_sign_in(SignInContext &context, std::string account_id,
                                           std::chrono::milliseconds address_wait) {
  SubscriptionStores &stores = context.stores;
  const std::optional<fs::path> tool = find_grok_cli(stores);
  if (!tool) co_return fail(kGrokBuildNeededToAdd);
  if (!account_id.empty()) {
    std::lock_guard lock(stores.grok.mutex);
    bool known = false;
    for (const auto &registration : stores.grok.value) known = known || registration.id == account_id;
    if (!known) co_return fail(kGrokAccountMissing);
  }
  TSY_CO_ASSIGN_OR_RETURN(auto flow_id, new_flow_id());
  TSY_CO_ASSIGN_OR_RETURN(auto new_id, new_account_id());
  auto sign_in = std::make_shared<GrokSignIn>();
  sign_in->flow_id = flow_id;
  sign_in->account_id = account_id;
  sign_in->new_id = "grok-" + new_id;
  // A re-sign also gets a fresh home, so the account's current login stays in place until the new
  // one has been checked.
  sign_in->home = stores.data_root / "grok-accounts" / sign_in->new_id;
  if (Status made = make_private_home(stores.data_root / "grok-accounts", sign_in->home); !made.ok()) co_return made;

  GrokCommand command = grok_cli_env(stores, *tool, sign_in->home, platform::current_environment());
  platform::ChildSpec spec;
  spec.argv = std::move(command.argv);
  spec.argv.push_back("login");
  spec.argv.push_back("--device-auth");
  spec.environment = std::move(command.environment);
  spec.working_directory = sign_in->home;
  // The same ten minutes that run_grok_sign_in allows when it waits for the tool to finish.
  spec.timeout = std::chrono::seconds(600);
  spec.output_limit = 0;
  spec.read_chunk = kGrokReadChunk;
  const bool test_run = stores.test_run;
  SignInFlows &flows = context.flows;
  const std::string id = flow_id;
  // Used as a one-shot signal: it expires after `address_wait`, or is cancelled early by a
  // published address or by the end of the tool.
  sign_in->address_ready = std::make_shared<asio::steady_timer>(context.executor, address_wait);
  // The output callback holds the timer weakly, so it does not keep it alive and does nothing once
  // it is gone.
  std::weak_ptr<asio::steady_timer> ready = sign_in->address_ready;
  sign_in->run =
      CliChildRun::start(context.executor, std::move(spec), [test_run, &flows, id, ready](std::string_view text) {
        if (auto url = grok_sign_in_url(text, test_run); url && publish_sign_in_url(flows, kGrokKind, id, *url))
          if (auto timer = ready.lock()) timer->cancel();
      });

  record_tool_flow(flows, kGrokKind, id, account_id, sign_in->run, context.executor);
  std::shared_ptr<asio::steady_timer> address_ready = sign_in->address_ready;
  asio::co_spawn(context.executor, run_grok_sign_in(context, sign_in), asio::detached);

  // as_tuple hands back the error code instead of throwing, so expiry and cancellation both
  // continue below, where the flow tells them apart.
  co_await address_ready->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(flows.mutex);
    auto it = flows.by_kind.find(kGrokKind);
    // A flow that is gone or replaced is no longer this call's concern, and one with a "url" has
    // what the caller waited for.
    if (it == flows.by_kind.end() || it->second.id != id || it->second.authorization.contains("url"))
      co_return ok_status();
    // A flow that failed with exactly this text returns it to the caller. Any other state without
    // an address goes on to the cancel and the general message below.
    if (it->second.status == "failed" && it->second.error == "无法启动 Grok Build 登录")
      co_return fail(it->second.error);
  }
  cancel_grok_flow(flows);
  co_return fail(kGrokBuildNoAuthorizationUrl);
}

}  // namespace tessary::accounts
