// Claude and Grok logins: refreshing them, recognising the tools' sign-in addresses and
// the Grok client headers, with the tools replaced by small scripts.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/claude_logins.hpp"
#include "accounts/credentials.hpp"
#include "accounts/grok_logins.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_fakes.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::read_file;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

using tessary::testing::kNow;
using token_fakes::run_fresh;
// The one Claude and the one Grok account that make_stores registers. Ids ending in -2 are used
// for accounts that do not exist.
constexpr const char *kClaudeId = "claude-subscription-1";
constexpr const char *kGrokId = "grok-1";

// The shebang and the execute bits are both needed for the code under test to start the file as a
// program.
void write_script(const fs::path &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Each test builds its stores with make_stores and then places login files where the account's
// home is expected. Claude refreshes go over HTTP to a fake server, while Grok refreshes run a
// shell script in place of the tool. Calling make_stores again gives fresh accounts in memory, but
// files written earlier in the same test stay on disk, so cases that share a test must overwrite
// or remove them.
class ClaudeGrokLoginsTest : public tessary::testing::TempHome {
 protected:
  // Takes the fake server's address for the Claude tests; the Grok tests pass nothing, since their
  // refresh goes through the tool.
  void make_stores(const std::optional<std::string> &endpoint) {
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(endpoint);
    stores_->data_root = dir("data");
    stores_->claude_homes = stores_->data_root / "claude-subscription-homes";
    stores_->now_seconds = [] { return kNow; };
    install_claude_steps(*stores_);
    install_grok_steps(*stores_);
    // The accounts go straight into the lists in memory, so no account file exists until the code
    // under test saves one.
    claude_accounts::Account claude;
    claude.id = kClaudeId;
    claude.label = "Claude-1";
    claude.email = "a@example.com";
    // Has to agree with claude_home(), or the login files would be written where nobody looks for
    // them.
    claude.directory = "claude-abc";
    stores_->claude.value.push_back(claude);
    stores_->grok.value.push_back({kGrokId, "Grok-1", "g@example.com"});
  }
  fs::path claude_home() const { return stores_->claude_homes / "claude-abc"; }
  // A Grok home is named after the account id, whereas a Claude home has a directory name stored
  // with the account.
  fs::path grok_home() const { return stores_->data_root / "grok-accounts" / kGrokId; }
  // Takes milliseconds, the unit of expiresAt in the file. The scopes and the unrelated "other"
  // entry are there to show that a refresh leaves alone what it does not replace.
  void write_claude_login(std::uint64_t expires_ms) {
    write_file(claude_home() / ".credentials.json", base::stored_json({{"claudeAiOauth",
                                                                        {{"accessToken", "old-access"},
                                                                         {"refreshToken", "old-refresh"},
                                                                         {"expiresAt", expires_ms},
                                                                         {"scopes", {"user:inference"}}}},
                                                                       {"other", 1}}));
  }
  json claude_login() const { return json::parse(read_file(claude_home() / ".credentials.json")); }
  // Takes seconds and writes them as RFC 3339 text, which is how this login states its expiry; the
  // Claude file has a plain number of milliseconds.
  static std::string grok_auth(const std::string &key, const std::string &email, std::uint64_t expires_s) {
    return base::stored_json(
        {{"xai", {{"key", key}, {"email", email}, {"expires_at", base::unix_ms_to_rfc3339(expires_s * 1000)}}}});
  }
  // A Grok tool whose "models" writes `refreshed` into its home and records that it ran.
  void grok_tool(const std::string &refreshed, int status = 0) {
    // The script copies the new login first and only then exits with `status`, so even a failing
    // tool has already written its file. The refresh must therefore look at the exit code before
    // it accepts the result. GROK_HOME is left for the shell to expand, because the caller of the
    // tool sets it.
    const fs::path script = dir("bin") / "grok";
    write_file(dir("bin") / "refreshed.json", refreshed);
    write_script(script, "echo \"$@\" >> '" + (dir("bin") / "ran").string() + "'\n" + "cp '" +
                             (dir("bin") / "refreshed.json").string() + "' \"$GROK_HOME/auth.json\"\n" + "exit " +
                             std::to_string(status) + "\n");
    stores_->grok_command = script;
  }
  bool grok_ran() const { return fs::exists(dir("bin") / "ran"); }
  std::unique_ptr<SubscriptionStores> stores_;
};

TEST_F(ClaudeGrokLoginsTest, ClaudeTokenIsRefreshedWithinAMinuteOfExpiry) {
  struct Case {
    std::uint64_t ahead_s;
    bool refreshed;
  };
  // One second either side of the limit: with 59 seconds left the token is renewed, with 61 it is
  // used as it is.
  for (const Case c : {Case{59, true}, Case{61, false}}) {
    SCOPED_TRACE(c.ahead_s);
    // A new server for each case, so the request count starts from zero.
    FakeHttpServer server;
    make_stores(server.url());
    write_claude_login((kNow + c.ahead_s) * 1000);
    // Queued in both cases. If the 61-second token were refreshed after all, the new token and the
    // request count would give it away.
    server.enqueue(
        {200,
         {},
         {base::wire_json({{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"expires_in", 7200}})}});
    Result<std::string> token = run_fresh(*stores_, kClaudeId);
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, c.refreshed ? "new-access" : "old-access");
    EXPECT_EQ(server.requests().size(), c.refreshed ? 1u : 0u);
    const json login = claude_login();
    EXPECT_EQ(login["claudeAiOauth"]["accessToken"], *token);
    if (!c.refreshed) continue;
    const auto request = server.requests().front();
    const json body = json::parse(request.body);
    EXPECT_EQ(body["grant_type"], "refresh_token");
    EXPECT_EQ(body["refresh_token"], "old-refresh");
    EXPECT_EQ(body["client_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(login["claudeAiOauth"]["refreshToken"], "new-refresh");
    // The lifetime in the reply is in seconds and relative; the file holds an absolute time in
    // milliseconds, so 7200 becomes (kNow + 7200) * 1000.
    EXPECT_EQ(login["claudeAiOauth"]["expiresAt"], (kNow + 7200) * 1000);
    EXPECT_EQ(login["claudeAiOauth"]["scopes"], json({"user:inference"}));
    EXPECT_EQ(login["other"], 1);
    // The file holds live tokens, so rewriting it must leave read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(fs::status(claude_home() / ".credentials.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(ClaudeGrokLoginsTest, ClaudeRefreshWithoutLifetimeLastsAnHourAndKeepsTheRefreshToken) {
  FakeHttpServer server;
  make_stores(server.url());
  // An expiry of 0 is long past, so the refresh is due whatever the clock says.
  write_claude_login(0);
  server.enqueue({200, {}, {base::wire_json({{"access_token", "new-access"}})}});
  ASSERT_EQ(run_fresh(*stores_, kClaudeId).value(), "new-access");
  const json login = claude_login();
  // The reply names no expires_in, so 3600000 ms, one hour, is assumed. It names no refresh token
  // either, and the old one has to survive, or the next refresh would have nothing to send.
  EXPECT_EQ(login["claudeAiOauth"]["expiresAt"], kNow * 1000 + 3600000);
  EXPECT_EQ(login["claudeAiOauth"]["refreshToken"], "old-refresh");
}

TEST_F(ClaudeGrokLoginsTest, ClaudeRefusedRefreshSignsTheAccountOut) {
  struct Case {
    int status;
    bool signed_out;
  };
  // 400 and 401 mean that the refresh token itself was refused, so the account is marked signed
  // out. A 500 says nothing about the token, and the account stays usable for another try. The
  // caller gets the same message in all three cases.
  for (const Case c : {Case{401, true}, Case{400, true}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server;
    make_stores(server.url());
    write_claude_login(0);
    server.enqueue({c.status, {}, {"{}"}});
    EXPECT_EQ(run_fresh(*stores_, kClaudeId).error(), kClaudeRefreshIncomplete);
    EXPECT_EQ(stores_->claude.value.front().signed_out, c.signed_out);
    if (!c.signed_out) continue;
    // The mark has to reach the disk too, or the account would look signed in again after a
    // restart.
    const json saved = json::parse(read_file(stores_->data_root / "claude-subscription-accounts.json"));
    EXPECT_EQ(saved[0]["signed_out"], true);
    EXPECT_EQ(saved[0]["directory"], "claude-abc");
    EXPECT_EQ(run_fresh(*stores_, kClaudeId).error(), "Claude 账号需要重新登录");
    // Still one request: once signed out, the account is refused from the stored mark without
    // asking the server again.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ClaudeGrokLoginsTest, ClaudeRefreshFailures) {
  struct Case {
    const char *name;
    std::optional<std::string> login;  // nothing: no file
    std::optional<ScriptedResponse> answer;
    const char *message;
  };
  const std::string due =
      base::stored_json({{"claudeAiOauth", {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", 0}}}});
  // The "no login" case must stay first, because the cases after it write a login file that is
  // still there when the next one runs. The oversized login has 1048577 bytes, one more than 1
  // MiB.
  const std::vector<Case> cases = {
      {"no login", std::nullopt, std::nullopt, "Claude 账号需要重新登录"},
      {"broken login", "{", std::nullopt, kClaudeLoginInvalid},
      {"too large", std::string(1048577, ' '), std::nullopt, kClaudeLoginTooLarge},
      {"no refresh token", base::stored_json({{"claudeAiOauth", {{"accessToken", "a"}, {"expiresAt", 0}}}}),
       std::nullopt, "Claude 账号需要重新登录"},
      {"reply not json", due, ScriptedResponse{200, {}, {"nope"}}, kClaudeRefreshReplyInvalid},
      {"no access token", due, ScriptedResponse{200, {}, {"{}"}}, kClaudeRefreshNoToken},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    make_stores(server.url());
    if (c.login) write_file(claude_home() / ".credentials.json", *c.login);
    if (c.answer) server.enqueue(*c.answer);
    EXPECT_EQ(run_fresh(*stores_, kClaudeId).error(), c.message);
    // Cases without a prepared answer have to fail on the login file alone, before a request is
    // sent.
    EXPECT_EQ(server.requests().size(), c.answer ? 1u : 0u);
  }
  FakeHttpServer server;
  make_stores(server.url());
  EXPECT_EQ(run_fresh(*stores_, "claude-subscription-2").error(), kClaudeAccountMissing);
}

TEST_F(ClaudeGrokLoginsTest, ClaudeSignInAddressInAnOutputLine) {
  struct Case {
    const char *line;
    bool test_run;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"Visit https://claude.ai/oauth/authorize?code=1 now", false, "https://claude.ai/oauth/authorize?code=1"},
      {"Open https://console.anthropic.com/x", false, "https://console.anthropic.com/x"},
      {"Open\thttps://platform.claude.com/x\r", false, "https://platform.claude.com/x"},
      {"Visit http://claude.ai/oauth now", false, std::nullopt},
      {"Visit https://claude.ai.example.com/oauth now", false, std::nullopt},
      {"Visit https://user:pw@claude.ai/oauth now", false, std::nullopt},
      {"Visit http://127.0.0.1:4000/sign-in now", true, "http://127.0.0.1:4000/sign-in"},
      {"Visit http://localhost:4000/sign-in now", true, std::nullopt},
      {"Visit https://claude.ai/oauth now", true, std::nullopt},
      {"no address here", true, std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(claude_url_in_line(c.line, c.test_run), c.url) << c.line;
}

TEST_F(ClaudeGrokLoginsTest, ClaudeToolEnvironmentIsIsolated) {
  // A mixture of what the tool needs, what could make it use another login or endpoint, and a
  // proxy, whose treatment depends on whether this is a test run.
  const std::map<std::string, std::string> base = {{"PATH", "/bin"},
                                                   {"ANTHROPIC_API_KEY", "k"},
                                                   {"CLAUDECODE", "1"},
                                                   {"CLAUDE_CODE_OAUTH_TOKEN", "t"},
                                                   {"HTTPS_PROXY", "http://proxy"},
                                                   {"ANTHROPIC_MODEL", "m"}};
  const ClaudeCommand test = claude_cli_env("/t/claude", "/h/claude-1", base, true);
  EXPECT_EQ(test.argv, std::vector<std::string>{"/t/claude"});
  EXPECT_EQ(test.working_directory, fs::path("/h/claude-1"));
  // The whole map is compared, so a variable that slips through fails the test. Of the six given
  // only PATH is left, and both configuration variables point at the account's own directory,
  // which keeps its login apart from the user's.
  EXPECT_EQ(test.environment, (std::map<std::string, std::string>{{"PATH", "/bin"},
                                                                  {"CLAUDE_CONFIG_DIR", "/h/claude-1"},
                                                                  {"CLAUDE_SECURESTORAGE_CONFIG_DIR", "/h/claude-1"}}));
  // The proxy is dropped only in a test run; a real sign-in may need it to reach the network.
  EXPECT_EQ(claude_cli_env("/t/claude", "/h/claude-1", base, false).environment.count("HTTPS_PROXY"), 1u);
}

TEST_F(ClaudeGrokLoginsTest, ClaudeUsageWindow) {
  const json usage = {{"five_hour", {{"utilization", nullptr}}},
                      {"seven_day", {{"utilization", 30.5}, {"resets_at", "2027-01-15T08:00:00Z"}}}};
  // The names are tried in order. five_hour is present but its utilization is null, so seven_day
  // is used, and 30.5 percent used leaves 100 - 30.5 = 69.5. Asked for five_hour alone, the
  // function finds no window.
  auto window = parse_usage_window(usage, {"five_hour", "seven_day"});
  ASSERT_TRUE(window);
  EXPECT_DOUBLE_EQ(window->remaining, 69.5);
  EXPECT_EQ(window->resets_at_ms, base::rfc3339_to_unix_ms("2027-01-15T08:00:00Z"));
  EXPECT_FALSE(parse_usage_window(usage, {"five_hour"}));
}

TEST_F(ClaudeGrokLoginsTest, GrokKeyIsRefreshedThroughTheToolWithinFiveMinutes) {
  struct Case {
    std::uint64_t ahead_s;
    bool refreshed;
  };
  // The limit is five minutes, 300 seconds, so 299 is refreshed and 301 is not.
  for (const Case c : {Case{299, true}, Case{301, false}}) {
    SCOPED_TRACE(c.ahead_s);
    make_stores(std::nullopt);
    // The marker of the first case is still on disk and would make the second look as if the tool
    // had run. Removing a file that is not there is no error.
    fs::remove(dir("bin") / "ran");
    const std::string old_auth = grok_auth("old-key", "g@example.com", kNow + c.ahead_s);
    write_file(grok_home() / "auth.json", old_auth);
    const std::string new_auth = grok_auth("new-key", "g@example.com", kNow + 3600);
    grok_tool(new_auth);
    Result<std::string> key = run_fresh(*stores_, kGrokId);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(*key, c.refreshed ? "new-key" : "old-key");
    EXPECT_EQ(grok_ran(), c.refreshed);
    // Compared as text, so the new login is kept exactly as the tool wrote it, and an unexpired
    // one is not rewritten.
    EXPECT_EQ(read_file(grok_home() / "auth.json"), c.refreshed ? new_auth : old_auth);
    if (c.refreshed) {
      // A single line shows that the tool ran once, with "models" as its only argument.
      EXPECT_EQ(read_file(dir("bin") / "ran"), "models\n");
    }
  }
}

TEST_F(ClaudeGrokLoginsTest, GrokRefreshFailuresKeepTheLogin) {
  struct Case {
    const char *name;
    std::string refreshed;
    int status;
    const char *message;
  };
  // In each case the tool has written something, but the result is unusable: a non-zero exit
  // despite a good login, a login with a different email, text that is not JSON, and a login
  // without a key.
  const std::vector<Case> cases = {
      {"tool fails", grok_auth("new-key", "g@example.com", kNow + 3600), 3, kGrokRefreshFailed},
      {"other identity", grok_auth("new-key", "h@example.com", kNow + 3600), 0, kGrokRefreshIdentityChanged},
      {"not json", "{", 0, kGrokRefreshLoginInvalid},
      {"no key", base::stored_json({{"xai", {{"email", "g@example.com"}}}}), 0, kGrokRefreshNoUsableLogin},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make_stores(std::nullopt);
    const std::string old_auth = grok_auth("old-key", "g@example.com", kNow + 10);
    write_file(grok_home() / "auth.json", old_auth);
    grok_tool(c.refreshed, c.status);
    EXPECT_EQ(run_fresh(*stores_, kGrokId).error(), c.message);
    // The old login must be there unchanged after each failure, so that a bad run of the tool does
    // not cost the user the account.
    EXPECT_EQ(read_file(grok_home() / "auth.json"), old_auth);
  }
  make_stores(std::nullopt);
  // An expiry that cannot be read is an error of its own; it is treated neither as expired nor as
  // still valid.
  write_file(grok_home() / "auth.json", base::stored_json({{"xai", {{"key", "k"}, {"expires_at", "soon"}}}}));
  EXPECT_EQ(run_fresh(*stores_, kGrokId).error(), kGrokExpiryInvalid);
  EXPECT_EQ(run_fresh(*stores_, "grok-2").error(), kGrokAccountMissing);
}

TEST_F(ClaudeGrokLoginsTest, GrokRefreshToolThatHangsIsKilledAtTheTestLimit) {
  make_stores(std::nullopt);
  const std::string old_auth = grok_auth("old-key", "g@example.com", kNow);
  write_file(grok_home() / "auth.json", old_auth);
  const fs::path script = dir("bin") / "grok";
  // $$ is the shell's process id, and exec lets sleep take over that same process. The noted pid
  // is thus the process that hangs, with no child left over once it is killed.
  write_script(script, "echo $$ > '" + (dir("bin") / "pid").string() + "'\nexec sleep 30\n");
  stores_->grok_command = script;
  ::setenv("TESSARY_CLI_TEST_TIMEOUT_MS", "1000", 1);  // time for the script to note its pid
  Result<std::string> key = run_fresh(*stores_, kGrokId);
  ::unsetenv("TESSARY_CLI_TEST_TIMEOUT_MS");
  EXPECT_EQ(key.error(), kSubscriptionRefreshTimeout);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still be found, so -1 shows that it was also reaped.
  EXPECT_EQ(::kill(std::stoi(read_file(dir("bin") / "pid")), 0), -1);
  EXPECT_EQ(read_file(grok_home() / "auth.json"), old_auth);
}

TEST_F(ClaudeGrokLoginsTest, GrokRefreshTimeLimit) {
  using std::chrono::milliseconds;
  struct Case {
    bool override_set;
    std::optional<std::string> value;
    milliseconds limit;
  };
  // 50 and 30000 are taken as given, while 40 and 30001 are out of range and fall back to the
  // default of 30000 instead of being clamped; that shows in 40 giving 30000. Text that is not
  // wholly a number, empty text and a missing value fall back too. Without the override flag even
  // a good value is ignored.
  const std::vector<Case> cases = {
      {true, "50", milliseconds(50)},
      {true, "30000", milliseconds(30000)},
      {true, "40", milliseconds(30000)},
      {true, "30001", milliseconds(30000)},
      {true, "5x", milliseconds(30000)},
      {true, "", milliseconds(30000)},
      {true, std::nullopt, milliseconds(30000)},
      {false, "50", milliseconds(30000)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(grok_refresh_time_limit(c.override_set, c.value), c.limit) << c.value.value_or("(unset)");
}

TEST_F(ClaudeGrokLoginsTest, GrokSignInAddressInOutput) {
  struct Case {
    const char *text;
    bool test_run;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"Open https://accounts.x.ai/device?code=AB), then enter", false, "https://accounts.x.ai/device?code=AB"},
      {"go: https://auth.x.ai/a\x1b[0m more", false, "https://auth.x.ai/a"},
      {"go: https://x.ai/a;", false, "https://x.ai/a"},
      {"go: https://console.x.ai/a\"]", false, "https://console.x.ai/a"},
      {"go: https://evilx.ai/a", false, std::nullopt},
      {"go: https://example.com/a", false, std::nullopt},
      {"go: http://accounts.x.ai/a", false, std::nullopt},
      {"go: http://127.0.0.1:9/device',", true, "http://127.0.0.1:9/device"},
      {"go: http://192.168.1.2/device", true, std::nullopt},
      {"nothing", true, std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(grok_sign_in_url(c.text, c.test_run), c.url) << c.text;
}

TEST_F(ClaudeGrokLoginsTest, GrokVersionInToolOutput) {
  struct Case {
    const char *output;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"grok 1.4.12 (build 7)", "1.4.12"},
      {"grok 1.4 then 2.0.13\n", "2.0.13"},
      {"grok 1.4\n", std::nullopt},
      {"v1..2 and 3.4.5.6 then 7.8.9", "7.8.9"},
      {"123456789012345678901234567.8.9 1.2.3", "1.2.3"},
  };
  for (const Case &c : cases) EXPECT_EQ(grok_version_in_output(c.output), c.version) << c.output;
}

TEST_F(ClaudeGrokLoginsTest, GrokHeadersCarryTheToolVersion) {
  make_stores(std::nullopt);
  const fs::path script = dir("bin") / "grok";
  // Answers only when called with "version" and exits with 9 otherwise. The output puts the
  // incomplete 1.4 before the full version, so taking the first number would give wrong headers.
  write_script(script, "[ \"$1\" = version ] || exit 9\necho 'grok-shell 1.4 (build 2.0.13)'\n");
  stores_->grok_command = script;
  auto headers = provider_auth_headers(*stores_, kGrokId);
  ASSERT_TRUE(headers.ok()) << headers.error();
  std::vector<std::string> lines;
  for (const auto &h : *headers) lines.push_back(h.name + "=" + h.value);
  // Names, values and order are all compared. The version found appears twice, in its own header
  // and in the user agent.
  EXPECT_EQ(lines, (std::vector<std::string>{"x-grok-client-version=2.0.13", "x-xai-token-auth=xai-grok-cli",
                                             "x-grok-client-identifier=grok-shell", "x-grok-client-mode=headless",
                                             "user-agent=grok-shell/2.0.13 (macos; aarch64)"}));
  // With the tool gone the headers fail, although a version was read a moment ago: an earlier
  // answer does not hide a missing tool.
  stores_->grok_command = dir("bin") / "missing";
  EXPECT_EQ(grok_headers(*stores_).error(), kGrokBuildNotInstalled);
}

TEST_F(ClaudeGrokLoginsTest, GrokToolOnThePathOnlyInsideAGrokDirectory) {
  make_stores(std::nullopt);
  // A configured command would settle the matter, so it is cleared to make the search go through
  // PATH.
  stores_->grok_command.reset();
  write_script(dir("plain") / "grok", "exit 0\n");
  write_script(dir("inst/.grok/bin") / "grok", "exit 0\n");
  fs::create_directories(dir("linked"));
  // The link's own directory is not a Grok one, only its target lies under .grok, so the search
  // has to follow the link to accept it.
  fs::create_symlink(dir("inst/.grok/bin") / "grok", dir("linked") / "grok");
  const char *old_path = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir("plain").string() + ":" + dir("linked").string()).c_str(), 1);
  const auto found = find_grok_cli(*stores_);
  ::setenv("PATH", dir("plain").string().c_str(), 1);
  const auto none = find_grok_cli(*stores_);
  ::setenv("PATH", saved.c_str(), 1);
  // The plain directory comes first on PATH and is passed over. The result is the link as found on
  // PATH, not the file it points to.
  EXPECT_EQ(found, dir("linked") / "grok");
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(ClaudeGrokLoginsTest, LoadedStoresUseClaudeAndGrokAccounts) {
  // Goes through the real loading function and installs no steps by hand, so the two lookups
  // succeed only if loading has connected the Claude and Grok logins itself.
  auto loaded = load_subscription_stores(dir("loaded"), true, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  SubscriptionStores &stores = **loaded;
  stores.claude.value.push_back({kClaudeId, "Claude-1", "a@example.com", "claude-abc", false});
  write_file(stores.claude_homes / "claude-abc" / ".credentials.json",
             base::stored_json({{"claudeAiOauth",
                                 {{"accessToken", "live"}, {"refreshToken", "r"}, {"expiresAt", 4102444800000ULL}}}}));
  // The expiry is the start of the year 2100, in milliseconds here and in seconds for Grok. The
  // clock is not fixed in these stores, so the date has to lie far enough ahead for the tokens to
  // be used without a refresh.
  EXPECT_EQ(run_fresh(stores, kClaudeId).value(), "live");
  stores.grok.value.push_back({kGrokId, "Grok-1", "g@example.com"});
  write_file(dir("loaded") / "grok-accounts" / kGrokId / "auth.json",
             grok_auth("live-key", "g@example.com", 4102444800ULL));
  EXPECT_EQ(run_fresh(stores, kGrokId).value(), "live-key");
}

}  // namespace
}  // namespace tessary::accounts
