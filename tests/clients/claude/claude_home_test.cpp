#include "clients/claude/claude_home.hpp"

#include <gtest/gtest.h>

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeConfigDir, VariableThenSettingThenDefault) {
  const std::optional<fs::path> none;
  const fs::path root = "/pilot";
  struct Case {
    platform::Environment env;
    std::optional<fs::path> isolation_root;
    const char *configured;
    fs::path answer;
  } cases[] = {
      {{{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "/env/claude/../cc"}}, none, "/set", "/env/cc"},
      {{{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "relative"}}, none, " /set/./x ", "/set/x"},
      {{{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", ""}}, none, "", "/home/u/.claude"},
      {{{"HOME", "/home/u"}}, none, "relative", "/home/u/.claude"},
      {{{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "/env"}}, root, "", "/pilot/claude"},
      {{{"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "/env"}}, root, "/pilot/chosen", "/pilot/chosen"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(claude_config_dir(c.env, c.isolation_root, c.configured), c.answer) << c.configured;
}

}  // namespace
}  // namespace tessary::clients
