#pragma once
// Grok logins: each account's login is made and refreshed by the vendor's own
// command-line tool in a Grok home of ours (`grok-accounts/<id>/`). We read its key and
// call the API with the tool's own client headers.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/grok_accounts.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// The login entry used: the first member of `auth.json` that has a string `key`.
struct GrokLogin {
  std::string key;
  std::string email;
  std::string expires_at;  // RFC 3339 text as written
};

struct GrokCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
};

// The tool: the override alone when set, else `<home>/.grok/bin/grok`, else the first
// `grok` on PATH that resolves inside a ".grok" directory.
std::optional<std::filesystem::path> find_grok_cli(const SubscriptionStores &stores);
// The tool's command with `home` as its Grok home, based on `environment`.
GrokCommand grok_cli_env(const SubscriptionStores &stores, const std::filesystem::path &tool,
                         const std::filesystem::path &home, std::map<std::string, std::string> environment);

// The entry of a parsed `auth.json`; nothing when none has a string `key`.
std::optional<GrokLogin> grok_login_entry(const nlohmann::json &auth);
Result<GrokLogin> read_grok_login(const std::filesystem::path &home);

Status write_grok_registration(const std::filesystem::path &data_root,
                               const std::vector<grok_accounts::Registration> &registrations);

// The sign-in address in a piece of the tool's output, when it is one we accept.
std::optional<std::string> grok_sign_in_url(std::string_view text, bool test_run);

// The version in the output of "grok version": the first run of digits and dots that is
// three non-empty all-digit parts and at most 29 characters.
std::optional<std::string> grok_version_in_output(std::string_view output);

// How long a refresh through the tool may take: 30 seconds, or with an override set the
// value of TESSARY_CLI_TEST_TIMEOUT_MS when it is a whole number from 50 to 30000.
std::chrono::milliseconds grok_refresh_time_limit(bool override_set, const std::optional<std::string> &value);

// The account's key, refreshed through the tool under a leased home when it expires
// within five minutes. Refreshes are serialised.
boost::asio::awaitable<Result<std::string>> refresh_grok_login(SubscriptionStores &stores, std::string account_id);

// The client headers; the tool's version is read once per process run.
Result<std::vector<net::HttpHeader>> grok_headers(const SubscriptionStores &stores);

// Lets Grok accounts be used: their credential and header steps become the above.
void install_grok_steps(SubscriptionStores &stores);

}  // namespace tessary::accounts
