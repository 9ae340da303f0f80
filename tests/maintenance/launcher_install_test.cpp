/*
 * Checks how a version's launcher script is put into the install root, and how the command link
 * and desktop entry are then pointed at it. Each test works on an install folder and a home built
 * in SetUp, and compares file contents, link texts and inode numbers before and after. Both
 * operations must also report success when there is nothing to do.
 */
#include "maintenance/launcher_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_home.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;

class LauncherInstall : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("install");
    fs::create_directories(root_ / "versions" / "1.1.0" / "data");
    testing::write_file(root_ / "versions" / "1.1.0" / "data" / "tessary-launcher", "#!/bin/sh\necho new\n");
    // Needed because creating a symlink does not create the folders above it.
    fs::create_directories(home() / ".local" / "bin");
  }

  fs::path bin_link() const { return home() / ".local" / "bin" / "tessary"; }
  fs::path desktop_entry() const { return home() / ".local" / "share" / "applications" / kDesktopEntryFile; }
  // No `current` link is made in these tests, so this path leads nowhere. It serves as the text
  // stored in the link and in the Exec line.
  fs::path current_program() const { return root_ / "current" / "bin" / "tessary"; }

  fs::path root_;
};

TEST_F(LauncherInstall, VersionsLauncherReplacesAnotherOnceAndAVersionWithoutOneChangesNothing) {
  testing::write_file(root_ / "tessary", "#!/bin/sh\necho old\n");
  ASSERT_TRUE(install_launcher(root_, root_ / "versions" / "1.1.0").ok());
  EXPECT_EQ(testing::read_file(root_ / "tessary"), "#!/bin/sh\necho new\n");
  struct stat first {};
  ASSERT_EQ(::stat((root_ / "tessary").c_str(), &first), 0);
  // The wider mask also covers the setuid, setgid and sticky bits, so the mode has to be exactly
  // 0755.
  EXPECT_EQ(first.st_mode & 07777, 0755u);

  ASSERT_TRUE(install_launcher(root_, root_ / "versions" / "1.1.0").ok());
  struct stat again {};
  ASSERT_EQ(::stat((root_ / "tessary").c_str(), &again), 0);
  // The same inode shows that an identical launcher was left in place; a new file moved over it
  // would have its own.
  EXPECT_EQ(again.st_ino, first.st_ino);

  // This version has a data folder but no launcher in it.
  fs::create_directories(root_ / "versions" / "1.0.0" / "data");
  ASSERT_TRUE(install_launcher(root_, root_ / "versions" / "1.0.0").ok());
  EXPECT_EQ(testing::read_file(root_ / "tessary"), "#!/bin/sh\necho new\n");
  // A count of two also proves that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // tessary, versions
}

TEST_F(LauncherInstall, OnlyEntriesThatStartTheCurrentProgramAreRepointed) {
  // Lines after Exec, which must come through the rewrite unchanged.
  const std::string rest = "Name=Tessary\nTerminal=false\n";
  struct Case {
    const char *name;
    fs::path link;
    std::string exec;
    bool repointed;
  } cases[] = {
      {"the installer's entries", current_program(), current_program().string(), true},
      {"the entries the user made for another program", "/opt/other/tessary", "/opt/other/tessary --flag", false},
      {"a relative link", "../share/tessary-install/current/bin/tessary", "tessary", false},
  };
  testing::write_file(root_ / "tessary", "#!/bin/sh\n");
  for (const Case &c : cases) {
    // In the first round there is no link yet; fs::remove then just returns false.
    fs::remove(bin_link());
    fs::create_symlink(c.link, bin_link());
    testing::write_file(desktop_entry(), "[Desktop Entry]\nExec=" + c.exec + "\n" + rest);
    ASSERT_TRUE(point_entries_at_launcher(root_).ok()) << c.name;
    // read_symlink gives the stored text without resolving it, so even the relative link must come
    // back letter for letter.
    EXPECT_EQ(fs::read_symlink(bin_link()), c.repointed ? root_ / "tessary" : c.link) << c.name;
    EXPECT_EQ(testing::read_file(desktop_entry()),
              "[Desktop Entry]\nExec=" + (c.repointed ? (root_ / "tessary").string() : c.exec) + "\n" + rest)
        << c.name;
  }
  // Without a launcher in the install nothing is repointed.
  fs::remove(root_ / "tessary");
  // Restores the link that was repointed in the first case, so only the missing launcher can
  // explain why it stays.
  fs::remove(bin_link());
  fs::create_symlink(current_program(), bin_link());
  ASSERT_TRUE(point_entries_at_launcher(root_).ok());
  EXPECT_EQ(fs::read_symlink(bin_link()), current_program());
}

}  // namespace
}  // namespace tessary::maintenance
