// The autostart entry: where it goes, how the executable is quoted, and that an entry
// of the same name that is not ours is never changed.
#include "platform/login_item.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/test_home.hpp"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The file tests write and remove real entries below user_config_dir(), hence the TempHome base;
// the quoting test touches no file and does without it.
class LoginItem : public testing::TempHome {};

TEST(LoginItemExec, ReservedCharactersAreQuotedThenKeyFileEscaped) {
  struct Case {
    const char *path;
    const char *exec;
  };
  // Two escapes are stacked. Inside the quotes a reserved character first gets a backslash, then
  // each backslash is doubled for the key file: $ becomes \$ and then \\$, while a single
  // backslash becomes two and then four. The C++ literals double every backslash once more, so the
  // last case's eight stand for four in the file.
  const Case cases[] = {
      {"/opt/tessary/tessary", "\"/opt/tessary/tessary\" --launch-hidden"},
      {"/home/a b/tessary", "\"/home/a b/tessary\" --launch-hidden"},
      {"/x/$HOME`id`", "\"/x/\\\\$HOME\\\\`id\\\\`\" --launch-hidden"},
      {"/x/say\"hi\"", "\"/x/say\\\\\"hi\\\\\"\" --launch-hidden"},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\" --launch-hidden"},
  };
  for (const Case &c : cases) EXPECT_EQ(login_item_exec(c.path), c.exec) << c.path;
}

TEST_F(LoginItem, EnableWritesUnderTheConfigHomeAndDisableRemoves) {
  const fs::path file = login_item_file("app.test");
  EXPECT_EQ(file, user_config_dir() / "autostart" / "app.test.desktop");
  ASSERT_TRUE(enable_login_item("app.test", "/opt/t/tessary").ok());
  const std::string text = read_file(file);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  // The newlines on both sides tie the match to a whole line, so extra arguments or a longer key
  // name would not pass.
  EXPECT_NE(text.find("\nExec=\"/opt/t/tessary\" --launch-hidden\n"), std::string::npos) << text;
  auto state = query_login_item("app.test", "/opt/t/tessary");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->enabled);
  EXPECT_TRUE(state->launches_this_executable);
  // The same entry asked about for another path: it is still on, but starts a different program.
  // The two fields are separate so that a caller can tell a moved executable from a missing entry.
  auto moved = query_login_item("app.test", "/elsewhere/tessary");
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->enabled);
  EXPECT_FALSE(moved->launches_this_executable);

  ASSERT_TRUE(disable_login_item("app.test").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(disable_login_item("app.test").ok()) << "nothing to remove is fine";
  EXPECT_FALSE(query_login_item("app.test", "/opt/t/tessary")->enabled);
}

TEST_F(LoginItem, ForeignEntryIsNeitherRewrittenNorRemoved) {
  const fs::path file = login_item_file("app.test");
  // There is no X-Tessary-Login-Item line here, and that marker is what makes an entry ours.
  write_file(file, "[Desktop Entry]\nExec=/usr/bin/other\n");
  EXPECT_EQ(enable_login_item("app.test", "/opt/t/tessary").error(), kLoginItemForeign);
  EXPECT_EQ(disable_login_item("app.test").error(), kLoginItemForeign);
  EXPECT_EQ(read_file(file), "[Desktop Entry]\nExec=/usr/bin/other\n");
  // The path asked about is the very one in the entry, yet the answer is off: a matching Exec does
  // not make up for the missing marker.
  EXPECT_FALSE(query_login_item("app.test", "/usr/bin/other")->enabled);
}

TEST_F(LoginItem, LinkAtTheEntryIsNotFollowed) {
  const fs::path target = dir("elsewhere") / "target.desktop";
  // The target carries the marker, so it would pass as ours if the link were followed. The
  // refusals below can then only come from the link itself.
  write_file(target, "[Desktop Entry]\nX-Tessary-Login-Item=1\n");
  // create_symlink does not make missing parent folders.
  fs::create_directories(login_item_file("app.test").parent_path());
  fs::create_symlink(target, login_item_file("app.test"));
  EXPECT_FALSE(enable_login_item("app.test", "/opt/t/tessary").ok());
  EXPECT_FALSE(disable_login_item("app.test").ok());
  EXPECT_EQ(read_file(target), "[Desktop Entry]\nX-Tessary-Login-Item=1\n");
}

// An id that ends in ".desktop" names the file itself; the entry an earlier version wrote
// under the doubled name still counts, and goes when the entry is written or removed,
// unless it is not ours.
TEST_F(LoginItem, AnIdEndingInDesktopIsNotSuffixedTwiceAndTheEarlierEntryMovesOver) {
  const fs::path file = login_item_file("app.test.desktop");
  EXPECT_EQ(file, user_config_dir() / "autostart" / "app.test.desktop");
  const fs::path earlier = user_config_dir() / "autostart" / "app.test.desktop.desktop";
  EXPECT_EQ(earlier_login_item_file("app.test.desktop"), earlier);
  // Only an id that already ends in ".desktop" could have been doubled, so a plain id has no
  // earlier file.
  EXPECT_EQ(earlier_login_item_file("app.test"), std::nullopt);
  const std::string ours = "[Desktop Entry]\nExec=\"/opt/t/tessary\" --launch-hidden\nX-Tessary-Login-Item=1\n";

  write_file(earlier, ours);
  // At this point only the doubled name exists on disk, so the answer has to come from it.
  EXPECT_TRUE(query_login_item("app.test.desktop", "/opt/t/tessary")->launches_this_executable);
  ASSERT_TRUE(enable_login_item("app.test.desktop", "/opt/t/tessary").ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(earlier));

  // Both names now exist, the current one from the enable above, and a single disable has to clear
  // both.
  write_file(earlier, ours);
  ASSERT_TRUE(disable_login_item("app.test.desktop").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(query_login_item("app.test.desktop", "/opt/t/tessary")->enabled);

  // Without the marker the file under the doubled name is left alone, and its presence does not
  // make enable or disable fail.
  write_file(earlier, "[Desktop Entry]\nExec=/usr/bin/other\n");
  ASSERT_TRUE(enable_login_item("app.test.desktop", "/opt/t/tessary").ok());
  ASSERT_TRUE(disable_login_item("app.test.desktop").ok());
  EXPECT_EQ(read_file(earlier), "[Desktop Entry]\nExec=/usr/bin/other\n");
}

TEST_F(LoginItem, SwitchedOffEntryCountsAsOff) {
  ASSERT_TRUE(enable_login_item("app.test", "/opt/t/tessary").ok());
  // The line is added to the entry's own text, which keeps the marker, so Hidden=true alone turns
  // the answer to off.
  write_file(login_item_file("app.test"), read_file(login_item_file("app.test")) + "Hidden=true\n");
  EXPECT_FALSE(query_login_item("app.test", "/opt/t/tessary")->enabled);
}

}  // namespace
}  // namespace tessary::platform
