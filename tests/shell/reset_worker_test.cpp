// Runs the real executable as the reset worker on a prepared reset in a temporary
// directory: a data root beside its backup directory, the job, the record and a client
// file. The job names the application through a link in a bin folder of the test, the
// way an installed launcher names it; the restart is observed through the executable's
// sign-in URL role, which writes one file and exits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/webview_stores.hpp"
#include "store/reset_archive.hpp"
#include "store/reset_job.hpp"
#include "support/test_home.hpp"

extern char **environ;

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// What the restarted application is asked to do: write this URL to its note file.
constexpr const char *kRestartUrl = "https://restart.test/after-reset";

// A process id that named a process a moment ago and names none now.
std::uint32_t ended_process_id() {
  pid_t pid = 0;
  char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ResetWorker : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    parent_ = dir("parent");
    root_ = parent_ / "data";
    backup_ = parent_ / "tessary-reset-backup-0123456789abcdef0123456789abcdef";
    outside_ = dir("outside");
    write_file(outside_ / "secret.txt", "outside\n");
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
    write_file(root_ / "pilot.lock", "");
    write_file(root_ / "settings.json", "{\"a\":1}\n");
    write_file(root_ / "traces" / "one.jsonl", "{}\n");
    fs::create_symlink(outside_, root_ / "traces" / "elsewhere");
    write_file(root_ / "zeta.txt", "z\n");
    client_ = dir("client") / "config.json";
    write_file(client_, "{\"client\":true}\n");
    fs::create_directories(backup_ / "data");
    fs::create_symlink(TESSARY_BINARY_PATH, dir("bin") / "app");
    // Another program a changed job could name; it would note that it ran.
    write_file(dir("bin") / "other", "#!/bin/sh\necho ran > " + restart_note().string() + "\n");
    fs::permissions(dir("bin") / "other", fs::perms::owner_all);
    fs::create_directories(restart_note().parent_path());
    // Inherited by the worker and so by the application it starts again.
    ::setenv("TSY_AUTH_URL_FILE", restart_note().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TSY_AUTH_URL_FILE");
    TempHome::TearDown();
  }

  // The job as the launcher leaves it: every top-level entry planned, stage
  // "waiting-for-exit", the record beside the root.
  store::ResetJob planned_job() {
    store::ResetJob job;
    job.root = root_;
    job.backup = backup_;
    job.manager_pid = ended_process_id();
    job.root_identity = *store::stamp_path(root_);
    for (const char *name : {"settings.json", "traces", "zeta.txt"})
      job.moves.push_back({root_ / name, backup_ / "data" / name, *store::stamp_path(root_ / name)});
    job.client_files.emplace_back(client_, *store::stamp_path(client_));
    job.executable = (dir("bin") / "app").string();
    job.relaunch_args = {"--subscription-url", kRestartUrl};
    job.relaunch = true;
    job.stage = "waiting-for-exit";
    return job;
  }
  void leave(const store::ResetJob &job) {
    ASSERT_TRUE(store::write_reset_job(job).ok());
    write_file(record_path(), store::reset_record_text(job));
  }

  fs::path job_path() const { return backup_ / "job.json"; }
  fs::path record_path() const { return *store::reset_record_path(root_); }
  fs::path result_path() const { return root_ / store::kResetResultFile; }
  fs::path restart_note() const { return home() / "claude-subscription-homes" / "opened-url"; }
  json stored_job() const { return base::try_parse_json(read_file(job_path())).value_or(json()); }

  platform::ChildResult run_worker(const std::vector<std::string> &extra = {}) {
    platform::ChildSpec spec;
    spec.argv = {TESSARY_BINARY_PATH, "--application-reset-worker", job_path().string()};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.timeout = std::chrono::seconds(60);
    auto run = platform::run_child(spec);
    EXPECT_TRUE(run.ok());
    return run.ok() ? *run : platform::ChildResult{};
  }

  // What a finished reset leaves: the root down to its marker, its lock and the result;
  // every planned entry in the backup as it was; the client file gone without a trace;
  // the outside directory a link pointed at untouched; the application restarted.
  void expect_completed() {
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(root_)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".tsy-rust-pilot", "pilot.lock", "application-reset-result.json"}));
    EXPECT_EQ(read_file(backup_ / "data" / "settings.json"), "{\"a\":1}\n");
    EXPECT_EQ(read_file(backup_ / "data" / "traces" / "one.jsonl"), "{}\n");
    EXPECT_EQ(read_file(backup_ / "data" / "zeta.txt"), "z\n");
    EXPECT_TRUE(fs::is_symlink(backup_ / "data" / "traces" / "elsewhere"));
    EXPECT_EQ(fs::read_symlink(backup_ / "data" / "traces" / "elsewhere"), outside_);
    EXPECT_EQ(read_file(outside_ / "secret.txt"), "outside\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(client_)));
    EXPECT_EQ(std::distance(fs::directory_iterator(client_.parent_path()), fs::directory_iterator()), 0);

    const std::string text = read_file(result_path());
    auto result = base::try_parse_json(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(text, base::wire_json(*result));  // compact, keys sorted
    EXPECT_EQ(base::json_member_or_null(*result, "status"), "completed");
    EXPECT_EQ(base::json_member_or_null(*result, "version"), 1);
    EXPECT_EQ(base::json_member_or_null(*result, "backupPath"), backup_.string());
    EXPECT_EQ(base::json_member_or_null(*result, "skippedClientFiles"), json::array());
    EXPECT_TRUE(base::json_member_or_null(*result, "atMs").is_number_unsigned());
    json archived = json::array();
    for (const char *name : {"settings.json", "traces", "zeta.txt"})
      archived.push_back({{"backup", (backup_ / "data" / name).string()}, {"source", (root_ / name).string()}});
    EXPECT_EQ(base::json_member_or_null(*result, "archivedPaths"), archived);

    const json job = stored_job();
    EXPECT_EQ(base::json_member_or_null(job, "stage"), "completed");
    EXPECT_EQ(base::json_member_or_null(job, "result"), *result);
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_TRUE(wait_until([&] { return read_file(restart_note()) == kRestartUrl; })) << read_file(restart_note());
  }

  // Nothing of the root moved and no result claims otherwise.
  void expect_untouched() {
    EXPECT_EQ(read_file(root_ / "settings.json"), "{\"a\":1}\n");
    EXPECT_EQ(read_file(root_ / "traces" / "one.jsonl"), "{}\n");
    EXPECT_EQ(read_file(root_ / "zeta.txt"), "z\n");
    EXPECT_EQ(read_file(client_), "{\"client\":true}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(backup_ / "data"), fs::directory_iterator()), 0);
  }

  // An isolated reset of a root that ran on its persistent web view store, with a store of
  // another root beside it; `clear` is what the job asks. The own store is gone afterwards
  // exactly when the job asked; the other root's store always stays.
  void reset_with_web_view_stores(bool clear) {
    auto own = platform::check_isolated_store_dir(root_);
    auto other = platform::check_isolated_store_dir(outside_);
    ASSERT_TRUE(own.ok() && other.ok());
    std::vector<fs::path> own_folders, other_folders;
    for (const fs::path &base : {platform::webview_store_data_dir(), platform::webview_store_cache_dir()}) {
      own_folders.push_back(base / platform::webview_store_id_text(*own));
      other_folders.push_back(base / platform::webview_store_id_text(*other));
    }
    for (const fs::path &folder : own_folders) write_file(folder / "kept", "page data\n");
    for (const fs::path &folder : other_folders) write_file(folder / "kept", "page data\n");
    store::ResetJob job = planned_job();
    job.isolated = true;
    job.relaunch_args.push_back("--pilot-webview-persistent");
    job.clear_browser_stores = clear;
    leave(job);
    auto run = run_worker();
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    expect_completed();
    for (const fs::path &folder : own_folders) EXPECT_EQ(fs::exists(folder), !clear) << folder;
    for (const fs::path &folder : other_folders) EXPECT_TRUE(fs::exists(folder / "kept")) << folder;
  }

  fs::path parent_, root_, backup_, outside_, client_;
};

TEST_F(ResetWorker, CompletesTheJobAndStartsTheApplicationAgain) {
  leave(planned_job());
  auto run = run_worker();
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "tessary-reset-ready\n");
  EXPECT_EQ(run.standard_error, "");
  expect_completed();
  EXPECT_NE(base::json_member_or_null(stored_job(), "worker_pid"), 0);
}

TEST_F(ResetWorker, JobAskingToClearBrowserStoresRemovesTheRootsIsolatedStore) { reset_with_web_view_stores(true); }

TEST_F(ResetWorker, JobNotAskingKeepsTheRootsIsolatedStore) { reset_with_web_view_stores(false); }

TEST_F(ResetWorker, RefusedJobsEndWithTheirTextAndMoveNothing) {
  struct Case {
    const char *name;
    std::function<void(store::ResetJob &)> spoil;  // before the job is left
    std::function<void()> after;                   // after it is left
    std::string error;
  };
  platform::UniqueFd held;
  const Case cases[] = {
      {"no job", {}, [&] { fs::remove(job_path()); }, "重置任务不存在"},
      {"no record", {}, [&] { fs::remove(record_path()); }, "重置恢复任务不匹配"},
      {"source through a link",
       [&](store::ResetJob &job) {
         fs::create_directory_symlink(root_, parent_ / "alias");
         job.moves[0].source = parent_ / "alias" / "settings.json";
       },
       {},
       "重置目录经过符号链接或类型已变化，原数据保留"},
      {"destination outside the backup",
       [&](store::ResetJob &job) { job.moves[1].destination = outside_ / "traces"; },
       {},
       "重置目标不属于本次备份"},
      {"recovery required",
       [](store::ResetJob &job) { job.stage = "recovery-required"; },
       {},
       "重置回退遇到外部修改，原目录和备份都已保留。请先比较并恢复需要的文件，再重试；不要删除两个版本。\n原目录：" +
           root_.string() + "\n备份：" + backup_.string()},
      {"another program to start again",
       [&](store::ResetJob &job) { job.executable = (dir("bin") / "other").string(); },
       {},
       "无效重置任务，原数据保留"},
      {"another worker",
       {},
       [&] {
         held = platform::UniqueFd(::open((backup_ / "worker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
       },
       "重置进程仍在运行"},
  };
  for (const Case &c : cases) {
    store::ResetJob job = planned_job();
    if (c.spoil) c.spoil(job);
    leave(job);
    const std::string job_text = read_file(job_path());
    if (c.after) c.after();
    auto run = run_worker();
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_EQ(run.standard_error, c.error + "\n") << c.name;
    EXPECT_EQ(run.standard_output, "") << c.name;
    expect_untouched();
    EXPECT_FALSE(fs::exists(result_path())) << c.name;
    if (fs::exists(job_path())) {
      EXPECT_EQ(read_file(job_path()), job_text) << c.name;
    }
    EXPECT_FALSE(fs::exists(restart_note())) << c.name;
    held.reset();
    fs::remove(parent_ / "alias");
    fs::remove(record_path());
  }
}

// A planned file replaced by a link to a file outside the root: the check before the
// first move refuses it, nothing moves, and the link's target is left as it was.
TEST_F(ResetWorker, PlannedFileSwappedForALinkOutsideStopsBeforeAnyMove) {
  store::ResetJob job = planned_job();
  leave(job);
  fs::remove(root_ / "zeta.txt");
  fs::create_symlink(outside_ / "secret.txt", root_ / "zeta.txt");

  auto run = run_worker();
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_output, "tessary-reset-ready\n");
  EXPECT_EQ(run.standard_error, "重置路径类型已变化，保留原文件与恢复现场\n");
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "outside\n");
  EXPECT_TRUE(fs::is_symlink(root_ / "zeta.txt"));
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\"a\":1}\n");
  EXPECT_TRUE(fs::exists(root_ / "traces" / "one.jsonl"));
  EXPECT_EQ(read_file(client_), "{\"client\":true}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(backup_ / "data"), fs::directory_iterator()), 0);

  auto result = base::try_parse_json(read_file(result_path())).value_or(json());
  EXPECT_EQ(base::json_member_or_null(result, "status"), "failed");
  EXPECT_EQ(base::json_member_or_null(result, "reason"), "重置路径类型已变化，保留原文件与恢复现场");
  EXPECT_EQ(base::json_member(result, "archivedPaths"), nullptr);
  EXPECT_EQ(base::json_member_or_null(stored_job(), "stage"), "rolled-back");
  EXPECT_FALSE(fs::exists(record_path()));  // nothing to resume: the root is intact
  EXPECT_TRUE(wait_until([&] { return fs::exists(restart_note()); }));
}

// The isolated test pause after the first move is where a worker is killed; the same
// job started again finishes the reset without pausing a second time.
TEST_F(ResetWorker, KilledDuringTheTestPauseAndStartedAgainEndsTheSame) {
  store::ResetJob job = planned_job();
  job.isolated = true;
  job.test_pause = true;
  leave(job);

  pid_t pid = 0;
  std::vector<std::string> args = {TESSARY_BINARY_PATH, "--application-reset-worker", job_path().string(),
                                   "--pilot-root", root_.string()};
  std::vector<char *> argv;
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const bool paused = wait_until([&] { return fs::exists(backup_ / "pause-used"); });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(paused);
  EXPECT_EQ(read_file(backup_ / "pause-used"), "isolated reset crash fixture\n");

  // Cut off after the first move: the job says so and the record still points at it.
  EXPECT_EQ(base::json_member_or_null(stored_job(), "stage"), "archiving");
  EXPECT_TRUE(fs::exists(backup_ / "data" / "settings.json"));
  EXPECT_FALSE(fs::exists(root_ / "settings.json"));
  EXPECT_TRUE(fs::exists(root_ / "traces"));
  EXPECT_TRUE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(result_path()));

  auto run = run_worker({"--pilot-root", root_.string()});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "tessary-reset-ready\n");
  expect_completed();
}

// A change made while the worker pauses after its first move: the move that meets it
// fails, the first move is taken back, and the application restarts on intact data.
TEST_F(ResetWorker, ChangeDuringArchivingUndoesTheMovesMade) {
  store::ResetJob job = planned_job();
  job.isolated = true;
  job.test_pause = true;
  leave(job);
  std::thread harness([&] {
    if (!wait_until([&] { return fs::exists(backup_ / "pause-used"); })) return;
    write_file(root_ / "zeta.txt", "changed\n");
    write_file(backup_ / "continue", "");
  });
  auto run = run_worker({"--pilot-root", root_.string()});
  harness.join();
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_error, "重置过程中有外部修改，原文件保留\n");
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\"a\":1}\n");
  EXPECT_EQ(read_file(root_ / "traces" / "one.jsonl"), "{}\n");
  EXPECT_EQ(read_file(root_ / "zeta.txt"), "changed\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(backup_ / "data"), fs::directory_iterator()), 0);
  EXPECT_EQ(read_file(client_), "{\"client\":true}\n");
  EXPECT_EQ(base::json_member_or_null(stored_job(), "stage"), "rolled-back");
  EXPECT_FALSE(fs::exists(record_path()));
  auto result = base::try_parse_json(read_file(result_path())).value_or(json());
  EXPECT_EQ(base::json_member_or_null(result, "reason"), "重置过程中有外部修改，原文件保留");
  EXPECT_TRUE(wait_until([&] { return fs::exists(restart_note()); }));
}

// A new file at a source that was already moved: the moved entry cannot go back, both
// versions stay, the record stays so that every later start refuses, no restart.
TEST_F(ResetWorker, NewerFileAtAMovedSourceRequiresRecovery) {
  store::ResetJob job = planned_job();
  job.isolated = true;
  job.test_pause = true;
  leave(job);
  std::thread harness([&] {
    if (!wait_until([&] { return fs::exists(backup_ / "pause-used"); })) return;
    write_file(root_ / "settings.json", "{\"new\":1}\n");
    write_file(root_ / "zeta.txt", "changed\n");
    write_file(backup_ / "continue", "");
  });
  auto run = run_worker({"--pilot-root", root_.string()});
  harness.join();
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_error,
            "重置过程中有外部修改，原文件保留；重置回退遇到较新外部文件，两个版本均已保留在原目录与备份中\n");
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\"new\":1}\n");
  EXPECT_EQ(read_file(backup_ / "data" / "settings.json"), "{\"a\":1}\n");
  EXPECT_EQ(base::json_member_or_null(stored_job(), "stage"), "recovery-required");
  EXPECT_TRUE(fs::exists(record_path()));
  EXPECT_EQ(read_file(client_), "{\"client\":true}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(restart_note()));
}

// A client file edited after planning stays and is named in the result; one the user
// deleted meanwhile is simply not there to report.
TEST_F(ResetWorker, EditedClientFileStaysAndIsListed) {
  store::ResetJob job = planned_job();
  const fs::path gone = dir("client2") / "auth.json";
  write_file(gone, "{}");
  job.client_files.emplace_back(gone, *store::stamp_path(gone));
  leave(job);
  write_file(client_, "{\"client\":\"edited\"}\n");
  fs::remove(gone);

  auto run = run_worker();
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(read_file(client_), "{\"client\":\"edited\"}\n");
  auto result = base::try_parse_json(read_file(result_path())).value_or(json());
  EXPECT_EQ(base::json_member_or_null(result, "skippedClientFiles"),
            json::array({{{"path", client_.string()}, {"reason", "客户端配置已被外部修改，原文件与暂存版本保留"}}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(gone.parent_path()), fs::directory_iterator()), 0);
}

// The flag without a job path after it is no worker role: the start goes on as usual
// (here a command run on a fresh isolated root, which it prepares).
TEST_F(ResetWorker, FlagWithoutAJobPathStartsTheApplication) {
  const fs::path fresh = home() / "fresh-root";
  platform::ChildSpec spec;
  spec.argv = {TESSARY_BINARY_PATH, "--rpc", "--pilot-root", fresh.string(), "--application-reset-worker"};
  spec.timeout = std::chrono::seconds(60);
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0) << run->standard_error;
  EXPECT_EQ(read_file(fresh / ".tsy-rust-pilot"), "isolated-rust-pilot-v1\n");
}

}  // namespace
}  // namespace tessary::shell
