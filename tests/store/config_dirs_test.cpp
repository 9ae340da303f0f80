/*
 * Checks which folders may serve as a client's configuration directory. Validation and opening
 * apply the same refusals, but opening also creates the folder, so the tests look at the disk as
 * well as at the message. The existence check looks at the path itself and tells a missing entry
 * from one that cannot be examined.
 */
#include "store/config_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using tessary::testing::write_file;

class ConfigDirs : public tessary::testing::TempHome {};

TEST_F(ConfigDirs, DirectoryBelowASymlinkedParentIsRefused) {
  dir("real/inside");
  fs::create_symlink(home() / "real", home() / "linked");
  const fs::path below = home() / "linked/inside/claude";
  // Both functions have the same signature, so a single loop holds them to the same refusal.
  for (auto check : {validate_client_config_dir, open_client_config_dir}) {
    auto result = check(home(), below.string(), ".claude");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "配置目录不允许符号链接");
  }
  EXPECT_FALSE(fs::exists(home() / "real/inside/claude"));  // nothing was created through the link
  // The same folder reached by its real path is accepted and created, which shows that the link
  // caused the refusal.
  auto plain = open_client_config_dir(home(), (home() / "real/inside/claude").string(), ".claude");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(fs::is_directory(home() / "real/inside/claude"));
}

TEST_F(ConfigDirs, ChosenTextOrTheDefaultMustBeAPlainAbsoluteFolder) {
  write_file(home() / "file", "x");
  struct Case {
    std::string chosen;
    std::string answer;  // the path, or the message
  } cases[] = {
      {"  ", (home() / ".claude").string()},
      {(home() / "new/deeper").string(), (home() / "new/deeper").string()},
      {"relative/dir", "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录"},
      {(home() / "a/../b").string(), "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录"},
      {(home() / "file/sub").string(), "配置目录或父目录不是文件夹"},
  };
  // Blank text selects the default name below the home, and folders that do not exist yet are
  // accepted. A ".." is refused even where the path would resolve inside the home.
  for (const auto &c : cases) {
    auto result = validate_client_config_dir(home(), c.chosen, ".claude");
    EXPECT_EQ(result.ok() ? result->string() : result.error(), c.answer) << c.chosen;
  }
}

TEST_F(ConfigDirs, PathExistsWithoutFollowingLinks) {
  fs::create_symlink(home() / "nowhere", home() / "dangling");
  write_file(home() / "file", "x");
  EXPECT_EQ(path_exists_no_follow(home() / "dangling").value(), true);
  EXPECT_EQ(path_exists_no_follow(home() / "missing").value(), false);
  // A regular file in the middle of the path counts as absence, not as an error.
  EXPECT_EQ(path_exists_no_follow(home() / "file/below").value(), false);
  dir("locked/inner");
  ::chmod((home() / "locked").c_str(), 0);
  // Without search permission on the parent the answer is unknown, so an error is expected instead
  // of false. The mode is restored before any assertion can leave the test.
  auto denied = path_exists_no_follow(home() / "locked/inner");
  ::chmod((home() / "locked").c_str(), 0755);
  // Root passes permission checks, so the refusal cannot be provoked when running as root.
  if (::geteuid() != 0) {
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.error().find("os error"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessary::store
