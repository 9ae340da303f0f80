// A process killed under traced load loses no record the trace reported written, nor
// any exchange it answered; a power cut loses none reported written either.
//
// A child captures exchanges as the gateway does (several requests at once, each with
// its upstream attempt and client side, queued to the store's writer without waiting)
// and reports every record the store announces as written ("event: trace") through a
// pipe. The test kills it with SIGKILL after a random delay; every reported record must
// then be in exactly one session log, whole and restorable, the index the files hold
// must agree with the logs, and the next child goes on with the same trace root. The
// power cut takes the session files back to what the last journal trim made durable
// (what a power cut may leave of files never synced since): the journal brings back
// every record reported written, each once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"
#include "traced_load_child.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kKills = 12;
// On a loaded machine a round takes much longer: the writer waits its turn for a
// processor with the requests, and the checks after each kill read all that the rounds
// before wrote. Past this time the test ends once it has done kMinKills rounds, well
// before its limit.
constexpr auto kKillBudget = std::chrono::seconds(150);
constexpr int kMinKills = 6;
// The index as the files hold it after a kill (index.json with its change log) never
// counts a record its session's log does not hold (after a power cut it may, until the
// journal is replayed: `after_kill` false); once the next writer took the lease, it lists
// every log with all of its records.
void expect_index_counts_the_logs(const fs::path &root, const fs::path &data, bool after_kill = true) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::unique_lock lock((*loaded)->mutex);
  TraceStore &store = (*loaded)->store;
  ASSERT_FALSE(store.blocking_error) << *store.blocking_error;
  for (const json &entry : store.sessions.to_json()) {
    if (!after_kill) break;
    const fs::path log = entry["jsonlPath"].get<std::string>();
    EXPECT_LE(entry["traceCount"].get<std::uint64_t>(), session_log_lines(log)) << log << " counted beyond its lines";
  }
  ASSERT_TRUE(take_store_write_lease(store).ok());
  // The records of the exchanges the journal held are written by the store's writer.
  lock.unlock();
  ASSERT_TRUE(flush_trace_records(**loaded, std::chrono::minutes(2)));
  lock.lock();
  std::map<std::string, std::uint64_t> counted;
  for (const json &entry : store.sessions.to_json()) {
    counted[entry["jsonlPath"].get<std::string>()] += entry["traceCount"].get<std::uint64_t>();
  }
  for (const auto &file : fs::directory_iterator(root)) {
    if (file.path().extension() != ".jsonl") continue;
    EXPECT_EQ(counted[file.path().string()], session_log_lines(file.path())) << file.path() << " after recovery";
  }
  release_trace_write_lease(store);
}

class TracedLoadKill : public tessary::testing::TempHome {};

TEST_F(TracedLoadKill, EveryRecordReportedWrittenSurvivesAKill) {
  const fs::path data = dir("data");
  const fs::path root = data / "traces";
  fs::create_directories(root);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(20, 800);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> reported;
  const auto started = std::chrono::steady_clock::now();
  int round = 0;
  for (; round < kKills; ++round) {
    if (round >= kMinKills && std::chrono::steady_clock::now() - started > kKillBudget) break;
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_traced_load(root, data, fds[1], round, LoadSessions::half_shared, -1, {}, std::chrono::milliseconds(40));
    }
    ::close(fds[1]);
    if (round % 3 != 0) await_first_report(fds[0], reported);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << WEXITSTATUS(status);
    ASSERT_EQ(drain_reports(fds[0], reported), "");
    ::close(fds[0]);

    std::multiset<std::string> logged;
    ASSERT_EQ(read_logged_records(root, logged), "");
    for (const auto &id : reported) ASSERT_EQ(logged.count(id), 1u) << "reported record " << id << " is not in one log";
    expect_index_counts_the_logs(root, data);
  }
  EXPECT_FALSE(reported.empty()) << "the store never reported a record written";
  RecordProperty("records_reported", static_cast<int>(reported.size()));
  RecordProperty("kills", round);
}

// Every request its own session (a new log and content store for each), killed at a
// random moment: no record is in the trace twice, every record reported written is in
// it, and so is every exchange answered, however shortly before the kill: its exchange
// was in the journal before its answer ended, and the next writer writes what the
// journal holds. Nothing here depends on how fast the writer is.
// Kills `rounds` loads of `threads` request threads (each pausing `pause` between its
// exchanges, every request a session of its own) at random moments and checks after
// each that every exchange answered is in the trace, once. Answers how many it checked.
std::size_t kill_and_check_every_answer(const fs::path &data, int rounds, int threads,
                                        std::chrono::microseconds pause) {
  const fs::path root = data / "traces";
  fs::create_directories(root);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(300, 900);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> reported;
  KnownLoggedRecords known;
  std::size_t checked = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<AnsweredExchange> answered;
    std::int64_t killed_at = 0;
    EXPECT_EQ(run_and_kill(
                  [&](int report_fd, int answer_fd) {
                    run_traced_load(root, data, report_fd, round, LoadSessions::each_its_own, answer_fd, {}, pause,
                                    threads);
                  },
                  delay_ms(random), reported, &answered, killed_at),
              "");

    // The next writer takes the lease (and with it whatever a crash left to finish).
    expect_index_counts_the_logs(root, data);
    std::multiset<std::string> logged;
    EXPECT_EQ(read_logged_records(root, logged, &known), "");
    for (const auto &id : logged) EXPECT_EQ(logged.count(id), 1u) << "record " << id << " is in the trace twice";
    for (const auto &id : reported) EXPECT_EQ(logged.count(id), 1u) << "reported record " << id << " is lost";
    for (const AnsweredExchange &one : answered) {
      ++checked;
      EXPECT_EQ(logged.count(traced_load_record_id(one.number)), 1u)
          << "exchange " << traced_load_record_id(one.number) << " answered " << (killed_at - one.at_ns) / 1'000'000
          << " ms before the kill is lost";
    }
    if (::testing::Test::HasFailure()) break;
  }
  return checked;
}

// Every request its own session (a new log and content store for each), killed at a
// random moment: no record is in the trace twice, every record reported written is in
// it, and so is every exchange answered, however shortly before the kill: its exchange
// was in the journal before its answer ended, and the next writer writes what the
// journal holds. Nothing here depends on how fast the writer is; the pace is one this
// build's writer nearly keeps, so that the next writer has few records to write after
// each kill.
TEST_F(TracedLoadKill, EveryExchangeAnsweredIsInTheTraceAfterAKill) {
  const std::size_t checked = kill_and_check_every_answer(dir("data"), 4, 4, std::chrono::milliseconds(40));
  EXPECT_GT(checked, 0u) << "no exchange was answered";
  RecordProperty("answered_checked", static_cast<int>(checked));
}

// The same at full size, opt-in (TESSARY_KILL_UNDER_LOAD=1; minutes in this build):
// twenty kills under 64 request threads that never pause, while a hog keeps every
// processor busy beside them.
TEST_F(TracedLoadKill, EveryExchangeAnsweredSurvivesTwentyKillsWhileEveryProcessorIsBusy) {
  const char *opted = std::getenv("TESSARY_KILL_UNDER_LOAD");
  if (opted == nullptr || std::string_view(opted) != "1") GTEST_SKIP() << "set TESSARY_KILL_UNDER_LOAD=1 to run";
  std::atomic<bool> hogging = true;
  std::vector<std::jthread> hog;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    hog.emplace_back([&hogging] {
      volatile std::uint64_t spun = 0;
      while (hogging.load(std::memory_order_relaxed)) spun = spun + 1;
    });
  }
  const std::size_t checked = kill_and_check_every_answer(dir("data"), 20, 64, std::chrono::microseconds(0));
  hogging = false;
  hog.clear();
  EXPECT_GT(checked, 0u) << "no exchange was answered";
  RecordProperty("answered_checked", static_cast<int>(checked));
}

// The session files' state as the last sync of the file system left it: copied while
// no writer holds the lease (its release synced them).
void copy_session_files(const fs::path &from, const fs::path &to) {
  fs::create_directories(to);
  for (const auto &entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("session-") && entry.is_regular_file()) fs::copy_file(entry.path(), to / name);
  }
}

// What a power cut leaves of session files never synced since: each as it was synced
// last, and none that was made since.
void cut_session_files_back(const fs::path &root, const fs::path &synced) {
  for (const auto &entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("session-")) fs::remove(entry.path());
  }
  for (const auto &entry : fs::directory_iterator(synced)) fs::copy_file(entry.path(), root / entry.path().filename());
}

// A power cut under traced load, half the requests in shared conversations and half
// each a session of its own: the session files go back to what the file system had
// synced, the journal stays as its syncs left it. The next writer brings back every
// record reported written, each once, with its content, and the index counts them all.
TEST_F(TracedLoadKill, PowerCutLosesNoRecordReportedWritten) {
  const fs::path data = dir("data");
  const fs::path root = data / "traces";
  fs::create_directories(root);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(100, 700);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> reported;
  std::size_t lost_to_the_cut = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path synced = dir("synced-" + std::to_string(round));
    copy_session_files(root, synced);
    std::int64_t killed_at = 0;
    ASSERT_EQ(run_and_kill(
                  [&](int report_fd, int) {
                    // No trim while the test runs: the files stay as synced before it began.
                    run_traced_load(
                        root, data, report_fd, round, LoadSessions::half_shared, -1,
                        [](TraceStoreHandle &store) {
                          std::lock_guard lock(store->mutex);
                          store->store.pending.trim_interval = std::chrono::hours(1);
                        },
                        std::chrono::milliseconds(40));
                  },
                  delay_ms(random), reported, nullptr, killed_at),
              "");

    cut_session_files_back(root, synced);
    std::multiset<std::string> after_cut;
    ASSERT_EQ(read_logged_records(root, after_cut), "");
    for (const auto &id : reported) lost_to_the_cut += after_cut.count(id) == 0 ? 1 : 0;

    expect_index_counts_the_logs(root, data, false);
    std::multiset<std::string> logged;
    ASSERT_EQ(read_logged_records(root, logged), "");
    for (const auto &id : logged) ASSERT_EQ(logged.count(id), 1u) << "record " << id << " is in the trace twice";
    for (const auto &id : reported) ASSERT_EQ(logged.count(id), 1u) << "reported record " << id << " is lost";
    EXPECT_FALSE(fs::exists(root / kTraceJournalName)) << "the journal outlived its replay";
  }
  EXPECT_GT(lost_to_the_cut, 0u) << "the cut took no reported record away: nothing was replayed";
  RecordProperty("records_reported", static_cast<int>(reported.size()));
  RecordProperty("records_replayed", static_cast<int>(lost_to_the_cut));
}

}  // namespace
}  // namespace tessary::trace
