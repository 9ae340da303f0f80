#include "platform/file_io.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

class WholeFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessary-file-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write_file(const std::string &bytes) {
    const fs::path path = dir_ / "file";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_TRUE(write_all(fd.get(), bytes).ok());
    return path;
  }
  fs::path dir_;
};

// A large file is read into a string of its own size: a read that grew its string by
// appends copied the file over and over and left up to twice its size allocated.
TEST_F(WholeFileRead, LargeFileIsReadWithoutGrowingTheString) {
  std::string bytes;
  for (int i = 0; bytes.size() < 3'000'000; ++i) bytes += "line " + std::to_string(i) + "\n";
  const fs::path path = write_file(bytes);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto read = read_whole_fd(fd.get());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, bytes);
  EXPECT_LE(read->capacity(), bytes.size() + 1);
}

// What is left after the descriptor's position, whatever the file's size says: an empty
// file, a file read from its middle, and a pipe (whose size says nothing).
TEST_F(WholeFileRead, ReadsFromThePositionToTheEndOfFilesAndPipes) {
  const fs::path empty = write_file("");
  UniqueFd none(::open(empty.c_str(), O_RDONLY | O_CLOEXEC));
  auto nothing = read_whole_fd(none.get());
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, "");

  const fs::path half = write_file("0123456789");
  UniqueFd middle(::open(half.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(middle.get(), 4, SEEK_SET), 4);
  auto rest = read_whole_fd(middle.get());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "456789");

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  {
    UniqueFd writer(ends[1]);
    ASSERT_TRUE(write_all(writer.get(), std::string(40000, 'p')).ok());
  }
  auto piped = read_whole_fd(reader.get());
  ASSERT_TRUE(piped.ok());
  EXPECT_EQ(*piped, std::string(40000, 'p'));
}

}  // namespace
}  // namespace tessary::platform
