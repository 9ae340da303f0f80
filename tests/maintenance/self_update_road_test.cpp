// The whole road of an update on loopback, with the application itself: version A
// installed with scripts/install.sh into a temporary home, version B packaged with
// scripts/package.sh and signed with a key made for the test, served by a local feed; A
// checks, downloads, restarts and installs, and the update helper swaps `current` and
// waits for B's health confirmation (self_update_fixture.hpp). Where the test is about
// A's part, B is the small stand-in program or a script that exits at once.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "core/update_methods.hpp"
#include "maintenance/fault_points.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/self_update_fixture.hpp"
#include "platform/child_process.hpp"
#include "platform/process_liveness.hpp"
#include "support/rpc_session.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

class SelfUpdateRoad : public SelfUpdateFixture {
 protected:
  void install_version_a() { install(release_build("1.0.0")); }
  // A (from `current`) checks, downloads and asks for the install; answers once A ended.
  void update_from_a() { update("1.0.0", "1.1.0", install_root_ / "current" / "bin" / "tessary"); }
};

// B is the application too in this test, since after the swap it must serve the data root and
// answer getUpdateState.
TEST_F(SelfUpdateRoad, NewVersionRunsFromCurrentAfterItsHealthConfirmation) {
  install_version_a();
  publish(release_build("1.1.0"));
  update_from_a();
  // A fatal assertion inside update() ends only that function. Without this return the checks
  // below would go on with a result_ that may still be null.
  if (HasFatalFailure()) return;

  EXPECT_EQ(result_["status"], "completed") << result_.dump(2);
  EXPECT_EQ(result_["startupVerified"], true);
  EXPECT_EQ(result_["dataAccessGranted"], true);
  EXPECT_EQ(result_["installed"], true);
  EXPECT_EQ(result_["rollbackPerformed"], false);
  EXPECT_EQ(result_["manualRecoveryRequired"], false);
  // After a completed update the backup is the version that was replaced, so the role and the path
  // both point at the 1.0.0 folder, which must still hold its program.
  EXPECT_EQ(result_["backupRole"], "previous-application");
  EXPECT_EQ(result_["backupApplication"], fs::canonical(version_dir("1.0.0")).string());
  EXPECT_EQ(result_["backupRetained"], true);
  EXPECT_EQ(fs::canonical(install_root_ / "current"), fs::canonical(version_dir("1.1.0")));
  EXPECT_TRUE(fs::is_regular_file(version_dir("1.0.0") / "bin" / "tessary"));

  const long b_pid = started_process(fs::canonical(version_dir("1.1.0") / "bin" / "tessary"));
  ASSERT_GT(b_pid, 0);
  // The process that serves the data root has to be the very one the helper reported, not a second
  // start of the same program.
  EXPECT_EQ(base::json_member_or_null(result_, "startupPid"), b_pid);

  // The next start through the launcher reports the completed update, and the new
  // version is an installed one that can itself be updated.
  stop_version("1.1.0");
  // The B that the helper started served this same data root, which is why it is stopped before
  // the session opens.
  testing::RpcSession next(root_, environment_, {}, launcher());
  ASSERT_TRUE(next.started().ok()) << next.started().error();
  auto state = next.result("getUpdateState");
  ASSERT_TRUE(state.ok()) << state.error() << next.standard_error();
  EXPECT_EQ((*state)["currentVersion"], "1.1.0");
  EXPECT_EQ((*state)["installMode"], "automatic");
  EXPECT_EQ((*state)["status"], "idle") << state->dump();
  // The update state itself is back to idle after the restart; the outcome of the install is kept
  // apart from it in lastInstall.
  EXPECT_EQ(base::json_member_or_null((*state)["lastInstall"], "status"), "completed") << state->dump();
  EXPECT_EQ(next.finish(), 0) << next.standard_error();
}

TEST_F(SelfUpdateRoad, ArchiveReachingOutOfItsFolderIsRefusedAndTheInstallStaysAsItWas) {
  install_version_a();
  testing::write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  // Type '0' is a regular file and '2' a symbolic link, whose last field is the target. The third
  // case looks harmless as text: d/d/../../etc, read from data, gives data/etc. But data/d points
  // to ".", so d/d is still data, the two ".." climb above the version folder, and etc lies
  // outside it.
  struct Case {
    const char *name;
    std::vector<testing::TarEntry> entries;
  } cases[] = {
      {"../ entry", {{"../../escaped", '0', "x"}}},
      {"link out of the folder", {{"./data/out", '2', "", "../../../../escaped"}}},
      {"link out through an earlier link", {{"./data/d", '2', "", "."}, {"./data/e", '2', "", "d/d/../../etc"}}},
  };
  for (const Case &c : cases) {
    // The rest of the archive is an ordinary version folder whose program answers with the target
    // version, so the added entries are what the refusal is about.
    auto entries = testing::version_folder_entries("#!/bin/sh\necho 'tessary 1.1.0'\n");
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    const fs::path archive = dir("archives") / "Tessary-1.1.0.tar.zst";
    testing::write_file(archive, testing::release_archive(entries));
    // Taken anew in each round, after the archive is written and right before the program runs, so
    // a difference afterwards can come only from that run.
    const std::vector<std::string> before = install_listing();

    platform::ChildSpec spec;
    spec.argv = {(install_root_ / "current" / "bin" / "tessary").string(),
                 "--verify-linux-update",
                 archive.string(),
                 "--target-version",
                 "1.1.0",
                 "--pilot-root",
                 root_.string()};
    spec.environment = environment_;
    spec.timeout = std::chrono::minutes(2);
    auto ran = platform::run_child(spec);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << c.name << ": " << ran->standard_error;
    // The whole object is compared: a different reason or an additional member fails the test as
    // well.
    EXPECT_EQ(json::parse(ran->standard_output), json({{"error", kPackageUnsafeEntry}, {"verified", false}})) << c.name;
    EXPECT_EQ(install_listing(), before) << c.name;
    EXPECT_FALSE(fs::exists(version_dir("escaped"))) << c.name;
  }
}

TEST_F(SelfUpdateRoad, NewVersionThatExitsAtOnceIsSwappedBackAndTheOldOneRunsAgain) {
  install_version_a();
  publish(failing_build("1.1.0"));
  update_from_a();
  if (HasFatalFailure()) return;

  EXPECT_EQ(result_["status"], "error") << result_.dump(2);
  // The message is built from two parts, what the helper did and why the start was not confirmed;
  // here the cause is the script's immediate exit.
  EXPECT_EQ(result_["error"], std::string(kStartNotConfirmedSwappedBack) + kNewVersionExited);
  EXPECT_EQ(result_["startupVerified"], false);
  EXPECT_EQ(result_["restartRequested"], true);
  EXPECT_EQ(result_["installed"], false);
  EXPECT_EQ(result_["rollbackPerformed"], true);
  EXPECT_EQ(result_["manualRecoveryRequired"], false);
  // The roles are reversed compared with a completed update: the version kept as backup is the new
  // one that failed. It is reported as retained although versions/1.1.0 no longer exists.
  EXPECT_EQ(result_["backupRole"], "staged-candidate");
  EXPECT_EQ(result_["backupRetained"], true);
  EXPECT_EQ(fs::canonical(install_root_ / "current"), fs::canonical(version_dir("1.0.0")));
  EXPECT_FALSE(fs::exists(version_dir("1.1.0")));

  // A ended before the swap, so a process of 1.0.0 found now is a fresh start of the old version.
  const long a_pid = started_process(fs::canonical(version_dir("1.0.0") / "bin" / "tessary"));
  EXPECT_GT(a_pid, 0);
}

TEST_F(SelfUpdateRoad, DownloadKilledMidwayBlocksNoLaterDownload) {
  install_version_a();
  publish(stand_in("1.1.0"));
  // Every program started with environment_ gets the fault point, so it is set for this one
  // session and must be erased before update() runs the application again.
  environment_[kFaultPointVariable] = std::string(kFaultDownloadStarted);
  {
    testing::RpcSession a(root_, environment_, {}, launcher());
    ASSERT_TRUE(a.started().ok()) << a.started().error();
    ASSERT_TRUE(a.result("getUpdateState").ok()) << a.standard_error();
    auto checked = a.result("checkForUpdates");
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_EQ((*checked)["status"], "available") << checked->dump();
    ASSERT_TRUE(a.result("downloadUpdate").ok());
    // The application kills itself at its first written bytes: it stops answering.
    bool ended = false;
    // A failed call is the sign that the application is gone. The pauses add up to 60 seconds at
    // most (240 times 250 ms), plus up to 5 seconds for each call.
    for (int round = 0; round < 240 && !ended; ++round) {
      ended = !a.call("getUpdateState", json::array(), seconds(5)).ok();
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(ended) << "the download was not cut off";
    a.finish();
  }
  environment_.erase(kFaultPointVariable);
  auto part_files = [&] {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(root_ / "updates"))
      if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
    return names;
  };
  // Checks the premise: without a left-over part file the second download would have nothing in
  // its way and the test would prove nothing.
  ASSERT_FALSE(part_files().empty()) << "the cut-off download left no part file";

  update("1.0.0", "1.1.0", launcher());
  if (HasFatalFailure()) return;
  EXPECT_EQ(result_["status"], "completed") << result_.dump(2);
  // get<long>() throws on null, so the type is asserted before the id is used.
  const json &pid = base::json_member_or_null(result_, "startupPid");
  ASSERT_TRUE(pid.is_number_integer()) << result_.dump(2);
  started_.push_back(pid.get<long>());
  EXPECT_EQ(platform::process_executable(pid.get<long>()).value_or(fs::path()), fs::canonical(program_of("1.1.0")));
  // Both the killed run's part file and the archive that was installed must be gone after the
  // update.
  EXPECT_TRUE(part_files().empty());
  EXPECT_EQ(archives(), std::set<std::string>{});
}

}  // namespace
}  // namespace tessary::maintenance
