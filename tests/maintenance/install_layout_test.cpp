#include "maintenance/install_layout.hpp"

#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "maintenance/self_update_fixture.hpp"
#include "support/test_home.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;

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
  const std::string own = ".tsy-update-" + std::to_string(ended_pid()) + "-3";
  for (const std::string &name : {std::string("1.0.0"), std::string("1.1.0"), std::string("1.2.0"), ended, running, own,
                                  std::string("notes"), std::string(".install-7")})
    fs::create_directories(versions / name / "bin");
  fs::create_directory_symlink(versions / "1.0.0", versions / "0.9.0");

  remove_finished_work_folders(versions, versions / own);
  EXPECT_EQ(names_in(versions),
            (std::set<std::string>{"0.9.0", "1.0.0", "1.1.0", "1.2.0", running, own, "notes", ".install-7"}));

  remove_unused_versions(versions, {versions / "1.1.0", versions / "1.2.0"});
  EXPECT_EQ(names_in(versions),
            (std::set<std::string>{"0.9.0", "1.1.0", "1.2.0", running, own, "notes", ".install-7"}));
}

}  // namespace
}  // namespace tessary::maintenance
