// The BROWSER hand-off of vendor login tools.
#include "accounts/subscription_url.hpp"

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

class SubscriptionUrlTest : public tessary::testing::TempHome {};

TEST_F(SubscriptionUrlTest, BrowserValueStaysOneShellWordWhateverThePath) {
  // A shell given the value must see the path as it is, with nothing run or expanded.
  const std::string path = "/opt/it's $(touch pwned) `x` \"q\" ;&|/tessary";
  const std::string value = browser_command_value(path);
  EXPECT_EQ(value, "'/opt/it'\\''s $(touch pwned) `x` \"q\" ;&|/tessary' --subscription-url");
  platform::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "printf '%s\\n' " + value};
  spec.working_directory = home();
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->standard_output, path + "\n--subscription-url\n");
  EXPECT_FALSE(std::filesystem::exists(home() / "pwned"));
}

}  // namespace
}  // namespace tessary::accounts
