// The whole road of an update on loopback: version A installed with scripts/install.sh
// into a temporary home, version B packaged with scripts/package.sh and signed with a
// key made for the test, served by a local feed; A checks, downloads, restarts and
// installs, and the update helper swaps `current` and waits for B's health
// confirmation. Both versions are copies of this build with their own release stamp
// (version and trusted key); the B that exits at once is a small script that only
// answers --version. The tests that cut an update off arm a fault point of the test
// build: the helper (or the application) kills itself at that exact step, and the
// installed launcher is started afterwards.
#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "core/update_methods.hpp"
#include "maintenance/fault_points.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/bound_sockets.hpp"
#include "platform/child_process.hpp"
#include "platform/process_liveness.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

#ifndef TESSARY_SOURCE_DIR
#define TESSARY_SOURCE_DIR TESSARY_DATA_DIR "/.."
#endif

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

class SelfUpdateRoad : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    environment_ = testing::isolated_runner_environment(home());
    environment_["TESSARY_UPDATE_SERVER_URL"] = feed_.base();
    environment_["ASAN_OPTIONS"] = "detect_leaks=0";
    install_root_ = home() / ".local/share/tessary-install";
    root_ = dir("root");
    testing::write_file(dir("keys") / "release.pem", key_.private_pem());
  }

  void TearDown() override {
    for (long pid : started_) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      platform::wait_for_process_exit(pid, seconds(30));
    }
    TempHome::TearDown();
  }

  // Runs a script of the checkout with the test's environment.
  void run_script(const std::string &script, const std::vector<std::string> &args) {
    platform::ChildSpec spec;
    spec.argv = {"/bin/bash", std::string(TESSARY_SOURCE_DIR) + "/scripts/" + script};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.environment = environment_;
    spec.timeout = std::chrono::minutes(5);
    auto ran = platform::run_child(spec);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << script << ": " << ran->standard_error;
  }

  void install_version_a() {
    const fs::path a = dir("builds") / "a" / "tessary";
    fs::create_directories(a.parent_path());
    testing::stamp_release_build(TESSARY_BINARY_PATH, a, "1.0.0", key_.trusted_keys());
    run_script("install.sh", {a.string()});
  }

  // A copy of this build that says it is `version`.
  fs::path release_build(const std::string &version) {
    const fs::path program = dir("builds") / version / "tessary";
    fs::create_directories(program.parent_path());
    testing::stamp_release_build(TESSARY_BINARY_PATH, program, version, key_.trusted_keys());
    return program;
  }

  // A B that answers --version and exits 3 at any other start.
  fs::path failing_build(const std::string &version) {
    const fs::path program = dir("builds") / ("failing-" + version) / "tessary";
    fs::create_directories(program.parent_path());
    testing::write_file(
        program, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tessary " + version + "'; exit 0; fi\nexit 3\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }

  fs::path launcher() const { return install_root_ / "tessary"; }

  // The version the installed launcher starts, as the started program reports it.
  std::string version_through_launcher() {
    testing::RpcSession started(root_, environment_, {}, launcher());
    if (!started.started().ok()) return "not started: " + started.started().error();
    auto state = started.result("getUpdateState");
    const std::string version = state.ok() ? std::string(base::json_text_member(*state, "currentVersion"))
                                           : "no answer: " + state.error() + started.standard_error();
    started.finish();
    return version;
  }

  // This user's channel folders in /tmp.
  static std::set<fs::path> health_folders() {
    std::set<fs::path> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/tmp", ec))
      if (entry.path().filename().string().starts_with("tsy-health-")) found.insert(entry.path());
    return found;
  }

  // Waits until no update helper of a work folder runs any more.
  void wait_for_helpers_to_end() {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(install_root_ / "versions", ec)) {
      if (!entry.path().filename().string().starts_with(".tsy-update-")) continue;
      const fs::path helper = entry.path() / "update-helper";
      for (int round = 0; round < 600 && fs::exists(helper); ++round) {
        auto running = platform::processes_running(fs::canonical(helper));
        if (running.ok() && running->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // What versions/ holds, names only.
  std::set<std::string> versions_listing() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(install_root_ / "versions"))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Packages `program` as the release the feed announces.
  void publish(const fs::path &program) {
    const fs::path out = dir("release");
    run_script("package.sh", {"--program", program.string(), "--key", (dir("keys") / "release.pem").string(),
                              "--key-id", key_.id(), "--url-base", feed_.base(), "--out", out.string()});
    feed_.set_release(testing::read_file(out / "release.json"));
    feed_.set_archive(testing::read_file(out / "Tessary-linux-x64.tar.zst"));
  }

  // A (from `current`) checks, downloads and asks for the install; answers once A ended.
  void update_from_a() { update("1.0.0", "1.1.0", install_root_ / "current" / "bin" / "tessary"); }

  // The running `from` checks, downloads and asks for the install of `to`; answers once
  // the helper wrote its result, or, when `finished` is false, once the helper ended.
  void update(const std::string &from, const std::string &to, const fs::path &program, bool finished = true) {
    testing::RpcSession a(root_, environment_, {}, program);
    ASSERT_TRUE(a.started().ok()) << a.started().error();
    // Only once A answers: an isolated root has to be empty when its first run starts.
    auto first = a.result("getUpdateState");
    ASSERT_TRUE(first.ok()) << first.error() << a.standard_error();
    EXPECT_EQ((*first)["currentVersion"], from);
    fs::create_directories(root_ / "updates");
    testing::FolderWatch updates(root_ / "updates");
    auto checked = a.result("checkForUpdates");
    ASSERT_TRUE(checked.ok()) << checked.error() << a.standard_error();
    ASSERT_EQ((*checked)["status"], "available") << checked->dump();
    EXPECT_EQ((*checked)["targetVersion"], to);
    EXPECT_EQ((*checked)["installMode"], "automatic");
    auto started = a.result("downloadUpdate");
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ((*started)["status"], "downloading");
    ASSERT_TRUE(updates.wait_for("Tessary-" + to + ".tar.zst", std::chrono::minutes(2))) << a.standard_error();
    auto ready = a.result("getUpdateState");
    ASSERT_TRUE(ready.ok()) << ready.error();
    ASSERT_EQ((*ready)["status"], "ready") << ready->dump();
    EXPECT_EQ((*ready)["transferred"], (*ready)["size"]);
    EXPECT_EQ((*ready)["percent"], 100.0);

    watch_ = std::make_unique<testing::FolderWatch>(root_);
    auto installing = a.call("restartAndInstall", json::array(), std::chrono::minutes(3));
    ASSERT_TRUE(installing.ok()) << installing.error();
    ASSERT_EQ((*installing)["ok"], true) << installing->dump() << a.standard_error();
    EXPECT_EQ(a.finish(), 0) << a.standard_error();
    if (!finished) return wait_for_helpers_to_end();
    const fs::path result_file = root_ / core::kInstallResultFile;
    ASSERT_TRUE(updates.wait_for(result_file.filename(), std::chrono::minutes(3)));
    result_ = json::parse(testing::read_file(result_file));
  }

  // The one process running `program`, once it has started serving the data root.
  long started_process(const fs::path &program) {
    EXPECT_TRUE(watch_->wait_for("native-auth-session.json", std::chrono::minutes(2)));
    auto running = platform::processes_running(program);
    EXPECT_TRUE(running.ok());
    if (!running.ok() || running->size() != 1) return 0;
    started_.push_back(running->front());
    return running->front();
  }

  fs::path version_dir(const std::string &version) const { return install_root_ / "versions" / version; }

  // Every name under the install root with its type and size, links not followed.
  std::vector<std::string> install_listing() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(install_root_)) {
      const auto status = entry.symlink_status();
      std::string line =
          fs::relative(entry.path(), install_root_).string() + " " + std::to_string(static_cast<int>(status.type()));
      if (fs::is_symlink(status))
        line += " -> " + fs::read_symlink(entry.path()).string();
      else if (fs::is_regular_file(status))
        line += " " + std::to_string(fs::file_size(entry.path()));
      names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ReleaseKey key_;
  testing::FeedServer feed_;
  std::map<std::string, std::string> environment_;
  fs::path install_root_;
  fs::path root_;
  std::unique_ptr<testing::FolderWatch> watch_;
  json result_;
  std::vector<long> started_;
};

TEST_F(SelfUpdateRoad, NewVersionRunsFromCurrentAfterItsHealthConfirmation) {
  install_version_a();
  const fs::path b = dir("builds") / "b" / "tessary";
  fs::create_directories(b.parent_path());
  testing::stamp_release_build(TESSARY_BINARY_PATH, b, "1.1.0", key_.trusted_keys());
  publish(b);
  update_from_a();
  if (HasFatalFailure()) return;

  EXPECT_EQ(result_["status"], "completed") << result_.dump(2);
  EXPECT_EQ(result_["startupVerified"], true);
  EXPECT_EQ(result_["dataAccessGranted"], true);
  EXPECT_EQ(result_["installed"], true);
  EXPECT_EQ(result_["rollbackPerformed"], false);
  EXPECT_EQ(result_["manualRecoveryRequired"], false);
  EXPECT_EQ(result_["backupRole"], "previous-application");
  EXPECT_EQ(result_["backupApplication"], fs::canonical(version_dir("1.0.0")).string());
  EXPECT_EQ(result_["backupRetained"], true);
  EXPECT_EQ(fs::canonical(install_root_ / "current"), fs::canonical(version_dir("1.1.0")));
  EXPECT_TRUE(fs::is_regular_file(version_dir("1.0.0") / "bin" / "tessary"));

  const long b_pid = started_process(fs::canonical(version_dir("1.1.0") / "bin" / "tessary"));
  ASSERT_GT(b_pid, 0);
  EXPECT_EQ(base::json_member_or_null(result_, "startupPid"), b_pid);
}

TEST_F(SelfUpdateRoad, ArchiveReachingOutOfItsFolderIsRefusedAndTheInstallStaysAsItWas) {
  install_version_a();
  testing::write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  struct Case {
    const char *name;
    std::vector<testing::TarEntry> entries;
  } cases[] = {
      {"../ entry", {{"../../escaped", '0', "x"}}},
      {"link out of the folder", {{"./data/out", '2', "", "../../../../escaped"}}},
      {"link out through an earlier link", {{"./data/d", '2', "", "."}, {"./data/e", '2', "", "d/d/../../etc"}}},
  };
  for (const Case &c : cases) {
    auto entries = testing::version_folder_entries("#!/bin/sh\necho 'tessary 1.1.0'\n");
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    const fs::path archive = dir("archives") / "Tessary-1.1.0.tar.zst";
    testing::write_file(archive, testing::release_archive(entries));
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
    EXPECT_EQ(json::parse(ran->standard_output), json({{"error", kPackageUnsafeEntry}, {"verified", false}})) << c.name;
    EXPECT_EQ(install_listing(), before) << c.name;
    EXPECT_FALSE(fs::exists(version_dir("escaped"))) << c.name;
  }
}

TEST_F(SelfUpdateRoad, NewVersionThatExitsAtOnceIsSwappedBackAndTheOldOneRunsAgain) {
  install_version_a();
  const fs::path b = dir("builds") / "b" / "tessary";
  testing::write_file(b, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tessary 1.1.0'; exit 0; fi\nexit 3\n");
  ::chmod(b.c_str(), 0755);
  publish(b);
  update_from_a();
  if (HasFatalFailure()) return;

  EXPECT_EQ(result_["status"], "error") << result_.dump(2);
  EXPECT_EQ(result_["error"], std::string(kStartNotConfirmedSwappedBack) + kNewVersionExited);
  EXPECT_EQ(result_["startupVerified"], false);
  EXPECT_EQ(result_["restartRequested"], true);
  EXPECT_EQ(result_["installed"], false);
  EXPECT_EQ(result_["rollbackPerformed"], true);
  EXPECT_EQ(result_["manualRecoveryRequired"], false);
  EXPECT_EQ(result_["backupRole"], "staged-candidate");
  EXPECT_EQ(result_["backupRetained"], true);
  EXPECT_EQ(fs::canonical(install_root_ / "current"), fs::canonical(version_dir("1.0.0")));
  EXPECT_FALSE(fs::exists(version_dir("1.1.0")));

  const long a_pid = started_process(fs::canonical(version_dir("1.0.0") / "bin" / "tessary"));
  EXPECT_GT(a_pid, 0);
}

// An update cut off by a kill at one step of the helper: the launcher then starts a
// version (the old one, as `current` is put back where the trial never ended), and the
// next update of the same version installs, keeps the disk to two versions and removes
// the channel folder the killed helper left.
struct CutOff {
  std::string_view fault;
  bool first_b_fails;       // the B of the cut-off attempt exits at once
  bool current_on_b_after;  // where the kill leaves `current`
};

class SelfUpdateCutOff : public SelfUpdateRoad {
 protected:
  void cut_off_then_update(const CutOff &cut) {
    install_version_a();
    const std::set<fs::path> channels_before = health_folders();
    publish(cut.first_b_fails ? failing_build("1.1.0") : release_build("1.1.0"));
    environment_[kFaultPointVariable] = std::string(cut.fault);
    update("1.0.0", "1.1.0", launcher(), false);
    if (HasFatalFailure()) return;
    environment_.erase(kFaultPointVariable);
    EXPECT_FALSE(fs::exists(root_ / core::kInstallResultFile)) << "the helper was not cut off";
    ASSERT_TRUE(fs::is_directory(version_dir("1.1.0")));
    EXPECT_EQ(fs::canonical(install_root_ / "current") == fs::canonical(version_dir("1.1.0")), cut.current_on_b_after);
    // The killed helper's channel folder (unless a helper of another test swept it already).
    std::vector<fs::path> abandoned;
    for (const fs::path &folder : health_folders()) {
      auto bound = platform::socket_path_bound(folder / "health.sock");
      if (!channels_before.contains(folder) && bound.ok() && !*bound) abandoned.push_back(folder);
    }

    EXPECT_EQ(version_through_launcher(), "1.0.0");
    EXPECT_EQ(fs::canonical(install_root_ / "current"), fs::canonical(version_dir("1.0.0")));

    publish(release_build("1.1.0"));
    update("1.0.0", "1.1.0", launcher());
    if (HasFatalFailure()) return;
    EXPECT_EQ(result_["status"], "completed") << result_.dump(2);
    EXPECT_EQ(fs::canonical(install_root_ / "current"), fs::canonical(version_dir("1.1.0")));
    EXPECT_EQ(fs::canonical(install_root_ / "confirmed"), fs::canonical(version_dir("1.1.0")));
    EXPECT_GT(started_process(fs::canonical(version_dir("1.1.0") / "bin" / "tessary")), 0);
    EXPECT_EQ(versions_listing(), (std::set<std::string>{"1.0.0", "1.1.0"}));
    for (const fs::path &folder : abandoned) EXPECT_FALSE(fs::exists(folder)) << folder;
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

TEST_F(SelfUpdateRoad, DownloadKilledMidwayBlocksNoLaterDownload) {
  install_version_a();
  publish(release_build("1.1.0"));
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
  ASSERT_FALSE(part_files().empty()) << "the cut-off download left no part file";

  update("1.0.0", "1.1.0", launcher());
  if (HasFatalFailure()) return;
  EXPECT_EQ(result_["status"], "completed") << result_.dump(2);
  EXPECT_GT(started_process(fs::canonical(version_dir("1.1.0") / "bin" / "tessary")), 0);
  EXPECT_TRUE(part_files().empty());
}

TEST_F(SelfUpdateRoad, ThreeUpdatesLeaveOnlyTheCurrentAndThePreviousVersion) {
  install_version_a();
  const std::string chain[] = {"1.0.0", "1.1.0", "1.2.0", "1.3.0"};
  for (std::size_t step = 1; step < std::size(chain); ++step) {
    publish(release_build(chain[step]));
    update(chain[step - 1], chain[step], launcher());
    if (HasFatalFailure()) return;
    EXPECT_EQ(result_["status"], "completed") << chain[step] << ": " << result_.dump(2);
    const long pid = started_process(fs::canonical(version_dir(chain[step]) / "bin" / "tessary"));
    ASSERT_GT(pid, 0) << chain[step];
    // The next update starts its own application on the same data.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(platform::wait_for_process_exit(pid, seconds(30)));
    EXPECT_EQ(versions_listing(), (std::set<std::string>{chain[step - 1], chain[step]})) << chain[step];
  }
}

}  // namespace
}  // namespace tessary::maintenance
