#pragma once
// The sign-in flows of the subscription accounts: the pending attempt of each account
// kind, its status as the UI sees it, and the choice of the kind's branch when the user
// starts a sign-in. Every start cancels whatever attempt was still pending, so at most
// one flow waits at a time; a finished flow stays to show its outcome.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/subscriptions.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// Flow kinds (the UI's `platform` values).
inline constexpr std::string_view kChatgptKind = "chatgpt";
inline constexpr std::string_view kOfficialKind = "chatgpt-official";

struct SignInFlow {
  std::string id;
  std::string status;  // "waiting", "exchanging", "complete", "failed" or "cancelled"
  std::string error;
  std::string account_id;  // the re-sign target, and on completion the account stored
  // What the user must open or type, e.g. {"url": authorization address}.
  nlohmann::json authorization = nlohmann::json::object();
  // Wakes the flow's task; called with the flows' mutex held, so it only posts.
  std::function<void()> wake;

  // ChatGPT authorization code.
  std::optional<Account> selected;
  std::string client_id;
  std::string state;
  std::string nonce;
  std::string code_verifier;
  std::string redirect_uri;
  // Official ChatGPT login.
  std::string login_id;
  // Cursor deep-link login: the PKCE verifier and the uuid the poll names.
  std::string cursor_verifier;
  std::string cursor_uuid;
  // Copilot device flow: GitHub's device code.
  std::string device_code;
};

// "waiting" or "exchanging".
bool is_pending_status(std::string_view status);

struct SignInFlows {
  mutable std::mutex mutex;
  std::map<std::string, SignInFlow, std::less<>> by_kind;
  // The kind of the sign-in begun last: its flow is the one the accounts list shows.
  std::string last_kind;
  // The interface's language when the user last started a sign-in: the language of the
  // page the browser lands on (sign_in_page.hpp).
  std::string page_language = "zh-CN";
  // Notified whenever a flow's status changes.
  std::condition_variable changed;
};

// Waits at most `timeout` until the flow of `kind` has left "waiting" and "exchanging";
// its record then (or as it stands at the time-out), nothing when there is none.
std::optional<SignInFlow> wait_for_finished_flow(SignInFlows &flows, std::string_view kind,
                                                 std::chrono::milliseconds timeout);

// Every flow in "waiting" or "exchanging" becomes "cancelled" and its task is woken.
void cancel_pending_sign_ins(SignInFlows &flows);
// The flows as the accounts snapshot lists them: {kind: {id, status, error, accountId,
// authorization}}.
nlohmann::json sign_in_flows_view(const SignInFlows &flows);
// The flow of `kind` as its accounts list shows it: {id, platform, status, error,
// accountId}; null when there is none.
nlohmann::json pending_flow_view(const SignInFlows &flows, std::string_view kind);

// `count` random bytes as unpadded URL-safe base64 ("无法生成安全随机数").
Result<std::string> random_token(std::size_t count);
// 32 random bytes as unpadded URL-safe base64.
Result<std::string> random_url_token();
// 18 random bytes as 36 lowercase hex digits.
Result<std::string> new_flow_id();
Result<std::string> new_account_id();  // "无法生成账号标识"

enum class SignInBranch { kChatgpt, kOfficial, kClaude, kCopilot, kCursor, kGrok };
// The branch a start takes; an account id of an existing account picks its own kind
// whatever `platform` says. Nothing for a platform outside the list.
std::optional<SignInBranch> sign_in_branch(std::string_view platform, std::string_view account_id);

// What the sign-ins need from the application. `executor` must be a single-threaded
// io_context's: the flows' tasks (callback servers, watchers, app-server waits) run there.
struct SignInContext {
  SubscriptionStores &stores;
  SignInFlows &flows;
  boost::asio::any_io_executor executor;
  // The Codex command for official logins; nothing when none is installed.
  std::function<std::optional<std::filesystem::path>()> official_cli;
  // The vendor kinds whose sign-ins are started by their own modules (the account id
  // of a re-sign, possibly empty). A kind without one is refused.
  // A start may wait for its vendor (a device code, a first sign-in address).
  std::map<SignInBranch, std::function<boost::asio::awaitable<Status>(std::string account_id)>> vendor_branches;
  // How long a ChatGPT or official flow may wait for the user.
  std::chrono::steady_clock::duration sign_in_timeout = std::chrono::seconds(600);
};

// Starts a sign-in of `platform` (re-signing `account_id` when not empty), on the
// context's executor. The caller answers the accounts snapshot on success.
boost::asio::awaitable<Status> begin_subscription_sign_in(SignInContext &context, const std::string &platform,
                                                          const std::string &account_id);

}  // namespace tessary::accounts
