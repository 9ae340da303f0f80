// Grok sign-ins with the tool replaced by a small script.
#include "accounts/grok_sign_in.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_text.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

// Five characters of prefix and 36 hexadecimal digits make 41, the length the first test expects
// of a generated id.
constexpr const char *kOldId = "grok-0123456789abcdef0123456789abcdef0123";

// Each start runs its own io_context on the test thread until no work is left. The flow has
// therefore ended when start() returns, and tests can check it without waiting.
class GrokSignInTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->data_root = dir("data");
    stores_->now_seconds = [] { return std::uint64_t{1800000000}; };
  }
  // Replaces the tool with a shell script that runs the given lines. Any arguments other than
  // "login --device-auth" make it exit with 7 before it prints an address.
  void tool(const std::string &login) {
    const fs::path script = dir("bin") / "grok";
    write_file(script, "#!/bin/sh\n[ \"$1 $2\" = 'login --device-auth' ] || exit 7\n" + login);
    ::chmod(script.c_str(), 0755);
    stores_->grok_command = script;
  }
  // A shell line that writes a login file into the home given to the tool. The key carries the
  // e-mail, so a test can tell whose login was kept. The JSON stands in single quotes, so the
  // e-mail must not contain one.
  static std::string auth(const std::string &email) {
    return "printf '%s' '" + base::wire_json({{"xai", {{"key", "k-" + email}, {"email", email}}}}) +
           "' > \"$GROK_HOME/auth.json\"\n";
  }
  // A start through the sign-in entry point (its 20-second address wait).
  Status start(const std::string &account_id, std::function<void()> after_start = {}) {
    asio::io_context io(1);
    SignInContext context{*stores_, flows_, io.get_executor(), {}, {}};
    std::optional<Status> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A repeated sign-in passes no kind, so the account id alone has to lead to Grok.
          out = co_await begin_subscription_sign_in(context, account_id.empty() ? "grok" : "", account_id);
          // Runs once the address is known but before io.run() has returned, which lets a test
          // look at the flow or cancel it midway.
          if (after_start) after_start();
        },
        asio::detached);
    io.run();
    return std::move(*out);
  }
  // Calls the Grok start directly so that a test can choose the address wait and need not sit
  // through the usual 20 seconds.
  Status start_with_wait(std::chrono::milliseconds address_wait) {
    asio::io_context io(1);
    SignInContext context{*stores_, flows_, io.get_executor(), {}, {}};
    std::optional<Status> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await start_grok_sign_in(context, "", address_wait); },
        asio::detached);
    io.run();
    return std::move(*out);
  }
  // Returns a copy taken under the lock, and throws if no Grok flow was ever recorded.
  SignInFlow flow() {
    std::lock_guard lock(flows_.mutex);
    return flows_.by_kind.at("grok");
  }
  // Lists directories only, which leaves out accounts.json in the same folder. Iterating throws if
  // grok-accounts does not exist yet.
  std::vector<std::string> homes() const {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(stores_->data_root / "grok-accounts"))
      if (entry.is_directory()) out.push_back(entry.path().filename().string());
    return out;
  }
  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
};

TEST_F(GrokSignInTest, AddressTrimmedFromOutputThenRegistrationSaved) {
  // The address is followed by ")," in the output; both characters must be cut off, leaving
  // "code=AB" at the end.
  tool("echo 'Open http://127.0.0.1:9/device?code=AB), then enter the code'\n" + auth("g@example.com"));
  std::string url_at_start;
  ASSERT_TRUE(start("", [&] { url_at_start = flow().authorization.value("url", ""); }).ok());
  EXPECT_EQ(url_at_start, "http://127.0.0.1:9/device?code=AB");
  EXPECT_EQ(flow().status, "complete") << flow().error;
  ASSERT_EQ(stores_->grok.value.size(), 1u);
  const grok_accounts::Registration &r = stores_->grok.value.front();
  EXPECT_EQ(flow().account_id, r.id);
  EXPECT_EQ(r.label, "Grok-1");
  EXPECT_EQ(r.email, "g@example.com");
  // One directory named after the new id shows that no temporary home was left behind.
  EXPECT_EQ(homes(), std::vector<std::string>{r.id});
  EXPECT_EQ(r.id.size(), 41u);
  const json saved = json::parse(read_file(stores_->data_root / "grok-accounts/accounts.json"));
  EXPECT_EQ(saved[0]["id"], r.id);

  json view = grok_accounts_view(*stores_, flows_);
  EXPECT_EQ(view["installed"], true);
  EXPECT_EQ(view["accounts"][0], json({{"id", r.id},
                                       {"label", "Grok-1"},
                                       {"email", "g@example.com"},
                                       {"platform", "grok"},
                                       {"status", "connected"}}));
  EXPECT_EQ(view["flow"]["status"], "complete");
  // The status depends on the login file: with it gone the account is signed out, although its
  // registration remains.
  fs::remove(stores_->data_root / "grok-accounts" / r.id / "auth.json");
  EXPECT_EQ(grok_accounts_view(*stores_, flows_)["accounts"][0]["status"], "signed-out");
}

TEST_F(GrokSignInTest, ResignReplacesTheLoginOfTheSameIdentityOnly) {
  stores_->grok.value.push_back({kOldId, "Mine", "g@example.com"});
  write_file(stores_->data_root / "grok-accounts" / kOldId / "auth.json", "old");
  tool("echo 'Open http://127.0.0.1:9/d'\n" + auth("h@example.com"));
  // The start succeeds because the identity is known only after the tool has written its login;
  // the mismatch is then reported through the flow.
  ASSERT_TRUE(start(kOldId).ok());
  EXPECT_EQ(flow().error, kSignedInAccountDiffers);
  EXPECT_EQ(read_file(stores_->data_root / "grok-accounts" / kOldId / "auth.json"), "old");
  EXPECT_EQ(homes(), std::vector<std::string>{kOldId});

  tool("echo 'Open http://127.0.0.1:9/d'\n" + auth("g@example.com"));
  ASSERT_TRUE(start(kOldId).ok());
  EXPECT_EQ(flow().status, "complete") << flow().error;
  EXPECT_EQ(flow().account_id, kOldId);
  EXPECT_EQ(json::parse(read_file(stores_->data_root / "grok-accounts" / kOldId / "auth.json"))["xai"]["key"],
            "k-g@example.com");
  EXPECT_EQ(homes(), std::vector<std::string>{kOldId});
  EXPECT_EQ(stores_->grok.value.size(), 1u);
}

TEST_F(GrokSignInTest, CancelKillsTheTool) {
  // exec makes sleep take over the shell's process, so the number saved from $$ is the process
  // that must be killed.
  tool("echo $$ > '" + (dir("bin") / "pid").string() + "'\necho 'Open http://127.0.0.1:9/d'\nexec sleep 30\n");
  ASSERT_TRUE(start("", [&] { cancel_grok_flow(flows_); }).ok());
  EXPECT_EQ(flow().status, "cancelled");
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that had not
  // been reaped would still be found, so -1 also shows that it was waited for.
  EXPECT_EQ(::kill(std::stoi(read_file(dir("bin") / "pid")), 0), -1);
  EXPECT_TRUE(homes().empty());
}

TEST_F(GrokSignInTest, AddressOnAnotherHostIsIgnored) {
  // The tool stays alive after printing the foreign address, so it is the 300 ms wait that ends
  // this start.
  tool("echo 'Open http://example.com/device'\nexec sleep 30\n");
  EXPECT_EQ(start_with_wait(std::chrono::milliseconds(300)).error(), kGrokBuildNoAuthorizationUrl);
  EXPECT_EQ(flow().status, "cancelled");
  EXPECT_TRUE(homes().empty());
}

TEST_F(GrokSignInTest, Failures) {
  tool("exit 0\n");
  EXPECT_EQ(start_with_wait(std::chrono::seconds(20)).error(), kGrokBuildNoAuthorizationUrl);
  // Once an address has been printed the start succeeds, so the exit code 2 shows up in the flow's
  // error and not in the returned status.
  tool("echo 'Open http://127.0.0.1:9/d'\nexit 2\n");
  ASSERT_TRUE(start("").ok());
  EXPECT_EQ(flow().error, kGrokSignInIncomplete);
  // This login has a key but no e-mail, so it cannot be matched to an identity.
  tool("echo 'Open http://127.0.0.1:9/d'\nprintf '{\"a\":{\"key\":\"k\"}}' > \"$GROK_HOME/auth.json\"\n");
  ASSERT_TRUE(start("").ok());
  EXPECT_EQ(flow().error, kGrokSignInNoIdentity);
  EXPECT_TRUE(homes().empty());
  EXPECT_EQ(start("grok-none").error(), kGrokAccountMissing);
  stores_->grok_command = dir("bin") / "missing";
  EXPECT_EQ(start("").error(), kGrokBuildNeededToAdd);
}

}  // namespace
}  // namespace tessary::accounts
