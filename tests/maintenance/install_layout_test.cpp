/*
 * Checks the clean-up of an install folder and the test an app path must pass, using real folders
 * and links in a temporary home. The clean-up tests build entries whose names carry the pid of an
 * ended or a running process, run one sweep, and compare the complete set of names left. That way
 * an entry wrongly removed and one wrongly kept both show up.
 */
#include "maintenance/install_layout.hpp"

#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "maintenance/maintenance_messages.hpp"
#include "maintenance/self_update_fixture.hpp"
#include "support/test_home.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;

// Lists one level only and does not follow the entries, so a link whose target is gone is still
// named.
std::set<std::string> names_in(const fs::path &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class InstallLayoutLeftovers : public testing::TempHome {};

TEST_F(InstallLayoutLeftovers, OnlyWorkFoldersOfEndedRunsGoAndOnlyVersionsOutsideTheKeptOnes) {
  const fs::path versions = dir("install") / "versions";
  const std::string ended = ".tsy-update-" + std::to_string(ended_pid()) + "-1";
  const std::string running = ".tsy-update-" + std::to_string(::getpid()) + "-2";
  // Carries an ended pid like the first folder, so only the second argument of the sweep can save
  // it.
  const std::string own = ".tsy-update-" + std::to_string(ended_pid()) + "-3";
  for (const std::string &name : {std::string("1.0.0"), std::string("1.1.0"), std::string("1.2.0"), ended, running, own,
                                  std::string("notes"), std::string(".install-7")})
    fs::create_directories(versions / name / "bin");
  // A link among the versions. It must outlast even the removal of 1.0.0, its target, in the
  // second step.
  fs::create_directory_symlink(versions / "1.0.0", versions / "0.9.0");

  remove_finished_work_folders(versions, versions / own);
  EXPECT_EQ(names_in(versions),
            (std::set<std::string>{"0.9.0", "1.0.0", "1.1.0", "1.2.0", running, own, "notes", ".install-7"}));

  // 1.0.0 is the only real version folder missing from the list, so it alone goes; the other names
  // are not versions and stay without being listed.
  remove_unused_versions(versions, {versions / "1.1.0", versions / "1.2.0"});
  EXPECT_EQ(names_in(versions),
            (std::set<std::string>{"0.9.0", "1.1.0", "1.2.0", running, own, "notes", ".install-7"}));
}

TEST_F(InstallLayoutLeftovers, TemporariesOfEndedRunsGoAndEverythingElseStays) {
  const fs::path root = dir("install");
  const std::string ended = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  // No versions folder is created here, so these links dangle. The sweep has to judge the link and
  // its name, not what it leads to.
  for (const std::string &name : {"confirmed.new-" + ended, ".current-" + ended, ".confirmed-" + ended,
                                  ".current-" + alive, "confirmed.new-" + alive})
    fs::create_directory_symlink(root / "versions", root / name);
  testing::write_file(root / (".tessary-" + ended), "#!/bin/sh\n");
  fs::create_directories(root / (".current-" + ended + "0"));  // a folder is never ours to sweep
  for (const char *name : {"current", "confirmed", "tessary", ".update-lock", ".current-", ".current-x1"})
    testing::write_file(root / name, "");

  remove_abandoned_temporaries(root);
  EXPECT_EQ(names_in(root),
            (std::set<std::string>{".current-" + alive, "confirmed.new-" + alive, ".current-" + ended + "0", "current",
                                   "confirmed", "tessary", ".update-lock", ".current-", ".current-x1"}));
}

class AppPathCheck : public testing::TempHome {};

// The linked parent, the link and the path with ".." all lead to the same real folder that passes
// in the first case. They are refused for the way they get there.
TEST_F(AppPathCheck, OnlyAnAbsoluteFolderReachedWithoutALinkPasses) {
  const fs::path real = dir("real") / "1.0.0";
  fs::create_directories(real);
  const fs::path linked = home() / "linked-parent";
  fs::create_directory_symlink(dir("real"), linked);
  fs::create_directory_symlink(real, dir("real") / "1.0.1");
  testing::write_file(dir("real") / "file", "");
  struct Case {
    const char *name;
    fs::path path;
    bool passes;
  } cases[] = {
      {"a real folder", real, true},
      {"a folder through a linked parent", linked / "1.0.0", false},
      {"a link to a folder", dir("real") / "1.0.1", false},
      {"a file", dir("real") / "file", false},
      {"a relative path", fs::relative(real, dir("real")), false},
      {"a path with ..", real / ".." / "1.0.0", false},
  };
  for (const Case &c : cases) {
    Status checked = validate_app_path(c.path);
    EXPECT_EQ(checked.ok(), c.passes) << c.name;
    if (!c.passes) {
      // The error is read only from a failed check; a wrong pass shows as an empty string.
      EXPECT_EQ(checked.ok() ? std::string() : checked.error(), kBadAppPath) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessary::maintenance
