/*
 * Exercises the lease that lets one process at a time write a trace directory: taking it, refusing
 * it, releasing it and taking it over from a killed holder. Contention needs a real second
 * process, so the test binary starts itself again with an environment variable set; a static
 * initializer in that copy takes the lease and parks before any test can run. Parent and child
 * share nothing but the directory, where a marker file reports the child's outcome. The remaining
 * tests stay in one process, planting lease files or symbolic links in a temporary root and
 * checking the result, the exact error text and what is left on disk.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_writer.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

// Both the switch and the argument: its presence turns a start of the binary into the child, and
// its value is the root to lease.
constexpr const char *kChildRootVariable = "TESSARY_TEST_LEASE_CHILD_ROOT";

// When this test binary is started again as the lease-holding child, it takes the
// lease, says so with a marker file and waits to be killed, leaving the lease behind.
[[maybe_unused]] const bool kLeaseChild = [] {
  const char *root = std::getenv(kChildRootVariable);
  // An ordinary run ends here, and static initialization goes on to the tests.
  if (root == nullptr) return false;
  // Never outlive the test: a child left behind would keep the test runner's output open.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(300);
  // Stays in scope through the endless pause below, so its destructor never runs and SIGKILL
  // leaves the lease file on disk.
  auto lease = acquire_trace_write_lease(root);
  // Written whole under another name first, so the parent never reads a partial marker.
  write_file(fs::path(root) / "child-ready.tmp", lease.ok() ? "held" : lease.error());
  fs::rename(fs::path(root) / "child-ready.tmp", fs::path(root) / "child-ready");
  // The marker already holds the error text by now, so the parent's comparison with "held" shows
  // why the child failed.
  if (!lease.ok()) ::_exit(3);
  for (;;) ::pause();
}();

// The variable is set after the fork, so the parent's environment is untouched. The exec then
// gives the child a fresh image whose static initializers run again and find it.
pid_t start_lease_child(const fs::path &root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildRootVariable, root.c_str(), 1);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  return pid;
}

// Kills and reaps the child on every way out of the test, failed assertions included.
struct ChildGuard {
  // Values of zero or below mean nothing to clean up; kill with -1 would signal every process the
  // user may signal.
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Polls 6000 times, 10 ms apart, so it gives up after roughly a minute.
bool wait_for_file(const fs::path &path) {
  // A sanitizer build of the child can take a while to start on a loaded machine.
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TraceWriteLeaseTest : public tessary::testing::TempHome {
 protected:
  fs::path root() { return dir("traces"); }
  fs::path lease_file() { return root() / kTraceWriterLeaseName; }
  // The root must exist up front, as some tests plant a file or link in it before asking for a
  // lease.
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(root());
  }
};

TEST_F(TraceWriteLeaseTest, SecondProcessIsRefusedUntilTheFirstExitsLeavingItsLease) {
  pid_t child = start_lease_child(root());
  ASSERT_GT(child, 0);
  ChildGuard guard{child};
  ASSERT_TRUE(wait_for_file(root() / "child-ready"));
  ASSERT_EQ(read_file(root() / "child-ready"), "held");
  auto refused = acquire_trace_write_lease(root());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Trace 数据目录已有原生写入者，原记录保持不变");
  std::string child_lease = read_file(lease_file());

  ::kill(child, SIGKILL);
  int status = 0;
  // Reaping proves the child has ended, so the takeover below cannot race with a process that is
  // still exiting.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The pid is reaped and may be reused, so the guard must no longer signal it.
  guard.pid = -1;
  ASSERT_EQ(read_file(lease_file()), child_lease) << "a killed writer leaves its lease behind";

  auto taken = acquire_trace_write_lease(root());
  ASSERT_TRUE(taken.ok()) << taken.error();
  auto lease = nlohmann::json::parse(read_file(lease_file()));
  EXPECT_EQ(lease["pid"], static_cast<int>(::getpid()));
  EXPECT_NE(lease["leaseId"], nlohmann::json::parse(child_lease)["leaseId"]);
}

TEST_F(TraceWriteLeaseTest, LeaseFileHasTheDocumentedShapeAndPrivateModes) {
  auto lease = acquire_trace_write_lease(root());
  ASSERT_TRUE(lease.ok()) << lease.error();
  std::string text = read_file(lease_file());
  EXPECT_EQ(text, lease->lease_text());
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["leaseId"].get<std::string>().size(), 32u);
  EXPECT_FALSE(doc["startedAt"].get<std::string>().empty());
  // Serializing the parsed document again must give the same bytes, so added whitespace would fail
  // here.
  EXPECT_EQ(text, base::wire_json(doc)) << "compact JSON";
  EXPECT_EQ(fs::status(lease_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root() / kTraceWriterLockName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(verify_trace_write_lease(*lease).ok());
}

TEST_F(TraceWriteLeaseTest, ReleaseRemovesTheLeaseButKeepsTheLockFile) {
  {
    auto lease = acquire_trace_write_lease(root());
    ASSERT_TRUE(lease.ok());
  }
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_TRUE(fs::exists(root() / kTraceWriterLockName));
  // The temporary lease is released at the end of this statement; the leftover lock file does not
  // prevent a new acquisition.
  EXPECT_TRUE(acquire_trace_write_lease(root()).ok());
}

// Release happens at the inner closing brace, so the last check shows that it leaves a lease file
// alone once the text is no longer its own.
TEST_F(TraceWriteLeaseTest, EditedLeaseStopsTheWriterAndSurvivesRelease) {
  {
    auto lease = acquire_trace_write_lease(root());
    ASSERT_TRUE(lease.ok());
    write_file(lease_file(), R"({"leaseId":"x","pid":1,"startedAt":"y","version":1})");
    auto verified = verify_trace_write_lease(*lease);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "Trace 写入租约已被外部修改，停止写入并保留所有历史；请停止 Trace 后检查原写入者");
  }
  EXPECT_EQ(read_file(lease_file()), R"({"leaseId":"x","pid":1,"startedAt":"y","version":1})");
}

TEST_F(TraceWriteLeaseTest, LeaseNamingALiveUnrelatedProcessIsReplacedWhileWeHoldTheLock) {
  // pid 1 is alive but cannot be a writer: holding the lock proves no writer is.
  write_file(lease_file(), R"({"leaseId":"old","pid":1,"startedAt":"2024-01-01T00:00:00.000Z","version":1})");
  auto lease = acquire_trace_write_lease(root());
  ASSERT_TRUE(lease.ok()) << lease.error();
  EXPECT_NE(nlohmann::json::parse(read_file(lease_file()))["leaseId"], "old");
}

// The PID cases sit at the edges of the valid range: zero, a negative, a string, and 2147483648,
// one more than a signed 32-bit integer holds.
TEST_F(TraceWriteLeaseTest, MalformedLeasesAreRefusedAndKept) {
  // The size limit is tested on both sides: 4097 bytes is refused, while valid JSON padded with
  // trailing spaces to exactly 4096 is accepted.
  std::string big(4097, ' ');
  std::string exact = R"({"leaseId":"a","pid":999999999,"startedAt":"b","version":1})";
  exact += std::string(4096 - exact.size(), ' ');
  struct Case {
    std::string text;
    const char *error;  // nullptr: accepted
  } cases[] = {
      {R"({"leaseId":"a","pid":0,"startedAt":"b","version":1})", "Trace 写入租约 PID 无效，已保留"},
      {R"({"leaseId":"a","pid":-5,"startedAt":"b","version":1})", "Trace 写入租约 PID 无效，已保留"},
      {R"({"leaseId":"a","pid":2147483648,"startedAt":"b","version":1})", "Trace 写入租约 PID 无效，已保留"},
      {R"({"leaseId":"a","pid":"12","startedAt":"b","version":1})", "Trace 写入租约 PID 无效，已保留"},
      {R"({"leaseId":"","pid":12,"startedAt":"b","version":1})", "Trace 写入租约版本或身份无效，已保留"},
      {R"({"leaseId":"a","pid":12,"startedAt":"b","version":2})", "Trace 写入租约版本或身份无效，已保留"},
      {"{not json", "Trace 写入租约正在初始化或损坏，原记录已保留"},
      {big, "Trace 写入租约超过上限，未替换"},
      {exact, nullptr},
  };
  for (const auto &c : cases) {
    write_file(lease_file(), c.text);
    auto lease = acquire_trace_write_lease(root());
    if (c.error == nullptr) {
      EXPECT_TRUE(lease.ok()) << lease.error();
      continue;
    }
    ASSERT_FALSE(lease.ok()) << c.text;
    EXPECT_EQ(lease.error(), c.error) << c.text;
    EXPECT_EQ(read_file(lease_file()), c.text);
  }
}

TEST_F(TraceWriteLeaseTest, SymlinkedLockOrRootIsRefused) {
  // The link's target is never created, so the refusal concerns the link itself.
  fs::create_symlink(root() / "elsewhere", root() / kTraceWriterLockName);
  auto lease = acquire_trace_write_lease(root());
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), "Trace 写入锁不是普通文件，原记录保留");

  fs::create_directories(dir("real"));
  // The target is a real directory, so the link in the path is the sole reason to refuse.
  fs::create_directory_symlink(dir("real"), home() / "linked");
  auto through_link = acquire_trace_write_lease(home() / "linked");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error(), "Trace 写入目录经过符号链接，未写入");
}

}  // namespace
}  // namespace tessary::trace
