#include "trace/files/session_log_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

class SessionLogLinesTest : public tessary::testing::TempHome {};

// Writes through a descriptor of its own, as anything but the writer would.
void write_log_elsewhere(const fs::path &log, const std::string &text, bool truncate = false) {
  const int fd = ::open(log.c_str(), O_WRONLY | (truncate ? O_TRUNC : O_APPEND));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A log is created only where no file of that name is, with mode 600 whatever the
// process's umask; a file or link already there is left as it is, and a link is never
// followed.
TEST_F(SessionLogLinesTest, LogIsCreatedOnlyWhereNoneIs) {
  const fs::path log = home() / "created.jsonl";
  const mode_t before = ::umask(0377);
  struct stat status {};
  auto created = create_log_for_append(log, &status);
  ::umask(before);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(*created);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  struct stat named {};
  ASSERT_EQ(::stat(log.c_str(), &named), 0);
  EXPECT_EQ(status.st_ino, named.st_ino);
  EXPECT_EQ(status.st_size, 0);
  ASSERT_EQ(::write((*created)->get(), "a\n", 2), 2);

  const fs::path target = home() / "target.jsonl";
  const fs::path link = home() / "link.jsonl";
  fs::create_symlink(target, link);
  for (const fs::path &there : {log, link}) {
    SCOPED_TRACE(there.string());
    auto again = create_log_for_append(there, &status);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(read_file(log), "a\n");
  EXPECT_FALSE(fs::exists(target)) << "the link was followed";
}

// Whatever happened to a log since the writer's own last append, the writer finds an
// unfinished last line before its next one and cuts it; a log it left whole stays as it is.
TEST_F(SessionLogLinesTest, UnfinishedLastLineIsCutWhoeverLeftIt) {
  struct Case {
    const char *name;
    // Runs between the writer's append of "a\n" and the cut; may reopen `fd`.
    std::function<void(const fs::path &, platform::UniqueFd &)> meanwhile;
    std::string kept;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path &, platform::UniqueFd &) {}, "a\n"},
      {"a line appended whole elsewhere",
       [](const fs::path &log, platform::UniqueFd &) { write_log_elsewhere(log, "b\n"); }, "a\nb\n"},
      {"an unfinished line appended elsewhere",
       [](const fs::path &log, platform::UniqueFd &) { write_log_elsewhere(log, "b"); }, "a\n"},
      {"the log cut short elsewhere",
       [](const fs::path &log, platform::UniqueFd &) { ASSERT_EQ(::truncate(log.c_str(), 1), 0); }, ""},
      {"another file of the same size under the same descriptor number",
       [](const fs::path &log, platform::UniqueFd &fd) {
         const int number = fd.get();
         fd = platform::UniqueFd();
         fs::remove(log);
         write_file(log, "zz");
         auto reopened = open_log_for_append(log);
         ASSERT_TRUE(reopened.ok()) << reopened.error();
         fd = std::move(*reopened);
         ASSERT_EQ(fd.get(), number);
       },
       ""},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir("logs") / ("session-" + std::to_string(index++) + ".jsonl");
    auto opened = open_log_for_append(log);
    ASSERT_TRUE(opened.ok()) << opened.error();
    platform::UniqueFd fd = std::move(*opened);
    auto before = append_whole_line(fd.get(), "a\n");
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_EQ(*before, 0u);
    c.meanwhile(log, fd);
    // The status the cut hands on describes the log as the cut left it.
    struct stat after {};
    auto size = cut_unfinished_line(fd.get(), &after);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, c.kept.size());
    EXPECT_EQ(read_file(log), c.kept);
    struct stat now {};
    ASSERT_EQ(::fstat(fd.get(), &now), 0);
    EXPECT_EQ(after.st_size, now.st_size);
    EXPECT_EQ(after.st_ino, now.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    // The next append, given that status, starts on a line of its own.
    auto next = append_whole_line(fd.get(), "c\n", &after);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, c.kept.size());
    EXPECT_EQ(read_file(log), c.kept + "c\n");
  }
}

// The lines at a log's end come back whole and in order however they fall across the
// reads from the end: lines longer than a read, a line feed at a read's edge, blank lines
// (skipped), an unfinished last line (not a line), and a line the caller refuses, which
// ends the walk.
TEST_F(SessionLogLinesTest, TrailingLinesAreWholeAcrossReadsAndStopAtTheFirstRefused) {
  const std::string x(70000, 'x'), y(65535, 'y'), w(140000, 'w');
  struct Case {
    const char *name;
    std::string text;
    std::string refused;  // the line `wanted` refuses (none when empty)
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all", "first\n" + x + "\n\n  \n" + y + "\nz\n" + w + "\ntail", "", {"first", x, y, "z", w}},
      {"stops at the refused line", "first\n" + x + "\nz\n" + w + "\n", "z", {w}},
      {"refused last line", "first\n" + w + "\n", w, {}},
      {"starts with a line feed", "\n" + x + "\n", "", {x}},
      {"feed at a read's edge", std::string(65535, 'e') + "\n" + y + "\n", "", {std::string(65535, 'e'), y}},
      {"no complete line", std::string(100000, 'u'), "", {}},
      {"empty", "", "", {}},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = home() / ("tail-" + std::to_string(index++) + ".jsonl");
    write_file(log, c.text);
    auto lines = trailing_lines(log, [&](std::string_view line) { return c.refused.empty() || line != c.refused; });
    ASSERT_TRUE(lines.ok()) << lines.error();
    ASSERT_EQ(lines->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE((*lines)[i] == c.expected[i]) << "line " << i;
  }
  auto missing = trailing_lines(home() / "missing.jsonl", [](std::string_view) { return true; });
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(missing->empty());
}

// One record can be a very long line (a small compressed upload of millions of empty
// strings is stored as tens of megabytes on one line). Reading the tail costs the line's
// length once: joining the reads in front of one another cost its square, minutes at
// this size, while the lease was taken and the dashboard waited.
TEST_F(SessionLogLinesTest, VeryLongLineAtTheEndIsReadInOnePass) {
  const std::size_t length = std::size_t{64} << 20;
  const fs::path log = home() / "long.jsonl";
  {
    std::string text = "{\"turn\":1}\n";
    text.append(length, 'a');
    text += "\n";
    write_file(log, text);
  }
  std::size_t calls = 0;
  std::size_t longest = 0;
  auto lines = trailing_lines(log, [&](std::string_view line) {
    ++calls;
    longest = std::max(longest, line.size());
    return line.size() == length;
  });
  ASSERT_TRUE(lines.ok()) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].size(), length);
  EXPECT_EQ((*lines)[0].find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(longest, length);
}

}  // namespace
}  // namespace tessary::trace
