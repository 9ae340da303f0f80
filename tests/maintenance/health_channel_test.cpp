#include "maintenance/health_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "maintenance/update_texts.hpp"
#include "platform/file_io.hpp"
#include "platform/process_liveness.hpp"
#include "support/test_home.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

platform::UniqueFd connect_to(const fs::path &socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  return fd;
}

class HealthChannelTest : public testing::TempHome {};

TEST_F(HealthChannelTest, ChannelIsPrivateAndGoesAwayWhole) {
  auto channel = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'));
  ASSERT_TRUE(channel.ok()) << channel.error();
  struct stat info {};
  ASSERT_EQ(::stat(channel->directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(channel->socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(channel->challenge.size(), 64u);
  const fs::path directory = channel->directory;
  close_health_channel(*channel);
  EXPECT_FALSE(fs::exists(directory));

  const fs::path open_dir = dir("open");
  ::chmod(open_dir.c_str(), 0755);
  EXPECT_EQ(check_health_channel_dir(open_dir).error(), kHealthDirNotPrivate);
}

TEST_F(HealthChannelTest, ConnectionFromAnotherProgramIsRefusedAndNamedAtTheDeadline) {
  auto channel = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'));
  ASSERT_TRUE(channel.ok()) << channel.error();
  platform::UniqueFd stranger = connect_to(channel->socket_path);
  Status waited = await_startup_confirmation(*channel, HealthClock::now() + seconds(2));
  EXPECT_EQ(waited.error(), std::string(kConfirmationTimeout) + kHealthPeerForeign);
  EXPECT_FALSE(channel->data_access_granted);
  close_health_channel(*channel);
}

TEST_F(HealthChannelTest, StartedVersionThatEndsEndsTheWaitAtOnce) {
  auto channel = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'));
  ASSERT_TRUE(channel.ok()) << channel.error();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(3);
  platform::UniqueFd process = platform::open_process_handle(child);
  const auto started = HealthClock::now();
  Status waited = await_startup_confirmation(*channel, HealthClock::now() + seconds(60), process.get());
  EXPECT_EQ(waited.error(), kNewVersionExited);
  EXPECT_LT(HealthClock::now() - started, seconds(30));
  int status = 0;
  ::waitpid(child, &status, 0);
  close_health_channel(*channel);
}

TEST_F(HealthChannelTest, LineOf2047BytesPassesAndLongerIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd a(pair[0]), b(pair[1]);
  const std::string fits = "\"" + std::string(2045, 'x') + "\"";
  ASSERT_TRUE(platform::write_all(a.get(), fits + "\n").ok());
  auto read = read_health_line(b.get(), HealthClock::now() + seconds(5));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->get<std::string>().size(), 2045u);
  ASSERT_TRUE(platform::write_all(a.get(), std::string(2048, 'x')).ok());
  EXPECT_EQ(read_health_line(b.get(), HealthClock::now() + seconds(5)).error(), kHealthLineTooLong);
  EXPECT_EQ(write_health_line(a.get(), std::string(2046, 'y')).error(), kHealthLineTooLong);
}

}  // namespace
}  // namespace tessary::maintenance
