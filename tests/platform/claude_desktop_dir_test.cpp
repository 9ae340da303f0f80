/*
 * Checks that claude_desktop_dir prefers a given root, then an absolute XDG_CONFIG_HOME, then
 * .config under the home.
 */
#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace tessary::platform {
namespace {

TEST(ClaudeDesktopDir, IsolatedRootWinsOverTheXdgConfigHome) {
  const Environment env({{"XDG_CONFIG_HOME", "/cfg"}});
  EXPECT_EQ(claude_desktop_dir(std::filesystem::path("/iso"), env, "/home/u"), "/iso/desktop");
  EXPECT_EQ(claude_desktop_dir(std::nullopt, env, "/home/u"), "/cfg");
  // A relative value counts as unset, so "rel" gives the home's folder.
  EXPECT_EQ(claude_desktop_dir(std::nullopt, Environment({{"XDG_CONFIG_HOME", "rel"}}), "/home/u"), "/home/u/.config");
  EXPECT_EQ(claude_desktop_dir(std::nullopt, Environment(), "/home/u"), "/home/u/.config");
}

}  // namespace
}  // namespace tessary::platform
