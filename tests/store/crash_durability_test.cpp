// A process killed at any moment leaves every file it owns readable, holding either
// the old or the new content, and loses nothing it reported as written.
//
// A child process saves settings in a loop and reports each completed save through a
// pipe; the test kills it with SIGKILL after a random delay, checks the files, and
// starts the next child on the same data root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "store/settings_state.hpp"
#include "store/state_files.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;
constexpr char kSettingsReport = 'S';

// One report: a kind byte and a generation number, written with one write() so it
// arrives whole or not at all.
struct Report {
  char kind;
  std::uint64_t generation;
} __attribute__((packed));

void send_report(int fd, char kind, std::uint64_t generation) {
  Report report{kind, generation};
  if (::write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(4);
}

// The generation a settings document carries: the display name "gen-<n>" of its first
// connection; 0 for a document without one.
std::uint64_t settings_generation(const Settings &settings) {
  if (settings.connections.empty() || settings.connections.front().display_name.empty()) return 0;
  const std::string &name = settings.connections.front().display_name;
  if (name.rfind("gen-", 0) != 0) return UINT64_MAX;
  return std::stoull(name.substr(4));
}

// The child: saves generation after generation until it is killed. Never returns.
[[noreturn]] void run_writer(const fs::path &data_root, int report_fd) {
  auto loaded = load_settings(data_root);
  if (!loaded.ok() || loaded->failure) ::_exit(3);
  SettingsState state(data_root, std::move(loaded).value());
  if (state.settings.connections.empty()) {
    Provider provider;
    provider.id = "crash-test";
    provider.base_url = "http://127.0.0.1:9/v1";
    state.settings.connections.push_back(provider);
  }
  std::uint64_t generation = settings_generation(state.settings);
  for (;;) {
    ++generation;
    state.settings.connections.front().display_name = "gen-" + std::to_string(generation);
    // A body of some size, so a save is more than one small write.
    state.settings.connections.front().bearer_token = std::string(4096 + generation % 4096, 'k');
    if (!save_settings(state).ok()) ::_exit(5);
    send_report(report_fd, kSettingsReport, generation);
  }
}

// Everything the child reported before it died.
std::uint64_t drain_reports(int fd, std::uint64_t confirmed) {
  Report report{};
  for (;;) {
    ssize_t n = ::read(fd, &report, sizeof report);
    if (n == 0) return confirmed;
    if (n < 0 && errno == EINTR) continue;
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof report));
    if (n != static_cast<ssize_t>(sizeof report)) return confirmed;
    if (report.kind == kSettingsReport) {
      EXPECT_EQ(report.generation, confirmed + 1);
      confirmed = report.generation;
    }
  }
}

class CrashDurability : public tessary::testing::TempHome {};

TEST_F(CrashDurability, KilledWriterLeavesOldOrNewSettings) {
  const fs::path data_root = dir("data");
  fs::create_directories(data_root);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::uint64_t confirmed = 0;
  int leftover_temporaries = 0;
  for (int kill_round = 0; kill_round < kKills; ++kill_round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(data_root, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the writer stopped by itself with status "
                                          << WEXITSTATUS(wait_status) << " in round " << kill_round;
    confirmed = drain_reports(fds[0], confirmed);
    ::close(fds[0]);

    // settings.json is whole: the last reported generation or the one after it.
    auto loaded = load_settings(data_root);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_FALSE(loaded->failure) << "round " << kill_round << ": " << *loaded->failure;
    const std::uint64_t on_disk = settings_generation(loaded->settings);
    ASSERT_GE(on_disk, confirmed) << "a reported save is missing in round " << kill_round;
    ASSERT_LE(on_disk, confirmed + 1) << "round " << kill_round;
    confirmed = on_disk;

    // A save cut short leaves its temporary file, which blocks the next save until the
    // user removes it; the target itself was checked above.
    const fs::path temporary = temporary_path_for(data_root / "settings.json");
    if (fs::exists(temporary)) {
      ++leftover_temporaries;
      fs::remove(temporary);
    }
  }
  EXPECT_GT(confirmed, 0u) << "the writer never completed a save";
  RecordProperty("settings_generations", static_cast<int>(confirmed));
  RecordProperty("leftover_temporaries", leftover_temporaries);
}

}  // namespace
}  // namespace tessary::store
