// Claude sign-ins with the tool replaced by a small script: the sign-in address from its
// output or its browser file, the account saved from the finished login, and the tool
// killed when the flow is cancelled.
#include "accounts/claude_sign_in.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// Each test writes a shell script that plays the tool, runs one sign-in to its end through
// start(), then checks the flow, the account store and the directories left on disk. start()
// drives its own event loop, while flows_ and stores_ live as long as the test, so several
// sign-ins in a row see the same accounts. A sign-in begins with the address, and the script's
// exit, its login file and its status answer then decide how the flow ends.
class ClaudeSignInTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->data_root = dir("data");
    stores_->claude_homes = stores_->data_root / "claude-subscription-homes";
    stores_->now_seconds = [] { return std::uint64_t{1800000000}; };
  }
  // The tool: `login` is the body of "auth login", `status` what "auth status --json" prints.
  void tool(const std::string &login, const std::string &status) {
    // The status text is pasted between single quotes in the shell script, so it must not contain
    // one. Any call other than the status query or exactly `auth login --claudeai` exits with 7,
    // which makes a changed command line fail the tests.
    const fs::path script = dir("bin") / "claude";
    write_file(script, "#!/bin/sh\nif [ \"$2\" = status ]; then echo '" + status + "'; exit 0; fi\n" +
                           "[ \"$1 $2 $3\" = 'auth login --claudeai' ] || exit 7\n" + login);
    ::chmod(script.c_str(), 0755);
    stores_->claude_command = script.string();
  }
  // Shell line that leaves a complete login in the directory the sign-in passes as
  // CLAUDE_CONFIG_DIR. It ends in a newline so that it can be joined to other script lines.
  static std::string credentials() {
    return "printf '%s' '" +
           base::wire_json({{"claudeAiOauth", {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", 1}}}}) +
           "' > \"$CLAUDE_CONFIG_DIR/.credentials.json\"\n";
  }
  // Starts a sign-in; `after_start` runs on the executor once the start has answered.
  Status start(const std::string &account_id, std::chrono::milliseconds address_wait,
               std::function<void()> after_start = {}) {
    asio::io_context io(1);
    SignInContext context{*stores_, flows_, io.get_executor(), {}, {}};
    std::optional<Status> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await start_claude_sign_in(context, account_id, address_wait);
          // Runs inside the same coroutine on the only thread driving io, so nothing else on this
          // executor advances until it returns. A test can therefore look at or cancel the flow
          // before it finishes.
          if (after_start) after_start();
        },
        asio::detached);
    // Returns only when no work is left, including the part of the sign-in that goes on after the
    // address is known. That is why tests can read the final flow right after start().
    io.run();
    return std::move(*out);
  }
  // Hands out a copy, so the lock is not held while a test reads it. Throws if no Claude sign-in
  // has been recorded yet.
  SignInFlow flow() {
    std::lock_guard lock(flows_.mutex);
    return flows_.by_kind.at("claude");
  }
  // The iterator throws when the directory does not exist, so an empty result also shows that it
  // was created. The order of entries is unspecified, so the comparisons expect at most one.
  std::vector<fs::path> homes() const {
    std::vector<fs::path> out;
    for (const auto &entry : fs::directory_iterator(stores_->claude_homes)) out.push_back(entry.path());
    return out;
  }
  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
};

TEST_F(ClaudeSignInTest, AddressFromOutputThenAccountSaved) {
  // The address sits in the middle of a sentence, so it has to be cut out at the next space with
  // its query kept.
  tool("echo 'Opening http://127.0.0.1:9/oauth?x=1 in your browser'\n" + credentials(),
       R"({"loggedIn":true,"email":"A@example.com"})");
  std::string url_at_start;
  // The address is captured here because the view of the finished flow, checked below, no longer
  // carries it.
  Status started = start("", std::chrono::seconds(20), [&] { url_at_start = flow().authorization.value("url", ""); });
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(url_at_start, "http://127.0.0.1:9/oauth?x=1");
  const SignInFlow done = flow();
  EXPECT_EQ(done.status, "complete") << done.error;
  ASSERT_EQ(stores_->claude.value.size(), 1u);
  const claude_accounts::Account account = stores_->claude.value.front();
  // The flow id names both the account and its directory: a flow "7" would give
  // "claude-subscription-7" and "claude-7".
  EXPECT_EQ(done.account_id, account.id);
  EXPECT_EQ(account.id, "claude-subscription-" + done.id);
  EXPECT_EQ(account.label, "Claude-1");
  EXPECT_EQ(account.email, "A@example.com");
  EXPECT_EQ(account.directory, "claude-" + done.id);
  const fs::path login = stores_->claude_homes / account.directory / ".credentials.json";
  // The login must be 0600 and the directory holding all homes 0700, so other users of the machine
  // cannot read the tokens.
  EXPECT_EQ(fs::status(login).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(stores_->claude_homes).permissions() & fs::perms::all, fs::perms::owner_all);
  const json saved = json::parse(read_file(stores_->data_root / "claude-subscription-accounts.json"));
  EXPECT_EQ(saved[0]["email"], "A@example.com");

  // A second account, marked signed out and without a home on disk, must still be listed after the
  // connected one.
  stores_->claude.value.push_back({"claude-subscription-2", "Claude-2", "b@example.com", "claude-2", true});
  const json view = claude_accounts_view(*stores_, flows_);
  EXPECT_EQ(view["installed"], true);
  EXPECT_EQ(view["accounts"][0]["status"], "connected");
  EXPECT_EQ(view["accounts"][0]["platform"], "claude");
  EXPECT_EQ(view["accounts"][1]["status"], "signed-out");
  // Compares the whole object, so an extra key such as a leftover url fails too.
  EXPECT_EQ(
      view["flow"],
      json(
          {{"id", done.id}, {"platform", "claude"}, {"status", "complete"}, {"error", ""}, {"accountId", account.id}}));
  stores_->claude_command = dir("bin").string() + "/missing";
  EXPECT_EQ(claude_accounts_view(*stores_, SignInFlows{})["installed"], false);
  EXPECT_TRUE(claude_accounts_view(*stores_, SignInFlows{})["flow"].is_null());
}

TEST_F(ClaudeSignInTest, AddressFromTheBrowserFileAndCancelKillsTheTool) {
  // `$$` is the shell's pid, and exec lets sleep take it over, so the pid file names the process
  // that cancelling has to kill. Nothing goes to the output, which leaves the browser file as the
  // only source of the address.
  tool("echo $$ > '" + (dir("bin") / "pid").string() +
           "'\nprintf 'http://127.0.0.1:9/from-file\\n' > \"$TSY_AUTH_URL_FILE\"\nexec sleep 30\n",
       "{}");
  Status started = start("", std::chrono::seconds(20), [&] {
    EXPECT_EQ(flow().authorization.value("url", ""), "http://127.0.0.1:9/from-file");
    cancel_claude_flow(flows_);
  });
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(flow().status, "cancelled");
  const pid_t pid = std::stoi(read_file(dir("bin") / "pid"));
  // Signal 0 only probes for the process. A killed but unreaped child would still answer 0, so -1
  // means it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(homes().empty());
}

TEST_F(ClaudeSignInTest, AddressOnAnotherHostIsIgnored) {
  // The foreign address is offered both ways, and sleep keeps the tool running, so the start can
  // end only through its 400 ms wait.
  tool(
      "printf 'http://example.com/oauth\\n' > \"$TSY_AUTH_URL_FILE\"\necho 'Visit http://example.com/oauth'\nexec "
      "sleep 30\n",
      "{}");
  Status started = start("", std::chrono::milliseconds(400));
  EXPECT_EQ(started.error(), kClaudeCodeNoAuthorizationUrl);
  EXPECT_EQ(flow().status, "cancelled");
  EXPECT_FALSE(flow().authorization.contains("url"));
  EXPECT_TRUE(homes().empty());
}

TEST_F(ClaudeSignInTest, AToolThatEndsWithoutAnAddressFailsTheStartWithItsReason) {
  // The tool exits at once, so the start must answer from that exit instead of waiting out the 20
  // seconds, and with a different message from the one for a missing address.
  tool("echo 'Could not open a browser'\nexit 1\n", "{}");
  Status started = start("", std::chrono::seconds(20));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kClaudeCodeSignInIncomplete);
  EXPECT_EQ(flow().status, "failed");
  EXPECT_EQ(flow().error, kClaudeCodeSignInIncomplete);
  EXPECT_TRUE(homes().empty());
}

TEST_F(ClaudeSignInTest, FinishingFailures) {
  struct Case {
    const char *name;
    std::string login;
    std::string status;
    const char *message;
  };
  // Printed first in every case, so the start succeeds and the failure shows up only in the flow.
  const std::string url = "echo 'Visit http://127.0.0.1:9/a'\n";
  // The second and third cases have a good status answer and fail on the login file; the last
  // three have a good login file and fail on the status answer.
  const std::vector<Case> cases = {
      {"tool fails", url + "exit 3\n", "{}", kClaudeCodeSignInIncomplete},
      {"no login", url, R"({"loggedIn":true,"email":"a@example.com"})", "Claude 账号需要重新登录"},
      {"no refresh token",
       url + "printf '{\"claudeAiOauth\":{\"accessToken\":\"a\"}}' > \"$CLAUDE_CONFIG_DIR/.credentials.json\"\n",
       R"({"loggedIn":true,"email":"a@example.com"})", kClaudeCodeNoUsableLogin},
      {"status not json", url + credentials(), "nope", kClaudeCodeIdentityInvalid},
      {"not logged in", url + credentials(), R"({"loggedIn":false,"email":"a@example.com"})", kClaudeCodeNotSubscribed},
      {"no email", url + credentials(), R"({"loggedIn":true})", kClaudeCodeNoIdentity},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.login, c.status);
    ASSERT_TRUE(start("", std::chrono::seconds(20)).ok());
    EXPECT_EQ(flow().status, "failed");
    EXPECT_EQ(flow().error, c.message);
    // A failed sign-in must remove the directory it made, or each attempt would leave one behind.
    EXPECT_TRUE(homes().empty());
    EXPECT_TRUE(stores_->claude.value.empty());
  }
}

TEST_F(ClaudeSignInTest, ResignKeepsTheAccountAndRefusesAnotherIdentity) {
  const std::string old_dir = "claude-old";
  write_file(stores_->claude_homes / old_dir / ".credentials.json", "{}");
  stores_->claude.value.push_back({"claude-subscription-x", "Mine", "a@example.com", old_dir, true});
  tool("echo 'Visit http://127.0.0.1:9/a'\n" + credentials(), R"({"loggedIn":true,"email":"b@example.com"})");
  // The start succeeds because the email is known only after the login; the mismatch of b@ against
  // a@ then ends the flow.
  ASSERT_TRUE(start("claude-subscription-x", std::chrono::seconds(20)).ok());
  EXPECT_EQ(flow().error, kSignedInAccountDiffers);
  EXPECT_EQ(homes(), std::vector<fs::path>{stores_->claude_homes / old_dir});
  EXPECT_EQ(stores_->claude.value.front().directory, old_dir);

  tool("echo 'Visit http://127.0.0.1:9/a'\n" + credentials(), R"({"loggedIn":true,"email":"A@Example.com"})");
  ASSERT_TRUE(start("claude-subscription-x", std::chrono::seconds(20)).ok());
  EXPECT_EQ(flow().status, "complete") << flow().error;
  const claude_accounts::Account &account = stores_->claude.value.front();
  EXPECT_EQ(account.label, "Mine");
  EXPECT_FALSE(account.signed_out);
  // The account is updated in place: it keeps its label but moves to the new flow's directory, and
  // the old one is deleted.
  EXPECT_EQ(account.directory, "claude-" + flow().id);
  EXPECT_EQ(homes(), std::vector<fs::path>{stores_->claude_homes / account.directory});
  EXPECT_EQ(start("claude-subscription-y", std::chrono::seconds(20)).error(), kClaudeAccountMissing);
}

}  // namespace
}  // namespace tessary::accounts
