/*
 * Runs the tool's browser sign-in as a child process in a fresh home and turns a finished login
 * into a stored account. `start_claude_sign_in` starts the child, spawns `run_claude_sign_in` and
 * then sleeps on a timer that is cancelled once an address is published or the flow ends. The
 * address can come from the tool's output or from the `opened-url` file, which is polled while the
 * child runs. After the child ends, the login is checked, its identity read off the thread, and
 * the account saved under the store's mutex; a home that is no longer needed is removed at the
 * end.
 */
#include "accounts/claude_sign_in.hpp"

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/claude_logins.hpp"
#include "accounts/cli_sign_in.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/subscription_url.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The sign-in address is looked for in the browser command's file this often.
constexpr std::chrono::milliseconds kTick{100};
// Used both as the child's read chunk and as the length at which an unfinished line is handed on.
constexpr std::size_t kLineBuffer = 8192;

// Sign-in and identity query both build their child here, so they see the same home and the same
// cleaned environment. The arguments follow the tool's path in `argv`.
platform::ChildSpec claude_spec(const SubscriptionStores &stores, const fs::path &tool, const fs::path &home,
                                std::vector<std::string> arguments) {
  ClaudeCommand command = claude_cli_env(tool, home, platform::current_environment(), stores.test_run);
  platform::ChildSpec spec;
  spec.argv = std::move(command.argv);
  for (std::string &a : arguments) spec.argv.push_back(std::move(a));
  spec.environment = std::move(command.environment);
  spec.working_directory = command.working_directory;
  return spec;
}

// Splits the tool's output into lines and publishes the first sign-in address found.
struct LineReader {
  std::string pending;
  template <class OnLine>
  void feed(std::string_view text, OnLine on_line) {
    pending.append(text);
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // The view points into `pending` and is valid just for this call, since the erase below
      // moves the text.
      on_line(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
    // A line longer than the buffer is taken as it stands.
    if (pending.size() >= kLineBuffer) {
      on_line(pending);
      pending.clear();
    }
  }
};

// The identity of the login in `home`: its e-mail address.
Result<std::string> claude_identity(const SubscriptionStores &stores, const fs::path &tool, const fs::path &home,
                                    std::stop_token stop) {
  platform::ChildSpec spec = claude_spec(stores, tool, home, {"auth", "status", "--json"});
  spec.timeout = std::chrono::seconds(15);
  spec.output_limit = 1 << 20;
  // Blocks until the tool ends, is stopped or runs out of time, so it must not run on the
  // executor's thread; `run_claude_sign_in` calls it through `run_off_thread`.
  Result<platform::ChildResult> ran = platform::run_child(spec, stop);
  if (!ran.ok() || ran->cancelled) return fail(kClaudeIdentityReadFailed);
  if (ran->timed_out) return fail(kClaudeIdentityTimeout);
  const json status = json::parse(ran->standard_output, nullptr, false);
  if (status.is_discarded()) return fail(kClaudeCodeIdentityInvalid);
  const json *logged_in = base::json_member(status, "loggedIn");
  // The exit code and the `loggedIn` flag must both say yes. The JSON is parsed first, so
  // unreadable output is reported as such even when the exit code is not 0.
  if (ran->exit_code != 0 || logged_in == nullptr || !logged_in->is_boolean() || !logged_in->get<bool>())
    return fail(kClaudeCodeNotSubscribed);
  const json *email = base::json_member(status, "email");
  if (email == nullptr || !email->is_string()) return fail(kClaudeCodeNoIdentity);
  return email->get<std::string>();
}

// The account saved under the store's lock while the flow still waits.
Result<std::string> settle_account(SignInContext &context, const ClaudeSignIn &sign_in, const std::string &email,
                                   std::optional<fs::path> &replaced_home) {
  SubscriptionStores &stores = context.stores;
  std::lock_guard lock(stores.claude.mutex);
  // All edits go to this copy. The shared list is replaced only after the save has succeeded, so
  // an early return changes neither the list nor the file.
  std::vector<claude_accounts::Account> next = stores.claude.value;
  claude_accounts::Account record;
  claude_accounts::Account *existing = nullptr;
  if (!sign_in.account_id.empty()) {
    for (auto &account : next)
      if (account.id == sign_in.account_id) existing = &account;
    if (existing == nullptr) return fail(kClaudeAccountMissing);
    // Signing in again must yield the same e-mail address, ignoring ASCII case. Otherwise another
    // account's login would take over this record's id and label.
    if (base::lower_ascii(existing->email) != base::lower_ascii(email)) return fail(kSignedInAccountDiffers);
    record.id = existing->id;
    record.label = existing->label;
  } else {
    record.id = "claude-subscription-" + sign_in.flow_id;
    // With two accounts stored, the new one is labelled `Claude-3`.
    record.label = "Claude-" + std::to_string(next.size() + 1);
  }
  TSY_ASSIGN_OR_RETURN(auto credentials, store::read_state_file(sign_in.home / ".credentials.json"));
  if (credentials.has_value())
    TSY_TRY(store::replace_file_atomically(sign_in.home / ".credentials.json", *credentials));
  record.email = email;
  // Just the last path component is stored, because homes are always looked up below
  // `claude_homes`.
  record.directory = sign_in.home.filename().string();
  record.signed_out = false;
  std::string old_directory;
  bool replaced = false;
  for (auto &account : next) {
    // An existing record is overwritten where it stands, so the order of the list is kept; a new
    // one is appended below.
    if (account.id != record.id) continue;
    old_directory = account.directory;
    account = record;
    replaced = true;
  }
  if (!replaced) next.push_back(record);
  TSY_TRY(save_claude_accounts(stores.data_root, next));
  stores.claude.value = std::move(next);
  // The old home is reported and not deleted here; the caller removes it after the flow is
  // finished. The comparison with the new directory keeps the home just saved from being reported.
  if (!sign_in.account_id.empty() && !old_directory.empty() && old_directory != record.directory)
    replaced_home = stores.claude_homes / old_directory;
  return record.id;
}

}  // namespace

json claude_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows) {
  json accounts = json::array();
  {
    // The lock covers only the copying. The search for the tool, which touches the file system,
    // and the flow view come after it is released.
    std::lock_guard lock(stores.claude.mutex);
    for (const auto &a : stores.claude.value)
      accounts.push_back({{"id", a.id},
                          {"label", a.label},
                          {"email", a.email},
                          {"platform", "claude"},
                          {"status", a.signed_out ? "signed-out" : "connected"}});
  }
  return {{"accounts", std::move(accounts)},
          {"installed", find_claude_cli(stores).has_value()},
          {"flow", pending_flow_view(flows, kClaudeKind)}};
}

void cancel_claude_flow(SignInFlows &flows) { cancel_flow_of_kind(flows, kClaudeKind); }

// Spawned detached, so `context` and its stores must outlive it. The shared `sign_in` keeps the
// home path, the child run and the timer alive until the end.
asio::awaitable<void> run_claude_sign_in(SignInContext &context, std::shared_ptr<ClaudeSignIn> sign_in) {
  SubscriptionStores &stores = context.stores;
  const bool test_run = stores.test_run;
  auto publish = [&context, sign_in](const std::string &url) {
    // Cancelling the timer wakes `start_claude_sign_in`; that happens only if the address was
    // accepted for this flow.
    if (publish_sign_in_url(context.flows, kClaudeKind, sign_in->flow_id, url)) sign_in->address_ready->cancel();
  };
  auto on_tick = [sign_in, test_run, publish] {
    // Until the browser command has written it the file does not exist, so a missing file just
    // means trying again at the next tick.
    auto text = store::read_state_file(sign_in->home / "opened-url");
    if (!text.ok() || !text->has_value()) return;
    const std::string_view url = base::trim_ascii(**text);
    // The file's content must pass the same host check as an address found in the tool's output.
    if (claude_sign_in_url_ok(url, test_run)) publish(std::string(url));
  };
  Result<platform::ChildResult> ended = co_await sign_in->run->finished(kTick, on_tick);
  // Also the result for a non-zero exit code, which none of the branches below handles.
  Result<std::string> outcome = fail(kClaudeCodeSignInIncomplete);
  std::optional<fs::path> replaced_home;
  if (!ended.ok()) {
    outcome = fail(kClaudeCodeSignInStartFailed);
  } else if (ended->cancelled) {
    outcome = fail(kSignInCancelled);
  } else if (ended->timed_out) {
    outcome = fail(kClaudeSignInTimeout);
  } else if (ended->exit_code == 0) {
    Result<ClaudeLogin> login = read_claude_login(sign_in->home);
    // These pointers refer into `login->value`, so `login` has to stay in place while they are
    // used. An exit code of 0 is not enough: both tokens must be non-empty strings.
    const json *oauth = login.ok() ? base::json_member(login->value, "claudeAiOauth") : nullptr;
    const json *access = base::json_member(oauth, "accessToken");
    const json *refresh = base::json_member(oauth, "refreshToken");
    if (!login.ok()) {
      outcome = std::move(login).take_error();
    } else if (access == nullptr || !access->is_string() || access->get<std::string>().empty() || refresh == nullptr ||
               !refresh->is_string() || refresh->get<std::string>().empty()) {
      outcome = fail(kClaudeCodeNoUsableLogin);
    } else {
      std::function<Result<std::string>(std::stop_token)> identify = [&stores, sign_in](std::stop_token stop) {
        return claude_identity(stores, sign_in->tool, sign_in->home, stop);
      };
      // The flow can be cancelled while this is suspended, so it is checked again before an
      // account is saved.
      Result<std::string> email = co_await run_off_thread<Result<std::string>>(std::move(identify));
      if (!email.ok()) {
        outcome = std::move(email).take_error();
      } else if (flow_is_waiting(context.flows, kClaudeKind, sign_in->flow_id)) {
        outcome = settle_account(context, *sign_in, *email, replaced_home);
      } else {
        outcome = fail(kSignInCancelled);
      }
    }
  }
  finish_sign_in(context.flows, kClaudeKind, sign_in->flow_id, outcome);
  // Comes after the flow has its final status, so a start still waiting for an address finds the
  // result when it wakes.
  sign_in->address_ready->cancel();
  // A saved account points at the new home from now on, so the old login goes.
  if (outcome.ok()) {
    if (replaced_home) remove_claude_login(*replaced_home);
  } else {
    // The stored accounts do not refer to this new home, so a failed sign-in removes it and leaves
    // an earlier login usable.
    remove_claude_login(sign_in->home);
  }
}

asio::awaitable<Status> start_claude_sign_in(SignInContext &context, std::string account_id,
                                             std::chrono::milliseconds address_wait) {
  SubscriptionStores &stores = context.stores;
  const std::optional<fs::path> tool = find_claude_cli(stores);
  if (!tool) co_return fail(kClaudeCodeNotInstalled);
  if (!account_id.empty()) {
    // The lock ends with this block, before the coroutine suspends. The account can still
    // disappear during the sign-in, so `settle_account` looks it up again.
    std::lock_guard lock(stores.claude.mutex);
    bool known = false;
    for (const auto &account : stores.claude.value) known = known || account.id == account_id;
    if (!known) co_return fail(kClaudeAccountMissing);
  }
  TSY_CO_ASSIGN_OR_RETURN(auto flow_id, new_flow_id());
  auto sign_in = std::make_shared<ClaudeSignIn>();
  sign_in->flow_id = flow_id;
  sign_in->account_id = account_id;
  sign_in->tool = *tool;
  // A fresh home per flow, also when signing in again, so the current login keeps working until
  // the new one has been saved.
  sign_in->home = stores.claude_homes / ("claude-" + flow_id);
  if (Status made = make_private_home(stores.claude_homes, sign_in->home); !made.ok()) co_return made;

  const fs::path self = platform::own_executable();
  platform::ChildSpec spec = claude_spec(stores, *tool, sign_in->home, {"auth", "login", "--claudeai"});
  (*spec.environment)["BROWSER"] = browser_command_value(self);
  (*spec.environment)["TSY_AUTH_URL_FILE"] = (sign_in->home / "opened-url").string();
  // Ten minutes for the user to finish in the browser; after that the run ends as timed out.
  spec.timeout = std::chrono::seconds(600);
  spec.output_limit = 0;
  spec.read_chunk = kLineBuffer;
  const bool test_run = stores.test_run;
  auto reader = std::make_shared<LineReader>();
  SignInFlows &flows = context.flows;
  const std::string id = flow_id;
  // Created before the child starts, because the output callback needs it to report an address.
  sign_in->address_ready = std::make_shared<asio::steady_timer>(context.executor, address_wait);
  // The callback does not keep the timer alive; if it is already gone, `lock` gives null and there
  // is nobody left to wake.
  std::weak_ptr<asio::steady_timer> ready = sign_in->address_ready;
  sign_in->run = CliChildRun::start(
      context.executor, std::move(spec), [reader, test_run, &flows, id, ready](std::string_view text) {
        reader->feed(text, [&](std::string_view line) {
          if (auto url = claude_url_in_line(line, test_run); url && publish_sign_in_url(flows, kClaudeKind, id, *url))
            if (auto timer = ready.lock()) timer->cancel();
        });
      });
  // Must come before the spawn below, since that coroutine looks the flow up by kind and id when
  // it settles and finishes.
  record_tool_flow(flows, kClaudeKind, id, account_id, sign_in->run, context.executor);
  std::shared_ptr<asio::steady_timer> address_ready = sign_in->address_ready;
  asio::co_spawn(context.executor, run_claude_sign_in(context, sign_in), asio::detached);

  // Being cancelled is the normal way to wake, so `as_tuple` delivers it as a value instead of an
  // exception. Expiry arrives here too, and the flow's state below tells the cases apart.
  co_await address_ready->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(flows.mutex);
    auto it = flows.by_kind.find(kClaudeKind);
    // A flow that is gone or was replaced by a newer one is no longer this call's concern, and a
    // present `url` is the success case.
    if (it == flows.by_kind.end() || it->second.id != id || it->second.authorization.contains("url"))
      co_return ok_status();
    // A tool that ended without an address: its failure is the start's answer, not an
    // accounts list in which nothing waits for the browser.
    if (it->second.status == "failed") co_return fail(it->second.error);
    // Only a flow still waiting without an address goes on to be cancelled.
    if (it->second.status != "waiting") co_return ok_status();
  }
  // The wait ran out, so the tool is not left running for a sign-in the user cannot open. The lock
  // above has been released by now.
  cancel_claude_flow(flows);
  co_return fail(kClaudeCodeNoAuthorizationUrl);
}

}  // namespace tessary::accounts
