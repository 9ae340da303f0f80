#pragma once
// Claude logins: each account's login is made by the vendor's own command-line tool in
// an isolated Claude home of ours, so the user's own login is never touched. Here the
// tool is found, given its environment, its login read and rotated, and its sign-in
// address recognised.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/claude_accounts.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// Where a login was read from; a rotated login goes back to the same place.
enum class ClaudeLoginSource { kKeychain, kFile };

struct ClaudeLogin {
  nlohmann::json value;  // the tool's own record, `claudeAiOauth` inside
  ClaudeLoginSource source = ClaudeLoginSource::kFile;
};

// The tool's command with a home's environment (no shell).
struct ClaudeCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
  std::filesystem::path working_directory;
};

// The tool: in a test run only the override (when it names an executable file),
// otherwise the first executable `claude` on PATH, then in the usual install places.
std::optional<std::filesystem::path> find_claude_cli(const SubscriptionStores &stores);

// The tool's command for `home`, based on `environment` (normally this process's).
ClaudeCommand claude_cli_env(const std::filesystem::path &tool, const std::filesystem::path &home,
                             std::map<std::string, std::string> environment, bool test_run);

// The login of `home`. The login item of the system keychain does not exist on this
// platform, so the login is always `<home>/.credentials.json`.
Result<ClaudeLogin> read_claude_login(const std::filesystem::path &home);

// Removes the home directory tree; errors are ignored.
void remove_claude_login(const std::filesystem::path &home);

// Writes `claude-subscription-accounts.json` in `data_root` atomically.
Status save_claude_accounts(const std::filesystem::path &data_root,
                            const std::vector<claude_accounts::Account> &accounts);

// A sign-in address the tool may open: no user or password; http on 127.0.0.1 in a test
// run, else https on one of the vendor's sign-in hosts.
bool claude_sign_in_url_ok(std::string_view text, bool test_run);
// The first word of an output line that passes the check above.
std::optional<std::string> claude_url_in_line(std::string_view line, bool test_run);

// A usable access token of the account, refreshed through the OAuth token endpoint when
// it expires within a minute. A refusal (400 or 401) marks the account signed out.
boost::asio::awaitable<Result<std::string>> refresh_claude_token(SubscriptionStores &stores, std::string account_id);

// Lets Claude accounts be used: their credential step becomes refresh_claude_token.
void install_claude_steps(SubscriptionStores &stores);

// The usage rule: the first named window whose `utilization` is a number.
struct UsageWindow {
  double remaining = 0;
  std::optional<std::int64_t> resets_at_ms;
};
std::optional<UsageWindow> parse_usage_window(const nlohmann::json &usage, const std::vector<std::string> &names);

}  // namespace tessary::accounts
