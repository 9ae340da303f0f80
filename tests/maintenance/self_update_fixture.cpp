/*
 * Carries out whole updates of an install in a temporary home, with the project's install and
 * package scripts, a local feed and real helper processes. A test installs one build and publishes
 * another; then update() drives a running application over RPC, or hand_over() does the
 * application's part itself and runs the helper directly. Publishing comes first, because update()
 * downloads from the feed and hand_over() copies the package from the release folder. Both leave
 * the outcome in result_, and processes to be ended are collected in started_ for TearDown.
 */
#include "maintenance/self_update_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "core/update_methods.hpp"
#include "maintenance/archive_unpack.hpp"
#include "maintenance/fault_points.hpp"
#include "maintenance/update_job.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/process_liveness.hpp"
#include "store/state_files.hpp"
#include "support/rpc_session.hpp"

#ifndef TESSARY_SOURCE_DIR
// Adjacent string literals are joined, so TESSARY_DATA_DIR has to be a literal for this to
// compile.
#define TESSARY_SOURCE_DIR TESSARY_DATA_DIR "/.."
#endif

namespace tessary::maintenance {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The pid of a child that has ended and been waited for. Without the wait it would remain as a
// zombie, and its pid would still count as a process.
pid_t ended_pid() {
  const pid_t child = ::fork();
  // _exit, not exit: the child holds a copy of the test's output buffers and exit handlers, which
  // must not run a second time.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

void SelfUpdateFixture::SetUp() {
  TempHome::SetUp();
  environment_ = testing::isolated_runner_environment(home());
  // Set in the map given to child processes; the test's own environment stays as it is.
  environment_["TESSARY_UPDATE_SERVER_URL"] = feed_.base();
  // Turns off AddressSanitizer's leak check at exit, which could make a good run of a child end
  // with a failing code.
  environment_["ASAN_OPTIONS"] = "detect_leaks=0";
  install_root_ = home() / ".local/share/tessary-install";
  root_ = dir("root");
  testing::write_file(dir("keys") / "release.pem", key_.private_pem());
}

void SelfUpdateFixture::TearDown() {
  // Whatever still runs a version of this install: a stand-in started by a helper that a
  // failed test never stopped would wait for its signal for ever.
  std::error_code ec;
  // With an error code, a folder that was never made, as after a failed install, gives an empty
  // loop and not an exception.
  for (const auto &entry : fs::directory_iterator(install_root_ / "versions", ec)) {
    auto running = platform::processes_running(fs::canonical(entry.path() / "bin" / "tessary", ec));
    if (running.ok()) started_.insert(started_.end(), running->begin(), running->end());
  }
  for (long pid : started_) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // Waited for before the home is taken down, since a process still ending could write into it.
    platform::wait_for_process_exit(pid, seconds(30));
  }
  TempHome::TearDown();
}

// A failed assertion returns from this method only. A caller that goes on to use what the script
// made has to ask HasFatalFailure, as install_without_launcher does.
void SelfUpdateFixture::run_script(const std::string &script, const std::vector<std::string> &args) {
  platform::ChildSpec spec;
  spec.argv = {"/bin/bash", std::string(TESSARY_SOURCE_DIR) + "/scripts/" + script};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.environment = environment_;
  spec.timeout = std::chrono::minutes(5);
  auto ran = platform::run_child(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << script << ": " << ran->standard_error;
}

void SelfUpdateFixture::install(const fs::path &program) { run_script("install.sh", {program.string()}); }

// Takes a fresh install back to the layout without a launcher: the launcher and `confirmed` go,
// and both of the user's entries are pointed at the program below `current`.
void SelfUpdateFixture::install_without_launcher(const fs::path &program) {
  install(program);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path started = install_root_ / "current" / "bin" / "tessary";
  fs::remove(launcher());
  fs::remove(install_root_ / "confirmed");
  fs::remove(bin_command());
  // The link goes through `current` and not to a resolved version folder, so it follows each later
  // switch.
  fs::create_symlink(started, bin_command());
  const fs::path entry = home() / ".local/share/applications/app.tessary.desktop.desktop";
  std::string text = testing::read_file(entry);
  // The line feed makes this match a whole line: an Exec line with arguments fails the assertion
  // below and is not half replaced.
  const std::string exec = "Exec=" + launcher().string() + "\n";
  ASSERT_NE(text.find(exec), std::string::npos) << text;
  text.replace(text.find(exec), exec.size(), "Exec=" + started.string() + "\n");
  testing::write_file(entry, text);
}

fs::path SelfUpdateFixture::release_build(const std::string &version) {
  const fs::path program = dir("builds") / version / "tessary";
  fs::create_directories(program.parent_path());
  testing::stamp_release_build(TESSARY_BINARY_PATH, program, version, key_.trusted_keys());
  return program;
}

// Stamped like release_build but from the small program. The folder names differ, so one test can
// hold several builds of the same version.
fs::path SelfUpdateFixture::stand_in(const std::string &version) {
  const fs::path program = dir("builds") / ("stand-in-" + version) / "tessary";
  fs::create_directories(program.parent_path());
  testing::stamp_release_build(TESSARY_STAND_IN_PATH, program, version, key_.trusted_keys());
  return program;
}

// A shell script that answers --version like a real build and exits 3 for any other start, so it
// never opens the health channel.
fs::path SelfUpdateFixture::failing_build(const std::string &version) {
  const fs::path program = dir("builds") / ("failing-" + version) / "tessary";
  fs::create_directories(program.parent_path());
  testing::write_file(
      program, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tessary " + version + "'; exit 0; fi\nexit 3\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

// Each call writes to the same release folder, and hand_over takes its archive from there, so `to`
// has to be the version published last.
void SelfUpdateFixture::publish(const fs::path &program) {
  const fs::path out = dir("release");
  run_script("package.sh", {"--program", program.string(), "--key", (dir("keys") / "release.pem").string(), "--key-id",
                            key_.id(), "--url-base", feed_.base(), "--out", out.string()});
  feed_.set_release(testing::read_file(out / "release.json"));
  feed_.set_archive(testing::read_file(out / "Tessary-linux-x64.tar.zst"));
}

void SelfUpdateFixture::update(const std::string &from, const std::string &to, const fs::path &program) {
  testing::RpcSession a(root_, environment_, {}, program);
  ASSERT_TRUE(a.started().ok()) << a.started().error();
  // Only once A answers: an isolated root has to be empty when its first run starts.
  auto first = a.result("getUpdateState");
  ASSERT_TRUE(first.ok()) << first.error() << a.standard_error();
  EXPECT_EQ((*first)["currentVersion"], from);
  // The folder is made here so that the watch can exist before the download starts; otherwise the
  // archive could arrive unseen.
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

  // Set before the restart, so that nothing the new version writes is missed, and kept in a member
  // because started_process waits on it after this method has returned.
  watch_ = std::make_unique<testing::FolderWatch>(root_);
  auto installing = a.call("restartAndInstall", json::array(), std::chrono::minutes(3));
  ASSERT_TRUE(installing.ok()) << installing.error();
  ASSERT_EQ((*installing)["ok"], true) << installing->dump() << a.standard_error();
  EXPECT_EQ(a.finish(), 0) << a.standard_error();
  const fs::path result_file = root_ / core::kInstallResultFile;
  // Watched for by its bare name in updates/, so kInstallResultFile has to lie directly in that
  // folder.
  ASSERT_TRUE(updates.wait_for(result_file.filename(), std::chrono::minutes(3)));
  result_ = json::parse(testing::read_file(result_file));
}

// Hard links share the one copy of the program; a copy where the file system refuses.
fs::path SelfUpdateFixture::helper_program() {
  const fs::path program = dir("helper") / "tessary";
  std::error_code ec;
  // Made once in a test and then reused, so several updates do not each need a copy of the large
  // program.
  if (!fs::exists(program)) {
    fs::create_hard_link(TESSARY_BINARY_PATH, program, ec);
    if (ec) fs::copy_file(TESSARY_BINARY_PATH, program);
  }
  return program;
}

// Prepares the work folder and the job file, then runs the helper to its end. A `fault` names the
// step at which the helper is to be cut off; result_ is then null unless the helper had already
// written a result.
void SelfUpdateFixture::hand_over(const std::string &from, const std::string &to, std::string_view fault) {
  // The version an earlier update started may still be running, while the job below describes an
  // application that has exited.
  stop_version(from);
  const fs::path marker = root_ / ".tsy-rust-pilot";
  // The root needs this marker to count as an isolated run, and no application has run here to
  // write it.
  if (!fs::exists(marker)) testing::write_file(marker, "isolated-rust-pilot-v1\n");
  fs::create_directories(root_ / "updates");
  const fs::path archive = root_ / "updates" / ("Tessary-" + to + ".tar.zst");
  fs::copy_file(dir("release") / "Tessary-linux-x64.tar.zst", archive, fs::copy_options::overwrite_existing);

  const pid_t application = ended_pid();
  const auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
  // Beside the installed version's folder, as the application finds it.
  const fs::path work = fs::canonical(install_root_ / "versions") /
                        (".tsy-update-" + std::to_string(application) + "-" + std::to_string(nanos));
  // mkdir fails on an existing folder, where create_directories would accept it, so the work
  // folder is known to be new. The mode keeps it to this user.
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0) << work;
  Status unpacked = unpack_release_archive(archive, work / "replacement");
  ASSERT_TRUE(unpacked.ok()) << unpacked.error();
  const fs::path helper = work / "update-helper";
  std::error_code ec;
  // A second name for the same file: removing the work folder leaves helper_program's own copy for
  // the next update.
  fs::create_hard_link(helper_program(), helper, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The fields are positional, and the new version stands before the old one. Both are strings, so
  // a swapped pair would still compile.
  const UpdateJob job{install_root_ / "current",
                      work / "replacement",
                      helper,
                      root_,
                      to,
                      from,
                      static_cast<std::uint32_t>(application),
                      {"--pilot-root", root_.string()}};
  const fs::path job_path = work / "update-helper.json";
  testing::write_file(job_path, render_update_job(job));

  const fs::path result_file = root_ / core::kInstallResultFile;
  // The result of an earlier update may still lie here, so its identity is noted before the helper
  // runs and compared afterwards.
  auto result_before = store::state_file_identity(result_file);

  platform::ChildSpec spec;
  spec.argv = {helper.string(), "--apply-linux-update", job_path.string()};
  spec.environment = environment_;
  // Set in this run's copy only, so the next helper or launcher of the same test runs without the
  // fault.
  if (!fault.empty()) (*spec.environment)[kFaultPointVariable] = std::string(fault);
  spec.timeout = std::chrono::minutes(3);
  auto ran = platform::run_child(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_FALSE(ran->timed_out);
  // The exit code is not asserted, because a helper that was cut off does not end normally; the
  // tests judge by result_ and this output.
  helper_output_ = ran->standard_output + ran->standard_error;
  // Only a result this helper wrote counts.
  auto result_after = store::state_file_identity(result_file);
  const bool written = result_after.ok() && *result_after &&
                       (!result_before.ok() || !*result_before || **result_before != **result_after);
  // Text that does not parse becomes a discarded value, for which is_null() is false, so a broken
  // result is not mistaken for a helper that wrote none.
  result_ = written ? json::parse(testing::read_file(result_file), nullptr, false) : json();
  const json &pid = base::json_member_or_null(result_, "startupPid");
  if (pid.is_number_integer()) started_.push_back(pid.get<long>());
}

fs::path SelfUpdateFixture::desktop_command() const {
  const std::string text = testing::read_file(home() / ".local/share/applications/app.tessary.desktop.desktop");
  // The line feed in front keeps a key such as TryExec from matching. It makes the match six
  // characters long: in "\nExec=/a/b\n" the value starts at 6, the next line feed is at 10, and 10
  // - 0 - 6 leaves the four characters of "/a/b".
  const std::size_t at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  const std::size_t end = text.find('\n', at + 1);
  return text.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

fs::path SelfUpdateFixture::bin_command() const { return home() / ".local/bin/tessary"; }

// Failures come back as text too, so a test makes one comparison and the cause shows in its
// message. A launcher killed by SIGKILL, for example, gives a text starting with "exit 137", which
// is 128 + 9.
std::string SelfUpdateFixture::started_through(const fs::path &command) {
  platform::ChildSpec spec;
  spec.argv = {command.string(), "--pilot-root", root_.string()};
  spec.environment = environment_;
  spec.timeout = std::chrono::minutes(3);
  auto ran = platform::run_child(spec);
  if (!ran.ok()) return "not started: " + ran.error();
  if (ran->exit_code != 0) return "exit " + std::to_string(ran->exit_code) + ": " + ran->standard_error;
  return std::string(base::trim_ascii(ran->standard_output));
}

void SelfUpdateFixture::stop_version(const std::string &version) {
  std::error_code ec;
  const fs::path program = fs::canonical(program_of(version), ec);
  // A version that is not installed has no path to resolve, and so nothing to stop.
  if (ec) return;
  auto running = platform::processes_running(program);
  ASSERT_TRUE(running.ok()) << running.error();
  for (long pid : *running) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(platform::wait_for_process_exit(pid, seconds(30))) << version;
  }
}

// Needs an earlier update(), which sets watch_; hand_over() does not.
long SelfUpdateFixture::started_process(const fs::path &program) {
  EXPECT_TRUE(watch_->wait_for("native-auth-session.json", std::chrono::minutes(2)));
  auto running = platform::processes_running(program);
  EXPECT_TRUE(running.ok());
  // With no process or with several there is no one pid to give. The 0 comes without a failed
  // expectation, so the caller has to check for it.
  if (!running.ok() || running->size() != 1) return 0;
  started_.push_back(running->front());
  return running->front();
}

fs::path SelfUpdateFixture::program_of(const std::string &version) const {
  return version_dir(version) / "bin" / "tessary";
}

// Hidden names are listed as well, so a .tsy-update- work folder left behind shows up beside the
// versions.
std::set<std::string> SelfUpdateFixture::versions_listing() const {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(install_root_ / "versions"))
    names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> SelfUpdateFixture::install_root_listing() const {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(install_root_)) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> SelfUpdateFixture::archives() const {
  std::set<std::string> names;
  std::error_code ec;
  // A missing updates/ counts as no archives, and other files there, such as the install result,
  // are passed over.
  for (const auto &entry : fs::directory_iterator(root_ / "updates", ec))
    if (entry.path().filename().string().ends_with(".tar.zst")) names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> SelfUpdateFixture::install_listing() const {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(install_root_)) {
    // The status of the link itself, so `current` is recorded as a link with its target. The
    // iterator does not enter linked folders either, so no version is listed twice.
    const auto status = entry.symlink_status();
    std::string line =
        entry.path().lexically_relative(install_root_).string() + " " + std::to_string(static_cast<int>(status.type()));
    if (fs::is_symlink(status))
      line += " -> " + fs::read_symlink(entry.path()).string();
    else if (fs::is_regular_file(status))
      line += " " + std::to_string(fs::file_size(entry.path()));
    names.push_back(line);
  }
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// /tmp is shared with other tests running at the same time, so a caller has to compare with a
// listing taken earlier to find its own folders.
std::set<fs::path> SelfUpdateFixture::health_folders() {
  std::set<fs::path> found;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/tmp", ec))
    if (entry.path().filename().string().starts_with("tsy-health-")) found.insert(entry.path());
  return found;
}

}  // namespace tessary::maintenance
