/*
 * Plays the new version's side of an update against the helper's health channel, over real Unix
 * sockets. A peer connects, reads the first message, answers "starting", waits for "continue",
 * sends "ready" and reads a last answer, while await_startup_confirmation runs the helper's side
 * on the test's own thread. That call records its progress in the channel as data_access_granted
 * and startup_pid, which the tests check together with the returned status. Peer threads are
 * joined before the values they wrote are read. Deadlines are far longer than an exchange takes,
 * so the elapsed-time checks can tell an early end from a timeout.
 */
#include "maintenance/health_channel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "maintenance/install_preparation.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "platform/process_liveness.hpp"
#include "support/test_home.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Returns an owning descriptor, so the connection lasts as long as the caller keeps it. A failed
// connect is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then still gets a descriptor.
platform::UniqueFd connect_to(const fs::path &socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the copied path stays NUL-terminated.
  // The path has to fit in sun_path less that byte.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  return fd;
}

class HealthChannelTest : public testing::TempHome {
 protected:
  // A channel that expects this test program, so the test itself can be the new version.
  Result<HealthChannel> channel_for_this_program() {
    // Path and digest both come from the running binary, so a connection made by this process
    // matches what the channel expects on both counts.
    const fs::path self = platform::own_executable();
    auto digest = sha256_file(self);
    if (!digest) return fail(digest.error());
    return open_health_channel("1.1.0", self, digest->sha256);
  }
};

// The new version's side, written out by hand: message 1 in, "starting" out.
struct HandPeer {
  platform::UniqueFd connection;
  // Stays a JSON null when the first line could not be read.
  nlohmann::json first;

  // Blocks until the helper's first line arrives or 30 seconds pass, so the helper's side must
  // already be waiting or run on another thread.
  explicit HandPeer(const fs::path &socket) : connection(connect_to(socket)) {
    auto read = read_health_line(connection.get(), HealthClock::now() + seconds(30));
    if (read.ok()) first = *read;
  }
  // Echoes the challenge and version from the first message and adds this process's pid. Each call
  // builds a new object, so a caller can change one field without touching the next message.
  nlohmann::json starting() const {
    return {{"challenge", base::json_member_or_null(first, "challenge")},
            {"phase", "starting"},
            {"pid", static_cast<std::uint64_t>(::getpid())},
            {"version", base::json_member_or_null(first, "version")}};
  }
};

TEST_F(HealthChannelTest, ChannelIsPrivateAndGoesAwayWhole) {
  // Opening succeeds although no program exists at the given path; the expected program matters
  // only once something connects.
  auto channel = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'));
  ASSERT_TRUE(channel.ok()) << channel.error();
  struct stat info {};
  ASSERT_EQ(::stat(channel->directory.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(channel->socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(channel->challenge.size(), 64u);
  // Copied before closing, so the last check does not depend on what closing leaves in the channel
  // object.
  const fs::path directory = channel->directory;
  close_health_channel(*channel);
  EXPECT_FALSE(fs::exists(directory));

  const fs::path open_dir = dir("open");
  ::chmod(open_dir.c_str(), 0755);
  // 0755 lets group and others list and enter the folder, which is enough for refusal even though
  // this user owns it.
  EXPECT_EQ(check_health_channel_dir(open_dir).error(), kHealthDirNotPrivate);
}

TEST_F(HealthChannelTest, OnlyAbandonedChannelFoldersOfThisUserAreSwept) {
  // A separate parent folder keeps the sweep away from channels that other runs may have open.
  const fs::path temp = dir("t");
  auto live = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'), temp);
  ASSERT_TRUE(live.ok()) << live.error();
  auto killed = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'), temp);
  ASSERT_TRUE(killed.ok()) << killed.error();
  killed->listener.reset();  // what a kill leaves: the folder and a socket file nobody holds
  // Has the full name shape, prefix plus 32 characters, but no socket file yet.
  const fs::path just_made = temp / ("tsy-health-" + std::string(32, 'b'));
  ASSERT_TRUE(fs::create_directory(just_made));
  const fs::path foreign_name = temp / "tsy-health-old";
  ASSERT_TRUE(fs::create_directory(foreign_name));
  // The name fits the pattern too, but this is a link to the abandoned folder, so a sweep that
  // followed it would reach that folder a second time.
  const fs::path link = temp / ("tsy-health-" + std::string(32, 'c'));
  fs::create_directory_symlink(killed->directory, link);

  remove_abandoned_health_channels(temp);
  EXPECT_FALSE(fs::exists(killed->directory));
  EXPECT_TRUE(fs::exists(live->socket_path));
  EXPECT_TRUE(fs::exists(just_made));  // its helper may be about to bind
  EXPECT_TRUE(fs::exists(foreign_name));
  // By now the link's target is gone. exists() follows links and would report false here, so the
  // link itself is tested.
  EXPECT_TRUE(fs::is_symlink(link));
  close_health_channel(*live);
}

// The test program connects to a channel that expects a different one. The refusal does not end
// the wait; its reason is kept and appended to the timeout text when the 2 seconds are over.
TEST_F(HealthChannelTest, ConnectionFromAnotherProgramIsRefusedAndNamedAtTheDeadline) {
  auto channel = open_health_channel("1.1.0", "/nonexistent/bin/tessary", std::string(64, 'a'));
  ASSERT_TRUE(channel.ok()) << channel.error();
  // connect() completes once the listening socket has queued the connection, so no second thread
  // is needed. The descriptor stays open through the whole wait.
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
  // _exit skips the exit handlers and stdio buffers the child inherited from the test program.
  if (child == 0) ::_exit(3);
  // The child may have ended already, but it is not reaped until waitpid below, so its pid cannot
  // have passed to another process.
  platform::UniqueFd process = platform::open_process_handle(child);
  const auto started = HealthClock::now();
  Status waited = await_startup_confirmation(*channel, HealthClock::now() + seconds(60), process.get());
  EXPECT_EQ(waited.error(), kNewVersionExited);
  // Half of the 60-second deadline: finishing below it shows that the child's exit ended the wait.
  EXPECT_LT(HealthClock::now() - started, seconds(30));
  int status = 0;
  ::waitpid(child, &status, 0);
  close_health_channel(*channel);
}

TEST_F(HealthChannelTest, StartingThatDoesNotMatchTheJobIsRefusedAndTheWaitGoesOn) {
  auto channel = channel_for_this_program();
  ASSERT_TRUE(channel.ok()) << channel.error();
  // Each tweak spoils one field of an otherwise right "starting" message, so a refusal can be
  // traced to that field.
  struct Case {
    const char *name;
    std::function<void(nlohmann::json &)> tweak;
  } cases[] = {
      {"another version", [](nlohmann::json &m) { m["version"] = "1.0.9"; }},
      {"another challenge", [](nlohmann::json &m) { m["challenge"] = std::string(64, '0'); }},
      {"another pid", [](nlohmann::json &m) { m["pid"] = m["pid"].get<std::uint64_t>() + 1; }},
      {"pid as text", [](nlohmann::json &m) { m["pid"] = std::to_string(::getpid()); }},
      {"phase ready", [](nlohmann::json &m) { m["phase"] = "ready"; }},
  };
  std::vector<std::string> refused;
  bool granted_to_a_mismatch = false;
  // The wait below blocks the test's thread, so the peer needs its own. It makes five spoiled
  // connections one after another, then a right one, all within the same wait.
  std::thread peer([&] {
    for (const Case &c : cases) {
      HandPeer hand(channel->socket_path);
      nlohmann::json starting = hand.starting();
      c.tweak(starting);
      (void)write_health_line(hand.connection.get(), starting);
      // A refused start is not let in: the helper closes without "continue".
      auto reply = read_health_line(hand.connection.get(), HealthClock::now() + seconds(30));
      if (reply.ok()) granted_to_a_mismatch = true;
      refused.push_back(reply.ok() ? "answered" : reply.error());
    }
    // Then the right start goes through both stages.
    HandPeer hand(channel->socket_path);
    (void)write_health_line(hand.connection.get(), hand.starting());
    (void)read_health_line(hand.connection.get(), HealthClock::now() + seconds(30));
    // The second stage repeats the same challenge, pid and version; only the phase differs.
    nlohmann::json ready = hand.starting();
    ready["phase"] = "ready";
    (void)write_health_line(hand.connection.get(), ready);
    (void)read_health_line(hand.connection.get(), HealthClock::now() + seconds(30));
  });
  Status waited = await_startup_confirmation(*channel, HealthClock::now() + seconds(120));
  peer.join();
  EXPECT_TRUE(waited.ok()) << waited.error();
  EXPECT_FALSE(granted_to_a_mismatch);
  // One end-of-stream error for each of the five cases: the helper closed the connection and sent
  // no reply.
  EXPECT_EQ(refused, std::vector<std::string>(std::size(cases), kHealthEndOfStream));
  EXPECT_TRUE(channel->data_access_granted);
  // The peer is a thread of this process, so the confirmed pid is the test's own.
  EXPECT_EQ(channel->startup_pid, ::getpid());
  close_health_channel(*channel);
}

TEST_F(HealthChannelTest, VersionThatHangsUpAfterContinueEndsTheWaitAtOnce) {
  auto channel = channel_for_this_program();
  ASSERT_TRUE(channel.ok()) << channel.error();
  std::optional<nlohmann::json> continued;
  // The connection closes when hand goes out of scope at the end of the lambda, right after
  // "continue" was read and before any "ready".
  std::thread peer([&] {
    HandPeer hand(channel->socket_path);
    (void)write_health_line(hand.connection.get(), hand.starting());
    auto reply = read_health_line(hand.connection.get(), HealthClock::now() + seconds(30));
    if (reply.ok()) continued = *reply;
  });
  const auto started = HealthClock::now();
  Status waited = await_startup_confirmation(*channel, started + seconds(600));
  peer.join();
  ASSERT_TRUE(continued.has_value());
  EXPECT_EQ(*continued, nlohmann::json({{"continue", channel->challenge}}));
  EXPECT_EQ(waited.ok() ? std::string("confirmed") : waited.error(), kHealthEndOfStream);
  // Access was granted when "continue" went out and stays recorded although the wait fails. The
  // pid is stored only after a confirmed "ready", so it remains empty.
  EXPECT_TRUE(channel->data_access_granted);
  EXPECT_FALSE(channel->startup_pid.has_value());
  EXPECT_LT(HealthClock::now() - started, seconds(300)) << "waited for the deadline";
  close_health_channel(*channel);
}

TEST_F(HealthChannelTest, VersionThatHangsUpAfterReadyFailsTheWaitWithoutEndingTheHelper) {
  auto channel = channel_for_this_program();
  ASSERT_TRUE(channel.ok()) << channel.error();
  // Orders the two threads: the helper may not answer "ready" until the peer has closed its end.
  std::promise<void> hung_up;
  std::thread peer([&] {
    HandPeer hand(channel->socket_path);
    (void)write_health_line(hand.connection.get(), hand.starting());
    (void)read_health_line(hand.connection.get(), HealthClock::now() + seconds(30));
    nlohmann::json ready = hand.starting();
    ready["phase"] = "ready";
    (void)write_health_line(hand.connection.get(), ready);
    hand.connection.reset();
    hung_up.set_value();
  });
  int before_accept = 0;
  // The -1 passes no process handle. The callback runs before the helper sends its acceptance and
  // holds it until the hang-up, so the write meets a closed connection on each run instead of
  // racing with it.
  Status waited = await_startup_confirmation(*channel, HealthClock::now() + seconds(600), -1, [&] {
    ++before_accept;
    hung_up.get_future().wait();
  });
  peer.join();
  EXPECT_EQ(before_accept, 1);
  // Writing to a closed peer raises SIGPIPE, which by default ends the process. Getting EPIPE back
  // as an ordinary error shows that the helper survives it.
  EXPECT_EQ(waited.ok() ? std::string("confirmed") : waited.error(), platform::os_error_text(EPIPE));
  EXPECT_FALSE(channel->startup_pid.has_value());
  close_health_channel(*channel);
}

TEST_F(HealthChannelTest, LineOf2047BytesPassesAndLongerIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd a(pair[0]), b(pair[1]);
  // The two quotes count: 2045 + 2 = 2047 bytes, with the newline on top of that.
  const std::string fits = "\"" + std::string(2045, 'x') + "\"";
  ASSERT_TRUE(platform::write_all(a.get(), fits + "\n").ok());
  auto read = read_health_line(b.get(), HealthClock::now() + seconds(5));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->get<std::string>().size(), 2045u);
  // 2048 bytes with no newline are refused for their length, without waiting for a line end that
  // does not come.
  ASSERT_TRUE(platform::write_all(a.get(), std::string(2048, 'x')).ok());
  EXPECT_EQ(read_health_line(b.get(), HealthClock::now() + seconds(5)).error(), kHealthLineTooLong);
  // The writer keeps the same limit: 2046 characters and two quotes make 2048 bytes, one too many.
  EXPECT_EQ(write_health_line(a.get(), std::string(2046, 'y')).error(), kHealthLineTooLong);
}

}  // namespace
}  // namespace tessary::maintenance
