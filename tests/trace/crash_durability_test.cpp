// A process killed at any moment leaves every file it owns readable, holding either
// the old or the new content, and loses nothing it reported as written.
//
// A child process saves settings and records trace exchanges in a loop and reports each
// completed save and record through a pipe; the test kills it with SIGKILL after a
// random delay, checks the files, and starts the next child on the same data root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings_state.hpp"
#include "store/state_files.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_repair.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kKills = 40;
constexpr char kSettingsReport = 'S';
constexpr char kTraceReport = 'T';

// One report: a kind byte and a number, written with one write() so it arrives whole or
// not at all.
struct Report {
  char kind;
  std::uint64_t number;
} __attribute__((packed));

void send_report(int fd, char kind, std::uint64_t number) {
  Report report{kind, number};
  if (::write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(4);
}

// The generation a settings document carries: the display name "gen-<n>" of its first
// connection; 0 for a document without one.
std::uint64_t settings_generation(const store::Settings &settings) {
  if (settings.connections.empty() || settings.connections.front().display_name.empty()) return 0;
  const std::string &name = settings.connections.front().display_name;
  if (name.rfind("gen-", 0) != 0) return UINT64_MAX;
  return std::stoull(name.substr(4));
}

std::string record_id(std::uint64_t number) { return "rec-" + std::to_string(number); }

// An exchange whose request body is large enough to go to the content store.
json exchange_record(std::uint64_t number) {
  const std::string id = record_id(number);
  json body = {{"model", "gpt-test"},
               {"instructions", std::string(2048 + number % 512, 'i')},
               {"input", json::array({{{"role", "user"}, {"content", "question " + id}}})}};
  json answer = {{"status", "completed"},
                 {"output", json::array({{{"type", "message"},
                                          {"role", "assistant"},
                                          {"content", json::array({{{"type", "output_text"}, {"text", "ok"}}})}}})},
                 {"usage", {{"input_tokens", 100}, {"output_tokens", 5}, {"total_tokens", 105}}}};
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"durationMs", 20},
          {"source", "codex"},
          {"protocol", "openai-responses"},
          {"request", {{"method", "POST"}, {"path", "/v1/responses"}, {"model", "gpt-test"}, {"body", body}}},
          {"response", {{"statusCode", 200}, {"body", answer}}},
          {"usage", {{"totalTokens", 105}, {"inputTotalTokens", 100}, {"outputTokens", 5}}}};
}

struct Roots {
  fs::path data;
  fs::path traces;
};

// The child: saves settings and records exchanges, alternating between a session all
// children share and one that every tenth child starts (so new logs and content stores
// are created often), until it is killed. Never returns.
[[noreturn]] void run_writer(const Roots &roots, int report_fd, int round) {
  auto loaded = store::load_settings(roots.data);
  if (!loaded.ok() || loaded->failure) ::_exit(3);
  store::SettingsState state(roots.data, std::move(loaded).value());
  std::uint64_t generation = settings_generation(state.settings);
  if (state.settings.connections.empty()) {
    store::Provider provider;
    provider.id = "crash-test";
    provider.base_url = "http://127.0.0.1:9/v1";
    state.settings.connections.push_back(provider);
  }
  auto traces = load_trace_index(roots.traces, 1ull << 40, false, roots.data);
  if (!traces.ok() || (*traces)->store.blocking_error) ::_exit(6);
  // Tracing is on: the writer holds the lease for its whole life.
  {
    std::lock_guard lock((*traces)->mutex);
    if (!take_store_write_lease((*traces)->store).ok()) ::_exit(8);
  }

  for (std::uint64_t n = 0;; ++n) {
    ++generation;
    state.settings.connections.front().display_name = "gen-" + std::to_string(generation);
    // A body of some size, so a save is more than one small write.
    state.settings.connections.front().bearer_token = std::string(4096 + generation % 4096, 'k');
    if (!store::save_settings(state).ok()) ::_exit(5);
    send_report(report_fd, kSettingsReport, generation);

    const std::uint64_t number = (static_cast<std::uint64_t>(round) << 32) | n;
    const std::string session = n % 2 == 0 ? "conversation-" + std::to_string(round / 10) : "conversation-shared";
    std::lock_guard lock((*traces)->mutex);
    Status written = write_record_with_lease((*traces)->store, exchange_record(number), session);
    if (!written.ok()) {
      ::write(2, written.error().data(), written.error().size());
      ::_exit(7);
    }
    send_report(report_fd, kTraceReport, number);
  }
}

struct Confirmed {
  std::uint64_t generation = 0;
  std::set<std::string> records;
};

// Takes one report into `confirmed`; false at the end of the pipe.
bool take_report(int fd, Confirmed &confirmed) {
  Report report{};
  ssize_t n;
  do {
    n = ::read(fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof report));
  if (n != static_cast<ssize_t>(sizeof report)) return false;
  if (report.kind == kSettingsReport) {
    EXPECT_EQ(report.number, confirmed.generation + 1);
    confirmed.generation = report.number;
  } else {
    confirmed.records.insert(record_id(report.number));
  }
  return true;
}

// Everything the child reported before it died.
void drain_reports(int fd, Confirmed &confirmed) {
  while (take_report(fd, confirmed)) {
  }
}

// Waits (up to a minute, however loaded the machine) until the child has recorded one
// more exchange, so that kills also land later in a writer's life.
void await_record(int fd, Confirmed &confirmed) {
  const std::size_t before = confirmed.records.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (confirmed.records.size() == before && std::chrono::steady_clock::now() < deadline) {
    if (!take_report(fd, confirmed)) return;
  }
}

// Removes a leftover temporary file of a settings save cut short (the settings store
// refuses to write past one until the user has looked at it); answers whether there was
// one. The trace root's own temporary files are left for the next writer to clear.
bool remove_leftover_settings_temporary(const fs::path &target) {
  const fs::path temporary = store::temporary_path_for(target);
  if (!fs::exists(temporary)) return false;
  fs::remove(temporary);
  return true;
}

// Every line of a session log is whole and JSON; the lines from `hydrate_from` on are
// complete once restored from the content store. Answers the record ids in the log.
void check_session_log(const fs::path &log, std::uint64_t hydrate_from, std::multiset<std::string> &ids,
                       std::uint64_t &lines) {
  const std::string text = tessary::testing::read_file(log);
  ASSERT_TRUE(text.empty() || text.back() == '\n') << log << " ends inside a line";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    auto line = json::parse(text.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << log << " holds a line that is not JSON";
    if (lines >= hydrate_from) {
      auto record = hydrate_trace_record(log, line);
      ASSERT_TRUE(record.ok()) << log << ": " << record.error();
      ASSERT_GE((*record)["request"]["body"]["instructions"].get<std::string>().size(), 2048u);
    }
    ids.insert(line["id"].get<std::string>());
    ++lines;
    start = end + 1;
  }
}

// Lines of a session log.
std::uint64_t session_log_line_count(const fs::path &log) {
  const std::string text = tessary::testing::read_file(log);
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Threads this process runs. A store joins its background threads when it goes, so
// none may be left between rounds: a child forked while one held a lock of the
// allocator would wait for it forever.
std::size_t thread_count() {
  std::size_t threads = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  return threads;
}

// A joined thread's entry can stay in /proc for a moment after the join returns (the
// kernel wakes the joiner before it reaps the thread), so the count is given a second
// to settle; a thread still running is still counted then.
std::size_t threads_after_joins() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t threads = thread_count();
  while (threads > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads = thread_count();
  }
  return threads;
}

class CrashDurability : public tessary::testing::TempHome {};

TEST_F(CrashDurability, KilledWriterLeavesOldOrNewFilesAndLosesNoReportedRecord) {
  const Roots roots{dir("data"), dir("data") / "traces"};
  fs::create_directories(roots.traces);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 120000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  Confirmed confirmed;
  int leftover_temporaries = 0;
  std::size_t sessions_behind = 0;
  std::map<std::string, std::uint64_t> checked_lines;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(threads_after_joins(), 1u) << "a thread of the last check outlived its store";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(roots, fds[1], round);
    }
    ::close(fds[1]);
    if (round % 4 == 3) await_record(fds[0], confirmed);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the writer stopped by itself with status " << WEXITSTATUS(wait_status);
    drain_reports(fds[0], confirmed);
    ::close(fds[0]);
    ASSERT_FALSE(HasFailure());

    // settings.json is whole: the last reported generation or the one after it.
    auto loaded = store::load_settings(roots.data);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_FALSE(loaded->failure) << *loaded->failure;
    const std::uint64_t on_disk = settings_generation(loaded->settings);
    ASSERT_GE(on_disk, confirmed.generation) << "a reported settings save is missing";
    ASSERT_LE(on_disk, confirmed.generation + 1);
    confirmed.generation = on_disk;

    leftover_temporaries += remove_leftover_settings_temporary(roots.data / "settings.json");

    // The index loads, every log is whole and complete, and every reported record is in
    // a log.
    auto reopened = load_trace_index(roots.traces, 1ull << 40, false, roots.data);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    ASSERT_FALSE((*reopened)->store.blocking_error) << *(*reopened)->store.blocking_error;
    // Lines are only ever appended: every tenth round restores all of them, the others
    // the lines written since the last check.
    const bool full_check = round % 10 == 9 || round + 1 == kKills;
    std::multiset<std::string> ids;
    std::map<std::string, std::uint64_t> lines_per_log;
    for (const auto &entry : fs::directory_iterator(roots.traces)) {
      if (entry.path().extension() != ".jsonl") continue;
      const std::string path = entry.path().string();
      check_session_log(entry.path(), full_check ? 0 : checked_lines[path], ids, lines_per_log[path]);
      checked_lines[path] = lines_per_log[path];
      ASSERT_FALSE(HasFailure());
    }
    for (const auto &id : confirmed.records) {
      ASSERT_EQ(ids.count(id), 1u) << "reported record " << id << " is not in exactly one log";
    }

    // The index never counts a record its log does not hold. The writer counts a record
    // in the index only after its line is on disk, so a kill between the two leaves the
    // count behind; the repair inspection of the reopened root then names exactly those
    // logs, and nothing else.
    std::set<std::string> behind;
    std::set<std::string> indexed;
    for (const auto &session : (*reopened)->store.sessions.to_json()) {
      const std::string path = session["jsonlPath"].get<std::string>();
      const std::uint64_t counted = session["traceCount"].get<std::uint64_t>();
      indexed.insert(path);
      ASSERT_LE(counted, lines_per_log[path]) << path << " is counted past its last line";
      if (counted < lines_per_log[path]) behind.insert(path);
    }
    std::set<std::string> unindexed;
    for (const auto &[path, lines] : lines_per_log) {
      if (lines > 0 && !indexed.count(path)) unindexed.insert(path);
    }
    sessions_behind = behind.size() + unindexed.size();
    if (!full_check) continue;
    auto report = inspect_index_repair(roots.traces);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ((*report)["contentErrors"], json::array());
    EXPECT_EQ((*report)["missingIndexedFiles"], json::array());
    EXPECT_EQ((*report)["staleIndexedFiles"].get<std::set<std::string>>(), behind);
    EXPECT_EQ((*report)["unindexedFiles"].get<std::set<std::string>>(), unindexed);
    ASSERT_FALSE(HasFailure());

    // The next writer's lease clears what the dead one left (an index save cut short
    // leaves its temporary file) and brings the index up to date from the logs.
    {
      std::lock_guard lock((*reopened)->mutex);
      Status leased = take_store_write_lease((*reopened)->store);
      ASSERT_TRUE(leased.ok()) << leased.error();
    }
    ASSERT_FALSE(fs::exists(store::temporary_path_for(roots.traces / kTraceIndexName)));
    // A record whose journal entry was written before the kill and whose line was not is
    // in its log now, replayed: the logs are counted again.
    for (auto &[path, lines] : lines_per_log) lines = session_log_line_count(path);
    std::set<std::string> counted_logs;
    {
      std::lock_guard lock((*reopened)->mutex);
      for (const auto &session : (*reopened)->store.sessions.to_json()) {
        const std::string path = session["jsonlPath"].get<std::string>();
        counted_logs.insert(path);
        EXPECT_EQ(session["traceCount"].get<std::uint64_t>(), lines_per_log[path]) << path;
      }
    }
    for (const auto &[path, lines] : lines_per_log) {
      if (lines > 0) {
        EXPECT_TRUE(counted_logs.count(path)) << path << " is not indexed after the lease";
      }
    }
    auto after = inspect_index_repair(roots.traces);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ((*after)["staleIndexedFiles"], json::array());
    EXPECT_EQ((*after)["unindexedFiles"], json::array());
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(confirmed.generation, 0u) << "the writer never completed a settings save";
  EXPECT_FALSE(confirmed.records.empty()) << "the writer never completed a record";
  RecordProperty("settings_generations", static_cast<int>(confirmed.generation));
  RecordProperty("records", static_cast<int>(confirmed.records.size()));
  RecordProperty("leftover_temporaries", leftover_temporaries);
  RecordProperty("sessions_counted_behind_their_log", static_cast<int>(sessions_behind));
}

}  // namespace
}  // namespace tessary::trace
