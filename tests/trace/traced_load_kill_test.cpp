// A process killed under traced load loses no record the trace reported written, nor
// one answered a while before the kill; a power cut loses none reported written either.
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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "support/test_home.hpp"
#include "trace/storage_session_lease.hpp"
#include "trace/trace_commit.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_journal.hpp"
#include "trace/trace_record_capture.hpp"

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
constexpr int kRequestThreads = 4;

const std::string kLoadKillStream =
    "event: response.completed\ndata: "
    "{\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"object\":\"response\","
    "\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}}"
    "\n\n";

std::string record_id(std::uint64_t number) { return "load-" + std::to_string(number); }

// One report: the number of a record announced as written, in one write().
void send_report(int fd, std::uint64_t number) {
  if (::write(fd, &number, sizeof number) != static_cast<ssize_t>(sizeof number)) ::_exit(4);
}

// The monotonic clock in nanoseconds: the same for the child and the test.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// An exchange answered: its number, when its request began and when its answer was
// done (its record queued for the writer), in one write().
struct Answered {
  std::uint64_t number;
  std::int64_t started_ns;
  std::int64_t at_ns;
};

// How the child's requests choose their sessions.
enum class Sessions { half_shared, each_its_own };

json request_side(std::uint64_t number, const std::string &key) {
  return {{"id", record_id(number)},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"source", "codex"},
          {"clientConversationKey", key},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", record_id(number) + std::string(3000, 'q')}}}}},
          {"upstream", {{"statusCode", 200}}},
          {"response", json::object()}};
}

// The child: request threads capture exchanges as fast as the writer lets them go,
// half in shared conversations and half each a session of its own; a reporter passes
// on what the store announces. Never returns.
// `answered_fd` (when not -1) hears of every exchange answered. `before_load` runs with
// the lease taken, before the requests start.
[[noreturn]] void run_traced_load(const fs::path &root, const fs::path &data, int report_fd, int round,
                                  Sessions sessions = Sessions::half_shared, int answered_fd = -1,
                                  const std::function<void(TraceStoreHandle &)> &before_load = {}) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  if (!loaded.ok() || (*loaded)->store.blocking_error) ::_exit(6);
  TraceStoreHandle store = *loaded;
  std::optional<net::BroadcastReceiver<std::string>> events;
  {
    std::lock_guard lock(store->mutex);
    if (!take_store_write_lease(store->store).ok()) ::_exit(8);
    events.emplace(store->store.live_events->subscribe());
  }
  if (before_load) before_load(store);
  std::thread reporter([&] {
    for (;;) {
      auto received = events->try_receive();
      if (received.kind != net::BroadcastReceived<std::string>::Kind::message) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const std::string &text = *received.value;
      const auto data_at = text.find("data: ");
      if (data_at == std::string::npos) continue;
      auto summary = base::try_parse_json(text.substr(data_at + 6));
      if (!summary || !(*summary)["id"].is_string()) continue;
      const std::string id = (*summary)["id"];
      if (id.starts_with("load-")) send_report(report_fd, std::stoull(id.substr(5)));
    }
  });
  std::vector<std::thread> requests;
  std::atomic<std::uint64_t> next{0};
  for (int t = 0; t < kRequestThreads; ++t) {
    requests.emplace_back([&, t] {
      for (;;) {
        const std::uint64_t n = next++;
        const std::uint64_t number = (static_cast<std::uint64_t>(round) << 32) | n;
        const bool shared = sessions == Sessions::half_shared && n % 2 == 0;
        const std::string key = shared ? "shared-" + std::to_string(t) : "single-" + std::to_string(number);
        const std::int64_t started = monotonic_ns();
        auto part = std::make_shared<ResponseCapture>();
        {
          TraceCapture capture("responses", key, request_side(number, key), store, acquire_session_lease(store, key),
                               part);
          capture_append(capture, kLoadKillStream);
          finish_capture(capture, std::nullopt);
        }
        {
          std::lock_guard lock(part->mutex);
          part->status = 200;
          part->body = kLoadKillStream;
          part->body_ended = part->protocol_ended = true;
        }
        drop_response_capture(*part);
        if (answered_fd != -1) {
          const Answered answered{number, started, monotonic_ns()};
          if (::write(answered_fd, &answered, sizeof answered) != static_cast<ssize_t>(sizeof answered)) ::_exit(4);
        }
        // Roughly the pace of a busy gateway (a few thousand exchanges a second), still
        // more than the writer takes: the queue stays full and the kills land mid-write.
        // Faster, the request threads took the processors from the writer they wait on,
        // and on a loaded machine the first record came only after a long wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto &thread : requests) thread.join();
  ::_exit(9);
}

// Takes the reports in the pipe until it ends.
void drain_reports(int fd, std::set<std::string> &reported) {
  std::uint64_t number = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &number, sizeof number);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof number));
    reported.insert(record_id(number));
  }
}

// Waits (up to a minute, however loaded the machine) for the child's first report, so
// that kills also land once records are being announced.
void await_first_report(int fd, std::set<std::string> &reported) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 60000) != 1) return;
  std::uint64_t number = 0;
  if (::read(fd, &number, sizeof number) == static_cast<ssize_t>(sizeof number)) reported.insert(record_id(number));
}

// Takes the answers in the pipe until it ends.
void drain_answers(int fd, std::vector<Answered> &answered) {
  Answered one{};
  for (;;) {
    const ssize_t n = ::read(fd, &one, sizeof one);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof one));
    answered.push_back(one);
  }
}

// The records of every session log, each restored from its store. A kill can cut a
// write short between two pages of the file: the record being written then ends the log
// unfinished. It was never reported written, and the next writer's lease cuts it (else
// the next round finds a line that is not JSON).
void read_logged_records(const fs::path &root, std::multiset<std::string> &logged) {
  for (const auto &entry : fs::directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::string text = tessary::testing::read_file(entry.path());
    const std::size_t last_feed = text.rfind('\n');
    text.resize(last_feed == std::string::npos ? 0 : last_feed + 1);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      auto line = json::parse(text.substr(start, end - start), nullptr, false);
      ASSERT_FALSE(line.is_discarded()) << entry.path() << " holds a line that is not JSON";
      auto record = hydrate_trace_record(entry.path(), line);
      ASSERT_TRUE(record.ok()) << entry.path() << ": " << record.error();
      logged.insert((*record)["id"].get<std::string>());
      start = end + 1;
    }
  }
}

// Lines of a session log.
std::uint64_t log_lines(const fs::path &log) {
  const std::string text = tessary::testing::read_file(log);
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The index as the files hold it after a kill (index.json with its change log) never
// counts a record its session's log does not hold (after a power cut it may, until the
// journal is replayed: `after_kill` false); once the next writer took the lease, it lists
// every log with all of its records.
void expect_index_counts_the_logs(const fs::path &root, const fs::path &data, bool after_kill = true) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::lock_guard lock((*loaded)->mutex);
  TraceStore &store = (*loaded)->store;
  ASSERT_FALSE(store.blocking_error) << *store.blocking_error;
  for (const json &entry : store.sessions.to_json()) {
    if (!after_kill) break;
    const fs::path log = entry["jsonlPath"].get<std::string>();
    EXPECT_LE(entry["traceCount"].get<std::uint64_t>(), log_lines(log)) << log << " counted beyond its lines";
  }
  ASSERT_TRUE(take_store_write_lease(store).ok());
  std::map<std::string, std::uint64_t> counted;
  for (const json &entry : store.sessions.to_json()) {
    counted[entry["jsonlPath"].get<std::string>()] += entry["traceCount"].get<std::uint64_t>();
  }
  for (const auto &file : fs::directory_iterator(root)) {
    if (file.path().extension() != ".jsonl") continue;
    EXPECT_EQ(counted[file.path().string()], log_lines(file.path())) << file.path() << " after recovery";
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
      run_traced_load(root, data, fds[1], round);
    }
    ::close(fds[1]);
    if (round % 3 != 0) await_first_report(fds[0], reported);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << WEXITSTATUS(status);
    drain_reports(fds[0], reported);
    ::close(fds[0]);

    std::multiset<std::string> logged;
    read_logged_records(root, logged);
    for (const auto &id : reported) ASSERT_EQ(logged.count(id), 1u) << "reported record " << id << " is not in one log";
    expect_index_counts_the_logs(root, data);
  }
  EXPECT_FALSE(reported.empty()) << "the store never reported a record written";
  RecordProperty("records_reported", static_cast<int>(reported.size()));
  RecordProperty("kills", round);
}

constexpr auto kAnsweredBeforeKill = std::chrono::milliseconds(200);

// One round of traced load: `load` runs in a child (given the report pipe and the answer
// pipe), which is killed a random while after its first report. Collects the reports
// and, with `answered`, the answers; `killed_at` receives when the kill was sent.
void run_and_kill(const std::function<void(int, int)> &load, int delay_ms, std::set<std::string> &reported,
                  std::vector<Answered> *answered, std::int64_t &killed_at) {
  int reports[2];
  int answers[2] = {-1, -1};
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  if (answered != nullptr) {
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    // Room for every answer of a round: the requests never wait for the test.
    ::fcntl(answers[1], F_SETPIPE_SZ, 1 << 20);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(reports[0]);
    if (answers[0] != -1) ::close(answers[0]);
    load(reports[1], answers[1]);
    ::_exit(9);
  }
  ::close(reports[1]);
  if (answers[1] != -1) ::close(answers[1]);
  await_first_report(reports[0], reported);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  killed_at = monotonic_ns();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << WEXITSTATUS(status);
  drain_reports(reports[0], reported);
  ::close(reports[0]);
  if (answered != nullptr) {
    drain_answers(answers[0], *answered);
    ::close(answers[0]);
  }
}

// Every request its own session (a new log and content store for each), killed at a
// random moment: no record is in the trace twice, every record reported written is in
// it, and so is every exchange answered before a request began whose record was
// reported written (the writer takes records in the order they were queued, so such an
// exchange is one the trace must have kept, however slowly this build writes). How many
// exchanges answered at least 200 ms before the kill were not in the trace is recorded:
// that depends on the writer's speed, which the benchmark measures on an optimised build.
TEST_F(TracedLoadKill, EveryExchangeAnsweredBeforeOneReportedWrittenIsInTheTraceAfterAKill) {
  const fs::path data = dir("data");
  const fs::path root = data / "traces";
  fs::create_directories(root);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(300, 900);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> reported;
  std::size_t checked = 0;
  std::size_t late = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Answered> answered;
    std::int64_t killed_at = 0;
    run_and_kill(
        [&](int report_fd, int answer_fd) {
          run_traced_load(root, data, report_fd, round, Sessions::each_its_own, answer_fd);
        },
        delay_ms(random), reported, &answered, killed_at);
    if (HasFatalFailure()) return;

    // The next writer takes the lease (and with it whatever a crash left to finish).
    expect_index_counts_the_logs(root, data);
    std::multiset<std::string> logged;
    read_logged_records(root, logged);
    for (const auto &id : logged) ASSERT_EQ(logged.count(id), 1u) << "record " << id << " is in the trace twice";
    for (const auto &id : reported) ASSERT_EQ(logged.count(id), 1u) << "reported record " << id << " is lost";
    std::int64_t last_reported_start = 0;
    for (const Answered &one : answered) {
      if (reported.contains(record_id(one.number))) last_reported_start = std::max(last_reported_start, one.started_ns);
    }
    const std::int64_t answered_by = killed_at - std::chrono::nanoseconds(kAnsweredBeforeKill).count();
    for (const Answered &one : answered) {
      const bool kept = logged.count(record_id(one.number)) == 1;
      if (one.at_ns <= answered_by && !kept) ++late;
      if (one.at_ns >= last_reported_start) continue;
      ++checked;
      ASSERT_TRUE(kept) << "exchange " << record_id(one.number) << " answered " << (killed_at - one.at_ns) / 1'000'000
                        << " ms before the kill, before a request whose record was reported written, is lost";
    }
  }
  EXPECT_GT(checked, 0u) << "no exchange was answered before one reported written";
  RecordProperty("answered_checked", static_cast<int>(checked));
  RecordProperty("answered_200ms_before_kill_not_kept", static_cast<int>(late));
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
    run_and_kill(
        [&](int report_fd, int) {
          // No trim while the test runs: the files stay as synced before it began.
          run_traced_load(root, data, report_fd, round, Sessions::half_shared, -1, [](TraceStoreHandle &store) {
            std::lock_guard lock(store->mutex);
            store->store.pending.trim_interval = std::chrono::hours(1);
          });
        },
        delay_ms(random), reported, nullptr, killed_at);
    if (HasFatalFailure()) return;

    cut_session_files_back(root, synced);
    std::multiset<std::string> after_cut;
    read_logged_records(root, after_cut);
    for (const auto &id : reported) lost_to_the_cut += after_cut.count(id) == 0 ? 1 : 0;

    expect_index_counts_the_logs(root, data, false);
    std::multiset<std::string> logged;
    read_logged_records(root, logged);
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
