/*
 * Checks which folders are searched for installed programs, from a home folder and from an
 * environment. Both functions fill the same three lists: folders of executables, application roots
 * and editor extensions. The order of the executable folders is part of the result, so the tests
 * pin positions or the whole list. Version folders of node are created on disk first, because they
 * are found there and not assumed. Relative paths are left out wherever they come from, and the
 * last tests cover the editor's user folder and the environment snapshot itself.
 */
#include "platform/program_locations.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "support/test_home.hpp"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
using tessary::testing::TempHome;

bool has(const std::vector<fs::path> &list, const fs::path &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class ProgramLocations : public TempHome {};

TEST_F(ProgramLocations, UserFoldersListEveryInstalledNodeVersion) {
  fs::create_directories(home() / ".nvm/versions/node/v20.1.0");
  fs::create_directories(home() / ".local/share/fnm/node-versions/v22.0.0");
  const ProgramSearchDirs dirs = user_program_dirs(home());
  // Stops the test before index 16 is read below if the list is shorter. Version folders add to
  // the count, so it is a lower bound.
  ASSERT_GE(dirs.exec_dirs.size(), 17u);
  EXPECT_EQ(dirs.exec_dirs.front(), home() / ".local/bin");
  EXPECT_EQ(dirs.exec_dirs[16], home() / ".dsh/bin");
  // One nvm version gives two folders, its bin and its installation/bin.
  for (const char *sub : {".nvm/versions/node/v20.1.0/bin", ".nvm/versions/node/v20.1.0/installation/bin",
                          ".local/share/fnm/node-versions/v22.0.0/bin", ".local/share/flatpak/exports/bin"})
    EXPECT_TRUE(has(dirs.exec_dirs, home() / sub)) << sub;
  EXPECT_EQ(dirs.app_roots, std::vector<fs::path>{home() / ".local/share"});
  EXPECT_EQ(dirs.extension_dirs.size(), 4u);
  EXPECT_EQ(dirs.extension_dirs.front(), home() / ".vscode/extensions");
}

TEST_F(ProgramLocations, RelativeOrMissingHomeGivesNoUserFolders) {
  for (const char *home_text : {"", "relative/home"}) {
    const ProgramSearchDirs dirs = user_program_dirs(home_text);
    EXPECT_TRUE(dirs.exec_dirs.empty() && dirs.app_roots.empty() && dirs.extension_dirs.empty()) << home_text;
  }
}

TEST_F(ProgramLocations, SystemFoldersFollowPathThenSystemThenPrefixes) {
  fs::create_directories(home() / "nvm/versions/node/v18.0.0");
  // The empty and the relative item of PATH are dropped but the repeated one stays, so it yields
  // /first, /first, /second. The relative VOLTA_HOME adds nothing, and the npm prefix adds its bin
  // folder and then itself.
  const Environment env({{"PATH", "/first::relative/bin:/first:/second"},
                         {"NPM_CONFIG_PREFIX", "/npm-prefix"},
                         {"VOLTA_HOME", "relative-volta"},
                         {"NVM_DIR", (home() / "nvm").string()}});
  const ProgramSearchDirs dirs = system_program_dirs(env);
  // The whole list is compared, so a folder moved ahead of another fails as much as a missing one.
  const std::vector<fs::path> expected{"/first",
                                       "/first",
                                       "/second",
                                       "/usr/local/bin",
                                       "/usr/bin",
                                       "/snap/bin",
                                       "/var/lib/flatpak/exports/bin",
                                       "/npm-prefix/bin",
                                       "/npm-prefix",
                                       home() / "nvm/versions/node/v18.0.0/bin"};
  EXPECT_EQ(dirs.exec_dirs, expected);
  EXPECT_EQ(dirs.app_roots, (std::vector<fs::path>{"/opt", "/usr/share"}));
  EXPECT_TRUE(dirs.extension_dirs.empty());
}

TEST_F(ProgramLocations, EmptyEnvironmentSearchesOnlyTheSystemFolders) {
  const ProgramSearchDirs dirs = system_program_dirs(Environment());
  // The four are /usr/local/bin, /usr/bin, /snap/bin and the flatpak exports, as in the list
  // above.
  EXPECT_EQ(dirs.exec_dirs.size(), 4u);
}

TEST(VscodeUserDir, FollowsAnAbsoluteXdgConfigHomeOnly) {
  EXPECT_EQ(vscode_user_dir(Environment({{"XDG_CONFIG_HOME", "/cfg"}}), "/home/u"), "/cfg/Code/User");
  // A relative "cfg" is treated as if the variable were not set.
  EXPECT_EQ(vscode_user_dir(Environment({{"XDG_CONFIG_HOME", "cfg"}}), "/home/u"), "/home/u/.config/Code/User");
  EXPECT_EQ(vscode_user_dir(Environment(), "/home/u"), "/home/u/.config/Code/User");
}

TEST(Environment, SnapshotSeesTheProcessVariables) {
  ::setenv("TESSARY_ENV_PROBE", "a=b", 1);
  // Taken while the variable is set; the later unsetenv must not reach into this copy.
  const Environment env = Environment::current();
  ::unsetenv("TESSARY_ENV_PROBE");
  // The value holds an equals sign itself, so an entry has to be split at the first one only.
  EXPECT_EQ(env.get("TESSARY_ENV_PROBE"), "a=b");
  EXPECT_EQ(Environment::current().get("TESSARY_ENV_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace tessary::platform
