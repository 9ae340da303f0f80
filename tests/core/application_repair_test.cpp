// The quick repair's treatment of the update folder, for each state the update service
// can be in when the repair runs.
#include "core/application_repair.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/core_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

class ApplicationRepair : public testing::TempHome {
 protected:
  // An isolated root that has been used before: its marker is there.
  std::shared_ptr<SharedPilot> start(const fs::path &root) {
    write_file(root / kIsolationMarker, kIsolationMarkerText);
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root.string()};
    auto pilot = init_pilot_state(root, options);
    EXPECT_TRUE(pilot.ok()) << (pilot.ok() ? "" : pilot.error());
    return pilot.ok() ? *pilot : nullptr;
  }
};

TEST_F(ApplicationRepair, UpdateFolderStaysWhileAnUpdateIsUnderWayOrWaiting) {
  struct Case {
    const char *name;
    json document;
    bool installing;
    bool removed;
  };
  const Case cases[] = {
      {"nothing under way", {{"status", "idle"}}, false, true},
      {"an install being started", {{"status", "idle"}}, true, false},
      {"a download running", {{"status", "downloading"}}, false, false},
      {"a package ready", {{"status", "ready"}}, false, false},
      {"a package kept for later",
       {{"status", "available"}, {"downloadPath", "/x/Tessary-2.0.0.tar.zst"}},
       false,
       false},
  };
  for (const Case &c : cases) {
    const fs::path root = dir(std::string("root-") + std::to_string(&c - cases));
    write_file(root / "updates" / "Tessary-2.0.0.tar.zst", "pkg");
    write_file(root / "model-capabilities-cache.json", "{}");
    auto pilot = start(root);
    ASSERT_NE(pilot, nullptr) << c.name;
    {
      std::lock_guard lock(pilot->state->update_state->mutex);
      pilot->state->update_state->document = c.document;
      pilot->state->update_state->installing = c.installing;
    }
    auto repaired = repair_application(*pilot);
    ASSERT_TRUE(repaired.ok()) << c.name << ": " << repaired.error();
    EXPECT_EQ(fs::exists(root / "updates"), !c.removed) << c.name;
    EXPECT_EQ((*repaired)["removedCachePaths"], c.removed ? 2 : 1) << c.name;
    EXPECT_FALSE(fs::exists(root / "model-capabilities-cache.json")) << c.name;
    if (!c.removed) {
      EXPECT_EQ(read_file(root / "updates" / "Tessary-2.0.0.tar.zst"), "pkg") << c.name;
    }
  }
}

// A candidate is walked only so far: the directory itself and everything under it count,
// at most 20000 entries and 32 levels below it; past that the repair refuses and
// removes nothing.
TEST_F(ApplicationRepair, CacheBeyondTheWalkLimitsIsRefusedAndKept) {
  struct Case {
    const char *name;
    int files;   // directly in the cache directory
    int levels;  // of nested directories, one file at the bottom
    bool refused;
  };
  const Case cases[] = {
      {"20000 entries in all", 19999, 0, false},
      {"20001 entries in all", 20000, 0, true},
      {"32 levels deep", 0, 32, false},
      {"33 levels deep", 0, 33, true},
  };
  for (const Case &c : cases) {
    const fs::path root = dir(std::string("limits-") + std::to_string(&c - cases));
    const fs::path cache = root / "pricing-cache";
    fs::create_directories(cache);
    for (int i = 0; i < c.files; ++i) std::ofstream(cache / std::to_string(i)).flush();
    fs::path deep = cache;
    for (int i = 0; i < c.levels; ++i) deep /= "d";
    if (c.levels > 0) write_file(deep, "x");  // the last level is a file
    write_file(root / "model-capabilities-cache.json", "{}");
    auto pilot = start(root);
    ASSERT_NE(pilot, nullptr) << c.name;
    auto repaired = repair_application(*pilot);
    if (c.refused) {
      ASSERT_FALSE(repaired.ok()) << c.name;
      EXPECT_EQ(repaired.error(), kRepairCacheTooLarge) << c.name;
      EXPECT_TRUE(fs::exists(cache)) << c.name;
      EXPECT_TRUE(fs::exists(root / "model-capabilities-cache.json")) << c.name;
    } else {
      ASSERT_TRUE(repaired.ok()) << c.name << ": " << repaired.error();
      EXPECT_FALSE(fs::exists(cache)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessary::core
