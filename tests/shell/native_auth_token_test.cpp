// Runs the real executable as a client's token command: without an application, while
// one is starting, and against a running one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/native_auth.hpp"
#include "accounts/subscription_endpoints.hpp"
#include "accounts/subscriptions.hpp"
#include "base/json_text.hpp"
#include "interrupted_reset.hpp"
#include "platform/child_process.hpp"
#include "store/pending_reset.hpp"
#include "store/settings.hpp"
#include "support/test_home.hpp"

// POSIX leaves it to the program to declare this variable. posix_spawn gets it below, so the
// application inherits the test's environment.
extern char **environ;

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the executable to its end with `args` after its path and gives back its exit code and both
// output streams. It blocks the caller, so a test that must act while the command runs calls it
// from a thread.
platform::ChildResult run_tessary(std::vector<std::string> args, std::string input = "") {
  platform::ChildSpec spec;
  spec.argv = {TESSARY_BINARY_PATH};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.standard_input = std::move(input);
  // Bounds a command that hangs. It lies above the 40 seconds the waiting test allows, so that
  // test can tell a slow answer from a timeout.
  spec.timeout = std::chrono::seconds(60);
  auto result = platform::run_child(spec);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  EXPECT_FALSE(result->timed_out);
  return result.ok() ? *result : platform::ChildResult{};
}

// Whether another process holds the data directory's lock.
bool lock_is_held(const fs::path &root) {
  // Opened without O_CREAT: a missing lock file counts as not held, and asking does not create it.
  int fd = ::open((root / "pilot.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB answers at once instead of waiting for the holder. A flock lock belongs to the open
  // file description, so if this call gets the lock, closing the descriptor gives it up again.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

class NativeAuthTokenCommand : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Changes the test process's own environment, so what is spawned with environ below finds
    // neither an X nor a Wayland display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
  }

  // An initialised isolated root with one ChatGPT account whose token is fresh, and the
  // connection "sub" wired to it with `recorded` as its binding.
  fs::path prepared_root(const json &recorded) {
    const fs::path root = dir("root");
    // The root is removed first, so the --rpc run below has to set it up from nothing, as on a
    // first start.
    fs::remove_all(root);
    auto init = run_tessary({"--rpc", "--pilot-root", root.string()});
    EXPECT_EQ(init.exit_code, 0) << init.standard_error;

    accounts::Vault vault = accounts::new_vault().value();
    accounts::Account account;
    account.id = "chatgpt-a";
    account.access = "access-a";
    account.refresh = "refresh-a";
    // An hour ahead of now, so the stored token has not expired and "access-a" can be printed as
    // it stands.
    account.expires = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
    vault.accounts = {account};
    EXPECT_TRUE(accounts::save_vault(root / "subscription-accounts.json", vault).ok());

    // The settings the first run wrote are kept and only their connections are replaced, so the
    // rest stays as the application made it.
    auto settings = base::try_parse_json(testing::read_file(root / "settings.json"));
    EXPECT_TRUE(settings.has_value());
    store::Provider connection;
    // The id and the account id must be those that binding() names, since the command is asked for
    // this pair.
    connection.id = "sub";
    connection.display_name = "Subscription";
    connection.subscription_account_id = "chatgpt-a";
    // The command's argument is held against this record. A test that wants them to agree passes
    // the same value to both, and one that wants a refusal passes two different values.
    connection.extras["nativeAuthBinding"] = recorded;
    (*settings)["connections"] = json::array({store::write_provider(connection)});
    testing::write_file(root / "settings.json", settings->dump(2));
    return root;
  }

  // The same shape serves as the record in the settings and as the command's argument; only the
  // address varies between tests.
  static json binding(const std::string &base_url) {
    return {{"connectionId", "sub"}, {"accountId", "chatgpt-a"}, {"baseUrl", base_url}, {"headers", json::object()}};
  }
  // Asked of the endpoint table instead of written out, so the matching address follows the table
  // when it changes.
  static std::string openai_api() { return accounts::subscription_endpoints(std::nullopt).openai_api; }
};

TEST_F(NativeAuthTokenCommand, WithTheApplicationClosedPrintsATokenAndLeavesNoLease) {
  const json given = binding(openai_api());
  const fs::path root = prepared_root(given);
  // The binding travels as one argument of JSON text, the form a client passes on its command
  // line.
  auto run = run_tessary({"--native-auth-token", base::wire_json(given), "--pilot-root", root.string()});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  // The token is followed by one newline and nothing else, as a client reads it from standard
  // output.
  EXPECT_EQ(run.standard_output, "access-a\n");
  EXPECT_EQ(run.standard_error, "");
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));
  EXPECT_FALSE(lock_is_held(root));
}

// A reset of the root that was interrupted must be finished by the application first:
// the command refuses and leaves no lease behind.
TEST_F(NativeAuthTokenCommand, PendingResetIsRefusedBeforeAnyTokenWork) {
  const json given = binding(openai_api());
  const fs::path root = prepared_root(given);
  // prepared_root deletes the root and runs the executable on it, so the interrupted reset is laid
  // down only afterwards.
  testing::leave_interrupted_reset(root, testing::interrupted_reset_backup(root) / "job.json",
                                   testing::interrupted_reset_job(root));
  ASSERT_TRUE(store::check_pending_reset(root).ok());

  auto run = run_tessary({"--native-auth-token", base::wire_json(given), "--pilot-root", root.string()});
  // A refusal ends with 2 and leaves standard output empty, so a client that reads its token there
  // cannot take a message for one.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, "数据重置尚未完成，请先打开 Tessary\n");
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));
}

TEST_F(NativeAuthTokenCommand, BindingWhoseAddressNoLongerMatchesIsRefused) {
  // Recorded and requested alike, but the account is served elsewhere now.
  const json given = binding("https://old.example/v1");
  const fs::path root = prepared_root(given);
  auto run = run_tessary({"--native-auth-token", base::wire_json(given), "--pilot-root", root.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, "订阅地址或身份已变化，请重新选择服务；不会发送其他账号的凭据\n");
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));

  // A client holding another binding than the one recorded is refused before that.
  auto other =
      run_tessary({"--native-auth-token", base::wire_json(binding(openai_api())), "--pilot-root", root.string()});
  // The root still records the old address while this request names the current one. The message
  // about a changed connection, not the one about a changed address, shows that the record is
  // compared first.
  EXPECT_EQ(other.standard_error, "订阅连接已变化，请重新加载客户端；不会改用其他账号\n");
}

TEST_F(NativeAuthTokenCommand, WaitsForAnApplicationThatHoldsTheLockAndListensLater) {
  // This root has no settings and no accounts, so a token can only come from the listener started
  // below.
  const fs::path root = dir("starting-root");
  // This process plays the application that is starting: lock taken, no socket yet.
  int lock = ::open((root / "pilot.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  // Written by the client thread and read only after join(), so it needs no lock.
  platform::ChildResult run;
  const auto started = Clock::now();
  std::thread client([&] {
    run = run_tessary({"--native-auth-token", base::wire_json(binding(openai_api())), "--data-root", root.string()});
  });
  // Gives the command time to find the lock held and nobody listening, so that it is waiting when
  // the listener appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Declared before the listener, whose handler writes to it by reference. Locals are destroyed in
  // reverse order, so it outlives the listener.
  json seen;
  auto listener = accounts::start_native_auth_server(root, {}, [&](const json &b) {
    seen = b;
    // A text that is in no vault, so the printed token proves which side answered.
    return json{{"token", "from-the-application"}};
  });
  ASSERT_TRUE(listener.ok()) << listener.error();
  client.join();
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "from-the-application\n");
  EXPECT_EQ(seen, binding(openai_api()));
  // Well below the 60 seconds of run_tessary, so the command ended because it got its answer.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(40));
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));
  (*listener)->remove_files(root);
  ::close(lock);
}

TEST_F(NativeAuthTokenCommand, RunningApplicationAnswersThroughItsSocket) {
  const json given = binding(openai_api());
  const fs::path root = prepared_root(given);
  // The application, started in the background; its standard error tells when it runs.
  int pipe_fds[2];
  // Both ends are close-on-exec, so the application keeps only the copy made as its standard
  // error. With this process's write end closed after the spawn, that copy alone holds the pipe
  // open, and a read returns 0 once the application is gone.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_text = {TESSARY_BINARY_PATH, "--pilot-root", root.string()};
  // posix_spawn wants mutable pointers ending with a null. They point into argv_text, which must
  // neither change nor go away before the call.
  std::vector<char *> argv;
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t app = -1;
  ASSERT_EQ(::posix_spawn(&app, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string err;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The output is gathered before it is searched, because one read may end in the middle of the
  // words looked for.
  while (err.find("until stopped") == std::string::npos && Clock::now() < deadline) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Waits a second at most, so the deadline is looked at even while the application is silent.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // The end of the pipe means the application stopped before it was ready. The assertion below
    // then shows what it wrote.
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(err.find("until stopped"), std::string::npos) << err;

  auto run = run_tessary({"--native-auth-token", base::wire_json(given), "--pilot-root", root.string()});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "access-a\n");
  // The application answered: it still holds the lock and no lease was written.
  EXPECT_TRUE(lock_is_held(root));
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));

  // Settings are read afresh for every request: a removed connection is refused at once.
  auto settings = base::try_parse_json(testing::read_file(root / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  (*settings)["connections"] = json::array();
  testing::write_file(root / "settings.json", settings->dump(2));
  // The request is the one that was answered before; only the file on disk changed while the
  // application kept running.
  auto removed = run_tessary({"--native-auth-token", base::wire_json(given), "--pilot-root", root.string()});
  EXPECT_EQ(removed.exit_code, 2);
  EXPECT_EQ(removed.standard_error, "订阅连接已移除，请重新选择服务\n");

  ::kill(app, SIGTERM);
  // Waiting for the process reaps it, so the application does not outlive the test.
  int status = 0;
  ::waitpid(app, &status, 0);
  ::close(pipe_fds[0]);
}

TEST_F(NativeAuthTokenCommand, ArgumentRefusals) {
  // This directory exists but holds no data, so the last two cases fail on their binding and not
  // on the directory.
  const fs::path root = dir("plain-root");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--native-auth-token", base::wire_json(binding("u")), "--data-root", (root / "missing").string()},
       "原生认证需要已有的 Tessary 数据目录\n"},
      {{"--native-auth-token", base::wire_json(binding("u")), "--data-root", "relative"},
       "原生认证需要已有的 Tessary 数据目录\n"},
      {{"--native-auth-token", "{\"connectionId\":\"sub\"}", "--data-root", root.string()}, "原生认证绑定无效\n"},
      {{"--native-auth-token", "not json", "--data-root", root.string()}, "原生认证绑定无效\n"},
  };
  // Each case must end with 2, its own message and no output. The binding argument labels a
  // failure.
  for (const Case &c : cases) {
    auto run = run_tessary(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[1];
    EXPECT_EQ(run.standard_error, c.error) << c.args[1];
    EXPECT_EQ(run.standard_output, "");
  }
  // The arguments are refused before the command creates its lock file, so the directory stays as
  // it was.
  EXPECT_FALSE(fs::exists(root / "pilot.lock"));
}

}  // namespace
}  // namespace tessary
