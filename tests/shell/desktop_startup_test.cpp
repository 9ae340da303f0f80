/*
 * Checks what the program does at start: how spans become milliseconds, how an interrupted reset
 * is found, validated and handed to a worker, and how a run removes an isolated root's WebView
 * store. The reset tests share a fixture that lays out a data root with its backup and keeps the
 * job as JSON in memory; a test alters the job or the files, then lets the store functions read
 * them from disk. check_pending_reset answers an error, nothing, or the job's path, which is what
 * resume_pending_reset takes. Messages are compared in full, so a changed wording has to be
 * changed here too.
 */
#include "shell/desktop_startup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "interrupted_reset.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/webview_stores.hpp"
#include "store/pending_reset.hpp"
#include "store/reset_job.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

TEST(StartupTimings, WholeMillisecondsOfTheSpan) {
  using namespace std::chrono;
  // The span is cut down, not rounded: 999,999 ns still gives 0, and 2 s plus 999,999,999 ns gives
  // 2999 although it is one nanosecond short of 3000 ms.
  const std::pair<steady_clock::duration, std::uint64_t> cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(999'999), 0},
      {milliseconds(1), 1},
      {milliseconds(1500), 1500},
      {seconds(2) + nanoseconds(999'999'999), 2999},
  };
  for (const auto &[span, ms] : cases) EXPECT_EQ(startup_elapsed_ms(span), ms) << span.count();
}

// A data root with a reset that was interrupted: the root, its backup directory beside
// it with job.json, and the record that points at the job.
class PendingReset : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    prepare();
  }
  // The table test calls this again for each case, so it has to set every member anew, job_
  // included, and not just the files.
  void prepare() {
    parent_ = dir("parent");
    root_ = parent_ / "data";
    // The exact bytes count, final newline included: the case below that drops the newline is
    // refused as a changed root identity.
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
    backup_ = testing::interrupted_reset_backup(root_);
    job_ = testing::interrupted_reset_job(root_);
  }
  fs::path job_path() const { return backup_ / "job.json"; }
  fs::path record_path() const { return *store::reset_record_path(root_); }
  std::string record_text() const { return testing::interrupted_reset_record(root_, job_path()); }
  // Uses job_ as it is at the call. A change made to job_ afterwards reaches the disk only if the
  // test writes job.json again itself.
  void leave_reset() { testing::leave_interrupted_reset(root_, job_path(), job_); }
  fs::path parent_, root_, backup_;
  json job_;
};

TEST_F(PendingReset, NoRecordMeansNothingPending) {
  // Nothing pending is a success holding an empty optional, so the result and the optional inside
  // it are checked separately.
  auto pending = store::check_pending_reset(root_);
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_FALSE(pending->has_value());
}

TEST_F(PendingReset, InterruptedJobIsNamedForResuming) {
  leave_reset();
  auto pending = store::check_pending_reset(root_);
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(**pending, job_path());
  EXPECT_EQ(record_path().parent_path(), parent_);
  // The fixed parts make 20 characters, so the whole name has 44, leaving 24 for the rest.
  EXPECT_EQ(record_path().filename().string().size(), std::string(".tessary-reset-.json").size() + 24);
}

TEST_F(PendingReset, RecordsThatCannotBeTrustedAreRefusedAndKept) {
  struct Case {
    const char *name;
    // Runs after leave_reset(), so it starts from a complete record and job and breaks one thing
    // in them.
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"half-written record", [&] { write_file(record_path(), record_text().substr(0, 20)); },
       "重置恢复记录损坏，原数据保留"},
      {"other root",
       [&] {
         write_file(record_path(),
                    base::wire_json({{"job", job_path().string()}, {"root", "/moved/data"}, {"version", 1}}));
       },
       "重置恢复目录不匹配，原数据保留"},
      {"no job path",
       [&] {
         write_file(record_path(), base::wire_json({{"root", root_.string()}, {"version", 1}}));
       },
       "缺少重置恢复路径"},
      {"deleted job", [&] { fs::remove(job_path()); }, "重置恢复任务不存在，原数据保留"},
      {"pretty record", [&] { write_file(record_path(), json::parse(record_text()).dump(2)); },
       "重置任务身份不匹配，原数据保留"},
      {"repeated key",
       [&] {
         // Edited as text because a JSON object cannot hold one key twice. Position 1 is just
         // behind the opening brace, so the extra stage comes before the job's own.
         std::string text = base::stored_json(job_);
         text.insert(1, "\"stage\": \"archiving\",");
         write_file(job_path(), text);
       },
       "重置任务格式无效：字段重复"},
      {"no stage",
       [&] {
         job_.erase("stage");
         write_file(job_path(), base::stored_json(job_));
       },
       "重置任务格式无效：缺少 stage"},
      {"marker without newline", [&] { write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1"); },
       "重置数据目录身份已变化，原数据保留"},
      {"manager pid 0",
       [&] {
         job_["manager_pid"] = 0;
         write_file(job_path(), base::stored_json(job_));
       },
       "无效重置任务，原数据保留"},
      {"101 relaunch arguments",
       [&] {
         // Expects the same message as the pid case above, so only the case name in a failure
         // tells the two apart.
         job_["relaunch_args"] = json(std::vector<std::string>(101, "x"));
         write_file(job_path(), base::stored_json(job_));
       },
       "无效重置任务，原数据保留"},
      {"move out of the backup",
       [&] {
         // The folder is made first, so that the refusal rests on the destination lying outside
         // the backup and not on a missing directory.
         fs::create_directories(parent_ / "elsewhere");
         job_["moves"][0]["destination"] = (parent_ / "elsewhere" / "settings.json").string();
         write_file(job_path(), base::stored_json(job_));
       },
       "重置目标不属于本次备份"},
      {"move of the root itself",
       [&] {
         job_["moves"][0]["source"] = root_.string();
         write_file(job_path(), base::stored_json(job_));
       },
       "重置来源覆盖恢复现场"},
      {"recovery required",
       [&] {
         // The expected text is built once, with the table, and stays right because prepare()
         // arrives at the same root_ and backup_ paths every time.
         job_["stage"] = "recovery-required";
         write_file(job_path(), base::stored_json(job_));
       },
       "重置回退遇到外部修改，原目录和备份都已保留。请先比较并恢复需要的文件，再重试；不要删除两个版本。\n原目录：" +
           root_.string() + "\n备份：" + backup_.string()},
  };
  for (const Case &c : cases) {
    // Removing parent_ takes the root, the backup and the record together, so no case sees a file
    // or marker that an earlier one spoiled.
    fs::remove_all(parent_);
    prepare();
    leave_reset();
    c.spoil();
    // Read after the spoiling and before the check, so the comparison below demands that even a
    // damaged record is left byte for byte as it was found, neither repaired nor removed.
    const std::optional<std::string> record =
        fs::exists(record_path()) ? std::optional(read_file(record_path())) : std::nullopt;
    auto pending = store::check_pending_reset(root_);
    ASSERT_FALSE(pending.ok()) << c.name;
    EXPECT_EQ(pending.error(), c.error) << c.name;
    if (record) {
      EXPECT_EQ(read_file(record_path()), *record) << c.name;
    }
  }
}

TEST_F(PendingReset, BackupNameMustCarryThirtyTwoHexDigits) {
  // The first name carries 31 digits, the second 33, and the third lacks the prefix, so testing
  // only the prefix or a minimum length would let one of them through.
  for (const char *name : {"tessary-reset-backup-0123456789abcdef0123456789abcde",
                           "tessary-reset-backup-0123456789abcdef0123456789abcdef0", "reset-backup-x"}) {
    const fs::path other = parent_ / name;
    fs::create_directories(other);
    job_["backup"] = other.string();
    // Reading and validating are separate steps: a job with a wrong backup name still reads well,
    // and it is validate_reset_job that refuses it.
    auto job = store::read_reset_job(base::stored_json(job_));
    ASSERT_TRUE(job.ok()) << job.error();
    Status valid = store::validate_reset_job(*job);
    ASSERT_FALSE(valid.ok()) << name;
    EXPECT_EQ(valid.error(), "重置备份目录不匹配，原数据保留") << name;
  }
}

TEST_F(PendingReset, StampsRefuseLinksAndFilesPastTheCap) {
  write_file(dir("s") / "plain", "x");
  fs::create_symlink(dir("s") / "plain", dir("s") / "link");
  // The link's target is an existing plain file, so the refusal is about the link itself;
  // following it would have succeeded.
  auto linked = store::stamp_path(dir("s") / "link");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "重置路径类型已变化，保留原文件与恢复现场");
  // The cap is inclusive: 134217728 bytes (128 × 1024 × 1024) are stamped, one byte more is
  // refused.
  for (std::uintmax_t size : {std::uintmax_t{134217728}, std::uintmax_t{134217729}}) {
    const fs::path big = dir("s") / "big";
    write_file(big, "");
    // Growing an empty file sets its size without writing the content, which keeps this quick and,
    // where the file system supports sparse files, small on disk.
    fs::resize_file(big, size);
    auto stamped = store::stamp_path(big);
    EXPECT_EQ(stamped.ok(), size == 134217728) << size;
    if (!stamped.ok()) {
      EXPECT_EQ(stamped.error(), "重置文件超过校验上限，保留原文件");
    }
    fs::remove(big);
  }
}

// The worker stands in as a script that writes down its arguments.
class ResumedReset : public PendingReset {
 protected:
  fs::path worker_script() {
    const fs::path script = dir("bin") / "worker";
    const fs::path out = dir("bin") / "arguments";
    // The arguments go to a .tmp name that is then renamed, because arguments_written() takes the
    // file's existence as the sign that it is complete. Each argument gets a line of its own.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                           out.string() + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // Polls every 20 ms for up to 10 s, since the worker may still be running when
  // resume_pending_reset returns. If the file never shows, the empty answer fails the caller's
  // comparison.
  std::optional<std::string> arguments_written() {
    const fs::path out = dir("bin") / "arguments";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(out)) return std::nullopt;
    return read_file(out);
  }
};

TEST_F(ResumedReset, IsolatedJobStartsTheWorkerOnItsRoot) {
  // Set before leave_reset(), because resume_pending_reset is given only the job's path and has to
  // find the flag in the file.
  job_["isolated"] = true;
  leave_reset();
  std::ostringstream err;
  EXPECT_EQ(resume_pending_reset(job_path(), worker_script(), err), 0);
  EXPECT_EQ(err.str(), "正在恢复上次重置，原数据与备份保留；完成后会重新打开应用。\n");
  EXPECT_EQ(arguments_written(),
            "--application-reset-worker\n" + job_path().string() + "\n--pilot-root\n" + root_.string() + "\n");
}

TEST_F(ResumedReset, SharedRootJobGetsNoPilotRoot) {
  leave_reset();
  std::ostringstream err;
  EXPECT_EQ(resume_pending_reset(job_path(), worker_script(), err), 0);
  EXPECT_EQ(arguments_written(), "--application-reset-worker\n" + job_path().string() + "\n");
}

TEST_F(ResumedReset, FailuresEndTheStartWithCodeTwo) {
  struct Case {
    const char *name;
    std::function<fs::path()> prepare;  // answers the executable
    const char *error;
  };
  const Case cases[] = {
      {"job vanished",
       [&] {
         // The executable answered here does work, so code 2 can only come from the missing job.
         fs::remove(job_path());
         return worker_script();
       },
       "重置任务不存在\n"},
      {"worker cannot start", [&] { return dir("bin") / "missing-worker"; },
       "无法恢复重置工作进程，备份与原目录保留\n"},
  };
  for (const Case &c : cases) {
    // Also puts back the job file that the first case removed, so the second one fails for its
    // executable alone.
    leave_reset();
    const fs::path executable = c.prepare();
    std::ostringstream err;
    EXPECT_EQ(resume_pending_reset(job_path(), executable, err), 2) << c.name;
    // The whole stream is compared, so a worker that cannot start must not be preceded by the line
    // announcing the recovery.
    EXPECT_EQ(err.str(), c.error) << c.name;
  }
}

class IsolatedStoreRemoval : public testing::TempHome {};

TEST_F(IsolatedStoreRemoval, RunRemovesItsOwnStoreAndEnds) {
  const fs::path root = dir("root");
  const std::string ours = platform::webview_store_id_text(*platform::check_isolated_store_dir(root));
  // Each base directory gets the root's own store and a neighbour, so removing too much is noticed
  // as well as removing too little.
  for (const fs::path &base : {platform::webview_store_data_dir(), platform::webview_store_cache_dir()}) {
    write_file(base / ours / "entry", "x");
    write_file(base / "other-store" / "entry", "keep");
  }
  platform::ChildSpec spec;
  // The run is told only the root, so it has to arrive at the same store id that the test computed
  // above.
  spec.argv = {TESSARY_BINARY_PATH, "--pilot-remove-webview-store", "--pilot-root", root.string()};
  spec.timeout = std::chrono::seconds(60);
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->standard_error;
  EXPECT_EQ(run->standard_output, "isolated WebView store removed\n");
  for (const fs::path &base : {platform::webview_store_data_dir(), platform::webview_store_cache_dir()}) {
    EXPECT_FALSE(fs::exists(base / ours)) << base;
    EXPECT_EQ(read_file(base / "other-store" / "entry"), "keep") << base;
  }
}

}  // namespace
}  // namespace tessary::shell
