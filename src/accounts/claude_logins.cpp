/*
 * Finds the command-line tool, ties its environment to a private home, and reads, refreshes and
 * removes the login kept there. In `refresh_claude_token` the account is copied out of the shared
 * list, its credentials file is read, and the stored token is returned while it lasts; otherwise
 * the refresh token is exchanged and the result saved before it is handed out. The account list is
 * guarded by the store's mutex and changes on disk before it changes in memory. The sign-in
 * address check and the usage window reader are plain functions without shared state.
 */
#include "accounts/claude_logins.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include "accounts/accounts_messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "net/url_parts.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLoginLimit = 1048576;
constexpr std::size_t kRefreshReplyLimit = 1048576;
// The public OAuth client id the tool itself signs in with.
constexpr std::string_view kClaudeClientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
constexpr std::array<std::string_view, 3> kSignInHosts = {"claude.ai", "console.anthropic.com", "platform.claude.com"};

// Scaled from whole seconds, because `expiresAt` in the credentials file is compared and stored in
// milliseconds.
std::uint64_t now_ms(const SubscriptionStores &stores) { return stores.now_seconds() * 1000; }

// Copy of the account (nothing when it does not exist).
std::optional<claude_accounts::Account> find_account(SubscriptionStores &stores, const std::string &id) {
  // The lock ends with this call, so a coroutine can suspend later while holding its copy but not
  // the mutex.
  std::lock_guard lock(stores.claude.mutex);
  for (const auto &account : stores.claude.value)
    if (account.id == id) return account;
  return std::nullopt;
}

// Edits a copy, saves it, and only then swaps it in, so a failed save leaves memory and file in
// agreement. The lock is held throughout, which keeps another change to the list from slipping in
// between.
Status mark_signed_out(SubscriptionStores &stores, const std::string &id) {
  std::lock_guard lock(stores.claude.mutex);
  std::vector<claude_accounts::Account> next = stores.claude.value;
  for (auto &account : next)
    if (account.id == id) account.signed_out = true;
  TSY_TRY(save_claude_accounts(stores.data_root, next));
  stores.claude.value = std::move(next);
  return ok_status();
}

}  // namespace

std::optional<fs::path> find_claude_cli(const SubscriptionStores &stores) {
  if (stores.test_run) {
    if (stores.claude_command && !stores.claude_command->empty() &&
        platform::is_executable_file(*stores.claude_command))
      return fs::path(*stores.claude_command);
    return std::nullopt;
  }
  const auto env = platform::Environment::current();
  if (auto path = env.get("PATH")) {
    std::string_view rest = *path;
    // Walks PATH entry by entry: for `/a::/b` it tries `/a`, skips the empty middle entry and
    // tries `/b`. After the last entry `find` returns `npos`, which ends the loop.
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty entry would make the path a bare `claude`, relative to the current directory, so
      // it is not tried.
      if (!dir.empty() && platform::is_executable_file(fs::path(dir) / "claude")) return fs::path(dir) / "claude";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // `USERPROFILE` stands in when `HOME` is unset or empty. With neither, just the fixed places
  // below are tried.
  std::optional<std::string> home = env.get("HOME");
  if (!home || home->empty()) home = env.get("USERPROFILE");
  std::vector<fs::path> places;
  if (home && !home->empty()) {
    places.push_back(fs::path(*home) / ".local/bin/claude");
    places.push_back(fs::path(*home) / ".local/bin/claude.exe");
  }
  places.emplace_back("/opt/homebrew/bin/claude");
  places.emplace_back("/usr/local/bin/claude");
  for (const fs::path &place : places)
    if (platform::is_executable_file(place)) return place;
  return std::nullopt;
}

ClaudeCommand claude_cli_env(const fs::path &tool, const fs::path &home, std::map<std::string, std::string> environment,
                             bool test_run) {
  // Inherited values of these could point the tool at another endpoint, credential or model than
  // the login in `home`.
  for (const char *name :
       {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
        "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
    environment.erase(name);
  // A test run talks to local addresses, which a proxy could not be relied on to reach. Both
  // spellings are removed, as names are case-sensitive on POSIX systems.
  if (test_run)
    for (const char *name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      environment.erase(name);
  environment["CLAUDE_CONFIG_DIR"] = home.string();
  environment["CLAUDE_SECURESTORAGE_CONFIG_DIR"] = home.string();
  return ClaudeCommand{{tool.string()}, std::move(environment), home};
}

// A missing file and a failed read give the same sign-in-again error, while an oversized or
// unparsable file has its own. Any valid JSON passes here, so callers must check for
// `claudeAiOauth` themselves.
Result<ClaudeLogin> read_claude_login(const fs::path &home) {
  auto text = store::read_state_file(home / ".credentials.json");
  if (!text.ok() || !text->has_value()) return fail(std::string(kClaudeRelogin));
  if ((*text)->size() > kLoginLimit) return fail(kClaudeLoginTooLarge);
  json value = json::parse(**text, nullptr, false);
  if (value.is_discarded()) return fail(kClaudeLoginInvalid);
  return ClaudeLogin{std::move(value), ClaudeLoginSource::kFile};
}

void remove_claude_login(const fs::path &home) {
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Takes no lock itself; `mark_signed_out` calls it with the store's mutex held. The member names
// must stay those that `read_account` expects, or saved accounts cannot be loaded again.
Status save_claude_accounts(const fs::path &data_root, const std::vector<claude_accounts::Account> &accounts) {
  json out = json::array();
  for (const auto &a : accounts)
    out.push_back({{"id", a.id},
                   {"label", a.label},
                   {"email", a.email},
                   {"directory", a.directory},
                   {"signed_out", a.signed_out}});
  return store::replace_file_atomically(data_root / "claude-subscription-accounts.json", base::stored_json(out));
}

bool claude_sign_in_url_ok(std::string_view text, bool test_run) {
  const std::optional<net::UrlParts> url = net::parse_url_parts(text);
  if (!url || url->has_credentials) return false;
  if (test_run) return url->scheme == "http" && url->host == "127.0.0.1";
  if (url->scheme != "https") return false;
  const std::string host = base::lower_ascii(url->host);
  // The whole host has to match: `Claude.ai` passes after lowering, `login.claude.ai` does not.
  for (std::string_view known : kSignInHosts)
    if (host == known) return true;
  return false;
}

std::optional<std::string> claude_url_in_line(std::string_view line, bool test_run) {
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && base::is_ascii_space(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !base::is_ascii_space(line[end])) ++end;
    if (end > at && claude_sign_in_url_ok(line.substr(at, end - at), test_run))
      return std::string(line.substr(at, end - at));
    at = end;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string>> refresh_claude_token(SubscriptionStores &stores, std::string account_id) {
  const std::optional<claude_accounts::Account> account = find_account(stores, account_id);
  if (!account) co_return fail(kClaudeAccountMissing);
  if (account->signed_out) co_return fail(std::string(kClaudeRelogin));
  const fs::path home = stores.claude_homes / account->directory;
  TSY_CO_ASSIGN_OR_RETURN(auto login, read_claude_login(home));
  const json *oauth = base::json_member(login.value, "claudeAiOauth");
  const std::optional<std::uint64_t> expires = base::json_unsigned(base::json_member(oauth, "expiresAt"));
  const std::string access(oauth != nullptr ? base::json_text_member(*oauth, "accessToken") : std::string_view());
  // The one-minute margin keeps a token from running out right after it is handed over. At
  // 1,000,000 ms a token is reused only if it expires after 1,060,000. A missing expiry or an
  // empty token leads to a refresh.
  if (expires && *expires > now_ms(stores) + 60000 && !access.empty()) co_return access;
  const std::string refresh(oauth != nullptr ? base::json_text_member(*oauth, "refreshToken") : std::string_view());
  if (refresh.empty()) co_return fail(std::string(kClaudeRelogin));

  net::AsyncHttpRequest request;
  request.method = "POST";
  request.url = stores.endpoints.claude_token;
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  request.body = base::wire_json(
      json{{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", std::string(kClaudeClientId)}});
  net::HttpSendOutcome outcome = co_await stores.clients.claude.send(std::move(request));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kClaudeRefreshConnectFailed);
  net::AsyncHttpAnswer answer = std::move(std::get<net::AsyncHttpAnswer>(outcome));
  // With the mark saved, the next call stops at the `signed_out` check without sending a request.
  // This call still fails through the status check below, or with the save's own error.
  if (answer.status == 400 || answer.status == 401) {
    TSY_CO_TRY(mark_signed_out(stores, account_id));
  }
  if (answer.status < 200 || answer.status >= 300) co_return fail(kClaudeRefreshIncomplete);
  CappedBody body = co_await read_capped_body(*answer.body, kRefreshReplyLimit);
  // An incomplete body becomes a discarded value, so it shares the error path of invalid JSON.
  const json reply =
      body.too_large || body.broken ? json(json::value_t::discarded) : json::parse(body.bytes, nullptr, false);
  if (reply.is_discarded()) co_return fail(kClaudeRefreshReplyInvalid);
  const std::string new_access(base::json_text_member(reply, "access_token"));
  if (new_access.empty()) co_return fail(kClaudeRefreshNoToken);

  // Starts from the full record, so members this code does not know survive the rewrite.
  json next = login.value;
  json &next_oauth = next["claudeAiOauth"];
  // Indexing creates a null member when it was missing, and a non-object would throw on the
  // assignments below.
  if (!next_oauth.is_object()) next_oauth = json::object();
  next_oauth["accessToken"] = new_access;
  const std::string new_refresh(base::json_text_member(reply, "refresh_token"));
  // A reply without a new refresh token keeps the old one, so that the next refresh still has
  // something to send.
  if (!new_refresh.empty()) next_oauth["refreshToken"] = new_refresh;
  const std::optional<std::uint64_t> lifetime = base::json_unsigned(base::json_member(reply, "expires_in"));
  // `expires_in` is in seconds: 28800 adds 28,800,000 ms. Without it the token is assumed to last
  // one hour.
  next_oauth["expiresAt"] = now_ms(stores) + (lifetime ? *lifetime * 1000 : 3600000);
  // The token is returned only once it is on disk. Otherwise a replaced refresh token could be
  // lost while the caller carries on.
  if (Status saved = store::replace_file_atomically(home / ".credentials.json", base::stored_json(next)); !saved.ok())
    co_return std::move(saved).take_error();
  co_return new_access;
}

// The step captures `stores` by reference and is kept inside that same object, so `stores` must
// stay at its address while the step can be called.
void install_claude_steps(SubscriptionStores &stores) {
  stores.vendor_steps.claude = [&stores](std::string account_id) {
    return refresh_claude_token(stores, std::move(account_id));
  };
}

// The order of `names` is the preference, and a window without a numeric `utilization` is passed
// over for the next. A utilization of 35 gives 65 remaining.
std::optional<UsageWindow> parse_usage_window(const json &usage, const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    const json *window = base::json_member(usage, name);
    const json *utilization = base::json_member(window, "utilization");
    if (utilization == nullptr || !utilization->is_number()) continue;
    UsageWindow out;
    out.remaining = 100.0 - utilization->get<double>();
    const json *resets = base::json_member(window, "resets_at");
    // The reset time is optional; a window without one still counts.
    if (resets != nullptr && resets->is_string())
      out.resets_at_ms = base::rfc3339_to_unix_ms(resets->get<std::string>());
    return out;
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
