/*
 * Checks how the account stores under one data directory are loaded together with the command-line
 * flags, and how the service clients are set up. The fixture gives each test its own root_; load()
 * runs the loader on it, and expect_refused() also compares snapshots of the directory taken
 * before and after. The table from store_files() drives the tests that treat the stores alike, so
 * a new store or key is mostly a matter of a new row there.
 */
#include "accounts/subscription_stores.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "accounts/accounts_messages.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

// Every file of the directory with its bytes.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  // Keys are paths relative to root, so an added, removed or changed file makes two snapshots
  // differ. An added empty directory doesn't show. A link to a regular file counts as a file and
  // is read through the link.
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  return files;
}

// Each key here is required by the loader: the missing-key test drops them one at a time and
// expects a refusal each time. An optional key added to this record would make that test fail.
const json kAccount = {{"id", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                       {"label", "ChatGPT-1"},
                       {"subject", "sub-1"},
                       {"email", "a@example.com"},
                       {"clientId", "client"},
                       {"access", "at"},
                       {"refresh", "rt"},
                       {"idToken", "it"},
                       {"scopes", {"openid", "email"}},
                       {"expires", 1700000000},
                       {"earliestRefreshAt", 0},
                       {"needsLogin", false},
                       {"chatgptAccountId", "acct-9"}};
// The error is deliberately not ASCII, so loading it also checks that UTF-8 text comes through
// unchanged.
const json kLoginFailure = {{"id", "flow-1"}, {"error", "登录失败"}, {"at", 1700000001}};

// One store file with a valid record, the message its damage gives, and how to wrap a
// record into the file.
struct StoreFile {
  const char *path;
  // Must be an object with at least one key, because the repeated-key case takes the first one.
  json record;
  const char *damaged;
  std::function<json(const json &)> file_of;
};

// Two rows share subscription-accounts.json, one to check the account record and one the login
// failure. Their order matters where all rows are written to one directory: the failure row comes
// later, so its file is the one that gets loaded.
std::vector<StoreFile> store_files() {
  // json::array is spelled out because plain braces around a single json value may copy it instead
  // of wrapping it.
  auto list = [](const json &record) { return json::array({record}); };
  return {
      {"subscription-accounts.json", kAccount, "订阅账号文件损坏，原文件已保留",
       [](const json &record) {
         return json{{"hostId", "urn:uuid:00000000-0000-4000-8000-000000000000"}, {"accounts", json::array({record})}};
       }},
      {"subscription-accounts.json", kLoginFailure, "订阅账号文件损坏，原文件已保留",
       [](const json &record) {
         return json{{"hostId", "urn:uuid:00000000-0000-4000-8000-000000000000"},
                     {"accounts", json::array()},
                     {"lastLoginFailure", record}};
       }},
      {"grok-accounts/accounts.json",
       {{"id", "grok-0123456789abcdef0123456789abcdef0123"}, {"label", "Grok-1"}, {"email", "g@example.com"}},
       "Grok 账号文件损坏，原文件已保留",
       list},
      {"copilot-accounts.json",
       {{"id", "copilot-1"},
        {"label", "Copilot-x"},
        {"subject", "42"},
        {"login", "x"},
        {"github", "gho"},
        {"access", "tid"},
        {"expires", 1700000000},
        {"api", "https://api.example"},
        {"needs_login", false}},
       "Copilot 账号文件损坏，原文件已保留",
       list},
      {"claude-subscription-accounts.json",
       {{"id", "claude-subscription-1"},
        {"label", "Claude-1"},
        {"email", "c@example.com"},
        {"directory", "claude-abc-1"},
        {"signed_out", false}},
       "Claude 账号文件损坏，原文件已保留",
       list},
      {"cursor-accounts.json",
       {{"id", "cursor-x"},
        {"label", "Cursor-1"},
        {"email", "u@example.com"},
        {"token", "t"},
        {"expires", 1700000000000},
        {"signed_out", false}},
       "Cursor 账号文件损坏，原文件已保留",
       list},
      {"official-chatgpt-accounts.json",
       {{"id", "official-chatgpt-f1"}, {"auth", {{"tokens", {{"access_token", "a"}}}}}},
       kOfficialAccountsUnreadable,
       list},
  };
}

class SubscriptionStoresLoad : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    // The base class goes first, since dir() needs the temporary home it prepares.
    TempHome::SetUp();
    root_ = dir("data");
  }
  Result<std::unique_ptr<SubscriptionStores>> load(bool isolated = false, std::vector<std::string> args = {}) {
    // The arguments have the shape of argv, with the program name in front, so tests list only the
    // flags.
    args.insert(args.begin(), "tessary");
    return load_subscription_stores(root_, isolated, args);
  }
  // Loads and expects `error`, with every file left byte-identical.
  void expect_refused(const std::string &error, bool isolated = false, std::vector<std::string> args = {}) {
    // Taken before the load, so anything the loader writes, repairs or removes on its way to the
    // refusal shows up as a difference.
    const auto before = snapshot(root_);
    auto loaded = load(isolated, std::move(args));
    // A failed ASSERT leaves only this helper, so a calling loop still goes on to its next case.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), error);
    EXPECT_EQ(snapshot(root_), before);
  }
  fs::path root_;
};

TEST_F(SubscriptionStoresLoad, WithoutFilesEveryStoreIsEmptyAndNothingIsWritten) {
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The first star opens the Result and the second the unique_ptr. The reference stays valid only
  // as long as loaded isn't assigned again.
  const SubscriptionStores &s = **loaded;
  // The pattern is a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(
      RE2::FullMatch(s.vault.host_id, "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << s.vault.host_id;
  EXPECT_TRUE(s.vault.accounts.empty());
  EXPECT_FALSE(s.vault.last_login_failure);
  EXPECT_TRUE(s.grok.value.empty() && s.copilot.value.empty() && s.claude.value.empty() && s.cursor.value.empty());
  EXPECT_TRUE(s.official.value.entries.empty());
  EXPECT_TRUE(s.policies.value.empty());
  EXPECT_FALSE(s.test_run);
  EXPECT_EQ(s.claude_homes, root_ / "claude-subscription-homes");
  EXPECT_TRUE(fs::is_empty(root_));
  // The host id of an absent vault is made in memory and not saved, so a second load comes up with
  // a different one.
  EXPECT_NE(load().value()->vault.host_id, s.vault.host_id);
}

TEST_F(SubscriptionStoresLoad, EveryStoreLoadsItsRecordsAsObjectsOrArraysWithUnknownKeysIgnored) {
  for (const auto &store : store_files()) {
    json record = store.record;
    // One extra key per record shows that unknown keys are tolerated, while missing or repeated
    // ones are not.
    record["somethingNew"] = "ignored";
    write_file(root_ / store.path, store.file_of(record).dump(2));
  }
  write_file(root_ / "subscription-routing.json", R"({"claude": {"strategy": "balanced"}})");
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const SubscriptionStores &s = **loaded;
  EXPECT_TRUE(s.vault.accounts.empty());  // the second vault file replaced the first
  ASSERT_TRUE(s.vault.last_login_failure);
  EXPECT_EQ(s.vault.last_login_failure->error, "登录失败");
  ASSERT_EQ(s.copilot.value.size(), 1u);
  EXPECT_EQ(s.copilot.value[0].expires, 1700000000u);
  ASSERT_EQ(s.cursor.value.size(), 1u);
  // This value is a thousand times the size of the Copilot one above and is kept as it stands,
  // with no conversion of units.
  EXPECT_EQ(s.cursor.value[0].expires, 1700000000000u);
  ASSERT_EQ(s.official.value.entries.size(), 1u);
  // The auth member is kept as free JSON, so nested values can still be reached.
  EXPECT_EQ(s.official.value.entries[0].auth["tokens"]["access_token"], "a");
  // The store also carries the exact text of its file, not a rendering of the parsed entries.
  EXPECT_EQ(s.official.value.file_text, read_file(root_ / "official-chatgpt-accounts.json"));
  ASSERT_EQ(s.policies.value.count("claude"), 1u);
  const auto &policy = s.policies.value.at("claude");
  EXPECT_EQ(policy.strategy, "balanced");
  // Members left out of a policy become empty, so a file may name just the strategy.
  EXPECT_TRUE(policy.fixed_account_id.empty() && policy.excluded_account_ids.empty() && policy.account_order.empty());

  // The generic array form, values in key order.
  write_file(root_ / "cursor-accounts.json", R"([["cursor-x", "Cursor-1", "u@example.com", "t", 5, true]])");
  loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The six values are taken as id, label, email, token, expires and signed_out, so 5 lands in
  // expires and true in signed_out.
  EXPECT_TRUE((*loaded)->cursor.value[0].signed_out);
  EXPECT_EQ((*loaded)->cursor.value[0].expires, 5u);
}

// Goes through every key of every row, so one failing key is named by the trace and the others
// still run. The same message is expected for each kind of damage, since the file as a whole is
// refused rather than the single record.
TEST_F(SubscriptionStoresLoad, StoreMissingAnyKeyRepeatingOneOrOfTheWrongTypeIsRefusedAndKept) {
  for (const auto &store : store_files()) {
    for (const auto &[key, value] : store.record.items()) {
      SCOPED_TRACE(std::string(store.path) + " " + key);
      // Starts from an empty directory, as a damaged file left by the row before would be loaded
      // too and could give its own error.
      fs::remove_all(root_);
      fs::create_directories(root_);
      json missing = store.record;
      missing.erase(key);
      write_file(root_ / store.path, store.file_of(missing).dump(2));
      expect_refused(store.damaged);

      json wrong = store.record;
      // Strings become the number 7 and everything else becomes the text "7". So an expires
      // written as text is refused even though it reads as a number.
      wrong[key] = value.is_string() ? json(7) : json("7");
      write_file(root_ / store.path, store.file_of(wrong).dump(2));
      expect_refused(store.damaged);
    }
    SCOPED_TRACE(store.path);
    // A key named twice (the parsed value alone would hide it).
    std::string text = store.file_of(store.record).dump();
    // The json object keeps its keys sorted, so this is the alphabetically first one. For the Grok
    // row it is email, and the record then starts with the same email member twice. Both carry the
    // same value, so the refusal comes from the repetition and not from a conflict.
    const std::string first = "\"" + store.record.begin().key() + "\":";
    const auto at = text.find(first);
    ASSERT_NE(at, std::string::npos);
    text.insert(at, first + store.record.begin().value().dump() + ",");
    write_file(root_ / store.path, text);
    expect_refused(store.damaged);
    // Not an array (or object) of records at all, or not JSON.
    write_file(root_ / store.path, "{\"a\":");
    expect_refused(store.damaged);
  }
}

TEST_F(SubscriptionStoresLoad, VaultWithoutHostIdOrAccountsIsRefusedWithoutLastFailureLoads) {
  // This vault has no lastLoginFailure, which shows that the member is optional while the two
  // removed below are not.
  const json vault = {{"hostId", "urn:uuid:00000000-0000-4000-8000-000000000000"}, {"accounts", {kAccount}}};
  write_file(root_ / "subscription-accounts.json", vault.dump(2));
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)->vault.host_id, "urn:uuid:00000000-0000-4000-8000-000000000000");
  ASSERT_EQ((*loaded)->vault.accounts.size(), 1u);
  EXPECT_EQ((*loaded)->vault.accounts[0].scopes, (std::vector<std::string>{"openid", "email"}));
  for (const char *key : {"hostId", "accounts"}) {
    json damaged = vault;
    damaged.erase(key);
    write_file(root_ / "subscription-accounts.json", damaged.dump(2));
    expect_refused("订阅账号文件损坏，原文件已保留");
  }
}

TEST_F(SubscriptionStoresLoad, GrokIdsAndClaudeDirectoriesAreChecked) {
  // A valid id is "grok-" and exactly 36 hex digits in either case. The bad rows have 35 digits,
  // 37 digits, another prefix, and a g among the digits.
  const struct {
    const char *id;
    bool ok;
  } grok_ids[] = {
      {"grok-0123456789ABCDEF0123456789abcdef0123", true},   {"grok-0123456789abcdef0123456789abcdef012", false},
      {"grok-0123456789abcdef0123456789abcdef01234", false}, {"grox-0123456789abcdef0123456789abcdef0123", false},
      {"grok-0123456789abcdef0123456789abcdef012g", false},
  };
  for (const auto &c : grok_ids) {
    SCOPED_TRACE(c.id);
    // The record is complete and has the right types, so a bad id is reported with its own message
    // instead of the one for a damaged file.
    write_file(root_ / "grok-accounts/accounts.json",
               json::array({{{"id", c.id}, {"label", "g"}, {"email", "e"}}}).dump());
    if (c.ok)
      EXPECT_TRUE(load().ok());
    else
      expect_refused(kGrokAccountIdInvalid);
  }
  // The last id written was a bad one. If the file stayed, its error could be reported in place of
  // the Claude one.
  fs::remove_all(root_ / "grok-accounts");
  // Each name breaks the rule in its own way: an underscore, a wrong prefix, a path that climbs
  // out of the directory, and a letter outside ASCII.
  for (const char *directory : {"claude-ab_c", "other-abc", "claude-../x", "claude-é"}) {
    SCOPED_TRACE(directory);
    write_file(
        root_ / "claude-subscription-accounts.json",
        json::array({{{"id", "c"}, {"label", "l"}, {"email", "e"}, {"directory", directory}, {"signed_out", false}}})
            .dump());
    expect_refused(kClaudeAccountDirInvalid);
  }
}

TEST_F(SubscriptionStoresLoad, RoutingPolicyOfTheWrongShapeIsRefused) {
  // In order: a policy that isn't an object, a strategy that isn't text, a number in the account
  // order, an array at the top, and a key given twice.
  for (const char *text :
       {R"({"claude": "balanced"})", R"({"claude": {"strategy": 1}})", R"({"claude": {"accountOrder": ["a", 2]}})",
        R"(["claude"])", R"({"claude": {"strategy": "fixed", "strategy": "exhaust"}})"}) {
    SCOPED_TRACE(text);
    write_file(root_ / "subscription-routing.json", text);
    expect_refused("账号策略文件损坏，原文件已保留");
  }
}

TEST_F(SubscriptionStoresLoad, StoreReachedThroughALinkIsRefused) {
  // The target lies outside root_ and holds an empty list, so the refusal is about the link and
  // not the content. The load isn't isolated here, so the rule holds in normal runs as well.
  write_file(dir("elsewhere") / "c.json", "[]");
  fs::create_symlink(home() / "elsewhere/c.json", root_ / "cursor-accounts.json");
  expect_refused("隔离目录内不允许符号链接");
}

TEST_F(SubscriptionStoresLoad, TestEndpointAcceptanceMatrix) {
  const char *refused = kSubscriptionTestEndpointLoopbackOnly;
  const struct {
    const char *value;
    bool isolated, rpc;
    const char *endpoint;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:4100/", true, true, "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100", true, true, "http://127.0.0.1:4100"},
      {"http://127.0.0.1/", true, true, "http://127.0.0.1"},
      // The endpoint is the address as parsed, never the text as typed.
      {"HTTP://127.0.0.1:4100/", true, true, "http://127.0.0.1:4100"},
      {"http://127.1:04100/", true, true, "http://127.0.0.1:4100"},
      {"http://127.0.0.1:4100/a/../", true, true, "http://127.0.0.1:4100"},
      {"http://127.0.0.1:80/", true, true, "http://127.0.0.1"},
      {"http://127.0.0.1:4100/", false, true, nullptr},
      {"http://127.0.0.1:4100/", true, false, nullptr},
      {"http://127.0.0.1:4100/", false, false, nullptr},
      {"http://localhost:4100/", true, true, nullptr},
      {"http://[::1]:4100/", true, true, nullptr},
      {"http://127.0.0.2:4100/", true, true, nullptr},
      {"https://127.0.0.1:4100/", true, true, nullptr},
      {"http://user@127.0.0.1:4100/", true, true, nullptr},
      {"http://user:pw@127.0.0.1:4100/", true, true, nullptr},
      {"http://127.0.0.1:4100/v1", true, true, nullptr},
      {"http://127.0.0.1:4100//", true, true, nullptr},
      {"http://127.0.0.1:4100/?a=1", true, true, nullptr},
      {"http://127.0.0.1:4100/#top", true, true, nullptr},
      {"127.0.0.1:4100", true, true, nullptr},
      {"", true, true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.isolated ? " isolated" : "") + (c.rpc ? " rpc" : ""));
    // The flag and its value are two separate arguments. An empty value is still passed, which is
    // not the same as leaving it out.
    std::vector<std::string> args = {"--subscription-test-endpoint", c.value};
    if (c.rpc) args.push_back("--rpc");
    if (!c.endpoint) {
      expect_refused(refused, c.isolated, args);
      continue;
    }
    auto loaded = load(c.isolated, args);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const SubscriptionStores &s = **loaded;
    const std::string e = c.endpoint;
    EXPECT_TRUE(s.test_run);
    EXPECT_EQ(s.endpoints.openai_issuer, e);
    EXPECT_EQ(s.endpoints.openai_api, e + "/v1");
    EXPECT_EQ(s.endpoints.chatgpt_usage, e + "/backend-api/wham/usage");
    EXPECT_EQ(s.endpoints.chatgpt_backend, e + "/backend-api");
    EXPECT_EQ(s.endpoints.grok_chat, e + "/grok/v1");
    EXPECT_EQ(s.endpoints.github_api, e);
    EXPECT_EQ(s.endpoints.github_web, e);
    EXPECT_EQ(s.endpoints.copilot_api, e + "/v1");
    EXPECT_EQ(s.endpoints.cursor_api, e);
    EXPECT_EQ(s.endpoints.anthropic_api, e + "/v1");
    EXPECT_EQ(s.endpoints.claude_token, e + "/claude/oauth/token");
    // A proxy from the environment would otherwise carry the test traffic away from the loopback
    // server.
    for (const ServiceClient *client : {&s.clients.openai, &s.clients.github, &s.clients.cursor, &s.clients.claude})
      EXPECT_FALSE(client->options().use_proxy);
  }
  // The flag without a value.
  expect_refused(refused, true, {"--rpc", "--subscription-test-endpoint"});
  // Without the flag nothing is a test run, and the vendors' own services are used.
  auto normal = load(true, {"--rpc"});
  ASSERT_TRUE(normal.ok());
  // Being isolated and having --rpc is not enough; only the endpoint flag makes a test run.
  EXPECT_FALSE((*normal)->test_run);
  EXPECT_TRUE((*normal)->endpoints.openai_api.starts_with("https://"));
  EXPECT_TRUE((*normal)->endpoints.openai_api.ends_with("/v1"));
  EXPECT_TRUE((*normal)->endpoints.anthropic_api.ends_with("/v1"));
  EXPECT_TRUE((*normal)->clients.openai.options().use_proxy);
}

TEST_F(SubscriptionStoresLoad, TestToolsOnlyInTestRuns) {
  const std::vector<std::string> test_run = {"--rpc", "--subscription-test-endpoint", "http://127.0.0.1:9/"};
  // Puts extra flags behind a valid test run. A flag passed alone therefore ends up last, with no
  // value after it.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = test_run;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const char *refused = kGrokTestCommandIsolatedOnly;
  // The three refusals are a relative path in a test run, an absolute path without the test
  // endpoint, and the flag without a value.
  expect_refused(refused, true, with({"--subscription-test-grok-cli", "bin/grok"}));
  expect_refused(refused, true, {"--rpc", "--subscription-test-grok-cli", "/bin/grok"});
  expect_refused(refused, true, with({"--subscription-test-grok-cli"}));

  auto loaded =
      load(true, with({"--subscription-test-grok-cli", "/opt/grok", "--claude-subscription-test-cli", "/opt/claude"}));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)->grok_command, fs::path("/opt/grok"));
  EXPECT_EQ((*loaded)->claude_command, "/opt/claude");

  // Outside a test run the Claude flag is ignored and loading succeeds, whereas the Grok flag
  // above makes loading fail.
  loaded = load(true, {"--rpc", "--claude-subscription-test-cli", "/opt/claude"});
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE((*loaded)->claude_command);
}

TEST_F(SubscriptionStoresLoad, CodexHomeOfTheOfficialLogin) {
  // An isolated run keeps the Codex home inside its own data directory.
  EXPECT_EQ(load(true).value()->codex_home, root_ / "codex");
  ::setenv("CODEX_HOME", "/somewhere/codex", 1);
  EXPECT_EQ(load(false).value()->codex_home, fs::path("/somewhere/codex"));
  ::setenv("CODEX_HOME", "  ", 1);
  // A value of blanks only counts as not set, so the default below the home directory is used, the
  // same as after unsetenv.
  EXPECT_EQ(load(false).value()->codex_home, home() / ".codex");
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(load(false).value()->codex_home, home() / ".codex");
}

// The clients use the environment's proxy, except in test runs.
TEST_F(SubscriptionStoresLoad, ServiceClientsUseTheEnvironmentProxyOutsideTestRuns) {
  tessary::testing::FakeHttpServer upstream, proxy;
  upstream.enqueue({200, {}, {"direct"}});
  proxy.enqueue({200, {}, {"proxied"}});
  // These could exempt the loopback address from the proxy or name a different one, so the result
  // would depend on the machine running the test.
  for (const char *name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  net::HttpRequest request;
  request.url = upstream.url("/ping");

  // The argument says whether this is a test run: false takes the proxy from the environment, true
  // goes straight to the server. http_proxy has to be set before both requests and is cleared
  // before the first ASSERT, so a failure can't leave it behind for later tests.
  auto via_proxy = make_service_clients(false).openai.fetch(request);
  auto direct = make_service_clients(true).openai.fetch(request);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(via_proxy.ok()) << via_proxy.error();
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(via_proxy->body, "proxied");
  EXPECT_EQ(direct->body, "direct");
  // Exactly one request shows that the test-run client didn't go through the proxy.
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is sent the full URL in the request line, where a server gets only the path. That
  // tells a truly proxied request from a direct one.
  EXPECT_EQ(proxy.requests()[0].target, request.url);
}

// The limits cover the whole request, not just connecting. Cursor alone has 30 seconds, so the
// families can't be given one shared value.
TEST(ServiceClients, EachFamilyHasItsWholeRequestTimeLimit) {
  const auto clients = make_service_clients(false);
  EXPECT_EQ(clients.openai.options().total_timeout, std::chrono::seconds(25));
  EXPECT_EQ(clients.github.options().total_timeout, std::chrono::seconds(25));
  EXPECT_EQ(clients.cursor.options().total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(clients.claude.options().total_timeout, std::chrono::seconds(25));
}

}  // namespace
}  // namespace tessary::accounts
