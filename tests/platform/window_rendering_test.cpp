#include "platform/window_rendering.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// A variable the user set stays as it is; only the absent ones are added.
TEST(WindowRendering, UserValuesAreKeptAndOnlyAbsentOnesAdded) {
  struct Case {
    Environment environment;
    Variables missing;
  } cases[] = {
      {{}, {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {{{"GDK_GL", "always"}}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, {{"GDK_GL", "disable"}}},
      // Set to the empty text is set.
      {{{"GDK_GL", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(missing_rendering_variables(c.environment), c.missing);
}

// The desktop's programs must not inherit what the application added, but everything
// else, the user's own value of the same variable among it.
TEST(WindowRendering, OnlyTheAddedEntriesAreLeftOutOfADesktopProgramsEnvironment) {
  const Variables added = {{"GDK_GL", "disable"}};
  struct Case {
    const char *entry;
    bool left_out;
  } cases[] = {
      {"GDK_GL=disable", true},   {"GDK_GL=always", false},   {"GDK_GL=", false},
      {"GDK_GL", false},          {"GDK_GLX=disable", false}, {"XGDK_GL=disable", false},
      {"GDK_GL=disablex", false}, {"HOME=/home/a", false},    {"WEBKIT_DISABLE_COMPOSITING_MODE=1", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_added_entry(c.entry, added), c.left_out) << c.entry;
  EXPECT_FALSE(is_added_entry("GDK_GL=disable", {}));
}

// In a child process, since it changes the environment: the absent variable is set, the
// user's is kept, and a desktop program gets the user's but not the added one.
TEST(WindowRendering, ProcessGetsTheAddedVariableAndDesktopProgramsDoNot) {
  EXPECT_EXIT(
      {
        ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        ::setenv("GDK_GL", "always", 1);
        prefer_window_rendering();
        const char *compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        const char *gl = std::getenv("GDK_GL");
        bool passed_compositing = false;
        bool passed_gl = false;
        for (char *entry : desktop_program_environment()) {
          if (entry == nullptr) break;
          if (std::strncmp(entry, "WEBKIT_DISABLE_COMPOSITING_MODE=", 32) == 0) passed_compositing = true;
          if (std::strcmp(entry, "GDK_GL=always") == 0) passed_gl = true;
        }
        const bool right = compositing != nullptr && std::strcmp(compositing, "1") == 0 && gl != nullptr &&
                           std::strcmp(gl, "always") == 0 && !passed_compositing && passed_gl;
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessary::platform
