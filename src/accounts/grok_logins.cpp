/*
 * Finds the Grok command-line tool, reads the logins it leaves in `auth.json`, and supplies the
 * key and client headers for API calls. install_grok_steps hooks refresh_grok_login and
 * grok_headers into the stores. A refresh returns the stored key while it has enough life left;
 * otherwise it runs the tool in a leased directory on a copy of the login and writes the result
 * back to the account's home. The text helpers at the end of the chain pick a sign-in address, a
 * version or a time limit out of untrusted or optional text.
 */
#include "accounts/grok_logins.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <system_error>

#include "accounts/accounts_messages.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "net/url_parts.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "store/cli_leases.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kGrokLoginLimit = 1048576;
constexpr std::string_view kMainHost = "x.ai";
constexpr std::array<std::string_view, 3> kGrokSignInHosts = {"accounts.x.ai", "auth.x.ai", "x.ai"};

// Refreshes through the tool run one at a time.
std::mutex &refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Blocks on files and on the child process, so refresh_grok_login runs it off the executor's
// thread. The account's own home is written only at the very end, after the refreshed login has
// passed its checks.
Result<std::string> refresh_blocking(SubscriptionStores &stores, const std::string &id, std::stop_token stop) {
  // Held for the whole refresh. A second caller for the same account waits here, then reads the
  // login the first one wrote and can return at the expiry test below.
  std::lock_guard serial(refresh_mutex());
  bool known = false;
  {
    std::lock_guard lock(stores.grok.mutex);
    for (const auto &registration : stores.grok.value) known = known || registration.id == id;
  }
  if (!known) return fail(kGrokAccountMissing);
  const fs::path home = stores.data_root / "grok-accounts" / id;
  TSY_ASSIGN_OR_RETURN(auto login, read_grok_login(home));
  const std::optional<std::int64_t> expires = base::rfc3339_to_unix_ms(login.expires_at);
  if (!expires) return fail(kGrokExpiryInvalid);
  // A key with more than 300 seconds left is used as it is. With the clock at 1000 s the limit is
  // 1300000 ms: an expiry of exactly that is refreshed, one millisecond later is not.
  if (*expires > static_cast<std::int64_t>(stores.now_seconds() + 300) * 1000) return login.key;

  const std::optional<fs::path> tool = find_grok_cli(stores);
  if (!tool) return fail(kGrokReinstallToRefresh);
  // The raw text is kept for two uses: it seeds the leased copy, and it is the expected old
  // content when the result is written back.
  auto text = store::read_state_file(home / "auth.json");
  if (!text.ok() || !text->has_value()) return fail(std::string(kGrokRelogin));
  std::error_code ec;
  // Resolved before the tool runs, so the write at the end goes to the directory the home pointed
  // to at this moment.
  const fs::path resolved = fs::canonical(home, ec);
  if (ec) return fail(kGrokAccountDirInvalid);

  TSY_ASSIGN_OR_RETURN(auto lease, store::lease_cli_auth_dir(stores.data_root));
  TSY_TRY(store::replace_file_atomically(lease.directory() / "auth.json", **text));
  if (lease.lock_descriptor() < 0) return fail(kTemporaryLeaseReleased);
  GrokCommand command = grok_cli_env(stores, *tool, lease.directory(), platform::current_environment());
  platform::ChildSpec spec;
  spec.argv = std::move(command.argv);
  // The command's output is not used; what matters is the `auth.json` it leaves in the leased
  // directory.
  spec.argv.push_back("models");
  spec.environment = std::move(command.environment);
  spec.working_directory = lease.directory();
  spec.output_limit = 4096;
  // The variable is a test switch: read only when the tool is a test's.
  spec.timeout = grok_refresh_time_limit(
      stores.grok_command.has_value(),
      stores.grok_command ? platform::Environment::current().get("TESSARY_CLI_TEST_TIMEOUT_MS") : std::nullopt);
  // The child gets the lease's lock descriptor, which is why a negative one was turned down above.
  spec.inherited_descriptors = {lease.lock_descriptor()};
  Result<platform::ChildResult> ran = platform::run_child(spec, stop);
  if (!ran.ok()) return fail(kSubscriptionRefreshStartFailed);
  if (ran->timed_out) return fail(kSubscriptionRefreshTimeout);
  if (ran->cancelled) return fail(kSubscriptionRefreshWaitFailed);
  if (ran->exit_code != 0) return fail(kGrokRefreshFailed);

  auto refreshed = store::read_state_file(lease.directory() / "auth.json");
  if (!refreshed.ok() || !refreshed->has_value()) return fail(kGrokRefreshNoLogin);
  // With exceptions off, a parse error gives a discarded value, which is tested next.
  const json parsed = json::parse(**refreshed, nullptr, false);
  if (parsed.is_discarded()) return fail(kGrokRefreshLoginInvalid);
  const std::optional<GrokLogin> entry = grok_login_entry(parsed);
  if (!entry) return fail(kGrokRefreshNoUsableLogin);
  // A refresh may change the key but not the identity, so a login with another email is never
  // written to this account's home.
  if (entry->email != login.email) return fail(kGrokRefreshIdentityChanged);
  // A re-sign in settle_registration writes this same file without taking refresh_mutex, so the
  // text read earlier is passed along as the content to be replaced.
  TSY_TRY(store::replace_file_if_unchanged(resolved / "auth.json", **text, **refreshed));
  return entry->key;
}

}  // namespace

std::optional<fs::path> find_grok_cli(const SubscriptionStores &stores) {
  // A set override is final: when it is not executable the answer is nothing, with no search of
  // the home or PATH.
  if (stores.grok_command) {
    if (platform::is_executable_file(*stores.grok_command)) return *stores.grok_command;
    return std::nullopt;
  }
  const auto env = platform::Environment::current();
  std::optional<std::string> home = env.get("HOME");
  if (!home || home->empty()) home = env.get("USERPROFILE");
  if (home && !home->empty() && platform::is_executable_file(fs::path(*home) / ".grok/bin/grok"))
    return fs::path(*home) / ".grok/bin/grok";
  if (auto path = env.get("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      // Without a colon the length is npos and the rest is taken whole. "/a::/b" gives "/a", an
      // empty part that is skipped, and "/b".
      const std::string_view dir = rest.substr(0, colon);
      const fs::path candidate = fs::path(dir) / "grok";
      if (!dir.empty() && platform::is_executable_file(candidate)) {
        std::error_code ec;
        // Links are followed so that a `grok` linked from elsewhere still counts if its target
        // lies under ".grok". Separators are unified for the search, and the unresolved candidate
        // is what is returned.
        std::string resolved = fs::canonical(candidate, ec).string();
        for (char &c : resolved)
          if (c == '\\') c = '/';
        if (!ec && resolved.find("/.grok/") != std::string::npos) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

// Takes the environment by value and edits that copy, so the caller's map is untouched. GROK_HOME
// is what points the tool at the chosen directory.
GrokCommand grok_cli_env(const SubscriptionStores &stores, const fs::path &tool, const fs::path &home,
                         std::map<std::string, std::string> environment) {
  environment.erase("GROK_AUTH_PROVIDER_COMMAND");
  environment.erase("GROK_AUTH_EXPIRED");
  environment["GROK_HOME"] = home.string();
  // With an override in place the proxy variables are dropped in both spellings, so the tool does
  // not pick up a proxy from them.
  if (stores.grok_command)
    for (const char *name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      environment.erase(name);
  return GrokCommand{{tool.string()}, std::move(environment)};
}

std::optional<GrokLogin> grok_login_entry(const json &auth) {
  if (!auth.is_object()) return std::nullopt;
  // nlohmann::json keeps object members sorted by name, so with several usable entries the first
  // by name wins, not the first in the file.
  for (const auto &[name, entry] : auth.items()) {
    const json *key = base::json_member(entry, "key");
    if (key == nullptr || !key->is_string()) continue;
    return GrokLogin{key->get<std::string>(), std::string(base::json_text_member(entry, "email")),
                     std::string(base::json_text_member(entry, "expires_at"))};
  }
  return std::nullopt;
}

// A missing, unreadable or keyless file asks for a new login, while an oversized or malformed one
// has its own message.
Result<GrokLogin> read_grok_login(const fs::path &home) {
  auto text = store::read_state_file(home / "auth.json");
  if (!text.ok() || !text->has_value()) return fail(std::string(kGrokRelogin));
  if ((*text)->size() > kGrokLoginLimit) return fail(kGrokLoginTooLarge);
  const json value = json::parse(**text, nullptr, false);
  if (value.is_discarded()) return fail(kGrokLoginInvalid);
  std::optional<GrokLogin> entry = grok_login_entry(value);
  if (!entry) return fail(std::string(kGrokRelogin));
  return std::move(*entry);
}

Status write_grok_registration(const fs::path &data_root,
                               const std::vector<grok_accounts::Registration> &registrations) {
  // Writes the whole list under the same three keys that read_registration expects. The caller
  // holds the Grok store's mutex while this runs.
  json out = json::array();
  for (const auto &r : registrations) out.push_back({{"id", r.id}, {"label", r.label}, {"email", r.email}});
  return store::replace_file_atomically(data_root / "grok-accounts/accounts.json", base::stored_json(out));
}

std::optional<std::string> grok_sign_in_url(std::string_view text, bool test_run) {
  // An https address is preferred even when an http one comes earlier in the text.
  std::size_t at = text.find("https://");
  if (at == std::string_view::npos) at = text.find("http://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  // Cuts at an escape character, where terminal styling would begin, since it is not white space
  // and would otherwise stay in the address.
  rest = rest.substr(0, rest.find('\x1b'));
  std::size_t end = 0;
  while (end < rest.size() && !base::is_ascii_space(rest[end])) ++end;
  rest = rest.substr(0, end);
  while (!rest.empty() && std::string_view(")]'\",;").find(rest.back()) != std::string_view::npos)
    rest.remove_suffix(1);
  const std::optional<net::UrlParts> url = net::parse_url_parts(rest);
  if (!url || url->has_credentials) return std::nullopt;
  // A test run accepts plain http on the loopback address and nothing else; the host rules below
  // are for normal runs.
  if (test_run) {
    if (url->scheme != "http" || url->host != "127.0.0.1") return std::nullopt;
    return std::string(rest);
  }
  if (url->scheme != "https") return std::nullopt;
  const std::string host = base::lower_ascii(url->host);
  // The character before the suffix must be a dot and something must precede it: "auth.x.ai"
  // passes, "fox.ai" and ".x.ai" do not. The bare "x.ai" is let in by the list below.
  bool accepted = host.size() > kMainHost.size() + 1 && host.ends_with(kMainHost) &&
                  host[host.size() - kMainHost.size() - 1] == '.';
  for (std::string_view known : kGrokSignInHosts) accepted = accepted || host == known;
  if (!accepted) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> grok_version_in_output(std::string_view output) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  while (at < output.size()) {
    if (!digit(output[at]) && output[at] != '.') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < output.size() && (digit(output[end]) || output[end] == '.')) ++end;
    const std::string_view run = output.substr(at, end - at);
    // Moved past the run before it is judged, so a rejected run is skipped whole and the scan goes
    // on after it.
    at = end;
    if (run.size() > 29) continue;
    int parts = 0;
    bool good = true;
    std::size_t from = 0;
    // Counts the parts between dots and stops at an empty one. "0.1.42" has three and is accepted;
    // "1.2" has two, and "1.2.3." ends in an empty part.
    while (good) {
      const std::size_t dot = run.find('.', from);
      const std::string_view part =
          run.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
      good = !part.empty();
      ++parts;
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    if (good && parts == 3) return std::string(run);
  }
  return std::nullopt;
}

std::chrono::milliseconds grok_refresh_time_limit(bool override_set, const std::optional<std::string> &value) {
  constexpr std::chrono::milliseconds kDefault{30000};
  if (!override_set || !value || value->empty()) return kDefault;
  unsigned long long ms = 0;
  const char *end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, ms);
  // The number must use up the whole value: "5000" gives 5000 ms, while "5000ms", "49" and "30001"
  // give the default.
  if (ec != std::errc() || ptr != end || ms < 50 || ms > 30000) return kDefault;
  return std::chrono::milliseconds(ms);
}

// The work holds `stores` by reference and the id by copy, so the stores must outlive the refresh.
asio::awaitable<Result<std::string>> refresh_grok_login(SubscriptionStores &stores, std::string account_id) {
  // Named first: GCC 12 mishandles a temporary inside a co_await expression.
  std::function<Result<std::string>(std::stop_token)> work = [&stores, account_id](std::stop_token stop) {
    return refresh_blocking(stores, account_id, stop);
  };
  co_return co_await run_off_thread<Result<std::string>>(std::move(work));
}

// The version is cached for the process, but the tool is looked up on every call, so a removed
// tool is an error even after the version is known.
Result<std::vector<net::HttpHeader>> grok_headers(const SubscriptionStores &stores) {
  static std::mutex mutex;
  static std::optional<std::string> version;
  const std::optional<fs::path> tool = find_grok_cli(stores);
  if (!tool) return fail(kGrokBuildNotInstalled);
  // Held while the tool runs, so callers arriving together wait for one run. A failed run leaves
  // `version` empty, and the next call tries again.
  std::lock_guard lock(mutex);
  if (!version) {
    platform::ChildSpec spec;
    spec.argv = {tool->string(), "version"};
    spec.timeout = std::chrono::seconds(5);
    spec.output_limit = 65536;
    Result<platform::ChildResult> ran = platform::run_child(spec);
    if (!ran.ok()) return fail(kGrokBuildVersionUnreadable);
    if (ran->timed_out) return fail(kGrokBuildVersionTimeout);
    version = grok_version_in_output(ran->standard_output);
    if (!version) return fail(kGrokBuildVersionUnrecognised);
  }
  // The platform text in the user agent is fixed, whatever the host; version 0.1.42 gives
  // "grok-shell/0.1.42 (macos; aarch64)".
  return std::vector<net::HttpHeader>{{"x-grok-client-version", *version},
                                      {"x-xai-token-auth", "xai-grok-cli"},
                                      {"x-grok-client-identifier", "grok-shell"},
                                      {"x-grok-client-mode", "headless"},
                                      {"user-agent", "grok-shell/" + *version + " (macos; aarch64)"}};
}

void install_grok_steps(SubscriptionStores &stores) {
  // Both steps keep a reference to the object that stores them, so `stores` must stay at its
  // address while they can be called. The header step ignores the account, as the headers are the
  // same for each one.
  stores.vendor_steps.grok = [&stores](std::string account_id) {
    return refresh_grok_login(stores, std::move(account_id));
  };
  stores.vendor_steps.grok_headers = [&stores](const std::string &) { return grok_headers(stores); };
}

}  // namespace tessary::accounts
