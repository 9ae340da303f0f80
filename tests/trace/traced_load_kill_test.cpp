// A process killed under traced load loses no record the trace reported written.
//
// A child captures exchanges as the gateway does (several requests at once, each with
// its upstream attempt and client side, queued to the store's writer without waiting)
// and reports every record the store announces as written ("event: trace") through a
// pipe. The test kills it with SIGKILL after a random delay; every reported record must
// then be in exactly one session log, whole and restorable, the index the files hold
// must agree with the logs, and the next child goes on with the same trace root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "trace/trace_content.hpp"
#include "trace/trace_index.hpp"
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
[[noreturn]] void run_traced_load(const fs::path &root, const fs::path &data, int report_fd, int round) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  if (!loaded.ok() || (*loaded)->store.blocking_error) ::_exit(6);
  TraceStoreHandle store = *loaded;
  std::optional<net::BroadcastReceiver<std::string>> events;
  {
    std::lock_guard lock(store->mutex);
    if (!take_store_write_lease(store->store).ok()) ::_exit(8);
    events.emplace(store->store.live_events->subscribe());
  }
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
        const std::string key = n % 2 == 0 ? "shared-" + std::to_string(t) : "single-" + std::to_string(number);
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

// Lines of a session log.
std::uint64_t log_lines(const fs::path &log) {
  const std::string text = tessary::testing::read_file(log);
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The index as the files hold it after a kill (index.json with its change log) never
// counts a record its session's log does not hold; once the next writer took the lease,
// it lists every log with all of its records.
void expect_index_counts_the_logs(const fs::path &root, const fs::path &data) {
  auto loaded = load_trace_index(root, 1ull << 40, false, data);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::lock_guard lock((*loaded)->mutex);
  TraceStore &store = (*loaded)->store;
  ASSERT_FALSE(store.blocking_error) << *store.blocking_error;
  for (const json &entry : store.sessions.to_json()) {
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
    for (const auto &entry : fs::directory_iterator(root)) {
      if (entry.path().extension() != ".jsonl") continue;
      std::string text = tessary::testing::read_file(entry.path());
      // A kill can cut a write short between two pages of the file: the record being
      // written then ends the log unfinished. It was never reported written, and the next
      // writer's lease cuts it (else the next round finds a line that is not JSON).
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
    for (const auto &id : reported) ASSERT_EQ(logged.count(id), 1u) << "reported record " << id << " is not in one log";
    expect_index_counts_the_logs(root, data);
  }
  EXPECT_FALSE(reported.empty()) << "the store never reported a record written";
  RecordProperty("records_reported", static_cast<int>(reported.size()));
  RecordProperty("kills", round);
}

}  // namespace
}  // namespace tessary::trace
