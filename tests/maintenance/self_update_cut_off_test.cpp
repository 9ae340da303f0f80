// Updates cut off at one exact step, of the update helper or the launcher, one whose
// result cannot be written, and updates of an install made before the launcher existed.
// The versions are stand-ins and the test does the application's part of each update
// (self_update_fixture.hpp): what is under test is the install steps. After each cut-off,
// what the user starts (the desktop entry's command and ~/.local/bin/tessary) must start
// a version, and the next update must complete, be reported and leave two versions, no
// archive and nothing else.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "core/update_methods.hpp"
#include "maintenance/fault_points.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/self_update_fixture.hpp"
#include "platform/bound_sockets.hpp"
#include "platform/process_liveness.hpp"
#include "store/state_files.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where an update is cut off at a step of the helper.
struct CutOff {
  std::string_view fault;
  bool first_b_fails;       // the B of the cut-off attempt exits at once
  bool current_on_b_after;  // where the kill leaves `current`
};

class SelfUpdateCutOff : public SelfUpdateFixture {
 protected:
  // Both of the user's entries lead to the launcher and start `version`.
  void expect_user_starts(const std::string &version) {
    const std::string started = "tessary " + version + " started";
    EXPECT_EQ(desktop_command(), launcher());
    EXPECT_EQ(fs::canonical(bin_command()), launcher());
    EXPECT_EQ(started_through(desktop_command()), started);
    EXPECT_EQ(started_through(bin_command()), started);
  }

  // The update of `from` to `to` completes and is reported, and the install keeps the two
  // versions, the links, the launcher and its lock, and updates/ no archive.
  void expect_next_update_completes(const std::string &from, const std::string &to) {
    publish(stand_in(to));
    hand_over(from, to);
    if (HasFatalFailure()) return;
    EXPECT_EQ(base::json_member_or_null(result_, "status"), "completed") << result_.dump(2) << helper_output_;
    EXPECT_EQ(base::json_member_or_null(result_, "version"), to);
    EXPECT_EQ(fs::canonical(install_root_ / "current"), version_dir(to));
    EXPECT_EQ(fs::canonical(install_root_ / "confirmed"), version_dir(to));
    EXPECT_EQ(versions_listing(), (std::set<std::string>{from, to})) << to;
    EXPECT_EQ(install_root_listing(),
              (std::set<std::string>{".update-lock", "confirmed", "current", "tessary", "versions"}))
        << to;
    EXPECT_EQ(archives(), std::set<std::string>{}) << to;
  }

  // An update cut off by a kill at one step of the helper: the launcher then starts the old
  // version (`current` is put back where the trial never ended), and the next update of
  // the same version installs and removes the channel folder the killed helper left.
  void cut_off_then_update(const CutOff &cut) {
    install(stand_in("1.0.0"));
    const std::set<fs::path> channels_before = health_folders();
    publish(cut.first_b_fails ? failing_build("1.1.0") : stand_in("1.1.0"));
    hand_over("1.0.0", "1.1.0", cut.fault);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(result_.is_null()) << "the helper was not cut off: " << helper_output_;
    ASSERT_TRUE(fs::is_directory(version_dir("1.1.0")));
    EXPECT_EQ(fs::canonical(install_root_ / "current") == version_dir("1.1.0"), cut.current_on_b_after);
    // The killed helper's channel folder (unless a helper of another test swept it already).
    std::vector<fs::path> abandoned;
    for (const fs::path &folder : health_folders()) {
      auto bound = platform::socket_path_bound(folder / "health.sock");
      if (!channels_before.contains(folder) && bound.ok() && !*bound) abandoned.push_back(folder);
    }

    expect_user_starts("1.0.0");
    EXPECT_EQ(fs::canonical(install_root_ / "current"), version_dir("1.0.0"));
    expect_next_update_completes("1.0.0", "1.1.0");
    for (const fs::path &folder : abandoned) EXPECT_FALSE(fs::exists(folder)) << folder;
  }

  // An install made by an installer from before the launcher: the update puts the launcher
  // in place before its trial, so a trial cut off on a version that never starts leaves the
  // user's entries starting the old version.
  void cut_off_install_without_launcher(std::string_view fault) {
    install_without_launcher(stand_in("1.0.0"));
    if (HasFatalFailure()) return;
    ASSERT_EQ(desktop_command(), install_root_ / "current" / "bin" / "tessary");
    cut_off_on_failing_version(fault);
    EXPECT_EQ(fs::canonical(install_root_ / "confirmed"), version_dir("1.0.0"));
    expect_user_starts("1.0.0");
    expect_next_update_completes("1.0.0", "1.1.0");
  }

  // The update to a failing 1.1.0 cut off at `fault`, which leaves `current` on it.
  void cut_off_on_failing_version(std::string_view fault) {
    publish(failing_build("1.1.0"));
    hand_over("1.0.0", "1.1.0", fault);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(result_.is_null()) << "the helper was not cut off: " << helper_output_;
    EXPECT_EQ(fs::canonical(install_root_ / "current"), version_dir("1.1.0"));
  }
};

TEST_F(SelfUpdateCutOff, HelperKilledBetweenItsMoveAndTheSwitchBlocksNoLaterUpdate) {
  cut_off_then_update({kFaultVersionMoved, false, false});
}

TEST_F(SelfUpdateCutOff, HelperKilledOnceCurrentLeadsToABrokenVersionLeavesTheLauncherStartingTheOldOne) {
  cut_off_then_update({kFaultCurrentExchanged, true, true});
}

TEST_F(SelfUpdateCutOff, HelperKilledJustBeforeItsSwapBackLeavesTheLauncherStartingTheOldOne) {
  cut_off_then_update({kFaultBeforeSwapBack, true, true});
}

TEST_F(SelfUpdateCutOff, HelperKilledAtTheRenameOfItsResultBlocksNoLaterResult) {
  install(stand_in("1.0.0"));
  publish(stand_in("1.1.0"));
  hand_over("1.0.0", "1.1.0", kFaultResultRename);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(result_.is_null()) << "the helper was not cut off: " << helper_output_;
  EXPECT_TRUE(fs::is_regular_file(store::temporary_path_for(root_ / core::kInstallResultFile)));
  // The new version had confirmed its start; the machine is restarted.
  stop_version("1.1.0");
  expect_user_starts("1.1.0");
  expect_next_update_completes("1.1.0", "1.2.0");
}

TEST_F(SelfUpdateCutOff, ResultThatCannotBeWrittenStillLeavesTheOldVersionRunning) {
  install(stand_in("1.0.0"));
  publish(failing_build("1.1.0"));
  // Something that is no file stands where the result goes.
  fs::create_directories(root_ / core::kInstallResultFile);
  testing::FolderWatch starts(root_);
  hand_over("1.0.0", "1.1.0");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(starts.wait_for("started-1.0.0", std::chrono::minutes(1))) << helper_output_;
  EXPECT_EQ(fs::canonical(install_root_ / "current"), version_dir("1.0.0"));
  EXPECT_NE(helper_output_.find(std::string(kStartNotConfirmedSwappedBack) + kNewVersionExited), std::string::npos)
      << helper_output_;
}

TEST_F(SelfUpdateCutOff, HelperKilledJustAfterTheNewVersionConfirmedKeepsTheNewVersion) {
  install(stand_in("1.0.0"));
  publish(stand_in("1.1.0"));
  hand_over("1.0.0", "1.1.0", kFaultStartConfirmed);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(result_.is_null()) << "the helper was not cut off: " << helper_output_;
  stop_version("1.1.0");
  expect_user_starts("1.1.0");
  expect_next_update_completes("1.1.0", "1.2.0");
}

TEST_F(SelfUpdateCutOff, InstallWithoutLauncherWithHelperKilledOnceCurrentLeadsToABrokenVersion) {
  cut_off_install_without_launcher(kFaultCurrentExchanged);
}

TEST_F(SelfUpdateCutOff, InstallWithoutLauncherWithHelperKilledJustBeforeItsSwapBack) {
  cut_off_install_without_launcher(kFaultBeforeSwapBack);
}

TEST_F(SelfUpdateCutOff, LauncherWhoseSwitchBackFailsStartsTheConfirmedVersion) {
  install(stand_in("1.0.0"));
  cut_off_on_failing_version(kFaultCurrentExchanged);
  // The launcher's own switch of `current` fails.
  testing::write_file(dir("failing-tools") / "mv", "#!/bin/sh\nexit 1\n");
  ::chmod((dir("failing-tools") / "mv").c_str(), 0755);
  const std::string path = environment_["PATH"];
  environment_["PATH"] = dir("failing-tools").string() + ":" + path;
  EXPECT_EQ(started_through(desktop_command()), "tessary 1.0.0 started");
  EXPECT_EQ(fs::canonical(install_root_ / "current"), version_dir("1.1.0"));
  environment_["PATH"] = path;
  expect_user_starts("1.0.0");
  expect_next_update_completes("1.0.0", "1.1.0");
}

TEST_F(SelfUpdateCutOff, LinksOfKilledSwitchesAreSweptByTheNextUpdate) {
  install(stand_in("1.0.0"));
  cut_off_on_failing_version(kFaultCurrentExchanged);
  // The launcher is killed between making its new link and renaming it over `current`.
  testing::write_file(dir("killing-tools") / "mv", "#!/bin/sh\nkill -KILL $PPID\n");
  ::chmod((dir("killing-tools") / "mv").c_str(), 0755);
  const std::string path = environment_["PATH"];
  environment_["PATH"] = dir("killing-tools").string() + ":" + path;
  EXPECT_TRUE(started_through(desktop_command()).starts_with("exit " + std::to_string(128 + SIGKILL)));
  environment_["PATH"] = path;
  std::set<std::string> left;
  for (const std::string &name : install_root_listing())
    if (name.starts_with(".current-")) left.insert(name);
  EXPECT_EQ(left.size(), 1u) << "the launcher was not cut off";
  // What a helper killed while it switched `confirmed` leaves.
  fs::create_directory_symlink(version_dir("1.0.0"), install_root_ / ("confirmed.new-" + std::to_string(ended_pid())));

  expect_user_starts("1.0.0");
  expect_next_update_completes("1.0.0", "1.1.0");
}

TEST_F(SelfUpdateCutOff, FiveUpdatesLeaveTwoVersionsAndOnlyANewerArchive) {
  install(stand_in("1.0.0"));
  fs::create_directories(root_ / "updates");
  // Downloads no update installed: an older one, and one newer than every update here.
  testing::write_file(root_ / "updates" / "Tessary-1.0.5.tar.zst", "older");
  testing::write_file(root_ / "updates" / "Tessary-9.0.0.tar.zst", "newer");
  const std::string chain[] = {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0"};
  for (std::size_t step = 1; step < std::size(chain); ++step) {
    publish(stand_in(chain[step]));
    hand_over(chain[step - 1], chain[step]);
    if (HasFatalFailure()) return;
    EXPECT_EQ(base::json_member_or_null(result_, "status"), "completed") << chain[step] << ": " << helper_output_;
    EXPECT_EQ(versions_listing(), (std::set<std::string>{chain[step - 1], chain[step]})) << chain[step];
    EXPECT_EQ(archives(), std::set<std::string>{"Tessary-9.0.0.tar.zst"}) << chain[step];
  }
  EXPECT_EQ(install_root_listing(),
            (std::set<std::string>{".update-lock", "confirmed", "current", "tessary", "versions"}));
  stop_version("1.5.0");
  expect_user_starts("1.5.0");
}

}  // namespace
}  // namespace tessary::maintenance
