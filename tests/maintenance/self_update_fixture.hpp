#pragma once
// The self-update tests' home: an install made with scripts/install.sh in a temporary
// home, releases made with scripts/package.sh and signed with a key made for the test,
// and a feed on loopback.
//
// A version is one of three programs:
//   release_build   a copy of this build with its own release stamp: the application
//                   itself, for the tests about the application's part of an update;
//   stand_in        a stamped copy of the small stand-in program (programs/), for the
//                   tests about the install steps: it answers --version, proves its start
//                   over the health channel like the application, and a plain start
//                   prints "tessary <version> started" (and, with --pilot-root R, writes
//                   that line to R/started-<version>) and exits 0;
//   failing_build   a script that answers --version and exits 3 at any other start.
// `update` drives the application's part (check, download, restart and install) through
// the headless command runner; `hand_over` does that part itself, as
// start_update_install would, and runs the update helper (the real program) on it, so an
// update of stand-ins costs one start of the program instead of copies of it.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {

class SelfUpdateFixture : public testing::TempHome {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a script of the checkout with the test's environment.
  void run_script(const std::string &script, const std::vector<std::string> &args);
  // scripts/install.sh with `program`.
  void install(const std::filesystem::path &program);
  // The same, then the layout of an install made before the launcher existed: no launcher
  // and no `confirmed`, ~/.local/bin/tessary and the desktop entry start current/bin/tessary.
  void install_without_launcher(const std::filesystem::path &program);

  std::filesystem::path release_build(const std::string &version);
  std::filesystem::path stand_in(const std::string &version);
  std::filesystem::path failing_build(const std::string &version);

  // Packages `program` as the release the feed announces.
  void publish(const std::filesystem::path &program);

  // The running `from` (started as `program`) checks, downloads and asks for the install
  // of `to`; answers once the helper wrote its result.
  void update(const std::string &from, const std::string &to, const std::filesystem::path &program);
  // The application's part of an update of `from` to the published `to`, done here: the
  // archive is where a download leaves it, the work folder is prepared, the job written,
  // and the helper runs to its end with TESSARY_FAULT_POINT set to `fault` (unless
  // empty). Programs of `from` still running are stopped first, as the application ends.
  void hand_over(const std::string &from, const std::string &to, std::string_view fault = {});

  // What the user starts: the desktop entry's command and ~/.local/bin/tessary.
  std::filesystem::path desktop_command() const;
  std::filesystem::path bin_command() const;
  // The first line a stand-in prints when `command --pilot-root <root>` starts it, or how
  // the start ended otherwise.
  std::string started_through(const std::filesystem::path &command);

  // Stops every process that runs the program of `version`.
  void stop_version(const std::string &version);
  // The one process running `program` once the real application serves the data root.
  long started_process(const std::filesystem::path &program);

  std::filesystem::path launcher() const { return install_root_ / "tessary"; }
  std::filesystem::path version_dir(const std::string &version) const { return install_root_ / "versions" / version; }
  std::filesystem::path program_of(const std::string &version) const;
  // Names in versions/ and in the install root; files in updates/ named like an archive.
  std::set<std::string> versions_listing() const;
  std::set<std::string> install_root_listing() const;
  std::set<std::string> archives() const;
  // Every name under the install root with its type and size, links not followed.
  std::vector<std::string> install_listing() const;

  // This user's health channel folders in /tmp.
  static std::set<std::filesystem::path> health_folders();

  testing::ReleaseKey key_;
  testing::FeedServer feed_;
  std::map<std::string, std::string> environment_;
  std::filesystem::path install_root_;
  std::filesystem::path root_;
  std::unique_ptr<testing::FolderWatch> watch_;
  // The last update's result file, null when none was written.
  nlohmann::json result_;
  // What the last helper run by `hand_over` printed.
  std::string helper_output_;
  std::vector<long> started_;

 private:
  std::filesystem::path helper_program();
};

// A process id that named a process of ours a moment ago and names none now.
pid_t ended_pid();

}  // namespace tessary::maintenance
