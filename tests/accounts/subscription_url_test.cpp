// The BROWSER hand-off of vendor login tools.
#include "accounts/subscription_url.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/child_process.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

using tessary::testing::read_file;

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

TEST_F(SubscriptionUrlTest, OnlyHttpsAndLoopbackHttpAddressesAreWritten) {
  const std::string file = (dir("home") / "opened-url").string();
  EXPECT_EQ(save_subscription_url("https://claude.example/oauth?x=1", file), 0);
  EXPECT_EQ(read_file(file), "https://claude.example/oauth?x=1");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(save_subscription_url("http://127.0.0.1:5000/cb", file), 0);
  for (const char *refused : {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    EXPECT_EQ(save_subscription_url(refused, file), 1) << refused;
  }
  EXPECT_EQ(read_file(file), "http://127.0.0.1:5000/cb");
  EXPECT_EQ(save_subscription_url("https://a.example/", std::nullopt), 1);
}

}  // namespace
}  // namespace tessary::accounts
