/*
 * Exercises the check that refuses to go on while a gateway of the older version may still be
 * running, judged by the files it left in the data directory. The tests work with real processes
 * and sockets: the test's own pid, a child that has already exited and a listener on a free port.
 * The fixture keeps the older version's fixed ports closed, so that the outcome depends on what
 * each test writes. Other cases cover damaged files, a symbolic link and the reading of local URLs
 * from Codex text.
 */
#include "clients/legacy/legacy_gateway_check.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/machine_lock.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

// A complete, well-formed runtime file in which only the pid varies. The damaged cases build their
// own text because they need a field that is missing or wrong.
std::string runtime_text(long pid) {
  return json{{"pid", pid}, {"version", "0.9.3"}, {"gatewayPort", 45233}, {"controlPort", 45234}}.dump();
}

class LegacyGatewayCheckTest : public testing::TempHome {
 private:
  // The older version's ports are fixed; tests of both suites bind or probe them. Here
  // they are kept closed, so a check that finds nothing there means nothing.
  testing::MachineLock legacy_ports_{"legacy-ports"};
  // Declared after the lock on purpose of order: members are built top to bottom and destroyed in
  // reverse, so the lock is held for as long as the ports are kept closed.
  testing::ClosedLoopbackPorts closed_ports_{kFirstLegacyPort, kLastLegacyPort};

 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Skipping in SetUp also keeps the test body from running. Without the closed ports, a
    // listener of some other program could decide the result.
    if (!closed_ports_.failure().empty()) GTEST_SKIP() << closed_ports_.failure();
    data_ = dir("data");
  }
  // On Linux this link resolves to the running test binary. Together with getpid() it makes the
  // test process itself look like a gateway that is still alive.
  fs::path own_executable() const { return fs::read_symlink("/proc/self/exe"); }
  fs::path data_;
};

TEST_F(LegacyGatewayCheckTest, NothingLeftBehindPasses) {
  EXPECT_TRUE(check_legacy_gateway_process(data_, own_executable()).ok());
}

TEST_F(LegacyGatewayCheckTest, LiveProcessRunningOurProgramRefuses) {
  write_file(data_ / "gateway/runtime.json", runtime_text(::getpid()));
  Status checked = check_legacy_gateway_process(data_, own_executable());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), kLegacyGatewayAlive);
}

// A pid recorded long ago may now belong to an unrelated program; that must not block
// start-up for ever.
TEST_F(LegacyGatewayCheckTest, LivePidOfAnotherProgramDoesNotBlock) {
  write_file(data_ / "gateway/runtime.json", runtime_text(::getpid()));
  // The pid is as alive as in the test above; only the expected program path differs, and that
  // alone turns the refusal into a pass.
  Status checked = check_legacy_gateway_process(data_, "/opt/elsewhere/older-app");
  EXPECT_TRUE(checked.ok()) << checked.error();
}

TEST_F(LegacyGatewayCheckTest, DeadPidGoesOnAndAServedRecordedPortRefuses) {
  // _exit ends the child without running the exit handlers and stream flushes it inherited from
  // the test process. The wait below then reaps it, since an unreaped child would still occupy its
  // pid.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // A failed fork returns -1, which waitpid would take to mean any child and which would then be
  // recorded as the pid.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_exists(child));
  EXPECT_TRUE(process_exists(::getpid()));

  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is why the URL reads it back from
  // local_endpoint. The constructor already listens, so the kernel completes connections although
  // nothing is accepted and io never runs.
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(listening.local_endpoint().port()) + "/v1";
  write_file(data_ / "gateway/runtime.json", runtime_text(child));
  // The recorded pid is dead, so the refusal has to come from the port in writtenLocalUrl, where
  // the listener sits.
  write_file(data_ / "trace-client-backups/codex.json",
             json{{"writtenLocalUrl", url}, {"originalBaseUrl", "https://api.example.test/v1"}}.dump());
  Status checked = check_legacy_gateway_process(data_, own_executable());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), kLegacyGatewayServed);

  // With the same files still in place, closing the listener is enough for the check to pass.
  listening.close();
  EXPECT_TRUE(check_legacy_gateway_process(data_, own_executable()).ok());
}

TEST_F(LegacyGatewayCheckTest, DamagedFilesAreRefusedWithTheirOwnMessage) {
  struct Case {
    const char *file;
    std::string text;
    const char *message;
  };
  // Each text is wrong in one respect. A pid of 0 and a pid given as a string share one message,
  // port 70000 lies above the limit of 65535, and in the last case the outer JSON is valid while
  // the profile text inside it does not parse.
  const std::vector<Case> cases = {
      {"gateway/runtime.json", "not json", "旧 Gateway 生命周期文件损坏，未改写原配置"},
      {"gateway/runtime.json", json{{"pid", 0}, {"version", "1"}, {"gatewayPort", 1}, {"controlPort", 2}}.dump(),
       "旧 Gateway PID 无效，已保留"},
      {"gateway/runtime.json", json{{"pid", "12"}, {"version", "1"}, {"gatewayPort", 1}, {"controlPort", 2}}.dump(),
       "旧 Gateway PID 无效，已保留"},
      {"gateway/runtime.json", json{{"pid", 12}, {"gatewayPort", 1}, {"controlPort", 2}}.dump(),
       "旧 Gateway runtime 版本无效，已保留"},
      {"gateway/runtime.json", json{{"pid", 12}, {"version", "1"}, {"gatewayPort", 70000}, {"controlPort", 2}}.dump(),
       "旧 Gateway 端口无效，已保留"},
      {"trace-client-backups/claude.json", "{", "旧客户端恢复记录损坏，未改写原配置"},
      {"claude-desktop-sync-state.json", json{{"writtenProfileContent", "{oops"}}.dump(),
       "旧 Desktop profile 损坏，已保留"},
  };
  for (const Case &c : cases) {
    // Without this, a damaged runtime.json from an earlier case would still be there when the
    // backup and desktop cases run, and its message could come first.
    fs::remove_all(data_);
    write_file(data_ / c.file, c.text);
    Status checked = check_legacy_gateway_process(data_, own_executable());
    ASSERT_FALSE(checked.ok()) << c.file << " " << c.text;
    EXPECT_EQ(checked.error(), c.message) << c.text;
  }
}

TEST_F(LegacyGatewayCheckTest, LinkedGatewayFileIsRefused) {
  // The link's target holds a well-formed runtime file, so the expected message is about the link
  // and not about damaged content.
  write_file(home() / "elsewhere.json", runtime_text(1));
  fs::create_directories(data_ / "gateway");
  fs::create_symlink(home() / "elsewhere.json", data_ / "gateway/runtime.json");
  Status checked = check_legacy_gateway_process(data_, own_executable());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "旧 Gateway 路径经过符号链接，未迁移");
}

TEST_F(LegacyGatewayCheckTest, CodexTextYieldsItsLocalUrls) {
  auto urls = read_legacy_gateway_port(
      "openai_base_url = \"http://127.0.0.1:45235/v1\"\nchatgpt_base_url = \"https://chatgpt.example.test\"\n"
      "[model_providers.a]\nbase_url = \"http://localhost:45240\"\n[model_providers.b]\nbase_url = "
      "\"https://x.test\"\n");
  ASSERT_TRUE(urls.ok()) << urls.error();
  EXPECT_EQ(*urls, (std::vector<std::string>{"http://127.0.0.1:45235/v1", "http://localhost:45240"}));
}

}  // namespace
}  // namespace tessary::clients
