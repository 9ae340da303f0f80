/*
 * Chooses and starts a sign-in, and keeps the flow records that the UI reads.
 * begin_subscription_sign_in picks a branch, cancels pending flows, notes the kind and hands over
 * to that branch's start function. Waiters sleep on the flows' condition variable, and the views
 * copy selected fields out. All access to the records goes through the flows' mutex, which is
 * released before a branch starts.
 */
#include "accounts/sign_in_flows.hpp"

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_sign_in.hpp"
#include "accounts/claude_sign_in.hpp"
#include "accounts/grok_sign_in.hpp"
#include "accounts/official_sign_in.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "platform/random.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

bool known_platform(std::string_view platform) {
  // The empty platform is accepted too, which leaves the choice to the account id.
  for (std::string_view known : {"", "chatgpt", "chatgpt-official", "grok", "copilot", "claude", "cursor"})
    if (platform == known) return true;
  return false;
}

Result<std::string> hex_id(const char *message) {
  auto bytes = platform::random_bytes(18);
  if (!bytes.ok()) return fail(message);
  return base::hex_encode(*bytes);
}

}  // namespace

bool is_pending_status(std::string_view status) { return status == "waiting" || status == "exchanging"; }

void cancel_pending_sign_ins(SignInFlows &flows) {
  std::lock_guard lock(flows.mutex);
  for (auto &[kind, flow] : flows.by_kind) {
    if (!is_pending_status(flow.status)) continue;
    // The status changes under the lock before the wake, so a task that checks it afterwards sees
    // that its flow is no longer pending.
    flow.status = "cancelled";
    // A flow may have no wake, and calling an empty std::function would throw.
    if (flow.wake) flow.wake();
  }
  flows.changed.notify_all();
}

std::optional<SignInFlow> wait_for_finished_flow(SignInFlows &flows, std::string_view kind,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(flows.mutex);
  auto finished = [&] {
    // A kind without a flow counts as unfinished, so the caller waits for one to appear and
    // finish, up to the timeout.
    auto it = flows.by_kind.find(kind);
    return it != flows.by_kind.end() && !is_pending_status(it->second.status);
  };
  flows.changed.wait_for(lock, timeout, finished);
  auto it = flows.by_kind.find(kind);
  if (it == flows.by_kind.end()) return std::nullopt;
  // Returns a copy made under the lock; later changes to the flow do not show in it.
  return it->second;
}

json sign_in_flows_view(const SignInFlows &flows) {
  std::lock_guard lock(flows.mutex);
  json out = json::object();
  for (const auto &[kind, flow] : flows.by_kind) {
    // Fields are listed one by one, so the verifiers, state, nonce and device code stay out of the
    // view. A field added to SignInFlow does not appear by itself.
    out[kind] = {{"id", flow.id},
                 {"status", flow.status},
                 {"error", flow.error},
                 {"accountId", flow.account_id},
                 {"authorization", flow.authorization}};
  }
  return out;
}

json pending_flow_view(const SignInFlows &flows, std::string_view kind) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  if (it == flows.by_kind.end()) return nullptr;
  const SignInFlow &f = it->second;
  return {{"id", f.id},
          {"platform", std::string(kind)},
          {"status", f.status},
          {"error", f.error},
          {"accountId", f.account_id}};
}

Result<std::string> random_token(std::size_t count) {
  auto bytes = platform::random_bytes(count);
  if (!bytes.ok()) return fail(kSecureRandomUnavailable);
  return base::encode_base64url(*bytes);
}

// 32 bytes are 256 bits; at 6 bits a character that gives 43 characters.
Result<std::string> random_url_token() { return random_token(32); }
Result<std::string> new_flow_id() { return hex_id(kSecureRandomUnavailable); }
Result<std::string> new_account_id() { return hex_id(kAccountIdUnavailable); }

std::optional<SignInBranch> sign_in_branch(std::string_view platform, std::string_view account_id) {
  // Checked first, so an unlisted platform is refused whatever the account id.
  if (!known_platform(platform)) return std::nullopt;
  if (platform == "chatgpt-official" || is_official_account_id(account_id)) return SignInBranch::kOfficial;
  if (account_id.starts_with("cursor-") || platform == "cursor") return SignInBranch::kCursor;
  if (account_id.starts_with("claude-subscription-") || platform == "claude") return SignInBranch::kClaude;
  if (account_id.starts_with("copilot-") || platform == "copilot") return SignInBranch::kCopilot;
  if (account_id.starts_with("grok-") || platform == "grok") return SignInBranch::kGrok;
  // What matches none of the tests above is treated as an ordinary ChatGPT sign-in.
  return SignInBranch::kChatgpt;
}

// The body runs only once awaited, so both strings, taken by reference, must still exist then.
boost::asio::awaitable<Status> begin_subscription_sign_in(SignInContext &context, const std::string &platform,
                                                          const std::string &account_id) {
  const std::optional<SignInBranch> branch = sign_in_branch(platform, account_id);
  if (!branch) co_return fail(kSubscriptionSignInUnsupported);
  // Comes after the branch check, so an unknown platform leaves a pending sign-in alone, and
  // before the start, whose new "waiting" flow would otherwise be cancelled too. It takes the
  // flows' mutex itself, so it must run outside the lock below.
  cancel_pending_sign_ins(context.flows);
  {
    // Looked up with at(), which throws for a missing key: a new SignInBranch value needs an entry
    // here.
    static const std::map<SignInBranch, std::string_view> kinds = {
        {SignInBranch::kChatgpt, kChatgptKind}, {SignInBranch::kOfficial, kOfficialKind},
        {SignInBranch::kClaude, "claude"},      {SignInBranch::kCopilot, "copilot"},
        {SignInBranch::kCursor, "cursor"},      {SignInBranch::kGrok, "grok"}};
    // Held for this block only. The mutex is not recursive, and start_official_sign_in locks it
    // again.
    std::lock_guard lock(context.flows.mutex);
    context.flows.last_kind = std::string(kinds.at(*branch));
  }
  if (*branch == SignInBranch::kChatgpt) co_return start_chatgpt_sign_in(context, account_id);
  if (*branch == SignInBranch::kOfficial) co_return co_await start_official_sign_in(context, account_id);
  // These wait for the tool's sign-in address, so they cannot be plain vendor branches.
  if (*branch == SignInBranch::kClaude) co_return co_await start_claude_sign_in(context, account_id);
  if (*branch == SignInBranch::kGrok) co_return co_await start_grok_sign_in(context, account_id);
  auto vendor = context.vendor_branches.find(*branch);
  // A branch registered with an empty function is refused like an absent one.
  if (vendor == context.vendor_branches.end() || !vendor->second) co_return fail(kSubscriptionSignInUnsupported);
  co_return co_await vendor->second(account_id);
}

}  // namespace tessary::accounts
