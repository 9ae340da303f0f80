// What the update helper and the launcher refuse to follow: `current` or `confirmed`
// leading out of versions/, through a linked folder, or to no installed version. Each
// refusal leaves `current` and versions/ as they were.
#include <functional>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/self_update_fixture.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;

class InstallLinkRefusals : public SelfUpdateFixture {
 protected:
  // The install without the work folders of update attempts, which a refused attempt keeps.
  std::vector<std::string> layout() const {
    // The slash in the pattern ties it to the start of a name, so only entries that begin with the
    // work folder prefix, and what lies inside them, are dropped.
    std::vector<std::string> lines;
    for (std::string &line : install_listing())
      if (line.find("/.tsy-update-") == std::string::npos) lines.push_back(std::move(line));
    return lines;
  }

  // The old link goes first because creating a link fails when the name is taken. fs::remove
  // deletes the link itself and leaves its target alone.
  void point(const std::string &link, const fs::path &target) {
    fs::remove(install_root_ / link);
    fs::create_directory_symlink(target, install_root_ / link);
  }

  // A copy of an installed version folder at `to`.
  void copy_version(const std::string &version, const fs::path &to) {
    // fs::copy creates the folder at `to` but not the folders above it.
    fs::create_directories(to.parent_path());
    fs::copy(version_dir(version), to, fs::copy_options::recursive);
  }
};

TEST_F(InstallLinkRefusals, HelperAndLauncherFollowNoLinkOutOfTheInstalledVersions) {
  install(stand_in("1.0.0"));
  publish(stand_in("1.1.0"));
  hand_over("1.0.0", "1.1.0");
  // A fatal failure inside a helper function ends only that function, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  ASSERT_EQ(base::json_member_or_null(result_, "status"), "completed") << helper_output_;
  stop_version("1.1.0");
  // Full copies of working versions, so a refusal below can only come from where they lie.
  const fs::path outside = dir("outside");
  copy_version("1.1.0", outside / "1.1.0");
  copy_version("1.0.0", outside / "1.0.0");
  publish(stand_in("1.2.0"));

  struct HelperCase {
    const char *name;
    std::function<void()> arrange;
    // Brings back a sound layout, since the next case and the launcher part start from it.
    std::function<void()> undo;
  } helper_cases[] = {
      {"current leads out of versions/", [&] { point("current", outside / "1.1.0"); },
       [&] { point("current", version_dir("1.1.0")); }},
      {"versions/ is a linked folder",
       [&] {
         // The path stored in `current` still resolves after this, but now through a linked
         // folder.
         fs::rename(install_root_ / "versions", install_root_ / "versions-real");
         fs::create_directory_symlink(install_root_ / "versions-real", install_root_ / "versions");
       },
       [&] {
         // The link must go before the rename, because a folder cannot be renamed onto a link.
         fs::remove(install_root_ / "versions");
         fs::rename(install_root_ / "versions-real", install_root_ / "versions");
       }},
  };
  for (const HelperCase &c : helper_cases) {
    c.arrange();
    // Taken after arrange, so the comparison covers only what the helper does.
    const std::vector<std::string> before = layout();
    hand_over("1.1.0", "1.2.0");
    if (HasFatalFailure()) return;
    EXPECT_EQ(base::json_member_or_null(result_, "status"), "error") << c.name << ": " << helper_output_;
    EXPECT_EQ(base::json_member_or_null(result_, "error"), kBadAppPath) << c.name << ": " << helper_output_;
    EXPECT_EQ(layout(), before) << c.name;
    c.undo();
  }

  // `current` leads to 1.1.0 and `confirmed` elsewhere: the launcher starts 1.1.0 and
  // switches nothing.
  struct LauncherCase {
    const char *name;
    fs::path confirmed;
  } launcher_cases[] = {
      {"confirmed leads out of versions/", outside / "1.0.0"},
      {"confirmed leads through a linked folder", version_dir("linked") / "1.0.0"},
      {"confirmed names an update's work folder", version_dir(".tsy-update-1-2") / "replacement"},
      {"confirmed names a folder that is no version", version_dir("notes")},
      {"confirmed names a version not installed", version_dir("1.9.0")},
  };
  // Makes versions/linked/1.0.0 reach the real copy outside, so the path looks as if it were
  // inside.
  fs::create_directory_symlink(outside, version_dir("linked"));
  // This copy and the next are complete versions under the wrong names. Only the name or place can
  // rule them out.
  copy_version("1.0.0", version_dir(".tsy-update-1-2") / "replacement");
  copy_version("1.0.0", version_dir("notes"));
  for (const LauncherCase &c : launcher_cases) {
    point("confirmed", c.confirmed);
    // The full listing is used here, work folders included, since a launcher start should change
    // none of it.
    const std::vector<std::string> before = install_listing();
    EXPECT_EQ(started_through(launcher()), "tessary 1.1.0 started") << c.name;
    EXPECT_EQ(install_listing(), before) << c.name;
  }
  // The counterpart to the refusals: a sound `confirmed` is followed and `current` is switched
  // back to 1.0.0. This shows that the launcher does act on `confirmed`, so the cases above were
  // real refusals.
  point("confirmed", version_dir("1.0.0"));
  EXPECT_EQ(started_through(launcher()), "tessary 1.0.0 started");
  EXPECT_EQ(fs::canonical(install_root_ / "current"), version_dir("1.0.0"));
}

}  // namespace
}  // namespace tessary::maintenance
