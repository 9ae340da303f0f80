// Runs the real executable: the headless command runner, the single-instance hand-over,
// the guards and the sign-in URL catcher.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/release_stamp.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/test_home.hpp"

// posix_spawn takes the environment as an argument. Passing this one hands a background child the
// variables as the fixture has left them.
extern char **environ;

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Runs the binary to its end and returns its exit code and both outputs. The checks are EXPECT
// because ASSERT needs a void function; a run longer than 60 seconds fails the calling test.
platform::ChildResult run_tessary_role(std::vector<std::string> args, std::string input = "",
                                       std::optional<std::map<std::string, std::string>> environment = std::nullopt) {
  platform::ChildSpec spec;
  spec.argv = {TESSARY_BINARY_PATH};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.standard_input = std::move(input);
  spec.environment = std::move(environment);
  spec.timeout = std::chrono::seconds(60);
  auto result = platform::run_child(spec);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  EXPECT_FALSE(result->timed_out);
  return result.ok() ? *result : platform::ChildResult{};
}

// Parses one JSON value per output line. A line that does not parse fails the test and is left
// out, which shifts the later indices, so callers assert the count before they index.
std::vector<json> reply_lines(const std::string &output) {
  std::vector<json> replies;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    auto value = base::try_parse_json(line);
    EXPECT_TRUE(value.has_value()) << line;
    if (value) replies.push_back(*value);
  }
  return replies;
}

// Runs the roles without a display. The variables are removed from the test process itself because
// its children take their environment from there, and they are put back so that later tests in the
// same binary still see them.
class ProcessRoles : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      // Copied into a string before the unset, since the pointer from getenv need not stay valid
      // after it. A variable that was not set is not recorded, so TearDown does not create it with
      // an empty value.
      if (const char *value = std::getenv(name)) saved_display_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_display_) ::setenv(name.c_str(), value.c_str(), 1);
    TempHome::TearDown();
  }

 private:
  std::map<std::string, std::string> saved_display_;
};

TEST_F(ProcessRoles, RpcRunAnswersEveryLineAndEndsCleanly) {
  const fs::path root = dir("rpc-root");
  // The run has to create the root itself; the directory checks at the end depend on that.
  fs::remove_all(root);
  const std::string input =
      "{\"method\":\"getState\",\"args\":[]}\n"
      "{\"method\":\"noSuchMethod\",\"args\":[]}\n"
      "\n"
      "this is not json\n"
      "{\"method\":\"getWindowState\",\"args\":[]}\r\n"
      "{\"method\":\"getState\",\"args\":[],\"requestId\":1}\n"
      "{\"method\":\"getState\",\"args\":[],\"requestId\":\"two\"}\n"
      "{\"method\":\"noSuchMethod\",\"requestId\":{\"n\":3}}\n";
  auto run = run_tessary_role({"--rpc", "--pilot-root", root.string()}, input);
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  auto replies = reply_lines(run.standard_output);
  // Eight lines go in and eight replies come out: the blank third line is answered as well, with
  // the same error as text that is not JSON.
  ASSERT_EQ(replies.size(), 8u) << run.standard_output;

  // Lines without a request id are answered in order.
  EXPECT_EQ(replies[0]["ok"], true);
  const json &snapshot = replies[0]["result"];
  EXPECT_EQ(snapshot["readiness"]["startupPhase"], "ready");
  EXPECT_EQ(snapshot["tracingEnabled"], false);
  EXPECT_EQ(snapshot["localBaseUrl"], nullptr);
  // Only the last character is compared, which leaves the text before it free to vary.
  EXPECT_EQ(snapshot["storageText"].get<std::string>().back(), 'B');
  EXPECT_EQ(snapshot["traceRoot"], (root / "traces").string());
  EXPECT_EQ(snapshot["startup"]["warning"], "隔离验证不注册系统登录项");
  EXPECT_EQ(snapshot["clients"][0]["id"], "claude-cli");
  EXPECT_EQ(snapshot["revision"], 1);
  EXPECT_EQ(snapshot["lastError"], nullptr);  // nothing left over to recover on a fresh root
  EXPECT_FALSE(replies[0].contains("requestId"));

  // Comparing the whole object also proves that a failure carries no result member and that no
  // requestId is made up for a request without one.
  EXPECT_EQ(replies[1], json({{"ok", false}, {"error", "当前原生版本不支持操作 noSuchMethod"}}));
  EXPECT_EQ(replies[2], json({{"ok", false}, {"error", "无效 RPC JSON"}}));
  EXPECT_EQ(replies[3], json({{"ok", false}, {"error", "无效 RPC JSON"}}));
  // The carriage return is dropped; a window method is not the runner's.
  EXPECT_EQ(replies[4], json({{"ok", false}, {"error", "当前原生版本不支持操作 getWindowState"}}));

  // Requests with ids come back in completion order, each with its own id.
  std::map<std::string, json> by_id;
  // The first five requests have no id, so the others start at index 5. The key is the id written
  // as JSON, which keeps the number 1 apart from a string and lets an object serve as a key: "two"
  // is stored with its quotes. A repeated id would overwrite its entry and leave fewer than three.
  for (std::size_t i = 5; i < replies.size(); ++i) by_id[base::wire_json(replies[i]["requestId"])] = replies[i];
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["1"]["ok"], true);
  EXPECT_EQ(by_id["1"]["result"]["readiness"]["startupPhase"], "ready");
  EXPECT_EQ(by_id["\"two\""]["ok"], true);
  EXPECT_EQ(by_id["{\"n\":3}"]["error"], "当前原生版本不支持操作 noSuchMethod");

  // Replies are compact, with their members in ascending order.
  std::istringstream lines(run.standard_output);
  std::string first;
  std::getline(lines, first);
  // A result of 0 from this rfind means the line starts with the text. It has to be the first
  // line: that reply has no id, whereas with one, requestId would sort between ok and result.
  EXPECT_EQ(first.rfind("{\"ok\":true,\"result\":{", 0), 0u) << first;

  // The end of input removed the native-auth session; the data root was prepared.
  EXPECT_FALSE(fs::exists(root / "native-auth-session.json"));
  // The marker is compared with its newline. It is what a prepared isolated root carries, and a
  // refused folder must not receive it.
  EXPECT_EQ(read_file(root / ".tsy-rust-pilot"), "isolated-rust-pilot-v1\n");
  for (const char *name : {"codex", "claude", "traces", "logs"}) EXPECT_TRUE(fs::is_directory(root / name)) << name;
  auto settings = base::try_parse_json(read_file(root / "settings.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["nativeMigrationVersion"], 1);
}

TEST_F(ProcessRoles, DataDirectoryLockIsOwnerOnlyAndHoldsThePid) {
  const fs::path root = dir("lock-root");
  fs::remove_all(root);
  // Empty input ends the runner at once, so the lock file is examined after its process has gone.
  // The file stays behind, and its mere existence therefore does not mean that the root is in use.
  auto run = run_tessary_role({"--rpc", "--pilot-root", root.string()}, "");
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  struct stat st {};
  ASSERT_EQ(::stat((root / "pilot.lock").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pid = read_file(root / "pilot.lock");
  ASSERT_FALSE(pid.empty());
  // Finding no character outside the digits means the file is the bare number, without even a
  // newline at its end.
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
}

TEST_F(ProcessRoles, SnapshotRevisionGrowsOnlyWhenSomethingChanged) {
  const fs::path root = dir("revision-root");
  fs::remove_all(root);
  auto run = run_tessary_role({"--rpc", "--pilot-root", root.string()},
                              "{\"method\":\"getState\"}\n{\"method\":\"refresh\",\"args\":{}}\n");
  auto replies = reply_lines(run.standard_output);
  ASSERT_EQ(replies.size(), 2u);
  // A refresh that finds nothing new leaves the revision at 1. The two requests also show that
  // args may be missing or be an object instead of an array.
  EXPECT_EQ(replies[0]["result"]["revision"], 1);
  EXPECT_EQ(replies[1]["result"]["revision"], 1);
}

TEST_F(ProcessRoles, IsolatedRootMustStartEmpty) {
  const fs::path root = dir("busy-root");
  // One foreign file is enough for a refusal, because the folder has content but no marker from an
  // earlier run.
  write_file(root / "someone-else.txt", "data");
  auto run = run_tessary_role({"--rpc", "--pilot-root", root.string()}, "");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_error, "首次试验必须使用空目录\n");
  // The refusal leaves no marker behind, so the folder does not end up looking like a prepared
  // root.
  EXPECT_FALSE(fs::exists(root / ".tsy-rust-pilot"));
}

TEST_F(ProcessRoles, GuardsRefuseWithTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // A --pilot-root without a value counts as missing, and --data-root does not replace it. In the
  // last case two roles are asked for, and the text shows that the --pilot-os-credentials guard
  // answers before the export does.
  const std::vector<Case> cases = {
      {{"--rpc"}, "Verification requires --pilot-root.\n"},
      {{"--smoke"}, "Verification requires --pilot-root.\n"},
      {{"--rpc", "--pilot-root"}, "Verification requires --pilot-root.\n"},
      {{"--pilot-remove-webview-store", "--data-root", "/tmp"}, "Verification requires --pilot-root.\n"},
      {{"--pilot-os-credentials"}, "系统凭据验证需要显式 --pilot-root 隔离目录。\n"},
      {{"--pilot-os-credentials", "--export-credential-backup", "/x"},
       "系统凭据验证需要显式 --pilot-root 隔离目录。\n"},
  };
  for (const Case &c : cases) {
    auto run = run_tessary_role(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[0];
    EXPECT_EQ(run.standard_error, c.text) << c.args[0];
    EXPECT_EQ(run.standard_output, "");
  }
}

// The update roles reach the self-update layer through the program's entry, in their
// place in the role order and with their exit codes; none opens the data root.
TEST_F(ProcessRoles, UpdateRolesAnswerWithTheirTexts) {
  const fs::path root = dir("fresh");
  // --version wins over --rpc, which without --pilot-root would have ended with code 2.
  auto version = run_tessary({"--version", "--rpc"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.standard_output, base::release_version_line(base::release_version()) + "\n");

  // This role reports its failure as JSON on standard output with code 1, unlike the cases below,
  // which use standard error. The output is parsed first, so member order and spacing do not
  // matter here.
  auto unverified =
      run_tessary({"--verify-linux-update", "/nonexistent.tar.zst", "--target-version", "1.1.0", "--pilot-root", root});
  EXPECT_EQ(unverified.exit_code, 1);
  EXPECT_EQ(base::try_parse_json(unverified.standard_output),
            json({{"error", "验证需要已初始化的隔离目录"}, {"verified", false}}));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  // The three health socket cases each get one check further: no helper flag, then the flag as
  // last argument without its value, then a helper path given to a program that is not installed.
  // They end with 2, while a bad --apply-linux-update job ends with 1.
  const std::vector<Case> cases = {
      {{"--update-health-socket", "/tmp/none/health.sock", "--pilot-root", root},
       2,
       "更新启动未获确认，尚未打开用户数据：缺少更新助手身份\n"},
      {{"--update-health-socket", "/tmp/none/health.sock", "--pilot-root", root, "--update-health-helper"},
       2,
       "更新启动未获确认，尚未打开用户数据：缺少更新助手路径\n"},
      {{"--update-health-socket", "/tmp/none/health.sock", "--update-health-helper", "/tmp/none/update-helper",
        "--pilot-root", root},
       2,
       "更新启动未获确认，尚未打开用户数据：需要从已安装应用运行更新\n"},
      {{"--apply-linux-update"}, 1, "缺少更新任务\n"},
      {{"--apply-linux-update", "/tmp/none/job.json"}, 1, "无效更新任务路径\n"},
  };
  for (const Case &c : cases) {
    auto run = run_tessary(c.args);
    EXPECT_EQ(run.exit_code, c.code) << c.args.back();
    EXPECT_EQ(run.standard_error, c.text) << c.args.back();
    EXPECT_EQ(run.standard_output, "");
  }
  // Checked after all the runs, so it covers the failed verification as well as the health socket
  // starts that were given this root.
  EXPECT_TRUE(fs::is_empty(root));
}

// A process started in the background whose standard error is read as it comes.
class BackgroundTessary {
 public:
  // Starts the binary with its standard error on a pipe and returns without waiting for it.
  // Callers use wait_for to learn when the process has reached a certain point.
  explicit BackgroundTessary(const std::vector<std::string> &args) {
    int pipe_fds[2];
    // Both ends close on exec. The copy made by dup2 does not inherit that flag, so the child
    // keeps the write end only as its descriptor 2, and other programs started meanwhile do not
    // hold the pipe open.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    // Standard input is empty, so the child cannot consume the input of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_text = {TESSARY_BINARY_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of argv_text, which must not be changed or destroyed
    // before the spawn.
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent has given up its own write end by now. Without that, a read would never report
    // the end of the output after the child has exited.
    err_fd_ = pipe_fds[0];
  }
  ~BackgroundTessary() {
    // Catches a test that left early through a failed ASSERT. The check for a positive pid is
    // essential: after stop() the value is -1, and kill with -1 would signal every process this
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  // Reads standard error until `text` appeared or 30 s passed.
  bool wait_for(const std::string &text) {
    // One deadline covers the whole call, so output that keeps coming without the text cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The search covers everything read so far. Text that arrived during an earlier wait is found
    // at once, and text split over two reads is found when its second half arrives.
    while (err_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[1024];
      ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
      // Zero is the end of the output: the child has gone, and waiting out the rest of the 30
      // seconds would be pointless.
      if (n <= 0) return false;
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends SIGTERM and answers the exit code.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child has been reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // What the child wrote while shutting down is still in the pipe. Reading it to the end makes
    // standard_error() complete for failure messages.
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(err_fd_, buffer, sizeof buffer)) > 0) err_.append(buffer, static_cast<std::size_t>(n));
    // Death by a signal becomes 128 plus its number, so a process that SIGTERM simply killed gives
    // 143 and cannot pass for a clean exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string &standard_error() const { return err_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

TEST_F(ProcessRoles, SecondStartOnALockedRootActivatesTheFirst) {
  const fs::path root = dir("shared-root");
  fs::remove_all(root);
  BackgroundTessary first({"--pilot-root", root.string()});
  // The first process must be up before the second starts, or the second could take the lock
  // itself.
  ASSERT_TRUE(first.wait_for("until stopped")) << first.standard_error();
  EXPECT_NE(first.standard_error().find("no display"), std::string::npos) << first.standard_error();

  // An isolated start does not ask first: it meets the lock, then hands over.
  auto second = run_tessary_role({"--pilot-root", root.string()});
  // Meeting the lock is reported on standard error, yet the exit code is 0 because the hand-over
  // succeeded.
  EXPECT_EQ(second.exit_code, 0) << second.standard_error;
  EXPECT_NE(second.standard_error.find("应用数据目录正由另一个 Tessary 进程使用"), std::string::npos)
      << second.standard_error;
  // The two processes write independently, so the first one's message is waited for instead of
  // being expected already.
  ASSERT_TRUE(first.wait_for("asked for this instance")) << first.standard_error();

  // With --activate-existing it only asks.
  auto third = run_tessary_role({"--pilot-root", root.string(), "--activate-existing"});
  EXPECT_EQ(third.exit_code, 0) << third.standard_error;
  // Silence shows that this start did not run into the lock, unlike the second one.
  EXPECT_EQ(third.standard_error, "");

  EXPECT_EQ(first.stop(), 0) << first.standard_error();
  EXPECT_FALSE(fs::exists(root / "native-auth-session.json"));
  // Nobody is left to answer.
  auto fourth = run_tessary_role({"--pilot-root", root.string(), "--activate-existing"});
  // With no instance to answer, --activate-existing fails instead of becoming the running instance
  // itself.
  EXPECT_EQ(fourth.exit_code, 2);
}

TEST_F(ProcessRoles, RpcRunOnALockedRootFailsWithoutHandingOver) {
  const fs::path root = dir("rpc-busy-root");
  fs::remove_all(root);
  BackgroundTessary first({"--pilot-root", root.string()});
  ASSERT_TRUE(first.wait_for("until stopped"));
  // The lock message is the same as for a normal second start, but here the code is 2 and the
  // request gets no reply: an rpc caller wants answers, which activating the other process would
  // not give.
  auto rpc = run_tessary_role({"--rpc", "--pilot-root", root.string()}, "{\"method\":\"getState\"}\n");
  EXPECT_EQ(rpc.exit_code, 2);
  EXPECT_EQ(rpc.standard_output, "");
  EXPECT_NE(rpc.standard_error.find("应用数据目录正由另一个 Tessary 进程使用"), std::string::npos);
  EXPECT_EQ(first.stop(), 0);
}

TEST_F(ProcessRoles, SubscriptionUrlCatcher) {
  const fs::path homes = dir("claude-subscription-homes") / "account";
  fs::create_directories(homes);
  const fs::path target = homes / "opened-url";
  struct Case {
    std::string url;
    fs::path file;
    int code;
  };
  const std::vector<Case> cases = {
      {"https://sign-in.example/authorize?x=1", target, 0},
      {"http://127.0.0.1:8123/callback", target, 0},
      {"http://localhost:8123/callback", target, 1},
      {"ftp://127.0.0.1/file", target, 1},
      {"not a url", target, 1},
      {"https://sign-in.example/", homes / "other-name", 1},
      {"https://sign-in.example/", dir("elsewhere") / "opened-url", 1},
  };
  for (const Case &c : cases) {
    // Five cases share one target. A file left by an accepted URL would make the next refusal look
    // like a write.
    fs::remove(c.file);
    auto env = platform::current_environment();
    env["TSY_AUTH_URL_FILE"] = c.file.string();
    auto run = run_tessary_role({"--subscription-url", c.url}, "", env);
    EXPECT_EQ(run.exit_code, c.code) << c.url << " " << c.file;
    EXPECT_EQ(run.standard_output + run.standard_error, "");
    if (c.code == 0) {
      // The file holds exactly the URL, with no newline added.
      EXPECT_EQ(read_file(c.file), c.url);
      struct stat st {};
      ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(c.file)) << c.url;
    }
  }
  // Without the variable nothing is written.
  auto env = platform::current_environment();
  // The test run might have the variable set itself, so it is removed explicitly.
  env.erase("TSY_AUTH_URL_FILE");
  EXPECT_EQ(run_tessary_role({"--subscription-url", "https://x.example/"}, "", env).exit_code, 1);
}

TEST_F(ProcessRoles, SubscriptionUrlCatcherNeverFollowsALink) {
  const fs::path homes = dir("claude-subscription-homes");
  const fs::path victim = dir("victim") / "file";
  write_file(victim, "kept");
  // The link carries the expected file name but leads to a file in another folder, which a plain
  // open for writing would have changed.
  fs::create_symlink(victim, homes / "opened-url");
  auto env = platform::current_environment();
  env["TSY_AUTH_URL_FILE"] = (homes / "opened-url").string();
  auto run = run_tessary_role({"--subscription-url", "https://sign-in.example/"}, "", env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(victim), "kept");
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The credential export of a stopped data root: a new private folder with every
// credential file opened and a manifest; refused, with nothing created, while the root
// is in use or the destination is not a new separate folder.
TEST_F(ProcessRoles, CredentialBackupExportCopiesAStoppedRootPrivately) {
  const fs::path source = dir("export-source");
  fs::remove_all(source);
  // A real run prepares the root, including the settings.json compared later, and its exit
  // releases the lock for the export.
  ASSERT_EQ(run_tessary({"--rpc", "--pilot-root", source.string()}).exit_code, 0);
  write_file(source / "copilot-accounts.json", "[]");
  // Only a root whose store has its record can be exported; a migrated one has this.
  write_file(source / "native-credential-storage.json", R"({"version":1,"mode":"private-files"})");
  // The parent folder exists and the backup folder does not. The fourth refusal uses that parent
  // as its destination.
  const fs::path destination = dir("exports") / "backup";

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string error;
  };
  // Each case has one thing wrong. A destination inside the source and a relative source get the
  // same text, since both break the demand for separate absolute paths.
  const std::vector<Case> refusals = {
      {"no destination", {"--export-credential-backup", source.string()}, "缺少 --export-destination\n"},
      {"inside the source",
       {"--export-credential-backup", source.string(), "--export-destination", (source / "out").string()},
       "备份导出必须使用独立的绝对路径，原目录未改写\n"},
      {"relative source",
       {"--export-credential-backup", "relative", "--export-destination", destination.string()},
       "备份导出必须使用独立的绝对路径，原目录未改写\n"},
      {"existing destination",
       {"--export-credential-backup", source.string(), "--export-destination", dir("exports").string()},
       "导出目录已存在或经过符号链接，未覆盖\n"},
  };
  for (const Case &c : refusals) {
    auto run = run_tessary(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_EQ(run.standard_error, c.error) << c.name;
    EXPECT_FALSE(fs::exists(destination)) << c.name;
  }
  {
    // A running instance owns the root.
    BackgroundTessary running({"--pilot-root", source.string()});
    ASSERT_TRUE(running.wait_for("until stopped"));
    // These are the same arguments as in the successful export below, so the running instance is
    // the only reason for the refusal.
    auto run = run_tessary({"--export-credential-backup", source.string(), "--export-destination", destination.string(),
                            "--export-isolated-test"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.standard_error, "请先停止并退出原生应用，再导出备份\n");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(running.stop(), 0) << running.standard_error();
  }

  // Read only after the background instance has stopped, because the copy and the source are both
  // compared with this text and a running process could still rewrite the file.
  const std::string settings = read_file(source / "settings.json");
  auto run = run_tessary({"--export-credential-backup", source.string(), "--export-destination", destination.string(),
                          "--export-isolated-test"});
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  auto line = base::try_parse_json(run.standard_output);
  ASSERT_TRUE(line.has_value()) << run.standard_output;
  EXPECT_EQ((*line)["containsPlaintextCredentials"], true);
  EXPECT_EQ((*line)["mode"], "current");
  EXPECT_EQ((*line)["path"], destination.string());
  auto manifest = base::try_parse_json(read_file(destination / "credential-backup-manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["version"], 1);
  // The count in the printed line must agree with the number of entries in the manifest.
  EXPECT_EQ((*manifest)["files"].size(), (*line)["fileCount"]);
  std::set<std::string> paths;
  for (const json &file : (*manifest)["files"]) paths.insert(file["path"].get<std::string>());
  // Only these two entries are required; the export may list further files of the root.
  EXPECT_TRUE(paths.count("settings.json"));
  EXPECT_TRUE(paths.count("copilot-accounts.json"));
  EXPECT_EQ(read_file(destination / "settings.json"), settings);
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // The folder is closed to other users as well as the files in it, so not even the names of the
  // credential files can be listed.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((destination / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The export must leave its source as it was.
  EXPECT_EQ(read_file(source / "settings.json"), settings);
}

TEST_F(ProcessRoles, CredentialDiagnosticFailureExitsTwo) {
  // The id is not one that cleanup accepts, so the role refuses it and, as its text says, leaves
  // existing credentials alone.
  auto run = run_tessary({"--credential-store-diagnostic", "cleanup", "--probe-id", "not-a-probe", "--pilot-root",
                          dir("diagnostic-root").string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_error, "只允许清理独立自检条目，未访问已有凭据\n");
}

}  // namespace
}  // namespace tessary
