// A connection flood against the dashboard server, run in a child process with a low
// descriptor limit: past its share of connections and past the limit itself the server
// keeps answering, and its listener sleeps instead of spinning on accept errors.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard_test_support.hpp"
#include "platform/child_process.hpp"
#include "support/test_home.hpp"

extern char **environ;

namespace tessary::dashboard {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::RawConnection;

constexpr const char *kRoomVariable = "TESSARY_DASHBOARD_FLOOD_ROOM";
constexpr const char *kDoneVariable = "TESSARY_DASHBOARD_FLOOD_DONE";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The flood test's server, run by it in a child process: the descriptor limit is set to
// what is open now plus the room the test names, the port and process id are printed,
// and the server runs until the test creates the file it names.
class DashboardFloodChild : public trace::testing::TraceStoreTest {};

TEST_F(DashboardFloodChild, Serve) {
  const char *room = std::getenv(kRoomVariable);
  const char *done = std::getenv(kDoneVariable);
  if (room == nullptr || done == nullptr) GTEST_SKIP() << "the flood test's server; runs only in its child process";
  auto shared = std::make_shared<DashboardShared>();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = open_descriptors() + std::strtoul(room, nullptr, 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto started = DashboardServer::start(handle_, shared);
  ASSERT_TRUE(started.ok()) << started.error();
  std::printf("flood-server port=%u pid=%d\n", static_cast<unsigned>((*started)->port()), static_cast<int>(::getpid()));
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  shared->stop.send(true);
}

// User and system time of process `pid` in clock ticks.
std::uint64_t process_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  std::uint64_t user = 0, system = 0;
  // State is field 3; user and system time are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  return user + system;
}

class DashboardFloodTest : public tessary::testing::TempHome {};

TEST_F(DashboardFloodTest, FloodPastTheLimitLeavesTheServerAnsweringAndIdle) {
  struct Case {
    const char *name;
    unsigned room;  // descriptors the server may open beyond what it has at start
  };
  // Enough room for the server's own share (16 at this limit): its cap turns the flood
  // away. Less room than that: the limit itself is reached, and the oldest idle
  // connections make way.
  const Case cases[] = {{"within the share", 80}, {"past the limit", 12}};
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path done = dir("flood") / (std::string("done-") + std::to_string(c.room));
    platform::ChildSpec spec;
    spec.argv = {self.string(), "--gtest_filter=DashboardFloodChild.Serve"};
    std::map<std::string, std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment[kRoomVariable] = std::to_string(c.room);
    environment[kDoneVariable] = done.string();
    spec.environment = environment;
    spec.timeout = std::chrono::minutes(3);
    std::mutex mutex;
    std::condition_variable announced;
    std::string output;
    spec.on_output = [&](std::string_view piece) {
      std::lock_guard lock(mutex);
      output.append(piece);
      announced.notify_all();
    };
    std::jthread child([spec] { (void)platform::run_child(spec); });
    unsigned port = 0;
    int pid = 0;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(announced.wait_for(lock, std::chrono::minutes(1), [&] {
        return std::sscanf(output.c_str() + std::min(output.find("flood-server"), output.size()),
                           "flood-server port=%u pid=%d", &port, &pid) == 2;
      })) << output;
    }
    struct Finish {
      fs::path done;
      ~Finish() { std::ofstream(done) << "done"; }
    } finish{done};

    // Event streams, then a crowd of connections that never send a byte.
    std::vector<std::unique_ptr<RawConnection>> flood;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int i = 0; i < 30; ++i) {
      flood.push_back(std::make_unique<RawConnection>(static_cast<std::uint16_t>(port)));
      flood.back()->send("GET /events HTTP/1.1\r\n" + host + "\r\n");
    }
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawConnection>(static_cast<std::uint16_t>(port)));
    std::this_thread::sleep_for(milliseconds(500));

    // While the flood holds: the server's own time over two seconds stays low (a
    // listener that retries its accept at once takes a whole core).
    const std::uint64_t before = process_ticks(pid);
    const auto window_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t used = process_ticks(pid) - before;
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count() * ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(static_cast<double>(used) / window, 0.10) << used << " ticks of " << window;

    // And it answers a new request at once.
    const auto asked = std::chrono::steady_clock::now();
    RawConnection probe(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(probe.connected());
    probe.send("GET /fonts/DejaVuSans.woff2 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    probe.read_to_end();
    const testing::RawResponse answer = testing::parse_raw_response(probe.received());
    EXPECT_EQ(answer.status, 200) << probe.received().substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace tessary::dashboard
